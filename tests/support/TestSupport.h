// Helpers shared by the test programs: the SDK root, temporary directories,
// running a child process and reading its output, and (support/StandIns.h)
// the stand-ins' controls in the build's root.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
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

// The already loaded copy of a stand-in library, for its control surface.
template <class F>
F SdkControl(const std::string& relativePath, const char* symbol) {
    return LoadedSymbol<F>(SdkDir(), relativePath, symbol);
}

// The lines the base module of the build's SDK root keeps.
inline std::vector<LogLine> LogLines() { return LogLines(SdkDir()); }

}  // namespace zvtest
