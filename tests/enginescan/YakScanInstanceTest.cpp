// The engine scan instance as a host drives it: the product loaded from the SDK root, the engine scanner
// made through CreateZORObject, host-kit items over files, buffers and streams, the stand-in engine and
// its signatures (defs/zyak.sig of the SDK root) and the stand-in AVUtils rules (highthreat.rules).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileTypeJudge.h"
#include "ISiblingLibs.h"
#include "IZvScanner.h"
#include "YakSupport.h"
#include "enginescan/YAKScanInstance.h"
#include "host/kit/HostFileContent.h"
#include "host/kit/HostScanItem.h"
#include "scandata/BundleReaders.h"
#include "scandata/MemoryStream2.h"
#include "sdk/engine/FixtureWriter.h"
#include "support/TestText.h"

namespace {

namespace fs = std::filesystem;
using hostkit::CHostScanItem;
using ItemPtr = Base::CSmartPtr<CHostScanItem>;
using yaktest::EngineControl;
using zvtest::Narrow;
using zvtest::Wide;

constexpr long kError = 35;  // log level of ERROR lines
constexpr long kInfo = 30;

const std::string kRepairable = "ZV-TEST-REPAIRABLE-PAYLOAD";
const std::string kDeletable = "ZV-TEST-DELETABLE-PAYLOAD";
const std::string kUnrepairable = "ZV-TEST-UNREPAIRABLE-PAYLOAD";
const std::string kReportOnly = "ZV-TEST-REPORT-ONLY";

// The batch log writes container paths with backslashes, so the expected text is converted the
// same way: "/t/a.tar" becomes "\t\a.tar".
std::string Backslashed(std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// The default fallback is a number no test expects from a bundle, so a missing key cannot pass for
// a real 0.
int32_t Int(IASBundle* b, const char* key, int32_t fallback = -12345) { return ReadBundleInt32(b, key, fallback); }
// A missing key and an empty text both read as "", so comparing with "" does not prove that the
// key was written.
std::string Text(IASBundle* b, const char* key) { return Narrow(ReadBundleWString(b, key, L"")); }

// The container filter a host hands over: entry 1 claims the tar type.
std::shared_ptr<FileTypeJudge> TarFilter() {
    auto judge = std::make_shared<FileTypeJudge>();
    auto entry = std::make_unique<FileTypeJudgeEntry>();
    // Index 4 is the same number the tests read back as "file_type" for a tar.
    entry->types[4] = true;
    judge->Add(1, std::move(entry));
    judge->Load();
    return judge;
}

std::string Tar(const std::vector<zvengine::TarEntry>& entries) { return zvengine::WriteTar(entries); }

// Loads the product library once per suite and gives each test its own scanner with one acquired
// instance. Tests that need other start-up settings call StopScanner and then StartScanner.
class YakInstance : public ::testing::Test {
protected:
    // Runs for each suite derived from this fixture too; opening the same library again yields the
    // same handle. RTLD_NOW makes an unresolved symbol fail here, with dlerror's text, and not in
    // the middle of a test. The handle stays open because s_create points into the library.
    static void SetUpTestSuite() {
        s_handle = dlopen((zvtest::SdkDir() + "/libzvscanengbase.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, s_handle) << dlerror();
        s_create = reinterpret_cast<PFN_CreateZORObject>(dlsym(s_handle, "CreateZORObject"));
        ASSERT_NE(nullptr, s_create);
    }
    void SetUp() override {
        ASSERT_NE(nullptr, yaktest::Engine::Get().control);
        // Comes before the scanner starts, so no knob left by an earlier test is in force while
        // the engine loads.
        EngineControl("reset");
        StartScanner("");
    }
    void TearDown() override { StopScanner(); }

    // `rules`: the high-threat rule file, the SDK root's when empty.
    void StartScanner(const std::string& seclevel, const wchar_t* needSafe = nullptr, const std::string& rules = "") {
        // The order is fixed by what each step needs: create, set the option that must be known
        // early, initialise from the configuration, prepare the pool, then acquire. `seclevel` is
        // pasted into the XML unescaped, so it may carry whole <param> elements.
        ASSERT_EQ(S_OK, s_create(&CLSID_YAKScanner, reinterpret_cast<void**>(&m_scanner)));
        if (needSafe != nullptr) {
            ASSERT_EQ(S_OK,
                      m_scanner->SetOption(L"scanner_opt_key_needwritesaferesult", const_cast<wchar_t*>(needSafe)));
        }
        const std::string ruleFile = rules.empty() ? zvtest::SdkDir() + "/highthreat.rules" : rules;
        auto config = yaktest::Config("<engine><param name=\"high_threat_rule_file\" value=\"" + ruleFile +
                                      "\"/><seclevel>" + seclevel + "</seclevel></engine>");
        ASSERT_EQ(S_OK, m_scanner->Initialize(config.Get()));
        ASSERT_EQ(0, m_scanner->PreCreateInstances(2));
        // Here 1 is the success answer, not an HRESULT: S_OK would be 0.
        ASSERT_EQ(1, m_scanner->AcquireInstance(&m_instance));
    }
    // The instance goes back to the pool and loses its reference before the scanner is shut down.
    // Both pointers are cleared, so a second call does nothing and StartScanner can fill them
    // again within the same test.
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

    HRESULT Option(const wchar_t* key, const wchar_t* value) {
        return m_instance->SetOption(key, const_cast<wchar_t*>(value));
    }
    void WatchContainers() {
        m_filter = TarFilter();
        // The option takes the address of the shared_ptr itself, not the judge it points to. That
        // is why the filter is a member and not a temporary.
        ASSERT_EQ(S_OK, m_instance->SetOption(L"ZvSetFileTypeJudgePtr", &m_filter));
    }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = m_dir.Path() + "/" + name;
        zvtest::WriteFile(path, bytes);
        return path;
    }
    // `container` sets the fact with which a host declares the file a package. Without it the file
    // is scanned as a plain one unless the instance classifies it by itself, as in
    // HandleByPathReportsMembersAndWritesTheFacts.
    ItemPtr FileItem(const std::string& path, bool container = false) {
        ItemPtr item = CHostScanItem::ForFile(Wide(path));
        if (container) item->FileInfo()->SetInt32("file_class_sdk", 1);
        return item;
    }
    // Answers 2 when something in the batch was detected, 1 when nothing was, and E_ZV_FAIL when
    // an item gave nothing to scan.
    int Scan(std::vector<CHostScanItem*> items) {
        std::vector<IZvScanItem*> raw(items.begin(), items.end());
        return m_instance->Scan(raw.data(), static_cast<int>(raw.size()));
    }
    // Answers 1 on success and 0 as soon as one item failed, even if others in the batch were
    // repaired.
    int Handle(std::vector<CHostScanItem*> items) {
        std::vector<IZvScanItem*> raw(items.begin(), items.end());
        return m_instance->Handle(raw.data(), static_cast<int>(raw.size()));
    }
    // The item's detection bundle (the one handed to SetThreatResult), null without one.
    static Base::CSmartPtr<IASBundle> Detection(CHostScanItem* item) {
        auto threats = item->ThreatResults();
        // Takes the latest bundle when several were handed over.
        return threats.empty() ? Base::CSmartPtr<IASBundle>() : threats.back();
    }
    // Detections inside a container arrive among the ordinary scan results and are told apart by
    // one key. The fallback 0 drops bundles without it; the order of reporting is kept, and tests
    // index into it.
    static std::vector<Base::CSmartPtr<IASBundle>> SubStreamBundles(CHostScanItem* item) {
        std::vector<Base::CSmartPtr<IASBundle>> out;
        for (const auto& entry : item->ScanResults()) {
            if (Int(entry.bundle.Get(), "is_substream_virus", 0) == 1) out.push_back(entry.bundle);
        }
        return out;
    }

    static inline void* s_handle = nullptr;
    static inline PFN_CreateZORObject s_create = nullptr;
    zvtest::TempDir m_dir;
    Base::CSmartPtr<IZvScanner> m_scanner;
    IZvScanInstance* m_instance = nullptr;
    std::shared_ptr<FileTypeJudge> m_filter;
};

// ---- options and answers without items

TEST_F(YakInstance, OptionsAndEmptyCalls) {
    EXPECT_EQ(E_INVALIDARG, m_instance->SetOption(nullptr, const_cast<wchar_t*>(L"1")));
    EXPECT_EQ(E_INVALIDARG, m_instance->SetOption(L"ZvSetOnlyRepair", nullptr));
    // The key is matched without regard to case and blanks before the number are skipped. A known
    // key with text that is no number gives E_INVALIDARG, an unknown key E_NOTIMPL.
    EXPECT_EQ(S_OK, Option(L"zvsethandllebypath", L"  1"));
    EXPECT_EQ(E_INVALIDARG, Option(L"ZvSetPackageContinue", L"yes"));
    EXPECT_EQ(E_NOTIMPL, Option(L"no_such_engine_option", L"1"));
    EXPECT_EQ(S_OK, Option(L"yak_scanlevels", L"6"));  // forwarded to the loader's option table
    // Number 2 is the engine option behind yak_scanlevels, so the value went through the instance
    // and the loader to the engine.
    EXPECT_EQ(6, EngineControl("option_value", 2));
    std::shared_ptr<int> handleState = std::make_shared<int>(0);
    EXPECT_EQ(S_OK, m_instance->SetOption(L"ZvControlHandleState", &handleState));

    // Having nothing to do is not a failure, but the two calls say it differently: Scan answers 0
    // and Handle answers 1, its success value.
    EXPECT_EQ(0, m_instance->Scan(nullptr, 3));
    IZvScanItem* none[2] = {nullptr, nullptr};
    EXPECT_EQ(0, m_instance->Scan(none, 0));
    EXPECT_EQ(1, m_instance->Handle(nullptr, 3));
    EXPECT_EQ(1, m_instance->Handle(none, 0));
    // A null first item: nothing is looked at, and the item after it was not scanned or handled.
    ItemPtr later = FileItem(Write("later.txt", kRepairable));
    IZvScanItem* nullFirst[2] = {nullptr, later.Get()};
    EXPECT_EQ(E_ZV_FAIL, m_instance->Scan(nullFirst, 2));
    EXPECT_EQ(0, m_instance->Handle(nullFirst, 2));
    EXPECT_TRUE(later->Calls().empty());
}

// ---- detections and their bundle keys

struct DetectionCase {
    const char* name;
    std::string bytes;
    const char* virus;
    int32_t fixopt, riskOrder, riskClass, threatVirus;
    // Whether "handle_item" reads "diskfile". In the table below this goes with a fixopt of 8192;
    // the two kinds with 256 leave the key empty.
    bool diskfile;
};

// GoogleTest finds this overload by the type of its argument and prints the name; otherwise a
// failure would dump the structure's bytes.
void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.name; }

class YakDetections : public YakInstance, public ::testing::WithParamInterface<DetectionCase> {};

TEST_P(YakDetections, FileMemoryAndStreamCarryTheKeys) {
    // One signature is offered as a file, as a memory buffer and as a stream in a single batch.
    // The bundles must be equal key by key, so how the content arrives has no influence on the
    // result.
    const DetectionCase& c = GetParam();
    ItemPtr file = FileItem(Write("sample.bin", "head " + c.bytes + " tail"));
    ItemPtr memory = CHostScanItem::Create();
    memory->SetTarget(
        hostkit::CHostFileContent::FromMemory(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())).Get());
    ItemPtr stream = CHostScanItem::Create();
    {
        std::shared_ptr<uint8_t[]> buffer(new uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), buffer.get());
        auto* s = new CMemoryStream2();
        s->SetBuffer(buffer, c.bytes.size());
        stream->SetTarget(hostkit::CHostFileContent::FromStream(s).Get());
        // Gives up the reference that came with new. By now the content has to hold its own, since
        // the stream is read later, during Scan.
        s->Release();
    }
    EXPECT_EQ(2, Scan({file.Get(), memory.Get(), stream.Get()}));
    for (CHostScanItem* item : {file.Get(), memory.Get(), stream.Get()}) {
        auto bundle = Detection(item);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(2, item->ScanState());
        EXPECT_EQ(2, Int(bundle.Get(), "scanner_id"));
        EXPECT_EQ(c.virus, Text(bundle.Get(), "virus_name"));
        EXPECT_EQ(c.fixopt, Int(bundle.Get(), "fixopt_type"));
        EXPECT_EQ(c.riskOrder, Int(bundle.Get(), "risk_order"));
        EXPECT_EQ(c.riskClass, Int(bundle.Get(), "risk_class"));
        EXPECT_EQ(c.threatVirus, Int(bundle.Get(), "threat_virus"));
        // Int falls back to -12345, so this 0 and the next show that the keys were written and are
        // not just absent.
        EXPECT_EQ(0, Int(bundle.Get(), "is_pack_with_pass"));
        EXPECT_EQ(0, Int(bundle.Get(), "pack_levels"));
        EXPECT_EQ(c.diskfile ? "diskfile" : "", Text(bundle.Get(), "handle_item"));
        ASSERT_EQ(1u, item->ScanResults().size());
        EXPECT_EQ(2u, item->ScanResults()[0].scannerId);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, YakDetections,
    ::testing::Values(DetectionCase{"Repairable", kRepairable, "Zv.Test.Repairable", 8192, 90, 2, 1, true},
                      DetectionCase{"ReportOnly", kReportOnly, "Zv.Test.ReportOnly", 256, 100, 1, 0, false},
                      DetectionCase{"Unrepairable", kUnrepairable, "Zv.Test.Unrepairable", 256, 100, 1, 0, false},
                      DetectionCase{"Deletable", kDeletable, "Zv.Test.Deletable", 8192, 90, 2, 0, true}),
    [](const ::testing::TestParamInfo<DetectionCase>& info) { return std::string(info.param.name); });

// A content that answers as the test says; lives on the test's stack.
class OddContent final : public IZvFileContent {
public:
    OddContent(int32_t kind, int32_t memorySize) : m_kind(kind), m_size(memorySize) {}
    // Constant answers instead of a count: the object lives on the stack, so no Release may ever
    // delete it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT SetFilePath(const wchar_t*) override { return E_NOTIMPL; }
    int32_t GetKind() override { return m_kind; }
    // Success together with a null pointer: a caller that checks only the HRESULT would go on to
    // use the null. GetFilePath does the same.
    HRESULT GetStream(ITStream** out) override {
        *out = nullptr;
        return S_OK;
    }
    HRESULT ClearStream() override { return S_OK; }
    // The buffer is real, so in the memory case the negative size is the one thing wrong with the
    // answer.
    HRESULT GetMemory(void** out) override {
        *out = m_bytes;
        return S_OK;
    }
    int32_t GetMemorySize() override { return m_size; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT GetFilePath(const wchar_t** out, int32_t) override {
        *out = nullptr;
        return S_OK;
    }
    HRESULT Reserved11() override { return 0; }

private:
    int32_t m_kind;
    int32_t m_size;
    char m_bytes[8] = {};
};

TEST_F(YakInstance, CleanSkippedAndUnusableItems) {
    ItemPtr clean = FileItem(Write("clean.txt", "nothing here\n"));
    ItemPtr skipped = FileItem(Write("skipped.txt", kRepairable));
    skipped->SetSkipped(1);
    ItemPtr noContent = CHostScanItem::Create();  // GetContent fails
    // Host answers that give nothing to scan: a null path, a negative memory size, a null stream.
    OddContent nullPath(ZV_CONTENT_PATH, 0), negative(ZV_CONTENT_MEMORY, -5), nullStream(ZV_CONTENT_STREAM, 0);
    // Declared after the contents, so it is destroyed before them and no item is left pointing to
    // a content that is gone.
    std::vector<ItemPtr> odd;
    for (OddContent* content : {&nullPath, &negative, &nullStream}) {
        odd.push_back(CHostScanItem::Create());
        odd.back()->SetTarget(content);
    }
    const long before = EngineControl("scans");
    // The items that give nothing to scan fail the batch; the clean file is scanned all the same.
    EXPECT_EQ(E_ZV_FAIL,
              Scan({clean.Get(), skipped.Get(), noContent.Get(), odd[0].Get(), odd[1].Get(), odd[2].Get()}));
    EXPECT_FALSE(Detection(clean.Get()));
    EXPECT_EQ(2, clean->ScanState());
    // A skipped item is left untouched although it holds a signature: no state and no result.
    // Unusable items get no state either, whereas the clean file reaches state 2.
    EXPECT_EQ(0u, skipped->CallCount("SetScanState"));
    EXPECT_TRUE(skipped->ScanResults().empty());
    EXPECT_EQ(0u, noContent->CallCount("SetScanState"));
    EXPECT_EQ(before + 1, EngineControl("scans")) << "only the clean file reaches the engine";
    for (const ItemPtr& item : odd) EXPECT_TRUE(item->ScanResults().empty());
    for (const ItemPtr& item : odd) EXPECT_EQ(0u, item->CallCount("SetScanState"));
    // The same answers fail Handle.
    for (const ItemPtr& item : odd) EXPECT_EQ(0, Handle({item.Get()}));
}

// The level setting filters out the report-only detection, and the option "1" asks for a bundle
// even when nothing is left to report. Both are start-up settings, hence the restart. The plain
// file gets no bundle at all; the container gets an empty one.
TEST_F(YakInstance, ThreatFilterAndTheSafeBundle) {
    StopScanner();
    StartScanner("<param level=\"5\" value=\"3\"/>", L"1");
    ItemPtr filtered = FileItem(Write("report.txt", kReportOnly));
    ItemPtr container = FileItem(Write("report.tar", Tar({{"r.txt", kReportOnly}})), true);
    ItemPtr kept = FileItem(Write("kept.txt", kRepairable));
    // The 2 comes from the repairable file alone. Further down, a filtered file scanned by itself
    // answers 1, as if it were clean.
    EXPECT_EQ(2, Scan({filtered.Get(), container.Get(), kept.Get()}));
    EXPECT_TRUE(filtered->ScanResults().empty());
    // A package whose detection was filtered gets the all-zero bundle.
    ASSERT_EQ(1u, container->ScanResults().size());
    IASBundle* safe = container->ScanResults()[0].bundle.Get();
    EXPECT_EQ("", Text(safe, "virus_name"));
    EXPECT_EQ(0, Int(safe, "fixopt_type"));
    EXPECT_EQ(0, Int(safe, "risk_order"));
    // The bundle is zeroed in its detection keys only: scanner and file type are still filled in.
    EXPECT_EQ(2, Int(safe, "scanner_id"));
    EXPECT_EQ(4, Int(safe, "file_type"));
    EXPECT_EQ("Zv.Test.Repairable", Text(Detection(kept.Get()).Get(), "virus_name"));
    ItemPtr alone = FileItem(Write("report2.txt", kReportOnly));
    EXPECT_EQ(1, Scan({alone.Get()}));
}

// ---- containers

TEST_F(YakInstance, TarMembersAreReportedOnlyWithTheFilter) {
    const std::string inner = Tar({{"deep.txt", kDeletable}, {"ok.txt", "fine"}});
    const std::string path = Write("outer.tar", Tar({{"a.txt", kRepairable}, {"inner.tar", inner}}));
    // Needed to reach inner.tar: without it the walk ends at a.txt, the first detection, as the
    // last part of this test shows.
    ASSERT_EQ(S_OK, Option(L"ZvSetPackageContinue", L"1"));
    ASSERT_EQ(S_OK, Option(L"ZvIsGetPackageLevels", L"1"));
    {
        ItemPtr unfiltered = FileItem(path, true);
        EXPECT_EQ(2, Scan({unfiltered.Get()}));
        EXPECT_TRUE(SubStreamBundles(unfiltered.Get()).empty()) << "no filter, no sub-stream";
    }
    WatchContainers();
    ItemPtr item = FileItem(path, true);
    EXPECT_EQ(2, Scan({item.Get()}));
    auto subs = SubStreamBundles(item.Get());
    ASSERT_EQ(2u, subs.size());
    const std::string a = path + "=>" + path + "/a.txt";
    // Each level adds "=>" and the full path so far, not just the member's name. For /t/outer.tar
    // the deep member reads /t/outer.tar=>/t/outer.tar/inner.tar=>/t/outer.tar/inner.tar/deep.txt.
    const std::string deep = path + "=>" + path + "/inner.tar=>" + path + "/inner.tar/deep.txt";
    EXPECT_EQ(a, Text(subs[0].Get(), "file_name"));
    EXPECT_EQ("Zv.Test.Repairable", Text(subs[0].Get(), "virus_name"));
    EXPECT_EQ(1001, Int(subs[0].Get(), "yak_virus_id"));
    EXPECT_EQ(1, Int(subs[0].Get(), "yak_threat_type"));
    EXPECT_EQ(1, Int(subs[0].Get(), "threat_virus"));
    // A scan repairs nothing and leaves 1 here. After Handle the same key holds the engine's
    // answer, 0 for a repaired member and -3 for a failed one.
    EXPECT_EQ(1, Int(subs[0].Get(), "substream_handle_ret"));
    EXPECT_EQ(deep, Text(subs[1].Get(), "file_name"));
    EXPECT_EQ("Zv.Test.Deletable", Text(subs[1].Get(), "virus_name"));
    auto bundle = Detection(item.Get());
    ASSERT_TRUE(bundle);
    // outer.tar and the inner.tar inside it make two levels.
    EXPECT_EQ(2, Int(bundle.Get(), "pack_levels"));
    EXPECT_EQ(4, Int(bundle.Get(), "file_type"));
    // The item's result names the first detection, which counts; its inner path differs from the item's
    // sub path: it is written back.
    EXPECT_EQ("Zv.Test.Repairable", Text(bundle.Get(), "virus_name"));
    EXPECT_EQ(path + "/a.txt", Text(item->FileInfo(), "file_innerpath"));

    // Without "ZvSetPackageContinue" the first detection ends the request.
    ASSERT_EQ(S_OK, Option(L"ZvSetPackageContinue", L"0"));
    ItemPtr first = FileItem(path, true);
    // Set to the very path the detection will have, so there is no difference to write back and
    // "file_innerpath" must stay absent.
    first->FileInfo()->SetWString("file_subpath", Wide(path + "/a.txt").c_str());
    EXPECT_EQ(2, Scan({first.Get()}));
    EXPECT_TRUE(SubStreamBundles(first.Get()).empty());
    EXPECT_EQ("Zv.Test.Repairable", Text(Detection(first.Get()).Get(), "virus_name"));
    EXPECT_EQ(0u, Int(first->FileInfo(), "file_innerpath", 0)) << "same as the sub path: not written";
    EXPECT_EQ("", Text(first->FileInfo(), "file_innerpath"));
}

TEST_F(YakInstance, MemoryStreamLimitSkipsLargeMembers) {
    // The big member holds 4000 + 26 bytes, well over the limit of 1000, and the small one 25. The
    // big one stands first, so without the limit its name would be the one reported.
    const std::string path =
        Write("sizes.tar", Tar({{"big.txt", std::string(4000, 'x') + kRepairable}, {"small.txt", kDeletable}}));
    // Set on the scanner after the instance was acquired, and it still applies to that instance's
    // next scan.
    ASSERT_EQ(S_OK, m_scanner->SetOption(L"zv_pack_extract_maxfilesize", const_cast<wchar_t*>(L"1000")));
    ItemPtr item = FileItem(path, true);
    EXPECT_EQ(2, Scan({item.Get()}));
    EXPECT_EQ("Zv.Test.Deletable", Text(Detection(item.Get()).Get(), "virus_name")) << "the big member is skipped";
}

TEST_F(YakInstance, PasswordTypedAndType77Facts) {
    // Each of the three items carries the repairable signature because the facts are read from a
    // detection bundle, and a clean item would have none. The empty ".password" entry makes the
    // tar count as protected, while m.txt in it is still detected.
    ItemPtr locked = FileItem(Write("locked.tar", Tar({{"x/.password", ""}, {"m.txt", kRepairable}})), true);
    ItemPtr typed = FileItem(Write("typed.bin", "ZVTYPEID:7\n" + kRepairable));
    ItemPtr embedded = FileItem(Write("e77.bin", "ZVTYPE77\n" + kRepairable));
    EXPECT_EQ(2, Scan({locked.Get(), typed.Get(), embedded.Get()}));
    EXPECT_EQ(1, Int(Detection(locked.Get()).Get(), "is_pack_with_pass"));
    EXPECT_EQ(1008, Int(Detection(typed.Get()).Get(), "file_type"));
    EXPECT_EQ(77, Int(Detection(embedded.Get()).Get(), "file_type"));
    // A typed item goes to the engine as a typed request.
    ItemPtr known = FileItem(Write("known.bin", kReportOnly));
    // Class and type are both supplied by the host here; the journal line then shows that the
    // request went out as a typed one.
    known->FileInfo()->SetInt32("file_class", 1);
    known->FileInfo()->SetInt32("file_type", 9);
    EXPECT_EQ(2, Scan({known.Get()}));
    EXPECT_TRUE(yaktest::JournalHas("scan typed"));
    EXPECT_EQ("Zv.Test.ReportOnly", Text(Detection(known.Get()).Get(), "virus_name"));
}

// ---- the high-threat rule

TEST_F(YakInstance, HighThreatRuleTurnsCleanFilesIntoDetections) {
    // The same harmless text is written as .hta and as .txt, and only the first is reported: the
    // rule judges the name, not the content. In the mail, the middle part run.js is enough, with
    // unnamed parts on both sides.
    ItemPtr hta = FileItem(Write("page.hta", "<html>harmless</html>"));
    const std::string mail = zvengine::WriteMail({{"", "hello"}, {"run.js", "var x = 1;"}, {"", "bye"}});
    ItemPtr mailItem = FileItem(Write("letter.eml", mail));
    ItemPtr plain = FileItem(Write("page.txt", "<html>harmless</html>"));
    EXPECT_EQ(2, Scan({hta.Get(), mailItem.Get(), plain.Get()}));
    auto bundle = Detection(hta.Get());
    ASSERT_TRUE(bundle);
    EXPECT_EQ("HighThreat.Script.Hta", Text(bundle.Get(), "virus_name"));
    EXPECT_EQ(8192, Int(bundle.Get(), "fixopt_type"));
    EXPECT_EQ(0, Int(bundle.Get(), "threat_virus"));
    ASSERT_TRUE(Detection(mailItem.Get()));
    EXPECT_EQ("HighThreat.Mail.Script", Text(Detection(mailItem.Get()).Get(), "virus_name"));
    EXPECT_FALSE(Detection(plain.Get()));
}

// Each mail part is judged by its own name: the extension of one part never stays in the rule bundle
// for a later part that has none.
TEST_F(YakInstance, HighThreatRuleJudgesEachMailPartByItsOwnName) {
    StopScanner();
    // The conditions must hold together on one part: extension .exe and file type 3. In the second
    // and third case one part has the extension and the other the type, so a value carried over
    // between parts would give a false match.
    const std::string rules = Write("mail.rules", "21|1|0|HighThreat.Mail.Exe|bundle.owner_type=31;bundle.ext_name=.exe;"
                                                  "bundle.file_type=3\n");
    // The rule file is named in the configuration read at start, so it is written first and the
    // scanner restarted with it.
    StartScanner("", nullptr, rules);
    const std::string pe = "MZ program";
    struct Case {
        std::vector<zvengine::MailPart> parts;
        const char* virus;  // empty: nothing found
    } cases[] = {
        {{{"payload.exe", pe}}, "HighThreat.Mail.Exe"},  // a PE part named .exe
        {{{"notes.exe", "text"}, {"payload", pe}}, ""},  // the PE part has no extension
        {{{"payload", pe}, {"notes.exe", "text"}}, ""},
    };
    for (const Case& c : cases) {
        ItemPtr item = FileItem(Write("letter.eml", zvengine::WriteMail(c.parts)));
        SCOPED_TRACE(c.parts.front().filename + " first");
        // A case with an empty name expects a clean answer: 1 from Scan and no name from the
        // bundle.
        EXPECT_EQ(*c.virus != 0 ? 2 : 1, Scan({item.Get()}));
        EXPECT_EQ(c.virus, Text(Detection(item.Get()).Get(), "virus_name"));
    }
}

// ---- Handle of plain items

TEST_F(YakInstance, HandleRepairsDeletesAndFails) {
    const std::string repairPath = Write("fix.txt", "before " + kRepairable + " after");
    const std::string deletePath = Write("gone.txt", kDeletable);
    const std::string failPath = Write("stuck.txt", kUnrepairable);
    ItemPtr repair = FileItem(repairPath);
    ItemPtr remove = FileItem(deletePath);
    ItemPtr fail = FileItem(failPath);
    EXPECT_EQ(1, Handle({repair.Get(), remove.Get()}));
    const std::string repaired = zvtest::ReadFile(repairPath);
    EXPECT_EQ(std::string::npos, repaired.find(kRepairable));
    // A repair overwrites the signature in place, so the file keeps its length. The deletable file
    // is removed from disk instead.
    EXPECT_EQ(("before " + kRepairable + " after").size(), repaired.size());
    EXPECT_FALSE(fs::exists(deletePath));

    yaktest::ClearLog();
    // Run as its own batch so that its 0 does not mix with the success above. The engine's answer
    // -3 appears in the log, and the file keeps its signature.
    EXPECT_EQ(0, Handle({fail.Get()}));
    EXPECT_EQ(1, yaktest::CountLog(kError, "修复[" + failPath + "] 失败[-3]")) << yaktest::DumpLog();
    EXPECT_NE(std::string::npos, zvtest::ReadFile(failPath).find(kUnrepairable));
}

TEST_F(YakInstance, HandleOfAContainerByItsFileRecordsEachMember) {
    WatchContainers();
    const std::string path = Write("pack.tar", Tar({{"a.txt", kRepairable}, {"b.txt", kUnrepairable}, {"c", "ok"}}));
    ItemPtr item = FileItem(path, true);
    yaktest::ClearLog();
    // The failure of b.txt decides the answer for the whole container, but the repair of a.txt is
    // not rolled back: its signature is gone from the tar below.
    EXPECT_EQ(0, Handle({item.Get()}));
    auto subs = item->SubStreamResults();
    // Two records for three members: the clean one, "c", gets none.
    ASSERT_EQ(2u, subs.size());
    EXPECT_EQ(path + "=>" + path + "/a.txt", Text(subs[0].Get(), "file_name"));
    EXPECT_EQ(0, Int(subs[0].Get(), "substream_handle_ret"));
    EXPECT_EQ(-3, Int(subs[1].Get(), "substream_handle_ret"));
    // The log names the container; which member failed shows only in the records above.
    EXPECT_EQ(1, yaktest::CountLog(kError, "修复[" + path + "] 失败[-3]")) << yaktest::DumpLog();
    const std::string bytes = zvtest::ReadFile(path);
    EXPECT_EQ(std::string::npos, bytes.find(kRepairable));
    EXPECT_NE(std::string::npos, bytes.find(kUnrepairable));
}

TEST_F(YakInstance, FailedRepairOfMemoryAndStreamFailsHandle) {
    ItemPtr memory = CHostScanItem::Create();
    memory->SetTarget(
        hostkit::CHostFileContent::FromMemory(std::vector<uint8_t>(kRepairable.begin(), kRepairable.end())).Get());
    // The engine cannot write into a memory buffer (-1): a failure of Handle.
    EXPECT_EQ(0, Handle({memory.Get()}));
    // A memory stream cannot be reopened for writing either.
    ItemPtr stream = CHostScanItem::Create();
    {
        std::shared_ptr<uint8_t[]> buffer(new uint8_t[kRepairable.size()]);
        std::copy(kRepairable.begin(), kRepairable.end(), buffer.get());
        auto* s = new CMemoryStream2();
        s->SetBuffer(buffer, kRepairable.size());
        stream->SetTarget(hostkit::CHostFileContent::FromStream(s).Get());
        s->Release();
    }
    EXPECT_EQ(0, Handle({stream.Get()}));
    ItemPtr clean = CHostScanItem::Create();
    const std::string text = "nothing";
    clean->SetTarget(hostkit::CHostFileContent::FromMemory(std::vector<uint8_t>(text.begin(), text.end())).Get());
    // The counterpart to the two failures: memory content as such is accepted, and Handle fails
    // only when something in it needs a repair that cannot be written.
    EXPECT_EQ(1, Handle({clean.Get()}));
}

TEST_F(YakInstance, OnlyRepairRefusesOtherThreatKinds) {
    ASSERT_EQ(S_OK, Option(L"ZvSetOnlyRepair", L"1"));
    const std::string stuckPath = Write("refused.txt", kReportOnly);
    ItemPtr refused = FileItem(stuckPath);
    ItemPtr repairable = FileItem(Write("allowed.txt", kRepairable));
    // The refused item makes the answer 0 but does not end the batch: the repairable file behind
    // it is still repaired.
    EXPECT_EQ(0, Handle({refused.Get(), repairable.Get()}));
    EXPECT_NE(std::string::npos, zvtest::ReadFile(stuckPath).find(kReportOnly));
    EXPECT_EQ(std::string::npos, zvtest::ReadFile(m_dir.Path() + "/allowed.txt").find(kRepairable));
}

TEST_F(YakInstance, HandleByPathReportsMembersAndWritesTheFacts) {
    WatchContainers();
    // By path, members are reported through the ordinary scan results, not through
    // SubStreamResults as in the container test above. The odd spelling of the key is the one the
    // instance knows.
    ASSERT_EQ(S_OK, Option(L"ZvSetHandlleByPath", L"1"));
    ASSERT_EQ(S_OK, Option(L"ZvSetPackageContinue", L"1"));
    const std::string path = Write("bypath.tar", Tar({{"a.txt", kRepairable}, {"b.txt", kDeletable}}));
    ItemPtr item = FileItem(path);  // no "file_class_sdk": the filter classifies the file
    EXPECT_EQ(1, Handle({item.Get()}));
    // Class and type were not given by the host. The filter's verdict is written back to the item.
    EXPECT_EQ(1, Int(item->FileInfo(), "file_class_sdk"));
    EXPECT_EQ(4, Int(item->FileInfo(), "file_type"));
    auto results = item->ScanResults();
    ASSERT_EQ(3u, results.size());  // one per member, then the empty bundle
    EXPECT_EQ(path + "=>" + path + "/a.txt", Text(results[0].bundle.Get(), "file_name"));
    EXPECT_EQ(0, Int(results[0].bundle.Get(), "substream_handle_ret"));
    EXPECT_EQ(1, Int(results[1].bundle.Get(), "is_substream_virus"));
    // The fallback value: this last bundle carries no "scanner_id" key, unlike the zeroed bundle
    // of the filter test, which does.
    EXPECT_EQ(-12345, Int(results[2].bundle.Get(), "scanner_id"));
    const std::string bytes = zvtest::ReadFile(path);
    EXPECT_EQ(std::string::npos, bytes.find(kRepairable));
    // A deletable member cannot be unlinked like a file, so its bytes inside the tar are wiped.
    EXPECT_EQ(std::string::npos, bytes.find(kDeletable));
}

TEST_F(YakInstance, ControlStateStopsTheWalk) {
    auto control = std::make_shared<ZvMainEngineKey::_ZvControlState>();
    ASSERT_EQ(S_OK, m_instance->SetOption(L"ZvControlState", &control));
    const std::string path = Write("walk.tar", Tar({{"a.txt", kRepairable}}));
    ItemPtr going = FileItem(path, true);
    EXPECT_EQ(2, Scan({going.Get()}));
    // The state is changed through the shared object, without another SetOption, and the next scan
    // obeys it.
    control->state = 2;
    ItemPtr stopped = FileItem(path, true);
    // A stopped walk answers 1 and still sets state 2, just like a clean scan, although the tar
    // holds a signature. The caller who stopped it has to remember that the 1 proves nothing.
    EXPECT_EQ(1, Scan({stopped.Get()}));
    EXPECT_EQ(2, stopped->ScanState());
}

// ---- batch Handle over one container

class YakBatch : public YakInstance {
protected:
    // Describes a member by its container and sub path, with no content attached; Handle finds the
    // bytes by walking the container. `resultScanner` says whose detection it was: 2 is this
    // engine, another number a different scanner.
    ItemPtr Member(const std::string& container, const std::string& sub, int resultScanner) {
        ItemPtr item = CHostScanItem::Create();
        item->FileInfo()->SetInt32("batchhandle_batchnum", 1);
        item->FileInfo()->SetInt32("file_ispackextract", 1);
        item->FileInfo()->SetWString("file_path", Wide(container).c_str());
        item->FileInfo()->SetWString("file_subpath", Wide(sub).c_str());
        item->ResultInfo()->SetInt32("scanner_id", resultScanner);
        item->SetItemId(static_cast<uint32_t>(++m_ids));
        return item;
    }
    // Reads the copy saved before handling. The bracketed texts separate "no copy" and "no stream"
    // from a copy that is merely empty. GetStream hands over a reference, which is released here.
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
    int m_ids = 0;
};

TEST_F(YakBatch, OwnOtherAndMissingTargets) {
    const std::string own = "mine " + kRepairable;
    const std::string other = "theirs " + kReportOnly;
    const std::string path = Write("batch.tar", Tar({{"own.txt", own}, {"dir/other.txt", other}, {"c.txt", "ok"}}));
    // The three items cover the outcomes of a batch: a member this engine detected, one another
    // scanner detected, and one that is not in the tar.
    ItemPtr ownItem = Member(path, "own.txt", 2);
    ItemPtr otherItem = Member(path, "dir/other.txt", 1);
    ItemPtr missing = Member(path, "absent.txt", 2);
    yaktest::ClearLog();
    // A missing member does not fail the call: it gets result 1 and an info line, and the batch
    // still answers 1. Callers have to read each item's result.
    EXPECT_EQ(1, Handle({ownItem.Get(), otherItem.Get(), missing.Get()}));
    EXPECT_EQ(0, Int(ownItem->FileInfo(), "batchhandle_itemresult"));
    // The kept copy is the member as it was before handling.
    EXPECT_EQ(own, Kept(ownItem.Get()));
    // Another scanner's target is handed to the engine as a whole when the walk enters it: removed
    // (zero-filled) without a detection of ours, its copy kept as it was.
    EXPECT_EQ(0, Int(otherItem->FileInfo(), "batchhandle_itemresult"));
    EXPECT_EQ(other, Kept(otherItem.Get()));
    EXPECT_EQ("<none>", Kept(missing.Get()));
    EXPECT_EQ(1, Int(missing->FileInfo(), "batchhandle_itemresult"));
    EXPECT_EQ(1,
              yaktest::CountLog(kInfo, "DispBatchPackExtract处置子流[" + Backslashed(path) + "\\absent.txt] 不存在1"))
        << yaktest::DumpLog();
    const std::string bytes = zvtest::ReadFile(path);
    EXPECT_EQ(std::string::npos, bytes.find(kRepairable));
    EXPECT_EQ(std::string::npos, bytes.find(kReportOnly));
    EXPECT_NE(std::string::npos, bytes.find("mine ")) << "a repair overwrites only the signature";
}

TEST_F(YakBatch, CancelWritesTheCancelCodes) {
    const std::string path = Write("cancel.tar", Tar({{"a.txt", kRepairable}, {"b.txt", kDeletable}}));
    // The state is already 2 when Handle starts, so the batch is cancelled before a member is
    // changed. The call still answers 1; the cancel shows only in the items, as 101.
    std::shared_ptr<int> handleState = std::make_shared<int>(2);
    ASSERT_EQ(S_OK, m_instance->SetOption(L"ZvControlHandleState", &handleState));
    ItemPtr a = Member(path, "a.txt", 2);
    ItemPtr b = Member(path, "b.txt", 2);
    EXPECT_EQ(1, Handle({a.Get(), b.Get()}));
    // Nothing was kept: 101 everywhere, and the later result step keeps it.
    EXPECT_EQ(101, Int(a->FileInfo(), "batchhandle_itemresult"));
    EXPECT_EQ(101, Int(b->FileInfo(), "batchhandle_itemresult"));
    EXPECT_NE(std::string::npos, zvtest::ReadFile(path).find(kRepairable));
}

TEST_F(YakBatch, BadItemsFailTheWholeBatch) {
    const std::string path = Write("bad.tar", Tar({{"a.txt", kRepairable}}));
    // Put first in each batch to show that one bad item behind it stops everything: it gets no
    // result and its file stays as it was.
    ItemPtr good = Member(path, "a.txt", 2);
    ItemPtr notPacked = Member(path, "a.txt", 2);
    notPacked->FileInfo()->SetInt32("file_ispackextract", 0);
    ItemPtr noSub = Member(path, "", 2);
    yaktest::ClearLog();
    EXPECT_EQ(0, Handle({good.Get(), notPacked.Get()}));
    EXPECT_EQ(0, Handle({good.Get(), noSub.Get()}));
    IZvScanItem* withNull[2] = {good.Get(), nullptr};
    EXPECT_EQ(0, m_instance->Handle(withNull, 2));
    // Three batches, three reasons, one line each: an item without file information, one not
    // marked as packed, and one without a sub path.
    EXPECT_EQ(1, yaktest::CountLog(kError, "CHandleTaskMgr::GetAllPackExtaData 获取扫描文件信息失败"))
        << yaktest::DumpLog();
    EXPECT_EQ(1, yaktest::CountLog(kError, "不是压缩包子流文件[" + path + "]"));
    EXPECT_EQ(1, yaktest::CountLog(kError, "CHandleTaskMgr::GetAllPackExtaData 获取路径信息失败"));
    EXPECT_FALSE(good->FileInfo()->GetInt32("batchhandle_itemresult", nullptr) == S_OK);
    EXPECT_NE(std::string::npos, zvtest::ReadFile(path).find(kRepairable)) << "the engine was not called";
}

TEST(YakPathInfo, InnerPaths) {
    struct Case {
        const wchar_t* file;
        const wchar_t* subZip;
        const wchar_t* sub;
        bool ok;
        const wchar_t* inner;
    };
    // The parts are joined with backslashes and slashes inside them are converted. The middle part
    // is optional, while a missing file path or sub path makes the call fail.
    const Case cases[] = {
        {L"D:/x.rar", L"c.zip", L"a/b", true, L"D:\\x.rar\\c.zip\\a\\b"},
        {L"D:/x.rar", L"", L"a/b", true, L"D:\\x.rar\\a\\b"},
        {L"D:/x.rar", L"c.zip", L"", false, L""},
        {L"", L"", L"a", false, L""},
    };
    for (const Case& c : cases) {
        ItemPtr item = CHostScanItem::Create();
        // A key is set only for a non-empty entry, so an empty string in the table stands for an
        // absent key.
        if (*c.file != 0) item->FileInfo()->SetWString("file_path", c.file);
        if (*c.subZip != 0) item->FileInfo()->SetWString("file_subzippath", c.subZip);
        if (*c.sub != 0) item->FileInfo()->SetWString("file_subpath", c.sub);
        std::wstring out;
        EXPECT_EQ(c.ok, CYAKScanInstance::GetPathInfo(item->FileInfo(), &out)) << Narrow(c.sub);
        if (c.ok) {
            EXPECT_EQ(std::wstring(c.inner), out);
        }
    }
}

// ---- unload and reload while instances scan

TEST_F(YakInstance, UnloadAndReloadWhileInstancesScan) {
    const std::string path = Write("busy.txt", kReportOnly);
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                IZvScanInstance* instance = nullptr;
                // Three threads plus the fixture's own instance want four, and two were prepared.
                // If none can be had, the thread tries again and checks `stop` on the way.
                if (m_scanner->AcquireInstance(&instance) != 1 || instance == nullptr) continue;
                ItemPtr item = FileItem(path);
                IZvScanItem* raw = item.Get();
                const int answer = instance->Scan(&raw, 1);
                (answer == 2 ? found : other).fetch_add(1);
                // The same pair as in StopScanner: back to the pool first, then the reference
                // taken by AcquireInstance.
                m_scanner->ReleaseInstance(instance);
                instance->Release();
            }
        });
    }
    for (int round = 0; round < 5; ++round) {
        // Lets scans run between a reload and the next unload, so the unload meets threads that
        // are inside the engine.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(S_OK, m_scanner->SetOption(L"engine_unloaddef", const_cast<wchar_t*>(L"1")));
        EXPECT_EQ(S_OK, m_scanner->ReloadVirusLibrary());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The threads are stopped and joined before the counters are read. Scans turned away during an
    // unload land in `other`, which is not checked because their number depends on timing.
    stop.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_GT(found.load(), 0);
    // The point of the test: the engine recorded no forbidden overlap, and no scan is left active
    // once the threads have ended.
    EXPECT_EQ(0, EngineControl("violations"));
    EXPECT_EQ(0, EngineControl("active"));
}

}  // namespace
