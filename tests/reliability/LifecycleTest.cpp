// The whole life of the library, many times over in one process: load it,
// make and initialise both scanners, scan the sample tree, uninitialise,
// release, unload it. Nothing may stay alive or mapped between cycles, and
// memory stays flat.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityHost.h"

namespace zvreliab {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The flag only switches off the memory-growth check. GCC announces sanitizers through predefined
// macros and Clang through __has_feature; that test sits in a nested #if because a preprocessor
// without __has_feature could not parse it on the same line as the defined() check.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The second number in statm is the resident page count, and the factor 4 turns it into KiB for 4
// KiB pages: 2560 pages give 10240. A file that cannot be opened or parsed gives 0.
long ResidentKiB() {
    long pages = 0;
    long resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * 4;
}

// atoi gives 0 for text that is not a number, so an unset variable, "abc", "0" and "-5" all end in
// 100 cycles, while "25" gives 25.
int Cycles() {
    const char* text = std::getenv("ZV_LIFECYCLE_CYCLES");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 100;
}

// One cycle; the detections of the sample tree, or a failure message.
void RunCycle(int cycle, const std::vector<std::string>& files, IConfigNode* config) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    void* handle = dlopen(ProductPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed ASSERT only returns from this function, so the caller has to look for the failure
    // itself.
    ASSERT_NE(nullptr, handle) << dlerror();
    CreateFn create = reinterpret_cast<CreateFn>(dlsym(handle, "CreateZORObject"));
    ASSERT_NE(nullptr, create);
    {
        // The smart pointers live in an inner block so that they are gone before dlclose;
        // releasing a scanner afterwards would call into unmapped code.
        Base::CSmartPtr<IZvScanner> cloud = MakeScanner(create, CLSID_PLXScanner, config, 1);
        Base::CSmartPtr<IZvScanner> engine = MakeScanner(create, CLSID_YAKScanner, config, 1);
        ASSERT_TRUE(cloud && engine);
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> batch;
        for (size_t i = 0; i < files.size(); ++i) batch.push_back(MakeFileItem(files[i], static_cast<uint32_t>(i)));
        for (const auto& item : batch) ASSERT_TRUE(item);
        // Both scanners get the same items, so the check below sees their combined result: a
        // detection by either one counts, and the total must match the infected samples exactly.
        EXPECT_EQ(BatchAnswer::Scanned, ScanBatch(cloud.Get(), batch));
        EXPECT_EQ(BatchAnswer::Scanned, ScanBatch(engine.Get(), batch));
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(IsInfectedSample(files[i]), HasDetection(batch[i].Get())) << files[i];
        }
        // Drops the items while both scanners and the library still exist.
        batch.clear();
        EXPECT_EQ(S_OK, engine->Uninitialize());
        EXPECT_EQ(S_OK, cloud->Uninitialize());
        // Detach empties the smart pointer, so the reference is released once, here, where the
        // returned count can be checked; 0 proves nobody else still holds the scanner.
        EXPECT_EQ(0u, engine.Detach()->Release());
        EXPECT_EQ(0u, cloud.Detach()->Release());
    }
    EXPECT_EQ(0, LiveObjects()) << "base blocks " << BaseControl("live_blocks") << ", cloud objects "
                                << CloudControl("live_objects") << ", engine objects " << EngineControl("objects")
                                << ", engine streams " << EngineControl("streams_alive");
    EXPECT_LE(EngineControl("violations"), 0) << EngineJournal();
    ASSERT_EQ(0, dlclose(handle));
    // RTLD_NOLOAD loads nothing and gives a handle only if the library is still mapped. Such a
    // handle is a new reference, which is why it is closed again.
    void* still = dlopen(ProductPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(nullptr, still) << "the library stays mapped after dlclose";
    if (still != nullptr) dlclose(still);
}

TEST(Lifecycle, LoadScanUnloadCyclesLeaveNothingBehind) {
    const std::vector<std::string> files = SampleFiles();
    ASSERT_GE(files.size(), 10u);
    Base::CSmartPtr<IConfigNode> config = HostConfig();
    ASSERT_TRUE(config);
    const int cycles = Cycles();
    long settled = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        RunCycle(cycle, files, config.Get());
        if (HasFatalFailure() || HasNonfatalFailure()) return;
        // The first cycles fill the allocator's and the loader's caches.
        if (cycle == 9) settled = ResidentKiB();
    }
    const long grown = ResidentKiB() - settled;
    std::printf("%d cycles; resident memory grew by %ld KiB after cycle 10\n", cycles, grown);
    // The baseline is taken after the tenth cycle, so with 20 cycles at least ten are measured;
    // with fewer than ten it would still be 0. At the default 100, the limit allows about 45 KiB
    // for each of the 90 measured cycles. Sanitizer runs are exempt because their own bookkeeping
    // adds to resident memory.
    if (!kSanitized && cycles >= 20) {
        EXPECT_LT(grown, 4096) << "memory grows with every cycle";
    }
}

// Scanners of both kinds initialised at the same moment in a freshly loaded library, where every shared
// piece (module loader, log settings, cloud-service loader, engine loader, black-signature lists) is made
// by whichever thread comes first: each scanner initialises, finds what it finds at rest, and nothing
// stays alive. Four scanners (two of each kind) per cycle, the library reloaded between cycles.
TEST(Lifecycle, ScannersInitialisingAtOnceInAFreshLibrary) {
    const std::vector<std::string> files = SampleFiles();
    ASSERT_GE(files.size(), 10u);
    Base::CSmartPtr<IConfigNode> config = HostConfig();
    ASSERT_TRUE(config);
    // Each class appears twice, so that two scanners of the same kind also race each other.
    const GUID kinds[] = {CLSID_PLXScanner, CLSID_YAKScanner, CLSID_PLXScanner, CLSID_YAKScanner};
    constexpr int kScanners = 4;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        void* handle = dlopen(ProductPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        CreateFn create = reinterpret_cast<CreateFn>(dlsym(handle, "CreateZORObject"));
        ASSERT_NE(nullptr, create);
        {
            Base::CSmartPtr<IZvScanner> scanners[kScanners];
            // Start gate: each thread lowers the count and spins until it reaches 0, so no thread
            // calls MakeScanner before all four are running.
            std::atomic<int> waiting{kScanners};
            std::vector<std::thread> threads;
            for (int i = 0; i < kScanners; ++i) {
                // The index is captured by value because the loop goes on changing it. Each thread
                // writes only its own slot, and the join makes those writes visible here, so the
                // array needs no lock.
                threads.emplace_back([&, i] {
                    waiting.fetch_sub(1);
                    while (waiting.load() > 0) std::this_thread::yield();
                    scanners[i] = MakeScanner(create, kinds[i], config.Get(), 1);
                });
            }
            for (std::thread& t : threads) t.join();
            for (int i = 0; i < kScanners; ++i) {
                ASSERT_TRUE(scanners[i]) << "scanner " << i << " did not initialise";
                std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> batch;
                for (size_t k = 0; k < files.size(); ++k) batch.push_back(MakeFileItem(files[k], uint32_t(k)));
                EXPECT_EQ(BatchAnswer::Scanned, ScanBatch(scanners[i].Get(), batch));
                // Each scanner is judged alone on fresh items, so a missed sample is accepted as
                // long as it finds at least one and flags no file outside the infected set.
                size_t found = 0;
                for (size_t k = 0; k < files.size(); ++k) {
                    const bool detected = HasDetection(batch[k].Get());
                    EXPECT_FALSE(detected && !IsInfectedSample(files[k])) << files[k];
                    found += detected ? 1 : 0;
                }
                EXPECT_GT(found, 0u) << "scanner " << i << " found nothing";
            }
            for (int i = 0; i < kScanners; ++i) {
                EXPECT_EQ(S_OK, scanners[i]->Uninitialize());
                EXPECT_EQ(0u, scanners[i].Detach()->Release());
            }
        }
        // Counted after the block has ended, when the scanners and the items are gone, but before
        // dlclose.
        EXPECT_EQ(0, LiveObjects()) << "base blocks " << BaseControl("live_blocks") << ", cloud objects "
                                    << CloudControl("live_objects") << ", engine objects "
                                    << EngineControl("objects") << ", engine streams "
                                    << EngineControl("streams_alive");
        EXPECT_LE(EngineControl("violations"), 0) << EngineJournal();
        ASSERT_EQ(0, dlclose(handle));
        // Stops at the first failing cycle, fatal or not, so that later cycles do not repeat or
        // blur its messages.
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace zvreliab
