// The stand-in AVUtils object's high-threat rule calls over its fixture.
#include <gtest/gtest.h>

#include "IAVUtils.h"
#include "YakSupport.h"
#include "foundation/ModuleServices.h"
#include "scandata/BundleReaders.h"

namespace {

using Control = long (*)(const char*, long);

// Drives the rule calls of an AVUtils object loaded from the SDK and looks inside its module
// through a control function that takes a command name. Rules and counters live in the module and
// would outlast a test, so they are reset both before and after each one. A rule check runs in a
// fixed order: load rules, begin to get a bundle, fill the bundle, evaluate, and identify if the
// result asks for it.
class AVUtilsRules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, CPublicHelper::Instance()->Initial(nullptr));
        ASSERT_TRUE(LoadAVUtilsObject(avutils));
        control = zvtest::SdkControl<Control>("modules/libavutils.so", "zvsdk_avutils_control");
        ASSERT_NE(nullptr, control);
        control("reset_rules", 0);
        const std::string path = zvtest::SdkDir() + "/highthreat.rules";
        // Widens the path one char at a time, which is right for ASCII paths only.
        rules.assign(path.begin(), path.end());
    }
    void TearDown() override {
        // Dropped before the count below. Bundles local to the test body are already gone by now,
        // so any still alive is a leaked reference.
        avutils = nullptr;
        control("reset_rules", 0);
        EXPECT_EQ(0, control("bundles_alive", 0));
    }
    Base::CSmartPtr<IAVUtils> avutils;
    Control control = nullptr;
    std::wstring rules;
};

TEST_F(AVUtilsRules, NoRulesNoBundle) {
    // A non-null marker, so the null check below proves that the refused call cleared the pointer
    // itself.
    IASBundle* bundle = reinterpret_cast<IASBundle*>(0x1);
    HighThreatRuleInput input;
    EXPECT_FALSE(avutils->BeginHighThreatRule(&bundle, &input));
    EXPECT_EQ(nullptr, bundle);
    EXPECT_EQ(0, avutils->InitRule(L"/nonexistent/rules") & 0xFF);
}

TEST_F(AVUtilsRules, FixtureRulesAnswerTheInput) {
    // Only the low byte of the result is compared; the higher bits are ignored.
    ASSERT_EQ(1, avutils->InitRule(rules.c_str()) & 0xFF);
    EXPECT_EQ(4, control("rules", 0));
    EXPECT_EQ(0, control("skipped_rules", 0));

    struct Case {
        const wchar_t* path;
        uint8_t stream;
        uint8_t found;
        int32_t ownerType;  // 0: not set
        const wchar_t* ext;
        uint8_t detected;
        uint8_t identify;
        int32_t rule;
        std::wstring name;
    } cases[] = {
        {L"/scan/page.hta", 0, 0, 0, nullptr, 1, 1, 11, L"HighThreat.Script.Hta"},
        {L"/scan/mail.eml", 0, 0, 31, L".js", 1, 0, 12, L"HighThreat.Mail.Script"},
        {L"/scan/mail.eml", 0, 0, 31, L".txt", 0, 0, 0, L""},
        {L"/scan/identify/x.bin", 0, 1, 0, nullptr, 0, 1, 13, L""},
        {nullptr, 1, 1, 0, nullptr, 1, 0, 14, L"HighThreat.Stream.Found"},
        {nullptr, 1, 0, 0, nullptr, 0, 0, 0, L""},
    };
    for (const Case& c : cases) {
        HighThreatRuleInput input;
        input.isStream = c.stream;
        // The field goes in as the finding so far and comes out as the verdict: the identify row
        // enters with 1 and leaves with 0, the .hta row the other way round.
        input.detected = c.found;
        input.path = c.path;
        Base::CSmartPtr<IASBundle> bundle;
        ASSERT_TRUE(avutils->BeginHighThreatRule(&bundle, &input));
        ASSERT_TRUE(bundle);
        if (c.ownerType != 0) bundle->SetInt32("owner_type", c.ownerType);
        if (c.ext != nullptr) bundle->SetWString("ext_name", c.ext);
        input.bundle = bundle.Get();
        EXPECT_EQ(S_OK, avutils->EvaluateHighThreatRule(&input));
        EXPECT_EQ(c.detected, input.detected) << c.rule;
        EXPECT_EQ(c.identify, input.identify) << c.rule;
        EXPECT_EQ(c.rule, input.ruleNumber);
        EXPECT_EQ(c.name, ReadBundleWString(bundle.Get(), "threatresult_virusname", L"")) << c.rule;
        if (input.identify != 0) {
            EXPECT_EQ(S_OK, avutils->IdentifyHighThreat(&input));
        }
    }
    // Two rows ask for identification, those of rules 11 and 13, so the count is 2 and the last
    // rule seen is 13.
    EXPECT_EQ(2, control("identify_calls", 0));
    EXPECT_EQ(13, control("identified_rule", 0));
}

TEST_F(AVUtilsRules, LinesThatDoNotParseAreSkipped) {
    zvtest::TempDir dir;
    const std::string path = dir.Path() + "/rules";
    // Five lines are refused: number 0, a 2 in the second field, a condition without "=", the key
    // color, and a line of two fields. The comment and the blank line do not count as skipped, and
    // rule 9 alone is kept.
    zvtest::WriteFile(path, "# comment\n\n0|1|0|x|\n5|2|0|x|\n6|1|0|x|nokey\n7|1|0|x|color=red\n8|1\n9|1|0|Any|\n");
    ASSERT_EQ(1, avutils->InitRule(std::wstring(path.begin(), path.end()).c_str()) & 0xFF);
    EXPECT_EQ(1, control("rules", 0));
    EXPECT_EQ(5, control("skipped_rules", 0));
    HighThreatRuleInput input;
    Base::CSmartPtr<IASBundle> bundle;
    ASSERT_TRUE(avutils->BeginHighThreatRule(&bundle, &input));
    input.bundle = bundle.Get();
    avutils->EvaluateHighThreatRule(&input);
    EXPECT_EQ(9, input.ruleNumber);  // no conditions: every input hits
}

}  // namespace
