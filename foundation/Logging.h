// The library's log: level streams that compose one line and submit it, the
// logger that hands lines to the log service of "module.base", the one-time
// "zvlog.dat" settings load, and the do-nothing stream for switched-off traces.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "IBaseModule.h"
#include "SingleInstance.h"
#include "ZORObject.h"

namespace Logger {

enum _LogLevel {
    LOG_LEVEL_DEBUG = 25,
    LOG_LEVEL_INFO = 30,
    LOG_LEVEL_ERROR = 35,
};

// A result code as the log writes it after "zor.error = 0x": 32-bit,
// lower-case hexadecimal, no leading zeros. Leaves the stream's flags alone.
struct HexCode {
    uint32_t value;
};
inline HexCode Hex(int32_t code) { return HexCode{static_cast<uint32_t>(code)}; }
// The same digits as a wide text.
std::wstring HexText(int32_t code);

}  // namespace Logger

namespace Base {

// One log line under construction: a wide stream over its own buffer.
class CSmartStream : public std::wostream {
public:
    CSmartStream() : std::wostream(nullptr), m_buffer(std::ios_base::in | std::ios_base::out) { rdbuf(&m_buffer); }
    CSmartStream(const CSmartStream&) = delete;
    CSmartStream& operator=(const CSmartStream&) = delete;

    // Copies the buffer's text into the cached string.
    const std::wstring& GetString() {
        m_text = m_buffer.str();
        return m_text;
    }
    // The cached string's characters, refreshed first.
    const wchar_t* GetCString() { return GetString().c_str(); }
    bool IsEmpty() { return m_buffer.pubseekoff(0, std::ios_base::cur, std::ios_base::out) <= 0; }

private:
    std::wstringbuf m_buffer;
    std::wstring m_text;
};

namespace detail {
// The settings load shared by the three levels; sets `loaded` once the base
// utility exists. Runs under the caller's level mutex.
bool LoadLogSettings(const wchar_t* configFile, std::atomic<int>& level, std::atomic<bool>& debugView,
                     std::atomic<bool>& loaded);
// The key=value lines of a "zvlog.dat" already open; stops at the first empty
// line or failed read (a line of 255 bytes or more ends the read).
void ParseLogSettings(std::istream& in, std::atomic<int>& level, std::atomic<bool>& debugView);
void SubmitLine(const wchar_t* text, int level, int threshold);
void WriteUtf8(std::wostream& stream, const char* text, size_t length);
}  // namespace detail

// Level stream: each inserted piece is kept only when the level's threshold
// lets it through; the destructor submits a non-empty line. The line's
// stream is made with the first piece kept, so a suppressed line formats
// and allocates nothing.
template <Logger::_LogLevel Level>
class CLogStream {
public:
    CLogStream() { LoadConfig(); }
    ~CLogStream() {
        try {
            if (m_stream && !m_stream->IsEmpty()) Submit(m_stream->GetCString(), Level);
        } catch (...) {
            // Logging reports nothing to the code that writes a line.
        }
    }
    CLogStream(const CLogStream&) = delete;
    CLogStream& operator=(const CLogStream&) = delete;

    static bool Enabled() { return s_level.load(std::memory_order_relaxed) <= Level; }
    static int Threshold() { return s_level.load(std::memory_order_relaxed); }
    static bool DebugView() { return s_debugView.load(std::memory_order_relaxed); }

    CLogStream& operator<<(const wchar_t* text) {
        if (Enabled()) Stream() << (text != nullptr ? text : L"(null)");
        return *this;
    }
    CLogStream& operator<<(wchar_t* text) { return *this << static_cast<const wchar_t*>(text); }
    CLogStream& operator<<(const std::wstring& text) {
        if (Enabled()) Stream() << text;
        return *this;
    }
    // Narrow text is UTF-8.
    CLogStream& operator<<(const char* text) {
        if (Enabled()) {
            if (text == nullptr) {
                Stream() << L"(null)";
            } else {
                detail::WriteUtf8(Stream(), text, std::char_traits<char>::length(text));
            }
        }
        return *this;
    }
    CLogStream& operator<<(char* text) { return *this << static_cast<const char*>(text); }
    CLogStream& operator<<(const std::string& text) {
        if (Enabled()) detail::WriteUtf8(Stream(), text.data(), text.size());
        return *this;
    }
    CLogStream& operator<<(Logger::HexCode code) {
        if (Enabled()) {
            const std::ios_base::fmtflags flags = Stream().flags();
            Stream() << std::hex << std::nouppercase << code.value;
            Stream().flags(flags);
        }
        return *this;
    }
    template <class T, std::enable_if_t<std::is_arithmetic<T>::value, int> = 0>
    CLogStream& operator<<(T value) {
        if (Enabled()) Stream() << value;
        return *this;
    }
    template <class T, std::enable_if_t<std::is_enum<T>::value, int> = 0>
    CLogStream& operator<<(T value) {
        if (Enabled()) Stream() << static_cast<std::underlying_type_t<T>>(value);
        return *this;
    }
    CLogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        if (Enabled()) Stream() << manipulator;
        return *this;
    }
    CLogStream& operator<<(std::wostream& (*manipulator)(std::wostream&)) {
        if (Enabled()) Stream() << manipulator;
        return *this;
    }

    // The one-time settings load of this level. The fast path only takes a
    // load that has finished: s_loaded is set while the file is still being
    // read, and a line must not see the default threshold in that window.
    static bool LoadConfig() {
        if (s_settled.load(std::memory_order_acquire)) return true;
        // The settings are read through the base module: not while the
        // library's services are torn down (tried again by a later line).
        ServiceUse use;
        if (!use.Admitted()) return false;
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_loaded.load(std::memory_order_relaxed)) return true;
        const bool loaded = detail::LoadLogSettings(s_configFile, s_level, s_debugView, s_loaded);
        if (s_loaded.load(std::memory_order_relaxed)) s_settled.store(true, std::memory_order_release);
        return loaded;
    }

    static void Submit(const wchar_t* text, int level) {
        detail::SubmitLine(text, level, s_level.load(std::memory_order_relaxed));
    }

private:
    CSmartStream& Stream() {
        if (!m_stream) m_stream.emplace();
        return *m_stream;
    }

    std::optional<CSmartStream> m_stream;

    static inline std::atomic<int> s_level{Logger::LOG_LEVEL_INFO};
    static inline const wchar_t* const s_configFile = L"zvlog.dat";
    static inline std::atomic<bool> s_loaded{false};
    static inline std::atomic<bool> s_settled{false};  // s_loaded and the settings read (or given up)
    static inline std::mutex s_mutex;
    static inline std::atomic<bool> s_debugView{false};
};

}  // namespace Base

// Hands submitted lines to the log service of "module.base".
class GlobalStreamLogger {
public:
    explicit GlobalStreamLogger(int level);
    ~GlobalStreamLogger() = default;
    GlobalStreamLogger(const GlobalStreamLogger&) = delete;
    GlobalStreamLogger& operator=(const GlobalStreamLogger&) = delete;

    // The service's answer, -1 without a service.
    int32_t Write(const wchar_t* text, unsigned level);
    int32_t GetLevel() const { return m_level; }
    bool HasService() const { return static_cast<bool>(m_service); }

private:
    Base::CSmartPtr<ILogService> m_service;
    int32_t m_level = Logger::LOG_LEVEL_INFO;
};

// The logger singleton, created with `level` on the first call.
GlobalStreamLogger* GetGlobalStreamLogger(int level);

// Takes the traces that are switched off and writes nothing.
struct __DoNothingStreamObj {
    static __DoNothingStreamObj& GetInstance() { return *Base::single_instance<__DoNothingStreamObj>::Instance(); }
    template <class T>
    __DoNothingStreamObj& operator<<(const T&) {
        return *this;
    }
    __DoNothingStreamObj& operator<<(std::ios_base& (*)(std::ios_base&)) { return *this; }
    __DoNothingStreamObj& operator<<(std::wostream& (*)(std::wostream&)) { return *this; }
};

using CLogStreamDebug = Base::CLogStream<Logger::LOG_LEVEL_DEBUG>;
using CLogStreamInfo = Base::CLogStream<Logger::LOG_LEVEL_INFO>;
using CLogStreamError = Base::CLogStream<Logger::LOG_LEVEL_ERROR>;

#define ZV_LOG_DEBUG Base::CLogStream<Logger::LOG_LEVEL_DEBUG>()
#define ZV_LOG_INFO Base::CLogStream<Logger::LOG_LEVEL_INFO>()
#define ZV_LOG_ERROR Base::CLogStream<Logger::LOG_LEVEL_ERROR>()
