// Files per second through the engine scan instance's Scan, for many small clean files and for one tar of
// 10 000 clean members, each beside the stand-in engine alone on the same bytes (its own engine object,
// the same stream type, a callback that does nothing), so that the library's overhead is the ratio of the
// two rates.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "IASBundle.h"
#include "IConfigNode.h"
#include "IYAKEngine.h"
#include "IZvScanItem.h"
#include "enginescan/YAKLoader.h"
#include "enginescan/YAKScanInstance.h"
#include "enginescan/YAKScanner.h"
#include "enginescan/ZvFileContent.h"
#include "scandata/ASCommonBundle.h"
#include "sdk/engine/FixtureWriter.h"
#include "support/BenchHost.h"
#include "zvids.h"

namespace {

namespace fs = std::filesystem;

// A multiple of kBatch: 512 files make 32 full batches, so a pass leaves no file out.
constexpr int kSmallFiles = 512;
// Stays below the 20000 members per request that the engine helpers allow, so the limit does not
// cut the walk short.
constexpr int kTarMembers = 10000;
constexpr int kBatch = 16;

using benchhost::EmptyConfig;
using BenchItem = benchhost::CEngineItem;
using benchhost::NullCallBack;

// The sample files, the scanner with one instance, and a second engine object of the stand-in.
struct Bench {
    std::string dir;
    std::vector<std::string> small;
    std::string tar;
    Base::CSmartPtr<IZvScanner> scanner;
    IZvScanInstance* instance = nullptr;
    std::shared_ptr<FileTypeJudge> filter;
    IYAKEngine2* engine = nullptr;
    // Empty when set-up succeeded. Each benchmark checks it first, because the pointers above may
    // be null otherwise.
    std::string error;

    // Stops at the first step that fails and leaves the later members null, which the destructor
    // allows for.
    Bench() {
        setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);
        // mkdtemp overwrites the X characters in place, so this must be a writable array. dir is
        // set only after it succeeds, so the destructor never removes a folder that was not made
        // here.
        char pattern[] = "/tmp/yakscan-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no temporary directory";
            return;
        }
        dir = pattern;
        for (int i = 0; i < kSmallFiles; ++i) {
            small.push_back(dir + "/clean" + std::to_string(i) + ".txt");
            // The number makes each file's bytes differ. File 7 has 35 characters of text, the
            // digit, a line break and 200 x's, 237 bytes in all.
            benchhost::WriteFile(small.back(),
                  "plain text of a clean file, number " + std::to_string(i) + "\n" + std::string(200, 'x'));
        }
        tar = dir + "/big.tar";
        benchhost::WriteCleanTar(tar, kTarMembers);

        scanner = benchhost::MakeEngineScanner(1, &error);
        if (!scanner) return;
        if (scanner->AcquireInstance(&instance) != 1) {
            instance = nullptr;
            error = "no scan instance";
            return;
        }
        filter = benchhost::TarTypeFilter();
        // Passes the address of the shared_ptr itself. As filter is a member, that address stays
        // valid as long as the instance is in use.
        instance->SetOption(L"ZvSetFileTypeJudgePtr", &filter);

        // The engine library is loaded by now; a second object of it, with the same definitions.
        void* library = dlopen(ZV_SDK_DIR "/engine/libengine.so", RTLD_NOW | RTLD_NOLOAD);
        // RTLD_NOLOAD yields a handle only if the library is already in the process, which is why
        // the scanner is made first. A null handle comes back as a null engine.
        engine = benchhost::MakeEngineObject(library, ZV_SDK_DIR "/engine", ZV_SDK_DIR "/defs");
        if (engine == nullptr) error = "no engine object of its own";
    }
    // The instance goes back to the scanner before the scanner shuts down, and the files are
    // removed last, when nothing scans them any more.
    ~Bench() {
        if (engine != nullptr) engine->Release();
        if (instance != nullptr) {
            scanner->ReleaseInstance(instance);
            instance->Release();
        }
        if (scanner) scanner->Uninitialize();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    // Built on the first call and shared by the four benchmarks, which call it ahead of their
    // loops so that set-up stays out of the timing.
    static Bench& Get() {
        static Bench bench;
        return bench;
    }
    // The engine alone on one file: the stream the library would open, a callback that does nothing.
    bool EngineAlone(const std::string& path) {
        const std::wstring wide(path.begin(), path.end());
        std::shared_ptr<ITStream> stream = CYAKLoader::StreamByFile(wide.c_str(), true);
        NullCallBack callback;
        return stream && engine->ScanStream2(stream.get(), &callback) == 1;
    }
};

void BM_ScanSmallFiles(benchmark::State& state) {
    Bench& b = Bench::Get();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    std::vector<std::unique_ptr<BenchItem>> items;
    // Items are made once and reused on each pass, so creating them is not timed.
    for (const std::string& path : b.small) items.emplace_back(new BenchItem(path, false));
    std::vector<IZvScanItem*> raw;
    for (auto& item : items) raw.push_back(item.get());
    size_t next = 0;
    int64_t files = 0;
    for (auto _ : state) {
        // Starts over when a full batch no longer fits. At 496 the last 16 files are still
        // scanned; at 512 the sum is 528, so next returns to 0.
        if (next + kBatch > raw.size()) next = 0;
        if (b.instance->Scan(raw.data() + next, kBatch) != 1) return state.SkipWithError("a small file was not clean");
        next += kBatch;
        files += kBatch;
    }
    // kIsRate divides the total by the elapsed time, which UseRealTime makes wall-clock time.
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanSmallFiles)->UseRealTime();

void BM_EngineAloneSmallFiles(benchmark::State& state) {
    Bench& b = Bench::Get();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    size_t next = 0;
    int64_t files = 0;
    for (auto _ : state) {
        // Handles the same 16 files per iteration as the batched scan, one at a time, so the two
        // rates compare directly.
        for (int i = 0; i < kBatch; ++i) {
            if (next >= b.small.size()) next = 0;
            if (!b.EngineAlone(b.small[next++])) return state.SkipWithError("the engine refused a file");
        }
        files += kBatch;
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineAloneSmallFiles)->UseRealTime();

void BM_ScanTarMembers(benchmark::State& state) {
    Bench& b = Bench::Get();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    // Marked as a container, unlike the small files.
    BenchItem item(b.tar, true);
    IZvScanItem* raw = &item;
    int64_t members = 0;
    for (auto _ : state) {
        if (b.instance->Scan(&raw, 1) != 1) return state.SkipWithError("the tar was not clean");
        // Adds the number of members written to the tar, not a number reported by the scan.
        members += kTarMembers;
    }
    state.counters["members/s"] = benchmark::Counter(static_cast<double>(members), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanTarMembers)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EngineAloneTarMembers(benchmark::State& state) {
    Bench& b = Bench::Get();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    int64_t members = 0;
    for (auto _ : state) {
        if (!b.EngineAlone(b.tar)) return state.SkipWithError("the engine refused the tar");
        members += kTarMembers;
    }
    state.counters["members/s"] = benchmark::Counter(static_cast<double>(members), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineAloneTarMembers)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
