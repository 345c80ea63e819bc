// The conditions and boolean expression of one cloud rule: compiled once into
// a table of conditions and a postfix token list, then evaluated against the
// row of a scan item and its query bundle.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "IASBundle.h"
#include "rules/ConditionCompare.h"
#include "rules/ExpressionLexer.h"
#include "rules/RuleJson.h"
#include "rules/RowValues.h"

class CConditionExpression {
public:
    CConditionExpression() = default;
    CConditionExpression(const CConditionExpression&) = delete;
    CConditionExpression& operator=(const CConditionExpression&) = delete;

    bool SetConds(const char* text);
    bool SetExpression(const char* text);
    bool ClearConds();
    bool ClearExpression();
    bool Compile();

    // True when the evaluation ran to its end; *matched is the rule's truth
    // value and false whenever the answer is false.
    bool Evaluate(const char* row, IASBundle* bundle, bool* matched) const;
    // The same over a row already parsed (a JSON object).
    bool EvaluateRow(const rapidjson::Value& row, IASBundle* bundle, bool* matched) const;
    // The same with the row's members shared by the rules of one bundle.
    bool EvaluateValues(CRowValues* values, IASBundle* bundle, bool* matched) const;

    bool IsCompiled() const { return m_compiled.load(std::memory_order_acquire); }
    const std::string& GetExpression() const { return m_expression; }
    const std::vector<_EXP_TOKEN>& GetPostfix() const { return m_postfix; }
    const std::map<std::string, Condition_item>& GetConditions() const { return m_conditions; }
    // The postfix list as text, tokens separated by one space ("1 2 ! &&").
    std::string PostfixText() const;

private:
    bool CompileConditions(bool buildDefaultExpression);
    bool BuildPostfix();
    // One entry of the compiled postfix list: an operator, a literal, or an
    // operand resolved to its condition (null when the name has none).
    struct Step {
        int32_t type = EXP_TOKEN_LITERAL;
        int32_t op = EXP_OP_NONE;
        int32_t value = 0;
        const Condition_item* condition = nullptr;
    };
    // A value on the evaluation stack: a truth value, or an operand not yet
    // evaluated (evaluated only when an operator needs it).
    struct Pending {
        const Condition_item* condition;
        int32_t state;  // 0 false, 1 true, 2 operand
    };

    bool BuildSteps();
    bool TakeOperand(Pending* stack, size_t* size, CRowValues* values, IASBundle* bundle) const;
    bool ConditionValue(const Condition_item& condition, CRowValues* values, IASBundle* bundle) const;

    std::atomic<bool> m_compiled{false};
    std::string m_conds;
    std::string m_expression;
    std::vector<_EXP_TOKEN> m_postfix;
    std::map<std::string, Condition_item> m_conditions;
    std::vector<Step> m_steps;  // m_postfix with names resolved, made by Compile
};
