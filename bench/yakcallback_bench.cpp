// The batch walk's copy of a sub-stream (COCallBack::KeepFileStream) in MB/s, from a memory-backed
// source stream, for small, middle-sized and large sub-streams.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "enginescan/CallBack.h"
#include "enginescan/ScanResult.h"
#include "scandata/MemoryStream2.h"

namespace {

void BM_KeepFileStream(benchmark::State& state) {
    // The last argument 0 keeps a root folder already set in the environment.
    setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    std::shared_ptr<uint8_t[]> bytes(new uint8_t[size]);
    // Keeps the low byte of i * 31: 0, 31, 62, and 23 at index 9 (279 - 256). It also touches the
    // whole source before timing starts.
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31);
    CMemoryStream2* source = new CMemoryStream2();
    source->SetBuffer(bytes, size);
    source->SetPath("bench/member.bin");

    COCallBack callback(SubStreamTargetMap{});
    callback.SetMaxKeepSize(0);
    ScanResult result;
    for (auto _ : state) {
        if (!callback.KeepFileStream(source, &result)) {
            state.SkipWithError("KeepFileStream failed");
            // Leaves by break, not return, so the source is still released below.
            break;
        }
        benchmark::DoNotOptimize(result.keptStream.Get());
        // Drops the copy in each iteration, so at 128 MB the copies do not pile up; freeing is
        // part of the measured time.
        result.keptStream.Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    source->Release();
}
BENCHMARK(BM_KeepFileStream)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Arg(128 << 20);

}  // namespace

BENCHMARK_MAIN();
