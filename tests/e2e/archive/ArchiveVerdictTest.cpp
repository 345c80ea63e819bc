// The engine scanner's verdicts and repairs in archives, as a host gets them: the product loaded with
// dlopen, the scanner made through CreateZORObject, host-kit items over tars and mails built with the
// stand-in engine's fixture writer, the real stand-in engine and its signatures. The SDK root is one of
// links to the real root, with a definitions directory of its own that adds two signatures of kinds
// "only repair" must refuse. Every archive is scanned in both member orders: a verdict never hangs on
// the order. zvscan runs over such archives at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FileTypeJudge.h"
#include "ISiblingLibs.h"
#include "IZvScanner.h"
#include "host/kit/HostConfig.h"
#include "host/kit/HostFileContent.h"
#include "host/kit/HostScanItem.h"
#include "scandata/BundleReaders.h"
#include "sdk/engine/FixtureWriter.h"
#include "support/TestSupport.h"
#include "support/TestText.h"

namespace {

namespace fs = std::filesystem;
using hostkit::CHostScanItem;
using ItemPtr = Base::CSmartPtr<CHostScanItem>;
using BundlePtr = Base::CSmartPtr<IASBundle>;
using zvtest::Contains;
using zvtest::Gbk;
using zvtest::ShellQuote;
using zvtest::Utf8;
using zvtest::Wide;

constexpr long kError = 35;

// Payloads of the shipped signatures (defs/zyak.sig) and of the two this root adds.
const std::string kRepairable = "ZV-TEST-REPAIRABLE-PAYLOAD";
const std::string kDeletable = "ZV-TEST-DELETABLE-PAYLOAD";
const std::string kUnrepairable = "ZV-TEST-UNREPAIRABLE-PAYLOAD";
const std::string kReportOnly = "ZV-TEST-REPORT-ONLY";
const std::string kRuleHint = "ZV-TEST-RULE-HINT";
const std::string kRefusedRepair = "ZV-TEST-REFUSED-REPAIR";
const std::string kRefusedDelete = "ZV-TEST-REFUSED-DELETE";
const char kAddedSignatures[] =
    "# kinds that \"only repair\" refuses (threat information 2 and 3), with a handling that changes files\n"
    "Zv.Test.RefusedRepair|1101|2|repair|text:ZV-TEST-REFUSED-REPAIR\n"
    "Zv.Test.RefusedDelete|1102|3|delete|text:ZV-TEST-REFUSED-DELETE\n";

int32_t Int(IASBundle* b, const char* key, int32_t fallback = -12345) { return ReadBundleInt32(b, key, fallback); }
std::string Text(IASBundle* b, const char* key) { return Utf8(ReadBundleWString(b, key, L"")); }

// A container of two named members, a tar or a multipart mail.
enum class Kind { kTar, kMail };

struct Member {
    std::string name;
    std::string payload;
};

std::string Container(Kind kind, const std::vector<Member>& members) {
    if (kind == Kind::kTar) {
        std::vector<zvengine::TarEntry> entries;
        for (const Member& m : members) entries.push_back({m.name, "head " + m.payload + " tail", '0'});
        return zvengine::WriteTar(entries);
    }
    std::vector<zvengine::MailPart> parts;
    for (const Member& m : members) parts.push_back({m.name, "head " + m.payload + " tail"});
    return zvengine::WriteMail(parts);
}

const char* KindName(Kind kind) { return kind == Kind::kTar ? "tar" : "mail"; }

// The SDK root of this program: links to the real one, its own definitions and log directory.
struct Root {
    zvtest::TempDir dir;
    std::string path;

    Root() {
        path = dir.Path() + "/root";
        zvtest::LinkSdkRoot(path, {"defs"});
        fs::create_directory(path + "/defs");
        fs::copy_file(zvtest::SdkDir() + "/defs/defbase.dat", path + "/defs/defbase.dat");
        zvtest::WriteFile(path + "/defs/zyak.sig",
                          zvtest::ReadFile(zvtest::SdkDir() + "/defs/zyak.sig") + kAddedSignatures);
    }
};

class ArchiveHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One root for the process, removed at its end: the library, once loaded, keeps its root.
        static Root root;
        s_root = &root;
        // Before anything of the SDK is loaded: the library and its modules come from this root.
        ASSERT_EQ(0, setenv("ZOR_SDKROOTPATH", s_root->path.c_str(), 1));
        // The engine is held open from here on: its knobs answer before the library has loaded it, and the
        // library gets the same copy.
        void* engine = dlopen((s_root->path + "/engine/libengine.so").c_str(), RTLD_NOW);
        s_engineControl =
            engine != nullptr ? reinterpret_cast<Control>(dlsym(engine, "zvsdk_engine_control")) : nullptr;
        ASSERT_NE(nullptr, s_engineControl) << dlerror();
        void* handle = dlopen((s_root->path + "/libzvscanengbase.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        s_create = reinterpret_cast<PFN_CreateZORObject>(dlsym(handle, "CreateZORObject"));
        ASSERT_NE(nullptr, s_create);
    }
    void SetUp() override {
        s_engineControl("reset", 0);
        StartScanner("");
    }
    void TearDown() override {
        StopScanner();
        s_engineControl("reset", 0);
    }

    // The engine scanner with the root's high-threat rules and the security-level list given.
    void StartScanner(const std::string& seclevel) {
        ASSERT_EQ(S_OK, s_create(&CLSID_YAKScanner, reinterpret_cast<void**>(&m_scanner)));
        auto config = hostkit::LoadXmlConfigText("<engine><param name=\"high_threat_rule_file\" value=\"" +
                                                 s_root->path + "/highthreat.rules\"/><seclevel>" + seclevel +
                                                 "</seclevel></engine>");
        ASSERT_TRUE(config);
        ASSERT_EQ(S_OK, m_scanner->Initialize(config.Get()));
        ASSERT_EQ(0, m_scanner->PreCreateInstances(1));
        ASSERT_EQ(1, m_scanner->AcquireInstance(&m_instance));
    }
    void StopScanner() {
        if (m_instance != nullptr) {
            m_scanner->ReleaseInstance(m_instance);
            m_instance->Release();
            m_instance = nullptr;
        }
        if (m_scanner) {
            m_scanner->Uninitialize();
            m_scanner = Base::CSmartPtr<IZvScanner>();
        }
    }
    void Option(const wchar_t* key, const wchar_t* value) {
        ASSERT_EQ(S_OK, m_instance->SetOption(key, const_cast<wchar_t*>(value)));
    }
    // The host's filter: tars and mails are packages, so their members are recorded one by one.
    void WatchContainers() {
        m_filter = std::make_shared<FileTypeJudge>();
        auto entry = std::make_unique<FileTypeJudgeEntry>();
        entry->types[4] = true;
        entry->types[31] = true;
        m_filter->Add(1, std::move(entry));
        ASSERT_TRUE(m_filter->Load());
        ASSERT_EQ(S_OK, m_instance->SetOption(L"ZvSetFileTypeJudgePtr", &m_filter));
    }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = m_files.Path() + "/" + name;
        zvtest::WriteFile(path, bytes);
        return path;
    }
    static ItemPtr FileItem(const std::string& path, bool package) {
        ItemPtr item = CHostScanItem::ForFile(Wide(path));
        if (package) item->FileInfo()->SetInt32("file_class_sdk", 1);
        return item;
    }
    int Scan(CHostScanItem* item) {
        IZvScanItem* raw = item;
        return m_instance->Scan(&raw, 1);
    }
    int Handle(CHostScanItem* item) {
        IZvScanItem* raw = item;
        return m_instance->Handle(&raw, 1);
    }
    static BundlePtr Detection(CHostScanItem* item) {
        auto threats = item->ThreatResults();
        return threats.empty() ? BundlePtr() : threats.back();
    }
    // The virus names of the item's sub-stream detections, by member name.
    static std::vector<std::pair<std::string, std::string>> SubStreamViruses(CHostScanItem* item) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& entry : item->ScanResults()) {
            if (Int(entry.bundle.Get(), "is_substream_virus", 0) != 1) continue;
            out.emplace_back(Text(entry.bundle.Get(), "file_name"), Text(entry.bundle.Get(), "virus_name"));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The handling outcomes the item got per member ("file_name" -> "substream_handle_ret"), sorted.
    static std::vector<std::pair<std::string, int32_t>> MemberOutcomes(CHostScanItem* item) {
        std::vector<std::pair<std::string, int32_t>> out;
        for (const BundlePtr& b : item->SubStreamResults()) {
            out.emplace_back(Text(b.Get(), "file_name"), Int(b.Get(), "substream_handle_ret"));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // ERROR lines of the library's log that contain the text.
    static int ErrorLines(const std::string& text) {
        int n = 0;
        for (const zvtest::LogLine& line : zvtest::LogLines(s_root->path)) {
            if (line.level == kError && line.text.find(text) != std::string::npos) ++n;
        }
        return n;
    }
    static void ClearLog() {
        auto control = zvtest::LoadedSymbol<Control>(s_root->path, "modules/libbase.so", "zvsdk_base_control");
        if (control != nullptr) control("log_clear", 0);
    }

    using Control = long (*)(const char*, long);
    static inline Root* s_root = nullptr;
    static inline Control s_engineControl = nullptr;
    static inline PFN_CreateZORObject s_create = nullptr;
    zvtest::TempDir m_files;
    Base::CSmartPtr<IZvScanner> m_scanner;
    IZvScanInstance* m_instance = nullptr;
    std::shared_ptr<FileTypeJudge> m_filter;
};

// The two orders of a pair of members.
std::vector<std::vector<Member>> BothOrders(const Member& a, const Member& b) { return {{a, b}, {b, a}}; }

std::string OrderName(const std::vector<Member>& members) { return members[0].name + "," + members[1].name; }

// ---- a later member never erases the container's verdict

struct VerdictCase {
    const char* name;
    Kind kind;
    Member counting;  // the member whose detection counts
    Member other;     // a rule hint, or a threat type the security level drops
    const char* seclevel;
    const wchar_t* packageContinue;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class ArchiveVerdict : public ArchiveHost, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(ArchiveVerdict, TheDetectionThatCountsStaysInEitherOrder) {
    const VerdictCase& c = GetParam();
    if (*c.seclevel != 0) {
        StopScanner();
        StartScanner(c.seclevel);
    }
    WatchContainers();
    Option(L"ZvSetPackageContinue", c.packageContinue);
    for (const std::vector<Member>& members : BothOrders(c.counting, c.other)) {
        SCOPED_TRACE(std::string(KindName(c.kind)) + " of " + OrderName(members));
        const std::string path = Write(std::string("pack.") + KindName(c.kind), Container(c.kind, members));
        ItemPtr item = FileItem(path, true);
        EXPECT_EQ(2, Scan(item.Get()));
        BundlePtr bundle = Detection(item.Get());
        ASSERT_TRUE(bundle);
        // The result names the detection that counted, with its threat type's keys.
        EXPECT_EQ("Zv.Test.Repairable", Text(bundle.Get(), "virus_name"));
        EXPECT_EQ(8192, Int(bundle.Get(), "fixopt_type"));
        EXPECT_EQ(1, Int(bundle.Get(), "threat_virus"));
        EXPECT_EQ(path + "/" + c.counting.name, Text(item->FileInfo(), "file_innerpath"));
        // Each member is judged on its own: only the one that counts is a member detection.
        const std::vector<std::pair<std::string, std::string>> expected =
            *c.packageContinue == L'1'
                ? std::vector<std::pair<std::string, std::string>>{{path + "=>" + path + "/" + c.counting.name,
                                                                     "Zv.Test.Repairable"}}
                : std::vector<std::pair<std::string, std::string>>{};
        EXPECT_EQ(expected, SubStreamViruses(item.Get()));
    }
}

const Member kRepairableMember{"fix.txt", kRepairable};
const Member kHintMember{"hint.txt", kRuleHint};
const Member kReportOnlyMember{"report.txt", kReportOnly};
const char kDropType3[] = "<param level=\"5\" value=\"3\"/>";

INSTANTIATE_TEST_SUITE_P(
    Members, ArchiveVerdict,
    ::testing::Values(
        VerdictCase{"TarWithARuleHint", Kind::kTar, kRepairableMember, kHintMember, "", L"1"},
        VerdictCase{"TarWithARuleHintStoppingAtTheFirst", Kind::kTar, kRepairableMember, kHintMember, "", L"0"},
        VerdictCase{"TarWithADroppedThreatType", Kind::kTar, kRepairableMember, kReportOnlyMember, kDropType3, L"1"},
        VerdictCase{"MailWithARuleHint", Kind::kMail, kRepairableMember, kHintMember, "", L"1"},
        VerdictCase{"MailWithADroppedThreatTypeStoppingAtTheFirst", Kind::kMail, kRepairableMember,
                    kReportOnlyMember, kDropType3, L"0"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---- a member that could not be handled makes the item's handling a failure

struct HandlingCase {
    const char* name;
    Kind kind;
    Member stuck;     // stays as it is: the engine cannot repair it
    Member repaired;  // repaired, or a rule hint that needs nothing
    bool package;     // "file_class_sdk" 1
    bool filter;      // the host's file-type filter is set
};

void PrintTo(const HandlingCase& c, std::ostream* os) { *os << c.name; }

class ArchiveHandling : public ArchiveHost, public ::testing::WithParamInterface<HandlingCase> {};

TEST_P(ArchiveHandling, AMemberLeftInPlaceFailsTheItemInEitherOrder) {
    const HandlingCase& c = GetParam();
    if (c.filter) WatchContainers();
    Option(L"ZvSetPackageContinue", L"1");
    for (const std::vector<Member>& members : BothOrders(c.stuck, c.repaired)) {
        SCOPED_TRACE(std::string(KindName(c.kind)) + " of " + OrderName(members));
        const std::string path = Write(std::string("pack.") + KindName(c.kind), Container(c.kind, members));
        ItemPtr item = FileItem(path, c.package);
        ClearLog();
        EXPECT_EQ(0, Handle(item.Get()));
        EXPECT_EQ(1, ErrorLines("修复[" + path + "] 失败[-3]"));
        const std::string bytes = zvtest::ReadFile(path);
        EXPECT_TRUE(Contains(bytes, c.stuck.payload));
        EXPECT_FALSE(Contains(bytes, kRepairable));
    }
}

const Member kStuckMember{"stuck.txt", kUnrepairable};

INSTANTIATE_TEST_SUITE_P(
    Members, ArchiveHandling,
    ::testing::Values(
        // Recorded member by member; the hint needs no handling and does not hide the failure.
        HandlingCase{"TarWithARuleHint", Kind::kTar, kStuckMember, kHintMember, true, true},
        HandlingCase{"MailWithARuleHint", Kind::kMail, kStuckMember, kHintMember, true, true},
        // No member records: the item is no package, or the host gave no filter.
        HandlingCase{"TarThatIsNoPackage", Kind::kTar, kStuckMember, kRepairableMember, false, true},
        HandlingCase{"TarWithoutAFilter", Kind::kTar, kStuckMember, kRepairableMember, true, false},
        HandlingCase{"MailThatIsNoPackage", Kind::kMail, kStuckMember, kRepairableMember, false, false}),
    [](const ::testing::TestParamInfo<HandlingCase>& info) { return std::string(info.param.name); });

// ---- members that share a name each count, and each outcome is told

struct SameNameCase {
    const char* name;
    Member first, second;  // both named dup.txt
    int handled;           // Handle's answer
};

void PrintTo(const SameNameCase& c, std::ostream* os) { *os << c.name; }

class ArchiveSameName : public ArchiveHost, public ::testing::WithParamInterface<SameNameCase> {};

TEST_P(ArchiveSameName, EveryMemberIsReportedAndEveryOutcomeTold) {
    const SameNameCase& c = GetParam();
    WatchContainers();
    Option(L"ZvSetPackageContinue", L"1");
    for (const std::vector<Member>& members : BothOrders(c.first, c.second)) {
        const std::vector<Member> named = {{"dup.txt", members[0].payload}, {"dup.txt", members[1].payload}};
        SCOPED_TRACE(members[0].payload + " first");
        const std::string path = Write("dup.tar", Container(Kind::kTar, named));
        const std::string member = path + "=>" + path + "/dup.txt";
        const std::string virusOf[] = {c.first.name, c.second.name};

        ItemPtr scanned = FileItem(path, true);
        EXPECT_EQ(2, Scan(scanned.Get()));
        std::vector<std::pair<std::string, std::string>> viruses = {{member, virusOf[0]}, {member, virusOf[1]}};
        std::sort(viruses.begin(), viruses.end());
        EXPECT_EQ(viruses, SubStreamViruses(scanned.Get()));

        ItemPtr handled = FileItem(path, true);
        EXPECT_EQ(c.handled, Handle(handled.Get()));
        const auto outcomes = MemberOutcomes(handled.Get());
        ASSERT_EQ(2u, outcomes.size());
        const bool anyFailed = outcomes[0].second != 0 || outcomes[1].second != 0;
        EXPECT_EQ(c.handled == 0, anyFailed);
        for (const auto& outcome : outcomes) EXPECT_EQ(member, outcome.first);
        EXPECT_FALSE(Contains(zvtest::ReadFile(path), kRepairable));
    }
}

INSTANTIATE_TEST_SUITE_P(Members, ArchiveSameName,
                         ::testing::Values(SameNameCase{"RepairedAndDeleted", {"Zv.Test.Repairable", kRepairable},
                                                        {"Zv.Test.Deletable", kDeletable}, 1},
                                           SameNameCase{"RepairedAndStuck", {"Zv.Test.Repairable", kRepairable},
                                                        {"Zv.Test.Unrepairable", kUnrepairable}, 0}),
                         [](const ::testing::TestParamInfo<SameNameCase>& info) { return std::string(info.param.name); });

// ---- only repair refuses what it may not handle, whatever the file's type

struct OnlyRepairCase {
    const char* name;
    std::string head;  // what makes the file's type: nothing, a PE start, the type-77 marker
    std::string payload;
};

void PrintTo(const OnlyRepairCase& c, std::ostream* os) { *os << c.name; }

class OnlyRepair : public ArchiveHost, public ::testing::WithParamInterface<OnlyRepairCase> {};

TEST_P(OnlyRepair, ARefusedKindLeavesTheFileAsItWas) {
    const OnlyRepairCase& c = GetParam();
    Option(L"ZvSetOnlyRepair", L"1");
    const std::string bytes = c.head + "body " + c.payload + " end";
    const std::string path = Write("sample.bin", bytes);
    ItemPtr item = FileItem(path, false);
    ClearLog();
    EXPECT_EQ(0, Handle(item.Get()));
    EXPECT_EQ(1, ErrorLines("修复[" + path + "] 失败[-4]"));
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(bytes, zvtest::ReadFile(path));
}

INSTANTIATE_TEST_SUITE_P(Files, OnlyRepair,
                         ::testing::Values(OnlyRepairCase{"PlainRepair", "", kRefusedRepair},
                                           OnlyRepairCase{"PlainDelete", "", kRefusedDelete},
                                           OnlyRepairCase{"PeRepair", "MZ", kRefusedRepair},
                                           OnlyRepairCase{"PeDelete", "MZ", kRefusedDelete},
                                           OnlyRepairCase{"Type77Repair", "ZVTYPE77\n", kRefusedRepair},
                                           OnlyRepairCase{"Type77Delete", "ZVTYPE77\n", kRefusedDelete}),
                         [](const ::testing::TestParamInfo<OnlyRepairCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- an item the engine did not handle is not handled

TEST_F(ArchiveHost, ADetectionOnlyTheRulesMadeIsNotRepaired) {
    const std::string text = "<html>harmless</html>";
    struct Case {
        const char* name;
        std::string file;
        bool hostResult;  // the host's current result of the item names this scanner's detection
    } cases[] = {{"found by the rule", "page.hta", false}, {"named by the host", "page.txt", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.file, text);
        if (!c.hostResult) {
            ItemPtr scanned = FileItem(path, false);
            EXPECT_EQ(2, Scan(scanned.Get()));
            EXPECT_EQ("HighThreat.Script.Hta", Text(Detection(scanned.Get()).Get(), "virus_name"));
        }
        ItemPtr item = FileItem(path, false);
        if (c.hostResult) {
            item->ResultInfo()->SetInt32("scanner_id", 2);
            item->ResultInfo()->SetWString("virus_name", L"HighThreat.Script.Hta");
        }
        ClearLog();
        EXPECT_EQ(0, Handle(item.Get()));
        EXPECT_EQ(1, ErrorLines("修复[" + path + "] 失败[1]"));
        EXPECT_EQ(text, zvtest::ReadFile(path));
    }
}

// ---- batches: a member named in code page 936, and a kept copy that comes short

class ArchiveBatch : public ArchiveHost {
protected:
    ItemPtr Target(const std::string& container, const std::wstring& sub, int resultScanner) {
        ItemPtr item = CHostScanItem::Create();
        item->FileInfo()->SetInt32("batchhandle_batchnum", 1);
        item->FileInfo()->SetInt32("file_ispackextract", 1);
        item->FileInfo()->SetWString("file_path", Wide(container).c_str());
        item->FileInfo()->SetWString("file_subpath", sub.c_str());
        item->ResultInfo()->SetInt32("scanner_id", resultScanner);
        item->SetItemId(1);
        return item;
    }
    static std::string Kept(CHostScanItem* item) {
        auto content = item->RepairedContent();
        if (!content) return "<none>";
        ITStream* stream = nullptr;
        if (content->GetStream(&stream) != S_OK || stream == nullptr) return "<no stream>";
        std::string bytes(static_cast<size_t>(stream->GetSize()), '\0');
        if (!bytes.empty()) stream->ReadAt(0, reinterpret_cast<uint8_t*>(&bytes[0]), static_cast<int>(bytes.size()));
        stream->Release();
        return bytes;
    }
};

TEST_F(ArchiveBatch, AMemberNamedInCodePage936IsFoundNamedAndRepaired) {
    const std::wstring name = L"病毒样本.txt";
    const std::string gbk = Gbk(Utf8(name));
    ASSERT_FALSE(gbk.empty());
    const std::string content = "head " + kRepairable + " tail";
    const std::string path = Write("gbk.tar", zvengine::WriteTar({{"ok.txt", "fine", '0'}, {gbk, content, '0'}}));
    WatchContainers();
    Option(L"ZvSetPackageContinue", L"1");
    ItemPtr scanned = FileItem(path, true);
    EXPECT_EQ(2, Scan(scanned.Get()));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {path + "=>" + path + "/" + Utf8(name), "Zv.Test.Repairable"}};
    EXPECT_EQ(expected, SubStreamViruses(scanned.Get()));

    ItemPtr target = Target(path, name, 2);
    EXPECT_EQ(1, Handle(target.Get()));
    EXPECT_EQ(0, Int(target->FileInfo(), "batchhandle_itemresult"));
    EXPECT_EQ(content, Kept(target.Get()));
    const std::string bytes = zvtest::ReadFile(path);
    EXPECT_FALSE(Contains(bytes, kRepairable));
    EXPECT_TRUE(Contains(bytes, "head ")) << "repaired in place";
}

TEST_F(ArchiveBatch, ASubStreamThatCannotBeCopiedWholeIsLeftInPlace) {
    const std::string theirs = "theirs " + kReportOnly + " end";
    const std::string path = Write("short.tar", zvengine::WriteTar({{"theirs.txt", theirs, '0'}}));
    ItemPtr target = Target(path, L"theirs.txt", 1);  // another scanner's detection
    s_engineControl("member_read_cut", 4);             // the member reads short
    EXPECT_EQ(1, Handle(target.Get()));
    EXPECT_EQ(2, Int(target->FileInfo(), "batchhandle_itemresult"));
    EXPECT_EQ("<none>", Kept(target.Get()));
    EXPECT_TRUE(Contains(zvtest::ReadFile(path), theirs)) << "not removed without a whole backup";
}

// ---- zvscan over such archives

zvtest::CommandResult Zvscan(const std::string& arguments) {
    return zvtest::RunCommand(ShellQuote(ZVSCAN_BIN) + " --sdk " + ShellQuote(zvtest::SdkDir()) + " --scanner engine " +
                              arguments);
}

TEST(ZvscanArchives, TwoTarsThatDifferOnlyInMemberOrderAreBothReported) {
    zvtest::TempDir dir;
    for (const std::vector<Member>& members : BothOrders(kRepairableMember, kHintMember)) {
        zvtest::WriteFile(dir.Path() + "/" + members[0].name + ".tar", Container(Kind::kTar, members));
    }
    const zvtest::CommandResult result = Zvscan(ShellQuote(dir.Path()));
    EXPECT_EQ(1, result.exitCode) << result.output;
    for (const char* tar : {"fix.txt.tar", "hint.txt.tar"}) {
        const std::string container = dir.Path() + "/" + tar;
        EXPECT_TRUE(Contains(result.output, container + ": Zv.Test.Repairable FOUND")) << result.output;
        EXPECT_TRUE(Contains(result.output, container + "=>fix.txt: Zv.Test.Repairable FOUND")) << result.output;
    }
    EXPECT_FALSE(Contains(result.output, "Zv.Test.RuleHint")) << "a rule hint is no detection\n" << result.output;
    EXPECT_TRUE(Contains(result.output, "Infected files: 2")) << result.output;
}

TEST(ZvscanArchives, ASampleOnlyTheRulesFindIsNotRepaired) {
    zvtest::TempDir dir;
    const std::string file = dir.Path() + "/page.hta";
    zvtest::WriteFile(file, "<html>harmless</html>");
    const zvtest::CommandResult result = Zvscan("--repair " + ShellQuote(dir.Path()));
    EXPECT_TRUE(Contains(result.output, file + ": HighThreat.Script.Hta FOUND")) << result.output;
    EXPECT_TRUE(Contains(result.output, file + ": repair failed")) << result.output;
    EXPECT_FALSE(Contains(result.output, file + ": repaired")) << result.output;
    EXPECT_TRUE(Contains(result.output, "Repaired: 0, repair failed: 1")) << result.output;
    EXPECT_EQ(2, result.exitCode) << result.output;
    const size_t at = result.output.find("Repaired copy: ");
    if (at != std::string::npos) {
        const std::string copy = result.output.substr(at + 15, result.output.find('\n', at) - at - 15);
        if (copy.rfind(fs::temp_directory_path().string(), 0) == 0) fs::remove_all(copy);
    }
}

}  // namespace
