// Both scanners under load: 15 host threads scan the sample tree through
// pooled instances while one thread unloads and reloads the engine
// definitions every 100 ms and another makes, initialises, uninitialises and
// releases an extra cloud and engine scanner in a loop. Every item must end
// with a verdict, a clean answer or an explicit refusal (AcquireInstance 3,
// or an engine request the loader refused while the definitions were away:
// the item is answered as not scanned, each with the loader's refusal line);
// no item the engine scanned misses what it detects at rest; the stand-in
// engine sees no violation; nothing stays alive.
// ZV_STRESS_SECONDS sets the length of the run (default 3).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityHost.h"

namespace zvreliab {
namespace {

using Clock = std::chrono::steady_clock;

const char kLoaderRefusal[] = "yak病毒库卸载中，不能进行扫描";

double Seconds() {
    const char* text = std::getenv("ZV_STRESS_SECONDS");
    const double n = text != nullptr ? std::atof(text) : 0.0;
    return n > 0.0 ? n : 3.0;
}

struct Tally {
    std::atomic<long> items{0};         // item scans by either scanner
    std::atomic<long> verdicts{0};      // with a detection
    std::atomic<long> clean{0};         // scanned, nothing found
    std::atomic<long> refused{0};       // AcquireInstance answered 3
    std::atomic<long> unscanned{0};     // the engine's batch answer said so, and the item has no scanned state
    std::atomic<long> failed{0};        // any other failure: must stay 0
    std::atomic<long> missed{0};        // the engine scanned a file it detects at rest and found nothing
    std::atomic<long> falseFound{0};    // a detection on a file neither scanner detects at rest
    std::atomic<long> unloadCycles{0};  // unload and reload of the engine definitions
    std::atomic<long> extraCycles{0};   // extra scanner pairs made and given back
    std::atomic<long> extraFailed{0};
};

// One scan of the whole tree by one scanner, tallied against what it detects at rest.
void ScanTree(IZvScanner* scanner, const std::vector<std::string>& files, const std::vector<bool>& detects,
              bool isEngine, Tally& tally) {
    std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> batch;
    for (size_t i = 0; i < files.size(); ++i) batch.push_back(MakeFileItem(files[i], static_cast<uint32_t>(i)));
    tally.items += static_cast<long>(batch.size());
    const BatchAnswer answer = ScanBatch(scanner, batch);
    if (answer == BatchAnswer::Refused) {
        tally.refused += static_cast<long>(batch.size());
        return;
    }
    if (answer == BatchAnswer::Failed && !isEngine) {
        tally.failed += static_cast<long>(batch.size());
        return;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        // An engine batch that was not scanned in full: the items it did scan carry their state.
        if (answer == BatchAnswer::Failed && batch[i]->ScanState() != 2) {
            ++tally.unscanned;
            continue;
        }
        const bool found = HasDetection(batch[i].Get());
        ++(found ? tally.verdicts : tally.clean);
        if (found && !detects[i]) ++tally.falseFound;
        if (!found && detects[i]) {
            // Only the engine's definitions come and go; the cloud's verdicts stay.
            ++(isEngine ? tally.missed : tally.falseFound);
        }
    }
}

// Which files the scanner detects with nothing else going on.
std::vector<bool> DetectedAtRest(IZvScanner* scanner, const std::vector<std::string>& files) {
    std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> batch;
    for (size_t i = 0; i < files.size(); ++i) batch.push_back(MakeFileItem(files[i], static_cast<uint32_t>(i)));
    EXPECT_EQ(BatchAnswer::Scanned, ScanBatch(scanner, batch));
    std::vector<bool> detects;
    for (const auto& item : batch) detects.push_back(HasDetection(item.Get()));
    return detects;
}

long LoaderRefusals() {
    long refusals = 0;
    for (const zvtest::LogLine& line : zvtest::LogLines()) {
        if (line.text.find(kLoaderRefusal) != std::string::npos) ++refusals;
    }
    return refusals;
}

TEST(Stress, ScanningWhileDefinitionsReloadAndScannersComeAndGo) {
    const std::vector<std::string> files = SampleFiles();
    ASSERT_GE(files.size(), 10u);
    Base::CSmartPtr<IConfigNode> config = HostConfig();
    ASSERT_TRUE(config);
    void* handle = dlopen(ProductPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    CreateFn create = reinterpret_cast<CreateFn>(dlsym(handle, "CreateZORObject"));
    ASSERT_NE(nullptr, create);
    constexpr int kScanThreads = 15;
    Tally tally;
    {
        Base::CSmartPtr<IZvScanner> cloud = MakeScanner(create, CLSID_PLXScanner, config.Get(), kScanThreads);
        Base::CSmartPtr<IZvScanner> engine = MakeScanner(create, CLSID_YAKScanner, config.Get(), kScanThreads);
        ASSERT_TRUE(cloud && engine);
        const std::vector<bool> cloudDetects = DetectedAtRest(cloud.Get(), files);
        const std::vector<bool> engineDetects = DetectedAtRest(engine.Get(), files);
        size_t engineFinds = 0;
        for (bool d : engineDetects) engineFinds += d ? 1 : 0;
        ASSERT_GE(engineFinds, 5u) << "the engine detects the infected samples at rest";
        BaseControl("log_clear");
        EngineControl("reset");

        const auto end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Seconds()));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kScanThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!stop.load()) {
                    if (t % 2 == 0) {
                        ScanTree(engine.Get(), files, engineDetects, true, tally);
                        ScanTree(cloud.Get(), files, cloudDetects, false, tally);
                    } else {
                        ScanTree(cloud.Get(), files, cloudDetects, false, tally);
                        ScanTree(engine.Get(), files, engineDetects, true, tally);
                    }
                }
            });
        }
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::wstring one = L"1";
                EXPECT_EQ(S_OK, engine->SetOption(L"engine_unloaddef", one.data()));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                EXPECT_EQ(S_OK, engine->ReloadVirusLibrary());
                ++tally.unloadCycles;
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                Base::CSmartPtr<IZvScanner> extraCloud = MakeScanner(create, CLSID_PLXScanner, config.Get(), 0);
                Base::CSmartPtr<IZvScanner> extraEngine = MakeScanner(create, CLSID_YAKScanner, config.Get(), 0);
                if (!extraCloud || !extraEngine) ++tally.extraFailed;
                if (extraEngine) extraEngine->Uninitialize();
                if (extraCloud) extraCloud->Uninitialize();
                ++tally.extraCycles;
                // Each extra engine scanner writes a line or two; the pause keeps the log of a default run whole.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        while (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.store(true);
        for (std::thread& t : threads) t.join();

        const long refusals = LoaderRefusals();
        std::printf(
            "%ld item scans: %ld verdicts, %ld clean, %ld refused, %ld not scanned; %ld missed by the engine, "
            "%ld ERROR lines, %ld loader refusals kept; %ld unload cycles; %ld extra scanner pairs\n",
            tally.items.load(), tally.verdicts.load(), tally.clean.load(), tally.refused.load(),
            tally.unscanned.load(), tally.missed.load(), BaseControl("log_level_count", 35), refusals,
            tally.unloadCycles.load(), tally.extraCycles.load());
        EXPECT_EQ(0, tally.failed.load()) << "items without a verdict, a clean answer or a refusal";
        EXPECT_EQ(tally.items.load(),
                  tally.verdicts + tally.clean + tally.refused + tally.unscanned + tally.failed);
        EXPECT_EQ(0, tally.missed.load()) << "an item the engine was refused read as scanned clean";
        EXPECT_EQ(0, tally.falseFound.load()) << "a verdict invented, or a cloud verdict lost";
        EXPECT_EQ(0, tally.extraFailed.load()) << "an extra scanner could not be made or initialised";
        EXPECT_GT(tally.unloadCycles.load(), 0);
        EXPECT_GT(tally.extraCycles.load(), 0);
        // An item the engine did not scan is one of its requests the loader refused while unloading, each
        // with the loader's refusal line. The log keeps its last 10 000 lines: when it kept them all, the lines
        // are counted; otherwise only the count of every ERROR line is left to compare with.
        const long errorLines = BaseControl("log_level_count", 35);
        if (BaseControl("log_total") == BaseControl("log_count")) {
            EXPECT_LE(tally.unscanned.load(), refusals) << "items not scanned without the loader's refusal line";
        } else {
            EXPECT_LE(tally.unscanned.load(), errorLines) << "items not scanned without an ERROR line";
        }
        EXPECT_EQ(0, EngineControl("violations")) << EngineJournal();

        EXPECT_EQ(S_OK, engine->Uninitialize());
        EXPECT_EQ(S_OK, cloud->Uninitialize());
        EXPECT_EQ(0u, engine.Detach()->Release());
        EXPECT_EQ(0u, cloud.Detach()->Release());
    }
    EXPECT_EQ(0, LiveObjects()) << "base blocks " << BaseControl("live_blocks") << ", cloud objects "
                                << CloudControl("live_objects") << ", engine objects " << EngineControl("objects")
                                << ", engine streams " << EngineControl("streams_alive");
    EXPECT_EQ(0, dlclose(handle));
}

}  // namespace
}  // namespace zvreliab
