#include "rules/RuleServices.h"

#include <mutex>

#include "foundation/Logging.h"
#include "foundation/ModuleServices.h"
#include "foundation/ZvText.h"
#include "rules/RuleLogObserver.h"

namespace rules {

namespace {

std::mutex s_observerLock;
RuleLogObserver s_observer = nullptr;

void WriteRuleLogLine(RuleLogLevel level, const std::wstring& line) {
    {
        std::lock_guard<std::mutex> guard(s_observerLock);
        if (s_observer != nullptr) s_observer(level, line);
    }
    // The line's own line feed ends it in the log, as std::endl would.
    switch (level) {
        case RULE_LOG_DEBUG:
            Base::CLogStream<Logger::LOG_LEVEL_DEBUG>() << line;
            break;
        case RULE_LOG_INFO:
            Base::CLogStream<Logger::LOG_LEVEL_INFO>() << line;
            break;
        default:
            Base::CLogStream<Logger::LOG_LEVEL_ERROR>() << line;
            break;
    }
}

}  // namespace

void SetRuleLogObserver(RuleLogObserver observer) {
    std::lock_guard<std::mutex> guard(s_observerLock);
    s_observer = observer;
}

void WriteRuleLog(RuleLogLevel level, const std::wstring& line) noexcept {
    try {
        WriteRuleLogLine(level, line);
    } catch (...) {
        // A line that cannot be written is dropped; logging never fails the caller.
    }
}

std::wstring RuleUtf8ToWide(const std::string& text) { return ConvertUtf8ToWide(text.c_str()); }

std::string RuleWideToUtf8(const std::wstring& text) { return WideToUtf8(text.c_str()); }

RuleFileStatus ReadRuleFile(const wchar_t* path, std::string* data) {
    data->clear();
    if (path == nullptr) return RULE_FILE_OPEN_FAILED;
    ISafeFileLoaderPtr loader;
    try {
        if (!loader.LoadFile(path)) return RULE_FILE_OPEN_FAILED;
    } catch (...) {
        // A loader that throws has not read the file.
        return RULE_FILE_OPEN_FAILED;
    }
    // The size is taken whole: a file above the limit is refused, not cut.
    const uint64_t size = loader.GetSize();
    if (size > kMaxRuleFileSize) return RULE_FILE_OPEN_FAILED;
    if (size == 0) return RULE_FILE_EMPTY;
    const uint8_t* bytes = loader.GetData();
    if (bytes == nullptr) return RULE_FILE_NO_DATA;
    try {
        data->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    } catch (...) {
        data->clear();
        return RULE_FILE_OPEN_FAILED;
    }
    return RULE_FILE_OK;
}

}  // namespace rules
