// The log's costs: a DEBUG line that the threshold suppresses, and INFO
// lines submitted from 8 threads against 1 with the stand-in log service's
// capture off (it takes each line and keeps nothing).
#include <dlfcn.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "Comparisons.h"
#include "foundation/Logging.h"

namespace compare {

namespace {

const std::wstring kPath = L"/home/user/downloads/一个文件/setup.bin";

// The base stand-in's control, once the library has loaded it.
long BaseControl(const char* key, long value) {
    const char* root = std::getenv("ZOR_SDKROOTPATH");
    // The environment variable takes precedence over the built-in ZV_SDK_DIR. The path must lead
    // to the library already in the process, or the lookup below finds nothing.
    const std::string path = std::string(root != nullptr ? root : ZV_SDK_DIR) + "/modules/libbase.so";
    // RTLD_NOLOAD only yields a handle to a library that is already loaded, so this never brings
    // in a second copy. Not loaded and symbol missing both end as -1.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return -1;
    using Control = long (*)(const char*, long);
    const Control control = reinterpret_cast<Control>(dlsym(handle, "zvsdk_base_control"));
    const long answer = control != nullptr ? control(key, value) : -1;
    // Gives back only the reference that dlopen added; the library stays loaded for whoever loaded
    // it.
    dlclose(handle);
    return answer;
}

void InfoLines(uint64_t lines, int threads) {
    RunThreads(threads, [&](int) {
        // The total is split evenly, so 800000 lines over 8 threads are 100000 each. Both sides of
        // the thread comparison therefore submit the same amount of work.
        for (uint64_t i = 0; i < lines / static_cast<uint64_t>(threads); ++i) {
            ZV_LOG_INFO << L"scanned " << static_cast<int>(i) << L" " << kPath;
        }
    });
}

}  // namespace

void CompareLogging(Context& context) {
    const uint64_t debugLines = context.Size(5000000, 20000);
    PairSpec debug;
    debug.id = "log-debug-suppressed";
    debug.what = "DEBUG line of three pieces (text, number, wide path), suppressed";
    debug.nameA = "ZV_LOG_DEBUG << ... (suppressed)";
    debug.nameB = "the same pieces into a wostringstream";
    debug.unit = "ns/line";
    debug.units = static_cast<double>(debugLines);
    debug.perUnitCost = true;
    debug.costScale = 1e9;
    debug.goal = {GoalKind::AtMost, 20};
    // If DEBUG were enabled, the loop would time real logging instead of the suppressed path, so
    // the pair is reported as failed.
    if (CLogStreamDebug::Enabled()) {
        context.Fail(debug, "DEBUG is not suppressed by the SDK root's zvlog.dat");
    } else {
        context.Pair(
            debug,
            [&] {
                for (uint64_t i = 0; i < debugLines; ++i) {
                    ZV_LOG_DEBUG << L"scanning " << static_cast<int>(i) << kPath;
                }
            },
            [&] {
                for (uint64_t i = 0; i < debugLines; ++i) {
                    std::wostringstream line;
                    line << L"scanning " << static_cast<int>(i) << kPath;
                    // The empty asm takes the stream's address and clobbers memory, so the
                    // compiler must assume the text is read and cannot drop the work that built
                    // it.
                    asm volatile("" : : "r"(&line) : "memory");
                }
            });
    }

    const uint64_t infoLines = context.Size(800000, 8000);
    PairSpec info;
    info.id = "log-info-8t";
    info.what = "INFO lines submitted, stand-in capture off, " + std::to_string(infoLines) + " lines";
    info.nameA = "8 threads";
    info.nameB = "1 thread";
    info.unit = "lines/s";
    info.units = static_cast<double>(infoLines);
    // Any value but 1 keeps the pair out of the callgrind run, although its B side uses one
    // thread.
    info.threads = 8;
    info.goal = {GoalKind::RatioAtLeast, 5};
    // The copy keeps the units and the unit, but needs its own id, since ids name the callgrind
    // sections and key the counts.
    PairSpec single = info;
    single.id = "log-info-1t";
    single.what = "INFO line submitted, stand-in capture off, 1 thread";
    single.nameA = "ZV_LOG_INFO << ... (submitted)";
    single.nameB = "the same pieces into a wostringstream";
    single.threads = 1;
    single.goal = {GoalKind::None, 0};
    // Must come before BaseControl, which only finds a library that is already loaded.
    ZV_LOG_INFO << L"bench/compare: logging comparison";  // loads the logger and the base stand-in
    // The answer is kept as the earlier setting and handed back at the end; a negative one means
    // the control could not be reached.
    const long before = BaseControl("log_capture", 0);
    if (before < 0) {
        context.Fail(info, "the base stand-in has no log_capture control");
        return;
    }
    context.Pair(
        info, [&] { InfoLines(infoLines, 8); }, [&] { InfoLines(infoLines, 1); });
    // This pair has one thread, so it is the INFO pair that also gets instruction counts.
    context.Pair(
        single, [&] { InfoLines(infoLines, 1); },
        [&] {
            for (uint64_t i = 0; i < infoLines; ++i) {
                std::wostringstream line;
                line << L"scanned " << static_cast<int>(i) << L" " << kPath;
                asm volatile("" : : "r"(&line) : "memory");
            }
        });
    // Runs after both pairs, because capture has to stay off while they are measured.
    BaseControl("log_capture", before);
}

}  // namespace compare
