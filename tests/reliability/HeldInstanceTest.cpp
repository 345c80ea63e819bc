// Scan instances that a host still holds after their scanner's Uninitialize,
// used while another scanner of the process starts up and tears the shared
// services down (its last Uninitialize). Such an instance holds no library
// reference of its own: whatever it does must neither use a service that a
// teardown destroys under it nor leave an item reading as scanned or
// queried. Each row drives the product only as a host does; the timing rows
// repeat their race for many rounds instead of waiting for a moment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RaceSupport.h"
#include "ReliabilityHost.h"

namespace zvreliab {
namespace {

class HeldInstance;

struct HeldRow {
    std::string name;
    std::function<void(HeldInstance&)> run;
};

void PrintTo(const HeldRow& row, std::ostream* out) { *out << row.name; }

class HeldInstance : public LoadedProductTable<HeldRow> {
public:
    // An instance of a scanner of the kind that was initialised, handed out,
    // and then kept by the host across the scanner's Uninitialize.
    IZvScanInstance* HeldAcrossUninitialize(const GUID& kind, Base::CSmartPtr<IZvScanner>* scanner) {
        *scanner = Make(kind);
        if (!*scanner || Init(scanner->Get(), kind) != S_OK || (*scanner)->PreCreateInstances(1) != 0) return nullptr;
        IZvScanInstance* instance = nullptr;
        if ((*scanner)->AcquireInstance(&instance) != 1) return nullptr;
        (*scanner)->Uninitialize();
        return instance;
    }

    // Items of the sample tree's infected files, fresh for each use.
    std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> InfectedItems() {
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> items;
        for (size_t i = 0; i < m_files.size(); ++i) {
            if (IsInfectedSample(m_files[i])) items.push_back(MakeFileItem(m_files[i], uint32_t(i)));
        }
        return items;
    }
};

TEST_P(HeldInstance, Holds) { GetParam().run(*this); }

// Gives the held instance back and lets the scanner go.
void Drop(Base::CSmartPtr<IZvScanner>& scanner, IZvScanInstance* instance) {
    if (instance != nullptr) instance->Release();
    if (scanner) {
        EXPECT_EQ(0u, scanner.Detach()->Release());
    }
}

// Another scanner of the kind starts up and tears the services down once per
// round while the held instance is used over and over.
void RacingTeardowns(HeldInstance& t, const GUID& otherKind, int rounds, const std::function<void()>& use) {
    Base::CSmartPtr<IZvScanner> other = t.Make(otherKind);
    ASSERT_TRUE(other);
    RaceRounds(
        rounds, nullptr,
        [&](int round) {
            EXPECT_EQ(S_OK, t.Init(other.Get(), otherKind)) << "round " << round;
            other->Uninitialize();  // the last one: the shared services go
        },
        [&](int) { use(); });
    EXPECT_EQ(0u, other.Detach()->Release());
}

// An engine option set on the held instance reaches the shared loader: never
// while another scanner's teardown destroys it.
void EngineInstanceOptionRacingTeardowns(HeldInstance& t) {
    Base::CSmartPtr<IZvScanner> scanner;
    IZvScanInstance* instance = t.HeldAcrossUninitialize(CLSID_YAKScanner, std::addressof(scanner));
    ASSERT_NE(nullptr, instance);
    RacingTeardowns(t, CLSID_YAKScanner, Rounds(300),
                    [&] { instance->SetOption(L"yak_scanlevels", const_cast<wchar_t*>(L"3")); });
    Drop(scanner, instance);
}

// A repair asked of the held engine instance is never answered as done and
// changes nothing (the engine another scanner loaded is not this one's to
// use), and it uses nothing that the other scanner's teardown destroys under
// it. The files are copies of the infected samples.
void EngineInstanceHandleRacingTeardowns(HeldInstance& t) {
    zvtest::TempDir dir;
    std::vector<std::string> copies;
    std::vector<std::string> contents;
    for (const std::string& file : t.m_files) {
        if (!IsInfectedSample(file)) continue;
        copies.push_back(dir.Path() + "/" + std::to_string(copies.size()) + "-" + file.substr(file.rfind('/') + 1));
        contents.push_back(zvtest::ReadFile(file));
        zvtest::WriteFile(copies.back(), contents.back());
    }
    ASSERT_FALSE(copies.empty());
    Base::CSmartPtr<IZvScanner> scanner;
    IZvScanInstance* instance = t.HeldAcrossUninitialize(CLSID_YAKScanner, std::addressof(scanner));
    ASSERT_NE(nullptr, instance);
    const auto handle = [&] {
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> items;
        std::vector<IZvScanItem*> raw;
        for (size_t i = 0; i < copies.size(); ++i) {
            items.push_back(MakeFileItem(copies[i], uint32_t(i)));
            ASSERT_TRUE(items.back());
            raw.push_back(items.back().Get());
        }
        EXPECT_EQ(0, instance->Handle(raw.data(), static_cast<int>(raw.size())));
    };
    const auto expectUnchanged = [&] {
        for (size_t i = 0; i < copies.size(); ++i) {
            EXPECT_TRUE(zvtest::ReadFile(copies[i]) == contents[i]) << copies[i] << " was changed";
        }
    };
    // Once while another engine scanner is initialised (its engine is loaded), then racing its teardowns.
    Base::CSmartPtr<IZvScanner> other = t.Make(CLSID_YAKScanner);
    ASSERT_TRUE(other);
    ASSERT_EQ(S_OK, t.Init(other.Get(), CLSID_YAKScanner));
    handle();
    other->Uninitialize();
    EXPECT_EQ(0u, other.Detach()->Release());
    expectUnchanged();
    RacingTeardowns(t, CLSID_YAKScanner, Rounds(300), handle);
    expectUnchanged();
    Drop(scanner, instance);
}

// The held cloud instance queries nothing, and every item it is given reads
// as not queried (level -1), also while another scanner's teardown runs. The
// items are autorun items of a configured id, which PreScan looks up. What
// the library hands the items (their level bundles) is given back only after
// the last teardown, never during one, as a host must.
void CloudInstanceScanRacingTeardowns(HeldInstance& t) {
    Base::CSmartPtr<IZvScanner> scanner;
    IZvScanInstance* instance = t.HeldAcrossUninitialize(CLSID_PLXScanner, std::addressof(scanner));
    ASSERT_NE(nullptr, instance);
    std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> used;
    RacingTeardowns(t, CLSID_PLXScanner, Rounds(300), [&] {
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> items = t.InfectedItems();
        used.insert(used.end(), items.begin(), items.end());
        std::vector<IZvScanItem*> raw;
        for (const auto& item : items) {
            item->SetScanTypeText(L"autoruns");
            item->BaseInfo()->SetInt32("autorun_id", 1);
            int action = 0;
            EXPECT_EQ(S_OK, instance->PreScan(item.Get(), &action));
            raw.push_back(item.Get());
        }
        instance->Scan(raw.data(), static_cast<int>(raw.size()));
        for (const auto& item : items) {
            EXPECT_FALSE(HasDetection(item.Get()));
            Base::CSmartPtr<IASBundle> levels = item->LevelInfo();
            int32_t level = 0;
            EXPECT_TRUE(levels && levels->GetInt32("file_level", &level) == S_OK && level == -1)
                << "an item the held instance did not query has no not-queried level";
        }
    });
    used.clear();
    Drop(scanner, instance);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldInstance,
    ::testing::Values(HeldRow{"EngineInstanceOptionRacingAnotherScannersTeardown", EngineInstanceOptionRacingTeardowns},
                      HeldRow{"EngineInstanceHandleRacingAnotherScannersTeardown", EngineInstanceHandleRacingTeardowns},
                      HeldRow{"CloudInstanceScanRacingAnotherScannersTeardown", CloudInstanceScanRacingTeardowns}),
    [](const ::testing::TestParamInfo<HeldRow>& info) { return info.param.name; });

}  // namespace
}  // namespace zvreliab
