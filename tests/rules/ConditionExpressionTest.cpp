#include <gtest/gtest.h>

#include <climits>

#include "TestBundle.h"
#include "rules/ConditionExpression.h"

namespace {

using zvtest::BundleRef;

// Conditions 1 and 3 hold on the row below, condition 2 does not.
const char kConds[] =
    R"([{"key":"a","op":"=","val":"yes"},{"key":"b","op":"=","val":"yes"},{"key":"c","op":"=","val":"yes"}])";
const char kRow[] = R"({"a":"yes","b":"no","c":"yes"})";

// The last three fields count only when compiles is true. ran is the return value of Evaluate and
// matched is its output flag, which is false whenever ran is false.
struct ExpressionCase {
    const char* expression;  // null: no expression, the default one is built
    bool compiles;
    const char* postfix;
    bool ran;
    bool matched;
};

TEST(ConditionExpression, CompilesAndEvaluatesExpressions) {
    // && binds tighter than ||, so "2||1&&3" becomes "2 1 3 && ||". An operand that is missing or
    // names no condition counts as false: "1&&" is false, "!" is true, and "01" is not condition
    // 1, because the numbers are compared as text. Some malformed texts still compile and are
    // caught by Evaluate: a stray parenthesis stays in the postfix, and "!!1" becomes "! 1 !",
    // which leaves two values instead of one. Blanks and line ends are refused by Compile.
    const ExpressionCase cases[] = {
        {nullptr, true, "1 2 && 3 &&", true, false},
        {"1&&3", true, "1 3 &&", true, true},
        {"1&&2", true, "1 2 &&", true, false},
        {"1 && 2", false, "", false, false},
        {"1&&2\n", false, "", false, false},
        {"!1&&2", true, "1 ! 2 &&", true, false},
        {"!2&&3", true, "2 ! 3 &&", true, true},
        {"1&&!2&&3", true, "1 2 ! && 3 &&", true, true},
        {"2||1&&3", true, "2 1 3 && ||", true, true},
        {"(2||1)&&2", true, "2 1 || 2 &&", true, false},
        {"1&&(2||3)", true, "1 2 3 || &&", true, true},
        {"((1))", true, "1", true, true},
        {"!!1", true, "! 1 !", false, false},
        {"!", true, "!", true, true},
        {"&&1", false, "", false, false},
        {")", false, "", false, false},
        {"(&&1", false, "", false, false},
        {"1)", true, "1 )", false, false},
        {"(1", true, "1 (", false, false},
        {"(1||2", true, "1 2 || (", false, false},
        {"1(2", true, "1 2 (", false, false},
        {"1)&&(2", true, "1 ) 2 ( &&", false, false},
        {"1))", false, "", false, false},
        {"(1))", true, "1 )", false, false},
        {"4", true, "4", true, false},
        {"abc", true, "abc", true, false},
        {"!abc", true, "abc !", true, true},
        {"01", true, "01", true, false},
        {"1||", true, "1 ||", true, true},
        {"2||", true, "2 ||", true, false},
        {"1&&", true, "1 &&", true, false},
        {"3&&&&1", true, "3 && 1 &&", true, false},
        {"1|2", false, "", false, false},
        {"1&2", false, "", false, false},
        {"1,2", false, "", false, false},
        {"1+2", false, "", false, false},
        {"\"1\"", false, "", false, false},
        {"1\xE4\xB8\x80", false, "", false, false},
    };
    for (const ExpressionCase& c : cases) {
        const std::string name = c.expression != nullptr ? c.expression : "<default>";
        CConditionExpression exp;
        ASSERT_TRUE(exp.SetConds(kConds));
        if (c.expression != nullptr) {
            // The setter accepts malformed text as well; syntax is judged later, by Compile or
            // Evaluate.
            ASSERT_TRUE(exp.SetExpression(c.expression)) << name;
        }
        ASSERT_EQ(exp.Compile(), c.compiles) << name;
        EXPECT_EQ(exp.IsCompiled(), c.compiles) << name;
        if (!c.compiles) continue;
        EXPECT_EQ(exp.PostfixText(), c.postfix) << name;
        // Starts as true so that an expected false proves that Evaluate wrote the flag, also when
        // it returns false.
        bool matched = true;
        EXPECT_EQ(exp.Evaluate(kRow, nullptr, &matched), c.ran) << name;
        EXPECT_EQ(matched, c.matched) << name;
    }
}

// Without an expression, the condition numbers are joined with &&, and GetExpression returns the
// text that was built. The map of conditions is keyed by the number as text, so "2" is the second
// list element.
TEST(ConditionExpression, DefaultExpressionJoinsEveryCondition) {
    CConditionExpression exp;
    ASSERT_TRUE(exp.SetConds(kConds));
    ASSERT_TRUE(exp.Compile());
    EXPECT_EQ(exp.GetExpression(), "1&&2&&3");
    ASSERT_EQ(exp.GetConditions().size(), 3u);
    EXPECT_EQ(exp.GetConditions().at("2").key, "b");
}

TEST(ConditionExpression, SettersAndSecondCompileAreRefusedOnceCompiled) {
    CConditionExpression exp;
    EXPECT_FALSE(exp.SetConds(nullptr));
    // With one blank between the brackets the setter itself refuses the list; with two blanks, as
    // in later tests, it is accepted and compiles to no conditions.
    EXPECT_FALSE(exp.SetConds("[ ]"));
    EXPECT_FALSE(exp.SetExpression(nullptr));
    EXPECT_FALSE(exp.SetExpression(""));
    // A Compile that fails for lack of conditions does not lock the object: the setters and the
    // next Compile below still succeed.
    EXPECT_FALSE(exp.Compile());  // no conds
    ASSERT_TRUE(exp.SetConds(kConds));
    ASSERT_TRUE(exp.SetExpression("1"));
    ASSERT_TRUE(exp.Compile());
    EXPECT_FALSE(exp.Compile());
    EXPECT_FALSE(exp.SetConds(kConds));
    EXPECT_FALSE(exp.SetExpression("2"));
    EXPECT_FALSE(exp.ClearConds());
    EXPECT_FALSE(exp.ClearExpression());
    // The refused calls must leave the compiled form as it was.
    EXPECT_EQ(exp.PostfixText(), "1");
}

TEST(ConditionExpression, ClearedTextsAreNotCompiled) {
    CConditionExpression exp;
    ASSERT_TRUE(exp.SetConds(kConds));
    // The blanks make this expression one that cannot compile, so the successful Compile below
    // proves that it was really cleared and that the default took its place.
    ASSERT_TRUE(exp.SetExpression("1 && 2"));
    EXPECT_TRUE(exp.ClearExpression());
    ASSERT_TRUE(exp.Compile());
    EXPECT_EQ(exp.GetExpression(), "1&&2&&3");
    CConditionExpression other;
    ASSERT_TRUE(other.SetConds(kConds));
    EXPECT_TRUE(other.ClearConds());
    EXPECT_FALSE(other.Compile());
}

TEST(ConditionExpression, ConditionsMustBeObjectsWithStringKeyOpAndVal) {
    struct Case {
        const char* conds;
        bool compiles;
    };
    // Extra members are ignored, and an unknown operator is no error at this stage. One bad
    // element, such as the 5 after a good condition, makes the whole list fail.
    const Case cases[] = {
        {R"([{"key":"a","op":"=","val":"x","other":1}])", true},
        {R"([{"key":"a","op":"nosuchop","val":"x"}])", true},
        {"[  ]", true},
        {R"([{"key":"a","val":"x"}])", false},
        {R"([{"op":"=","val":"x"}])", false},
        {R"([{"key":"a","op":"="}])", false},
        {R"([{"key":1,"op":"=","val":"x"}])", false},
        {R"([{"key":"a","op":null,"val":"x"}])", false},
        {R"([{"key":"a","op":"=","val":["x"]}])", false},
        {R"([{"key":"a","op":"=","val":"x"}, 5])", false},
        {R"(["a"])", false},
        {R"({"key":"a","op":"=","val":"x"})", false},
        {R"([{"key":"a","op":"=","val":"x"})", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        CConditionExpression exp;
        // SetConds does not parse its text, so even "not json" is accepted here and rejected by
        // Compile.
        ASSERT_TRUE(exp.SetConds(c.conds));
        EXPECT_EQ(exp.Compile(), c.compiles) << c.conds;
    }
}

TEST(ConditionExpression, EmptyConditionListNeverEvaluates) {
    CConditionExpression exp;
    // No conditions give an empty postfix, which compiles but has no result to report. Evaluate
    // therefore returns false and clears the flag, so an empty rule does not match everything.
    ASSERT_TRUE(exp.SetConds("[  ]"));
    ASSERT_TRUE(exp.Compile());
    EXPECT_EQ(exp.PostfixText(), "");
    bool matched = true;
    EXPECT_FALSE(exp.Evaluate("{}", nullptr, &matched));
    EXPECT_FALSE(matched);
}

TEST(ConditionExpression, RuleValuesAreSplitByOperator) {
    struct Case {
        const char* op;
        const char* val;
        std::vector<std::string> strings;
        std::vector<int64_t> numbers;
    };
    // Text operators split at commas and sort the pieces, keeping duplicates; like splits at '|'
    // and keeps the order. For in, '~' is the separator if present, otherwise '-', and a missing
    // side becomes the smallest or largest number. So "-100" means up to 100, "-5-10" gives 5 and
    // 10 because the first '-' is a separator too, and "-5~10" keeps its sign. Splitting ignores
    // the operator's case, although the registry does not know "LIKE" or "IN".
    const Case cases[] = {
        {"like", "abc|d.f", {"abc", "d.f"}, {}},
        {"LIKE", " b | a ", {"b", "a"}, {}},
        {"=", "c, a,b", {"a", "b", "c"}, {}},
        {"has", "b,a,a", {"a", "a", "b"}, {}},
        {"==", "3, -2,x, 99999999999999999999", {}, {3, -2, 0, LLONG_MAX}},
        {"in", "100", {}, {100, LLONG_MAX}},
        {"in", "100-", {}, {100, LLONG_MAX}},
        {"in", "-100", {}, {LLONG_MIN, 100}},
        {"in", "~100", {}, {LLONG_MIN, 100}},
        {"in", "10~20", {}, {10, 20}},
        {"in", "1~1048576", {}, {1, 1048576}},
        {"in", "-5-10", {}, {5, 10}},
        {"in", "-5~10", {}, {-5, 10}},
        {"in", "1~2~3", {}, {1, 2}},
        {"IN", "10-20", {}, {10, 20}},
        {"in", "", {}, {}},
        {"in", " - ", {}, {}},
        {"in", "~~", {}, {}},
        {"nosuchop", "a,b", {}, {}},
    };
    for (const Case& c : cases) {
        // The operator and value go into the JSON unescaped, so a table row must not contain
        // quotes or backslashes.
        const std::string conds = std::string(R"([{"key":"k","op":")") + c.op + R"(","val":")" + c.val + R"("}])";
        CConditionExpression exp;
        ASSERT_TRUE(exp.SetConds(conds.c_str()));
        ASSERT_TRUE(exp.Compile()) << conds;
        const Condition_item& item = exp.GetConditions().at("1");
        EXPECT_EQ(item.op, c.op);
        EXPECT_EQ(item.strings, c.strings) << c.op << " " << c.val;
        EXPECT_EQ(item.numbers, c.numbers) << c.op << " " << c.val;
    }
}

TEST(ConditionExpression, InBoundsDecideTheCondition) {
    struct Case {
        const char* val;
        const char* value;
        bool matched;
    };
    // Both bounds belong to the range: 10 and 20 match "10~20" and 21 does not. A value without
    // any bound matches nothing, yet Evaluate still returns true, because the expression itself
    // could be run.
    const Case cases[] = {
        {"100", "100", true},    {"100", "99", false},  {"-100", "100", true}, {"-100", "101", false},
        {"-100", "-5000", true}, {"10~20", "10", true}, {"10~20", "20", true}, {"10~20", "21", false},
        {"", "0", false},        {"-", "0", false},
    };
    for (const Case& c : cases) {
        const std::string conds = std::string(R"([{"key":"k","op":"in","val":")") + c.val + R"("}])";
        const std::string row = std::string(R"({"k":")") + c.value + R"("})";
        CConditionExpression exp;
        ASSERT_TRUE(exp.SetConds(conds.c_str()));
        ASSERT_TRUE(exp.Compile());
        bool matched = false;
        EXPECT_TRUE(exp.Evaluate(row.c_str(), nullptr, &matched));
        EXPECT_EQ(matched, c.matched) << c.val << " with " << c.value;
    }
}

TEST(ConditionExpression, LikePatternsAreCompiledOnceAndBadOnesNeverMatch) {
    CConditionExpression exp;
    ASSERT_TRUE(exp.SetConds(R"([{"key":"k","op":"like","val":"(abc|^x.z$|[z-a]"}])"));
    ASSERT_TRUE(exp.Compile());
    const Condition_item& item = exp.GetConditions().at("1");
    ASSERT_EQ(item.strings, (std::vector<std::string>{"(abc", "^x.z$", "[z-a]"}));
    ASSERT_EQ(item.patterns.size(), 3u);
    EXPECT_FALSE(item.patterns[0].IsValid());
    EXPECT_TRUE(item.patterns[1].IsValid());
    EXPECT_FALSE(item.patterns[2].IsValid());
    const struct {
        const char* row;
        bool matched;
    } cases[] = {{R"({"k":"xyz"})", true}, {R"({"k":"(abc"})", false}, {R"({"k":"x\nz"})", false}};
    for (const auto& c : cases) {
        bool matched = !c.matched;
        EXPECT_TRUE(exp.Evaluate(c.row, nullptr, &matched));
        EXPECT_EQ(matched, c.matched) << c.row;
    }
}

// Gives the tests a bundle with one value of each stored type, and Matches to try a single
// condition against it. GoogleTest builds a new fixture for each test, so values and call counts
// do not carry over.
class BundleFallback : public ::testing::Test {
protected:
    void SetUp() override {
        m_bundle->SetInt32("i32", -7);
        m_bundle->SetInt64("i64", 2048);
        m_bundle->SetString("str", "/tmp/x");
        m_bundle->SetWString("wstr", L"\u4e2d\u6587");
        const unsigned char bytes[] = {'1', '2'};
        m_bundle->SetBinary("bin", bytes, 2);
    }

    // Uses EXPECT rather than ASSERT because the fatal checks return without a value and cannot be
    // used in a function that returns one. Key and value are put into the JSON unescaped.
    bool Matches(const std::string& key, const char* op, const std::string& val, const char* row = "{}") {
        const std::string conds = R"([{"key":")" + key + R"(","op":")" + op + R"(","val":")" + val + R"("}])";
        CConditionExpression exp;
        EXPECT_TRUE(exp.SetConds(conds.c_str()));
        EXPECT_TRUE(exp.Compile());
        bool matched = false;
        EXPECT_TRUE(exp.Evaluate(row, m_bundle.Get(), &matched));
        return matched;
    }

    BundleRef m_bundle;
};

TEST_F(BundleFallback, KeysMissingFromTheRowAreReadFromTheBundleByType) {
    EXPECT_TRUE(Matches("i32", "==", "-7"));
    // The stored integer also works with a text operator, as its decimal form "-7".
    EXPECT_TRUE(Matches("i32", "=", "-7"));
    EXPECT_TRUE(Matches("i64", "in", "1~1048576"));
    EXPECT_TRUE(Matches("str", "startwith", "/tmp/"));
    // The wide string is compared as UTF-8: these six bytes are the two characters stored by
    // SetUp.
    EXPECT_TRUE(Matches("wstr", "=", "\xE4\xB8\xAD\xE6\x96\x87"));
    // The stored bytes spell "12", but binary values are not read as text or numbers, so the
    // condition is false.
    EXPECT_FALSE(Matches("bin", "==", "12"));
    // A key found nowhere makes the condition false. It is not read as 0, unlike a text without
    // digits.
    EXPECT_FALSE(Matches("missing", "==", "0"));
    EXPECT_FALSE(Matches("", "=", ""));
}

TEST_F(BundleFallback, RowMembersWinAndMustBeStrings) {
    EXPECT_TRUE(Matches("i64", "==", "5", R"({"i64":"5"})"));
    EXPECT_FALSE(Matches("i64", "==", "2048", R"({"i64":"5"})"));
    // A member that is not a string makes the condition false; the bundle is
    // not asked instead.
    EXPECT_FALSE(Matches("i64", "==", "2048", R"({"i64":2048})"));
    // has with no operands holds on an empty text, so the false answer shows that null is not
    // taken for an empty string.
    EXPECT_FALSE(Matches("k", "has", "", R"({"k":null})"));
    // When a member is repeated, the first one counts.
    EXPECT_TRUE(Matches("k", "=", "a", R"({"k":"a","k":"b"})"));
}

TEST_F(BundleFallback, ShortCutSkipsTheLeftHandOperand) {
    // Condition 1 has to ask the bundle, while condition 2 is answered by the row. The number of
    // bundle reads therefore tells whether condition 1 was evaluated at all.
    const char conds[] = R"([{"key":"i64","op":"==","val":"2048"},{"key":"r","op":"=","val":"yes"}])";
    struct Case {
        const char* expression;
        const char* row;
        int bundleReads;
        bool matched;
    };
    // The right-hand operand is evaluated first. If r is "no", && is already false and the bundle
    // is not read; if r is "yes", || is already true. In the other two cases the left side
    // decides, at the cost of one read.
    const Case cases[] = {
        {"1&&2", R"({"r":"no"})", 0, false},
        {"1&&2", R"({"r":"yes"})", 1, true},
        {"1||2", R"({"r":"yes"})", 0, true},
        {"1||2", R"({"r":"no"})", 1, true},
    };
    for (const Case& c : cases) {
        CConditionExpression exp;
        ASSERT_TRUE(exp.SetConds(conds));
        ASSERT_TRUE(exp.SetExpression(c.expression));
        ASSERT_TRUE(exp.Compile());
        // The cases share one bundle, so the counter must go back to zero before each of them.
        m_bundle->valueTypeCalls = 0;
        bool matched = false;
        EXPECT_TRUE(exp.Evaluate(c.row, m_bundle.Get(), &matched));
        EXPECT_EQ(matched, c.matched) << c.expression << " " << c.row;
        EXPECT_EQ(m_bundle->valueTypeCalls.load(), c.bundleReads) << c.expression << " " << c.row;
    }
}

TEST(ConditionExpression, RowsThatAreNotObjectsNeverMatch) {
    CConditionExpression exp;
    // This condition holds on an empty text, so the row at the end can match, and the failures
    // before it are due to the form of the rows.
    ASSERT_TRUE(exp.SetConds(R"([{"key":"a","op":"has","val":""}])"));
    ASSERT_TRUE(exp.Compile());
    // A parser that recurses once per bracket without a limit could exhaust the stack on 200000
    // levels. The second text hides the nesting inside a member of an object, so looking at the
    // first character is not enough to refuse it.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string deepObject = std::string("{\"a\":") + std::string(200000, '[');
    for (const std::string& row : {std::string("[]"), std::string("not json"), std::string(""), std::string("\"a\""),
                                   std::string("{} {}"), deep, deepObject}) {
        bool matched = true;
        EXPECT_FALSE(exp.Evaluate(row.c_str(), nullptr, &matched)) << row.substr(0, 10);
        EXPECT_FALSE(matched);
    }
    bool matched = false;
    // A line end after the object is accepted, whereas a second object after the first, as in "{}
    // {}", is refused.
    EXPECT_TRUE(exp.Evaluate("{\"a\":\"\"}\r\n", nullptr, &matched));
    EXPECT_TRUE(matched);
    CConditionExpression notCompiled;
    EXPECT_FALSE(notCompiled.Evaluate("{}", nullptr, &matched));
}

TEST(ConditionExpression, DeeplyNestedCondsDoNotOverflow) {
    // The brackets are balanced, so the text is well-formed JSON. Compile has to refuse it by
    // returning false instead of running out of stack, which would end the whole test program.
    const std::string conds = std::string(300000, '[') + std::string(300000, ']');
    CConditionExpression exp;
    ASSERT_TRUE(exp.SetConds(conds.c_str()));
    EXPECT_FALSE(exp.Compile());
}

}  // namespace
