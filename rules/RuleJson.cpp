#include "rules/RuleJson.h"

// Built without UBSan's pointer-overflow check (zv_rapidjson_sources): the
// parser stack of rapidjson 1.1.0 forms null + n before its first allocation.
bool ParseRuleJson(RuleJsonDocument* doc, const char* text, size_t length) {
    if (doc == nullptr || text == nullptr) return false;
    doc->Parse<rapidjson::kParseIterativeFlag>(text, length);
    return !doc->HasParseError();
}
