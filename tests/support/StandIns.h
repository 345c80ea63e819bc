// The stand-ins' C control surfaces as the tests reach them: symbols of the copies already loaded from an
// SDK root, and the lines the base module's log service kept. Usable by child programs of the tests too,
// which have no test framework.
#pragma once

#include <dlfcn.h>

#include <string>
#include <vector>

namespace zvtest {

// A symbol of the already loaded copy of a stand-in library of the SDK root `root`; null while it is not
// loaded.
template <class F>
F LoadedSymbol(const std::string& root, const std::string& relativePath, const char* symbol) {
    void* handle = dlopen((root + "/" + relativePath).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    F f = reinterpret_cast<F>(dlsym(handle, symbol));
    dlclose(handle);  // drops the reference NOLOAD took
    return f;
}

// A line the log service of the stand-in base module kept.
struct LogLine {
    long level;
    std::string text;
};

// Every line the base module of the root keeps, oldest first; none while it is not loaded.
inline std::vector<LogLine> LogLines(const std::string& root) {
    using LineFn = long (*)(long, char*, long);
    std::vector<LogLine> lines;
    const LineFn lineAt = LoadedSymbol<LineFn>(root, "modules/libbase.so", "zvsdk_base_log_line");
    if (lineAt == nullptr) return lines;
    std::vector<char> text(1 << 16, '\0');
    for (long i = 0;; ++i) {
        const long level = lineAt(i, text.data(), static_cast<long>(text.size()));
        if (level < 0) break;
        lines.push_back(LogLine{level, text.data()});
    }
    return lines;
}

}  // namespace zvtest
