// The engine callback, its result record and the library's file content, driven by the stand-in engine
// (engine/libengine.so of the SDK root) where it can produce the case, by hand-made objects where not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CallBackFakes.h"
#include "EngineHarness.h"
#include "IASBundle.h"
#include "enginescan/CallBack.h"
#include "enginescan/ScanResult.h"
#include "enginescan/ZvFileContent.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ZvText.h"
#include "host/kit/HostBundle.h"
#include "host/kit/HostScanItem.h"
#include "scandata/MemoryStream2.h"
#include "support/TestText.h"

using namespace enginetest;
using namespace cbtest;
using namespace std::string_literals;
using zvtest::ReadFile;
using zvtest::Wide;

namespace {

using LogControl = long (*)(const char*, long);
using LogLine = long (*)(long, char*, long);

// Each line gives a name, a threat id, a threat word, how the engine handles the hit, and the text
// that triggers it. The ids 2005 to 2007 carry high bits in the threat word, which
// ThreatInformationForms checks. The last name is written as UTF-8 bytes, for the name conversion.
const char* const kSignatures =
    "Repair.Me|2001|1|repair|text:REPAIR-ME\n"
    "Delete.Me|2002|14|delete|text:DELETE-ME\n"
    "Fail.Me|2003|2|fail|text:FAIL-ME\n"
    "None.Me|2004|3|none|text:NONE-ME\n"
    "Hint.Me|2005|0x40000405|none|text:HINT-ME\n"
    "Neg.Me|2006|0x80000002|none|text:NEG-ME\n"
    "Both.Me|2007|0xC0000405|none|text:BOTH-ME\n"
    "\xE7\x97\x85\xE6\xAF\x92.Me|2008|2|none|text:CHINESE-ME\n";

// The one record under a key; a failure when there is none or more than one.
const SubStreamVirusRecord& RecordAt(const SubStreamRecords& records, const std::wstring& key) {
    // The function returns a reference, so a missing key needs an object that outlives the call.
    // EXPECT does not leave the function, and the caller then compares against this untouched
    // record.
    static const SubStreamVirusRecord none;
    EXPECT_EQ(records.count(key), 1u);
    const auto it = records.find(key);
    return it != records.end() ? it->second : none;
}

// '/' to '\', as the callback reads the names of sub-files.
std::wstring AsName(const std::string& s) {
    std::wstring w = Wide(s);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    return w;
}

// Reads the whole stream from offset 0. Bytes that the read does not deliver stay zero, so a short
// read shows as a content mismatch and not as a shorter string. An empty stream is not read.
std::string StreamBytes(ITStream* s) {
    std::string bytes(static_cast<size_t>(s->GetSize()), '\0');
    if (!bytes.empty()) s->ReadAt(0, reinterpret_cast<uint8_t*>(&bytes[0]), static_cast<int>(bytes.size()));
    return bytes;
}

// Log lines of the stand-in log service of "module.base" (threshold 30: INFO and ERROR reach it).
struct LogTap {
    // These lookups run when the fixture is constructed, before SetUp has loaded the base module,
    // so they may give null. SetUp repeats them once the module is there.
    LogControl control = zvtest::SdkControl<LogControl>("modules/libbase.so", "zvsdk_base_control");
    LogLine line = zvtest::SdkControl<LogLine>("modules/libbase.so", "zvsdk_base_log_line");
    void Clear() {
        if (control != nullptr) control("log_clear", 0);
    }
    // Looks for the text anywhere inside each stored line. Null pointers give false, which would
    // let a check for an absent line pass without looking; the asserts in SetUp rule that out.
    bool Has(const std::string& text) const {
        if (control == nullptr || line == nullptr) return false;
        const long count = control("log_count", 0);
        for (long i = 0; i < count; ++i) {
            char buffer[2048];
            line(i, buffer, sizeof(buffer));
            if (std::string(buffer).find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Gives each engine test a fresh engine over its own signature folder, a result record and a log
// tap. A test writes a file with Fixture, builds a COCallBack on m_result, passes both to Scan and
// then reads the record and the file's bytes.
class CallBackEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(EngineLibrary::Get().create, nullptr) << dlerror();
        Control("reset");
        zvtest::WriteFile(m_defs.Path() + "/zyak.sig", kSignatures);
        ASSERT_EQ(EngineLibrary::Get().create(m_engine.Out()), 1);
        ASSERT_EQ(m_engine->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(m_engine2.Out())), 1);
        ASSERT_EQ(m_engine2->Init2(EngineDir().c_str(), m_defs.Path().c_str()), 1);
        ResetResult(m_result);
        Utf8ToWide("warm");  // loads the utility service before any log tap looks
        // Holding the module object here keeps libbase.so loaded while the two controls are looked
        // up again. Clearing the log comes last, so lines written during setup do not count as a
        // test's own.
        CModuleObjectCreator base(L"module.base");
        ASSERT_TRUE(base.IsValid());
        m_log.control = zvtest::SdkControl<LogControl>("modules/libbase.so", "zvsdk_base_control");
        m_log.line = zvtest::SdkControl<LogLine>("modules/libbase.so", "zvsdk_base_log_line");
        ASSERT_NE(m_log.control, nullptr);
        ASSERT_NE(m_log.line, nullptr);
        m_log.Clear();
    }
    void TearDown() override {
        // The record can hold stream references, so it is reset before streams_alive is read. A
        // count other than 0 then means that somebody still keeps a reference after the scan.
        ResetResult(m_result);
        m_engine2.Reset();
        m_engine.Reset();
        EXPECT_EQ(Control("streams_alive"), 0);
        Control("reset");
    }

    std::string Fixture(const std::string& name, const std::string& content) {
        const std::string path = m_files.Path() + "/" + name;
        zvtest::WriteFile(path, content);
        return path;
    }

    // Runs one request and expects 1 from the engine even when the callback stops the walk early.
    // Release gives back the reference from Open; a stream noted in m_result stays alive after it.
    void Scan(const std::string& path, COCallBack& cb) {
        FileStream* stream = FileStream::Open(path);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(m_engine2->ScanStream2(stream, &cb), 1);
        stream->Release();
    }

    zvtest::TempDir m_defs;
    zvtest::TempDir m_files;
    Ref<IYAKEngine> m_engine;
    Ref<IYAKEngine2> m_engine2;
    ScanResult m_result;
    LogTap m_log;
};

// ---------------------------------------------------------------------------------------------------
// Result record

TEST(ScanResultRecord, ResetGivesStartValuesAndReleasesBothStreams) {
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.Path() + "/f", "x");
    FileStream* a = FileStream::Open(dir.Path() + "/f");
    FileStream* b = FileStream::Open(dir.Path() + "/f");
    ScanResult r;
    // These values all differ from the start values, so a field that the reset forgets shows up.
    // reservedA and reservedC are set to 0 because they start at 1.
    r.virusId = 3;
    r.reservedA = 0;
    r.fileType = 4;
    r.packageClass = 1;
    r.found = 1;
    r.threatId = 9;
    r.packageLevels = 2;
    r.reservedB = 1;
    r.password = 1;
    r.reservedC = 0;
    r.bit30 = r.bit31 = 1;
    r.ruleHint = r.threatType = 5;
    r.handleResult = -3;
    r.virusName = r.fileName = r.innerPath = L"x";
    r.stream = a;
    r.keptStream = b;
    r.mailParts.push_back({3, L"a"});
    r.subStreams.emplace(L"k", SubStreamVirusRecord());
    EXPECT_EQ(a->AddRef(), 3u);  // the maker's, the record's and this one
    a->Release();

    ResetResult(r);
    // Two means the maker and this probe, so the record's reference is gone. AddRef returns the
    // new count, and the Release after it undoes the probe.
    EXPECT_EQ(a->AddRef(), 2u);
    a->Release();
    EXPECT_EQ(b->AddRef(), 2u);
    b->Release();
    EXPECT_EQ(r.fileType, -1);
    EXPECT_EQ(r.handleResult, 1);
    EXPECT_EQ(r.reservedA, 1);
    EXPECT_EQ(r.reservedC, 1);
    for (uint64_t v : {uint64_t{r.virusId}, uint64_t{r.packageClass}, uint64_t{r.found}, uint64_t{r.threatId},
                       uint64_t{r.packageLevels}, uint64_t{r.reservedB}, uint64_t{r.password}, uint64_t{r.bit30},
                       uint64_t{r.bit31}, uint64_t{r.ruleHint}, uint64_t{r.threatType}}) {
        EXPECT_EQ(v, 0u);
    }
    EXPECT_TRUE(r.virusName.empty() && r.fileName.empty() && r.innerPath.empty());
    EXPECT_FALSE(r.stream);
    EXPECT_FALSE(r.keptStream);
    EXPECT_TRUE(r.mailParts.empty() && r.subStreams.empty());
    a->Release();
    b->Release();
}

TEST(ScanResultRecord, MailPartFactsNeverCarryOnePartsNameIntoTheNext) {
    // One bundle serves all three parts, because values left from the previous part are what the
    // test looks for. README has no extension, so ext_name has to be written as an empty text;
    // leaving the key alone would still answer .exe from the first part.
    Base::CSmartPtr<IASBundle> bundle;
    ASSERT_EQ(hostkit::CreateHostBundle(&bundle), S_OK);
    auto text = [&](const char* key) {
        wchar_t buffer[256] = {};
        uint32_t size = 256;
        bundle->GetWString(key, buffer, &size);
        return std::wstring(buffer);
    };
    int32_t type = 0;

    // The folder is cut off at the slash and the extension starts at the last dot, so
    // invoice.pdf.exe gives .exe and not .pdf.exe.
    ASSERT_TRUE(AddMailPartFacts(bundle.Get(), {3, L"dir/invoice.pdf.exe"}));
    EXPECT_EQ(text("file_name"), L"invoice.pdf.exe");
    EXPECT_EQ(text("ext_name"), L".exe");
    ASSERT_TRUE(AddMailPartFacts(bundle.Get(), {0, L"README"}));
    EXPECT_EQ(text("file_name"), L"README");
    EXPECT_EQ(text("ext_name"), L"");
    ASSERT_TRUE(AddMailPartFacts(bundle.Get(), {7, L""}));
    EXPECT_EQ(text("file_name"), L"");
    EXPECT_EQ(text("ext_name"), L"");
    ASSERT_EQ(bundle->GetInt32("file_type", &type), S_OK);
    EXPECT_EQ(type, 7);
    EXPECT_FALSE(AddMailPartFacts(nullptr, {7, L"a"}));
}

// ---------------------------------------------------------------------------------------------------
// File content

class FileContentTest : public ::testing::Test {
protected:
    // CreateInstance hands out one reference and QueryInterface adds a second; releasing the first
    // leaves m_content as the sole owner. m_object is a borrowed pointer for methods called on the
    // class itself and is not valid after m_content lets go.
    void SetUp() override {
        ISmartUnknown* unknown = nullptr;
        ASSERT_EQ(COZvFileContent::CreateInstance(&unknown), S_OK);
        ASSERT_NE(unknown, nullptr);
        ASSERT_EQ(unknown->QueryInterface(&IID_IZvFileContent, reinterpret_cast<void**>(&m_content)), S_OK);
        unknown->Release();
        m_object = static_cast<COZvFileContent*>(m_content.Get());
    }
    Base::CSmartPtr<IZvFileContent> m_content;
    COZvFileContent* m_object = nullptr;
};

TEST_F(FileContentTest, FreshObjectHoldsNothing) {
    EXPECT_EQ(m_content->GetKind(), 0);
    const wchar_t* path = L"junk";
    EXPECT_EQ(m_content->GetFilePath(&path, 0), S_OK);
    EXPECT_STREQ(path, L"");
    ITStream* stream = reinterpret_cast<ITStream*>(1);
    EXPECT_EQ(m_content->GetStream(&stream), static_cast<HRESULT>(0xFFFFFFFF));
    EXPECT_EQ(stream, nullptr);
    void* memory = nullptr;
    EXPECT_EQ(m_content->GetMemory(&memory), E_NOTIMPL);
    EXPECT_EQ(m_content->GetMemorySize(), 0);
    EXPECT_EQ(m_content->Reserved9(), E_NOTIMPL);
    EXPECT_EQ(m_content->Reserved11(), 0);
    EXPECT_EQ(m_object->Reserved13(), E_NOTIMPL);
}

// Asking with 1 returns the path as stored; 0 and 2 both strip the prefix. The prefix is four
// characters long, so the three characters of the fifth case stay as they are.
TEST_F(FileContentTest, LongPathPrefixIsDroppedUnlessRawIsAsked) {
    struct Case {
        const wchar_t* path;
        int32_t raw;
        const wchar_t* expected;
    } cases[] = {
        {L"\\\\?\\C:\\a", 0, L"C:\\a"}, {L"\\\\?\\C:\\a", 1, L"\\\\?\\C:\\a"},
        {L"\\\\?\\C:\\a", 2, L"C:\\a"}, {L"C:\\plain", 0, L"C:\\plain"},
        {L"\\\\?", 0, L"\\\\?"},        {L"", 0, L""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(m_content->SetFilePath(c.path), S_OK);
        EXPECT_EQ(m_content->GetKind(), 1);
        const wchar_t* out = nullptr;
        ASSERT_EQ(m_content->GetFilePath(&out, c.raw), S_OK);
        EXPECT_STREQ(out, c.expected) << "raw " << c.raw;
    }
}

TEST_F(FileContentTest, NullArgumentsAreRefused) {
    EXPECT_EQ(m_content->SetFilePath(nullptr), E_INVALIDARG);
    EXPECT_EQ(m_content->GetKind(), 0);
    EXPECT_EQ(m_content->GetFilePath(nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(m_content->GetStream(nullptr), E_INVALIDARG);
    EXPECT_EQ(m_object->SetFileStream(nullptr), E_INVALIDARG);
    EXPECT_EQ(m_content->GetKind(), 0);
    EXPECT_EQ(COZvFileContent::CreateInstance(nullptr), E_INVALIDARG);
}

TEST_F(FileContentTest, StreamIsHeldWithOneReferenceAndKeepsThePath) {
    auto* first = new FakeStream();
    auto* second = new FakeStream();
    ASSERT_EQ(m_content->SetFilePath(L"/keep/me"), S_OK);
    ASSERT_EQ(m_object->SetFileStream(first), S_OK);
    EXPECT_EQ(first->refs, 2u);
    EXPECT_EQ(m_content->GetKind(), 3);
    const wchar_t* path = nullptr;
    m_content->GetFilePath(&path, 1);
    EXPECT_STREQ(path, L"/keep/me");

    ASSERT_EQ(m_object->SetFileStream(second), S_OK);
    EXPECT_EQ(first->refs, 1u);
    ITStream* out = nullptr;
    ASSERT_EQ(m_content->GetStream(&out), S_OK);
    EXPECT_EQ(out, second);
    // The three references belong to the test, the object and out, which the caller has to
    // release.
    EXPECT_EQ(second->refs, 3u);
    out->Release();

    EXPECT_EQ(m_content->ClearStream(), S_OK);
    EXPECT_EQ(second->refs, 1u);
    // The kind still says 3 after the stream is cleared, so a caller has to look at the result of
    // GetStream and not at the kind.
    EXPECT_EQ(m_content->GetKind(), 3);
    EXPECT_EQ(m_content->GetStream(&out), static_cast<HRESULT>(0xFFFFFFFF));
    EXPECT_EQ(out, nullptr);

    m_object->SetFileStream(first);
    m_content = nullptr;  // the last reference: the stream goes with the object
    EXPECT_EQ(first->refs, 1u);
    first->Release();
    second->Release();
}

TEST_F(FileContentTest, AnswersItsTwoInterfacesOnly) {
    void* out = nullptr;
    EXPECT_EQ(m_content->QueryInterface(&IID_ISmartUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IZvFileContent*>(m_object));
    static_cast<IZvFileContent*>(out)->Release();
    out = nullptr;
    EXPECT_EQ(m_content->QueryInterface(&IID_IASBundle, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_content->QueryInterface(nullptr, &out), E_INVALIDARG);
}

TEST(FileContentPool, ObjectsLiveInTheMemoryPool) {
    // This first object makes the module load before the controls are looked up, and keeps any
    // blocks from that loading out of the count below.
    ISmartUnknown* probe = nullptr;
    ASSERT_EQ(COZvFileContent::CreateInstance(&probe), S_OK);  // the pool's module is loaded now
    probe->Release();
    auto control = zvtest::SdkControl<LogControl>("modules/libbase.so", "zvsdk_base_control");
    ASSERT_NE(control, nullptr);

    const long before = control("live_blocks", 0);
    ISmartUnknown* unknown = nullptr;
    ASSERT_EQ(COZvFileContent::CreateInstance(&unknown), S_OK);
    EXPECT_EQ(control("live_blocks", 0), before + 1);
    unknown->Release();
    EXPECT_EQ(control("live_blocks", 0), before);

    // With allocation made to fail, the caller gets E_OUTOFMEMORY and a null pointer. The switch
    // goes back to 0 at the end because it acts on the library's pool, which later tests use too.
    control("fail_alloc", 1);
    unknown = nullptr;
    EXPECT_EQ(COZvFileContent::CreateInstance(&unknown), E_OUTOFMEMORY);
    EXPECT_EQ(unknown, nullptr);
    control("fail_alloc", 0);
}

// ---------------------------------------------------------------------------------------------------
// Single mode through the engine

TEST_F(CallBackEngineTest, PlainScanStopsAtTheFirstDetectionAndNotesItsStream) {
    // The file holds two signatures. In mode 0, without package continue, the callback answers
    // stop at the first, so NONE-ME does not reach the record, and the file keeps its bytes.
    const std::string path = Fixture("plain.bin", "xx REPAIR-ME yy NONE-ME");
    COCallBack cb(&m_result, 0);
    Scan(path, cb);
    EXPECT_EQ(m_result.found, 1);
    EXPECT_EQ(m_result.threatId, 2001u);
    EXPECT_EQ(m_result.threatType, 1u);
    EXPECT_EQ(m_result.virusId, 1u);  // the second signature was never reported
    EXPECT_EQ(m_result.virusName, L"Repair.Me");
    // innerPath keeps the slashes of the stream's path, while fileName has them turned into
    // backslashes.
    EXPECT_EQ(m_result.innerPath, Wide(path));
    EXPECT_EQ(m_result.fileName, AsName(path));
    EXPECT_EQ(m_result.fileType, 0);
    EXPECT_TRUE(m_result.stream);
    EXPECT_EQ(m_result.handleResult, 1);
    EXPECT_TRUE(m_result.subStreams.empty());
    EXPECT_EQ(ReadFile(path), "xx REPAIR-ME yy NONE-ME");
}

// In these cases found is set when neither high bit is. The word 0x40000405 of HINT-ME gives
// bit30, a rule hint of 1 and type 5. With both bits, as in 0xC0000405, bit31 is recorded and
// bit30 stays 0. NEG-ME keeps its whole word 0x80000002 as the type, whereas BOTH-ME is cut down
// to 5.
TEST_F(CallBackEngineTest, ThreatInformationForms) {
    struct Case {
        const char* content;
        uint8_t found, bit30, bit31;
        uint32_t ruleHint, threatType;
        const wchar_t* name;
    } cases[] = {
        {"NONE-ME", 1, 0, 0, 0, 3, L"None.Me"},         {"HINT-ME", 0, 1, 0, 1, 5, L"Hint.Me"},
        {"NEG-ME", 0, 0, 1, 0, 0x80000002u, L"Neg.Me"}, {"BOTH-ME", 0, 0, 1, 1, 5, L"Both.Me"},
        {"CHINESE-ME", 1, 0, 0, 0, 2, L"病毒.Me"},
    };
    for (const Case& c : cases) {
        ResetResult(m_result);
        COCallBack cb(&m_result, 0);
        Scan(Fixture("t.bin", c.content), cb);
        SCOPED_TRACE(c.content);
        EXPECT_EQ(m_result.found, c.found);
        EXPECT_EQ(m_result.bit30, c.bit30);
        EXPECT_EQ(m_result.bit31, c.bit31);
        EXPECT_EQ(m_result.ruleHint, c.ruleHint);
        EXPECT_EQ(m_result.threatType, c.threatType);
        EXPECT_EQ(m_result.virusName, c.name);
    }
}

class NestedTarTest : public CallBackEngineTest {
protected:
    void SetUp() override {
        CallBackEngineTest::SetUp();
        const std::string inner = Tar({{"dir/evil.bin", "xx REPAIR-ME xx"}, {"clean.txt", "hello"}});
        m_path = Fixture("outer.tar", Tar({{"a.txt", "hello"}, {"inner.tar", inner}, {"b.bin", "NONE-ME"}}));
        // Comes after the base SetUp, which resets the record. The value is set by hand here; the
        // callback classifies the scanned file itself when SetHandleByPath is on.
        m_result.packageClass = 1;
    }
    std::string m_path;
    TarFilter m_filter;
};

TEST_F(NestedTarTest, PackageContinueRecordsEveryDetectedMemberUnderItsChain) {
    COCallBack cb(&m_result, 0);
    cb.SetFileTypeFilter(&m_filter);
    cb.SetPackageContinue(1);
    cb.SetPackageLevels(1);
    Scan(m_path, cb);

    const std::wstring outer = Wide(m_path);
    // The key lists every level from the scanned file down, each with its full path and joined by
    // =>.
    const std::wstring evil = outer + L"=>" + outer + L"/inner.tar=>" + outer + L"/inner.tar/dir/evil.bin";
    const std::wstring b = outer + L"=>" + outer + L"/b.bin";
    ASSERT_EQ(m_result.subStreams.size(), 2u);
    ASSERT_EQ(m_result.subStreams.count(evil), 1u);
    ASSERT_EQ(m_result.subStreams.count(b), 1u);
    const SubStreamVirusRecord& r = RecordAt(m_result.subStreams, evil);
    EXPECT_EQ(r.path, evil);
    EXPECT_EQ(r.virusName, L"Repair.Me");
    EXPECT_EQ(r.threatId, 2001u);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.handleResult, 1);
    EXPECT_EQ(RecordAt(m_result.subStreams, b).virusName, L"None.Me");
    // The record names the first detection, which counts; later ones do not take its place.
    EXPECT_EQ(m_result.innerPath, outer + L"/inner.tar/dir/evil.bin");
    EXPECT_EQ(m_result.virusName, L"Repair.Me");
    // inner.tar, a package, sits two levels deep; members that are no package count 1.
    EXPECT_EQ(m_result.packageLevels, 2u);
    EXPECT_GT(Control("parent_touch"), 0);
}

TEST_F(NestedTarTest, WithoutPackageContinueThePlainScanStopsAtTheFirstDetection) {
    COCallBack cb(&m_result, 0);
    cb.SetFileTypeFilter(&m_filter);
    Scan(m_path, cb);
    EXPECT_EQ(m_result.found, 1);
    EXPECT_EQ(m_result.virusName, L"Repair.Me");
    EXPECT_TRUE(m_result.subStreams.empty());
    EXPECT_EQ(m_result.packageLevels, 0u);  // not asked for
}

// Without a filter the callback cannot tell packages from other members, so evil.bin counts as a
// level of its own. The same file gives 2 with the filter.
TEST_F(NestedTarTest, LevelsWithoutAFilterCountEveryMember) {
    COCallBack cb(&m_result, 0);
    cb.SetPackageLevels(1);
    Scan(m_path, cb);
    EXPECT_EQ(m_result.packageLevels, 3u);  // dir/evil.bin inside inner.tar inside outer.tar
}

// Mode 1 lets the engine handle each detection, and a package then gets member records without
// package continue. An outcome carries no name, so the callback gives it to the record that is
// waiting: -3, 0 and -3 arrive in the order of x, y and z.
TEST_F(NestedTarTest, HandlingRecordsMembersAndRelaysOutcomesInOrder) {
    const std::string path =
        Fixture("h.tar", Tar({{"x.bin", "FAIL-ME"}, {"y.bin", "REPAIR-ME"}, {"z.bin", "FAIL-ME again"}}));
    COCallBack cb(&m_result, 1);
    cb.SetFileTypeFilter(&m_filter);
    Scan(path, cb);
    const std::wstring p = Wide(path);
    ASSERT_EQ(m_result.subStreams.size(), 3u);
    EXPECT_EQ(RecordAt(m_result.subStreams, p + L"=>" + p + L"/x.bin").handleResult, -3);
    EXPECT_EQ(RecordAt(m_result.subStreams, p + L"=>" + p + L"/y.bin").handleResult, 0);
    EXPECT_EQ(RecordAt(m_result.subStreams, p + L"=>" + p + L"/z.bin").handleResult, -3);
    EXPECT_EQ(m_result.handleResult, -3);
    EXPECT_EQ(ReadFile(path).find("REPAIR-ME"), std::string::npos);
}

TEST_F(NestedTarTest, OnlyRepairRefusesOtherKindsOnTheOldestPendingRecord) {
    const std::string path = Fixture("o.tar", Tar({{"x.bin", "FAIL-ME"}, {"y.bin", "DELETE-ME"}}));
    // With package continue, the walk goes on after x.bin is refused with -4, and DELETE-ME in
    // y.bin is still handled. Without it, x.bin stays the single record.
    for (uint32_t keepGoing : {1u, 0u}) {
        ResetResult(m_result);
        m_result.packageClass = 1;
        // The first round changes the file, so each round writes it anew. packageClass is set
        // again because the reset put it back to 0.
        zvtest::WriteFile(path, Tar({{"x.bin", "FAIL-ME"}, {"y.bin", "DELETE-ME"}}));
        COCallBack cb(&m_result, 1);
        cb.SetFileTypeFilter(&m_filter);
        cb.SetOnlyRepair(1);
        cb.SetPackageContinue(keepGoing);
        Scan(path, cb);
        const std::wstring p = Wide(path);
        SCOPED_TRACE(keepGoing);
        EXPECT_EQ(RecordAt(m_result.subStreams, p + L"=>" + p + L"/x.bin").handleResult, -4);
        if (keepGoing != 0) {
            EXPECT_EQ(RecordAt(m_result.subStreams, p + L"=>" + p + L"/y.bin").handleResult, 0);
            EXPECT_EQ(ReadFile(path).find("DELETE-ME"), std::string::npos);
        } else {
            EXPECT_EQ(m_result.subStreams.size(), 1u);  // the refusal ended the request
        }
        EXPECT_NE(ReadFile(path).find("FAIL-ME"), std::string::npos);
    }
}

// 0 is a successful handling, -3 one that the engine failed, and -4 a refusal under only-repair.
// FAIL-ME gives -3 or -4 for the same bytes, depending on that switch alone; REPAIR-ME is repaired
// either way.
TEST_F(CallBackEngineTest, HandlingAPlainFile) {
    struct Case {
        const char* content;
        uint32_t onlyRepair;
        int32_t handleResult;
        bool bytesChange;
    } cases[] = {
        {"ab REPAIR-ME cd", 0, 0, true},
        {"ab FAIL-ME cd", 0, -3, false},
        {"ab FAIL-ME cd", 1, -4, false},  // refused: not a kind that only-repair lets through
        {"ab REPAIR-ME cd", 1, 0, true},
    };
    for (const Case& c : cases) {
        ResetResult(m_result);
        const std::string path = Fixture("h.bin", c.content);
        COCallBack cb(&m_result, 1);
        cb.SetOnlyRepair(c.onlyRepair);
        Scan(path, cb);
        SCOPED_TRACE(std::string(c.content) + " only repair " + std::to_string(c.onlyRepair));
        EXPECT_EQ(m_result.handleResult, c.handleResult);
        EXPECT_EQ(ReadFile(path) != c.content, c.bytesChange);
        EXPECT_TRUE(m_result.subStreams.empty());
    }
}

TEST_F(CallBackEngineTest, MemoryStreamLimitSkipsLargerMembersOnly) {
    const std::string member = "REPAIR-ME" + std::string(91, '.');  // 100 bytes
    const std::string path = Fixture("m.tar", Tar({{"big.bin", member}}));
    // The limit itself is still allowed: 100 bytes are skipped at 99 and scanned at 100. A limit
    // of 0 turns the check off.
    struct Case {
        uint32_t limit;
        uint8_t found;
    } cases[] = {{99, 0}, {100, 1}, {0, 1}};
    for (const Case& c : cases) {
        ResetResult(m_result);
        // A line left from the first case would make the other cases look as if they had logged
        // it.
        m_log.Clear();
        COCallBack cb(&m_result, 0);
        cb.SetMemoryStreamLimit(c.limit);
        Scan(path, cb);
        EXPECT_EQ(m_result.found, c.found) << c.limit;
        std::string name = path;
        std::replace(name.begin(), name.end(), '/', '\\');
        const std::string line = "压缩包[" + name + "]的内存流大小[100]超过配置大小[99]，跳过扫描";
        EXPECT_EQ(m_log.Has(line), c.found == 0) << c.limit;
    }
}

TEST_F(CallBackEngineTest, PasswordTypeIdAndType77Facts) {
    struct Case {
        std::string content;
        int32_t fileType;
        uint8_t password;
    } cases[] = {
        {Tar({{"a/.password", "x"}, {"b.txt", "y"}}), 4, 1},
        {Tar({{"b.txt", "y"}}), 4, 0},
        {"ZVTYPEID:3 rest", 1004, 0},
        {"ZVTYPE77 rest", 77, 0},
        {"plain", 0, 0},
    };
    for (const Case& c : cases) {
        ResetResult(m_result);
        COCallBack cb(&m_result, 0);
        Scan(Fixture("f.bin", c.content), cb);
        EXPECT_EQ(m_result.fileType, c.fileType) << c.content.substr(0, 16);
        EXPECT_EQ(m_result.password, c.password) << c.content.substr(0, 16);
    }
}

// Each row lists how often the password was asked for in total after each of four calls. The first
// call is the format step, the rest are content steps. Type 5 is asked at the first, types 4, 33
// and 6 wait for the second, and type 3 is not asked at all.
TEST(CallBackTypeFacts, PasswordIsAskedOnceAtTheCallItsTypeWaitsFor) {
    struct Case {
        int32_t fileType;
        std::vector<int> askedAfterCall;
    } cases[] = {
        {4, {0, 1, 1, 1}}, {33, {0, 1, 1, 1}}, {6, {0, 1, 1, 1}}, {5, {1, 1, 1, 1}}, {3, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        ScanResult r;
        COCallBack cb(&r, 0);
        // The callback learns the file type here, and the later information calls choose by it.
        cb.OnFileName("f", c.fileType, nullptr, nullptr);
        CountingInfo info;
        for (size_t call = 0; call < c.askedAfterCall.size(); ++call) {
            cb.OnFileTypeInfo(call == 0 ? YAK_INFO_FORMAT : YAK_INFO_CONTENT, &info);
            EXPECT_EQ(info.asked, c.askedAfterCall[call]) << "type " << c.fileType << " call " << call;
        }
        EXPECT_EQ(r.password, c.fileType == 3 ? 0 : 1);
    }
}

TEST_F(CallBackEngineTest, MailPartsAreCollectedForAttachmentsOnly) {
    // Two of the four parts have no name and are bodies, so they are left out. The attachments
    // keep the order they have in the mail.
    const std::string path = Fixture(
        "m.eml", Mail({{"", "body text"}, {"a.exe", "MZ program"}, {"读我.txt", "notes"}, {"", "second body"}}));
    for (bool collect : {true, false}) {
        ResetResult(m_result);
        COCallBack cb(&m_result, 0);
        cb.SetMailPartsFlag(collect);
        Scan(path, cb);
        EXPECT_EQ(m_result.fileType, 31);
        if (!collect) {
            EXPECT_TRUE(m_result.mailParts.empty());
            continue;
        }
        ASSERT_EQ(m_result.mailParts.size(), 2u);
        EXPECT_EQ(m_result.mailParts[0].name, L"a.exe");
        EXPECT_EQ(m_result.mailParts[0].fileType, 3);
        EXPECT_EQ(m_result.mailParts[1].name, L"读我.txt");
        EXPECT_EQ(m_result.mailParts[1].fileType, 0);
    }
}

TEST_F(CallBackEngineTest, HostStopWordEndsTheWalkAtTheNextSubFile) {
    const std::string path = Fixture("s.tar", Tar({{"a.bin", "REPAIR-ME"}}));
    // The callback holds a pointer to word and reads it while the walk runs, so word has to live
    // through the scan. The scanned file is reported before its members, which is why type 4 is
    // recorded although the detection in a.bin is not.
    int word = 2;
    COCallBack cb(&m_result, 0);
    cb.SetControlState(&word);
    Scan(path, cb);
    EXPECT_EQ(m_result.found, 0);
    EXPECT_EQ(m_result.fileType, 4);
}

// Setting a filter does not classify the scanned file by itself: packageClass stays at its start
// value 0 until SetHandleByPath is on. The expected class therefore equals the switch.
TEST_F(CallBackEngineTest, HandleByPathLetsTheFilterClassifyTheScannedFile) {
    const std::string path = Fixture("c.tar", Tar({{"a.bin", "x"}}));
    TarFilter filter;
    for (uint32_t byPath : {1u, 0u}) {
        ResetResult(m_result);
        COCallBack cb(&m_result, 0);
        cb.SetFileTypeFilter(&filter);
        cb.SetHandleByPath(byPath);
        Scan(path, cb);
        EXPECT_EQ(m_result.packageClass, byPath);
    }
}

// ---------------------------------------------------------------------------------------------------
// Batch mode through the engine

class BatchWalkTest : public CallBackEngineTest {
protected:
    void SetUp() override {
        CallBackEngineTest::SetUp();
        m_sub = Tar({{"deep.bin", "xx REPAIR-ME xx"}});
        m_members = {{"own.bin", "aa REPAIR-ME aa"},
                     {"stray.bin", "bb REPAIR-ME bb"},
                     {"other.bin", "cc clean cc"},
                     {"sub.tar", m_sub},
                     {"last.bin", "dd REPAIR-ME dd"}};
        m_path = Fixture("batch.tar", Tar(m_members));
    }
    // The target for a member; the map key is the name the callback sees.
    void Target(const std::string& member, bool own, uint32_t index) {
        _PackExtaItem item;
        item.index = index;
        item.innerPath = AsName(m_path + "/" + member);
        // The callback copies the target map, but a copied item points to the same result. That
        // lets a test read the outcomes through its own map after the scan.
        item.result = std::make_shared<ScanResult>();
        ResetResult(*item.result);
        // True marks a target in which the engine's own signatures find the detection again; false
        // marks one from another scanner, which is handled as a whole.
        item.ownDetection = own;
        m_targets.emplace(item.innerPath, item);
    }
    ScanResult& ResultOf(const std::string& member) { return *m_targets.at(AsName(m_path + "/" + member)).result; }
    // Finds a member's bytes by the tar layout: a header of 512 bytes, then the content filled up
    // to a multiple of 512. own.bin has 15 bytes and takes 512 + 512, so the content of stray.bin
    // starts at 1024 + 512 = 1536. Handling has to keep the sizes, or these offsets would no
    // longer hold.
    std::string OnDisk(size_t member) {
        const std::string tar = ReadFile(m_path);
        size_t offset = 0;
        for (size_t i = 0; i < member; ++i) offset += 512 + (m_members[i].content.size() + 511) / 512 * 512;
        return tar.substr(offset + 512, m_members[member].content.size());
    }

    std::vector<TarEntry> m_members;
    std::string m_sub;
    std::string m_path;
    SubStreamTargetMap m_targets;
};

// Each member name is compared with the targets. own.bin is entered and its detection handled;
// stray.bin leaves it and lies in no target; other.bin is entered and given up whole; sub.tar is
// entered and deep.bin handled below it.
TEST_F(BatchWalkTest, KeepsEachTargetAsItWasAndHandlesOnlyInsideTargets) {
    Target("own.bin", true, 0);
    Target("other.bin", false, 1);
    Target("sub.tar", true, 2);
    Target("missing.bin", false, 3);
    COCallBack cb(m_targets);
    Scan(m_path, cb);

    // Our own detection is found again inside the target and repaired there.
    EXPECT_EQ(ResultOf("own.bin").handleResult, 0);
    // The nine characters of REPAIR-ME become nine zero bytes, so the length stays 15. The s
    // suffix is needed, as a plain literal would end at its first zero.
    EXPECT_EQ(OnDisk(0), "aa \0\0\0\0\0\0\0\0\0 aa"s);
    // Outside a target nothing is handled, although the walk had just left an own target.
    EXPECT_EQ(OnDisk(1), "bb REPAIR-ME bb");
    // Another scanner's target is handed to the engine as a whole (deleted: zero-filled).
    EXPECT_EQ(ResultOf("other.bin").handleResult, 0);
    // The content is 11 bytes long and matches no signature: the zeros come from the target being
    // handed over, not from a detection.
    EXPECT_EQ(OnDisk(2), std::string(11, '\0'));
    // Below an own target detections are handled.
    EXPECT_EQ(ResultOf("sub.tar").handleResult, 0);
    EXPECT_EQ(OnDisk(3).find("REPAIR-ME"), std::string::npos);
    // Every target but the missing one was walked; the walk stopped before the last member.
    EXPECT_EQ(cb.Finished(), 3u);
    EXPECT_EQ(OnDisk(4), "dd REPAIR-ME dd");
    EXPECT_EQ(ResultOf("missing.bin").handleResult, 1);
    EXPECT_FALSE(ResultOf("missing.bin").keptStream);

    // The kept copies are the sub-streams as they were before handling.
    ASSERT_TRUE(ResultOf("own.bin").keptStream);
    EXPECT_EQ(StreamBytes(ResultOf("own.bin").keptStream.Get()), "aa REPAIR-ME aa");
    ASSERT_TRUE(ResultOf("other.bin").keptStream);
    EXPECT_EQ(StreamBytes(ResultOf("other.bin").keptStream.Get()), "cc clean cc");
    ASSERT_TRUE(ResultOf("sub.tar").keptStream);
    EXPECT_EQ(StreamBytes(ResultOf("sub.tar").keptStream.Get()), m_sub);
}

// Leaving is noticed at the next name, here stray.bin. It counts the target as finished, clears
// the walk state and, as no target remains, stops the request.
TEST_F(BatchWalkTest, AllTargetsDoneStopsTheRequestAndLeavingClearsTheTarget) {
    Target("own.bin", true, 0);
    COCallBack cb(m_targets);
    Scan(m_path, cb);
    EXPECT_EQ(cb.Finished(), 1u);
    EXPECT_EQ(cb.WalkState(), 0u);
    EXPECT_TRUE(cb.CurrentTarget().empty());
    EXPECT_EQ(cb.CurrentResult(), nullptr);
    EXPECT_FALSE(cb.KeptOwn());
    EXPECT_EQ(OnDisk(4), "dd REPAIR-ME dd");
}

// A target is entered on an exact match of letter case. OWN.BIN differs from own.bin, so the
// target is not handled, copied or given an outcome.
TEST_F(BatchWalkTest, ATargetInOtherLetterCaseIsNeverEntered) {
    _PackExtaItem item;
    item.innerPath = AsName(m_path + "/OWN.BIN");
    item.result = std::make_shared<ScanResult>();
    ResetResult(*item.result);
    m_targets.emplace(item.innerPath, item);
    COCallBack cb(m_targets);
    Scan(m_path, cb);
    EXPECT_EQ(item.result->handleResult, 1);
    EXPECT_FALSE(item.result->keptStream);
    EXPECT_EQ(OnDisk(0), "aa REPAIR-ME aa");
}

// No copy means no handling: at 15 bytes against a limit of 14, own.bin gets outcome 2 and keeps
// its bytes. The refusal ends the request, so other.bin, though small enough, still has the start
// value 1.
TEST_F(BatchWalkTest, ASubStreamLargerThanTheLimitIsNotCopiedAndEndsTheRequest) {
    Target("own.bin", true, 0);
    Target("other.bin", false, 1);
    COCallBack cb(m_targets);
    cb.SetMaxKeepSize(14);  // own.bin has 15 bytes
    Scan(m_path, cb);
    EXPECT_EQ(ResultOf("own.bin").handleResult, 2);
    EXPECT_FALSE(ResultOf("own.bin").keptStream);
    EXPECT_EQ(ResultOf("other.bin").handleResult, 1);
    EXPECT_EQ(OnDisk(0), "aa REPAIR-ME aa");
}

// ---------------------------------------------------------------------------------------------------
// The batch walk and the copy with hand-made objects

class HandWalk : public ::testing::Test {
protected:
    void SetUp() override { Utf8ToWide("warm"); }
    // Makes a stream of 8 bytes that can be read to its end in one piece, so that entering a
    // target can copy it. The list keeps the maker's reference until TearDown.
    FakeStream* Member(const std::string& path) {
        auto* s = new PieceStream(8, 8, 8);
        s->path = path;
        m_streams.push_back(s);
        return s;
    }
    void TearDown() override {
        for (FakeStream* s : m_streams) s->Release();
    }
    _PackExtaItem Item(const std::wstring& path, IZvScanItem* host = nullptr) {
        _PackExtaItem item;
        item.innerPath = path;
        item.item = host;
        item.result = std::make_shared<ScanResult>();
        ResetResult(*item.result);
        return item;
    }
    std::vector<FakeStream*> m_streams;
};

// Entering needs the exact name, but what counts as inside the current target is compared without
// regard to letter case, so DIR\inner and dir stay inside Dir. Dirt begins with the same letters
// but has no separator after them, so the callback leaves the target.
TEST_F(HandWalk, NamesBelowTheCurrentTargetInOtherCaseStayInside) {
    SubStreamTargetMap targets;
    targets.emplace(L"C:\\x.tar\\Dir", Item(L"C:\\x.tar\\Dir"));
    targets.emplace(L"C:\\x.tar\\z", Item(L"C:\\x.tar\\z"));
    COCallBack cb(targets);
    EXPECT_EQ(cb.OnEnterSubFile("C:/x.tar/Dir", "Dir", 0, nullptr, Member("a"), nullptr), YAK_CB_HANDLE);
    EXPECT_EQ(cb.WalkState(), 1u);
    EXPECT_EQ(cb.OnEnterSubFile("C:/x.tar/DIR/inner", "inner", 0, nullptr, Member("b"), nullptr), YAK_CB_CONTINUE);
    EXPECT_EQ(cb.OnEnterSubFile("C:/x.tar/dir", "dir", 0, nullptr, Member("c"), nullptr), YAK_CB_CONTINUE);
    EXPECT_EQ(cb.CurrentTarget(), L"C:\\x.tar\\Dir");
    // A sibling whose name only starts like the target is outside it.
    EXPECT_EQ(cb.OnEnterSubFile("C:/x.tar/Dirt", "Dirt", 0, nullptr, Member("d"), nullptr), YAK_CB_CONTINUE);
    EXPECT_EQ(cb.Finished(), 1u);
    EXPECT_EQ(cb.WalkState(), 0u);
    // Leaving straight into the next target enters it; with both walked every later name stops.
    EXPECT_EQ(cb.OnEnterSubFile("C:/x.tar/z", "z", 0, nullptr, Member("e"), nullptr), YAK_CB_HANDLE);
    EXPECT_EQ(cb.OnEnterSubFile("C:/x.tar/q", "q", 0, nullptr, Member("f"), nullptr), YAK_CB_STOP);
    EXPECT_EQ(cb.Finished(), 2u);
    // Outcomes outside a target are not recorded anywhere.
    cb.OnHandleResult(-3);
    cb.OnVirusId(7);
    EXPECT_EQ(targets.at(L"C:\\x.tar\\z").result->handleResult, 1);  // the map was copied
}

// The word is read through the pointer at each name. With 0, p/a is entered and copied; with 2,
// the next name stops the walk, and the targets that have an item get a code: 100 when the copy
// was kept, 101 when not.
TEST_F(HandWalk, ACancelReportsKeptAndUnkeptTargets) {
    auto kept = hostkit::CHostScanItem::Create();
    auto unkept = hostkit::CHostScanItem::Create();
    SubStreamTargetMap targets;
    targets.emplace(L"p\\a", Item(L"p\\a", kept.Get()));
    targets.emplace(L"p\\b", Item(L"p\\b", unkept.Get()));
    targets.emplace(L"p\\c", Item(L"p\\c", nullptr));  // no item: no code, no crash
    COCallBack cb(targets);
    int word = 0;
    cb.SetHandleState(&word);
    EXPECT_EQ(cb.OnEnterSubFile("p/a", "a", 0, nullptr, Member("a"), nullptr), YAK_CB_HANDLE);
    word = 2;
    EXPECT_EQ(cb.OnEnterSubFile("p/x", "x", 0, nullptr, Member("x"), nullptr), YAK_CB_STOP);
    int32_t code = 0;
    ASSERT_EQ(kept->FileInfo()->GetInt32("batchhandle_itemresult", &code), S_OK);
    EXPECT_EQ(code, 100);
    ASSERT_EQ(unkept->FileInfo()->GetInt32("batchhandle_itemresult", &code), S_OK);
    EXPECT_EQ(code, 101);
}

TEST(KeepFileStream, KeepsExactlyTheBytesReadAndRestoresThePosition) {
    Utf8ToWide("warm");
    struct Case {
        // piece caps how much one read delivers, and failAt is the offset from which reads fail.
        // With 777, twelve full reads bring 9324 bytes and a thirteenth the last 676. An empty
        // sub-stream gives an empty copy, which differs from a refused one, where keptStream is
        // null.
        uint64_t size, piece, failAt;
        uint64_t kept;  // UINT64_MAX: refused
    } cases[] = {
        {10000, 10000, UINT64_MAX, 10000},  // one read
        {10000, 777, UINT64_MAX, 10000},    // short pieces are read on
        {10000, 1000, 4096, UINT64_MAX},    // a read that fails: no whole copy, the sub-stream is refused
        {0, 1, UINT64_MAX, 0},
    };
    for (const Case& c : cases) {
        auto* s = new PieceStream(c.size, c.piece, c.failAt);
        // The engine may go on using this stream after the copy, so the position of 5 has to come
        // back on success and on failure alike.
        s->position = 5;
        ScanResult r;
        COCallBack cb(SubStreamTargetMap{});
        cb.SetMaxKeepSize(0);
        if (c.kept == UINT64_MAX) {
            EXPECT_FALSE(cb.KeepFileStream(s, &r));
            EXPECT_FALSE(r.keptStream);
            EXPECT_EQ(r.handleResult, 2);
            EXPECT_EQ(s->position, 5u);
            s->Release();
            continue;
        }
        ASSERT_TRUE(cb.KeepFileStream(s, &r));
        ASSERT_TRUE(r.keptStream);
        EXPECT_EQ(r.keptStream->GetSize(), c.kept);
        const std::string bytes = StreamBytes(r.keptStream.Get());
        bool same = bytes.size() == c.kept;
        for (size_t i = 0; same && i < bytes.size(); ++i)
            same = static_cast<uint8_t>(bytes[i]) == PieceStream::ByteAt(i);
        EXPECT_TRUE(same) << c.size << "/" << c.piece << "/" << c.failAt;
        EXPECT_EQ(s->position, 5u);
        EXPECT_LE(static_cast<uint64_t>(s->largestAsk), COCallBack::kKeepReadChunk);
        EXPECT_EQ(r.keptStream->AddRef(), 2u);  // the record holds the one reference
        r.keptStream->Release();
        s->Release();
    }
}

// A sub-stream beyond 4 GiB is asked for in pieces below 2 GiB, not with its size cut to 32 bits. Only
// the first 4 KiB can be read, so only that much of the buffer is ever touched, and the copy, short of
// the sub-stream, is refused.
TEST(KeepFileStream, SizesBeyondThirtyTwoBitsAreReadInChunks) {
    Utf8ToWide("warm");
    // Cut to 32 bits, this size would be 100, and the first read would ask for 100 bytes. The
    // check of firstAsk tells the two apart.
    auto* s = new PieceStream((uint64_t{1} << 32) + 100, UINT64_MAX, 4096);
    ScanResult r;
    COCallBack cb(SubStreamTargetMap{});
    cb.SetMaxKeepSize(0);
    EXPECT_FALSE(cb.KeepFileStream(s, &r));
    EXPECT_EQ(static_cast<uint64_t>(s->firstAsk), COCallBack::kKeepReadChunk);
    EXPECT_FALSE(r.keptStream);
    EXPECT_EQ(r.handleResult, 2);
    s->Release();
}

TEST(KeepFileStream, SizeLimitAndMissingObjects) {
    Utf8ToWide("warm");
    auto* s = new PieceStream(100, 100, UINT64_MAX);
    ScanResult r;
    COCallBack cb(SubStreamTargetMap{});
    cb.SetMaxKeepSize(99);
    EXPECT_FALSE(cb.KeepFileStream(s, &r));
    EXPECT_EQ(r.handleResult, 2);
    // The size is compared with the limit before anything is read. The limit itself is still
    // allowed, as 100 bytes pass at 100.
    EXPECT_EQ(s->reads, 0);
    cb.SetMaxKeepSize(100);
    EXPECT_TRUE(cb.KeepFileStream(s, &r));
    EXPECT_EQ(r.keptStream->GetSize(), 100u);
    // Without a record there is no place for the copy, so the answer is false. A missing stream is
    // noted in its record as outcome 2.
    EXPECT_FALSE(cb.KeepFileStream(s, nullptr));
    ScanResult none;
    EXPECT_FALSE(cb.KeepFileStream(nullptr, &none));
    EXPECT_EQ(none.handleResult, 2);
    s->Release();
}

// ---------------------------------------------------------------------------------------------------
// Parent chains and hostile objects

TEST(PackageChain, DepthLimitAndFailedLookupsRecordNothing) {
    Utf8ToWide("warm");
    struct Case {
        // The level count is the number of parents plus the innermost stream: 2 parents give 3. Up
        // to 64 parents are walked; with 65, or when a lookup on the way fails or gives null, the
        // count is UINT32_MAX and nothing is recorded.
        int parents, failLink, nullLink;
        uint32_t levels;  // CountPackLevels without a filter
        bool recorded;
    } cases[] = {
        {2, -1, -1, 3, true},
        {64, -1, -1, 65, true},
        {65, -1, -1, UINT32_MAX, false},
        {200, -1, -1, UINT32_MAX, false},
        {3, 2, -1, UINT32_MAX, false},  // a lookup fails half-way up
        {3, -1, 3, UINT32_MAX, false},  // a null parent object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.parents) + "/" + std::to_string(c.failLink) + "/" + std::to_string(c.nullLink));
        Chain chain(c.parents, c.failLink, c.nullLink);
        ScanResult r;
        r.packageClass = 1;
        COCallBack plain(&r, 0);
        EXPECT_EQ(plain.CountPackLevels(chain.Innermost(), 0, L"x"), c.levels);

        TarFilter filter;
        COCallBack cb(&r, 1);
        cb.SetFileTypeFilter(&filter);
        bool embedded = true;
        cb.RecordSubStreamVirus(chain.Innermost(), L"level", &embedded);
        EXPECT_EQ(r.subStreams.size(), c.recorded ? 1u : 0u);
        CTStreamHolder member;
        std::wstring text = L"junk";
        EXPECT_EQ(cb.GetPackageChain(chain.Innermost(), &member, &text), c.recorded ? 0 : -1);
        if (c.recorded) {
            EXPECT_EQ(member.Get(), chain.Innermost());
            // GetPackageChain stops short of the innermost name. With 2 parents the text is
            // top.tar=>level1=>, and the record's key adds level2 to it.
            std::wstring expected = L"top.tar=>";
            for (int i = 1; i < c.parents; ++i) expected += L"level" + std::to_wstring(i) + L"=>";
            EXPECT_EQ(text, expected);
            EXPECT_EQ(r.subStreams.begin()->first, expected + L"level" + std::to_wstring(c.parents));
        } else {
            EXPECT_TRUE(text.empty());
        }
        // A failed walk leaves no pending key behind either: the outcome reaches no record.
        cb.OnHandleResult(0);
        for (const auto& record : r.subStreams) EXPECT_EQ(record.second.handleResult, 0);
    }
}

TEST(PackageChain, ASecondDetectionInTheSameMemberGoesToItsRecord) {
    Utf8ToWide("warm");
    // One member has two detections: the second finds the key already there, so it adds no record
    // and does not replace the name. Both outcomes then go to that record, and a later 0 does not
    // overwrite -3, as one threat in the member was still not dealt with.
    Chain chain(1);
    ScanResult r;
    r.packageClass = 1;
    TarFilter filter;
    COCallBack cb(&r, 1);
    cb.SetFileTypeFilter(&filter);
    EXPECT_EQ(cb.OnVirusFound(chain.Innermost(), 0, "First", 1, 1), YAK_CB_HANDLE);
    EXPECT_EQ(cb.OnVirusFound(chain.Innermost(), 0, "Second", 2, 1), YAK_CB_HANDLE);
    ASSERT_EQ(r.subStreams.size(), 1u);
    EXPECT_EQ(r.subStreams.begin()->second.virusName, L"First");
    cb.OnHandleResult(-3);  // the first detection's outcome
    cb.OnHandleResult(0);   // the second's, in the same member: the failure stays
    EXPECT_EQ(r.subStreams.begin()->second.handleResult, -3);
    EXPECT_EQ(r.handleResult, -3);
}

TEST(NameConversions, ObjectNamesAreReadAsUtf8WithBackslashes) {
    Utf8ToWide("warm");
    struct Case {
        const char* name;
        const wchar_t* expected;
    } cases[] = {
        {"dir/sub/\xE7\x97\x85\xE6\xAF\x92.exe", L"dir\\sub\\病毒.exe"},
        {"", L""},
        {nullptr, L""},
    };
    for (const Case& c : cases) {
        ScanResult r;
        COCallBack cb(&r, 0);
        EXPECT_EQ(cb.OnFileName(c.name, 0, nullptr, nullptr), YAK_CB_CONTINUE);
        EXPECT_EQ(r.fileName, c.expected);
    }
    // Threat names are read as UTF-8 only.
    ScanResult r;
    COCallBack cb(&r, 0);
    cb.OnVirusFound(nullptr, 0, "\xE7\x97\x85", 1, 1);
    EXPECT_EQ(r.virusName, L"病");
}

// Callback methods are called with null where they would otherwise get an object. Mail parts,
// levels and the memory limit are switched on, so that these settings are tried with nothing to
// work on.
TEST(HostileObjects, NullObjectsFromTheEngineAreGuarded) {
    Utf8ToWide("warm");
    ScanResult r;
    COCallBack cb(&r, 0);
    cb.SetMailPartsFlag(true);
    cb.SetPackageLevels(1);
    cb.SetMemoryStreamLimit(10);
    EXPECT_EQ(cb.OnFileName(nullptr, 31, nullptr, nullptr), YAK_CB_CONTINUE);
    r.packageClass = 1;
    cb.OnFileTypeInfo(YAK_INFO_TYPEID, nullptr);
    EXPECT_EQ(cb.OnEnterSubFile(nullptr, "part", 3, nullptr, nullptr, nullptr), YAK_CB_CONTINUE);
    EXPECT_TRUE(r.mailParts.empty());
    EXPECT_EQ(r.packageLevels, 1u);
    EXPECT_EQ(cb.OnMemoryStreamSize(0, nullptr), YAK_CB_CONTINUE);
    // A detection without a name or stream still counts: found is set and the texts stay empty.
    EXPECT_EQ(cb.OnVirusFound(nullptr, 0, nullptr, 5, 1), YAK_CB_STOP);
    EXPECT_EQ(r.found, 1);
    EXPECT_TRUE(r.virusName.empty());
    EXPECT_TRUE(r.innerPath.empty());

    COCallBack batch(SubStreamTargetMap{});
    EXPECT_EQ(batch.OnFileName("x", 0, nullptr, nullptr), YAK_CB_CONTINUE);
    // With no targets, zero finished already equals the number to walk, so the first name stops
    // the request.
    EXPECT_EQ(batch.OnEnterSubFile(nullptr, nullptr, 0, nullptr, nullptr, nullptr), YAK_CB_STOP);  // nothing to walk
    EXPECT_EQ(batch.OnVirusFound(nullptr, 0, nullptr, 0, 0), YAK_CB_CONTINUE);
    // The callback keeps no reference count and lives as long as its variable, which is why the
    // tests can hold it on the stack.
    EXPECT_EQ(batch.AddRef(), 0u);
    EXPECT_EQ(batch.Release(), 0u);
    EXPECT_EQ(batch.QueryInterface(IID_ISmartUnknown, nullptr), 0);
}

}  // namespace
