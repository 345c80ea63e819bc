// The cloud scanner settings: defaults, the parsed setters, autorun ids,
// threat classes, the local rule file, the row JSON of a scan item, and reads
// while another thread writes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "cloudscan/PLXSettings.h"
#include "host/kit/HostScanItem.h"
#include "support/TestSupport.h"

namespace {

TEST(Settings, Defaults) {
    CPLXSettings s;
    EXPECT_EQ(1000u, s.GetTimeout());
    EXPECT_EQ(L"scan", s.GetCombo());
    EXPECT_EQ(L"morvalen", s.GetProduct());
    EXPECT_EQ(L".", s.GetEngPath());
    EXPECT_EQ("zvid:1", s.GetGroupId());
    EXPECT_EQ(L"localrule.dat", s.GetLocalRuleFile()) << "no module directory known yet";
    EXPECT_EQ(L"Trojan.Generic.B", s.GetVirusNameGeneric());
    EXPECT_EQ(L"PUA.Signature.Risk", s.GetVirusNameBlackSign());
    EXPECT_EQ(L"Trojan.Generic.R", s.GetRuleVirusNameGeneric());
    EXPECT_EQ(-1, s.GetAutoApplyOfflineMode());
    EXPECT_TRUE(s.GetFileKeyMap().empty());
    EXPECT_TRUE(s.GetEnumKeyMap().empty());
    EXPECT_TRUE(s.GetThreatClasses().empty());
    EXPECT_FALSE(s.IsAutorunId(0));
    EXPECT_FALSE(s.IsThreatClass(L""));
}

// Each text goes to two setters with the same acceptance rule but different treatment of the
// number. The timeout has a floor of 100, so "50" and "-5" both give 100. Leading blanks and
// trailing text are tolerated, as " 300ms" shows. Text without digits, a number too big for 32
// bits and null are refused, and the default of 1000 stays.
TEST(Settings, NumbersAreParsedWithoutThrowing) {
    struct Case {
        const wchar_t* text;
        bool accepted;
        uint32_t timeout;
    } cases[] = {
        {L"50", true, 100},    {L"5000", true, 5000}, {L" 300ms", true, 300},        {L"-5", true, 100},
        {L"abc", false, 1000}, {L"", false, 1000},    {L"99999999999", false, 1000}, {nullptr, false, 1000},
    };
    for (const Case& c : cases) {
        // The trace text is narrowed character by character, which works because the cases are
        // plain ASCII. Null has to be tested first, since wcslen must not be given a null pointer.
        SCOPED_TRACE(c.text != nullptr ? std::string(c.text, c.text + std::wcslen(c.text)) : "null");
        CPLXSettings s;
        EXPECT_EQ(c.accepted, s.SetTimeout(c.text));
        EXPECT_EQ(c.timeout, s.GetTimeout());
        EXPECT_EQ(c.accepted, s.SetAutoApplyOfflineMode(c.text));
        // The offline mode keeps the parsed number without the floor used for timeouts: "50" gives
        // 50 and "-5" gives -5. For a refused text the conditional skips wcstol, so null never
        // reaches it, and the default of -1 is expected.
        EXPECT_EQ(c.accepted ? static_cast<int32_t>(std::wcstol(c.text, nullptr, 10)) : -1,
                  s.GetAutoApplyOfflineMode());
    }
}

TEST(Settings, AutorunIds) {
    CPLXSettings s;
    EXPECT_FALSE(s.AddAutorunIds(nullptr));
    EXPECT_FALSE(s.AddAutorunIds(L",,,"));
    EXPECT_FALSE(s.AddAutorunIds(L"abc")) << "no id at all";
    EXPECT_TRUE(s.AddAutorunIds(L"7, 8"));
    EXPECT_TRUE(s.IsAutorunId(7));
    EXPECT_TRUE(s.IsAutorunId(8)) << "the blank before 8 is skipped by the conversion";
    // The pieces are separate numbers split at the comma, so "7, 8" must not run together into 78.
    EXPECT_FALSE(s.IsAutorunId(78));
    EXPECT_TRUE(s.AddAutorunIds(L"x,9,-1"));
    EXPECT_TRUE(s.IsAutorunId(9)) << "a bad piece is skipped, the rest is kept";
    EXPECT_TRUE(s.IsAutorunId(-1));
    EXPECT_TRUE(s.IsAutorunId(7)) << "ids of earlier calls stay";
    // The return value tells whether the set holds any id after the call, not whether this call
    // added one. "junk" adds nothing, yet the answer is true because 7, 8, 9 and -1 are still
    // there, while "abc" on the empty set above gave false.
    EXPECT_TRUE(s.AddAutorunIds(L"junk")) << "the set is not empty";
}

TEST(Settings, ThreatClassesIgnoreCase) {
    CPLXSettings s;
    EXPECT_FALSE(s.IsThreatClass(L"Virus"));
    s.AddThreatClass(L"Virus");
    s.AddThreatClass(L"Trojan");
    EXPECT_TRUE(s.IsThreatClass(L"virus"));
    EXPECT_TRUE(s.IsThreatClass(L"TROJAN"));
    EXPECT_FALSE(s.IsThreatClass(L"Worm"));
    EXPECT_FALSE(s.IsThreatClass(L""));
    // Null is a valid question with the answer false, just like the empty text, even once classes
    // are configured.
    EXPECT_FALSE(s.IsThreatClass(nullptr));
}

// The configured name is joined to the module directory, with a slash added when the directory
// lacks one. Backslashes become slashes and a leading ".\" is dropped. A ".." that is a whole path
// component is refused, wherever it stands, while "a..b" is an ordinary name. A refused name
// leaves localrule.dat in force.
TEST(Settings, LocalRuleFileIsInTheModuleDirectory) {
    struct Case {
        const wchar_t* moduleDir;  // nullptr: not set
        const wchar_t* name;       // nullptr: not configured
        bool accepted;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {L"/opt/zv/", nullptr, true, L"/opt/zv/localrule.dat"},
        {L"/opt/zv", nullptr, true, L"/opt/zv/localrule.dat"},
        {L"/opt/zv/", L"rules\\local.dat", true, L"/opt/zv/rules/local.dat"},
        {L"/opt/zv/", L".\\r.dat", true, L"/opt/zv/r.dat"},
        {L"/opt/zv/", L"a/b.dat", true, L"/opt/zv/a/b.dat"},
        {L"/opt/zv/", L"..\\x.dat", false, L"/opt/zv/localrule.dat"},
        {L"/opt/zv/", L"a/../../x.dat", false, L"/opt/zv/localrule.dat"},
        {L"/opt/zv/", L"a..b/x.dat", true, L"/opt/zv/a..b/x.dat"},
        {nullptr, L"r.dat", true, L"r.dat"},
    };
    for (const Case& c : cases) {
        CPLXSettings s;
        // The directory is set before the name. Without a directory, the configured name comes
        // back bare, as the last case shows.
        if (c.moduleDir != nullptr) s.SetModuleDir(c.moduleDir);
        if (c.name != nullptr) {
            EXPECT_EQ(c.accepted, s.SetLocalRuleFile(c.name));
        }
        EXPECT_EQ(c.expected, s.GetLocalRuleFile());
    }
}

TEST(Settings, KeyMapsKeepTheLastOutputKeyAndHandOutCopies) {
    CPLXSettings s;
    s.SetFileKey("b", "x");
    s.SetFileKey("a", "y");
    // The second value for "b" replaces the first, so the map ends with "z" for it and still has
    // two entries.
    s.SetFileKey("b", "z");
    CPLXSettings::KeyMap copy = s.GetFileKeyMap();
    EXPECT_EQ((CPLXSettings::KeyMap{{"a", "y"}, {"b", "z"}}), copy);
    // Writing to the returned map must not reach the settings. If the getter handed out its own
    // map, the size checked next would be 3.
    copy["c"] = "w";
    EXPECT_EQ(2u, s.GetFileKeyMap().size());
    EXPECT_TRUE(s.GetEnumKeyMap().empty());
}

// --- row JSON ----------------------------------------------------------------

struct RowCase {
    const char* name;
    // Prepares the settings and the item's two bundles for one case. Names set with SetFileKey are
    // looked up in the file bundle, those set with SetEnumKey in the base bundle.
    std::function<void(CPLXSettings&, IASBundle* file, IASBundle* base)> setUp;
    // The whole expected text. It is compared exactly, so member order and escaping count too.
    std::string json;
};

TEST(RowJson, ForATableOfItems) {
    const std::vector<RowCase> cases = {
        {"empty maps", [](CPLXSettings&, IASBundle*, IASBundle*) {}, R"({"groupid":"zvid:1"})"},
        {"configured group id", [](CPLXSettings& s, IASBundle*, IASBundle*) { s.SetGroupId(L"组:7"); },
         R"({"groupid":"组:7"})"},
        {"numbers: -1 is skipped, 0 is written",
         [](CPLXSettings& s, IASBundle* f, IASBundle*) {
             // Both integer widths are covered, each with a value that is written and with -1,
             // which is left out. 1099511627776 is 2 to the power of 40, so it would be damaged by
             // a detour through 32 bits. Numbers appear in the row as quoted strings.
             s.SetFileKey("i32", "a");
             s.SetFileKey("i32m", "b");
             s.SetFileKey("i64", "c");
             s.SetFileKey("i64m", "d");
             f->SetInt32("i32", 0);
             f->SetInt32("i32m", -1);
             f->SetInt64("i64", 1099511627776LL);
             f->SetInt64("i64m", -1);
         },
         R"({"groupid":"zvid:1","a":"0","c":"1099511627776"})"},
        {"missing key, binary and empty text write nothing",
         [](CPLXSettings& s, IASBundle* f, IASBundle*) {
             s.SetFileKey("absent", "a");
             s.SetFileKey("bin", "b");
             s.SetFileKey("empty", "c");
             s.SetFileKey("wempty", "d");
             const unsigned char bytes[] = {1, 2};
             f->SetBinary("bin", bytes, 2);
             f->SetString("empty", "");
             f->SetWString("wempty", L"");
         },
         R"({"groupid":"zvid:1"})"},
        {"registry roots",
         [](CPLXSettings& s, IASBundle* f, IASBundle* b) {
             // The key value_path is special, in either letter case: its text gets the registry
             // root as a prefix. The base bundle has no root_key here and gets HKLM, while
             // root_key 3 in the file bundle gives HKU. Each bundle's root_key applies to its own
             // path.
             s.SetEnumKey("value_path", "p");
             b->SetString("value_path", "Software\\Run");
             s.SetFileKey("VALUE_PATH", "q");
             f->SetWString("VALUE_PATH", L"Run");
             f->SetInt64("root_key", 3);
         },
         R"({"groupid":"zvid:1","p":"HKLM\\Software\\Run","q":"HKU\\Run"})"},
        {"unknown roots get no prefix",
         [](CPLXSettings& s, IASBundle* f, IASBundle* b) {
             s.SetEnumKey("value_path", "p");
             b->SetString("value_path", "x");
             // A root_key that is present but unknown, 7 here and -1 below, gives no prefix at
             // all. That differs from an absent root_key, which counts as HKLM.
             b->SetInt64("root_key", 7);
             s.SetFileKey("value_path", "q");
             f->SetString("value_path", "y");
             f->SetInt64("root_key", -1);
         },
         R"({"groupid":"zvid:1","p":"x","q":"y"})"},
        {"an empty value_path is the prefix alone",
         [](CPLXSettings& s, IASBundle*, IASBundle* b) {
             s.SetEnumKey("value_path", "p");
             // Empty text normally writes no member, but here the prefix remains, so the member
             // appears with "HKCC\" as its value.
             b->SetString("value_path", "");
             b->SetInt64("root_key", 4);
         },
         R"({"groupid":"zvid:1","p":"HKCC\\"})"},
        {"enum members first, each map in byte order, names repeated",
         [](CPLXSettings& s, IASBundle* f, IASBundle* b) {
             // Byte order puts "B" (0x42) before "a" (0x61), and the enum keys come out as y, then
             // z, whatever the order of the calls. Output names are not merged: "same" appears
             // three times, and a configured "groupid" is added after the leading one.
             s.SetFileKey("a", "groupid");
             s.SetFileKey("B", "same");
             s.SetEnumKey("z", "same");
             s.SetEnumKey("y", "same");
             f->SetString("a", "fa");
             f->SetString("B", "fB");
             b->SetString("z", "bz");
             b->SetString("y", "by");
         },
         R"({"groupid":"zvid:1","same":"by","same":"bz","same":"fB","groupid":"fa"})"},
        {"escaping and wide text",
         [](CPLXSettings& s, IASBundle* f, IASBundle*) {
             s.SetFileKey("n", "name");
             s.SetFileKey("w", "wide");
             f->SetString("n", "a\"b\\c\n\x01");
             f->SetWString("w", L"病毒.exe");
         },
         R"({"groupid":"zvid:1","name":"a\"b\\c\n\u0001","wide":"病毒.exe"})"},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings and item are new for each case, because keys and values would otherwise add up
        // from row to row.
        CPLXSettings s;
        Base::CSmartPtr<hostkit::CHostScanItem> item = hostkit::CHostScanItem::Create();
        c.setUp(s, item->FileInfo(), item->BaseInfo());
        RowJsonResult out;
        ASSERT_TRUE(s.BuildRowJson(out, item.Get()));
        EXPECT_TRUE(out.has_value);
        EXPECT_EQ(c.json, out.text);
        EXPECT_STREQ(c.json.c_str(), out.CStr());
    }
}

// An item whose bundle requests can fail or hand out nothing.
class BrokenItem : public hostkit::CHostScanItem {
public:
    // The codes and the null flags give two kinds of failure: a request that returns an error, and
    // one that returns S_OK but hands out no bundle. A caller that checks the code alone would
    // miss the second.
    HRESULT fileCode = S_OK;
    HRESULT baseCode = S_OK;
    bool nullFile = false;
    bool nullBase = false;

    HRESULT GetFileInfo(IASBundle** out) override {
        // The out pointer is set to null in both failing situations, and the configured code is
        // returned: an error for a failure, S_OK for the null flags. Otherwise the request goes to
        // the real item.
        if (FAILED(fileCode) || nullFile) {
            *out = nullptr;
            return fileCode;
        }
        return CHostScanItem::GetFileInfo(out);
    }
    HRESULT GetBaseInfo(IASBundle** out) override {
        if (FAILED(baseCode) || nullBase) {
            *out = nullptr;
            return baseCode;
        }
        return CHostScanItem::GetBaseInfo(out);
    }
};

TEST(RowJson, FailuresLeaveTheResultAlone) {
    CPLXSettings s;
    RowJsonResult untouched;
    // CStr gives null while the result has no value, so a caller can tell that from an empty text.
    EXPECT_EQ(nullptr, untouched.CStr());
    EXPECT_FALSE(s.BuildRowJson(untouched, nullptr));

    struct Case {
        const char* name;
        HRESULT fileCode, baseCode;
        bool nullFile, nullBase;
    } cases[] = {
        {"file bundle request fails", E_NOINTERFACE, S_OK, false, false},
        {"base bundle request fails", S_OK, E_OUTOFMEMORY, false, false},
        {"no file bundle", S_OK, S_OK, true, false},
        {"no base bundle", S_OK, S_OK, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrokenItem item;
        item.AddRef();  // on the stack: never released to 0
        item.fileCode = c.fileCode;
        item.baseCode = c.baseCode;
        item.nullFile = c.nullFile;
        item.nullBase = c.nullBase;
        RowJsonResult out;
        // A marker that shows whether a failing call touched the result. BuildRowJson must leave
        // both the text and has_value as they were.
        out.text = "before";
        EXPECT_FALSE(s.BuildRowJson(out, &item));
        EXPECT_FALSE(out.has_value);
        EXPECT_EQ("before", out.text);
    }
}

// A second scanner's Initialize rewrites the settings while scan threads read
// them: readers see whole values, and nothing they hold is freed under them.
TEST(Settings, ReadsWhileAnotherThreadWrites) {
    CPLXSettings s;
    // 300 characters are too long for the string's internal buffer, so the text lives on the heap.
    // Switching between it and "s" makes the writer replace that storage again and again while
    // readers copy the value.
    const std::wstring longCombo(300, L'c');
    s.SetEnumKey("k", "out");
    Base::CSmartPtr<hostkit::CHostScanItem> item = hostkit::CHostScanItem::Create();
    item->BaseInfo()->SetString("k", "v");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            s.SetCombo(i % 2 ? L"s" : longCombo.c_str());
            s.SetGroupId(i % 2 ? L"g1" : L"group-two");
            // The keys cycle through k0 to k49, so the map changes during reads but stays bounded.
            // The item has no values for them, so they add no members to the rows.
            s.SetEnumKey("k" + std::to_string(i % 50), "out");
            if (i < 100) s.AddThreatClass(L"Virus");
        }
    });
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const std::wstring combo = s.GetCombo();
                // "scan" is the default and may still be seen by a reader that runs before the
                // writer's first SetCombo. Any other text would be a mixture of two values.
                if (combo != L"s" && combo != longCombo && combo != L"scan") ++bad;
                RowJsonResult out;
                if (!s.BuildRowJson(out, item.Get())) ++bad;
                // The 11 characters compared end at the colon, before the group id, whose value
                // changes during the test.
                if (out.text.compare(0, 11, "{\"groupid\":") != 0) ++bad;
                // The answer is ignored because it depends on whether the writer has added the
                // class yet. The call is there to search the classes while they are being added.
                s.IsThreatClass(L"virus");
            }
        });
    }
    // The readers are joined first, so the writer keeps changing the settings for as long as they
    // run. It loops until stop is set, so joining it before that would hang.
    for (std::thread& t : readers) t.join();
    stop = true;
    writer.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace
