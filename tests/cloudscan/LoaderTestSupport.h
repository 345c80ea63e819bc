// Test access to the stand-in base module's log service and knobs, shared by
// the cloud-service loader tests and their probe program.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace cltest {

using Control = long (*)(const char*, long);
using LineReader = long (*)(long, char*, long);

struct LogLine {
    long level;
    std::string text;
};

// The copy of the base module the library loaded (null before it is loaded).
template <class F>
F BaseSymbol(const std::string& sdkRoot, const char* name) {
    void* handle = dlopen((sdkRoot + "/modules/libbase.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    F f = reinterpret_cast<F>(dlsym(handle, name));
    dlclose(handle);  // drops the reference NOLOAD took
    return f;
}

// Every line the log service keeps, oldest first.
inline std::vector<LogLine> LogLines(const std::string& sdkRoot) {
    std::vector<LogLine> lines;
    Control control = BaseSymbol<Control>(sdkRoot, "zvsdk_base_control");
    LineReader lineAt = BaseSymbol<LineReader>(sdkRoot, "zvsdk_base_log_line");
    if (control == nullptr || lineAt == nullptr) return lines;
    const long count = control("log_count", 0);
    for (long i = 0; i < count; ++i) {
        std::vector<char> text(8192, '\0');
        const long level = lineAt(i, text.data(), static_cast<long>(text.size()));
        lines.push_back(LogLine{level, text.data()});
    }
    return lines;
}

inline void ClearLog(const std::string& sdkRoot) {
    if (Control control = BaseSymbol<Control>(sdkRoot, "zvsdk_base_control")) control("log_clear", 0);
}

}  // namespace cltest
