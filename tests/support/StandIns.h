// The stand-ins' C control surfaces as the tests reach them: symbols of the copies already loaded from an
// SDK root, the lines the base module's log service kept and the cloud service's journal. Usable by the
// tests' child programs too, which have no test framework.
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

// The cloud service's journal of the root since its last "journal_clear", an entry a text; empty while
// the service is not loaded.
inline std::vector<std::string> CloudJournal(const std::string& root) {
    using CountFn = long (*)();
    using EntryFn = long (*)(long, char*, long);
    const auto count = LoadedSymbol<CountFn>(root, "modules/libcloudservice.so", "zvsdk_cloud_journal_count");
    const auto entry = LoadedSymbol<EntryFn>(root, "modules/libcloudservice.so", "zvsdk_cloud_journal_entry");
    std::vector<std::string> entries;
    for (long i = 0; count != nullptr && entry != nullptr && i < count(); ++i) {
        std::string text(static_cast<size_t>(entry(i, nullptr, 0)) + 1, '\0');
        entry(i, &text[0], static_cast<long>(text.size()));
        text.resize(text.size() - 1);
        entries.push_back(text);
    }
    return entries;
}

}  // namespace zvtest
