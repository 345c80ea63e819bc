// Engine loader benchmarks: the cost Dispatch adds to an engine call (a
// no-op request: the stand-in engine answers a stream-less scan at once) on
// 1 to 15 threads, beside the same engine call made directly; and the cost of
// opening a file stream for the engine on small to large files.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "enginescan/YAKLoader.h"

namespace {

long EngineControl(const char* key, long value) {
    void* handle = dlopen((std::string(ZV_SDK_DIR) + "/engine/libengine.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return -1;
    auto control = reinterpret_cast<long (*)(const char*, long)>(dlsym(handle, "zvsdk_engine_control"));
    dlclose(handle);
    return control != nullptr ? control(key, value) : -1;
}

CYAKLoader* LoadedLoader() {
    static CYAKLoader* loader = [] {
        CYAKLoader* l = CYAKLoader::GetInstance();
        if (!l->Load()) std::abort();
        EngineControl("journal", 0);  // keep the journal out of the figures
        return l;
    }();
    return loader;
}

void BM_DispatchNoOp(benchmark::State& state) {
    CYAKLoader* loader = LoadedLoader();
    YAKScanRequest request;
    request.kind = YAK_REQ_STREAM;  // no stream: the engine answers 0 without working
    for (auto _ : state) benchmark::DoNotOptimize(loader->Dispatch(&request));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchNoOp)->Threads(1)->Threads(4)->Threads(8)->Threads(15)->UseRealTime();

// The same engine call without the loader, on an engine object of its own.
void BM_EngineCallDirect(benchmark::State& state) {
    LoadedLoader();
    static IYAKEngine2* engine2 = [] {
        void* handle = dlopen((std::string(ZV_SDK_DIR) + "/engine/libengine.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto create = reinterpret_cast<PFN_CreateEngineObject>(dlsym(handle, "CreateEngineObject"));
        IYAKEngine* engine = nullptr;
        IYAKEngine2* e2 = nullptr;
        if (create == nullptr || create(&engine) != 1 ||
            engine->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(&e2)) != 1) {
            std::abort();
        }
        const std::string sdk = ZV_SDK_DIR;
        e2->Init2((sdk + "/engine").c_str(), (sdk + "/defs").c_str());
        engine->Release();
        return e2;
    }();
    for (auto _ : state) benchmark::DoNotOptimize(engine2->ScanStream2(nullptr, nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineCallDirect)->Threads(1)->Threads(4)->Threads(8)->Threads(15)->UseRealTime();

void BM_StreamByFileOpen(benchmark::State& state) {
    LoadedLoader();
    const std::string path = "/tmp/zv_yakloader_bench_" + std::to_string(state.range(0));
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || ftruncate(fd, state.range(0)) != 0) std::abort();
    close(fd);
    const std::wstring wide(path.begin(), path.end());
    for (auto _ : state) {
        std::shared_ptr<ITStream> stream = CYAKLoader::StreamByFile(wide.c_str(), true);
        if (!stream) std::abort();
        benchmark::DoNotOptimize(stream->GetSize());
    }
    unlink(path.c_str());
}
BENCHMARK(BM_StreamByFileOpen)->Arg(1 << 10)->Arg(1 << 20)->Arg(100 << 20);

}  // namespace

int main(int argc, char** argv) {
    setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
