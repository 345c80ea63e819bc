#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestBundle.h"
#include "rules/LocalRuleItem.h"

namespace {

using zvtest::BundleRef;
using zvtest::RuleLogCapture;
typedef std::vector<std::pair<int, std::wstring>> LogLines;

// conds and result are JSON texts held inside JSON strings, hence the second layer of escaping.
// Conditions are numbered from 1 by position, so the expression asks for a matching imagepath, a
// signer that differs and a CS.FILE_SIZE within range.
const char kAutorunRule[] =
    R"({"id":1001,"level":5,"enable":true,"description":"autorun script under tmp","expression":"1&&!2&&3",)"
    R"("conds":"[{\"key\":\"imagepath\",\"op\":\"istartwith\",\"val\":\"/tmp/,/var/tmp/\"},)"
    R"({\"key\":\"signer\",\"op\":\"is=\",\"val\":\"Example Signing Ltd\"},)"
    R"({\"key\":\"CS.FILE_SIZE\",\"op\":\"in\",\"val\":\"1~1048576\"}]",)"
    R"("result":"{\"return_levelsublevel\":\"50.3\",\"return_malware\":\"Trojan.Autorun.Sample\"}"})";
// Has no expression, level, enable or return_levelsublevel, so a rule parsed from it shows what
// applies when those are absent.
const char kGroupRule[] = R"({"id":7,"conds":"[{\"key\":\"groupid\",\"op\":\"=\",\"val\":\"zvid:1\"}]",)"
                          R"("result":"{\"return_malware\":\"Risk/Local.Test\"}"})";
const char kRow[] = R"({"groupid":"zvid:1","imagepath":"/tmp/run.sh","signer":""})";

// Ends each refusal message compared here, line feed included, because the tests compare the whole
// text.
const wchar_t kTail[] = L"], 该规则将不参与检出\n";

// The size goes on the bundle and not into the row, so a condition on CS.FILE_SIZE has to be
// answered by the bundle itself. Exactly two properties are set; the disabled-rule test counts on
// that number.
void FillQuery(zvtest::TestBundle* bundle) {
    bundle->SetString("CS.UP_ROW_EXT", kRow);
    bundle->SetInt64("CS.FILE_SIZE", 2048);
}

TEST(LocalRuleItem, AutorunRuleHitsAndWritesTheFullVerdict) {
    CLocalRuleItem rule;
    ASSERT_TRUE(rule.Parse(kAutorunRule));
    // The ! binds tighter than && and && groups from the left: 1 and "2 !" are joined first, then
    // 3 is joined to that result.
    EXPECT_EQ(rule.GetExpression().PostfixText(), "1 2 ! && 3 &&");
    EXPECT_EQ(rule.GetId(), 1001);
    EXPECT_EQ(rule.GetLevel(), 5);
    EXPECT_STREQ(rule.GetDescription(), "autorun script under tmp");
    BundleRef bundle;
    FillQuery(bundle.Get());
    // Reset after filling, so that the count below covers the lookups of this Match alone.
    bundle->valueTypeCalls = 0;
    ASSERT_TRUE(rule.Match(bundle.Get()));
    EXPECT_EQ(bundle->valueTypeCalls.load(), 1);  // condition 3 came from the bundle
    EXPECT_EQ(bundle->Int32("CS.LEVEL"), 50);
    EXPECT_EQ(bundle->Int32("CS.SUB_LEVEL"), 3);
    EXPECT_EQ(bundle->WString("CS.MALWARE_NAME"), L"Trojan.Autorun.Sample");

    // 1048577 is one past the upper bound of 1~1048576, so condition 3 fails and the whole
    // conjunction with it. A miss must leave no verdict behind.
    BundleRef big;
    FillQuery(big.Get());
    big->SetInt64("CS.FILE_SIZE", 1048577);
    EXPECT_FALSE(rule.Match(big.Get()));
    EXPECT_FALSE(big->Has("CS.MALWARE_NAME"));
}

TEST(LocalRuleItem, MalwareOnlyRuleLeavesTheLevelKeysAlone) {
    CLocalRuleItem rule;
    ASSERT_TRUE(rule.Parse(kGroupRule));
    // With no expression in the rule, its single condition yields the expression "1".
    EXPECT_EQ(rule.GetExpression().GetExpression(), "1");
    EXPECT_EQ(rule.GetLevel(), 5);
    BundleRef bundle;
    FillQuery(bundle.Get());
    // Set beforehand to a value the rule does not contain: if Match wrote a level without having
    // one, the 12 would be gone.
    bundle->SetInt32("CS.LEVEL", 12);
    ASSERT_TRUE(rule.Match(bundle.Get()));
    EXPECT_EQ(bundle->Int32("CS.LEVEL"), 12);
    EXPECT_FALSE(bundle->Has("CS.SUB_LEVEL"));
    EXPECT_EQ(bundle->WString("CS.MALWARE_NAME"), L"Risk/Local.Test");
}

TEST(LocalRuleItem, DisabledRuleLoadsButNeverMatches) {
    std::string line = kGroupRule;
    // Position 1 is just behind the opening brace, so the field becomes the first member of the
    // object. The rule is otherwise the one that hits this same row in the test above.
    line.insert(1, R"("enable":false,)");
    CLocalRuleItem rule;
    ASSERT_TRUE(rule.Parse(line));
    EXPECT_FALSE(rule.IsEnabled());
    BundleRef bundle;
    FillQuery(bundle.Get());
    EXPECT_FALSE(rule.Match(bundle.Get()));
    // Still the two properties from FillQuery, so nothing was written.
    EXPECT_EQ(bundle->Count(), 2u);
}

TEST(LocalRuleItem, BundlesWithoutAUsableRowNeverMatch) {
    // This rule accepts any row object, as the last case shows with "{}". The refusals before it
    // therefore come from the row and not from a condition.
    const std::string always = R"({"id":1,"expression":"!","conds":"[  ]","result":"{\"return_malware\":\"X\"}"})";
    CLocalRuleItem rule;
    ASSERT_TRUE(rule.Parse(always));
    BundleRef none;
    EXPECT_FALSE(rule.Match(none.Get()));
    EXPECT_FALSE(rule.Match(nullptr));
    BundleRef wide;
    // The same text as in the matching case, but stored as a wide string, which is not taken as a
    // row.
    wide->SetWString("CS.UP_ROW_EXT", L"{}");
    EXPECT_FALSE(rule.Match(wide.Get()));
    BundleRef array;
    array->SetString("CS.UP_ROW_EXT", "[]");
    EXPECT_FALSE(rule.Match(array.Get()));
    // A row stored without its terminator is read by its length.
    BundleRef raw;
    raw->SetRawString("CS.UP_ROW_EXT", "{}");
    EXPECT_TRUE(rule.Match(raw.Get()));
    EXPECT_EQ(raw->WString("CS.MALWARE_NAME"), L"X");
}

TEST(LocalRuleItem, ResultLevelsAndDefaults) {
    struct Case {
        const char* levels;
        bool accepted;
        int32_t level;
        int32_t subLevel;
    };
    // A level above 70 or below zero is still accepted but stored as -1, while the sub-level is
    // kept: "71.3" gives -1 and 3. Blanks around either number are ignored. Text lacking the dot
    // or a number on either side is refused, and the -1 values in those rows are not compared.
    const Case cases[] = {
        {"50.3", true, 50, 3},          {"71.3", true, -1, 3},
        {"-2.0", true, -1, 0},          {"-1.0", true, -1, 0},
        {"70.1", true, 70, 1},          {" 70 . 128 ", true, 70, 128},
        {"4294967346.1", true, -1, 1},   // 2^32 + 50: the range is checked on the 64-bit value
        {"50.4294967299", true, 50, 3},  // the sub-level keeps its low 32 bits
        {"50", false, -1, -1},          {"50.", false, -1, -1},
        {".3", false, -1, -1},          {"", false, -1, -1},
    };
    for (const Case& c : cases) {
        CLocalRuleItem rule;
        const std::string result = std::string(R"({"return_levelsublevel":")") + c.levels + "\"}";
        EXPECT_EQ(rule.ParseResult(result), c.accepted) << c.levels;
        if (!c.accepted) continue;
        EXPECT_EQ(rule.GetFlags(), 1u);
        EXPECT_EQ(rule.GetResultLevel(), c.level) << c.levels;
        EXPECT_EQ(rule.GetResultSubLevel(), c.subLevel) << c.levels;
        // No return_malware was given, so the default name applies.
        EXPECT_EQ(rule.GetMalwareName(), L"Risk/LRS.Autorun.Generic");
    }
    CLocalRuleItem fresh;
    EXPECT_EQ(fresh.GetId(), -1);
    EXPECT_EQ(fresh.GetLevel(), 5);
    EXPECT_EQ(fresh.GetResultLevel(), -1);
    EXPECT_EQ(fresh.GetResultSubLevel(), -1);
    EXPECT_TRUE(fresh.IsEnabled());
    EXPECT_STREQ(fresh.GetDescription(), "");
}

TEST(LocalRuleItem, MalwareNameIsReadFromUtf8) {
    CLocalRuleItem rule;
    ASSERT_TRUE(rule.ParseResult(R"({"return_malware":"木马.Test"})"));
    // Flag value 1 goes with a parsed level pair; a name alone leaves the flags at 0.
    EXPECT_EQ(rule.GetFlags(), 0u);
    EXPECT_EQ(rule.GetMalwareName(), L"木马.Test");
}

// The rule text between a log prefix and its tail.
std::wstring RefusedLine(const wchar_t* prefix, const std::string& line) {
    // Widens byte by byte, which is right for ASCII lines only. The test with Chinese rule text
    // spells out its expected message instead.
    return prefix + std::wstring(line.begin(), line.end()) + kTail;
}

TEST(LocalRuleItem, RefusedLinesLogTheirReasonAtErrorLevel) {
    const wchar_t* kFormat = L"[CloudEngine] 规则格式化失败 [";
    const wchar_t* kRequired = L"[CloudEngine] 规则检验必要字段失败 [";
    const wchar_t* kResult = L"[CloudEngine] 规则解析命中结果字段时错误 [";
    const wchar_t* kConds = L"[CloudEngine] 规则解析失败 [";
    const wchar_t* kCompile = L"[CloudEngine] 规则编译失败 [";
    const std::string conds = R"("conds":"[{\"key\":\"a\",\"op\":\"=\",\"val\":\"x\"}]")";
    const std::string result = R"("result":"{\"return_malware\":\"M\"}")";
    struct Case {
        std::string line;
        const wchar_t* prefix;  // null: accepted
    };
    const Case cases[] = {
        {"{" + conds + "," + result + R"(,"id":1})", nullptr},
        {"{" + conds + "," + result + R"(,"id":1,"level":7,"enable":false,"description":"d","expression":"1"})",
         nullptr},
        {"{" + conds + "," + result + R"(,"id":1,"level":"x"})", kRequired},
        {"{" + conds + "," + result + R"(,"id":1,"level":2147483648})", kRequired},
        {"{" + conds + "," + result + R"(,"id":1,"level":7.0})", kRequired},
        {"{" + conds + "," + result + R"(,"id":1,"enable":1})", kRequired},
        {"{" + conds + "," + result + R"(,"id":1,"enable":"false"})", kRequired},
        {"{" + conds + "," + result + R"(,"id":1,"description":2})", kRequired},
        {"{" + conds + "," + result + R"(,"id":1,"expression":3})", kRequired},
        {"{" + conds + "," + result + R"(,"id":1,"expression":null})", kRequired},
        {"{" + conds + "," + result + R"(,"id":1})" + "\r", nullptr},
        {"[1,2,3]", kFormat},
        {"{\"id\":1", kFormat},
        {"{} x", kFormat},
        {"{" + result + R"(,"id":1})", kRequired},
        {"{" + conds + R"(,"id":1})", kRequired},
        {"{" + conds + "," + result + "}", kRequired},
        {"{" + conds + "," + result + R"(,"id":"1"})", kRequired},
        {"{" + conds + "," + result + R"(,"id":4294967296})", kRequired},
        {"{" + conds + "," + result + R"(,"id":1.5})", kRequired},
        {R"({"conds":[],)" + result + R"(,"id":1})", kRequired},
        {"{" + conds + R"(,"result":{},"id":1})", kRequired},
        {"{" + conds + R"(,"result":"","id":1})", kResult},
        {"{" + conds + R"(,"result":"{}","id":1})", kResult},
        {"{" + conds + R"(,"result":"{\"return_levelsublevel\":\"50\"}","id":1})", kResult},
        {"{" + conds + R"(,"result":"{\"return_malware\":5}","id":1})", kResult},
        {"{" + conds + R"(,"result":"{\"return_levelsublevel\":70.3,\"return_malware\":\"M\"}","id":1})", kResult},
        {"{" + conds + R"(,"result":"{\"return_levelsublevel\":\"70.3\",\"return_malware\":5}","id":1})", kResult},
        {"{" + conds + R"(,"result":"{\"return_levelsublevel\":null}","id":1})", kResult},
        {R"({"conds":"[ ]",)" + result + R"(,"id":1})", kConds},
        {R"({"conds":"[{\"key\":\"a\",\"val\":\"x\"}]",)" + result + R"(,"id":1})", kCompile},
        {"{" + conds + "," + result + R"(,"id":1,"expression":"1 && 1"})", kCompile},
    };
    for (const Case& c : cases) {
        RuleLogCapture capture;
        CLocalRuleItem rule;
        EXPECT_EQ(rule.Parse(c.line), c.prefix == nullptr) << c.line;
        const LogLines lines = capture.Take();
        if (c.prefix == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.line;
            continue;
        }
        if (lines.size() != 1u) {
            ADD_FAILURE() << lines.size() << " log lines for " << c.line;
            continue;
        }
        EXPECT_EQ(lines[0].first, 35);
        EXPECT_EQ(lines[0].second, RefusedLine(c.prefix, c.line));
    }
}

// The first message quotes just the result text, the second the whole line. The order matters,
// since the entries are compared by index.
TEST(LocalRuleItem, ResultThatIsNotAnObjectLogsTwice) {
    RuleLogCapture capture;
    const std::string line = R"({"conds":"[{\"key\":\"a\",\"op\":\"=\",\"val\":\"x\"}]","result":"[1]","id":1})";
    CLocalRuleItem rule;
    EXPECT_FALSE(rule.Parse(line));
    const LogLines lines = capture.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              (std::pair<int, std::wstring>(35, L"[CloudEngine] 规则命中返回结果节点 [[1]" + std::wstring(kTail))));
    EXPECT_EQ(lines[1],
              (std::pair<int, std::wstring>(35, RefusedLine(L"[CloudEngine] 规则解析命中结果字段时错误 [", line))));
}

// None of these exceeds two bytes. One byte more is enough to be logged: the loader tests expect a
// message for "[]\r".
TEST(LocalRuleItem, ShortLinesAreRefusedSilently) {
    RuleLogCapture capture;
    for (const char* line : {"", "\r", "{}", "x\r"}) {
        CLocalRuleItem rule;
        EXPECT_FALSE(rule.Parse(line));
    }
    EXPECT_TRUE(capture.Take().empty());
}

TEST(LocalRuleItem, ChineseTextInTheLogIsConvertedFromUtf8) {
    RuleLogCapture capture;
    CLocalRuleItem rule;
    // Valid JSON without the required fields, so the refusal quotes the line, which must appear as
    // decoded characters and not as single UTF-8 bytes.
    EXPECT_FALSE(rule.Parse("{\"规则\":1}"));
    const LogLines lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, L"[CloudEngine] 规则检验必要字段失败 [{\"规则\":1}" + std::wstring(kTail));
}

}  // namespace
