/*
 * Compiles a JSON array of conditions and a boolean expression over their positions into a postfix
 * step list, then runs that list against a row and a bundle. The texts are set first and frozen by
 * a successful Compile, which builds the condition map, the postfix tokens and the steps in that
 * order, each stage needing the one before. Evaluation pushes operands unread and works one out
 * only when an operator takes it, so a condition on the dropped side of && or || costs nothing. A
 * condition's value comes from the row, or from the bundle when the row has no such member.
 */
#include "rules/ConditionExpression.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "rules/RuleServices.h"
#include "scandata/BundleReaders.h"

namespace {

// Folds only text, so word must be given in lower case. The range test covers A to Z alone and
// does not depend on the locale.
bool EqualsAsciiNoCase(const std::string& text, const char* word) {
    const size_t n = std::strlen(word);
    if (text.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != word[i]) return false;
    }
    return true;
}

// Copies by the stored length, so a zero byte inside the JSON string does not cut it short. When
// the member is missing or not a string, out keeps its old content.
bool ReadStringMember(const rapidjson::Value& object, const char* name, std::string* out) {
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) return false;
    out->assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

// The bounds of an "in" condition: "a~b", "a-b", "a" (a and above), "-a" or
// "~a" (up to a). A value without any piece gives no bound, so the
// condition never holds.
std::vector<int64_t> ReadInBounds(const std::string& val) {
    // A tilde wins over a dash, which lets bounds be negative: "-5~5" splits at the tilde into -5
    // and 5 and gives {-5, 5}.
    const size_t tilde = val.find('~');
    const char sep = tilde != std::string::npos ? '~' : '-';
    const size_t pos = tilde != std::string::npos ? tilde : val.find('-');
    const std::vector<std::string> pieces = SplitTrimmed(val, sep);
    std::vector<int64_t> bounds;
    if (pieces.size() == 1) {
        const int64_t bound = ReadDecimalInt64(pieces[0].c_str());
        // With a single piece, the separator's position decides which side stays open: "~10" has
        // it at 0 and gives {min, 10}, while "10~" and plain "10" give {10, max}.
        if (pos == 0) {
            bounds = {std::numeric_limits<int64_t>::min(), bound};
        } else {
            bounds = {bound, std::numeric_limits<int64_t>::max()};
        }
    } else if (pieces.size() >= 2) {
        bounds = {ReadDecimalInt64(pieces[0].c_str()), ReadDecimalInt64(pieces[1].c_str())};
    }
    return bounds;
}

// The value a bundle holds under key, as text; false for a missing key or a
// binary value.
bool BundleValueText(IASBundle* bundle, const std::string& key, std::string* out) {
    if (bundle == nullptr) return false;
    int64_t type = AS_VALUE_NONE;
    // The type is asked for first so that each reader below runs only on a value of its own type.
    // Integers become decimal text because Compare takes text.
    if (FAILED(bundle->GetValueType(key.c_str(), &type))) return false;
    switch (type) {
        case AS_VALUE_INT32:
            *out = std::to_string(GetBundleInt32(bundle, key.c_str(), 0));
            return true;
        case AS_VALUE_INT64:
            *out = std::to_string(GetBundleInt64(bundle, key.c_str(), 0));
            return true;
        case AS_VALUE_STRING:
            *out = GetBundleString(bundle, key.c_str(), "");
            return true;
        case AS_VALUE_WSTRING:
            *out = rules::RuleWideToUtf8(GetBundleWString(bundle, key.c_str(), L""));
            return true;
        default:
            return false;
    }
}

const char* OperatorText(int32_t op) {
    switch (op) {
        case EXP_OP_LPAREN:
            return "(";
        case EXP_OP_RPAREN:
            return ")";
        case EXP_OP_AND:
            return "&&";
        case EXP_OP_OR:
            return "||";
        case EXP_OP_NOT:
            return "!";
        default:
            return "?";
    }
}

}  // namespace

// Refuses text of three bytes or fewer, and any change once compiled, since the compiled tables
// would no longer agree with the text. A refusal leaves the previous text in place.
bool CConditionExpression::SetConds(const char* text) {
    if (text == nullptr || std::strlen(text) <= 3 || IsCompiled()) return false;
    m_conds = text;
    return true;
}

bool CConditionExpression::SetExpression(const char* text) {
    if (text == nullptr || *text == 0 || IsCompiled()) return false;
    m_expression = text;
    return true;
}

bool CConditionExpression::ClearConds() {
    if (IsCompiled()) return false;
    m_conds.clear();
    return true;
}

// With the expression cleared, the next Compile falls back to joining all conditions with &&.
bool CConditionExpression::ClearExpression() {
    if (IsCompiled()) return false;
    m_expression.clear();
    return true;
}

// Succeeds at most once per object. After a refused compile the object is still open, so the texts
// can be replaced and Compile called again.
bool CConditionExpression::Compile() {
    if (IsCompiled() || m_conds.empty()) return false;
    try {
        m_conditions.clear();
        m_postfix.clear();
        m_steps.clear();
        // Has to be read before CompileConditions runs, because that call fills m_expression in
        // the default case.
        const bool buildDefault = m_expression.empty();
        if (!CompileConditions(buildDefault) || !BuildPostfix() || !BuildSteps()) {
            m_conditions.clear();
            m_postfix.clear();
            m_steps.clear();
            // The generated expression is removed again; otherwise a later Compile with other
            // conditions would take it for one that had been set.
            if (buildDefault) m_expression.clear();
            return false;
        }
    } catch (...) {
        m_conditions.clear();
        m_postfix.clear();
        m_steps.clear();
        return false;
    }
    // Stored last and with release order: a thread that sees true through IsCompiled also sees the
    // finished map and lists, which evaluation reads without a lock.
    m_compiled.store(true, std::memory_order_release);
    return true;
}

// The conditions no longer change once compiled, so an operand can point at
// its condition (map nodes stay where they are).
bool CConditionExpression::BuildSteps() {
    m_steps.reserve(m_postfix.size());
    for (const _EXP_TOKEN& token : m_postfix) {
        Step step;
        step.type = token.type;
        step.op = token.op;
        step.value = token.value;
        if (token.type == EXP_TOKEN_OPERAND) {
            const auto it = m_conditions.find(token.text);
            // Names are matched as text, so "01" does not find condition "1". An operand without a
            // condition keeps a null pointer and counts as false, which makes "!9" true in a rule
            // of two conditions.
            if (it != m_conditions.end()) step.condition = &it->second;
        }
        m_steps.push_back(step);
    }
    return true;
}

// Names each condition by its one-based position in the array, so three elements give the default
// expression "1&&2&&3". One malformed element refuses the whole array. An empty array with no
// expression compiles to no steps, and evaluation then returns false.
bool CConditionExpression::CompileConditions(bool buildDefaultExpression) {
    RuleJsonDocument doc;
    if (!ParseRuleJson(&doc, m_conds.data(), m_conds.size()) || !doc.IsArray()) return false;
    const CConditionCompare* registry = GetConditionCompare();
    std::string defaultExpression;
    for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) {
        const rapidjson::Value& element = doc[i];
        Condition_item item;
        std::string val;
        if (!element.IsObject() || !ReadStringMember(element, "key", &item.key) ||
            !ReadStringMember(element, "op", &item.op) || !ReadStringMember(element, "val", &val)) {
            return false;
        }
        const std::string name = std::to_string(static_cast<uint64_t>(i) + 1);
        if (EqualsAsciiNoCase(item.op, "like")) {
            item.strings = SplitTrimmed(val, '|');
            item.patterns = CompileLikePatterns(item.strings);
        } else if (EqualsAsciiNoCase(item.op, "in")) {
            item.numbers = ReadInBounds(val);
        } else {
            // Only "like" and "in" are recognised above in any letter case; GetKind wants the
            // exact name. An unknown operator gets kind 0 and keeps both lists empty without
            // stopping the compile.
            const int kind = registry->GetKind(item.op.c_str());
            if (kind == 1) {
                item.strings = SplitTrimmed(val, ',');
                // Sorted once here, so the comparison receives the list in byte order and not in
                // the order the rule wrote it.
                std::sort(item.strings.begin(), item.strings.end());
            } else if (kind == 2) {
                for (const std::string& piece : SplitTrimmed(val, ',')) {
                    item.numbers.push_back(ReadDecimalInt64(piece.c_str()));
                }
            }
        }
        item.compare = FindCompareItem(item.op);
        item.keyId = ConditionKeyId(item.key);
        m_conditions.emplace(name, std::move(item));
        if (buildDefaultExpression) {
            if (i != 0) defaultExpression += "&&";
            defaultExpression += name;
        }
    }
    if (buildDefaultExpression) m_expression = defaultExpression;
    return true;
}

// Operands go straight to the output, while operators wait on the stack until one of equal or
// lower priority, a closing bracket or the end releases them. "1||2&&3" becomes "1 2 3 && ||", and
// "(1||2)&&3" becomes "1 2 || 3 &&".
bool CConditionExpression::BuildPostfix() {
    CExpCharReader reader(m_expression.data(), m_expression.size());
    std::vector<_EXP_TOKEN> stack;
    int open = 0;
    int close = 0;
    for (;;) {
        // Declared inside the loop so that each token starts with empty text; the lexer appends to
        // it.
        _EXP_TOKEN token;
        int error = 0;
        if (!ReadExpToken(&token, &reader, &error)) return false;
        if (token.type == EXP_TOKEN_END) break;
        if (token.type == EXP_TOKEN_OPERAND) {
            m_postfix.push_back(std::move(token));
            continue;
        }
        // Before the first operand only "(" and "!" may appear, so "&&1" is refused here.
        if (m_postfix.empty() && token.op != EXP_OP_LPAREN && token.op != EXP_OP_NOT) return false;
        if (stack.empty() || token.op == EXP_OP_LPAREN) {
            if (token.op == EXP_OP_LPAREN) ++open;
            stack.push_back(std::move(token));
            continue;
        }
        if (token.op == EXP_OP_RPAREN) {
            if (close >= open) return false;
            // Releases the operators written since the matching "(", then drops that bracket, so a
            // matched pair leaves nothing in the postfix list.
            while (!stack.empty() && stack.back().op != EXP_OP_LPAREN) {
                m_postfix.push_back(std::move(stack.back()));
                stack.pop_back();
            }
            if (stack.empty()) return false;
            stack.pop_back();
            ++close;
            continue;
        }
        const int32_t priority = ExpOpPriority(token.op);
        // Using >= makes equal operators group from the left: "1&&2&&3" gives "1 2 && 3 &&". The
        // separate test for "(" is needed because its priority is the highest, and it would
        // otherwise be moved out before its group ends.
        while (!stack.empty() && stack.back().op != EXP_OP_LPAREN && ExpOpPriority(stack.back().op) >= priority) {
            m_postfix.push_back(std::move(stack.back()));
            stack.pop_back();
        }
        stack.push_back(std::move(token));
    }
    // Operators left over go out in stack order, an unclosed "(" included;
    // such a list compiles and every evaluation of it fails.
    while (!stack.empty()) {
        m_postfix.push_back(std::move(stack.back()));
        stack.pop_back();
    }
    return true;
}

std::string CConditionExpression::PostfixText() const {
    std::string text;
    for (const _EXP_TOKEN& token : m_postfix) {
        if (!text.empty()) text += ' ';
        text += token.type == EXP_TOKEN_OPERATOR ? std::string(OperatorText(token.op)) : token.text;
    }
    return text;
}

// Parses the row on each call and keeps nothing for the next one. Rules tested against the same
// bundle can share one CRowValues through EvaluateValues instead.
bool CConditionExpression::Evaluate(const char* row, IASBundle* bundle, bool* matched) const {
    bool ignored = false;
    if (matched == nullptr) matched = &ignored;
    *matched = false;
    if (!IsCompiled() || m_postfix.empty() || row == nullptr) return false;
    try {
        RuleJsonDocument doc;
        if (!ParseRuleJson(&doc, row, std::strlen(row)) || !doc.IsObject()) return false;
        return EvaluateRow(doc, bundle, matched);
    } catch (...) {
        *matched = false;
        return false;
    }
}

bool CConditionExpression::EvaluateRow(const rapidjson::Value& row, IASBundle* bundle, bool* matched) const {
    CRowValues values(row);
    return EvaluateValues(&values, bundle, matched);
}

// Works from right to left: for "1 2 &&" both operands are pushed, && takes condition 2 first, and
// if that is false condition 1 is discarded unread.
bool CConditionExpression::EvaluateValues(CRowValues* values, IASBundle* bundle, bool* matched) const {
    bool ignored = false;
    if (matched == nullptr) matched = &ignored;
    *matched = false;
    if (!IsCompiled() || m_steps.empty() || !values->Row().IsObject()) return false;
    try {
        // The stack never holds more entries than the list has steps.
        constexpr size_t kInline = 64;
        Pending inlineStack[kInline];
        std::vector<Pending> heapStack;
        Pending* stack = inlineStack;
        // Lists of up to 64 steps need no heap allocation. A longer list gets one slot per step,
        // which is enough because a step adds at most one entry.
        if (m_steps.size() > kInline) {
            heapStack.resize(m_steps.size());
            stack = heapStack.data();
        }
        size_t size = 0;
        for (const Step& step : m_steps) {
            if (step.type != EXP_TOKEN_OPERATOR) {
                if (step.type == EXP_TOKEN_OPERAND) {
                    stack[size++] = Pending{step.condition, 2};
                } else {
                    stack[size++] = Pending{nullptr, step.type == EXP_TOKEN_LITERAL && step.value != 0 ? 1 : 0};
                }
                continue;
            }
            // A bracket gets this far only from an unbalanced expression: "(1" compiles to "1 ("
            // and stops here.
            if (step.op == EXP_OP_LPAREN || step.op == EXP_OP_RPAREN) return false;
            const bool a = TakeOperand(stack, &size, values, bundle);
            bool r = false;
            if (step.op == EXP_OP_OR) {
                // The right-hand side is on top: when it holds, the left-hand
                // side is dropped unevaluated (if there is one).
                if (a) {
                    if (size != 0) --size;
                    r = true;
                } else {
                    r = TakeOperand(stack, &size, values, bundle);
                }
            } else if (step.op == EXP_OP_AND) {
                // The mirror of the || case: a false right-hand side settles the result, so only a
                // true one needs the left-hand side.
                if (a) {
                    r = TakeOperand(stack, &size, values, bundle);
                } else {
                    if (size != 0) --size;
                    r = false;
                }
            } else if (step.op == EXP_OP_NOT) {
                r = !a;
            } else {
                return false;
            }
            stack[size++] = Pending{nullptr, r ? 1 : 0};
        }
        // A complete expression leaves exactly one entry. "(1)(2)" compiles to "1 2", leaves two
        // entries and fails here.
        if (size != 1) return false;
        *matched = TakeOperand(stack, &size, values, bundle);
        return true;
    } catch (...) {
        *matched = false;
        return false;
    }
}

// Pops the top entry and evaluates it if it is still a pending operand. An empty stack yields
// false and no error, so "1||" has the truth value of condition 1 alone.
bool CConditionExpression::TakeOperand(Pending* stack, size_t* size, CRowValues* values, IASBundle* bundle) const {
    if (*size == 0) return false;
    const Pending top = stack[--*size];
    if (top.state != 2) return top.state == 1;
    return top.condition != nullptr && ConditionValue(*top.condition, values, bundle);
}

// A member in the row decides the condition even when it is not a string: the result is then false
// and the bundle is not consulted.
bool CConditionExpression::ConditionValue(const Condition_item& condition, CRowValues* values,
                                          IASBundle* bundle) const {
    const rapidjson::Value* member = values->Member(condition);
    if (member != nullptr) {
        if (!member->IsString()) return false;
        // A number comparison reads the row's text as a number once per bundle.
        const CompareItem* row = condition.compare;
        if (row != nullptr && row->kind == 2 && row->numberCompare != nullptr) {
            return row->numberCompare(condition.numbers, values->Number(condition, *member));
        }
        return GetConditionCompare()->Compare(condition, member->GetString());
    }
    std::string text;
    // Without a usable value the condition is false whatever its operator, so an operator that
    // tests for a difference does not hold on a missing key either.
    if (!BundleValueText(bundle, condition.key, &text)) return false;
    return GetConditionCompare()->Compare(condition, text.c_str());
}
