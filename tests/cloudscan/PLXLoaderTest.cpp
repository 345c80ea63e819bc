// The cloud-service loader against the stand-in cloud-service module, loaded
// the real way (CPublicHelper, the path service and the safe loader of the
// stand-in base module): load steps, Init codes, options, identity, batches.
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <set>
#include <thread>

#include "CloudServiceHarness.h"
#include "LoaderTestSupport.h"
#include "cloudscan/PLXLoader.h"
#include "foundation/ModuleServices.h"

namespace fs = boost::filesystem;

namespace {

// Debug lines are dropped at the root's log level (30); this program reads its
// log settings from a directory of its own that lets them through.
struct DebugLogSettings {
    // The settings file lies in this directory and the log directory, which the environment
    // variable names, is a subdirectory of it. As a member it exists as long as the global object
    // does.
    zvtest::TempDir dir;
    DebugLogSettings() {
        ::mkdir((dir.Path() + "/log").c_str(), 0755);
        // Equal to kLevelDebug, so debug lines are kept; FailedQueriesAreLogged depends on seeing
        // them.
        zvtest::WriteFile(dir.Path() + "/zvlog.dat", "log_level=25\n");
        ::setenv("ZVSDK_BASE_LOG_DIR", (dir.Path() + "/log").c_str(), 1);
    }
};
// A global, so that its constructor sets the variable before main starts and thus before a test
// loads the base module.
const DebugLogSettings g_debugLogSettings;

// Larger numbers are more severe. These must match the levels the log service stores, because the
// tests compare them exactly.
constexpr long kLevelDebug = 25;
constexpr long kLevelInfo = 30;
constexpr long kLevelError = 35;
constexpr HRESULT kFailCode = static_cast<HRESULT>(0x8007000Eu);  // shows lower-case digits

// Empty also when the base module is not loaded, so a check for "no lines" means something only
// after the SetUp below has loaded it.
std::vector<cltest::LogLine> Lines() { return cltest::LogLines(zvtest::SdkDir()); }

// Compares the whole text, including the newline at its end; part of a line does not count as
// found.
bool HasLine(long level, const std::string& text) {
    for (const cltest::LogLine& line : Lines()) {
        if (line.level == level && line.text == text) return true;
    }
    return false;
}

// Journal entries of one kind ("init", "option", "batch", ...), split on tabs.
std::vector<std::vector<std::string>> Entries(const std::string& kind) {
    // The journal escapes tabs within values, so every tab found here separates fields: an entry
    // of the form "option", key, value gives three.
    std::vector<std::vector<std::string>> found;
    for (const std::string& entry : cstest::Journal()) {
        std::vector<std::string> fields;
        size_t at = 0;
        while (true) {
            const size_t tab = entry.find('\t', at);
            // The last field has no tab behind it and runs to the end of the entry; after a
            // trailing tab it is an empty field and not a missing one.
            fields.push_back(entry.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // fields[0] exists even for an empty entry, as the loop above adds a field before it can
        // stop.
        if (fields[0] == kind) found.push_back(fields);
    }
    return found;
}

// A missing key gives -99999, so the values used by the tests (12 and -7) cannot be mistaken for
// it.
int64_t Int64Of(IASBundle* b, const char* key) {
    int64_t v = 0;
    return b->GetInt64(key, &v) == S_OK ? v : -99999;
}

// All five keys the loader stamps for the identity. One that is added to the loader but not here
// would escape the checks that no identity was sent.
const std::vector<std::string> kIdentityKeys = {"CS.ASSET_ID", "CS.ASSET_OID", "CS.CLIENT_ID", "CS.MID",
                                                "CS.SKIP_FILLFILEINFO"};

// One key is enough for true, so a partly stamped bundle fails the tests that expect none.
bool HasAnyIdentityKey(IASBundle* b) {
    for (const std::string& key : cstest::KeysOf(b)) {
        for (const std::string& identity : kIdentityKeys) {
            if (key == identity) return true;
        }
    }
    return false;
}

// Gives each test a new loader that has not loaded anything yet, with an empty log. Tests that
// need both queries call Ready first.
class LoaderTest : public cstest::CloudModuleTest {
protected:
    void SetUp() override {
        cstest::CloudModuleTest::SetUp();
        // The log is read through the loaded base module; if that were missing, ClearLog and Lines
        // would quietly do nothing.
        ASSERT_TRUE(CModuleObjectCreator(L"module.base").IsValid());
        m_loader.reset(new CPLXLoader());
        // Last, so that no line written while setting up is counted by a test.
        cltest::ClearLog(zvtest::SdkDir());
    }

    // Loaded, and both queries ready.
    void Ready() {
        // A failing ASSERT in a helper leaves the helper and not the test, which then goes on with
        // queries that are not ready.
        ASSERT_TRUE(m_loader->Load(L"eng"));
        Base::CSmartPtr<IASBundle> config = Config();
        ASSERT_EQ(S_OK, m_loader->InitRuleQuery(config.Get()));
        // The two successful Init calls each write an INFO line, so a test that counts lines has
        // to clear the log after Ready.
        ASSERT_EQ(S_OK, m_loader->InitHashQuery(config.Get()));
    }

    Base::CSmartPtr<IASBundle> Config() {
        Base::CSmartPtr<IASBundle> config = cstest::NewBundle();
        config->SetInt32("CS.TIMEOUT_MILISECONDS", 1000);
        config->SetString("CS.PRODUCT", "morvalen");
        return config;
    }

    // Takes the bundle from the loader and not from the module directly, so it needs a successful
    // Load before; otherwise the expectation fails and an empty pointer is returned.
    Base::CSmartPtr<IASBundle> Item(int index) {
        Base::CSmartPtr<IASBundle> item;
        EXPECT_EQ(S_OK, m_loader->CreateBundle(&item));
        if (item) item->SetInt32("scan_item_index", index);
        return item;
    }

    Base::CSmartPtr<IASBundleArray> Batch(int count) {
        Base::CSmartPtr<IASBundleArray> array;
        EXPECT_EQ(S_OK, m_loader->CreateBundleArray(&array));
        // The pointer returned by Item is gone at the end of this statement. From then on the
        // array holds the bundle, and the tests read it back with GetItem.
        for (int i = 0; i < count && array; ++i) array->Add(Item(i).Get());
        return array;
    }

    // A null argument leaves that part of the identity as it is, which lets a test fill in the
    // parts one after the other.
    void SetIdentity(const wchar_t* client, const wchar_t* mid, const wchar_t* id, const wchar_t* oid) {
        if (client != nullptr) {
            EXPECT_EQ(S_OK, m_loader->SetOption(L"scanner_opt_plx_cloudqueryclientid", client));
        }
        if (mid != nullptr) {
            EXPECT_EQ(S_OK, m_loader->SetOption(L"scanner_opt_plx_cloudquerymid", mid));
        }
        if (id != nullptr) {
            EXPECT_EQ(S_OK, m_loader->SetOption(L"scanner_assertId", id));
        }
        if (oid != nullptr) {
            EXPECT_EQ(S_OK, m_loader->SetOption(L"scanner_assertOid", oid));
        }
    }

    // Held by pointer so that table tests can replace it with a new loader for each case.
    std::unique_ptr<CPLXLoader> m_loader;
};

// Separates two kinds of refusal: a null argument gives E_INVALIDARG even before Load, while a
// valid one gives E_ZV_FAIL as there is no module to ask.
TEST_F(LoaderTest, BeforeLoadEveryServiceAnswersMinusOne) {
    Base::CSmartPtr<IASBundle> bundle;
    EXPECT_EQ(E_ZV_FAIL, m_loader->CreateBundle(&bundle));
    Base::CSmartPtr<IASBundleArray> array;
    EXPECT_EQ(E_ZV_FAIL, m_loader->CreateBundleArray(&array));
    EXPECT_TRUE(Lines().empty()) << "bundle creation writes no line";

    EXPECT_EQ(E_INVALIDARG, m_loader->InitHashQuery(nullptr));
    EXPECT_EQ(E_INVALIDARG, m_loader->InitRuleQuery(nullptr));
    EXPECT_TRUE(Lines().empty()) << "a null bundle writes no line";

    Base::CSmartPtr<IASBundle> config = Config();
    // A valid config without a module is an error worth a line, and hash and rule have a text of
    // their own.
    EXPECT_EQ(E_ZV_FAIL, m_loader->InitHashQuery(config.Get()));
    EXPECT_EQ(E_ZV_FAIL, m_loader->InitRuleQuery(config.Get()));
    EXPECT_TRUE(
        HasLine(kLevelError, "[CloudEngine] 初始化Hash云查接口时错误，云服务模块没有加载，扫描器将不能正常工作... \n"));
    EXPECT_TRUE(HasLine(kLevelError,
                        "[CloudEngine] 初始化云规则接口时错误，云服务模块没有加载，云规则查询将不能正常工作... \n"));

    // The loader cannot make an array before Load, so the test brings its own.
    cstest::TestArray items;
    items.Add(config.Get());
    EXPECT_EQ(E_ZV_FAIL, m_loader->QueryHashBatch(&items));
    EXPECT_EQ(E_ZV_FAIL, m_loader->QueryRuleBatch(&items));
    EXPECT_EQ(E_ZV_FAIL, m_loader->QueryHash(config.Get()));
    EXPECT_EQ(E_ZV_FAIL, m_loader->QueryRule(config.Get()));
    EXPECT_EQ(E_INVALIDARG, m_loader->QueryHashBatch(nullptr));
    EXPECT_EQ(E_INVALIDARG, m_loader->QueryRuleBatch(nullptr));
    EXPECT_EQ(E_INVALIDARG, m_loader->QueryHash(nullptr));
    EXPECT_EQ(E_INVALIDARG, m_loader->QueryRule(nullptr));
    EXPECT_EQ(2u, Lines().size()) << "only the two Init calls log";
    // None of the refused calls may have reached the module.
    EXPECT_EQ(0, cstest::Control("inits"));
}

TEST_F(LoaderTest, LoadFormsTheDirectoryOnceAndIsNotRepeated) {
    ASSERT_TRUE(m_loader->Load(L"eng"));
    EXPECT_TRUE(m_loader->IsLoaded());
    // The engine path is appended to the module directory with a slash at the end: "eng" becomes
    // "<module dir>eng/".
    const std::wstring expected = std::wstring(CPublicHelper::Instance()->GetModuleDir()) + L"eng/";
    EXPECT_EQ(expected, m_loader->GetDirectory());
    // The second call answers true because the loader is already loaded; its argument is ignored.
    EXPECT_TRUE(m_loader->Load(L"other"));
    EXPECT_EQ(expected, m_loader->GetDirectory()) << "a second load changes nothing";
    EXPECT_TRUE(Lines().empty());

    Base::CSmartPtr<IASBundle> bundle;
    EXPECT_EQ(S_OK, m_loader->CreateBundle(&bundle));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(S_OK, bundle->SetInt32("k", 1)) << "the module's bundle in the IASBundle layout";
    // CreateObject checks its out pointer, so a null one is refused instead of being written
    // through.
    EXPECT_EQ(E_INVALIDARG, m_loader->CreateObject(CLSID_CSBundle, nullptr));
}

// Eight threads call Load on the same loader without a gate. All must get true, and the module
// must have gone through the safe loader a single time.
TEST_F(LoaderTest, ConcurrentLoadsLoadTheModuleOnce) {
    auto base = zvtest::SdkControl<cltest::Control>("modules/libbase.so", "zvsdk_base_control");
    ASSERT_NE(nullptr, base);
    // The counter belongs to the base module, which stays loaded over several tests, so the
    // difference is checked and not the value.
    const long before = base("safe_loader_calls", 0);
    std::atomic<int> loaded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (m_loader->Load(L"eng")) ++loaded;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(8, loaded.load());
    EXPECT_EQ(before + 1, base("safe_loader_calls", 0));
}

// One outcome of the first Init call: which query, which knob makes it fail, and the code, level
// and full text that must result.
struct InitCase {
    const char* name;
    const char* knob;  // nullptr: no knob
    long knobValue;
    bool hash;  // else the rule query
    HRESULT code;
    long level;
    std::string line;
};

// Each Init outcome: its code and line; a query whose Init failed is not
// asked (the batch answers -1) until a later Init succeeds.
TEST_F(LoaderTest, InitCodesLogLinesAndRetry) {
    // Knob value 4 or 1 hits the hash query and 8 or 2 the rule query, so in each failing case
    // bundles and arrays can still be created for the batch.
    const std::vector<InitCase> cases = {
        {"hash made", nullptr, 0, true, S_OK, kLevelInfo, "[CloudEngine] 初始化Hash云查接口成功\n"},
        {"rule made", nullptr, 0, false, S_OK, kLevelInfo, "[CloudEngine] 初始化云规则接口成功\n"},
        {"hash not created", "fail_class", 4, true, kFailCode, kLevelError,
         "[CloudEngine] 创建Hash云查接口失败，扫描器将不能正常工作... \n"},
        {"rule not created", "fail_class", 8, false, kFailCode, kLevelError,
         "[CloudEngine] 创建云规则接口失败，云规则查询将不能正常工作... \n"},
        {"hash Init fails", "fail_init", 1, true, kFailCode, kLevelError,
         "[CloudEngine] 初始化Hash云查接口失败，扫描器将不能正常工作，zor.errorcode = 0x8007000e\n"},
        {"rule Init fails", "fail_init", 2, false, kFailCode, kLevelError,
         "[CloudEngine] 初始化云规则接口失败，云规则查询将不能正常工作，zor.errorcode = 0x8007000e\n"},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        cstest::Control("reset");
        // Has to follow the reset, which would put the default code back.
        cstest::Control("fail_code", kFailCode);
        // A loader whose query is ready answers Init at once, so without a new one the later cases
        // would not reach the failing step.
        m_loader.reset(new CPLXLoader());
        ASSERT_TRUE(m_loader->Load(L"eng"));
        // Cleared after Load, so that the single line expected below can come only from the Init
        // call.
        cltest::ClearLog(zvtest::SdkDir());
        // Set after Load as well, so that it acts on the Init step under test.
        if (c.knob != nullptr) cstest::Control(c.knob, c.knobValue);

        Base::CSmartPtr<IASBundle> config = Config();
        auto init = [&] {
            return c.hash ? m_loader->InitHashQuery(config.Get()) : m_loader->InitRuleQuery(config.Get());
        };
        auto batch = [&](IASBundleArray* a) {
            return c.hash ? m_loader->QueryHashBatch(a) : m_loader->QueryRuleBatch(a);
        };
        EXPECT_EQ(c.code, init());
        const std::vector<cltest::LogLine> lines = Lines();
        // ASSERT, because lines[0] is read next and would not exist in an empty list.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.level, lines[0].level);
        EXPECT_EQ(c.line, lines[0].text);

        Base::CSmartPtr<IASBundleArray> items = Batch(1);
        if (FAILED(c.code)) {
            // The batch answers E_ZV_FAIL and not the code of the failed Init, and the counter
            // below shows that the module was not asked.
            EXPECT_EQ(E_ZV_FAIL, batch(items.Get())) << "no query while Init has not succeeded";
            EXPECT_EQ(0, cstest::Control("batches"));
            // The failing cases all have a knob, so the name is not null here.
            cstest::Control(c.knob, 0);
            EXPECT_EQ(S_OK, init()) << "a later Init tries again";
        }
        EXPECT_EQ(S_OK, batch(items.Get()));
        EXPECT_EQ(1, cstest::Control("batches"));
        // Remembers the count, since it differs between the cases: a failed Init that reached the
        // module has been counted as well.
        const long inits = cstest::Control("inits");
        EXPECT_EQ(S_OK, init()) << "ready: answered at once";
        EXPECT_EQ(inits, cstest::Control("inits")) << "and no new object is made";
    }
}

// Follows options through three stages: stored before Load and before Init, applied after the hash
// query's first successful Init, and passed on directly from then on.
TEST_F(LoaderTest, OptionsSetBeforeTheHashQueryAreAppliedAfterItsInit) {
    // "c1" must not appear in the journal: it is replaced by "c2" before there is a query to
    // receive it.
    EXPECT_EQ(S_OK, m_loader->SetOption(L"scanner_opt_plx_combo", L"c1")) << "before Load";
    ASSERT_TRUE(m_loader->Load(L"eng"));
    EXPECT_EQ(S_OK, m_loader->SetOption(L"scanner_opt_plx_product", L"产品"));
    EXPECT_EQ(S_OK, m_loader->SetOption(L"scanner_opt_plx_combo", L"c2")) << "the last value wins";
    // Unknown keys are answered with S_OK and not passed on; the expected list below has no entry
    // for this one or for the upper-case key.
    EXPECT_EQ(S_OK, m_loader->SetOption(L"ZvControlState", L"1")) << "not an option of the service";
    EXPECT_EQ(S_OK, m_loader->SetOption(L"SCANNER_OPT_PLX_COMBO", L"upper")) << "keys are case-sensitive";
    EXPECT_EQ(E_INVALIDARG, m_loader->SetOption(nullptr, L"x"));
    EXPECT_EQ(E_INVALIDARG, m_loader->SetOption(L"scanner_opt_plx_combo", nullptr));

    Base::CSmartPtr<IASBundle> config = Config();
    // The failed attempt must not use up the stored options, which have to be there for the second
    // Init.
    cstest::Control("fail_init", 1);
    EXPECT_NE(S_OK, m_loader->InitHashQuery(config.Get()));
    EXPECT_TRUE(Entries("option").empty()) << "nothing reaches a query whose Init failed";
    cstest::Control("fail_init", 0);
    ASSERT_EQ(S_OK, m_loader->InitHashQuery(config.Get()));

    EXPECT_EQ(S_OK, m_loader->SetOption(L"scanner_opt_plx_cloudquery_addr", L"cloud.example:443"));
    EXPECT_EQ(S_OK, m_loader->SetOption(L"scanner_opt_plx_cloudquery_certpath", L"/etc/ca.pem"));
    // Passed on as text, with the space and the "x" intact; the loader does not turn it into a
    // number.
    EXPECT_EQ(S_OK, m_loader->SetOption(L"scanner_opt_plx_cloudquerytimeout", L" 30x"));

    // Init entries up to their kind; option entries in full.
    std::vector<std::string> got;
    for (const std::string& entry : cstest::Journal()) {
        // Cuts an "init" entry at its second tab, which drops the code and the configuration. The
        // search starts at 5, just behind the first tab.
        got.push_back(entry.compare(0, 5, "init\t") == 0 ? entry.substr(0, entry.find('\t', 5)) : entry);
    }
    // The two "init" lines are the failed and the successful attempt. Both stored options follow
    // the second, once each, and then the three later ones in the order of the calls.
    const std::vector<std::string> expected = {
        "init\thash",
        "init\thash",
        "option\tCS.COMBO\tc2",
        "option\tCS.PRODUCT\t产品",
        "option\tCS.CLOUDQUERY_ADDR\tcloud.example:443",
        "option\tCS.CLOUDQUERY_CERT_FILEPATH\t/etc/ca.pem",
        "option\tCS.TIMEOUT_MILISECONDS\t 30x",
    };
    EXPECT_EQ(expected, got);
}

// The identity consists of client id, mid and the two asset ids. It is stamped on hash queries
// once all four are known, and rule queries do not carry it.
TEST_F(LoaderTest, IdentityOnlyOnHashQueriesAndOnlyWhenComplete) {
    SetIdentity(L"client-1", nullptr, L"12", L"-7");  // before Load: kept
    Ready();

    // Three of the four parts are set here, and yet no key at all may be sent, not even those
    // already known.
    Base::CSmartPtr<IASBundleArray> incomplete = Batch(2);
    ASSERT_EQ(S_OK, m_loader->QueryHashBatch(incomplete.Get()));
    EXPECT_FALSE(HasAnyIdentityKey(incomplete->GetItem(0))) << "no mid yet";
    EXPECT_FALSE(m_loader->HasIdentity());

    // Adding the last part takes effect on the next query; no new Init is needed.
    SetIdentity(nullptr, L"机器", nullptr, nullptr);
    EXPECT_TRUE(m_loader->HasIdentity());
    Base::CSmartPtr<IASBundleArray> hash = Batch(3);
    ASSERT_EQ(S_OK, m_loader->QueryHashBatch(hash.Get()));
    for (uint32_t i = 0; i < hash->GetCount(); ++i) {
        IASBundle* b = hash->GetItem(i);
        // The ids were set as the text "12" and "-7" and arrive as 64-bit numbers, the negative
        // one included.
        EXPECT_EQ(12, Int64Of(b, "CS.ASSET_ID"));
        EXPECT_EQ(-7, Int64Of(b, "CS.ASSET_OID"));
        EXPECT_EQ("client-1", cstest::StringOf(b, "CS.CLIENT_ID"));
        // Set as a wide string and sent as UTF-8.
        EXPECT_EQ("机器", cstest::StringOf(b, "CS.MID"));
        EXPECT_EQ(1, cstest::Int32Of(b, "CS.SKIP_FILLFILEINFO"));
        // Stamping adds keys to the caller's bundle and must leave its own index alone.
        EXPECT_EQ(static_cast<int32_t>(i), cstest::Int32Of(b, "scan_item_index"));
    }
    Base::CSmartPtr<IASBundle> single = Item(9);
    ASSERT_EQ(S_OK, m_loader->QueryHash(single.Get()));
    EXPECT_EQ("client-1", cstest::StringOf(single.Get(), "CS.CLIENT_ID"));

    // Checked after the identity is complete, so a missing key here is not explained by a missing
    // part.
    Base::CSmartPtr<IASBundleArray> rule = Batch(2);
    ASSERT_EQ(S_OK, m_loader->QueryRuleBatch(rule.Get()));
    EXPECT_FALSE(HasAnyIdentityKey(rule->GetItem(0)));
    EXPECT_FALSE(HasAnyIdentityKey(rule->GetItem(1)));
    Base::CSmartPtr<IASBundle> ruleSingle = Item(9);
    ASSERT_EQ(S_OK, m_loader->QueryRule(ruleSingle.Get()));
    EXPECT_FALSE(HasAnyIdentityKey(ruleSingle.Get()));

    // Null items are passed over; an empty array runs no iteration.
    cstest::TestArray withNull;
    Base::CSmartPtr<IASBundle> real = Item(0);
    withNull.Add(nullptr);
    withNull.Add(real.Get());
    // The real item stands behind the null one, so this also shows that the loop goes on after a
    // null instead of stopping.
    EXPECT_EQ(S_OK, m_loader->QueryHashBatch(&withNull));
    EXPECT_EQ(12, Int64Of(real.Get(), "CS.ASSET_ID"));
    cstest::TestArray empty;
    EXPECT_EQ(S_OK, m_loader->QueryHashBatch(&empty));
}

// Goes through what counts as a number: leading space and trailing text are accepted, while no
// digits, an empty text and a value beyond 64 bits are refused.
TEST_F(LoaderTest, AssetIdsThatAreNotNumbersAreRefused) {
    struct Case {
        const wchar_t* value;
        HRESULT code;
        // -1 is what an id holds before it is set, so a refused value leaves it unset.
        int64_t stored;
    } cases[] = {
        {L"abc", E_INVALIDARG, -1},
        {L"", E_INVALIDARG, -1},
        {L"99999999999999999999", E_INVALIDARG, -1},
        {L" 42tail", S_OK, 42},
        {L"-9223372036854775808", S_OK, INT64_MIN},
    };
    for (const Case& c : cases) {
        // A new loader for each case, so an id stored by one case cannot be taken for the result
        // of the next.
        m_loader.reset(new CPLXLoader());
        cltest::ClearLog(zvtest::SdkDir());
        EXPECT_EQ(c.code, m_loader->SetOption(L"scanner_assertId", c.value));
        EXPECT_EQ(c.code, m_loader->SetOption(L"scanner_assertOid", c.value));
        EXPECT_EQ(c.stored, m_loader->GetIdentity().assetId);
        EXPECT_EQ(c.stored, m_loader->GetIdentity().assetOid);
        // One line for each of the two refused options, and none when both are accepted.
        EXPECT_EQ(FAILED(c.code) ? 2u : 0u, Lines().size());
        if (FAILED(c.code)) {
            const std::wstring w = c.value;
            // Copying character by character is enough because the refused values in the table are
            // plain ASCII.
            const std::string value(w.begin(), w.end());
            EXPECT_TRUE(
                HasLine(kLevelError,
                        "[CloudEngine] 选项值不是十进制整数，已忽略 Key[scanner_assertId], value[" + value + "]\n"));
        }
    }
}

// A failed hash batch has no fallback, so it is an ERROR line; a failed rule batch falls back to the local rules and
// single queries are not on the scan road: those stay at DEBUG.
TEST_F(LoaderTest, FailedQueriesAreLogged) {
    Ready();
    cstest::Control("fail_code", kFailCode);
    // 3 sets both mask bits, so hash and rule queries fail, single ones as well as batches.
    cstest::Control("fail_batch", 3);
    // Removes the two INFO lines that Ready has caused; the comparison below expects exactly four
    // lines.
    cltest::ClearLog(zvtest::SdkDir());
    Base::CSmartPtr<IASBundleArray> items = Batch(2);
    Base::CSmartPtr<IASBundle> one = Item(0);
    EXPECT_EQ(kFailCode, m_loader->QueryHashBatch(items.Get()));
    EXPECT_EQ(kFailCode, m_loader->QueryRuleBatch(items.Get()));
    EXPECT_EQ(kFailCode, m_loader->QueryHash(one.Get()));
    EXPECT_EQ(kFailCode, m_loader->QueryRule(one.Get()));
    const std::vector<std::pair<long, std::string>> expected = {
        {kLevelError, "[CloudEngine] 深扫批量Hash查询失败, 查询数量 = 2zor.error = 0x8007000e\n"},
        {kLevelDebug, "[CloudEngine] 深扫批量云规则查询失败, 查询数量 = 2 zor.error = 0x8007000e\n"},
        {kLevelDebug, "[CloudEngine] 深扫单个Hash查询失败 zor.error = 0x8007000e\n"},
        {kLevelDebug, "[CloudEngine] 深扫云单个规则查询失败 zor.error = 0x8007000e\n"},
    };
    std::vector<std::pair<long, std::string>> got;
    for (const cltest::LogLine& line : Lines()) got.emplace_back(line.level, line.text);
    // The lines must come in the order of the four calls, and the texts are compared character by
    // character.
    EXPECT_EQ(expected, got);
}

// Scan threads stamp the identity while the host rewrites it: every bundle
// carries one whole value that was set, never a torn or freed one.
TEST_F(LoaderTest, BatchesOnManyThreadsWhileTheIdentityChanges) {
    // The two values differ in length and letters, so a mix of both or a cut-off copy equals
    // neither of them.
    const std::wstring a(200, L'a');
    const std::wstring b(3, L'b');
    // All four parts are set before the threads start. An incomplete identity would not be
    // stamped, and each bundle would then count as bad.
    SetIdentity(a.c_str(), L"m", L"1", L"2");
    Ready();
    // Turns off the entries but not the counters: the number of batches is still checked at the
    // end.
    cstest::Control("journal", 0);
    std::atomic<bool> stop{false};
    // Switches between the two values without a pause until the scanners are done, so that changes
    // fall into the middle of their batches.
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i)
            m_loader->SetOption(L"scanner_opt_plx_cloudqueryclientid", i % 2 ? b.c_str() : a.c_str());
    });
    const std::set<std::string> allowed = {std::string(200, 'a'), "bbb"};
    // Counts failed batches and bundles whose client id is neither of the two allowed values.
    std::atomic<int> bad{0};
    std::vector<std::thread> scanners;
    for (int t = 0; t < 6; ++t) {
        scanners.emplace_back([&] {
            for (int round = 0; round < 40; ++round) {
                Base::CSmartPtr<IASBundleArray> items = Batch(4);
                if (m_loader->QueryHashBatch(items.Get()) != S_OK) ++bad;
                for (uint32_t i = 0; i < items->GetCount(); ++i) {
                    if (allowed.count(cstest::StringOf(items->GetItem(i), "CS.CLIENT_ID")) == 0) ++bad;
                }
            }
        });
    }
    // The scanners are joined before the writer is told to stop; the other way round the last
    // rounds would run against an identity that no longer changes.
    for (std::thread& t : scanners) t.join();
    stop = true;
    writer.join();
    EXPECT_EQ(0, bad.load());
    // 6 threads with 40 rounds each.
    EXPECT_EQ(240, cstest::Control("batches"));
}

TEST_F(LoaderTest, HighThreatRuleFileGoesToAVUtils) {
    auto control = zvtest::SdkControl<long (*)(const char*, long)>("modules/libavutils.so", "zvsdk_avutils_control");
    ASSERT_NE(nullptr, control) << "the loader made its AVUtils object";
    // Kept as a base value, since the counter belongs to a module that other tests in this process
    // may have used.
    const long before = control("init_rule_calls", 0);
    m_loader->SetHighThreatRuleFile(L"/nonexistent/rules.dat");
    m_loader->SetHighThreatRuleFile(L"");
    m_loader->SetHighThreatRuleFile(nullptr);
    // Two of the three calls arrive: a path that does not exist and an empty one are both handed
    // on, and the null one is stopped in the loader.
    EXPECT_EQ(before + 2, control("init_rule_calls", 0));
}

// --- load steps, each in a root of its own ----------------------------------

struct ProbeRun {
    // Stays -1 unless Run fills it in, so an empty result does not look like a successful run.
    int exitCode = -1;
    std::string output;
    bool Has(const std::string& text) const { return output.find(text) != std::string::npos; }
    // Counts the places where the text starts. The search goes on one character further each time,
    // so overlapping matches would count separately.
    size_t Count(const std::string& text) const {
        size_t n = 0;
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
        return n;
    }
};

// An SDK root with the stand-in libraries and the given modules.ini lines.
class ProbeRoot {
public:
    // Copies the libraries so that each root is complete in itself, and leaves out the
    // cloud-service module: the test decides which file, if any, takes its place.
    explicit ProbeRoot(const std::string& modulesIni) {
        fs::create_directories(Path() + "/modules");
        fs::create_directories(Path() + "/log");
        for (const char* file : {"libcorvex.so", "libzorbase.so", "modules/libbase.so", "zvscan.cfg", "zvlog.dat"}) {
            fs::copy_file(zvtest::SdkDir() + "/" + file, Path() + "/" + file);
        }
        // The base module is configured in every root, because the probe needs it for the log; the
        // lines of the caller follow at the end.
        zvtest::WriteFile(Path() + "/modules.ini",
                          "module.base = modules/libbase.so\nmodule.corvex = modules/libbase.so\n" + modulesIni);
    }
    const std::string& Path() const { return m_dir.Path(); }

    // The steps are put into the command without quotes, so each space starts a new step and a
    // path within a step must not contain one.
    ProbeRun Run(const std::string& steps, const std::string& env = "") const {
        const zvtest::CommandResult r =
            zvtest::RunCommand("ZOR_SDKROOTPATH='" + Path() + "' " + env + " " + ZVTEST_LOADER_PROBE + " " + steps);
        return ProbeRun{r.exitCode, r.output};
    }

private:
    zvtest::TempDir m_dir;
};

const std::string kCloudModule = "module.cloudservice = modules/libcloudservice.so\n";
// A function and not a constant like the one above, so the path is put together when a test asks
// for it.
std::string RealModule() { return zvtest::SdkDir() + "/modules/libcloudservice.so"; }

// Each case loads twice under the same fault, and both attempts must fail and log. Where the fault
// can be removed, the steps then remove it and load a third time in the same process.
TEST(LoaderLoadSteps, EachFailingStepLogsAnswersFalseAndIsTriedAgain) {
    struct Case {
        const char* name;
        std::string modulesIni;
        std::string moduleFile;  // put at modules/libcloudservice.so first; empty: nothing
        std::string steps;       // %m: the module's path in the root
        std::string line;        // %m as above
        // False for the two cases whose steps stop after the failing loads.
        bool loadsInTheEnd;
    };
    // The cases follow the load from its first step to its last: helper, path service,
    // configuration, file, library, factory. Each of them gets past the steps before its own, so
    // the line tells which step failed.
    const std::vector<Case> cases = {
        {"CPublicHelper fails", kCloudModule, RealModule(), "base_missing:4 load load base_missing:0 load",
         "line=35:[CloudEngine] CPublicHelper 初始化失败 zor.errorcode = 0xffffffff, 扫描器初始化失败\n", true},
        {"no path service", kCloudModule, RealModule(), "base_missing:64 load load base_missing:0 load",
         "line=35:获取模块 module.cloudservice 路径失败 , 未配置模块 ]\n", true},
        {"module not configured", "", RealModule(), "load load",
         "line=35:获取模块 module.cloudservice 路径失败 , 未配置模块 ]\n", false},
        {"file missing", kCloudModule, "", "load load copy:" + RealModule() + ":%m load",
         "line=35:[CloudEngine] 加载模块[%m]时，文件不存在,扫描器初始化失败... \n", true},
        {"not a library", kCloudModule, zvtest::SdkDir() + "/zvscan.cfg", "load load copy:" + RealModule() + ":%m load",
         "line=35:[CloudEngine] 加载模块[%m]失败...，扫描器初始化失败 \n", true},
        {"no factory", kCloudModule, ZVTEST_NO_FACTORY_LIB, "load load",
         "line=35:[CloudEngine] 加载模块[%m],获取接口[ CreateZORObject]失败...，扫描器初始化失败 \n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, since the earlier one may hold a changed module file by now.
        ProbeRoot root(c.modulesIni);
        const std::string module = root.Path() + "/modules/libcloudservice.so";
        // Starts over from the beginning after each replacement, which ends because the inserted
        // path does not contain "%m" itself.
        auto fill = [&](std::string text) {
            for (size_t at = text.find("%m"); at != std::string::npos; at = text.find("%m"))
                text.replace(at, 2, module);
            return text;
        };
        // Must happen before the run, as the probe begins with "load"; the case without a file
        // leaves the place empty for its "copy" step.
        if (!c.moduleFile.empty()) fs::copy_file(c.moduleFile, module);
        const ProbeRun r = root.Run(fill(c.steps));
        ASSERT_EQ(0, r.exitCode) << r.output;
        EXPECT_EQ(2u, r.Count("load=0\n")) << r.output;
        EXPECT_EQ(2u, r.Count(fill(c.line))) << "logged by every attempt\n" << r.output;
        // Together with the check above this means that the two expected lines are the only ones:
        // the failing loads write nothing else and the successful one is silent.
        EXPECT_EQ(2u, r.Count("line=")) << r.output;
        // Compares in both directions, so a case that should not recover fails if it does. The
        // directory is checked as well, since it is formed from the root of this process.
        EXPECT_EQ(c.loadsInTheEnd, r.Has("load=1\ndir=" + root.Path() + "/eng/\n")) << r.output;
    }
}

}  // namespace
