// Handle of the engine scanner as a host asks it: an item it could not look
// at is never answered as handled. Each row hands one batch of host-kit items
// to a pooled instance of a scanner made through CreateZORObject and checks
// the answer and what happened to the files (copies of the samples).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ReliabilityHost.h"

namespace zvreliab {
namespace {

// One entry of a row's batch.
enum class Entry {
    Repairable,  // a copy of the repairable sample
    NoContent,   // an item whose GetContent fails
    Null,        // a null entry
};

struct HandleRow {
    std::string name;
    std::vector<Entry> batch;
    int answer;           // Handle's answer
    bool repaired;        // the repairable copy (when there is one) was repaired
};

void PrintTo(const HandleRow& row, std::ostream* out) { *out << row.name; }

class EngineHandle : public ::testing::TestWithParam<HandleRow> {
protected:
    void SetUp() override {
        for (const char* library : {"modules/libbase.so", "modules/libcloudservice.so", "engine/libengine.so"}) {
            ASSERT_NE(nullptr, dlopen((zvtest::SdkDir() + "/" + library).c_str(), RTLD_NOW | RTLD_LOCAL))
                << dlerror();
        }
        m_product = dlopen(ProductPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m_product) << dlerror();
        m_config = HostConfig();
        ASSERT_TRUE(m_config);
        m_engine = MakeScanner(reinterpret_cast<CreateFn>(dlsym(m_product, "CreateZORObject")), CLSID_YAKScanner,
                               m_config.Get(), 1);
        ASSERT_TRUE(m_engine);
    }
    void TearDown() override {
        if (m_engine) {
            EXPECT_EQ(S_OK, m_engine->Uninitialize());
            EXPECT_EQ(0u, m_engine.Detach()->Release());
        }
        m_config = nullptr;
        if (m_product != nullptr) {
            EXPECT_EQ(0, dlclose(m_product));
        }
    }

    void* m_product = nullptr;
    Base::CSmartPtr<IConfigNode> m_config;
    Base::CSmartPtr<IZvScanner> m_engine;
};

TEST_P(EngineHandle, AnItemNotLookedAtIsNeverHandled) {
    const HandleRow& row = GetParam();
    zvtest::TempDir dir;
    const std::string sample = std::string(ZV_SAMPLES_DIR) + "/infected/repairable.txt";
    const std::string original = zvtest::ReadFile(sample);
    ASSERT_FALSE(original.empty());
    const std::string copy = dir.Path() + "/repairable.txt";
    zvtest::WriteFile(copy, original);

    std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> items;
    std::vector<IZvScanItem*> batch;
    for (Entry entry : row.batch) {
        if (entry == Entry::Null) {
            batch.push_back(nullptr);
            continue;
        }
        items.push_back(entry == Entry::Repairable ? MakeFileItem(copy, uint32_t(items.size()))
                                                   : hostkit::CHostScanItem::Create());
        ASSERT_TRUE(items.back());
        batch.push_back(items.back().Get());
    }
    IZvScanInstance* instance = nullptr;
    ASSERT_EQ(1, m_engine->AcquireInstance(&instance));
    EXPECT_EQ(row.answer, instance->Handle(batch.data(), static_cast<int>(batch.size())));
    m_engine->ReleaseInstance(instance);
    instance->Release();
    items.clear();
    EXPECT_EQ(row.repaired, zvtest::ReadFile(copy) != original) << "the repairable copy";
}

INSTANTIATE_TEST_SUITE_P(
    Batches, EngineHandle,
    ::testing::Values(HandleRow{"ARepairableFile", {Entry::Repairable}, 1, true},
                      HandleRow{"AnItemWithoutContent", {Entry::NoContent}, 0, false},
                      HandleRow{"ARepairableFileAndAnItemWithoutContent", {Entry::Repairable, Entry::NoContent}, 0,
                                true},
                      HandleRow{"ARepairableFileAfterANullEntry", {Entry::Null, Entry::Repairable}, 0, false},
                      HandleRow{"ANullEntryLast", {Entry::Repairable, Entry::Null}, 1, true}),
    [](const ::testing::TestParamInfo<HandleRow>& info) { return info.param.name; });

}  // namespace
}  // namespace zvreliab
