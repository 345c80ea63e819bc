// The cloud scanner object end to end: its options, the configuration tree,
// its class id text, two scanners in one process, and Initialize over SDK
// roots that each lack one module (each in a process of its own).
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "CloudHost.h"
#include "scandata/BundleReaders.h"
#include "support/TestSupport.h"

namespace cloude2e {
namespace {

namespace fs = std::filesystem;

std::string Root() { return zvtest::SdkDir(); }

// Lines of the output equal to `line` (given with its line feed).
size_t Count(const std::string& output, const std::string& line) {
    // A hit counts only at the start of the output or right after a line feed. "uninit=0x0\n"
    // contains "init=0x0\n", but the character before that hit is 'n', so it is not taken for an
    // answer of Initialize.
    size_t n = 0;
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        if (at == 0 || output[at - 1] == '\n') ++n;
    }
    return n;
}

// Matches a part of the text and ignores the level, so the tables can leave out whatever surrounds
// the interesting piece.
bool HasLine(const std::vector<LogLine>& log, const std::string& part) {
    for (const LogLine& line : log) {
        if (line.text.find(part) != std::string::npos) return true;
    }
    return false;
}

class CloudScanner : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_create = ProductEntry(Root()); }
    void SetUp() override { ASSERT_NE(nullptr, s_create) << dlerror(); }

    // `extra` lands just before the closing cloud element. The configuration tree is released on
    // return, so the scanner has to live on without the host's reference.
    static HRESULT Initialize(IZvScanner* scanner, const std::string& extra = "") {
        Base::CSmartPtr<IConfigNode> config = hostkit::LoadXmlConfigText(CloudConfigXml(extra));
        EXPECT_TRUE(config);
        return scanner->Initialize(config.Get());
    }

    // One scan of one item through a pooled instance of the scanner (which
    // has one): the kind of the batch it went in ("rule" or "hash"), with
    // "+flag" when that batch carried "CS.QUERY_FLAG"; empty without a batch.
    static std::string BatchOfOneScan(IZvScanner* scanner, const ItemFacts& facts);

    // An initialised scanner with one pooled instance.
    static Base::CSmartPtr<IZvScanner> ReadyScanner() {
        Base::CSmartPtr<IZvScanner> scanner = MakeCloudScanner(s_create);
        EXPECT_TRUE(scanner);
        if (!scanner) return scanner;
        EXPECT_EQ(S_OK, Initialize(scanner.Get()));
        EXPECT_EQ(0, scanner->PreCreateInstances(1));
        return scanner;
    }

    // An autorun item whose id is configured for the cloud-rule query.
    static ItemFacts AutorunFacts() {
        ItemFacts facts;
        facts.md5 = L"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
        facts.scanType = L"autoruns";
        facts.autorunId = 1;
        return facts;
    }

    static void ExpectNothingLeft() {
        EXPECT_EQ(0, CloudControl(Root(), "live_objects")) << "objects of the cloud service left";
        EXPECT_EQ(0, BaseControl(Root(), "live_blocks")) << "memory-pool blocks left";
    }

    static inline CreateFn s_create = nullptr;
};

TEST_F(CloudScanner, OptionsAnswerAndLog) {
    Base::CSmartPtr<IZvScanner> scanner = MakeCloudScanner(s_create);
    ASSERT_TRUE(scanner);
    ASSERT_EQ(S_OK, Initialize(scanner.Get()));  // the log service is up from here on
    struct Case {
        const wchar_t* key;
        const wchar_t* value;
        HRESULT expected;
        const char* line;  // a line the call writes, or nullptr
    } cases[] = {
        {L"ScAnNeR_oPt_CqScAnMoDe", L"SCANNER_OPT_CQFASTSCAN", S_OK,
         "[CloudEngine] 设置扫描模式为控制台下发快速扫描--控制台策略"},
        {L"scanner_opt_cqscanmode", L"scanner_opt_cqfastscanByTask", S_OK,
         "[CloudEngine] 设置扫描模式为本地快速扫描--即时任务"},
        {L"scanner_opt_cqscanmode", L"fast", E_INVALIDARG,
         "[CloudEngine] 设置: Key[ scanner_opt_cqscanmode], value=> fast"},
        {L"scanner_opt_cqscanmode", L"scanner_opt_cqunknow", S_OK, "[CloudEngine] 设置扫描模式为默认"},
        {L"scanner_opt_key_needcloudrule", L"yes", E_INVALIDARG, "不是十进制整数"},
        {L"scanner_opt_key_needwritesaferesult", L"99999999999", E_INVALIDARG, nullptr},
        {L"scanner_opt_key_separationnet_skipblacksign", L" 0 trailing", S_OK, nullptr},
        {L"scanner_opt_blacksign_key", L"", E_INVALIDARG, nullptr},
        {L"scanner_opt_plx_combo", L"scan", S_OK, "[CloudEngine] 设置: Key[ scanner_opt_plx_combo], value=> scan"},
        {L"some_key_nobody_knows", L"1", S_OK, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("option case " + std::to_string(&c - cases));
        BaseControl(Root(), "log_clear");
        EXPECT_EQ(c.expected, scanner->SetOption(c.key, const_cast<wchar_t*>(c.value)));
        const std::vector<LogLine> log = LogLines(Root());
        if (c.line != nullptr) {
            EXPECT_TRUE(HasLine(log, c.line)) << c.line;
        }
    }
    // The list cipher key is a secret: the log names the key, not its value.
    BaseControl(Root(), "log_clear");
    // (Refused: the initialised scanner's lists were read with another key.)
    EXPECT_EQ(E_ZV_FAIL, scanner->SetOption(L"scanner_opt_blacksign_key", const_cast<wchar_t*>(L"s3cr3t-key")));
    EXPECT_TRUE(HasLine(LogLines(Root()), "[CloudEngine] 设置: Key[ scanner_opt_blacksign_key], value=> ******"));
    for (const LogLine& line : LogLines(Root())) EXPECT_EQ(std::string::npos, line.text.find("s3cr3t"));

    // The engine side hands a pointer under this key: passed on unread,
    // answered as an unknown key, no line.
    int state = 0x7fff;
    BaseControl(Root(), "log_clear");
    EXPECT_EQ(S_OK, scanner->SetOption(L"zvcontrolstate", &state));
    EXPECT_EQ(0, BaseControl(Root(), "log_count"));
    EXPECT_EQ(E_INVALIDARG, scanner->SetOption(nullptr, const_cast<wchar_t*>(L"1")));
    EXPECT_EQ(E_INVALIDARG, scanner->SetOption(L"scanner_opt_cqscanmode", nullptr));

    EXPECT_EQ(S_OK, scanner->Uninitialize());
    scanner = nullptr;
    ExpectNothingLeft();
}

// The cloud service's journal of batches since the last "journal_clear".
std::vector<std::string> Batches() {
    std::vector<std::string> batches;
    for (const std::string& entry : zvtest::CloudJournal(Root())) {
        if (entry.compare(0, 6, "batch\t") == 0) batches.push_back(entry);
    }
    return batches;
}

std::string CloudScanner::BatchOfOneScan(IZvScanner* scanner, const ItemFacts& facts) {
    CloudControl(Root(), "journal_clear");
    Base::CSmartPtr<hostkit::CHostScanItem> item = MakeItem(facts, L"/samples/one");
    IZvScanInstance* instance = nullptr;
    EXPECT_EQ(1, scanner->AcquireInstance(&instance));
    if (instance == nullptr) return std::string();
    IZvScanItem* items[] = {item.Get()};
    instance->Scan(items, 1);
    scanner->ReleaseInstance(instance);
    instance->Release();  // the reference AcquireInstance handed out
    const std::vector<std::string> batches = Batches();
    EXPECT_EQ(1u, batches.size());
    if (batches.empty()) return std::string();
    const bool rule = batches[0].compare(0, 10, "batch\trule") == 0;
    const bool flag = batches[0].find("CS.QUERY_FLAG") != std::string::npos;
    return std::string(rule ? "rule" : "hash") + (flag ? "+flag" : "");
}

// Only the value 1 turns the cloud-rule query on; any other number turns it
// off, and a configured autorun item then goes to the hash query.
TEST_F(CloudScanner, NeedCloudRuleIsOnlyForTheValueOne) {
    Base::CSmartPtr<IZvScanner> scanner = ReadyScanner();
    ASSERT_TRUE(scanner);
    const ItemFacts autorun = AutorunFacts();
    const struct {
        const wchar_t* value;
        const char* batch;
    } rows[] = {{L"2", "hash"}, {L"1", "rule"}, {L"0", "hash"}, {L" 1 trailing", "rule"}, {L"-1", "hash"},
                {L"11", "hash"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.value, row.value + std::wcslen(row.value)));
        EXPECT_EQ(S_OK, scanner->SetOption(L"scanner_opt_key_needcloudrule", const_cast<wchar_t*>(row.value)));
        EXPECT_EQ(row.batch, BatchOfOneScan(scanner.Get(), autorun));
    }
    EXPECT_EQ(S_OK, scanner->Uninitialize());
    scanner = nullptr;
    ExpectNothingLeft();
}

TEST_F(CloudScanner, RefusedOptionValuesKeepTheOldOnes) {
    Base::CSmartPtr<IZvScanner> scanner = ReadyScanner();
    ASSERT_TRUE(scanner);
    const ItemFacts facts = AutorunFacts();
    auto scanOnce = [&]() { return BatchOfOneScan(scanner.Get(), facts); };
    auto set = [&](const wchar_t* key, const wchar_t* value) {
        return scanner->SetOption(key, const_cast<wchar_t*>(value));
    };
    EXPECT_EQ("rule", scanOnce()) << "defaults: cloud rules on, no scan mode";
    EXPECT_EQ(S_OK, set(L"scanner_opt_cqscanmode", L"scanner_opt_cquserscan"));
    EXPECT_EQ(E_INVALIDARG, set(L"scanner_opt_cqscanmode", L"fast"));
    EXPECT_EQ(E_INVALIDARG, set(L"scanner_opt_key_needcloudrule", L"none"));
    EXPECT_EQ("rule+flag", scanOnce());
    EXPECT_EQ(S_OK, set(L"scanner_opt_key_needcloudrule", L"0"));
    EXPECT_EQ(E_INVALIDARG, set(L"scanner_opt_key_needcloudrule", L"99999999999"));
    EXPECT_EQ(S_OK, set(L"scanner_opt_cqscanmode", L"scanner_opt_cqunknow"));
    EXPECT_EQ("hash", scanOnce());
    EXPECT_EQ(S_OK, scanner->Uninitialize());
    scanner = nullptr;
    ExpectNothingLeft();
}

TEST_F(CloudScanner, InstanceSlots) {
    Base::CSmartPtr<IZvScanner> scanner = MakeCloudScanner(s_create);
    ASSERT_TRUE(scanner);
    ASSERT_EQ(S_OK, Initialize(scanner.Get()));
    ASSERT_EQ(0, scanner->PreCreateInstances(1));
    IZvScanInstance* instance = nullptr;
    ASSERT_EQ(1, scanner->AcquireInstance(&instance));
    IZvScanInstance* none = nullptr;
    EXPECT_EQ(2, scanner->AcquireInstance(&none)) << "the pool makes nothing on demand";

    ItemFacts facts = AutorunFacts();
    Base::CSmartPtr<hostkit::CHostScanItem> autorun = MakeItem(facts, L"/samples/autorun");
    Base::CSmartPtr<hostkit::CHostScanItem> marked = MakeItem(facts, L"/samples/marked");
    marked->BaseInfo()->SetInt32("CloudRuleItem", 0);
    facts.skipped = 1;
    Base::CSmartPtr<hostkit::CHostScanItem> skipped = MakeItem(facts, L"/samples/skipped");
    int action = -1;
    EXPECT_EQ(S_OK, instance->PreScan(autorun.Get(), &action));
    EXPECT_EQ(1, action);
    EXPECT_EQ(1, GetBundleInt32(autorun->BaseInfo(), "CloudRuleItem", -1)) << "marked as a cloud-rule item";
    EXPECT_EQ(S_OK, instance->PreScan(marked.Get(), &action));
    EXPECT_EQ(0, GetBundleInt32(marked->BaseInfo(), "CloudRuleItem", -1)) << "the host's mark stays";
    EXPECT_EQ(S_OK, instance->PreScan(skipped.Get(), &action));
    EXPECT_EQ(2, action);
    EXPECT_EQ(-1, GetBundleInt32(skipped->BaseInfo(), "CloudRuleItem", -1));
    EXPECT_EQ(E_INVALIDARG, instance->PreScan(nullptr, &action));
    EXPECT_EQ(E_INVALIDARG, instance->PreScan(autorun.Get(), nullptr));

    IZvScanItem* items[] = {autorun.Get()};
    EXPECT_EQ(0, instance->Scan(nullptr, 1));
    EXPECT_EQ(0, instance->Scan(items, 0));
    EXPECT_EQ(0, autorun->CallCount("SetLevelInfo")) << "an empty batch writes nothing";
    EXPECT_EQ(0, instance->Handle(items, 1));
    EXPECT_EQ(E_NOTIMPL, instance->SetOption(L"scanner_opt_cqscanmode", nullptr));
    void* unknown = nullptr;
    EXPECT_EQ(S_OK, instance->QueryInterface(&IID_IZvScanInstance, &unknown));
    EXPECT_EQ(static_cast<void*>(instance), unknown);
    instance->Release();
    EXPECT_EQ(E_NOINTERFACE, instance->QueryInterface(&CLSID_PLXScanner, &unknown));

    EXPECT_EQ(0, scanner->ReleaseInstance(instance));
    EXPECT_EQ(-1, scanner->ReleaseInstance(instance)) << "already idle";
    instance->Release();  // the reference AcquireInstance handed out
    autorun = nullptr;
    marked = nullptr;
    skipped = nullptr;
    EXPECT_EQ(S_OK, scanner->Uninitialize());
    scanner = nullptr;
    ExpectNothingLeft();
}

TEST_F(CloudScanner, IdentitySlotsAndClassIdText) {
    Base::CSmartPtr<IZvScanner> scanner = MakeCloudScanner(s_create);
    ASSERT_TRUE(scanner);
    EXPECT_EQ(-1, scanner->GetScannerId());
    EXPECT_EQ(5, scanner->GetSecurityLevel());
    EXPECT_EQ(0, scanner->SetSecurityLevel(3));
    EXPECT_EQ(3, scanner->GetSecurityLevel());
    EXPECT_EQ(E_INVALIDARG, scanner->SetHostObject1(nullptr));
    int host = 0;
    EXPECT_EQ(S_OK, scanner->SetHostObject2(&host));
    EXPECT_EQ(E_NOTIMPL, scanner->ReloadVirusLibrary());
    EXPECT_EQ(S_OK, scanner->Reserved23(nullptr));
    EXPECT_EQ(E_INVALIDARG, scanner->Initialize(nullptr));

    uint32_t length = 0;
    EXPECT_EQ(E_INVALIDARG, scanner->GetClassIdString(nullptr, nullptr));
    EXPECT_EQ(E_OUTOFMEMORY, scanner->GetClassIdString(nullptr, &length));
    EXPECT_EQ(39u, length);
    EXPECT_EQ(E_INVALIDARG, scanner->GetClassIdString(nullptr, &length));
    wchar_t text[39];
    EXPECT_EQ(S_OK, scanner->GetClassIdString(text, &length));
    EXPECT_EQ(38u, length);
    EXPECT_EQ(std::wstring(L"{C06ACCCA-5ACD-4C1E-8FEA-9791FF93BD6E}"), text);

    // Never initialised: Uninitialize empties the pool and leaves the library
    // count alone, so the services another scanner set up stay up until that
    // scanner's own Uninitialize takes the count to 0.
    Base::CSmartPtr<IZvScanner> working = MakeCloudScanner(s_create);
    ASSERT_TRUE(working);
    ASSERT_EQ(S_OK, Initialize(working.Get()));
    CloudControl(Root(), "reload");  // the shipped verdicts
    const long serviceObjects = CloudControl(Root(), "live_objects");
    ASSERT_LT(0, serviceObjects) << "the working scanner holds the query objects";
    EXPECT_EQ(0, scanner->PreCreateInstances(1));
    EXPECT_EQ(S_OK, scanner->Uninitialize());
    IZvScanInstance* instance = nullptr;
    EXPECT_EQ(2, scanner->AcquireInstance(&instance));
    EXPECT_EQ(S_OK, scanner->Uninitialize());
    EXPECT_EQ(serviceObjects, CloudControl(Root(), "live_objects")) << "nothing was torn down";
    EXPECT_EQ(0, working->PreCreateInstances(1));
    ItemFacts facts;
    facts.md5 = L"886e5c76e19b48af2f7303044513b425";  // a hash verdict of the shipped fixture
    EXPECT_EQ("hash", BatchOfOneScan(working.Get(), facts));
    Base::CSmartPtr<hostkit::CHostScanItem> item = MakeItem(facts, L"/samples/hash");
    ASSERT_EQ(1, working->AcquireInstance(&instance));
    IZvScanItem* items[] = {item.Get()};
    EXPECT_EQ(2, instance->Scan(items, 1)) << "the working scanner still has its verdicts";
    EXPECT_EQ(0, working->ReleaseInstance(instance));
    instance->Release();  // the reference AcquireInstance handed out
    item = nullptr;
    EXPECT_EQ(S_OK, working->Uninitialize());
    working = nullptr;
    scanner = nullptr;
    ExpectNothingLeft();
}

// The item is an ordinary disk file without an autorun id, so only the forced setting can send it
// to the rule batch. The one verdict matches on the member "client", so a report proves that the
// configured member travelled with the query.
TEST_F(CloudScanner, ForcedCloudRuleCarriesTheConfiguredMembers) {
    zvtest::TempDir dir;
    const std::string verdicts = dir.Path() + "/verdicts.json";
    zvtest::WriteFile(verdicts, R"({"rule": [{"member": "client", "equals": "zvtest", "level": 70,
                                             "malware_name": "Trojan.Test.Forced"}]})");
    Base::CSmartPtr<IZvScanner> scanner = MakeCloudScanner(s_create);
    ASSERT_TRUE(scanner);
    // The blanks around the 1 in `force` must not matter. The 64-bit value 8589934592 does not fit
    // into 32 bits, and the entry whose int32 value is "x" must not make Initialize fail.
    ASSERT_EQ(S_OK, Initialize(scanner.Get(),
                               "<cloudrule force=\" 1 \">"
                               "<ext key=\"client\" type=\"string\" value=\"zvtest\"/>"
                               "<ext key=\"n\" type=\"int64\" value=\"8589934592\"/>"
                               "<ext key=\"bad\" type=\"int32\" value=\"x\"/>"
                               "<ext key=\"skipped\" type=\"String\" value=\"x\"/>"
                               "</cloudrule>"));
    // Possible only after Initialize, because the symbol is looked up in a library the product
    // must have loaded already.
    ASSERT_LT(0, StandIn<LoadVerdictsFn>(Root(), "modules/libcloudservice.so",
                                         "zvsdk_cloud_load_verdicts")(verdicts.c_str()));
    // Comes after the verdicts are loaded and must not discard them, since the scan below still
    // depends on the rule.
    CloudControl(Root(), "reset");
    ItemFacts facts;
    facts.md5 = L"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
    Base::CSmartPtr<hostkit::CHostScanItem> item = MakeItem(facts, L"/samples/forced");
    ASSERT_EQ(0, scanner->PreCreateInstances(1));
    IZvScanInstance* instance = nullptr;
    ASSERT_EQ(1, scanner->AcquireInstance(&instance));
    IZvScanItem* items[] = {item.Get()};
    EXPECT_EQ(2, instance->Scan(items, 1));
    EXPECT_EQ(0, scanner->ReleaseInstance(instance));
    instance->Release();  // the reference AcquireInstance handed out
    ASSERT_EQ(1u, item->ThreatResults().size());
    // Borrowed from `item`, which keeps the report alive, so it must not be used once `item` is
    // set to null further down.
    IASBundle* report = item->ThreatResults().front().Get();
    int32_t byRule = 0;
    EXPECT_EQ(S_OK, report->GetInt32("detected_by_cloudrule", &byRule));
    EXPECT_EQ(1, byRule);
    EXPECT_EQ(1, CloudControl(Root(), "batches")) << "one rule batch, no hash batch";
    item = nullptr;
    CloudControl(Root(), "reset");
    // Puts the shipped verdicts back, as the service is shared with the other tests of this
    // process.
    CloudControl(Root(), "reload");
    EXPECT_EQ(S_OK, scanner->Uninitialize());
    scanner = nullptr;
    ExpectNothingLeft();
}

// Shows that the shared services are counted per scanner: they have to outlive the first scanner's
// Uninitialize and go with the second one's.
TEST_F(CloudScanner, TwoScannersShareTheServicesUntilTheLastUninitialize) {
    Base::CSmartPtr<IZvScanner> first = MakeCloudScanner(s_create);
    Base::CSmartPtr<IZvScanner> second = MakeCloudScanner(s_create);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(S_OK, Initialize(first.Get()));
    ASSERT_EQ(S_OK, Initialize(second.Get()));
    // Repeating the call must not add a second share for this scanner, because it is matched by
    // just one Uninitialize at the end.
    ASSERT_EQ(S_OK, Initialize(second.Get())) << "a second Initialize answers 0";
    CloudControl(Root(), "reload");  // the shipped verdicts
    EXPECT_EQ(0, first->PreCreateInstances(1));
    EXPECT_EQ(0, second->PreCreateInstances(1));
    IZvScanInstance* fromFirst = nullptr;
    ASSERT_EQ(1, first->AcquireInstance(&fromFirst));
    // The refusal must also leave the instance in use with its owner, which takes it back in the
    // next step.
    EXPECT_EQ(-1, second->ReleaseInstance(fromFirst)) << "a scanner takes back only its own instances";
    EXPECT_EQ(0, first->ReleaseInstance(fromFirst));
    fromFirst->Release();  // the reference AcquireInstance handed out

    EXPECT_EQ(S_OK, first->Uninitialize());
    // If the repeat gave up another share, the services would be torn down while the second
    // scanner still needs them for the scan below.
    EXPECT_EQ(S_OK, first->Uninitialize()) << "a second Uninitialize changes nothing";
    first = nullptr;

    // The second scanner still scans with the settings and services both set up.
    ItemFacts facts;
    facts.md5 = L"886e5c76e19b48af2f7303044513b425";
    Base::CSmartPtr<hostkit::CHostScanItem> item = MakeItem(facts, L"/samples/hash");
    IZvScanInstance* instance = nullptr;
    ASSERT_EQ(1, second->AcquireInstance(&instance));
    IZvScanItem* items[] = {item.Get()};
    // The shipped verdicts list this digest, so 2 together with one threat result shows that the
    // service still answers.
    EXPECT_EQ(2, instance->Scan(items, 1));
    EXPECT_EQ(0, second->ReleaseInstance(instance));
    instance->Release();  // the reference AcquireInstance handed out
    EXPECT_EQ(1u, item->ThreatResults().size());
    item = nullptr;
    EXPECT_EQ(S_OK, second->Uninitialize());
    second = nullptr;
    ExpectNothingLeft();
}

// An SDK root of its own: the build's stand-ins and data, with one module
// taken out of modules.ini or one file left out.
class ProbeRoot {
public:
    // An empty argument drops nothing. Both names have to be spelt exactly as in the lists below;
    // a name that matches no entry leaves the root complete without any error.
    ProbeRoot(const std::string& droppedModule, const std::string& droppedFile) {
        const std::string from = Root();
        for (const char* dir : {"modules", "log", "scan"}) fs::create_directories(Path() + "/" + dir);
        for (const char* file :
             {"libzvscanengbase.so", "libcorvex.so", "libzorbase.so", "modules/libbase.so", "modules/libavutils.so",
              "modules/libcloudservice.so", "avutils.ini", "cloudverdicts.json", "localrule.dat", "zvlog.dat",
              "zvscan.cfg", "scan/bsgn.dat", "scan/bsgn_ent2.dat"}) {
            // Also used to make room for a file the test writes itself at the same path.
            if (droppedFile == file) continue;
            fs::copy_file(from + "/" + file, Path() + "/" + file);
        }
        std::string modules;
        for (const char* line :
             {"module.base = modules/libbase.so", "module.corvex = modules/libbase.so",
              "module.AVUtils = modules/libavutils.so", "module.cloudservice = modules/libcloudservice.so"}) {
            // The blank added to the name makes the comparison cover the whole key. For
            // "module.base" twelve characters are compared, so a longer key with the same
            // beginning would stay. The module.corvex line stays as well, although it names the
            // same library.
            if (droppedModule.empty() ||
                std::string(line).compare(0, droppedModule.size() + 1, droppedModule + " ") != 0)
                modules += std::string(line) + "\n";
        }
        // Written from the remaining lines rather than copied, as this is where a module is taken
        // away; its library file is still in the directory.
        zvtest::WriteFile(Path() + "/modules.ini", modules);
    }
    const std::string& Path() const { return m_dir.Path(); }

    // The command goes through a shell. The path is quoted, but `env` and `steps` are inserted as
    // they are: blanks separate the steps, and a blank inside one step needs a backslash.
    zvtest::CommandResult Run(const std::string& steps, const std::string& env) const {
        return zvtest::RunCommand("ZOR_SDKROOTPATH='" + Path() + "' " + env + " '" + CLOUD_INIT_PROBE + "' " + steps);
    }

private:
    // Belongs to the object, so the ProbeRoot has to stay in scope until Run has returned.
    zvtest::TempDir m_dir;
};

// None of the step lists contains "uninit", so each process ends after failed attempts with
// nothing but the scanner's release and the teardown at exit. Running "init" twice shows that a
// failure is not remembered as success.
TEST(CloudScannerInitialize, FailsForEachMissingModuleAndLeavesNoThreadBehind) {
    struct Case {
        const char* name;
        std::string droppedModule;
        std::string droppedFile;
        std::string env;
        std::string steps;
        std::string initLine;  // "init=0x..." written by each init step
        // Each of these is expected once per attempt. It is empty for the dropped base module,
        // whose library also holds the log that the probe prints.
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"no base module", "module.base", "", "", "init init", "init=0xffffffff\n", {}},
        {"no cloud-service module",
         "module.cloudservice",
         "",
         "",
         "init init",
         "init=0xffffffff\n",
         {"line=35:[CloudEngine] 初始化cloudservice 失败，扫描器将不参与扫描\n",
          "line=35:[CloudEngine] 创建云规则配置项失败 zor.error = 0xffffffff\n"}},
        {"the service refuses its bundles",
         "",
         "",
         "ZVSDK_CLOUD_CONTROL=fail_class=1",
         "init init",
         "init=0x80004005\n",
         {"line=35:[CloudEngine] 创建云规则配置项失败 zor.error = 0x80004005\n"}},
        {"the hash query does not come up",
         "",
         "",
         "ZVSDK_CLOUD_CONTROL=fail_init=1",
         "init init",
         "init=0x80004005\n",
         {"line=35:[CloudEngine] 初始化云查接口失败，扫描器将不参与扫描 zor.error = 0x80004005\n"}},
        {"the configuration lacks transformkey",
         "",
         "",
         "",
         "notransform init init",
         "init=0xffffffff\n",
         {"line=35:[CloudEngine] 解析配置文件节点错误， 扫描器将不参与扫描\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and process, because the product sets up its services
        // once per process and an earlier case would otherwise influence the next.
        ProbeRoot root(c.droppedModule, c.droppedFile);
        const zvtest::CommandResult r = root.Run(c.steps, c.env);
        EXPECT_EQ(0, r.exitCode) << "the process ends cleanly without Uninitialize\n" << r.output;
        EXPECT_EQ(2u, Count(r.output, c.initLine)) << "each attempt tries again\n" << r.output;
        for (const std::string& line : c.lines) EXPECT_EQ(2u, Count(r.output, line)) << line << r.output;
        // The probe prints this last, after releasing the scanner. Together with the exit code 0
        // it covers both the release and the teardown that follows main.
        EXPECT_EQ(1u, Count(r.output, "done\n")) << r.output;
    }
}

// The counterpart to the failing cases: here Initialize has to answer 0 although a part is absent,
// and at most a log line tells of it.
TEST(CloudScannerInitialize, SucceedsWithLessWhenOptionalPartsAreMissing) {
    struct Case {
        const char* name;
        std::string droppedModule;
        std::string droppedFile;
        std::string env;
        std::string line;  // empty: none expected
    };
    const std::vector<Case> cases = {
        {"everything there", "", "", "", "line=30:[CloudEngine] 初始化云查接口成功\n"},
        {"no local rule file", "", "localrule.dat", "",
         "line=35:[CloudEngine] 初始化本地云规则失败，本地云规则将不参与检出\n"},
        {"the rule query does not come up", "", "", "ZVSDK_CLOUD_CONTROL=fail_init=2",
         "line=35:[CloudEngine] 初始化云规则接口失败,将不能使用云规则进行扫描 zor.error = 0x80004005\n"},
        {"no AVUtils module", "module.AVUtils", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeRoot root(c.droppedModule, c.droppedFile);
        // Two calls of Initialize are matched by one Uninitialize, and the live counts must still
        // come out as zero.
        const zvtest::CommandResult r = root.Run("init init uninit", c.env);
        EXPECT_EQ(0, r.exitCode) << r.output;
        // The expected number is 2, not 3: the "uninit=0x0" line contains the same text but does
        // not start with it.
        EXPECT_EQ(2u, Count(r.output, "init=0x0\n")) << r.output;
        EXPECT_EQ(1u, Count(r.output, "uninit=0x0\n")) << r.output;
        if (!c.line.empty()) {
            EXPECT_EQ(1u, Count(r.output, c.line)) << "the second Initialize reads nothing again\n" << r.output;
        }
        // Both numbers would be -1 if the libraries were not loaded, so this line also shows that
        // the counts were really read.
        EXPECT_EQ(1u, Count(r.output, "live=0,0\n")) << r.output;
    }
}

// The probe's item has a digest unknown to the service, so its level depends on the console list
// alone. 70,3 means the list was deciphered and the signer found; -1,0 means it was not. The first
// row sets no key and relies on the default. The last row sets the right key only after "init",
// when the list has already begun to load.
TEST(CloudScannerInitialize, BlackSignKeyReachesTheListsBeforeTheyLoad) {
    struct Case {
        const char* name;
        const char* listKey;  // the key the console list is enciphered with
        // The backslashes keep the signer's blanks inside a single argument when the shell splits
        // the steps.
        std::string steps;
        std::string level;
    };
    const std::vector<Case> cases = {
        {"default key", "pel_wu", "init scan:Probe\\ Console\\ Signer uninit", "level=70,3\n"},
        {"the list's own key set first", "zvkey1", "key:zvkey1 init scan:Probe\\ Console\\ Signer uninit",
         "level=70,3\n"},
        {"the list's own key not set", "zvkey1", "init scan:Probe\\ Console\\ Signer uninit", "level=-1,0\n"},
        {"the key set after the load started", "zvkey1", "init key:zvkey1 scan:Probe\\ Console\\ Signer uninit",
         "level=-1,0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shipped console list is left out so that the one written next, with this row's key,
        // takes its place. It has to exist before Run starts the probe.
        ProbeRoot root("", "scan/bsgn_ent2.dat");
        const zvtest::CommandResult made =
            zvtest::RunCommand(std::string("'") + BSGNWRITE + "' --key " + c.listKey + " '" + root.Path() +
                               "/scan/bsgn_ent2.dat' 'signer=Probe Console Signer'");
        // Without the list the remaining checks would say nothing about the key, so a failed write
        // ends the test.
        ASSERT_EQ(0, made.exitCode) << made.output;
        const zvtest::CommandResult r = root.Run(c.steps, "");
        EXPECT_EQ(0, r.exitCode) << r.output;
        EXPECT_EQ(1u, Count(r.output, c.level)) << r.output;
        EXPECT_EQ(1u, Count(r.output, "live=0,0\n")) << r.output;
    }
}

}  // namespace
}  // namespace cloude2e
