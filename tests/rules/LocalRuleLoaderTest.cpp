/*
 * Checks how a local rule file is loaded and how its rules are matched against query bundles. Each
 * test writes a rule file into its own temporary directory, loads it through a CLocalRuleLoader
 * and then asserts on the rule count, the properties a hit writes into a bundle and the exact log
 * lines. The rule constants and kRow are built to fit together: the same row hits both rules or
 * only the second one, depending on the file size put beside it. Log lines are drained by taking
 * them, so each check covers what was logged since the previous one. The last tests run loads and
 * matches on several threads against one loader.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "LogCapture.h"
#include "TestBundle.h"
#include "foundation/ModuleLoader.h"
#include "rules/LocalRuleLoader.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"
#include "support/TestSupport.h"
#include "support/TestText.h"

namespace {

using zvtest::BundleRef;
using zvtest::RuleLogCapture;
using zvtest::Wide;
typedef std::vector<std::pair<int, std::wstring>> LogLines;

// The numbers in the expression are the 1-based positions of the conditions, so this rule hits
// when the path starts with a listed prefix, the signer is not the named one and the size lies in
// 1 to 1048576. With kRow and size 2048, conditions 1, 2 and 3 are true, false and true, and
// "1&&!2&&3" holds. With size 0 the third fails and the rule misses. The level text "50.3" is
// split into level 50 and sublevel 3.
const std::string kAutorunRule =
    R"({"id":1001,"level":5,"enable":true,"description":"autorun script under tmp","expression":"1&&!2&&3",)"
    R"("conds":"[{\"key\":\"imagepath\",\"op\":\"istartwith\",\"val\":\"/tmp/,/var/tmp/\"},)"
    R"({\"key\":\"signer\",\"op\":\"is=\",\"val\":\"Example Signing Ltd\"},)"
    R"({\"key\":\"CS.FILE_SIZE\",\"op\":\"in\",\"val\":\"1~1048576\"}]",)"
    R"("result":"{\"return_levelsublevel\":\"50.3\",\"return_malware\":\"Trojan.Autorun.Sample\"}"})";
// There is no expression and no level here: the single condition decides, and a hit writes only
// the malware name. Tests use the absence of CS.LEVEL to tell this rule's hit from the autorun
// rule's.
const std::string kGroupRule = R"({"id":7,"conds":"[{\"key\":\"groupid\",\"op\":\"=\",\"val\":\"zvid:1\"}]",)"
                               R"("result":"{\"return_malware\":\"Risk/Local.Test\"}"})";
// Satisfies the group rule and, with a fitting size, the autorun rule too. The size is not part of
// the row; FillQuery sets it as a separate bundle property.
const char kRow[] = R"({"groupid":"zvid:1","imagepath":"/tmp/run.sh","signer":""})";

// The summary line a load logs at level 30. The tests compare it whole, so punctuation, spacing
// and the line feed must equal the loader's own text.
std::wstring CountLine(size_t count) {
    return L"本地云规则加载完成， 共有 [" + std::to_wstring(count) + L"],条内容参与检出\n";
}

class LocalRuleLoaderTest : public ::testing::Test {
protected:
    // Returns the wide path that Load takes. Writing again under the same name replaces the
    // content, so a test that needs two files at once has to pass different names.
    std::wstring WriteRules(const std::string& content, const char* name = "localrule.dat") {
        const std::string path = m_dir.Path() + "/" + name;
        zvtest::WriteFile(path, content);
        return Wide(path);
    }

    // Sets exactly two properties. The threaded test relies on that number to recognise a bundle
    // that matching has not touched, so adding a property here means changing its count check as
    // well.
    static void FillQuery(zvtest::TestBundle* bundle, int64_t size = 2048) {
        bundle->SetString("CS.UP_ROW_EXT", kRow);
        bundle->SetInt64("CS.FILE_SIZE", size);
    }

    zvtest::TempDir m_dir;
    RuleLogCapture m_log;
};

// Of the six lines, two become rules and only one is reported. The empty line, "{}" and "x\r" have
// at most two characters and are skipped silently, while "[]\r" has three, is parsed and is
// refused. The carriage return stays part of the line, which is why it shows up inside the logged
// brackets.
TEST_F(LocalRuleLoaderTest, LoadsEveryLineFormAndMatchesFirstHitFirst) {
    // CRLF, a short line, an empty line, a refused line, and a last line
    // without its line feed.
    const std::wstring path = WriteRules(kAutorunRule + "\r\n" + "{}\n" + "\n" + "x\r\n" + "[]\r\n" + kGroupRule);
    CLocalRuleLoader loader;
    ASSERT_TRUE(loader.Load(path.c_str()));
    EXPECT_EQ(loader.RuleCount(), 2u);
    const LogLines lines = m_log.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              (std::pair<int, std::wstring>(35, L"[CloudEngine] 规则格式化失败 [[]\r], 该规则将不参与检出\n")));
    EXPECT_EQ(lines[1], (std::pair<int, std::wstring>(30, CountLine(2))));

    // Both rules would hit this bundle, so the result shows that file order decides and that
    // matching stops at the first hit.
    BundleRef both;
    FillQuery(both.Get());
    EXPECT_EQ(loader.MatchOne(both.Get()), S_OK);
    EXPECT_EQ(both->WString("CS.MALWARE_NAME"), L"Trojan.Autorun.Sample");
    EXPECT_EQ(both->Int32("CS.LEVEL"), 50);
    EXPECT_EQ(both->Int32("CS.SUB_LEVEL"), 3);

    // Size 0 is below the autorun rule's range, so matching goes on to the group rule, which
    // leaves the level unset.
    BundleRef second;
    FillQuery(second.Get(), 0);
    EXPECT_EQ(loader.MatchOne(second.Get()), S_OK);
    EXPECT_EQ(second->WString("CS.MALWARE_NAME"), L"Risk/Local.Test");
    EXPECT_FALSE(second->Has("CS.LEVEL"));

    // A miss also answers S_OK. Callers have to look for CS.MALWARE_NAME to learn whether a rule
    // hit, since the return value only says that matching ran.
    BundleRef none;
    none->SetString("CS.UP_ROW_EXT", R"({"groupid":"zvid:2","imagepath":"/usr/bin/x"})");
    EXPECT_EQ(loader.MatchOne(none.Get()), S_OK);
    EXPECT_FALSE(none->Has("CS.MALWARE_NAME"));
    EXPECT_TRUE(m_log.Take().empty());
}

// The null entry and the bundle without a row stand between two that hit, so a batch that stopped
// at either one would leave the last bundle without a name. The bundle without a row must also
// come out with no property added.
TEST_F(LocalRuleLoaderTest, BatchSkipsNullEntries) {
    CLocalRuleLoader loader;
    ASSERT_TRUE(loader.Load(WriteRules(kGroupRule + "\n").c_str()));
    zvtest::TestBundleArray* array = zvtest::TestBundleArray::Create();
    BundleRef first;
    BundleRef last;
    BundleRef noRow;
    FillQuery(first.Get());
    FillQuery(last.Get());
    array->Add(first.Get());
    array->Add(nullptr);
    array->Add(noRow.Get());
    array->Add(last.Get());
    EXPECT_EQ(loader.MatchBatch(array), S_OK);
    EXPECT_EQ(first->WString("CS.MALWARE_NAME"), L"Risk/Local.Test");
    EXPECT_EQ(last->WString("CS.MALWARE_NAME"), L"Risk/Local.Test");
    EXPECT_EQ(noRow->Count(), 0u);
    array->Release();
}

// The program's own bundles in the in-test array.
TEST_F(LocalRuleLoaderTest, BatchOverProgramBundles) {
    CLocalRuleLoader loader;
    ASSERT_TRUE(loader.Load(WriteRules(kAutorunRule + "\r\n" + kGroupRule + "\r\n").c_str()));
    zvtest::TestBundleArray* array = zvtest::TestBundleArray::Create();
    std::vector<Base::CSmartPtr<IASBundle>> bundles(2);
    // CreateBundle hands over a reference and Attach takes it without adding another. Index 0 gets
    // a size the autorun rule accepts and index 1 gets 0, so each bundle is hit by a different
    // rule.
    for (size_t i = 0; i < bundles.size(); ++i) {
        IASBundle* raw = nullptr;
        ASSERT_EQ(CreateBundle(&raw), S_OK);
        bundles[i].Attach(raw);
        bundles[i]->SetString("CS.UP_ROW_EXT", kRow);
        bundles[i]->SetInt64("CS.FILE_SIZE", i == 0 ? 2048 : 0);
        array->Add(raw);
    }
    EXPECT_EQ(loader.MatchBatch(array), S_OK);
    // The verdicts are read after the array is gone, which works because they are written into the
    // bundles themselves and the vector still holds those.
    array->Release();
    EXPECT_EQ(ReadBundleInt32(bundles[0].Get(), "CS.LEVEL", -9), 50);
    EXPECT_EQ(ReadBundleInt32(bundles[0].Get(), "CS.SUB_LEVEL", -9), 3);
    EXPECT_EQ(ReadBundleWString(bundles[0].Get(), "CS.MALWARE_NAME", L""), L"Trojan.Autorun.Sample");
    // The default of -9 is no level a rule here produces, so getting it back means the property
    // was never set.
    EXPECT_EQ(ReadBundleInt32(bundles[1].Get(), "CS.LEVEL", -9), -9);
    EXPECT_EQ(ReadBundleWString(bundles[1].Get(), "CS.MALWARE_NAME", L""), L"Risk/Local.Test");
}

// The cloud service's own bundles and array, as the cloud scanner hands them in.
TEST_F(LocalRuleLoaderTest, BatchOverTheCloudServiceBundles) {
    CLocalRuleLoader loader;
    ASSERT_TRUE(loader.Load(WriteRules(kAutorunRule + "\n" + kGroupRule + "\n").c_str()));
    // Declared before the array and the bundles, so it is destroyed after them and the module's
    // creator outlives the objects it made.
    CModuleObjectCreator cloud(L"module.cloudservice");
    ASSERT_TRUE(cloud.IsValid());
    Base::CSmartPtr<IASBundleArray> array = cloud.CreateObject<IASBundleArray>();
    ASSERT_TRUE(array);
    std::vector<Base::CSmartPtr<IASBundle>> bundles(3);
    for (size_t i = 0; i < bundles.size(); ++i) {
        IASBundle* raw = nullptr;
        ASSERT_EQ(cloud.Create(&CLSID_CSBundle, reinterpret_cast<void**>(&raw)), S_OK);
        bundles[i].Attach(raw);
        bundles[i]->SetString("CS.UP_ROW_EXT", kRow);
        bundles[i]->SetInt64("CS.FILE_SIZE", i == 1 ? 0 : 2048);
        ASSERT_EQ(array->Add(bundles[i].Get()), S_OK);
    }
    EXPECT_EQ(loader.MatchBatch(array.Get()), S_OK);
    const wchar_t* expected[] = {L"Trojan.Autorun.Sample", L"Risk/Local.Test", L"Trojan.Autorun.Sample"};
    for (size_t i = 0; i < bundles.size(); ++i) {
        wchar_t name[64] = {};
        // The size goes in as bytes, not characters, hence sizeof and not the element count.
        uint32_t size = sizeof(name);
        ASSERT_EQ(bundles[i]->GetWString("CS.MALWARE_NAME", name, &size), S_OK);
        EXPECT_STREQ(name, expected[i]);
        int32_t level = 0;
        EXPECT_EQ(bundles[i]->GetInt32("CS.LEVEL", &level), i == 1 ? E_PROP_NOTFOUND : S_OK);
    }
}

// No rules are loaded here, yet the answer is E_INVALIDARG and not E_ZV_FAIL, and nothing is
// logged. The argument check therefore has to come before the check for an empty rule list.
TEST_F(LocalRuleLoaderTest, NullArgumentsAreRefusedWithoutLog) {
    CLocalRuleLoader loader;
    EXPECT_EQ(loader.MatchOne(nullptr), E_INVALIDARG);
    EXPECT_EQ(loader.MatchBatch(nullptr), E_INVALIDARG);
    EXPECT_TRUE(m_log.Take().empty());
}

// Both lines are refused, which gives two refusal lines followed by a summary with count 0. A file
// that yields no rule counts as a failed load, so the loader stays unloaded and can be tried
// again.
TEST_F(LocalRuleLoaderTest, WithoutRulesMatchingAnswersMinusOneAfterADebugLine) {
    const std::wstring path = WriteRules("[1]\n{\"id\":1}\n");
    CLocalRuleLoader loader;
    EXPECT_FALSE(loader.Load(path.c_str()));
    EXPECT_FALSE(loader.IsLoaded());
    LogLines lines = m_log.Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], (std::pair<int, std::wstring>(30, CountLine(0))));

    BundleRef bundle;
    FillQuery(bundle.Get());
    zvtest::TestBundleArray* array = zvtest::TestBundleArray::Create();
    array->Add(bundle.Get());
    // An empty rule list is an error, unlike a miss, which answers S_OK. The single and the batch
    // call each log their own text at level 25.
    EXPECT_EQ(loader.MatchOne(bundle.Get()), E_ZV_FAIL);
    EXPECT_EQ(loader.MatchBatch(array), E_ZV_FAIL);
    array->Release();
    lines = m_log.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::pair<int, std::wstring>(
                            25, L"[CloudEngine] 本地云规则单个匹配时，规则列表为空，将不能命中任何本地规则\n")));
    EXPECT_EQ(lines[1], (std::pair<int, std::wstring>(
                            25, L"[CloudEngine] 本地云规则批量匹配时，规则列表为空，将不能命中任何本地规则\n")));

    // Not loaded: a later load reads again.
    zvtest::WriteFile(m_dir.Path() + "/localrule.dat", kGroupRule);
    EXPECT_TRUE(loader.Load(path.c_str()));
    EXPECT_EQ(loader.RuleCount(), 1u);
}

TEST_F(LocalRuleLoaderTest, FilesThatCannotBeReadAreLoggedWithTheirPath) {
    const std::wstring missing = Wide(m_dir.Path() + "/nosuch.dat");
    const std::wstring empty = WriteRules("", "empty.dat");
    const std::string hugePath = m_dir.Path() + "/huge.dat";
    // The comma expression creates the file first and then yields its path. It is extended to
    // 268435457 bytes, one more than 256 MiB, without writing any data. Such a file is reported as
    // one that could not be opened, as is a directory, while an empty file has a message of its
    // own.
    ASSERT_EQ(truncate((zvtest::WriteFile(hugePath, ""), hugePath.c_str()), (256ll << 20) + 1), 0);
    const std::wstring huge = Wide(hugePath);
    struct Case {
        std::wstring path;
        const wchar_t* prefix;
    };
    const Case cases[] = {
        {missing, L"[CloudEngine] 打开本地规则文件失败 ["},
        {Wide(m_dir.Path()), L"[CloudEngine] 打开本地规则文件失败 ["},
        {huge, L"[CloudEngine] 打开本地规则文件失败 ["},
        {empty, L"[CloudEngine] 打开本地规则文件大小为0 ["},
    };
    for (const Case& c : cases) {
        CLocalRuleLoader loader;
        EXPECT_FALSE(loader.Load(c.path.c_str()));
        const LogLines lines = m_log.Take();
        ASSERT_EQ(lines.size(), 1u) << std::string(c.path.begin(), c.path.end());
        EXPECT_EQ(lines[0], (std::pair<int, std::wstring>(30, c.prefix + c.path + L"], 本地云规则将得不到执行\n")));
    }
}

// Through the stand-in base module: the lines reach its log service with their
// levels (the SDK root's threshold is 30), and a missing safe file loader is a
// file that cannot be opened.
TEST_F(LocalRuleLoaderTest, LinesReachTheLogServiceAndTheLoaderIsTheBaseModules) {
    typedef long (*Control)(const char*, long);
    typedef long (*LineReader)(long, char*, long);
    CModuleObjectCreator base(L"module.base");
    ASSERT_TRUE(base.IsValid());
    const Control control = zvtest::SdkControl<Control>("modules/libbase.so", "zvsdk_base_control");
    const LineReader lineAt = zvtest::SdkControl<LineReader>("modules/libbase.so", "zvsdk_base_log_line");
    ASSERT_NE(control, nullptr);
    ASSERT_NE(lineAt, nullptr);
    // Reads the service's lines and then clears them, so each call returns just what was logged
    // since the last one.
    auto journal = [&] {
        std::vector<std::pair<long, std::string>> lines;
        for (long i = 0; i < control("log_count", 0); ++i) {
            char text[2048];
            const long level = lineAt(i, text, sizeof(text));
            lines.emplace_back(level, text);
        }
        control("log_clear", 0);
        return lines;
    };
    control("log_clear", 0);

    const std::wstring path = WriteRules("[1]\n" + kGroupRule);
    {
        CLocalRuleLoader loader;
        ASSERT_TRUE(loader.Load(path.c_str()));
        BundleRef empty;
        // This loader has no rules, so it logs at level 25. That is below the threshold of 30, and
        // the expected list therefore holds only the two lines of the load above.
        CLocalRuleLoader().MatchOne(empty.Get());  // a debug line, under the threshold
    }
    const std::vector<std::pair<long, std::string>> expected = {
        {35, "[CloudEngine] 规则格式化失败 [[1]], 该规则将不参与检出\n"},
        {30, "本地云规则加载完成， 共有 [1],条内容参与检出\n"},
    };
    EXPECT_EQ(journal(), expected);

    // A fresh loader is needed because a loaded one would answer true without touching the file.
    // Two lines are expected: the failed interface request at 35, then the usual open failure at
    // 30. The setting must go back to 0 before the last load, which also shows that the same
    // loader recovers from the failure.
    control("missing", 128);
    CLocalRuleLoader loader;
    EXPECT_FALSE(loader.Load(path.c_str()));
    control("missing", 0);
    const std::string shown(path.begin(), path.end());
    const std::vector<std::pair<long, std::string>> missing = {
        {35, "获取 ISafeFileLoaderPtr 接口失败\n"},
        {30, "[CloudEngine] 打开本地规则文件失败 [" + shown + "], 本地云规则将得不到执行\n"},
    };
    EXPECT_EQ(journal(), missing);
    EXPECT_TRUE(loader.Load(path.c_str()));
    m_log.Take();
}

// Once rules are in, Load answers true without looking at the path, even one that does not exist.
// The count stays 1 and the single log line is the first load's summary, so other rules need a new
// loader.
TEST_F(LocalRuleLoaderTest, SecondLoadKeepsTheFirstRules) {
    CLocalRuleLoader loader;
    ASSERT_TRUE(loader.Load(WriteRules(kGroupRule, "a.dat").c_str()));
    EXPECT_TRUE(loader.Load(WriteRules(kAutorunRule + "\n" + kAutorunRule, "b.dat").c_str()));
    EXPECT_TRUE(loader.Load(L"/no/such/file"));
    EXPECT_EQ(loader.RuleCount(), 1u);
    EXPECT_EQ(m_log.Take().size(), 1u);
}

// Identical rules are not merged, so the count shows how often the file was read: a second pass
// would give 4000 rules or a second summary line. The thread that does not read must still answer
// true.
TEST_F(LocalRuleLoaderTest, ConcurrentLoadsReadTheFileOnce) {
    std::string content;
    for (int i = 0; i < 2000; ++i) content += kGroupRule + "\n";
    const std::wstring path = WriteRules(content);
    CLocalRuleLoader loader;
    bool results[2] = {false, false};
    std::thread first([&] { results[0] = loader.Load(path.c_str()); });
    std::thread second([&] { results[1] = loader.Load(path.c_str()); });
    first.join();
    second.join();
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_EQ(loader.RuleCount(), 2000u);
    const LogLines lines = m_log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, CountLine(2000));
}

// Every answer a matcher gets while another thread loads is whole: -1 with
// the bundle untouched before the rules are published, else the verdict of
// the first hitting rule, which stands after many rules that do not hit (a
// list seen half-built answers 0 without a verdict). Each matcher goes on
// until it has had a hit after the load returned (or for a bounded number of
// rounds after that).
TEST_F(LocalRuleLoaderTest, MatchingRunsOnSeveralThreadsWhileAnotherLoads) {
    std::string content;
    for (int i = 0; i < 500; ++i) {
        // The filler rules ask for zvid:100 to zvid:599 while the row has zvid:1, so none hits and
        // the autorun rule is reached only as number 501.
        content += R"({"id":1,"conds":"[{\"key\":\"groupid\",\"op\":\"=\",\"val\":\"zvid:)" + std::to_string(100 + i) +
                   R"(\"}]","result":"{\"return_malware\":\"Miss\"}"})" + "\n";
    }
    const std::wstring path = WriteRules(content + kAutorunRule + "\n" + kGroupRule + "\n");
    CLocalRuleLoader loader;
    std::atomic<bool> loadReturned{false};
    std::atomic<int> partial{0};
    constexpr int kThreads = 4;
    constexpr int kRoundsAfterLoad = 1000;
    bool hitAfterLoad[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int after = 0; after < kRoundsAfterLoad && !hitAfterLoad[t];) {
                // Read before matching, so true guarantees that the load had finished when
                // MatchOne began. Read afterwards, a correct -1 from just before the rules
                // appeared could be counted as partial.
                const bool returned = loadReturned.load();
                if (returned) ++after;
                BundleRef bundle;
                FillQuery(bundle.Get());
                const HRESULT answer = loader.MatchOne(bundle.Get());
                // Count 2 means only the properties from FillQuery are present. Once the load has
                // returned, -1 is no longer accepted and falls through to the partial counter.
                if (answer == E_ZV_FAIL && !returned && bundle->Count() == 2) continue;
                if (answer == S_OK && bundle->WString("CS.MALWARE_NAME") == L"Trojan.Autorun.Sample" &&
                    bundle->Int32("CS.LEVEL") == 50 && bundle->Int32("CS.SUB_LEVEL") == 3) {
                    hitAfterLoad[t] = returned;
                    continue;
                }
                ++partial;
            }
        });
    }
    // EXPECT and not ASSERT: an early return would destroy joinable threads and end the process.
    // If the load fails, the flag is still set and each matcher stops after its 1000 rounds.
    EXPECT_TRUE(loader.Load(path.c_str()));
    loadReturned = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(partial.load(), 0) << "answers that were neither -1 before the load nor the whole verdict";
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(hitAfterLoad[t]) << "matcher " << t;
    EXPECT_EQ(loader.RuleCount(), 502u);
}

}  // namespace
