// The cloud scanner's local rules as a host meets them: a rule file of the
// test's own in the module directory, the rule service failing so that the
// autorun items go to the local rules, and each item's verdict and the log
// lines of the rule load read back through the host kit and the stand-ins.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CloudHost.h"
#include "scandata/BundleReaders.h"
#include "support/TestSupport.h"
#include "support/TestText.h"

namespace cloude2e {
namespace {

using zvtest::Narrow;

std::string Root() { return zvtest::SdkDir(); }

// Text as a JSON string, quotes included.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The digest of the n-th item; each rule of a test names one.
std::wstring Digest(size_t n) {
    wchar_t text[40];
    std::swprintf(text, 40, L"a5a5%028zx", n);
    return text;
}

// A rule over one item's digest and its signer, with the given result text
// and further members.
std::string RuleLine(size_t n, const std::string& signerCondition, const std::string& result,
                     const std::string& members = "") {
    std::string conds = "[{\"key\":\"md5\",\"op\":\"=\",\"val\":" + Quote(Narrow(Digest(n))) + "}";
    if (!signerCondition.empty()) conds += "," + signerCondition;
    conds += "]";
    return "{\"id\":" + std::to_string(n) + ",\"conds\":" + Quote(conds) + ",\"result\":" + Quote(result) + members +
           "}";
}

std::string VerdictOf(size_t n) { return "Local.Case." + std::to_string(n); }

std::string LikeRule(size_t n, const std::string& pattern) {
    return RuleLine(n, "{\"key\":\"signer\",\"op\":\"like\",\"val\":" + Quote(pattern) + "}",
                    "{\"return_levelsublevel\":\"20.128\",\"return_malware\":" + Quote(VerdictOf(n)) + "}");
}

struct Verdict {
    int32_t level = 0;
    std::wstring name;  // of the first threat result; empty: nothing reported
};

struct RuleRun {
    std::vector<Verdict> verdicts;
    std::vector<LogLine> loadLog;  // the lines Initialize wrote
};

class LocalRuleE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_create = ProductEntry(Root()); }

    void SetUp() override {
        ASSERT_NE(nullptr, s_create) << dlerror();
        // The rule file must lie inside the module directory (the SDK root).
        std::string pattern = Root() + "/localrules.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        m_ruleDir = pattern;
        m_verdicts = m_ruleDir + "/verdicts.json";
        zvtest::WriteFile(m_verdicts, R"({"hash": [], "rule": []})");
    }
    void TearDown() override {
        if (!m_ruleDir.empty()) std::system(("rm -rf '" + m_ruleDir + "'").c_str());
    }

    // Scans one autorun item per signer against the rule lines, with the rule
    // batch failing, the way a host drives the scanner.
    RuleRun Drive(const std::vector<std::string>& lines, const std::vector<std::wstring>& signers) {
        RuleRun run;
        std::string content;
        for (const std::string& line : lines) content += line + "\n";
        zvtest::WriteFile(m_ruleDir + "/localrule.dat", content);
        const std::string name = m_ruleDir.substr(Root().size() + 1) + "/localrule.dat";
        std::string xml = CloudConfigXml();
        const std::string shipped = "value=\"localrule.dat\"";
        xml.replace(xml.find(shipped), shipped.size(), "value=\"" + name + "\"");

        Base::CSmartPtr<IZvScanner> scanner = MakeCloudScanner(s_create);
        EXPECT_TRUE(scanner);
        if (!scanner) return run;
        BaseControl(Root(), "log_clear");
        {
            std::string error;
            Base::CSmartPtr<IConfigNode> config =
                hostkit::LoadXmlConfigText(xml, hostkit::AttributeAccess::DirectAndElement, &error);
            EXPECT_TRUE(config) << error;
            EXPECT_EQ(S_OK, scanner->Initialize(config.Get()));
        }
        run.loadLog = LogLines(Root());
        EXPECT_EQ(0, CloudControl(Root(), "reset"));
        EXPECT_LT(-1, StandIn<LoadVerdictsFn>(Root(), "modules/libcloudservice.so",
                                              "zvsdk_cloud_load_verdicts")(m_verdicts.c_str()));
        CloudControl(Root(), "fail_batch", 2);

        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> held;
        std::vector<IZvScanItem*> items;
        for (size_t i = 0; i < signers.size(); ++i) {
            ItemFacts facts;
            facts.md5 = Digest(i);
            facts.scanType = L"autoruns";
            facts.autorunId = 1;
            facts.signer = signers[i];
            held.push_back(MakeItem(facts, L"/samples/local" + std::to_wstring(i)));
            items.push_back(held.back().Get());
        }
        EXPECT_EQ(0, scanner->PreCreateInstances(1));
        IZvScanInstance* instance = nullptr;
        EXPECT_EQ(1, scanner->AcquireInstance(&instance));
        if (instance != nullptr) {
            instance->Scan(items.data(), static_cast<int>(items.size()));
            EXPECT_EQ(0, scanner->ReleaseInstance(instance));
            instance->Release();  // the reference AcquireInstance handed out
        }
        for (const auto& item : held) {
            Verdict v;
            Base::CSmartPtr<IASBundle> levels = item->LevelInfo();
            v.level = GetBundleInt32(levels.Get(), "file_level", -99);
            const std::vector<Base::CSmartPtr<IASBundle>> threats = item->ThreatResults();
            if (!threats.empty()) v.name = GetBundleWString(threats.front().Get(), "virus_name", L"");
            run.verdicts.push_back(v);
        }
        held.clear();
        items.clear();
        CloudControl(Root(), "reset");
        EXPECT_EQ(S_OK, scanner->Uninitialize());
        EXPECT_EQ(0u, scanner.Detach()->Release());
        EXPECT_EQ(0, CloudControl(Root(), "live_objects")) << "objects of the cloud service left";
        EXPECT_EQ(0, BaseControl(Root(), "live_blocks")) << "memory-pool blocks left";
        return run;
    }

    static inline CreateFn s_create = nullptr;
    std::string m_ruleDir;
    std::string m_verdicts;
};

// Each item's signer against one "like" rule, with the answer of ECMAScript's
// RegExp(pattern).test(signer); the signers are wide text of UTF-16 units, as
// a host hands them in. (A pattern of a rule cannot hold '|': the value's
// patterns are separated by it.)
TEST_F(LocalRuleE2E, LikePatternsMeanWhatEcmaScriptMakesOfThem) {
    struct Case {
        const char* pattern;
        std::wstring signer;
        bool hit;
    };
    const std::vector<Case> cases = {
        {R"(a.c)", L"a\fc", true},
        {R"(a\vb)", L"a\vb", true},
        {R"(a\vb)", L"a\nb", false},
        {R"(\h)", L"h", true},
        {R"(\l)", L"l", true},
        {R"(\u0041)", L"A", true},
        {R"(\Aabc)", L"Aabc", true},
        {R"(\Aabc)", L"abc", false},
        {R"(abc\Z)", L"abcZ", true},
        {R"(abc\z)", L"abcz", true},
        {R"(a\Rb)", L"aRb", true},
        {R"(\Q.*\E)", L".*", false},
        {R"(\Q.*\E)", L"Q.*E", true},
        {R"(\e)", L"e", true},
        {R"(\a)", L"a", true},
        {R"([^])", L"x", true},
        {R"([])", L"x", false},
        {R"((?i)abc)", L"ABC", false},
        {R"((?i)abc)", L"abc", false},
        {R"(^.$)", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, false},
        {R"(^..$)", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, true},
        {R"(^.$)", L"\u4e2d", true},
        {R"(^(?:(a)?b)+\1$)", L"abb", true},
        {R"(^(?:(a)?b)+\1$)", L"abba", false},
        {R"((?<=Example )Ltd)", L"Example Ltd", true},
    };
    std::vector<std::string> lines;
    std::vector<std::wstring> signers;
    for (size_t i = 0; i < cases.size(); ++i) {
        lines.push_back(LikeRule(i, cases[i].pattern));
        signers.push_back(cases[i].signer);
    }
    const RuleRun run = Drive(lines, signers);
    ASSERT_EQ(cases.size(), run.verdicts.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string("pattern ") + cases[i].pattern + " on case " + std::to_string(i));
        const std::string expected = cases[i].hit ? VerdictOf(i) : "";
        EXPECT_EQ(expected, Narrow(run.verdicts[i].name));
        EXPECT_EQ(cases[i].hit ? 20 : -1, run.verdicts[i].level);
    }
}

// A member of another JSON type than its own refuses the line with the log
// line of its group, as a missing required member does; the other lines load.
TEST_F(LocalRuleE2E, MistypedMembersRefuseTheirLine) {
    const std::string kRequired = "[CloudEngine] 规则检验必要字段失败 [";
    const std::string kResult = "[CloudEngine] 规则解析命中结果字段时错误 [";
    const std::string good = R"({"return_levelsublevel":"20.128","return_malware":"Local.Good"})";
    struct Case {
        std::string result;
        std::string members;
        std::string prefix;  // empty: the line loads
    };
    const std::vector<Case> cases = {
        {good, "", ""},
        {good, R"(,"enable":"false")", kRequired},
        {good, R"(,"enable":0)", kRequired},
        {good, R"(,"level":"5")", kRequired},
        {good, R"(,"level":5.5)", kRequired},
        {good, R"(,"level":4294967296)", kRequired},
        {good, R"(,"description":5)", kRequired},
        {good, R"(,"expression":1)", kRequired},
        {good, R"(,"expression":null)", kRequired},
        {R"({"return_levelsublevel":70.3,"return_malware":"Local.Mistyped"})", "", kResult},
        {R"({"return_levelsublevel":"20.128","return_malware":5})", "", kResult},
        {R"({"return_levelsublevel":["20","128"]})", "", kResult},
        {good, R"(,"enable":false)", ""},
        {good, R"(,"level":7,"description":"typed","expression":"1")", ""},
    };
    std::vector<std::string> lines;
    std::vector<std::wstring> signers;
    for (size_t i = 0; i < cases.size(); ++i) {
        lines.push_back(RuleLine(i, "", cases[i].result, cases[i].members));
        signers.push_back(L"Example Signer");
    }
    const RuleRun run = Drive(lines, signers);
    size_t kept = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const Case& c = cases[i];
        const bool refused = !c.prefix.empty();
        const bool disabled = c.members.find("\"enable\":false") != std::string::npos;
        kept += refused ? 0 : 1;
        bool logged = false;
        for (const LogLine& line : run.loadLog) {
            if (line.text == c.prefix + lines[i] + "], 该规则将不参与检出\n") logged = line.level == 35;
        }
        EXPECT_EQ(refused, logged) << "the refusal line";
        ASSERT_LT(i, run.verdicts.size());
        EXPECT_EQ(refused || disabled ? L"" : L"Local.Good", run.verdicts[i].name);
    }
    bool counted = false;
    for (const LogLine& line : run.loadLog) {
        counted = counted || line.text == "本地云规则加载完成， 共有 [" + std::to_string(kept) + "],条内容参与检出\n";
    }
    EXPECT_TRUE(counted) << "the count of kept rules";
}

}  // namespace
}  // namespace cloude2e
