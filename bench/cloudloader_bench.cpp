// Per-item cost of the cloud-service loader's batches, QueryHashBatch (with
// the client identity stamped on every item) and QueryRuleBatch, for 1, 100
// and 1000 items, against the stand-in cloud service answering at once with
// its journal switched off. Runs against the stand-in SDK root of the build.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloudscan/PLXLoader.h"
#include "foundation/SingleInstance.h"

namespace {

using Control = long (*)(const char*, long);

// Times whole batches sent through the one shared CPLXLoader. main calls SetUp once before the
// benchmarks run, and its result in g_ready decides whether RunBatches measures or skips. Each run
// builds its batch before the timed loop and sends that same batch in every iteration, so the cost
// of creating items stays out of the figures. The shared instances are destroyed only after the
// last benchmark.
bool g_ready = false;

// Builds items that differ only in scan_item_index, from 0 to count - 1. On a failure it returns a
// null or shorter array instead of an error, so the caller has to compare the count.
Base::CSmartPtr<IASBundleArray> MakeBatch(int count, bool rule) {
    CPLXLoader* loader = CPLXLoader::GetInstance();
    Base::CSmartPtr<IASBundleArray> array;
    loader->CreateBundleArray(&array);
    const unsigned char md5[16] = {0x44, 0xd8, 0x86, 0x12, 0xfe, 0xa8, 0xa8, 0xf3,
                                   0x6d, 0xe8, 0x2e, 0x12, 0x78, 0xab, 0xb0, 0x2f};
    for (int i = 0; i < count && array; ++i) {
        Base::CSmartPtr<IASBundle> item;
        if (FAILED(loader->CreateBundle(&item)) || !item) break;
        item->SetBinary("CS.MD5", md5, sizeof(md5));
        item->SetWString("CS.PATH", L"/samples/item.exe");
        item->SetInt32("scan_item_index", i);
        if (rule) item->SetString("CS.UP_ROW_EXT", R"({"groupid":"zvid:1","autorun_name":"sample_autorun"})");
        array->Add(item.Get());
    }
    return array;
}

void RunBatches(benchmark::State& state, bool rule) {
    if (!g_ready) {
        state.SkipWithError("the cloud service did not come up");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    Base::CSmartPtr<IASBundleArray> batch = MakeBatch(count, rule);
    if (!batch || batch->GetCount() != static_cast<uint32_t>(count)) {
        state.SkipWithError("could not build the batch");
        return;
    }
    CPLXLoader* loader = CPLXLoader::GetInstance();
    for (auto _ : state) {
        const HRESULT hr = rule ? loader->QueryRuleBatch(batch.Get()) : loader->QueryHashBatch(batch.Get());
        benchmark::DoNotOptimize(hr);
    }
    state.SetItemsProcessed(state.iterations() * count);
    // The count is multiplied by the iterations, divided by the time and then inverted, which
    // gives seconds per item: 10 iterations of 1000 items in 2 s are 5000 items/s, shown as 0.0002
    // s.
    state.counters["per_item"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_QueryHashBatch(benchmark::State& state) { RunBatches(state, false); }
BENCHMARK(BM_QueryHashBatch)->Arg(1)->Arg(100)->Arg(1000);

void BM_QueryRuleBatch(benchmark::State& state) { RunBatches(state, true); }
BENCHMARK(BM_QueryRuleBatch)->Arg(1)->Arg(100)->Arg(1000);

bool SetUp() {
    CPLXLoader* loader = CPLXLoader::GetInstance();
    if (!loader->Load(L".")) return false;
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so this has to
    // follow Load; the switches below then act on the copy the loader uses.
    void* module = dlopen(ZV_SDK_DIR "/modules/libcloudservice.so", RTLD_NOW | RTLD_NOLOAD);
    Control control = module != nullptr ? reinterpret_cast<Control>(dlsym(module, "zvsdk_cloud_control")) : nullptr;
    if (control == nullptr) return false;
    control("journal", 0);
    control("latency_ms", 0);
    Base::CSmartPtr<IASBundle> config;
    if (FAILED(loader->CreateBundle(&config)) || !config) return false;
    config->SetInt32("CS.TIMEOUT_MILISECONDS", 1000);
    config->SetString("CS.PRODUCT", "morvalen");
    config->SetString("CS.COMBO", "scan");
    if (FAILED(loader->InitRuleQuery(config.Get())) || FAILED(loader->InitHashQuery(config.Get()))) return false;
    loader->SetOption(L"scanner_opt_plx_cloudqueryclientid", L"bench-client");
    loader->SetOption(L"scanner_opt_plx_cloudquerymid", L"bench-mid");
    loader->SetOption(L"scanner_assertId", L"1001");
    loader->SetOption(L"scanner_assertOid", L"2002");
    // The hash benchmark is meant to include the identity stamping, so set-up counts as failed
    // unless the loader reports an identity after these options.
    return loader->HasIdentity();
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before SetUp loads the SDK; the last argument 0 keeps a value already set in the
    // environment.
    setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_ready = SetUp();
    if (!g_ready) std::fprintf(stderr, "cloud service not ready\n");
    // Runs even after a failed set-up: each benchmark then reports itself as skipped with an
    // error.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Base::DestroyAllInstances();
    return 0;
}
