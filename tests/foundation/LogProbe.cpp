// Child program for the log-settings tests: each level loads "zvlog.dat" once
// per process, so every settings case runs in a process of its own.
//   log_probe lines     writes a DEBUG, an INFO and an ERROR line
//   log_probe nulldir   the same with a base utility that names no log directory
//   log_probe retry     an INFO line while the base utility is missing, then one more
//   log_probe racing    16 threads released at once, each writing a DEBUG line as its first line
// Prints the thresholds, what the stand-in log service received, and its lines.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logging.h"
#include "foundation/ModuleLoader.h"

namespace {

using Control = long (*)(const char*, long);
using LineReader = long (*)(long, char*, long);

template <class F>
F Symbol(const char* name) {
    const char* root = std::getenv("ZOR_SDKROOTPATH");
    if (root == nullptr) return nullptr;
    void* handle = dlopen((std::string(root) + "/modules/libbase.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    return handle != nullptr ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}

void WriteThree() {
    Base::CLogStream<Logger::LOG_LEVEL_DEBUG>() << L"debug line " << 1;
    Base::CLogStream<Logger::LOG_LEVEL_INFO>() << L"info line " << 2;
    Base::CLogStream<Logger::LOG_LEVEL_ERROR>() << L"error line " << 3;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "lines";
    CModuleObjectCreator base(L"module.base");  // loads the stand-in, writes no line
    Control control = Symbol<Control>("zvsdk_base_control");
    LineReader lineAt = Symbol<LineReader>("zvsdk_base_log_line");
    if (control == nullptr || lineAt == nullptr) {
        std::printf("no stand-in\n");
        return 2;
    }
    if (mode == "lines") {
        WriteThree();
    } else if (mode == "nulldir") {
        control("log_dir_null", 1);
        WriteThree();
    } else if (mode == "retry") {
        control("missing", 4);
        Base::CLogStream<Logger::LOG_LEVEL_INFO>() << L"info while missing";
        std::printf("threshold_before=%d\n", Base::CLogStream<Logger::LOG_LEVEL_INFO>::Threshold());
        control("missing", 0);
        Base::CLogStream<Logger::LOG_LEVEL_INFO>() << L"info after";
    } else if (mode == "racing") {
        // Every thread's line must see the thresholds of the file, not the defaults a load still running
        // has not replaced yet.
        std::atomic<int> waiting{16};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&waiting, t] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                Base::CLogStream<Logger::LOG_LEVEL_DEBUG>() << L"racing " << t;
            });
        }
        for (std::thread& thread : threads) thread.join();
    } else {
        return 2;
    }
    std::printf(
        "threshold25=%d\nthreshold30=%d\nthreshold35=%d\n", Base::CLogStream<Logger::LOG_LEVEL_DEBUG>::Threshold(),
        Base::CLogStream<Logger::LOG_LEVEL_INFO>::Threshold(), Base::CLogStream<Logger::LOG_LEVEL_ERROR>::Threshold());
    std::printf("debugview=%d\n", Base::CLogStream<Logger::LOG_LEVEL_INFO>::DebugView() ? 1 : 0);
    std::printf("set_level=%ld\noption3=%ld\n", control("log_set_level", 0), control("log_option", 3));
    const long count = control("log_count", 0);
    for (long i = 0; i < count; ++i) {
        char text[512];
        const long level = lineAt(i, text, sizeof(text));
        std::printf("line=%ld:%s\n", level, text);
    }
    Base::DestroyAllInstances();
    Base::CloseAllLibraries();
    return 0;
}
