// Helpers shared by the test programs: the SDK root and roots linked to it, temporary directories,
// running a child process and reading its output (zvscan's too), and (support/StandIns.h)
// the stand-ins' controls in the build's root.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/StandIns.h"

namespace zvtest {

inline std::string SdkDir() { return ZV_SDK_DIR; }

// A fresh directory, removed with everything in it on scope exit.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/zvtest.XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// An SDK root at `dir` (made when missing) of links to every entry of the build's root but "log" and the
// names in `own`, with an empty log directory of its own: the caller writes the entries left out. Throws
// std::filesystem::filesystem_error when a step fails.
inline void LinkSdkRoot(const std::string& dir, const std::vector<std::string>& own) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(SdkDir())) {
        const std::string name = entry.path().filename().string();
        if (name == "log" || std::find(own.begin(), own.end(), name) != own.end()) continue;
        fs::create_symlink(entry.path(), fs::path(dir) / name);
    }
    fs::create_directory(fs::path(dir) / "log");
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The text with every `from` replaced by `to`.
inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Calls slot `index` of an object's table the way compiled code of another module does: the object
// first, then the arguments.
template <class R, class... A>
R CallSlot(void* object, int index, A... args) {
    using Slot = R (*)(void*, A...);
    return reinterpret_cast<Slot>((*reinterpret_cast<void***>(object))[index])(object, args...);
}

// The text as one word of a shell command line.
inline std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The "path: Name FOUND" lines of zvscan's output, sorted.
inline std::vector<std::string> FoundLines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 6 && line.compare(line.size() - 6, 6, " FOUND") == 0) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The already loaded copy of a stand-in library, for its control surface.
template <class F>
F SdkControl(const std::string& relativePath, const char* symbol) {
    return LoadedSymbol<F>(SdkDir(), relativePath, symbol);
}

// The lines the base module of the build's SDK root keeps.
inline std::vector<LogLine> LogLines() { return LogLines(SdkDir()); }

}  // namespace zvtest
