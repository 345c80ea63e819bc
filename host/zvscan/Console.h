// The program's output, safe to use from every scanning thread: results on
// standard output, errors and the one-line progress indicator on standard
// error (the indicator only when standard error is a terminal).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace zvscan {

class CConsole {
public:
    // Progress is shown when asked for and standard error is a terminal.
    explicit CConsole(bool progress);
    ~CConsole();
    CConsole(const CConsole&) = delete;
    CConsole& operator=(const CConsole&) = delete;

    void Line(const std::string& text);   // one line on standard output
    void Error(const std::string& text);  // "zvscan: text" on standard error
    // Redraws the indicator, at most ten times a second unless forced.
    void Progress(size_t done, size_t total, bool force = false);
    void EndProgress();

private:
    void ClearProgressLocked();

    std::mutex m_mutex;
    bool m_progress;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_lastDraw;
};

}  // namespace zvscan
