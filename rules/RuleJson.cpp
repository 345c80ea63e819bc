#include "rules/RuleJson.h"

// This file is built with -fno-sanitize=pointer-overflow (see CMakeLists.txt):
// rapidjson 1.1.0's internal stack tests its room as null + n before its first
// allocation, which the sanitizer reports although the pointer is never used.
bool ParseRuleJson(RuleJsonDocument* doc, const char* text, size_t length) {
    if (doc == nullptr || text == nullptr) return false;
    doc->Parse<rapidjson::kParseIterativeFlag>(text, length);
    return !doc->HasParseError();
}
