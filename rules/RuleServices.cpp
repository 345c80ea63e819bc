#include "rules/RuleServices.h"

#include <mutex>

#include "foundation/Logging.h"
#include "foundation/ModuleServices.h"
#include "foundation/RegularFile.h"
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

namespace {

// The rule file's size as the rule file is read: a signed 32-bit number, so that a size that is not a
// positive 32-bit number (4 GiB reads as 0, 3 GiB as below 0) is a file of size 0; a size above the limit
// is refused whole, not cut.
RuleFileStatus CheckRuleFileSize(uint64_t size) {
    if (static_cast<int32_t>(static_cast<uint32_t>(size)) <= 0) return RULE_FILE_EMPTY;
    if (size > kMaxRuleFileSize) return RULE_FILE_OPEN_FAILED;
    return RULE_FILE_OK;
}

}  // namespace

RuleFileStatus ReadRuleFile(const wchar_t* path, std::string* data) {
    data->clear();
    if (path == nullptr) return RULE_FILE_OPEN_FAILED;
    // Looked at before the loader reads it: only a regular file (a FIFO or a device would hang the load or
    // feed it without end), and its size checked before a byte is read.
    uint64_t size = 0;
    std::string utf8;
    EncodeWideToUtf8String(path, static_cast<int32_t>(MinSize(std::wcslen(path), INT32_MAX)), &utf8);
    if (Base::ProbeRegularFile(utf8.c_str(), &size) != Base::FileCheck::Ok) {
        return RULE_FILE_OPEN_FAILED;
    }
    // An empty file goes to the loader as any other; the loader's answer decides.
    RuleFileStatus status = size == 0 ? RULE_FILE_OK : CheckRuleFileSize(size);
    if (status != RULE_FILE_OK) return status;
    ISafeFileLoaderPtr loader;
    try {
        if (!loader.LoadFile(path)) return RULE_FILE_OPEN_FAILED;
    } catch (...) {
        // A loader that throws has not read the file.
        return RULE_FILE_OPEN_FAILED;
    }
    size = loader.GetSize();
    status = CheckRuleFileSize(size);
    if (status != RULE_FILE_OK) return status;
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
