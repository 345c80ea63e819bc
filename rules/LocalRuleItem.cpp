/*
 * Turns one JSON line into a rule and, when the rule matches a bundle, writes its verdict into
 * that bundle. Parse has to succeed before matching can: it checks the required members, reads the
 * verdict from the nested result text and compiles the expression. The three match methods differ
 * only in how the row arrives (read from the bundle, already parsed, or shared between rules) and
 * end in the same WriteVerdict. A disabled rule matches nothing.
 */
#include "rules/LocalRuleItem.h"

#include <cstring>

#include "foundation/MemoryPool.h"
#include "rules/RuleServices.h"

namespace {

const wchar_t kRuleLogTail[] = L"], 该规则将不参与检出\n";

// The prefix ends with an opening bracket that the tail closes, so the refused text stands between
// brackets in the log.
void LogRefusedRule(const wchar_t* prefix, const std::string& text) {
    rules::WriteRuleLog(rules::RULE_LOG_ERROR, prefix + rules::RuleUtf8ToWide(text) + kRuleLogTail);
}

}  // namespace

bool ReadQueryRow(IASBundle* bundle, std::string* row) {
    if (bundle == nullptr) return false;
    uint32_t size = 0;
    // The first call passes no buffer and only asks for the size, so S_MOREDATA is the expected
    // answer and plain success counts as no row.
    if (bundle->GetString("CS.UP_ROW_EXT", nullptr, &size) != S_MOREDATA || size == 0) return false;
    ZORBase::CPoolArray<char> buffer(size, false);
    if (buffer.Get() == nullptr) return false;
    uint32_t got = size;
    if (bundle->GetString("CS.UP_ROW_EXT", buffer.Get(), &got) != S_OK) return false;
    // By its length: a value stored without a terminator stays in bounds.
    const size_t length = got < size ? got : size;
    // Stops at the first zero byte or at the reported length, whichever comes first.
    row->assign(buffer.Get(), strnlen(buffer.Get(), length));
    return true;
}

// This name stays in force when the rule's result has no return_malware string.
CLocalRuleItem::CLocalRuleItem() : m_malwareName(L"Risk/LRS.Autorun.Generic") {}

// Members are filled in as the line is read, so after a false return the item may hold part of a
// rule. An item that has already compiled refuses another line, because SetConds no longer accepts
// text.
bool CLocalRuleItem::Parse(const std::string& line) {
    if (line.size() <= 2) return false;
    try {
        RuleJsonDocument doc;
        if (!ParseRuleJson(&doc, line.data(), line.size()) || !doc.IsObject()) {
            LogRefusedRule(L"[CloudEngine] 规则格式化失败 [", line);
            return false;
        }
        const auto conds = doc.FindMember("conds");
        const auto result = doc.FindMember("result");
        const auto id = doc.FindMember("id");
        // FindMember results are compared with MemberEnd before their values are touched; the
        // order of these tests matters.
        if (conds == doc.MemberEnd() || result == doc.MemberEnd() || id == doc.MemberEnd() ||
            !conds->value.IsString() || !result->value.IsString() || !id->value.IsInt()) {
            LogRefusedRule(L"[CloudEngine] 规则检验必要字段失败 [", line);
            return false;
        }
        m_id = id->value.GetInt();
        const std::string resultText(result->value.GetString(), result->value.GetStringLength());
        // The result member is a string that itself contains a JSON object, so it goes through a
        // second parse.
        if (resultText.empty() || !ParseResult(resultText)) {
            LogRefusedRule(L"[CloudEngine] 规则解析命中结果字段时错误 [", line);
            return false;
        }
        if (!m_expression.SetConds(conds->value.GetString())) {
            LogRefusedRule(L"[CloudEngine] 规则解析失败 [", line);
            return false;
        }
        const auto expression = doc.FindMember("expression");
        // A missing, empty or non-string expression is no error: Compile then requires all
        // conditions to hold.
        if (expression != doc.MemberEnd() && expression->value.IsString() && expression->value.GetStringLength() != 0 &&
            !m_expression.SetExpression(expression->value.GetString())) {
            LogRefusedRule(L"[CloudEngine] 规则解析失败 [", line);
            return false;
        }
        if (!m_expression.Compile()) {
            LogRefusedRule(L"[CloudEngine] 规则编译失败 [", line);
            return false;
        }
        // Optional members of another type than theirs are passed over.
        const auto description = doc.FindMember("description");
        if (description != doc.MemberEnd() && description->value.IsString()) {
            m_description.assign(description->value.GetString(), description->value.GetStringLength());
        }
        const auto level = doc.FindMember("level");
        if (level != doc.MemberEnd() && level->value.IsInt()) m_level = level->value.GetInt();
        const auto enable = doc.FindMember("enable");
        if (enable != doc.MemberEnd() && enable->value.IsBool()) m_enable = enable->value.GetBool();
        return true;
    } catch (...) {
        return false;
    }
}

// Succeeds when at least one of the two verdict parts is present. A level string with fewer than
// two pieces refuses the whole result, even if a malware name follows.
bool CLocalRuleItem::ParseResult(const std::string& result) {
    RuleJsonDocument doc;
    if (!ParseRuleJson(&doc, result.data(), result.size()) || !doc.IsObject()) {
        LogRefusedRule(L"[CloudEngine] 规则命中返回结果节点 [", result);
        return false;
    }
    bool present = false;
    const auto levels = doc.FindMember("return_levelsublevel");
    if (levels != doc.MemberEnd() && levels->value.IsString()) {
        const std::vector<std::string> pieces =
            SplitTrimmed(std::string(levels->value.GetString(), levels->value.GetStringLength()), '.');
        // A level without its sub-level is not a usable verdict.
        if (pieces.size() < 2) return false;
        const int64_t level = ReadDecimalInt64(pieces[0].c_str());
        // "50.2" gives level 50 and sub-level 2. A level outside -1 to 70 is stored as -1, so
        // "71.2" gives -1 and 2.
        m_resultLevel = (level < -1 || level > 70) ? -1 : static_cast<int32_t>(level);
        m_resultSubLevel = static_cast<int32_t>(ReadDecimalInt64(pieces[1].c_str()));
        // Records that the rule carries a level, which WriteVerdict tests before writing one.
        m_flags |= 1u;
        present = true;
    }
    const auto malware = doc.FindMember("return_malware");
    if (malware != doc.MemberEnd() && malware->value.IsString()) {
        m_malwareName =
            rules::RuleUtf8ToWide(std::string(malware->value.GetString(), malware->value.GetStringLength()));
        present = true;
    }
    return present;
}

bool CLocalRuleItem::Match(IASBundle* bundle) const {
    if (!m_enable) return false;
    try {
        std::string row;
        if (!ReadQueryRow(bundle, &row)) return false;
        bool matched = false;
        // Evaluate's return value says only that the evaluation completed, so the truth value has
        // to be tested as well.
        if (!m_expression.Evaluate(row.c_str(), bundle, &matched) || !matched) return false;
        WriteVerdict(bundle);
        return true;
    } catch (...) {
        return false;
    }
}

bool CLocalRuleItem::MatchRow(const rapidjson::Value* row, IASBundle* bundle) const {
    if (!m_enable || row == nullptr) return false;
    bool matched = false;
    if (!m_expression.EvaluateRow(*row, bundle, &matched) || !matched) return false;
    WriteVerdict(bundle);
    return true;
}

// Lets the rules of one bundle share the row members and numbers already looked up in values.
bool CLocalRuleItem::MatchValues(CRowValues* values, IASBundle* bundle) const {
    if (!m_enable || values == nullptr) return false;
    bool matched = false;
    if (!m_expression.EvaluateValues(values, bundle, &matched) || !matched) return false;
    WriteVerdict(bundle);
    return true;
}

void CLocalRuleItem::WriteVerdict(IASBundle* bundle) const {
    // A rule that gives only a name leaves the bundle's level and sub-level as they were; the name
    // is written in either case.
    if ((m_flags & 1u) != 0) {
        bundle->SetInt32("CS.LEVEL", m_resultLevel);
        bundle->SetInt32("CS.SUB_LEVEL", m_resultSubLevel);
    }
    bundle->SetWString("CS.MALWARE_NAME", m_malwareName.c_str());
}
