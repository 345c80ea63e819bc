// One cloud rule of the local rule file: its verdict, its compiled
// conditions, and the match against the query bundle of one scan item.
#pragma once

#include <cstdint>
#include <string>

#include "IASBundle.h"
#include "rules/ConditionExpression.h"

class CLocalRuleItem {
public:
    CLocalRuleItem();
    CLocalRuleItem(const CLocalRuleItem&) = delete;
    CLocalRuleItem& operator=(const CLocalRuleItem&) = delete;

    // One line of the rule file, without its line feed.
    bool Parse(const std::string& line);
    bool ParseResult(const std::string& result);
    bool Match(IASBundle* bundle) const;
    // Match with the bundle's row already read and parsed; row is null when
    // the bundle has no usable row.
    bool MatchRow(const rapidjson::Value* row, IASBundle* bundle) const;
    // The same with the row's members shared by the rules of one bundle.
    bool MatchValues(CRowValues* values, IASBundle* bundle) const;

    int32_t GetId() const { return m_id; }
    int32_t GetLevel() const { return m_level; }
    const char* GetDescription() const { return m_description.c_str(); }
    bool IsEnabled() const { return m_enable; }
    int32_t GetResultLevel() const { return m_resultLevel; }
    int32_t GetResultSubLevel() const { return m_resultSubLevel; }
    uint32_t GetFlags() const { return m_flags; }
    const std::wstring& GetMalwareName() const { return m_malwareName; }
    const CConditionExpression& GetExpression() const { return m_expression; }

private:
    void WriteVerdict(IASBundle* bundle) const;

    uint32_t m_flags = 0;
    int32_t m_resultLevel = -1;
    int32_t m_resultSubLevel = -1;
    std::wstring m_malwareName;
    int32_t m_id = -1;
    int32_t m_level = 5;
    bool m_enable = true;
    std::string m_description;
    CConditionExpression m_expression;
};

// The row JSON under "CS.UP_ROW_EXT" of a query bundle, read by its length;
// false when the bundle holds no readable row.
bool ReadQueryRow(IASBundle* bundle, std::string* row);
