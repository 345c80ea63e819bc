/*
 * Writes whole lines and a progress indicator from several threads under one mutex. Before a line
 * goes out, the indicator is wiped, because both may share one terminal and the text would
 * otherwise run into it.
 */
#include "host/zvscan/Console.h"

#include <unistd.h>

#include <cstdio>

namespace zvscan {

CConsole::CConsole(bool progress) : m_progress(progress && ::isatty(STDERR_FILENO) == 1) {}

CConsole::~CConsole() { EndProgress(); }

// The caller must hold m_mutex. It returns to column one and erases to the end of the line.
void CConsole::ClearProgressLocked() {
    if (!m_shown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_shown = false;
}

void CConsole::Line(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ClearProgressLocked();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void CConsole::Error(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ClearProgressLocked();
    std::fprintf(stderr, "zvscan: %s\n", text.c_str());
    std::fflush(stderr);
}

void CConsole::Progress(size_t done, size_t total, bool force) {
    if (!m_progress) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // After a Line or Error m_shown is false, so the next call redraws at once.
    if (!force && m_shown && now - m_lastDraw < std::chrono::milliseconds(100)) return;
    m_lastDraw = now;
    // Rounds down, so 3 of 8 shows 37%; a total of zero counts as complete.
    const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(done * 100 / total);
    std::fprintf(stderr, "\r\033[Kscanning: %zu of %zu files (%u%%)", done, total, percent);
    std::fflush(stderr);
    m_shown = true;
}

void CConsole::EndProgress() {
    std::lock_guard<std::mutex> guard(m_mutex);
    ClearProgressLocked();
}

}  // namespace zvscan
