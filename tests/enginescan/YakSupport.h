// Helpers of the engine scanner's tests: the stand-in engine's knobs and
// journal, the base module's log lines, configuration trees and a callback.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IConfigNode.h"
#include "IYAKEngine.h"
#include "foundation/ZORObject.h"
#include "host/kit/HostConfig.h"
#include "support/TestSupport.h"

namespace yaktest {

// The stand-in engine, held open by the test so its knobs can be set before
// the loader reaches it (the loader then gets the same copy).
struct Engine {
    using Control = long (*)(const char*, long);
    using Journal = size_t (*)(char*, size_t);
    // Stays null when the library or its symbol is not found. The test fixture checks it before
    // the first use.
    Control control = nullptr;
    Journal journal = nullptr;

    static Engine& Get() {
        // Runs once, on first use. The handle is never closed, so both function pointers stay
        // valid for the whole run and the engine's state carries over between tests until it is
        // reset.
        static Engine engine = [] {
            Engine e;
            void* handle = dlopen((zvtest::SdkDir() + "/engine/libengine.so").c_str(), RTLD_NOW);
            if (handle != nullptr) {
                e.control = reinterpret_cast<Control>(dlsym(handle, "zvsdk_engine_control"));
                e.journal = reinterpret_cast<Journal>(dlsym(handle, "zvsdk_engine_journal"));
            }
            return e;
        }();
        return engine;
    }
};

// Sets a knob or asks for a counter, depending on the key. The pointer is not checked, so the
// engine must have been found first.
inline long EngineControl(const char* key, long value = 0) { return Engine::Get().control(key, value); }

inline std::vector<std::string> JournalLines() {
    // The first call, without a buffer, only asks for the length. The second fills a buffer one
    // byte longer, which leaves room for the closing zero that resize then cuts off.
    const size_t n = Engine::Get().journal(nullptr, 0);
    std::string text(n + 1, '\0');
    Engine::Get().journal(&text[0], text.size());
    text.resize(n);
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text ended by a newline becomes a line: "a\nb\n" gives two entries, and a tail without
    // a newline would be left out.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

inline bool JournalHas(const std::string& prefix) {
    for (const std::string& line : JournalLines()) {
        // rfind from position 0 can match only at the start, so this tests for a prefix without
        // searching the rest of the line.
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The log service of the stand-in base module (loaded by the library itself).
using zvtest::LogLine;
using zvtest::LogLines;

inline long BaseControl(const char* key, long value = 0) {
    using Control = long (*)(const char*, long);
    auto control = zvtest::SdkControl<Control>("modules/libbase.so", "zvsdk_base_control");
    // Answers -1 when the base module or its symbol is not there, so callers need no check of
    // their own.
    return control != nullptr ? control(key, value) : -1;
}

inline void ClearLog() { BaseControl("log_clear"); }

// Lines at `level` that contain `text`.
inline int CountLog(long level, const std::string& text) {
    int n = 0;
    for (const LogLine& line : LogLines()) {
        // The level must be equal, not just as high, and the text is matched with its case.
        if (line.level == level && line.text.find(text) != std::string::npos) ++n;
    }
    return n;
}

inline std::string DumpLog() {
    std::string out;
    for (const LogLine& line : LogLines()) out += std::to_string(line.level) + " " + line.text + "\n";
    return out;
}

inline std::string ExecutablePath() {
    char buffer[4096] = {};
    // readlink adds no closing zero, so the string is built from the returned length. On failure
    // the result is empty.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

inline Base::CSmartPtr<IConfigNode> Config(const std::string& xml) { return hostkit::LoadXmlConfigText(xml); }

// A callback that lets the engine go on everywhere and counts detections.
class CountingCallBack final : public ICallBack {
public:
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    uint8_t QueryInterface(GUID, void**) override { return 0; }
    int32_t OnFileName(const char*, int32_t, void*, ITStream*) override { return YAK_CB_CONTINUE; }
    int32_t OnEnterSubFile(const char*, const char*, int32_t, void*, ITStream*, const YAKSubFileInfo*) override {
        return YAK_CB_CONTINUE;
    }
    void OnFileTypeInfo(int32_t, IYAKInfoObject*) override {}
    int32_t OnMemoryStreamSize(int32_t, uint64_t*) override { return YAK_CB_CONTINUE; }
    void OnReserved7() override {}
    void OnVirusId(uint32_t) override {}
    void OnHandleResult(int32_t) override {}
    void OnReserved10() override {}
    void OnReserved11() override {}
    int32_t OnVirusFound(ITStream*, uint32_t fileType, const char* name, uint32_t threatId, int32_t info) override {
        ++found;
        lastName = name != nullptr ? name : "";
        lastType = fileType;
        lastId = threatId;
        lastInfo = info;
        return YAK_CB_CONTINUE;
    }

    int found = 0;
    std::string lastName;
    uint32_t lastType = 0;
    uint32_t lastId = 0;
    int32_t lastInfo = 0;
};

// Waits up to `ms` for the condition.
template <class F>
bool WaitFor(F condition, int ms = 5000) {
    // The steady clock keeps the limit free of changes to the system time. The condition is tested
    // before the clock, so it runs at least once even with ms at 0.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace yaktest
