/*
 * Checks how an operator, a list of strings or numbers and a value combine into a yes or no, with
 * one table of rows per family of operators. Each row becomes a Condition_item through MakeItem
 * and goes to Compare on the shared object that GetConditionCompare returns. Pattern rows are
 * asked twice, first without compiled patterns and then with the result of CompileLikePatterns
 * stored in the item, and both answers must agree. The last test bounds the matching time of
 * patterns that invite heavy backtracking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "EcmaPatternCases.h"
#include "rules/ConditionCompare.h"

namespace {

// A row shared by the string, has/nohas and like tables: `list` becomes the item's strings, and
// `value` is the text compared with them.
struct StringCase {
    const char* op;
    std::vector<std::string> list;
    const char* value;
    bool expected;
};

// Leaves `patterns` as a new item has it, so a "like" item built here is compared uncompiled until
// the caller fills that field from `strings`.
Condition_item MakeItem(const std::string& op, std::vector<std::string> strings, std::vector<int64_t> numbers = {}) {
    Condition_item item;
    item.op = op;
    item.strings = std::move(strings);
    item.numbers = std::move(numbers);
    return item;
}

// Splitting comes first, then trimming, then dropping: " a , ,b " gives " a ", " " and "b ", of
// which "a" and "b" remain. The separator is consumed wherever it stands, so "-100" split at '-'
// loses its sign and yields "100". Tabs survive because only spaces are trimmed.
TEST(SplitTrimmed, PiecesAreTrimmedOfSpacesOnlyAndEmptyPiecesDropped) {
    struct Case {
        const char* text;
        char sep;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {" a , ,b ", ',', {"a", "b"}},
        {"-100", '-', {"100"}},
        {"-", '-', {}},
        {",,,", ',', {}},
        {"", ',', {}},
        {"   ", ',', {}},
        {"a", ',', {"a"}},
        {"a,", ',', {"a"}},
        {"\ta\t, b", ',', {"\ta\t", "b"}},
        {"10~20", '~', {"10", "20"}},
        {" 70 . 128 ", '.', {"70", "128"}},
        {"x |y||  z  ", '|', {"x", "y", "z"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitTrimmed(c.text, c.sep), c.expected) << "text '" << c.text << "'";
    }
}

TEST(ConditionCompare, RegistryKnowsTheTwentyOperatorsByExactName) {
    CConditionCompare* registry = GetConditionCompare();
    // Two calls must return the same object, since callers fetch it anew for each comparison.
    ASSERT_EQ(registry, GetConditionCompare());
    const char* strings[] = {"like",    "sin",      "s=",        "=",          "is=",     "has",     "nohas",
                             "contain", "icontain", "startwith", "istartwith", "endwith", "iendwith"};
    const char* numbers[] = {"==", "!=", ">", "<", ">=", "<=", "in"};
    for (const char* name : strings) EXPECT_EQ(registry->GetKind(name), 1) << name;
    for (const char* name : numbers) EXPECT_EQ(registry->GetKind(name), 2) << name;
    // Kind 0 marks an unknown name. Neither case nor blanks are forgiven: "like " with its
    // trailing space is not "like".
    for (const char* name : {"LIKE", "Has", "IN", "", "=~", "like "}) EXPECT_EQ(registry->GetKind(name), 0) << name;
    // Both items would be true under the lower-case operator ("a" matches the pattern "a", and
    // "has" accepts an empty value on an empty list), so false here shows that an unknown name
    // fails the comparison and is not folded to a known one.
    EXPECT_FALSE(registry->Compare(MakeItem("LIKE", {"a"}), "a"));
    EXPECT_FALSE(registry->Compare(MakeItem("Has", {}), ""));
}

// One matching element is enough: {"x", "bc"} holds for "abc" through its second entry. An element
// longer than the value must give false, as with "x.sh" against the end of "sh", and an empty
// element matches an empty value.
TEST(ConditionCompare, StringOperators) {
    const StringCase cases[] = {
        {"sin", {"b"}, "abc", true},
        {"sin", {"B"}, "abc", false},
        {"sin", {""}, "", true},
        {"contain", {"x", "bc"}, "abc", true},
        {"contain", {}, "abc", false},
        {"s=", {"abc"}, "abc", true},
        {"s=", {"ABC"}, "abc", false},
        {"=", {"abc"}, "abc", true},
        {"=", {"ab"}, "abc", false},
        {"is=", {"Example Signing LTD"}, "example signing ltd", true},
        {"is=", {"abc"}, "abcd", false},
        {"icontain", {"TMP"}, "/var/tmp/x", true},
        {"icontain", {""}, "", true},
        {"icontain", {"xyz"}, "/var/tmp/x", false},
        {"startwith", {"/tmp/"}, "/tmp/run.sh", true},
        {"startwith", {"/TMP/"}, "/tmp/run.sh", false},
        {"startwith", {"/tmp/run.sh.long"}, "/tmp/run.sh", false},
        {"startwith", {""}, "", true},
        {"istartwith", {"/var/tmp/", "/TMP/"}, "/tmp/run.sh", true},
        {"endwith", {".sh"}, "/tmp/run.sh", true},
        {"endwith", {".SH"}, "/tmp/run.sh", false},
        {"endwith", {"x.sh"}, "sh", false},
        {"endwith", {""}, "", true},
        {"iendwith", {".SH"}, "/tmp/run.sh", true},
        {"sin", {"\tb"}, "a\tb", true},
        {"sin", {"\tb"}, "a b", false},
        // Case-insensitive means ASCII letters only.
        {"is=", {"\xC3\x84"}, "\xC3\xA4", false},
        // Every operator is false on an empty list but has/nohas.
        {"s=", {}, "", false},
        {"startwith", {}, "", false},
        {"like", {}, "", false},
    };
    for (const StringCase& c : cases) {
        EXPECT_EQ(GetConditionCompare()->Compare(MakeItem(c.op, c.list), c.value), c.expected)
            << c.op << " '" << c.value << "'";
    }
}

// The value is split at commas and each piece uses up one equal element, in any order. With {"a",
// "b", "c"}, "a,a" fails because the second "a" finds nothing left; with {"a", "a", "b"} it holds.
// A value without pieces asks for nothing, so "has" is true even on an empty list, and "nohas"
// gives the opposite answer.
TEST(ConditionCompare, HasIsAnInclusionWithRepetitions) {
    const StringCase cases[] = {
        {"has", {"a", "b", "c"}, "c, a", true},
        {"has", {"a", "b", "c"}, "a,a", false},
        {"has", {"a", "a", "b"}, "a,a", true},
        {"has", {"a", "b", "c"}, "", true},
        {"has", {"a", "b", "c"}, " , ,", true},
        {"has", {}, "", true},
        {"has", {}, "a", false},
        {"has", {"a", "b"}, "a,b,c", false},
        {"has", {"a", "b", "c"}, "d", false},
        {"nohas", {"a", "b", "c"}, "", false},
        {"nohas", {"a", "b", "c"}, "a,d", true},
        {"nohas", {}, "", false},
    };
    for (const StringCase& c : cases) {
        EXPECT_EQ(GetConditionCompare()->Compare(MakeItem(c.op, c.list), c.value), c.expected)
            << c.op << " '" << c.value << "'";
    }
}

// Leading blanks and a plus sign are skipped, text after the digits is ignored, no digits read as
// 0, and overflow stops at LLONG_MAX or LLONG_MIN. "!=" holds when one element differs, so {5, 6}
// accepts "5" because of the 6. "in" needs at least two numbers: {100} rejects even "100", while
// {10, 20} takes them as bounds, includes 20 and rejects 21.
TEST(ConditionCompare, NumberOperatorsReadTheValueLikeStrtoll) {
    struct Case {
        const char* op;
        std::vector<int64_t> list;
        const char* value;
        bool expected;
    };
    const Case cases[] = {
        {"==", {5}, "5", true},
        {"==", {5}, " +5", true},
        {"==", {12}, "12kb", true},
        {"==", {0}, "abc", true},
        {"!=", {5, 6}, "5", true},
        {"!=", {5}, "5", false},
        {">", {10}, "abc", false},
        {">", {10}, "11", true},
        {"<", {10}, "-11", true},
        {">=", {10}, "10", true},
        {"<=", {10}, "11", false},
        {"==", {LLONG_MAX}, "99999999999999999999999", true},
        {"==", {LLONG_MIN}, "-99999999999999999999999", true},
        {"in", {100, LLONG_MAX}, "100", true},
        {"in", {100, LLONG_MAX}, "99", false},
        {"in", {10, 20, 0}, "20", true},
        {"in", {10, 20}, "21", false},
        {"in", {100}, "100", false},
        {"in", {}, "100", false},
        {"==", {}, "0", false},
        {"!=", {}, "0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetConditionCompare()->Compare(MakeItem(c.op, {}, c.list), c.value), c.expected)
            << c.op << " '" << c.value << "'";
    }
}

// The pattern is searched for anywhere in the value, so "abc" is found in "xabc" unless an anchor
// forbids it.
TEST(ConditionCompare, LikeSearchesWithEcmaScriptPatterns) {
    const StringCase cases[] = {
        {"like", {"^abc"}, "xabc", false},
        {"like", {"abc"}, "xabc", true},
        {"like", {"ABC"}, "xabc", false},
        {"like", {"^abc$"}, "abc", true},
        // No multi-line anchors and '.' stops at line ends, as in ECMAScript.
        {"like", {"^abc"}, "x\nabc", false},
        {"like", {"abc$"}, "abc\nx", false},
        {"like", {"a.c"}, "a\nc", false},
        {"like", {"a.c"}, "a\rc", false},
        {"like", {"abc$"}, "abc\n", false},
        {"like", {"\\d{3}-\\d{4}"}, "call 555-1234", true},
        {"like", {"(?:ab)+c"}, "ababc", true},
        // A pattern that does not compile never matches; the others still do.
        {"like", {"(abc"}, "abc", false},
        {"like", {"(abc", "b"}, "abc", true},
        {"like", {"[z-a]"}, "a", false},
    };
    for (const StringCase& c : cases) {
        Condition_item item = MakeItem(c.op, c.list);
        EXPECT_EQ(GetConditionCompare()->Compare(item, c.value), c.expected) << c.op << " '" << c.value << "'";
        // Compiled only after the first Compare, so that the same item covers both paths; a broken
        // pattern such as "(abc" must not stop "b" from matching on either one.
        item.patterns = CompileLikePatterns(item.strings);
        EXPECT_EQ(GetConditionCompare()->Compare(item, c.value), c.expected) << "compiled " << c.value;
    }
}

// Each table of ECMAScript answers through the "like" operator: with the
// pattern compiled when the comparison is made and compiled beforehand, as a
// rule's condition holds it.
template <size_t N>
void ExpectLikeAnswers(const zvtest::EcmaCase (&cases)[N]) {
    for (const zvtest::EcmaCase& c : cases) {
        // Any answer but kYes is expected as false: Compare returns a bool, which cannot tell a
        // pattern that does not match from one that does not compile.
        const bool expected = c.answer == zvtest::kYes;
        Condition_item item = MakeItem("like", {c.pattern});
        EXPECT_EQ(GetConditionCompare()->Compare(item, c.subject), expected)
            << "pattern '" << c.pattern << "' on '" << c.subject << "'";
        item.patterns = CompileLikePatterns(item.strings);
        EXPECT_EQ(GetConditionCompare()->Compare(item, c.subject), expected)
            << "compiled pattern '" << c.pattern << "' on '" << c.subject << "'";
    }
}

// The tables are passed as array references, so their length is deduced and an added row runs
// without a count to update.
TEST(LikeOperator, ReadsWhatPerlWouldReadDifferentlyAsEcmaScriptDoes) { ExpectLikeAnswers(zvtest::kPerlDifferences); }
TEST(LikeOperator, SeesUtf16UnitsLineTerminatorsAndAnchorsAsEcmaScriptDoes) {
    ExpectLikeAnswers(zvtest::kTextAndAnchors);
}
TEST(LikeOperator, ReadsEscapesAsEcmaScriptDoes) { ExpectLikeAnswers(zvtest::kEscapes); }
TEST(LikeOperator, ReadsQuantifiersAndBracesAsEcmaScriptDoes) { ExpectLikeAnswers(zvtest::kQuantifiers); }
TEST(LikeOperator, MatchesGroupsAndBackReferencesAsEcmaScriptDoes) { ExpectLikeAnswers(zvtest::kGroups); }
TEST(LikeOperator, MatchesLookaroundAsEcmaScriptDoes) { ExpectLikeAnswers(zvtest::kLookaround); }
TEST(LikeOperator, ReadsCharacterClassesAsEcmaScriptDoes) { ExpectLikeAnswers(zvtest::kClasses); }

TEST(ConditionCompare, HostileLikeInputsFinishQuickly) {
    struct Case {
        std::string pattern;
        std::string value;
    };
    // No value contains the final letter its pattern needs, so a plain backtracking matcher would
    // try every way before giving up. For "(a+)+b", 30 letters can be divided into groups in 2^29
    // ways, over 500 million; "a*b" retried from each of 100000 positions costs about 5 billion
    // steps.
    const Case cases[] = {
        {"a*b", std::string(100000, 'a')},
        {"(a+)+b", std::string(30, 'a')},
        {"(.*)*x", std::string(100000, 'a')},
    };
    for (const Case& c : cases) {
        Condition_item item = MakeItem("like", {c.pattern});
        // Compiled before the clock starts, so the two-second limit covers matching alone.
        item.patterns = CompileLikePatterns(item.strings);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(GetConditionCompare()->Compare(item, c.value.c_str()));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 2.0) << c.pattern.substr(0, 16);
    }
}

}  // namespace
