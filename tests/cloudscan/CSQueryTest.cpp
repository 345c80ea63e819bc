// Hash and rule queries of the cloud-service module: answers from a verdict
// fixture, the knobs, the journal and concurrent batches on one object.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CloudServiceHarness.h"

namespace cstest {
namespace {

// The tests hold these entries to exact counts: SetUp expects 4 loaded verdicts and
// VerdictFilesAreCheckedBeforeUse expects 3 skipped entries, so adding or removing one here means
// changing those numbers. The capitals in the first digest, the repeated ffee digest with levels
// 10 and 50, and the two forms of "down_ext", an object and a string, each back a case below.
// There is no default for rules, which is why a rule query that matches nothing is expected to
// stay empty.
const char kFixture[] = R"({
  "hash": [
    {"md5": "00112233445566778899AABBCCDDEEFF", "level": 70, "sub_level": 3, "malware_name": "Trojan.Test",
     "malware_class": "Virus", "down_ext": {"skipeng": "1"}},
    {"md5": "ffeeddccbbaa99887766554433221100", "level": 10},
    {"md5": "xyz", "level": 70},
    {"md5": "ffeeddccbbaa99887766554433221100", "level": 50},
    {"level": 1}
  ],
  "hash_default": {"level": 30, "grpc_code": 7},
  "rule": [
    {"member": "autorun_name", "equals": "run1", "level": 20, "sub_level": 128, "malware_name": "Risk.Autorun",
     "down_ext": "{\"skipblacksign\":\"1\"}"},
    {"member": "groupid", "equals": "zvid:down", "match_status": 14, "grpc_code": 14},
    {"member": "level", "equals": "x", "level": "bad"}
  ]
})";

// Has to equal what Int32Of returns for a key that is not there, since ExpectAnswer compares the
// two directly; no verdict of the fixture may use this number as a level.
constexpr int32_t kNone = -99999;

// What a query bundle holds after its answer; kNone and "<none>" for absent keys.
struct Expected {
    int32_t level = kNone;
    int32_t subLevel = kNone;
    int32_t matchStatus = kNone;
    // 0 for an entry that names no code of its own, 7 from the hash default and 14 from the
    // "zvid:down" rule; kNone means that the query wrote no answer at all.
    int32_t grpc = kNone;
    std::wstring name = L"<none>";
    std::wstring cls = L"<none>";
    // Compared as JSON text: the object {"skipeng": "1"} of the fixture is expected back as a
    // string without the space.
    std::string down = "<none>";
};

// EXPECT rather than ASSERT, so one wrong key does not hide the others; the callers set a
// SCOPED_TRACE that names the case.
void ExpectAnswer(IASBundle* b, const Expected& e) {
    EXPECT_EQ(e.level, Int32Of(b, "CS.LEVEL"));
    EXPECT_EQ(e.subLevel, Int32Of(b, "CS.SUB_LEVEL"));
    EXPECT_EQ(e.matchStatus, Int32Of(b, "CS.MATCH_STATUS"));
    EXPECT_EQ(e.grpc, Int32Of(b, "CS.GRPC_STATUS_CODE"));
    EXPECT_EQ(e.name, WStringOf(b, "CS.MALWARE_NAME"));
    EXPECT_EQ(e.cls, WStringOf(b, "CS.MALWARE_CLASS"));
    EXPECT_EQ(e.down, StringOf(b, "CS.DOWN_EXT"));
}

// Turns two digits at a time into one byte, so "00ff" gives 0x00, 0xFF. Digits of either case
// work, a pair that does not start with a hex digit makes stoi throw, and an odd last digit is
// dropped.
std::vector<unsigned char> Hex(const std::string& text) {
    std::vector<unsigned char> bytes;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty string.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A hash query bundle as the scan instance builds it; md5 "" leaves "CS.MD5" out.
Base::CSmartPtr<IASBundle> HashItem(const std::string& md5, int index) {
    Base::CSmartPtr<IASBundle> b = NewBundle();
    if (!md5.empty()) {
        const std::vector<unsigned char> bytes = Hex(md5);
        // The bundle carries the raw 16 bytes while the fixture lists hex text, so a match does
        // not depend on the case of the letters in either.
        b->SetBinary("CS.MD5", bytes.data(), static_cast<int>(bytes.size()));
    }
    // The same filler in every item; no fixture entry refers to it, so it cannot influence an
    // answer.
    const std::vector<unsigned char> sha1(20, 0x5A);
    b->SetBinary("CS.SHA1", sha1.data(), 20);
    b->SetWString("CS.PATH", L"/samples/item");
    // The caller's own tag. The tests read it back after a query to show that each answer stayed
    // with the bundle it was asked for.
    b->SetInt32("scan_item_index", index);
    return b;
}

// A rule query bundle; row nullptr leaves "CS.UP_ROW_EXT" out.
Base::CSmartPtr<IASBundle> RuleItem(const char* row, int index) {
    // Starts from a digest that the hash fixture lists with level 70. A rule query that wrongly
    // answered by digest would show that level where the tests expect 20 or nothing.
    Base::CSmartPtr<IASBundle> b = HashItem("00112233445566778899aabbccddeeff", index);
    if (row != nullptr) b->SetString("CS.UP_ROW_EXT", row);
    return b;
}

// The journal test spells out these four keys and values in its expected "init" entry, so a change
// here has to be repeated there.
Base::CSmartPtr<IASBundle> ConfigBundle() {
    Base::CSmartPtr<IASBundle> config = NewBundle();
    config->SetInt32("CS.TIMEOUT_MILISECONDS", 1000);
    config->SetString("CS.PRODUCT", "morvalen");
    config->SetString("CS.COMBO", "scan");
    config->SetInt32("CS.OPTION_AUTO_APPLY_OFFLINE_MODE", 0);
    return config;
}

// Gives each test one hash and one rule object that are initialised and answer from kFixture.
// Tests that need an object before its Init, or one whose Init fails, make their own.
class CSQueryTest : public CloudModuleTest {
protected:
    void SetUp() override {
        CloudModuleTest::SetUp();
        const std::string path = m_dir.Path() + "/verdicts.json";
        zvtest::WriteFile(path, kFixture);
        // Fatal on purpose: with another number of verdicts loaded, the levels expected by the
        // tests would mean nothing.
        ASSERT_EQ(4, CloudModule::Get().loadVerdicts(path.c_str()));
        ASSERT_EQ(S_OK, Make(CLSID_CSHashQuery, m_hash));
        ASSERT_EQ(S_OK, Make(CLSID_CSRuleQuery, m_rule));
        Base::CSmartPtr<IASBundle> config = ConfigBundle();
        // Both objects need a successful Init first; a batch on one without it answers kNotReady,
        // as InitFailuresLeaveTheObjectNotReady shows.
        ASSERT_EQ(S_OK, m_rule->Init(config.Get()));
        ASSERT_EQ(S_OK, m_hash->Init(config.Get()));
        // Comes last, so that the entries of the two Init calls above are gone and a test can
        // count journal entries from zero.
        Control("journal_clear");
    }

    // One batch over fresh items; the items are returned for inspection.
    HRESULT Batch(bool rule, const std::vector<Base::CSmartPtr<IASBundle>>& items) {
        // The array lives only for this call. The bundles outlive it because the caller's vector
        // holds its own pointers, and the answers are read through those.
        Base::CSmartPtr<IASBundleArray> array = NewArray();
        for (const auto& item : items) array->Add(item.Get());
        return rule ? m_rule->QueryBatch(array.Get()) : m_hash->QueryBatch(array.Get());
    }

    // Declared before the two query objects, so it is destroyed after them.
    zvtest::TempDir m_dir;
    Base::CSmartPtr<ICSHashQuery> m_hash;
    Base::CSmartPtr<ICSRuleQuery> m_rule;
};

// Sends all cases as one batch, so a listed, an unlisted and a malformed digest stand side by side
// and an answer that slipped to a neighbour would show up.
TEST_F(CSQueryTest, HashBatchAnswersByMd5) {
    // One byte less than an MD5. It is expected to be treated like an unknown digest and not to
    // fail the batch.
    std::vector<unsigned char> shortDigest(15, 0x11);
    struct Case {
        const char* name;
        std::string md5;
        Expected expected;
    } cases[] = {
        {"listed digest, fixture written in capitals",
         "00112233445566778899aabbccddeeff",
         {70, 3, kNone, 0, L"Trojan.Test", L"Virus", "{\"skipeng\":\"1\"}"}},
        {"the first entry of a digest wins", "ffeeddccbbaa99887766554433221100", {10, kNone, kNone, 0}},
        {"unlisted digest takes the default", "0123456789abcdef0123456789abcdef", {30, kNone, kNone, 7}},
        {"no digest takes the default", "", {30, kNone, kNone, 7}},
        {"a digest of 15 bytes takes the default", "short", {30, kNone, kNone, 7}},
    };
    std::vector<Base::CSmartPtr<IASBundle>> items;
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        // "short" is a marker and not hex; passing it to Hex would throw, so the item is built
        // without a digest and gets the 15 bytes afterwards.
        const bool isShort = cases[i].md5 == "short";
        // Tags run 0, 10, 20, 30, 40, so a tag that was overwritten with the position in the array
        // would be noticed from the second item on.
        items.push_back(HashItem(isShort ? "" : cases[i].md5, i * 10));
        if (isShort) items.back()->SetBinary("CS.MD5", shortDigest.data(), 15);
    }
    // The batch succeeds as a whole even though three of its five items are not listed; a miss is
    // an answer, not an error.
    ASSERT_EQ(S_OK, Batch(false, items));
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        ExpectAnswer(items[i].Get(), cases[i].expected);
        // The input keys have to survive the answer, because the caller finds its item again
        // through them.
        EXPECT_EQ(i * 10, Int32Of(items[i].Get(), "scan_item_index"));
        EXPECT_EQ(L"/samples/item", WStringOf(items[i].Get(), "CS.PATH"));
    }
}

TEST_F(CSQueryTest, RuleBatchAnswersByRowMember) {
    // The grpc code 0 is not in the fixture entry; a rule that matches without naming a code
    // reports success.
    const Expected run1{20, 128, kNone, 0, L"Risk.Autorun", L"<none>", "{\"skipblacksign\":\"1\"}"};
    // An entry without a level: both status keys are set to 14 and the level stays absent, so a
    // reader must not take a missing level for "no answer".
    const Expected unavailable{kNone, kNone, 14, 14};
    // Even the grpc key is absent here, which tells "no rule matched" apart from a match with code
    // 0.
    const Expected nothing{};
    struct Case {
        const char* name;
        const char* row;
        Expected expected;
    } cases[] = {
        {"member with the listed value", R"({"groupid":"zvid:1","autorun_name":"run1"})", run1},
        {"an Unavailable entry", R"({"groupid":"zvid:down"})", unavailable},
        {"entries are tried in file order", R"({"groupid":"zvid:down","autorun_name":"run1"})", run1},
        {"any member of that name counts", R"({"autorun_name":"x","autorun_name":"run1"})", run1},
        {"another value, no default", R"({"groupid":"zvid:1","autorun_name":"run1x"})", nothing},
        {"a number is not the string", R"({"autorun_name":1})", nothing},
        {"row not JSON", "{not json", nothing},
        {"row not an object", R"(["autorun_name","run1"])", nothing},
        {"no row", nullptr, nothing},
    };
    std::vector<Base::CSmartPtr<IASBundle>> items;
    // The rows cover matching and parsing. In the file-order case "groupid" comes first in the
    // row, yet "run1" wins because its rule stands first in the fixture; in the repeated-member
    // case the first "autorun_name" is "x" and the second still matches.
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) items.push_back(RuleItem(cases[i].row, i));
    ASSERT_EQ(S_OK, Batch(true, items));
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        ExpectAnswer(items[i].Get(), cases[i].expected);
        EXPECT_EQ(i, Int32Of(items[i].Get(), "scan_item_index"));
        // The row has to come back unchanged, also when it is not valid JSON; the case without a
        // row has nothing to compare.
        if (cases[i].row != nullptr) {
            EXPECT_EQ(cases[i].row, StringOf(items[i].Get(), "CS.UP_ROW_EXT"));
        }
    }
}

// Uses the same items as the batch tests, so the single entry points are held to the same
// verdicts: 70 for the digest and sub level 128 for the rule.
TEST_F(CSQueryTest, SingleQueriesAnswerLikeBatches) {
    Base::CSmartPtr<IASBundle> hashItem = HashItem("00112233445566778899aabbccddeeff", 0);
    EXPECT_EQ(S_OK, m_hash->Query(hashItem.Get()));
    EXPECT_EQ(70, Int32Of(hashItem.Get(), "CS.LEVEL"));
    Base::CSmartPtr<IASBundle> ruleItem = RuleItem(R"({"autorun_name":"run1"})", 0);
    EXPECT_EQ(S_OK, m_rule->Query(ruleItem.Get()));
    EXPECT_EQ(128, Int32Of(ruleItem.Get(), "CS.SUB_LEVEL"));
    // A null argument is refused with E_INVALIDARG, whereas a null element inside an array is
    // passed over, as the next test shows.
    EXPECT_EQ(E_INVALIDARG, m_hash->Query(nullptr));
    EXPECT_EQ(E_INVALIDARG, m_rule->QueryBatch(nullptr));
    EXPECT_EQ(E_NOTIMPL, m_hash->Unused6());
    EXPECT_EQ(E_NOTIMPL, m_rule->Unused5());
    EXPECT_EQ(E_NOTIMPL, m_rule->Unused6());
}

TEST_F(CSQueryTest, NullItemsAndEmptyArraysArePassedOver) {
    Base::CSmartPtr<IASBundle> item = HashItem("ffeeddccbbaa99887766554433221100", 1);
    TestArray array;
    // Filled through the member and not through Add. TestArray is used here, and not the module's
    // own array, to place a null first element.
    array.items = {nullptr, item.Get()};
    EXPECT_EQ(S_OK, m_hash->QueryBatch(&array));
    EXPECT_EQ(10, Int32Of(item.Get(), "CS.LEVEL"));
    TestArray empty;
    EXPECT_EQ(S_OK, m_rule->QueryBatch(&empty));
    const std::vector<std::string> journal = Journal();
    ASSERT_EQ(2u, journal.size());
    // The count 2 includes the null element, which is written as "-". The keys of the other item
    // are sorted and hold no CS.LEVEL, although the item has been answered: the journal shows what
    // was asked and not what came back.
    EXPECT_EQ("batch\thash\t0x0\t2\t-\tCS.MD5,CS.PATH,CS.SHA1,scan_item_index", journal[0]);
    // An empty batch still leaves an entry, with count 0 and no key lists after it.
    EXPECT_EQ("batch\trule\t0x0\t0", journal[1]);
}

// Shows that a file is taken over as a whole or not at all: after four refused files the count is
// still 4, and then a valid empty object replaces everything.
TEST_F(CSQueryTest, VerdictFilesAreCheckedBeforeUse) {
    CloudModule& m = CloudModule::Get();
    EXPECT_EQ(4, Control("verdicts"));
    EXPECT_EQ(3, Control("verdicts_skipped"));
    const std::string bad = m_dir.Path() + "/bad.json";
    // The first text does not parse; the other two are valid JSON whose top level is not an
    // object. All three are refused with -1.
    for (const char* text : {"{not json", "[1, 2]", "\"text\""}) {
        SCOPED_TRACE(text);
        zvtest::WriteFile(bad, text);
        EXPECT_EQ(-1, m.loadVerdicts(bad.c_str()));
    }
    EXPECT_EQ(-1, m.loadVerdicts((m_dir.Path() + "/missing.json").c_str()));
    EXPECT_EQ(4, Control("verdicts"));
    // An empty object is a valid file with 0 verdicts, which differs from the -1 of a refused one.
    zvtest::WriteFile(bad, "{}");
    EXPECT_EQ(0, m.loadVerdicts(bad.c_str()));
    Base::CSmartPtr<IASBundle> item = HashItem("00112233445566778899aabbccddeeff", 0);
    EXPECT_EQ(S_OK, Batch(false, {item}));
    // Nothing is answered, not even level 30, so the old "hash_default" went away together with
    // the old entries.
    ExpectAnswer(item.Get(), Expected{});
}

TEST_F(CSQueryTest, ShippedFixtureLoadsWhole) {
    // A null path loads the module's own fixture. The check is a lower bound, so entries can be
    // added to that file without touching this test.
    EXPECT_LE(2, CloudModule::Get().loadVerdicts(nullptr));
    EXPECT_EQ(0, Control("verdicts_skipped"));
    Base::CSmartPtr<IASBundle> item = HashItem("44d88612fea8a8f36de82e1278abb02f", 0);
    EXPECT_EQ(S_OK, Batch(false, {item}));
    EXPECT_EQ(70, Int32Of(item.Get(), "CS.LEVEL"));
}

// The value of these knobs is a bit mask, 1 for hash and 2 for rule queries, and it covers single
// queries as well as batches. Each case checks the returned code and whether the bundle was
// written.
TEST_F(CSQueryTest, QueryKnobs) {
    struct Case {
        const char* name;
        const char* knob;  // nullptr: no knob
        long value;
        bool rule;
        bool single;
        HRESULT expected;
        bool answered;
    } cases[] = {
        {"no knob", nullptr, 0, false, false, S_OK, true},
        {"hash batch fails", "fail_batch", 1, false, false, kKnobFail, false},
        {"hash single query fails", "fail_batch", 1, false, true, kKnobFail, false},
        {"rule batch unaffected by the hash bit", "fail_batch", 1, true, false, S_OK, true},
        {"rule batch fails", "fail_batch", 2, true, false, kKnobFail, false},
        {"hash answers nothing", "answer_nothing", 1, false, false, S_OK, false},
        {"rule single query answers nothing", "answer_nothing", 2, true, true, S_OK, false},
        {"hash unaffected by the rule bit", "answer_nothing", 2, false, false, S_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the knob of the case before. The objects from SetUp are not initialised again, so
        // the reset has to leave them ready and the verdicts loaded, which the case without a knob
        // confirms.
        Control("reset");
        if (c.knob != nullptr) Control(c.knob, c.value);
        Base::CSmartPtr<IASBundle> item =
            c.rule ? RuleItem(R"({"autorun_name":"run1"})", 5) : HashItem("00112233445566778899aabbccddeeff", 5);
        HRESULT hr;
        if (c.single) {
            hr = c.rule ? m_rule->Query(item.Get()) : m_hash->Query(item.Get());
        } else {
            hr = Batch(c.rule, {item});
        }
        EXPECT_EQ(c.expected, hr);
        // An answered item has level 20 for the rule and 70 for the digest. "answer_nothing"
        // differs from "fail_batch" only in the code: S_OK with an untouched bundle.
        EXPECT_EQ(c.answered ? (c.rule ? 20 : 70) : kNone, Int32Of(item.Get(), "CS.LEVEL"));
        if (!c.answered) {
            EXPECT_EQ(kNone, Int32Of(item.Get(), "CS.GRPC_STATUS_CODE"));
        }
        EXPECT_EQ(5, Int32Of(item.Get(), "scan_item_index"));
    }
    Control("reset");
    Control("fail_batch", 2);
    // Setting a knob returns the value it had, so this line also shows that kKnobFail is the code
    // in force after a reset.
    EXPECT_EQ(kKnobFail, Control("fail_code", static_cast<int32_t>(0x80040123u)));
    Base::CSmartPtr<IASBundle> item = RuleItem("{}", 0);
    EXPECT_EQ(static_cast<HRESULT>(0x80040123u), Batch(true, {item}));
}

// The outage travels inside the bundle: the call returns S_OK and the item holds 14 in both status
// keys, although its row would match "run1". Hash queries go on as before.
TEST_F(CSQueryTest, RuleServiceCanBeUnavailable) {
    Control("rule_unavailable", 1);
    Base::CSmartPtr<IASBundle> item = RuleItem(R"({"autorun_name":"run1"})", 0);
    EXPECT_EQ(S_OK, Batch(true, {item}));
    ExpectAnswer(item.Get(), Expected{kNone, kNone, 14, 14});
    Base::CSmartPtr<IASBundle> hashItem = HashItem("00112233445566778899aabbccddeeff", 0);
    EXPECT_EQ(S_OK, Batch(false, {hashItem}));
    EXPECT_EQ(70, Int32Of(hashItem.Get(), "CS.LEVEL"));
}

// Runs the same steps for each kind of query: batch before Init, failed Init, batch again,
// successful Init, batch. It makes fresh objects because those of the fixture are already
// initialised.
TEST_F(CSQueryTest, InitFailuresLeaveTheObjectNotReady) {
    Base::CSmartPtr<IASBundle> config = ConfigBundle();
    for (const bool rule : {false, true}) {
        SCOPED_TRACE(rule ? "rule" : "hash");
        Control("reset");
        Base::CSmartPtr<ICSHashQuery> hash;
        Base::CSmartPtr<ICSRuleQuery> ruleQuery;
        ASSERT_EQ(S_OK, Make(CLSID_CSHashQuery, hash));
        ASSERT_EQ(S_OK, Make(CLSID_CSRuleQuery, ruleQuery));
        Base::CSmartPtr<IASBundle> item =
            rule ? RuleItem(R"({"autorun_name":"run1"})", 0) : HashItem("ffeeddccbbaa99887766554433221100", 0);
        Base::CSmartPtr<IASBundleArray> array = NewArray();
        array->Add(item.Get());
        auto init = [&]() { return rule ? ruleQuery->Init(config.Get()) : hash->Init(config.Get()); };
        auto batch = [&]() { return rule ? ruleQuery->QueryBatch(array.Get()) : hash->QueryBatch(array.Get()); };

        EXPECT_EQ(kNotReady, batch());
        Control("fail_init", rule ? 2 : 1);
        // The other kind initialises normally while the knob is set, so the mask bit hits one kind
        // and not both.
        EXPECT_EQ(S_OK, rule ? hash->Init(config.Get()) : ruleQuery->Init(config.Get()));
        EXPECT_EQ(kKnobFail, init());
        EXPECT_EQ(kNotReady, batch());
        // Two refused batches have seen this item by now, and neither may have written to it.
        EXPECT_EQ(kNone, Int32Of(item.Get(), "CS.LEVEL"));
        EXPECT_EQ(kNone, Int32Of(item.Get(), "CS.GRPC_STATUS_CODE"));
        Control("fail_init", 0);
        EXPECT_EQ(S_OK, init());
        EXPECT_EQ(S_OK, batch());
        EXPECT_EQ(rule ? 20 : 10, Int32Of(item.Get(), "CS.LEVEL"));
        EXPECT_EQ(E_INVALIDARG, rule ? ruleQuery->Init(nullptr) : hash->Init(nullptr));
        // Counts attempts, not successes: the other kind, the failing call, the good one and the
        // null one make 4. The reset at the top of the loop lets both rounds arrive at the same
        // number.
        EXPECT_EQ(4, Control("inits"));
    }
}

// Tries each of the four class bits against each of the four classes, 16 creations in all, of
// which the 4 on the diagonal must fail.
TEST_F(CSQueryTest, FailClassRefusesOneClass) {
    const struct {
        long bit;
        const GUID* id;
    } classes[] = {{1, &CLSID_CSBundle}, {2, &CLSID_CSBundleArray}, {4, &CLSID_CSHashQuery}, {8, &CLSID_CSRuleQuery}};
    CloudModule& m = CloudModule::Get();
    const long before = Control("live_objects");
    for (const auto& failing : classes) {
        SCOPED_TRACE(failing.bit);
        Control("fail_class", failing.bit);
        for (const auto& c : classes) {
            void* out = nullptr;
            const HRESULT hr = m.create(c.id, &out);
            if (c.bit == failing.bit) {
                EXPECT_EQ(kKnobFail, hr);
                // A refused creation must leave the out pointer null, or a caller could release
                // something it never received.
                EXPECT_EQ(nullptr, out);
            } else {
                ASSERT_EQ(S_OK, hr);
                // The pointer comes back as void*, so it has to be cast to the interface the class
                // hands out before the release: IASBundle for bit 1, ISmartUnknown for the other
                // three.
                if (c.bit == 1) {
                    static_cast<IASBundle*>(out)->Release();
                } else {
                    static_cast<ISmartUnknown*>(out)->Release();
                }
            }
        }
    }
    // Every object made in the loop has been released again, so any difference would be a leaked
    // object, also from the refused creations.
    EXPECT_EQ(before, Control("live_objects"));
}

// Checks the text format of the journal field by field, then the calls that read it, and last that
// it can be turned off.
TEST_F(CSQueryTest, JournalRecordsConfigurationOptionsAndBatchKeys) {
    // Sets the counters back too; without it the two Init calls of SetUp would be part of the
    // "inits" checked below.
    Control("reset");
    Base::CSmartPtr<IASBundle> config = ConfigBundle();
    config->SetInt64("X.L", -5);
    // The journal is UTF-8, so this character is expected there as the two bytes c3 a9.
    config->SetWString("X.W", L"w\u00e9");
    const unsigned char bin[2] = {0x01, 0xab};
    config->SetBinary("X.B", bin, 2);
    EXPECT_EQ(S_OK, m_hash->Init(config.Get()));
    // Fields are separated by tabs, so a tab or backslash within a value must be escaped;
    // otherwise a reader that splits the entry would see one field too many.
    EXPECT_EQ(S_OK, m_hash->SetOption("CS.CLOUDQUERY_ADDR", "a\tb\\c"));
    // The two refused calls leave no entry, as the expected list has a single "option" line.
    EXPECT_EQ(E_INVALIDARG, m_hash->SetOption(nullptr, "x"));
    EXPECT_EQ(E_INVALIDARG, m_hash->SetOption("CS.COMBO", nullptr));
    Base::CSmartPtr<IASBundle> item = HashItem("00112233445566778899aabbccddeeff", 0);
    item->SetInt64("CS.ASSET_ID", 9);
    // A bundle without keys gives an empty last field, hence the tab that ends the expected batch
    // entry; "-" would mean a null item.
    Base::CSmartPtr<IASBundle> empty = NewBundle();
    // A failing batch is journalled too, with its code in place of 0x0.
    Control("fail_batch", 1);
    EXPECT_EQ(kKnobFail, Batch(false, {item, empty}));
    Control("fail_batch", 0);
    Base::CSmartPtr<IASBundle> ruleItem = RuleItem("{}", 3);
    EXPECT_EQ(S_OK, m_rule->Query(ruleItem.Get()));

    const std::vector<std::string> expected = {
        "init\thash\t0x0\tCS.COMBO:s=scan\tCS.OPTION_AUTO_APPLY_OFFLINE_MODE:i32=0\tCS.PRODUCT:s=morvalen"
        "\tCS.TIMEOUT_MILISECONDS:i32=1000\tX.B:b=01ab\tX.L:i64=-5\tX.W:w=w\xc3\xa9",
        "option\tCS.CLOUDQUERY_ADDR\ta\\tb\\\\c",
        "batch\thash\t0x80004005\t2\tCS.ASSET_ID,CS.MD5,CS.PATH,CS.SHA1,scan_item_index\t",
        "query\trule\t0x0\tCS.MD5,CS.PATH,CS.SHA1,CS.UP_ROW_EXT,scan_item_index",
    };
    // Compared as a whole list, so an extra entry or another order fails as well.
    EXPECT_EQ(expected, Journal());
    EXPECT_EQ(1, Control("inits"));
    EXPECT_EQ(1, Control("batches"));
    EXPECT_EQ(1, Control("queries"));

    CloudModule& m = CloudModule::Get();
    // A null buffer asks for the length alone, which does not include a terminator.
    const long length = m.journalEntry(1, nullptr, 0);
    EXPECT_EQ(static_cast<long>(expected[1].size()), length);
    std::string small(static_cast<size_t>(length), 'x');
    // A buffer of exactly that length has no room for the terminator. The call still returns the
    // length but writes nothing, so the 'x' characters must survive.
    EXPECT_EQ(length, m.journalEntry(1, &small[0], length));
    EXPECT_EQ(std::string(static_cast<size_t>(length), 'x'), small);
    // Four entries have the indexes 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(-1, m.journalEntry(4, nullptr, 0));
    EXPECT_EQ(-1, m.journalEntry(-1, nullptr, 0));
    EXPECT_EQ(0, Control("journal_clear"));
    EXPECT_EQ(0, m.journalCount());
    EXPECT_EQ(-1, Control("no_such_knob"));

    // Answers 1, the previous value: the journal was on. With it off the calls below still succeed
    // but leave no entry.
    EXPECT_EQ(1, Control("journal", 0));
    EXPECT_EQ(S_OK, m_hash->SetOption("CS.COMBO", "scan"));
    EXPECT_EQ(S_OK, m_rule->Query(ruleItem.Get()));
    EXPECT_EQ(0, m.journalCount());
}

// Many threads send batches through the same two objects at once; every
// answer lands in its own bundle and every batch is journalled.
TEST_F(CSQueryTest, ConcurrentBatchesOnOneObject) {
    // Keeps each batch in the module long enough for others to arrive; without the delay the
    // overlap checked at the end would be left to chance.
    Control("latency_ms", 15);
    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    constexpr int kItems = 20;
    // A start gate: each thread counts itself in and then spins until all 8 are there, so their
    // first batches start close together.
    std::atomic<int> ready{0};
    // The threads add up mismatches here, and the main thread checks the sum once after the joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop variable changes while the threads are already
        // running.
        threads.emplace_back([&, t]() {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                // Half of the threads send rule batches and half hash batches in any round, and
                // each thread switches sides from round to round.
                const bool rule = (t + round) % 2 == 1;
                Base::CSmartPtr<IASBundleArray> array = NewArray();
                std::vector<Base::CSmartPtr<IASBundle>> items;
                for (int i = 0; i < kItems; ++i) {
                    // Neighbouring items expect different answers, 70 and 10 for hashes, 20 and
                    // none for rules, so a result written to the wrong bundle is noticed.
                    const bool listed = i % 2 == 0;
                    items.push_back(
                        rule
                            ? RuleItem(listed ? R"({"autorun_name":"run1"})" : R"({"groupid":"zvid:down"})", i)
                            : HashItem(listed ? "00112233445566778899aabbccddeeff" : "ffeeddccbbaa99887766554433221100",
                                       i));
                    array->Add(items.back().Get());
                }
                const HRESULT hr = rule ? m_rule->QueryBatch(array.Get()) : m_hash->QueryBatch(array.Get());
                if (hr != S_OK) ++wrong;
                for (int i = 0; i < kItems; ++i) {
                    IASBundle* b = array->GetItem(static_cast<uint32_t>(i));
                    const bool listed = i % 2 == 0;
                    const int32_t level = Int32Of(b, "CS.LEVEL");
                    const int32_t expected = rule ? (listed ? 20 : kNone) : (listed ? 70 : 10);
                    if (level != expected || Int32Of(b, "scan_item_index") != i) ++wrong;
                    // The unlisted rule items have no level to compare, so their status 14 is what
                    // proves that they were answered.
                    if (rule && !listed && Int32Of(b, "CS.MATCH_STATUS") != 14) ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
    // 8 threads with 6 rounds make 48 batches; a smaller number would mean a lost update in the
    // counter or the journal.
    EXPECT_EQ(kThreads * kRounds, Control("batches"));
    EXPECT_EQ(kThreads * kRounds, static_cast<int>(Journal().size()));
    EXPECT_GE(Control("max_in_flight"), 2);
}

// Knobs from ZVSDK_CLOUD_CONTROL are in force at the module's first use; run
// in a child process by KnobsFromEnvironmentApplyAtFirstUse.
TEST(CloudEnvProbe, KnobsFromEnvironment) {
    // In a normal run of the test program this test skips itself, since the environment it checks
    // is set by the parent test alone.
    if (std::getenv("ZVCS_ENV_PROBE") == nullptr) GTEST_SKIP() << "runs only as a child process";
    ASSERT_NE(nullptr, CloudModule::Get().control);
    // Setting a knob answers its previous value.
    EXPECT_EQ(7, Control("latency_ms", 7));
    EXPECT_EQ(1, Control("fail_init", 1));
    Base::CSmartPtr<ICSHashQuery> hash;
    // Made without the CSQueryTest fixture, whose SetUp calls Init and loads verdicts before a
    // test body gets to run.
    ASSERT_EQ(S_OK, Make(CLSID_CSHashQuery, hash));
    Base::CSmartPtr<IASBundle> config = NewBundle();
    EXPECT_EQ(static_cast<HRESULT>(0x80040777u), hash->Init(config.Get()));
}

// Needs a new process: the knobs are read at the first use of the module, and the fixture has
// already used it in this one.
TEST_F(CSQueryTest, KnobsFromEnvironmentApplyAtFirstUse) {
    char self[4096] = {};
    // readlink writes no terminator. Reading one byte less into a zeroed buffer leaves one in
    // place.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    // "bogus=3" and "junk" stand between and after real knobs, so the child also shows that
    // unknown or malformed parts do not stop the others from being applied.
    const zvtest::CommandResult result = zvtest::RunCommand(
        std::string(
            "ZVCS_ENV_PROBE=1 ZVSDK_CLOUD_CONTROL='fail_init=1,bogus=3,latency_ms=7,fail_code=0x80040777,junk' '") +
        self + "' --gtest_filter=CloudEnvProbe.KnobsFromEnvironment");
    EXPECT_EQ(0, result.exitCode) << result.output;
    // The exit code alone is not enough: a run that skipped its test or matched no test also exits
    // with 0.
    EXPECT_NE(std::string::npos, result.output.find("[  PASSED  ] 1 test")) << result.output;
    EXPECT_EQ(std::string::npos, result.output.find("SKIPPED")) << result.output;
}

TEST_F(CSQueryTest, LatencyDelaysEveryAnswer) {
    Control("latency_ms", 40);
    Base::CSmartPtr<IASBundle> item = HashItem("00112233445566778899aabbccddeeff", 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(S_OK, Batch(false, {item}));
    // A lower bound only, since a busy machine may take longer; the steady clock keeps a change of
    // the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(70, Int32Of(item.Get(), "CS.LEVEL"));
}

// A caller must not rely on the position in the array to match answers to questions. This knob
// turns the order around, while the tag and the level stay together in their bundle.
TEST_F(CSQueryTest, ReverseAnswersHandsTheArrayBackOutOfOrder) {
    struct Case {
        const char* name;
        long mask;
        bool rule;
        bool reversed;
    } cases[] = {
        {"no knob", 0, false, false},
        {"hash bit, hash batch", 1, false, true},
        {"hash bit, rule batch", 1, true, false},
        {"rule bit, rule batch", 2, true, true},
        {"both bits, hash batch", 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Control("reset");
        Control("reverse_answers", c.mask);
        Base::CSmartPtr<IASBundleArray> array = NewArray();
        for (int i = 0; i < 3; ++i) {
            Base::CSmartPtr<IASBundle> item =
                c.rule ? RuleItem(R"({"autorun_name":"run1"})", i) : HashItem("00112233445566778899aabbccddeeff", i);
            array->Add(item.Get());
        }
        ASSERT_EQ(S_OK, c.rule ? m_rule->QueryBatch(array.Get()) : m_hash->QueryBatch(array.Get()));
        ASSERT_EQ(3u, array->GetCount());
        for (uint32_t k = 0; k < 3; ++k) {
            IASBundle* answer = array->GetItem(k);
            ASSERT_NE(nullptr, answer);
            // With three items, position 0 holds tag 2, position 1 tag 1 and position 2 tag 0.
            EXPECT_EQ(c.reversed ? 2 - static_cast<int>(k) : static_cast<int>(k), Int32Of(answer, "scan_item_index"));
            EXPECT_EQ(c.rule ? 20 : 70, Int32Of(answer, "CS.LEVEL")) << "every bundle keeps its own answer";
        }
    }
    // An array of another maker is answered in place and left in its order.
    Control("reverse_answers", 3);
    // Both mask bits are set, so an unchanged order here is due to the kind of array and not to a
    // knob that is off.
    TestArray foreign;
    Base::CSmartPtr<IASBundle> first = HashItem("00112233445566778899aabbccddeeff", 0);
    Base::CSmartPtr<IASBundle> second = HashItem("00112233445566778899aabbccddeeff", 1);
    foreign.Add(first.Get());
    foreign.Add(second.Get());
    EXPECT_EQ(S_OK, m_hash->QueryBatch(&foreign));
    EXPECT_EQ(first.Get(), foreign.GetItem(0));
    EXPECT_EQ(70, Int32Of(second.Get(), "CS.LEVEL"));
}

}  // namespace
}  // namespace cstest
