// A detection of the engine scanner that cannot be handed to the host (the
// memory pool refuses an allocation while the item's result is made) must
// not leave the item reading as scanned clean: such an item gets no
// "scanned" state and the batch answer is not a scan outcome. Every pool
// allocation of an engine scan of the infected samples is refused in turn,
// through the host's road (dlopen, CreateZORObject, host-kit items, the
// stand-in SDK's allocation knob).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReliabilityHost.h"

namespace zvreliab {
namespace {

TEST(EngineResultLoss, ADetectionLostToARefusedAllocationNeverReadsAsScannedClean) {
    for (const char* library : {"modules/libbase.so", "modules/libcloudservice.so", "engine/libengine.so"}) {
        ASSERT_NE(nullptr, dlopen((zvtest::SdkDir() + "/" + library).c_str(), RTLD_NOW | RTLD_LOCAL)) << dlerror();
    }
    void* product = dlopen(ProductPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, product) << dlerror();
    CreateFn create = reinterpret_cast<CreateFn>(dlsym(product, "CreateZORObject"));
    Base::CSmartPtr<IConfigNode> config = HostConfig();
    ASSERT_TRUE(config);
    std::vector<std::string> infected;
    for (const std::string& file : SampleFiles()) {
        if (IsInfectedSample(file) && file.find("/cloud/") == std::string::npos) infected.push_back(file);
    }
    ASSERT_FALSE(infected.empty());
    Base::CSmartPtr<IZvScanner> engine = MakeScanner(create, CLSID_YAKScanner, config.Get(), 1);
    ASSERT_TRUE(engine);

    // One scan of the batch with the n-th pool allocation from its start refused (0: none); per item
    // whether it got a detection and whether it was marked scanned.
    struct Outcome {
        int answer = 0;
        std::vector<bool> detected;
        std::vector<bool> marked;
    };
    const auto scan = [&](long refused) {
        Outcome outcome;
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> items;
        std::vector<IZvScanItem*> raw;
        for (size_t i = 0; i < infected.size(); ++i) {
            items.push_back(MakeFileItem(infected[i], uint32_t(i)));
            raw.push_back(items.back().Get());
        }
        IZvScanInstance* instance = nullptr;
        EXPECT_EQ(1, engine->AcquireInstance(&instance));
        if (instance == nullptr) return outcome;
        BaseControl("fail_alloc_at", refused);
        outcome.answer = instance->Scan(raw.data(), static_cast<int>(raw.size()));
        BaseControl("fail_alloc_at", 0);
        engine->ReleaseInstance(instance);
        instance->Release();
        for (const auto& item : items) {
            outcome.detected.push_back(HasDetection(item.Get()));
            outcome.marked.push_back(item->ScanState() == 2);
        }
        return outcome;
    };

    const Outcome rest = scan(0);
    ASSERT_EQ(2, rest.answer);
    const long start = BaseControl("allocations");
    scan(0);
    const long total = BaseControl("allocations") - start;
    ASSERT_GT(total, 0);
    bool anyLost = false;
    for (long n = 1; n <= total; ++n) {
        const Outcome run = scan(n);
        for (size_t i = 0; i < infected.size(); ++i) {
            if (!rest.detected[i] || run.detected[i]) continue;
            anyLost = true;
            // The detection was lost: the host must be able to tell.
            EXPECT_FALSE(run.marked[i]) << "allocation " << n << " of " << total << ": " << infected[i]
                                        << " lost its detection and is marked scanned";
            EXPECT_EQ(-1, run.answer) << "allocation " << n << " of " << total << ": " << infected[i]
                                      << " lost its detection in a batch answered as scanned";
        }
    }
    EXPECT_TRUE(anyLost) << "no refused allocation cost a detection: the sweep missed the result's allocations";
    EXPECT_EQ(S_OK, engine->Uninitialize());
    EXPECT_EQ(0u, engine.Detach()->Release());
    EXPECT_EQ(0, dlclose(product));
}

}  // namespace
}  // namespace zvreliab
