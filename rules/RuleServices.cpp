#include "rules/RuleServices.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "foundation/Logging.h"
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
    FILE* file = std::fopen(RuleWideToUtf8(path).c_str(), "rb");
    if (file == nullptr) return RULE_FILE_OPEN_FAILED;
    struct stat st {};
    RuleFileStatus status = RULE_FILE_OK;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxRuleFileSize) {
        status = RULE_FILE_OPEN_FAILED;
    } else if (st.st_size <= 0) {
        status = RULE_FILE_EMPTY;
    } else {
        try {
            data->resize(static_cast<size_t>(st.st_size));
            const size_t got = std::fread(&(*data)[0], 1, data->size(), file);
            if (got != data->size()) status = RULE_FILE_OPEN_FAILED;
        } catch (...) {
            status = RULE_FILE_OPEN_FAILED;
        }
    }
    std::fclose(file);
    if (status != RULE_FILE_OK) data->clear();
    return status;
}

}  // namespace rules
