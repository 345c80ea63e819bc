// Items per second through the cloud scan instance's Scan: batches of 1, 100
// and 1000 items on 1 and 8 threads (one pooled instance each) against the
// stand-in cloud service answering at once with its journal off; hash items
// reported by the service, and autorun items whose rule batch fails so that
// the local rules answer every item. Runs against the build's SDK root.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IConfigNode.h"
#include "IZvScanItem.h"
#include "IZvScanner.h"
#include "cloudscan/PLXScanner.h"
#include "foundation/SingleInstance.h"
#include "scandata/ASCommonBundle.h"
#include "support/BenchHost.h"

namespace {

using Control = long (*)(const char*, long);

using benchhost::CBenchItem;
using benchhost::CBenchNode;

Base::CSmartPtr<IZvScanner> g_scanner;
Control g_control = nullptr;

// The shipped sample digests: a hash verdict, and a cloud-rule digest that
// the shipped local rules also know.
const wchar_t kHashSample[] = L"886e5c76e19b48af2f7303044513b425";
const wchar_t kRuleSample[] = L"bee760cd11f2fef1c22d5f8828237091";

void RunScans(benchmark::State& state, bool localFallback) {
    if (!g_scanner) {
        state.SkipWithError("the cloud scanner did not come up");
        return;
    }
    g_control("fail_batch", localFallback ? 2 : 0);
    const int count = static_cast<int>(state.range(0));
    std::vector<Base::CSmartPtr<CBenchItem>> held;
    std::vector<IZvScanItem*> items;
    for (int i = 0; i < count; ++i) {
        Base::CSmartPtr<CBenchItem> item;
        item = new CBenchItem(localFallback ? kRuleSample : kHashSample, {localFallback, false});
        held.push_back(item);
        items.push_back(held.back().Get());
    }
    IZvScanInstance* instance = nullptr;
    if (g_scanner->AcquireInstance(&instance) != 1) {
        state.SkipWithError("no scan instance");
        return;
    }
    for (auto _ : state) {
        const int answer = instance->Scan(items.data(), count);
        if (answer != 2) {
            state.SkipWithError("the batch was not reported");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    g_scanner->ReleaseInstance(instance);
    instance->Release();  // the reference AcquireInstance handed out
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ScanHashItems(benchmark::State& state) { RunScans(state, false); }
BENCHMARK(BM_ScanHashItems)->Arg(1)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

void BM_ScanLocalRuleFallback(benchmark::State& state) { RunScans(state, true); }
BENCHMARK(BM_ScanLocalRuleFallback)->Arg(1)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

bool SetUp() {
    Base::CSmartPtr<ISmartUnknown> object;
    if (FAILED(CPLXScanner::CreateInstance(&object)) || !object) return false;
    Base::CSmartPtr<IZvScanner> scanner;
    void* out = nullptr;
    if (FAILED(object->QueryInterface(&CLSID_PLXScanner, &out))) return false;
    scanner.Attach(static_cast<IZvScanner*>(out));

    Base::CSmartPtr<CBenchNode> config;
    config = new CBenchNode();
    config->Add(L"param", {{L"name", L"engpath"}, {L"value", L"."}});
    config->Add(L"param", {{L"name", L"localrulefile"}, {L"value", L"localrule.dat"}});
    config->Add(L"param", {{L"name", L"autorunid"}, {L"value", L"1"}});
    CBenchNode* transform = config->Add(L"transformkey");
    transform->Add(L"key", {{L"src", L"file_md5"}, {L"dec", L"md5"}, {L"using", L"file"}});
    transform->Add(L"key", {{L"src", L"autorun_id"}, {L"dec", L"autorun_id"}, {L"using", L"enum"}});
    if (FAILED(scanner->Initialize(config.Get()))) return false;
    if (scanner->PreCreateInstances(8) != 0) return false;

    void* module = dlopen(ZV_SDK_DIR "/modules/libcloudservice.so", RTLD_NOW | RTLD_NOLOAD);
    g_control = module != nullptr ? reinterpret_cast<Control>(dlsym(module, "zvsdk_cloud_control")) : nullptr;
    if (g_control == nullptr) return false;
    g_control("journal", 0);
    g_control("latency_ms", 0);
    g_scanner = scanner;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!SetUp()) std::fprintf(stderr, "the cloud scanner did not come up\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_scanner) {
        g_scanner->Uninitialize();
        g_scanner = nullptr;
    }
    Base::DestroyAllInstances();
    return 0;
}
