// Foundation hot paths: smart-pointer copies, the singleton fast path, log
// lines (suppressed DEBUG, submitted INFO) and the service text converters.
// Runs against the stand-in SDK root of the build.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "foundation/Logging.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ZvText.h"

namespace {

// Times copying a smart pointer, fetching a singleton, writing log lines and converting a path
// between wide text and UTF-8. Counted is a small object for the pointer benchmark to share;
// SharedObject makes it once and holds it for the whole run. The converters run on one thread, the
// other benchmarks on one and on eight. main makes the shared object before the runs and drops it
// before the singletons are destroyed.
struct Counted : Base::CZORObjectImpl<Counted, Base::empty_locker, Base::default_object_creator<Counted>>,
                 ISmartUnknown {
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    // Only one interface is answered, and out is left untouched for others. The reference taken
    // here belongs to the caller, who has to release it.
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (!IsEqualGUID(*iid, IID_ISmartUnknown)) return E_NOINTERFACE;
        *out = static_cast<ISmartUnknown*>(this);
        AddRef();
        return S_OK;
    }
};

struct BenchSingleton {
    int value = 7;
};

Base::CSmartPtr<ISmartUnknown>& SharedObject() {
    static Base::CSmartPtr<ISmartUnknown> object = [] {
        ISmartUnknown* raw = nullptr;
        Counted::CreateInstance(&raw);
        Base::CSmartPtr<ISmartUnknown> p;
        p.Attach(raw);
        return p;
    }();
    return object;
}

// Every thread copies the same pointer: the reference count is contended.
void BM_SmartPtrCopy(benchmark::State& state) {
    const Base::CSmartPtr<ISmartUnknown>& source = SharedObject();
    for (auto _ : state) {
        // The copy dies at the end of each pass, so a pass covers taking and dropping one
        // reference.
        Base::CSmartPtr<ISmartUnknown> copy(source);
        benchmark::DoNotOptimize(copy.Get());
    }
}
BENCHMARK(BM_SmartPtrCopy)->Threads(1)->Threads(8);

void BM_SingleInstance(benchmark::State& state) {
    for (auto _ : state) {
        BenchSingleton* s = Base::single_instance<BenchSingleton>::Instance();
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_SingleInstance)->Threads(1)->Threads(8);

void BM_LogDebugSuppressed(benchmark::State& state) {
    for (auto _ : state) {
        // The temporary stream ends at the semicolon, so a pass covers its construction, four
        // insertions and its destruction.
        Base::CLogStream<Logger::LOG_LEVEL_DEBUG>() << L"per-item trace " << 42 << L" " << L"/some/path";
    }
}
BENCHMARK(BM_LogDebugSuppressed)->Threads(1)->Threads(8);

void BM_LogInfoSubmitted(benchmark::State& state) {
    for (auto _ : state) {
        Base::CLogStream<Logger::LOG_LEVEL_INFO>()
            << L"[CloudEngine] summary " << 42 << L" zor.error = 0x" << Logger::Hex(E_NOINTERFACE);
    }
}
BENCHMARK(BM_LogInfoSubmitted)->Threads(1)->Threads(8);

const std::wstring& WidePath() {
    // The text starts at 13 characters, is padded to 96 and gets four more from the extension. The
    // two Chinese ones take three bytes each in UTF-8, so the same path is 104 bytes long there.
    static const std::wstring path = [] {
        std::wstring p = L"/opt/scan/\x6837\x672C/";  // 100 characters, two of them Chinese
        while (p.size() < 96) p += L'a';
        return p + L".exe";
    }();
    return path;
}

void BM_WideToUtf8(benchmark::State& state) {
    const std::wstring& path = WidePath();
    for (auto _ : state) benchmark::DoNotOptimize(WideToUtf8(path.c_str()));
    state.SetLabel(std::to_string(path.size()) + " characters");
}
BENCHMARK(BM_WideToUtf8);

void BM_Utf8ToWide(benchmark::State& state) {
    // Made before the loop, so only the way back is timed.
    const std::string utf8 = WideToUtf8(WidePath().c_str());
    for (auto _ : state) benchmark::DoNotOptimize(Utf8ToWide(utf8.c_str()));
    state.SetLabel(std::to_string(utf8.size()) + " bytes");
}
BENCHMARK(BM_Utf8ToWide);

}  // namespace

int main(int argc, char** argv) {
    setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);
    // The SDK root's own zvlog.dat applies (threshold 30); the stand-in log
    // service keeps the submitted lines in its journal.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SharedObject();
    Base::CLogStream<Logger::LOG_LEVEL_INFO>() << L"benchmark start";
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The holder is a function static whose destructor runs only after main, so it is emptied by
    // hand while the singletons still exist.
    SharedObject() = nullptr;
    Base::DestroyAllInstances();
    return 0;
}
