// The few services the rule engine takes from the foundation, behind one
// small seam: log lines at the three levels, UTF-8 <-> wide text and the
// whole-file read of the rule file.
#pragma once

#include <cstdint>
#include <string>

namespace rules {

enum RuleLogLevel : int { RULE_LOG_DEBUG = 25, RULE_LOG_INFO = 30, RULE_LOG_ERROR = 35 };

// Writes one log line (the text includes its line feed).
void WriteRuleLog(RuleLogLevel level, const std::wstring& line) noexcept;

std::wstring RuleUtf8ToWide(const std::string& text);
std::string RuleWideToUtf8(const std::wstring& text);

enum RuleFileStatus { RULE_FILE_OK, RULE_FILE_OPEN_FAILED, RULE_FILE_EMPTY, RULE_FILE_NO_DATA };

// Largest rule file that is read; a larger one counts as not openable.
constexpr uint64_t kMaxRuleFileSize = 256ull * 1024 * 1024;

// Reads the whole rule file into *data through the safe file loader of
// "module.base". The file is looked at first: a path that is not a regular
// file, or whose size is above the limit, is not handed to the loader; a size
// that is not a positive signed 32-bit number reads as RULE_FILE_EMPTY.
RuleFileStatus ReadRuleFile(const wchar_t* path, std::string* data);

}  // namespace rules
