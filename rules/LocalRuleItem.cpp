/*
 * Turns a JSON rule line into a verdict and compiled conditions, and writes the verdict into a
 * bundle whose row meets them. Parse checks the members first, lets ParseResult read the verdict
 * from the JSON text nested in "result", then feeds the conditions to m_expression and compiles
 * them. The three match methods differ in where the row comes from and end in WriteVerdict on a
 * hit. Match only after Parse returned true: a refused line can leave some members already set.
 */
#include "rules/LocalRuleItem.h"

#include <cstring>

#include "foundation/MemoryPool.h"
#include "rules/RuleServices.h"

namespace {

const wchar_t kRuleLogTail[] = L"], 该规则将不参与检出\n";

void LogRefusedRule(const wchar_t* prefix, const std::string& text) {
    rules::WriteRuleLog(rules::RULE_LOG_ERROR, prefix + rules::RuleUtf8ToWide(text) + kRuleLogTail);
}

enum class MemberType { String, Int32, Bool };

// IsInt accepts only whole numbers that fit int32_t, so 5.0 (a double) and 3000000000 are refused,
// and GetInt is valid on what passes.
bool HasType(const rapidjson::Value& value, MemberType type) {
    switch (type) {
        case MemberType::String:
            return value.IsString();
        case MemberType::Int32:
            return value.IsInt();
        default:
            return value.IsBool();
    }
}

// The member of the given type, or null when it is absent; *typed is false
// when it is present with another type (a line that cannot be read as a rule).
const rapidjson::Value* FindTyped(const rapidjson::Value& object, const char* name, MemberType type, bool* typed) {
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd()) return nullptr;
    // A JSON null counts as present with another type, so "enable": null refuses the line. The
    // flag is only cleared here, which lets one flag collect the outcome of several lookups.
    if (!HasType(it->value, type)) {
        *typed = false;
        return nullptr;
    }
    return &it->value;
}

}  // namespace

bool ReadQueryRow(IASBundle* bundle, std::string* row) {
    if (bundle == nullptr) return false;
    uint32_t size = 0;
    if (bundle->GetString("CS.UP_ROW_EXT", nullptr, &size) != S_MOREDATA || size == 0) return false;
    ZORBase::CPoolArray<char> buffer(size, false);
    if (buffer.Get() == nullptr) return false;
    uint32_t got = size;
    if (bundle->GetString("CS.UP_ROW_EXT", buffer.Get(), &got) != S_OK) return false;
    // By its length: a value stored without a terminator stays in bounds.
    const size_t length = got < size ? got : size;
    // The text also ends at the first terminator: the 3 stored bytes '{', '}', 0 give the
    // 2-character row "{}". *row is written only here, so a failure leaves it as it was.
    row->assign(buffer.Get(), strnlen(buffer.Get(), length));
    return true;
}

// This name remains when the result has no "return_malware", and WriteVerdict then reports it.
CLocalRuleItem::CLocalRuleItem() : m_malwareName(L"Risk/LRS.Autorun.Generic") {}

bool CLocalRuleItem::Parse(const std::string& line) {
    // Lines of up to two bytes, such as an empty one or "{}", are dropped without a log line.
    if (line.size() <= 2) return false;
    try {
        RuleJsonDocument doc;
        if (!ParseRuleJson(&doc, line.data(), line.size()) || !doc.IsObject()) {
            LogRefusedRule(L"[CloudEngine] 规则格式化失败 [", line);
            return false;
        }
        // Every member the rule reads has its type: one of another type (a
        // level of 5.5, an "enable" of "false") refuses the line as a missing
        // required member does, instead of being read as something else.
        bool typed = true;
        const rapidjson::Value* conds = FindTyped(doc, "conds", MemberType::String, &typed);
        const rapidjson::Value* result = FindTyped(doc, "result", MemberType::String, &typed);
        const rapidjson::Value* id = FindTyped(doc, "id", MemberType::Int32, &typed);
        const rapidjson::Value* expression = FindTyped(doc, "expression", MemberType::String, &typed);
        const rapidjson::Value* description = FindTyped(doc, "description", MemberType::String, &typed);
        const rapidjson::Value* level = FindTyped(doc, "level", MemberType::Int32, &typed);
        const rapidjson::Value* enable = FindTyped(doc, "enable", MemberType::Bool, &typed);
        if (!typed || conds == nullptr || result == nullptr || id == nullptr) {
            LogRefusedRule(L"[CloudEngine] 规则检验必要字段失败 [", line);
            return false;
        }
        m_id = id->GetInt();
        const std::string resultText(result->GetString(), result->GetStringLength());
        if (resultText.empty() || !ParseResult(resultText)) {
            LogRefusedRule(L"[CloudEngine] 规则解析命中结果字段时错误 [", line);
            return false;
        }
        if (!m_expression.SetConds(conds->GetString())) {
            LogRefusedRule(L"[CloudEngine] 规则解析失败 [", line);
            return false;
        }
        if (expression != nullptr && expression->GetStringLength() != 0 &&
            !m_expression.SetExpression(expression->GetString())) {
            LogRefusedRule(L"[CloudEngine] 规则解析失败 [", line);
            return false;
        }
        if (!m_expression.Compile()) {
            LogRefusedRule(L"[CloudEngine] 规则编译失败 [", line);
            return false;
        }
        // Optional members come last; an absent one keeps its default, level 5 or enabled. A rule
        // with "enable" false still parses and is turned away when matching.
        if (description != nullptr) m_description.assign(description->GetString(), description->GetStringLength());
        if (level != nullptr) m_level = level->GetInt();
        if (enable != nullptr) m_enable = enable->GetBool();
        return true;
    } catch (...) {
        return false;
    }
}

bool CLocalRuleItem::ParseResult(const std::string& result) {
    RuleJsonDocument doc;
    if (!ParseRuleJson(&doc, result.data(), result.size()) || !doc.IsObject()) {
        LogRefusedRule(L"[CloudEngine] 规则命中返回结果节点 [", result);
        return false;
    }
    // A member of another type makes the result unusable, as a level
    // without its sub-level does.
    bool typed = true;
    const rapidjson::Value* levels = FindTyped(doc, "return_levelsublevel", MemberType::String, &typed);
    const rapidjson::Value* malware = FindTyped(doc, "return_malware", MemberType::String, &typed);
    // Checked before anything is stored, so a wrong type in one member does not leave the other
    // applied.
    if (!typed) return false;
    bool present = false;
    if (levels != nullptr) {
        const std::string text(levels->GetString(), levels->GetStringLength());
        const std::vector<std::string> pieces = SplitTrimmed(text, '.');
        // A level without its sub-level is not a usable verdict.
        if (pieces.size() < 2) return false;
        const int64_t level = ReadDecimalInt64(pieces[0].c_str());
        // The range is checked on the 64-bit value before narrowing: "50.10" gives level 50 and
        // sub-level 10, while "71.10" gives level -1 and still sub-level 10.
        m_resultLevel = (level < -1 || level > 70) ? -1 : static_cast<int32_t>(level);
        m_resultSubLevel = static_cast<int32_t>(ReadDecimalInt64(pieces[1].c_str()));
        // Bit 0 tells WriteVerdict that the rule has levels of its own, even when the level became
        // -1 above.
        m_flags |= 1u;
        present = true;
    }
    if (malware != nullptr) {
        m_malwareName = rules::RuleUtf8ToWide(std::string(malware->GetString(), malware->GetStringLength()));
        present = true;
    }
    // One of the two members is enough; a result such as "{}" with neither refuses the rule.
    return present;
}

// Exceptions count as no match here; MatchRow and MatchValues have no such catch and pass them on
// to the caller.
bool CLocalRuleItem::Match(IASBundle* bundle) const {
    if (!m_enable) return false;
    try {
        std::string row;
        if (!ReadQueryRow(bundle, &row)) return false;
        bool matched = false;
        if (!m_expression.Evaluate(row.c_str(), bundle, &matched) || !matched) return false;
        WriteVerdict(bundle);
        return true;
    } catch (...) {
        return false;
    }
}

// WriteVerdict uses bundle without a null check, so the caller has to pass a valid one; in Match,
// ReadQueryRow turns null away.
bool CLocalRuleItem::MatchRow(const rapidjson::Value* row, IASBundle* bundle) const {
    if (!m_enable || row == nullptr) return false;
    bool matched = false;
    if (!m_expression.EvaluateRow(*row, bundle, &matched) || !matched) return false;
    WriteVerdict(bundle);
    return true;
}

bool CLocalRuleItem::MatchValues(CRowValues* values, IASBundle* bundle) const {
    if (!m_enable || values == nullptr) return false;
    bool matched = false;
    if (!m_expression.EvaluateValues(values, bundle, &matched) || !matched) return false;
    WriteVerdict(bundle);
    return true;
}

void CLocalRuleItem::WriteVerdict(IASBundle* bundle) const {
    // A rule without levels leaves "CS.LEVEL" and "CS.SUB_LEVEL" as they were; the malware name is
    // written in both cases.
    if ((m_flags & 1u) != 0) {
        bundle->SetInt32("CS.LEVEL", m_resultLevel);
        bundle->SetInt32("CS.SUB_LEVEL", m_resultSubLevel);
    }
    bundle->SetWString("CS.MALWARE_NAME", m_malwareName.c_str());
}
