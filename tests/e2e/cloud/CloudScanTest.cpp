// The cloud scanner end to end, as a host drives it: the product loaded from
// the SDK root, the scanner made through CreateZORObject, options set,
// initialised from an XML tree, items scanned through a pooled instance
// against the stand-in cloud service and the shipped local rules; afterwards
// every object of the stand-ins is gone again.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "CloudHost.h"
#include "scandata/BundleReaders.h"
#include "support/TestSupport.h"

namespace cloude2e {
namespace {

std::string Root() { return zvtest::SdkDir(); }

// Verdicts of the tests' own service; the digests of the cloud-rule and
// local-rule entries are those of the shipped local rules.
const char kVerdicts[] = R"({
  "hash": [
    {"md5": "70707070707070707070707070707070", "level": 70, "malware_name": "Trojan.Test.Hash",
     "malware_class": "Trojan"},
    {"md5": "10101010101010101010101010101010", "level": 10},
    {"md5": "50505050505050505050505050505050", "level": 50},
    {"md5": "5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b", "level": 50,
     "down_ext": {"skipblacksign": "1", "skipeng": "eng"}},
    {"md5": "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c", "level": 50, "down_ext": {"skipblacksign": 1}},
    {"md5": "77777777777777777777777777777777", "level": 70, "malware_name": "Worm.Test", "malware_class": "worm"},
    {"md5": "12812812812812812812812812812812", "level": 20, "sub_level": 128, "malware_name": "Risk.Test.Hash128"}
  ],
  "rule": [
    {"member": "md5", "equals": "bee760cd11f2fef1c22d5f8828237091", "level": 20, "sub_level": 128,
     "malware_name": "Risk.ZvSample.CloudRule", "malware_class": "Trojan"},
    {"member": "md5", "equals": "ec536f8e4dd86a194aa9e2d8a8fc6851", "match_status": 14, "grpc_code": 14}
  ]
})";

// These digests repeat entries of kVerdicts, except kUnlisted. Change both places together: a
// digest that matches no entry is answered as unknown, level -1 instead of, say, 70.
const wchar_t kH70[] = L"70707070707070707070707070707070";
const wchar_t kH10[] = L"10101010101010101010101010101010";
const wchar_t kH50[] = L"50505050505050505050505050505050";
// Carries "skipblacksign" as the string "1", so a listed signer leaves its level at 50.
const wchar_t kHSkip[] = L"5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b";
// Same as kHSkip but with the number 1 instead of the string; the tests expect it not to count, so
// a listed signer still raises 50 to 70.
const wchar_t kHSkipNumber[] = L"5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c";
const wchar_t kHWorm[] = L"77777777777777777777777777777777";
const wchar_t kH128[] = L"12812812812812812812812812812812";
// Must stay out of kVerdicts: it stands for a file the service does not know, where only a black
// signature can give a level other than -1.
const wchar_t kUnlisted[] = L"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
// Listed only under "rule", so the hash answer alone gives -1; level 20 with sub level 128 needs
// the rule query.
const wchar_t kCloudRule[] = L"bee760cd11f2fef1c22d5f8828237091";
// The rule service answers this one with code 14 instead of a verdict, which sends the item to the
// local rules.
const wchar_t kUnavailable[] = L"ec536f8e4dd86a194aa9e2d8a8fc6851";

// The sample black-signature lists of the SDK root.
const wchar_t kListedSigner[] = L"ZV Sample Risky Publisher";
// Expected as a user signature (type 2, sub level 3), where kListedSigner gives type 1 and sub
// level 0.
const wchar_t kConsoleSigner[] = L"ZV Sample Console Signer";
// Forty hex digits in upper case, paired in the tests with a signer that is on no list, so that
// the certificate alone must cause the match.
const wchar_t kListedCertUpper[] = L"0123456789ABCDEF0123456789ABCDEF01234567";

// Drive picks the item class from this. Null puts a null pointer into the batch, and the two
// Throws kinds choose which host call fails.
enum class Kind { Normal, Null, NoFileBundle, ThrowsOnFileInfo, ThrowsOnLevelInfo };

// The facts are not used for Null, and only the scan type is used for NoFileBundle.
struct ItemSpec {
    Kind kind = Kind::Normal;
    ItemFacts facts;
};

// Items made here share the default sha1 and differ by md5, so the md5 is what selects the
// verdict.
ItemSpec Disk(const wchar_t* md5) {
    ItemSpec s;
    s.facts.md5 = md5;
    return s;
}
// CloudConfigXml configures the ids 1, 2 and 3. An id such as 9 therefore makes an autorun item
// that gets no rule query.
ItemSpec Autorun(const wchar_t* md5, int32_t id) {
    ItemSpec s = Disk(md5);
    s.facts.scanType = L"autoruns";
    s.facts.autorunId = id;
    return s;
}
// Sets isPe because the signature corrections apply to PE items only: the same signer with isPe =
// 0 stays at level 50.
ItemSpec Pe(const wchar_t* md5, const wchar_t* signer, const wchar_t* cert = L"") {
    ItemSpec s = Disk(md5);
    s.facts.isPe = 1;
    s.facts.signer = signer;
    s.facts.certSha1 = cert;
    return s;
}
// Works on a copy and returns it, so the spec passed in is unchanged. The change is a plain
// function pointer, so a lambda given here cannot capture anything.
ItemSpec With(ItemSpec s, void (*change)(ItemFacts&)) {
    change(s.facts);
    return s;
}
// The digest is a reportable one, but Drive does not copy it into an item for Null or
// NoFileBundle, the kinds this is called with.
ItemSpec Special(Kind kind) {
    ItemSpec s = Disk(kH70);
    s.kind = kind;
    return s;
}

// An item whose host answers success without a file bundle.
class CNoFileBundleItem : public hostkit::CHostScanItem {
public:
    // Success with a null bundle means a caller that tests only the code would use a null pointer.
    // The item must end with level -1 and leave the rest of the batch alone.
    HRESULT GetFileInfo(IASBundle** out) override {
        *out = nullptr;
        return S_OK;
    }
};

// An item whose host runs out of memory in one call: it throws where a host
// object should answer a code.
class CThrowingItem : public hostkit::CHostScanItem {
public:
    explicit CThrowingItem(Kind kind) : m_kind(kind) {}
    // Throws only for its own kind; otherwise the base class answers, so an item fails at exactly
    // one stage of the scan.
    HRESULT GetFileInfo(IASBundle** out) override {
        if (m_kind == Kind::ThrowsOnFileInfo) throw std::bad_alloc();
        return CHostScanItem::GetFileInfo(out);
    }
    // By the time this is called the scanner has a verdict to deliver, so items earlier in the
    // batch may already have theirs.
    HRESULT SetLevelInfo(IASBundle* levels) override {
        if (m_kind == Kind::ThrowsOnLevelInfo) throw std::bad_alloc();
        return CHostScanItem::SetLevelInfo(levels);
    }

private:
    Kind m_kind;
};

// Default for absent int32 keys. It has to differ from real values, and -1 is one: "threat_virus"
// is -1 for a class that is not configured.
constexpr int32_t kMissing = -99999;

// What one item was given, read before anything is released: the level
// bundle's and the first report's int32 keys, and counts under "#" names.
struct Outcome {
    // Capture fills the same keys for each item, with kMissing where the bundle has none. The map
    // stays empty for a null item.
    std::map<std::string, int32_t> ints;
    std::wstring virusName;  // of the first threat result
    // True when the item received a level bundle, whatever the level in it; an item given level -1
    // is handled too.
    bool handled = false;
};

// Keys left out of ints are not checked, so a row names only what matters to it.
struct Want {
    int32_t level;
    int32_t subLevel;
    const wchar_t* name;  // nullptr: not reported
    std::vector<std::pair<const char*, int32_t>> ints;
};

Outcome Capture(hostkit::CHostScanItem* item) {
    Outcome o;
    const char* levelKeys[] = {"file_level", "file_extend_level", "black_sign_type"};
    // Null when the scan ended before this item. The readers below are then called with a null
    // bundle and are relied on to return their defaults.
    Base::CSmartPtr<IASBundle> levels = item->LevelInfo();
    o.handled = static_cast<bool>(levels);
    for (const char* key : levelKeys) o.ints[key] = GetBundleInt32(levels.Get(), key, kMissing);
    // 0 without "file_extend_skipeng", 1 when it is "eng", -1 for anything else.
    const std::wstring skipEng = GetBundleWString(levels.Get(), "file_extend_skipeng", L"<none>");
    // For example, "eng" gives 1, an absent key 0, and a present but empty string -1.
    o.ints["#skipeng"] = skipEng == L"<none>" ? 0 : skipEng == L"eng" ? 1 : -1;
    const std::vector<Base::CSmartPtr<IASBundle>> threats = item->ThreatResults();
    o.ints["#threats"] = static_cast<int32_t>(threats.size());
    o.ints["#results"] = static_cast<int32_t>(item->ScanResults().size());
    o.ints["#ruledone"] = static_cast<int32_t>(item->CallCount("OnRuleQueryDone"));
    const char* reportKeys[] = {
        "fixopt_type",           "risk_order",         "risk_class",         "scanner_id",         "threat_virus",
        "detected_by_cloudrule", "black_by_conf_sign", "black_by_conf_cert", "black_by_user_sign", "master_file_safe"};
    // Borrowed from the threats vector, which keeps the bundle alive until the function returns.
    // Later reports are counted in "#threats" but not read.
    IASBundle* report = threats.empty() ? nullptr : threats.front().Get();
    for (const char* key : reportKeys) o.ints[key] = GetBundleInt32(report, key, kMissing);
    o.virusName = GetBundleWString(report, "virus_name", L"");
    return o;
}

struct ScanRun {
    // Stays -1 when no scanner or instance was available, which no row expects.
    int scanAnswer = -1;
    std::vector<Outcome> outcomes;
    std::vector<LogLine> log;
};

// Rows are filled by position, so a field added or moved here shifts the values in all the tables
// below.
struct Case {
    const char* name;
    std::vector<std::pair<const wchar_t*, const wchar_t*>> options;
    std::vector<std::pair<const char*, long>> knobs;
    std::vector<ItemSpec> items;
    // In these tables 2 means at least one item was reported, and 1 that the batch was handled
    // without a report.
    int scanAnswer;
    std::vector<Want> wants;  // one per item; ignored for null items
    const char* logLine;      // an information line the run writes, or nullptr
};

// Matches a part anywhere in the text and ignores the line's level.
bool HasLine(const std::vector<LogLine>& log, const std::string& part) {
    for (const LogLine& line : log) {
        if (line.text.find(part) != std::string::npos) return true;
    }
    return false;
}

class CloudScanE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_create = ProductEntry(Root());
        ASSERT_NE(nullptr, s_create) << dlerror();
    }

    void SetUp() override {
        // A fatal failure here keeps the test body from running, so Drive never gets a null entry
        // point.
        ASSERT_NE(nullptr, s_create);
        // Drive loads whatever path this holds when it is called, so a test may replace it first.
        m_verdicts = m_dir.Path() + "/verdicts.json";
        zvtest::WriteFile(m_verdicts, kVerdicts);
    }

    // Everything a host does, from creating the scanner to releasing it.
    ScanRun Drive(const Case& c) {
        ScanRun run;
        Base::CSmartPtr<IZvScanner> scanner = MakeCloudScanner(s_create);
        EXPECT_TRUE(scanner);
        // Leaves outcomes empty, so the size check in Check stops before anything is indexed.
        if (!scanner) return run;
        // The 7 comes back as "scanner_id" in the report, which the first row checks.
        EXPECT_EQ(0, scanner->SetScannerId(7));
        for (const auto& option : c.options) {
            EXPECT_EQ(S_OK, scanner->SetOption(option.first, const_cast<wchar_t*>(option.second))) << option.first;
        }
        {
            std::string error;
            // The host's reference ends with this block, before the scan. A scanner that still
            // needs the tree must hold a reference of its own.
            Base::CSmartPtr<IConfigNode> config =
                hostkit::LoadXmlConfigText(CloudConfigXml(), hostkit::AttributeAccess::DirectAndElement, &error);
            EXPECT_TRUE(config) << error;
            EXPECT_EQ(S_OK, scanner->Initialize(config.Get()));
        }
        // Has to follow Initialize: the control is found only once the product has loaded the
        // service, and CloudControl answers -1 until then. Verdicts and knobs come after the
        // reset, so they start from a known state.
        EXPECT_EQ(0, CloudControl(Root(), "reset"));
        EXPECT_LT(0, StandIn<LoadVerdictsFn>(Root(), "modules/libcloudservice.so",
                                             "zvsdk_cloud_load_verdicts")(m_verdicts.c_str()));
        for (const auto& knob : c.knobs) CloudControl(Root(), knob.first, knob.second);
        // Drops the lines written while starting up, so a logLine match can only come from this
        // batch.
        BaseControl(Root(), "log_clear");

        // held owns the items and items lends raw pointers to Scan. Both keep the order of
        // c.items, so index i means the same item in the wants.
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> held;
        std::vector<IZvScanItem*> items;
        for (size_t i = 0; i < c.items.size(); ++i) {
            const ItemSpec& spec = c.items[i];
            Base::CSmartPtr<hostkit::CHostScanItem> item;
            if (spec.kind == Kind::NoFileBundle) {
                item = new CNoFileBundleItem();
                item->SetScanTypeText(spec.facts.scanType);
            } else if (spec.kind == Kind::ThrowsOnFileInfo || spec.kind == Kind::ThrowsOnLevelInfo) {
                item = new CThrowingItem(spec.kind);
                FillItem(item.Get(), spec.facts, L"/samples/item" + std::to_wstring(i));
            } else if (spec.kind == Kind::Normal) {
                item = MakeItem(spec.facts, L"/samples/item" + std::to_wstring(i));
            }
            // A null item is stored as well; leaving it out would shift the outcomes of the items
            // after it.
            held.push_back(item);
            items.push_back(item.Get());
        }

        EXPECT_EQ(0, scanner->PreCreateInstances(2));
        IZvScanInstance* instance = nullptr;
        EXPECT_EQ(1, scanner->AcquireInstance(&instance));
        if (instance != nullptr) {
            for (IZvScanItem* item : items) {
                // A null item has no PreScan but still goes to Scan, which must cope with it
                // inside a batch.
                if (item == nullptr) continue;
                int action = -1;
                EXPECT_EQ(S_OK, instance->PreScan(item, &action));
            }
            run.scanAnswer = instance->Scan(items.data(), static_cast<int>(items.size()));
            // Gives the instance back to the pool; the Release after it drops the caller's own
            // reference. Both are needed, or the scanner's final count and the live counts below
            // could be off.
            EXPECT_EQ(0, scanner->ReleaseInstance(instance));
            instance->Release();  // the reference AcquireInstance handed out
        }
        // Null items get an empty Outcome to keep the sizes equal. This must come before
        // held.clear(), which drops the host's references to the items.
        for (const auto& item : held) run.outcomes.push_back(item ? Capture(item.Get()) : Outcome{});
        // Taken before Uninitialize, so lines of the shutdown are not part of the run.
        run.log = LogLines(Root());
        // The host lets go of its items first, so that whatever the live counts find is not being
        // kept by the host.
        held.clear();
        items.clear();

        // Keeps a knob such as "fail_batch" from reaching the next row.
        CloudControl(Root(), "reset");
        EXPECT_EQ(S_OK, scanner->Uninitialize());
        // Detach stops the smart pointer from releasing a second time. A result of 0 proves that
        // nothing else, such as an instance, still refers to the scanner.
        EXPECT_EQ(0u, scanner.Detach()->Release());
        EXPECT_EQ(0, CloudControl(Root(), "live_objects")) << "objects of the cloud service left";
        EXPECT_EQ(0, BaseControl(Root(), "live_blocks")) << "memory-pool blocks left";
        return run;
    }

    // Does not suit a batch that ends early: it demands a level bundle for each item that is not
    // null.
    void Check(const Case& c) {
        SCOPED_TRACE(c.name);
        const ScanRun run = Drive(c);
        EXPECT_EQ(c.scanAnswer, run.scanAnswer);
        // These two are fatal because the loop indexes outcomes and wants by the position in
        // items.
        ASSERT_EQ(c.items.size(), run.outcomes.size());
        ASSERT_EQ(c.items.size(), c.wants.size());
        for (size_t i = 0; i < c.items.size(); ++i) {
            if (c.items[i].kind == Kind::Null) continue;
            SCOPED_TRACE("item " + std::to_string(i));
            const Outcome& o = run.outcomes[i];
            const Want& w = c.wants[i];
            ASSERT_TRUE(o.handled) << "no level bundle";
            EXPECT_EQ(w.level, o.ints.at("file_level"));
            EXPECT_EQ(w.subLevel, o.ints.at("file_extend_level"));
            // Exactly one report is expected for a named item, so a duplicate fails as well as a
            // missing one.
            EXPECT_EQ(w.name != nullptr ? 1 : 0, o.ints.at("#threats"));
            if (w.name != nullptr) {
                EXPECT_EQ(std::wstring(w.name), o.virusName);
            }
            // at() throws for a key that Capture does not read, so a mistyped key fails the test
            // instead of passing unnoticed.
            for (const auto& want : w.ints) EXPECT_EQ(want.second, o.ints.at(want.first)) << want.first;
        }
        if (c.logLine != nullptr) {
            EXPECT_TRUE(HasLine(run.log, c.logLine)) << c.logLine;
        }
    }

    static inline CreateFn s_create = nullptr;
    zvtest::TempDir m_dir;
    std::string m_verdicts;
};

// Hash answers cover the batch, and autorun items with a configured id go on to the rule query,
// whose answer decides. With the rule batch failed, Autorun(kH50, 3) ends at -1 although its hash
// verdict is 50, while Autorun(kH128, 9) keeps 20 and 128 from the hash. The content type
// "ContentMD5" keeps a configured id out of the rule query. Level 20 with 128 is reported only
// when it came from a rule.
TEST_F(CloudScanE2E, VerdictsThroughTheHashAndRuleBatches) {
    // The class "worm" sets "threat_virus" to 1 against the configured "Virus,Worm", so case does
    // not matter; "Trojan" gives -1. Black signatures raise 50 and unknown to 70 but leave 10
    // alone. Among the items not queried are an empty md5, one with letters outside hex, one a
    // digit short and a short sha1; the valid item at the end must still get 70. The want of the
    // null item there is only a placeholder that holds the index.
    const std::vector<Case> cases = {
        {"hash verdicts",
         {},
         {},
         {Disk(kH70), Disk(kH10), Disk(kUnlisted), Disk(kHWorm)},
         2,
         {{70,
           0,
           L"Trojan.Test.Hash",
           {{"fixopt_type", 256},
            {"risk_order", 100},
            {"risk_class", 1},
            {"scanner_id", 7},
            {"threat_virus", -1},
            {"detected_by_cloudrule", kMissing},
            {"#ruledone", 0}}},
          {10, 0, nullptr, {{"#results", 0}}},
          {-1, 0, nullptr, {}},
          {70, 0, L"Worm.Test", {{"threat_virus", 1}, {"fixopt_type", 8192}}}},
         nullptr},
        {"cloud rule for an autorun item whose id is configured",
         {},
         {},
         {Autorun(kCloudRule, 2), Autorun(kCloudRule, 9), Disk(kH128), Autorun(kH128, 9),
          With(Autorun(kCloudRule, 2), [](ItemFacts& f) { f.contentType = L"ContentMD5"; })},
         2,
         {{20,
           128,
           L"Risk.ZvSample.CloudRule",
           {{"fixopt_type", 33},
            {"risk_order", 40},
            {"risk_class", 7},
            {"master_file_safe", 1},
            {"detected_by_cloudrule", 1},
            {"#ruledone", 1}}},
          {-1, 0, nullptr, {{"#ruledone", 0}}},
          {20, 128, nullptr, {}},
          {20, 128, nullptr, {{"#ruledone", 0}}},
          {-1, 0, nullptr, {{"#ruledone", 0}}}},
         "[CloudEngine] 网络云规则命中了该内容，将会报出"},
        {"the rule batch fails as a whole: local rules for the batch",
         {},
         {{"fail_batch", 2}},
         {Autorun(kCloudRule, 2), Autorun(kH50, 3), Disk(kH70)},
         2,
         {{20, 128, L"Risk.ZvSample.LocalRule.Offline", {{"detected_by_cloudrule", 1}, {"#ruledone", 1}}},
          {-1, 0, nullptr, {{"#ruledone", 1}}},
          {70, 0, L"Trojan.Test.Hash", {}}},
         "[CloudEngine] 本地云规则命中了该内容，将会报出"},
        {"one answer Unavailable: local rules for that item alone",
         {},
         {},
         {Autorun(kUnavailable, 1), Autorun(kCloudRule, 2)},
         2,
         {{20, 128, L"Risk.ZvSample.LocalRule", {{"master_file_safe", 1}}}, {20, 128, L"Risk.ZvSample.CloudRule", {}}},
         "[CloudEngine] 本地云规则命中了该内容，将会报出"},
        {"black signer and black hash corrections",
         {},
         {},
         {Pe(kH50, kListedSigner), Pe(kH50, kConsoleSigner), Pe(kH50, L"Someone Else", kListedCertUpper),
          Pe(kUnlisted, kListedSigner), With(Pe(kH50, kListedSigner), [](ItemFacts& f) { f.isPe = 0; }),
          Pe(kH10, kConsoleSigner), Pe(kHSkip, kListedSigner), Pe(kHSkipNumber, kListedSigner)},
         2,
         {{70,
           0,
           L"PUA.Signature.Risk",
           {{"black_by_conf_sign", 1}, {"black_sign_type", 1}, {"black_by_user_sign", kMissing}}},
          {70, 3, L"PUA.Signature.Risk", {{"black_by_user_sign", 1}, {"black_sign_type", 2}}},
          {70, 0, L"PUA.Signature.Risk", {{"black_by_conf_cert", 1}, {"black_sign_type", 1}}},
          {70, 0, L"PUA.Signature.Risk", {{"black_by_conf_sign", 1}}},
          {50, 0, nullptr, {{"black_sign_type", kMissing}}},
          {10, 0, nullptr, {{"black_sign_type", kMissing}}},
          {50, 0, nullptr, {{"black_sign_type", kMissing}, {"#skipeng", 1}}},
          {70, 0, L"PUA.Signature.Risk", {{"black_by_conf_sign", 1}, {"#skipeng", 0}}}},
         "命中本地配置文件黑签名列表"},
        {"the skip-black-sign option turns the corrections off",
         {{L"scanner_opt_key_separationnet_skipblacksign", L"1"}},
         {},
         {Pe(kH50, kListedSigner), Pe(kH50, kConsoleSigner)},
         1,
         {{50, 0, nullptr, {}}, {50, 0, nullptr, {}}},
         nullptr},
        {"items not queried get level -1",
         {},
         {},
         {With(Disk(kH70), [](ItemFacts& f) { f.md5.clear(); }),
          With(Disk(kH70), [](ItemFacts& f) { f.md5 = L"zz0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"; }),
          With(Disk(kH70), [](ItemFacts& f) { f.md5.pop_back(); }), Special(Kind::Null),
          With(Disk(kH70), [](ItemFacts& f) { f.sha1 = L"da39a3ee"; }),
          With(Disk(kH70), [](ItemFacts& f) { f.skipped = 1; }), Special(Kind::NoFileBundle), Disk(kH70)},
         2,
         {{-1, 0, nullptr, {}},
          {-1, 0, nullptr, {}},
          {-1, 0, nullptr, {}},
          {0, 0, nullptr, {}},
          {-1, 0, nullptr, {}},
          {-1, 0, nullptr, {}},
          {-1, 0, nullptr, {}},
          {70, 0, L"Trojan.Test.Hash", {}}},
         nullptr},
        {"answers out of order are matched to their items by index",
         {},
         {{"reverse_answers", 3}},
         {Disk(kH70), Disk(kH10), Autorun(kCloudRule, 2), Disk(kHWorm), Autorun(kUnavailable, 3), Disk(kH50)},
         2,
         {{70, 0, L"Trojan.Test.Hash", {}},
          {10, 0, nullptr, {}},
          {20, 128, L"Risk.ZvSample.CloudRule", {}},
          {70, 0, L"Worm.Test", {}},
          {20, 128, L"Risk.ZvSample.LocalRule", {}},
          {50, 0, nullptr, {}}},
         nullptr},
        {"need-write-safe-result: a zero verdict for what is not reported",
         {{L"scanner_opt_key_needwritesaferesult", L"1"}},
         {},
         {Disk(kH10), Disk(kH70)},
         2,
         {{10, 0, nullptr, {{"#results", 1}, {"#threats", 0}}}, {70, 0, L"Trojan.Test.Hash", {{"#results", 1}}}},
         nullptr},
    };
    for (const Case& c : cases) Check(c);
}

// Something thrown inside Scan ends the batch: an ERROR line, and the answer
// of a batch whose queries failed (1, or 2 when an item was reported before),
// never the 0 of an empty batch. Items not reached keep no verdict.
TEST_F(CloudScanE2E, ThrownInsideScanEndsTheBatchAsFailed) {
    // Has its own row type because items without a level bundle are the expected result here,
    // which Check would refuse.
    struct Row {
        const char* name;
        Kind throwing;
        int scanAnswer;
        std::vector<bool> handled;  // per item: got a level bundle
        const wchar_t* firstName;   // the first item's report, or nullptr
    };
    // Query bundles are built for the batch before verdicts are handed out, so the first row
    // leaves nobody handled and answers 1. In the second, item 0 is reported before item 1 throws,
    // hence 2 and only the first item handled.
    const std::vector<Row> rows = {
        {"while the query bundles are built", Kind::ThrowsOnFileInfo, 1, {false, false, false}, nullptr},
        {"while the verdicts are handed out", Kind::ThrowsOnLevelInfo, 2, {true, false, false}, L"Trojan.Test.Hash"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The throwing item sits in the middle, with reportable items on both sides, to show what
        // was finished before it and what was not reached after it.
        ItemSpec throwing = Disk(kH10);
        throwing.kind = row.throwing;
        // The wants can stay empty because Drive does not read them.
        Case c{row.name, {}, {}, {Disk(kH70), throwing, Disk(kHWorm)}, row.scanAnswer, {}, nullptr};
        const ScanRun run = Drive(c);
        EXPECT_EQ(row.scanAnswer, run.scanAnswer);
        ASSERT_EQ(row.handled.size(), run.outcomes.size());
        for (size_t i = 0; i < row.handled.size(); ++i) {
            EXPECT_EQ(row.handled[i], run.outcomes[i].handled) << "item " << i;
        }
        EXPECT_EQ(row.firstName != nullptr ? 1 : 0, run.outcomes[0].ints.at("#threats"));
        if (row.firstName != nullptr) {
            EXPECT_EQ(std::wstring(row.firstName), run.outcomes[0].virusName);
        }
        // This item has a level 70 verdict waiting, so a report here would mean the batch went on
        // after the exception.
        EXPECT_EQ(0, run.outcomes[2].ints.at("#threats"));
        bool errorLine = false;
        for (const LogLine& line : run.log) {
            // One single line must meet all three conditions: level 35, the fixed text at its very
            // start (position 0), and the exception's what() text somewhere in it.
            errorLine = errorLine || (line.level == 35 && line.text.find("[CloudEngine] 扫描时发生异常") == 0 &&
                                      line.text.find("std::bad_alloc") != std::string::npos);
        }
        EXPECT_TRUE(errorLine) << "an ERROR line names what was thrown";
    }
}

// The sample digests and facts of the shipped fixtures (cloudverdicts.json,
// localrule.dat, scan/bsgn*.dat), as the host program's sample tree uses them.
TEST_F(CloudScanE2E, ShippedSampleFixtures) {
    // Replaces the path that SetUp chose, so Drive loads the shipped verdicts instead of
    // kVerdicts.
    m_verdicts = Root() + "/cloudverdicts.json";
    const wchar_t kHash[] = L"886e5c76e19b48af2f7303044513b425";
    // The well-known MD5 of the EICAR test file; no such file is needed, as only the digest is
    // sent.
    const wchar_t kEicar[] = L"44d88612fea8a8f36de82e1278abb02f";
    // The MD5 of empty input, listed with level 10, so it is not reported.
    const wchar_t kEmpty[] = L"d41d8cd98f00b204e9800998ecf8427e";
    // The two rows share items to show the fallback. With the rule batch failed, kCloudRule
    // changes from the CloudRule name to LocalRule.Offline, kUnavailable keeps LocalRule because
    // it used the local rules already, and the hash verdict of 70 is untouched.
    const std::vector<Case> cases = {
        {"the sample run",
         {},
         {},
         {Disk(kHash), Autorun(kCloudRule, 1), Autorun(kUnavailable, 2), Pe(kUnlisted, kListedSigner),
          Pe(kUnlisted, kConsoleSigner), Pe(kUnlisted, L"Someone Else", kListedCertUpper), Disk(kEicar), Disk(kEmpty)},
         2,
         {{70, 0, L"Trojan.ZvSample.Hash", {}},
          {20, 128, L"Risk.ZvSample.CloudRule", {}},
          {20, 128, L"Risk.ZvSample.LocalRule", {}},
          {70, 0, L"PUA.Signature.Risk", {{"black_by_conf_sign", 1}}},
          {70, 3, L"PUA.Signature.Risk", {{"black_by_user_sign", 1}}},
          {70, 0, L"PUA.Signature.Risk", {{"black_by_conf_cert", 1}}},
          {70, 0, L"Virus.EICAR-Test-File", {{"threat_virus", 1}}},
          {10, 0, nullptr, {}}},
         nullptr},
        {"the sample run with the rule service down",
         {},
         {{"fail_batch", 2}},
         {Autorun(kCloudRule, 1), Autorun(kUnavailable, 2), Disk(kHash)},
         2,
         {{20, 128, L"Risk.ZvSample.LocalRule.Offline", {}},
          {20, 128, L"Risk.ZvSample.LocalRule", {}},
          {70, 0, L"Trojan.ZvSample.Hash", {}}},
         "[CloudEngine] 本地云规则命中了该内容，将会报出"},
    };
    for (const Case& c : cases) Check(c);
}

}  // namespace
}  // namespace cloude2e
