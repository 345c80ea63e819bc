// The condition operators of the cloud rules: the operator table, one compiled
// condition, the process-wide registry that compares values with conditions,
// and the splitting function the rule compiler shares.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rules/EcmaRegExp.h"

struct CompareItem;

// One compiled condition. `patterns` holds the compiled form of `strings`
// for a "like" condition (one entry per string; a pattern that ECMAScript
// refuses is not valid and never matches). `compare` is the operator's row
// of the operator table, found once at compile time (null: looked up by
// `op` on each comparison); `keyId` names `key` process-wide (0: none).
struct Condition_item {
    std::string op;
    std::string key;
    std::vector<int64_t> numbers;
    std::vector<std::string> strings;
    std::vector<CEcmaRegExp> patterns;
    const CompareItem* compare = nullptr;
    uint32_t keyId = 0;
};

typedef bool (*StringCompareFunc)(const std::vector<std::string>& list, const char* value);
typedef bool (*NumberCompareFunc)(const std::vector<int64_t>& list, int64_t value);

// One row of the operator table: kind 1 compares text, kind 2 numbers; only
// the function of its kind is set.
struct CompareItem {
    int32_t kind;
    const char* name;
    StringCompareFunc stringCompare;
    NumberCompareFunc numberCompare;
};

class CConditionCompare {
public:
    CConditionCompare();

    bool LoadCompareItems();
    // Kind of the operator named exactly `name`; 0 when there is none.
    int GetKind(const char* name) const;
    bool Compare(const Condition_item& item, const char* value) const;

private:
    std::map<std::string, CompareItem> m_items;
};

// The operator table's row named exactly `name` (the rows the registry holds
// for the life of the process); null when there is none.
const CompareItem* FindCompareItem(const std::string& name);

// The process-wide number of a condition key, the same for equal keys and
// never 0; taken when a rule compiles.
uint32_t ConditionKeyId(const std::string& key);

// The process-wide registry, created on first use.
CConditionCompare* GetConditionCompare();

// Splits on `sep`, trims spaces (0x20 only) from both ends of each piece and
// drops empty pieces.
std::vector<std::string> SplitTrimmed(const std::string& text, char sep);

// Compiles each pattern of a "like" condition as ECMAScript reads it
// (rules/EcmaRegExp.h); a pattern that ECMAScript refuses stays not valid.
std::vector<CEcmaRegExp> CompileLikePatterns(const std::vector<std::string>& patterns);

// strtoll in base 10 with saturation at the 64-bit limits; never throws.
int64_t ReadDecimalInt64(const char* text);
