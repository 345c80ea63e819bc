// Fuzzes a cloud answer through the whole verdict step of the cloud scan
// instance (HandleQueryResult): the answer keys the verdict reads, with fuzzed
// types and values, a host item with fuzzed facts (scan type, base bundle,
// PE flag, signer, certificate digest) and fuzzed owner options. What the
// item is handed is checked against a plain model of the verdict rules, and
// every bundle must be left with the item's references only.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/kit/ScanItemSlots.h"
#include "FuzzSupport.h"
#include "IZvScanItem.h"
#include "cloudscan/BlackSignHelper.h"
#include "cloudscan/PLXScanInstance.h"
#include "cloudscan/PLXScanner.h"
#include "cloudscan/PLXSettings.h"
#include "cloudscan/PLXVerdict.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ZvText.h"
#include "rules/LocalRuleLoader.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"
#include "scandata/ScanItemKeys.h"

namespace {

using zvfuzz::Check;

// The input, read front to back; an exhausted input reads as zeros.
struct Bytes : zvfuzz::ByteReader {
    using ByteReader::ByteReader;
    // The first byte read is the lowest: 01 02 00 00 gives 0x0201, or 513. When the input ends
    // midway, the remaining high bytes are zero.
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // A length byte, then that many bytes.
    std::string Text() {
        // The length byte asks for up to 255 bytes, but the result is shorter when the input ends
        // first, so no zeros are padded in.
        const size_t n = Byte();
        std::string out;
        while (out.size() < n && !Empty()) out += static_cast<char>(Byte());
        return out;
    }
    // A length byte, then that many 16-bit units.
    std::wstring Wide() {
        const size_t n = Byte();
        std::wstring out;
        // Emptiness is tested once per unit, so a lone last byte still forms a unit, with a zero
        // high byte.
        while (out.size() < n && !Empty()) {
            const uint32_t low = Byte();
            out += static_cast<wchar_t>(low | (static_cast<uint32_t>(Byte()) << 8));
        }
        return out;
    }
};

// Bundle setters receive c_str(), which ends at the first NUL, so the model has to cut its copy
// there too. Without a NUL, find gives npos and the whole string is kept.
std::string UpToNul(const std::string& s) { return s.substr(0, s.find('\0')); }
std::wstring UpToNul(const std::wstring& s) { return s.substr(0, s.find(L'\0')); }

// The answer keys the verdict step reads (or that sit in every answer).
const char* const kAnswerKeys[] = {
    "CS.MATCH_STATUS", "CS.LEVEL",        "CS.SUB_LEVEL",  "CS.GRPC_STATUS_CODE", "CS.DOWN_EXT",
    "CS.MALWARE_NAME", "CS.MALWARE_CLASS", "CS.PATH",       "CS.UP_ROW_EXT",       "scan_item_index",
    "CS.FILE_SIZE",    "CS.IS_PE",        "CS.QUERY_FLAG", "file_signer",         "file_certsha1",
};
// There are 15 keys, while the loop below picks with four bits. Index 15 wraps to 0, so
// CS.MATCH_STATUS is picked twice as often as the others.
constexpr size_t kAnswerKeyCount = sizeof(kAnswerKeys) / sizeof(kAnswerKeys[0]);

// Indexed with "& 15", so the table must keep 16 entries. It holds the values the model branches
// on (10, 20, 70, 3, 128 and 14) next to neighbours such as 71 and both int32 limits.
const int32_t kLevels[] = {-1, 0, 10, 20, 30, 50, 60, 70, 71, 3, 128, 14, 100, INT32_MIN, INT32_MAX, 1};

enum class Kind { Int32, Int64, String, WString, Binary };

// The last value written under one answer key.
struct Value {
    // Int64 and Binary values record only their kind, because the model's typed lookups treat both
    // as a missing value.
    Kind kind = Kind::Int32;
    int32_t i32 = 0;
    std::string text;
    std::wstring wide;
};

// Three signers separate the cases: one only in the console list, one only in the local list, and
// one in both, which shows which list wins.
const wchar_t kConsoleSigner[] = L"ZV Console Listed Signer";
const wchar_t kLocalSigner[] = L"ZV Local Listed Signer";
const wchar_t kBothSigner[] = L"ZV Listed Everywhere";
// Kept in lower case because the model lowers the item's digest before comparing it with this one.
const wchar_t kListedDigest[] = L"0123456789abcdef0123456789abcdef01234567";

// One black-signature list line: the entry's UTF-16LE bytes as hex digits
// between the markers, itself written as UTF-16LE.
void AppendListLine(std::vector<uint8_t>& out, const std::wstring& entry) {
    std::string line = "|-zor_begin20190217-|";
    static const char kHex[] = "0123456789ABCDEF";
    for (wchar_t c : entry) {
        // Low byte first, two digits per byte: L'A' (0x0041) becomes "4100". Bits above the low 16
        // are dropped.
        const unsigned units[2] = {static_cast<unsigned>(c) & 0xFF, (static_cast<unsigned>(c) >> 8) & 0xFF};
        for (unsigned u : units) {
            line += kHex[u >> 4];
            line += kHex[u & 15];
        }
    }
    line += "|-zor_end-|\r\n";
    // The line holds ASCII only, so a zero byte after each character makes it UTF-16LE.
    for (char c : line) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
}

void LoadList(CBlackSignList& list, const std::vector<std::wstring>& entries) {
    // FF FE is the UTF-16LE byte order mark, written once ahead of the lines.
    std::vector<uint8_t> file = {0xFF, 0xFE};
    for (const std::wstring& e : entries) AppendListLine(file, e);
    // Taken before the padding is added: the parser is told the length of the data alone, yet the
    // zeros it may read past the end are there.
    const size_t size = file.size();
    file.resize(size + BlackSign::kReadPadding, 0);
    Check(list.LoadBuffer(L"fuzz.dat", file.data(), size) == 1);
}

// The local rules the "Unavailable" re-match asks: two rules on the answer's row.
void LoadLocalRules() {
    // The process id keeps fuzz processes running side by side from overwriting each other's rule
    // file.
    const std::string path = "/tmp/zv_cloudanswer_fuzz_" + std::to_string(getpid()) + ".dat";
    {
        // The inner scope closes the stream, and so flushes both lines to disk, before Load opens
        // the file.
        std::ofstream out(path);
        // The two rules test opposite ends of the image path and differ in levels and name, one
        // name being empty, so a re-match can end in different verdicts.
        out << R"({"id":1,"level":5,"enable":true,"description":"tmp","expression":"1","conds":"[{\"key\":\"imagepath\",\"op\":\"istartwith\",\"val\":\"/tmp/\"}]","result":"{\"return_levelsublevel\":\"70.5\",\"return_malware\":\"Trojan.Local.Tmp\"}"})"
            << "\n"
            << R"({"id":2,"level":5,"enable":true,"description":"run","expression":"1","conds":"[{\"key\":\"imagepath\",\"op\":\"iendwith\",\"val\":\".run\"}]","result":"{\"return_levelsublevel\":\"20.128\",\"return_malware\":\"\"}"})"
            << "\n";
    }
    const std::wstring wide(path.begin(), path.end());
    Check(CLocalRuleLoader::GetInstance()->Load(wide.c_str()));
    unlink(path.c_str());
}

// A host scan item that records what the verdict step hands it.
class CFuzzItem
    : public Base::CZORObjectImpl<CFuzzItem, Base::empty_locker, Base::default_object_creator<CFuzzItem>>,
      public IZvScanItem {
public:
    // The ways a getter can answer: a bundle, an error code, or S_OK with a null pointer. The
    // model treats the last two alike, as no bundle.
    enum class Hand { Bundle, Fail, NullSuccess };

    std::wstring scanType;
    bool scanTypeFails = false;
    Hand baseHand = Hand::Bundle;
    Hand fileHand = Hand::Bundle;
    // Both bundles exist whatever the hands say, so facts can be written to them even when the
    // getter will refuse them. The model must therefore look at the hand as well as the fact.
    Base::CSmartPtr<IASBundle> base;
    Base::CSmartPtr<IASBundle> file;

    // Only the last level bundle is kept, so the counter is what reveals a second call.
    int levelCalls = 0;
    Base::CSmartPtr<IASBundle> levels;
    std::vector<std::pair<uint32_t, Base::CSmartPtr<IASBundle>>> results;
    std::vector<Base::CSmartPtr<IASBundle>> threats;
    int ruleDone = 0;

    CFuzzItem() {
        CreateBundle(&base);
        CreateBundle(&file);
    }
    // Both base classes take part in reference counting. Forwarding here makes calls through the
    // item interface use the object's one counter.
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT GetScanType(wchar_t* buffer, int* length) override {
        if (scanTypeFails) return E_ZV_FAIL;
        // At most *length characters are copied and the terminator follows them, so the buffer
        // must hold one element more than *length.
        const size_t n = std::min(scanType.size(), static_cast<size_t>(*length));
        scanType.copy(buffer, n);
        buffer[n] = 0;
        return S_OK;
    }
    HRESULT GetBaseInfo(IASBundle** out) override { return HandOut(baseHand, base, out); }
    HRESULT GetFileInfo(IASBundle** out) override { return HandOut(fileHand, file, out); }
    HRESULT GetResultInfo(IASBundle**) override { return E_NOTIMPL; }
    HRESULT OnRuleQueryDone() override {
        ++ruleDone;
        return S_OK;
    }
    uint32_t GetItemId() override { return 7; }
    int IsSkipped() override { return 0; }
    HRESULT GetContent(IZvFileContent**) override { return E_NOTIMPL; }
    HRESULT SetContent(IZvFileContent*) override { return E_NOTIMPL; }
    HRESULT SetScanState(int) override { return S_OK; }
    HRESULT SetLevelInfo(IASBundle* bundle) override {
        ++levelCalls;
        levels = bundle;
        return S_OK;
    }
    HRESULT SetThreatResult(IASBundle* bundle) override {
        threats.push_back(Held(bundle));
        return S_OK;
    }
    HRESULT AddScanResult(uint32_t id, IASBundle* bundle) override {
        results.emplace_back(id, Held(bundle));
        return S_OK;
    }
    HRESULT AddSubStreamResult(IASBundle*) override { return E_NOTIMPL; }
    ZV_SCAN_ITEM_UNUSED_SLOTS

private:
    static Base::CSmartPtr<IASBundle> Held(IASBundle* bundle) {
        Base::CSmartPtr<IASBundle> held;
        // Assignment takes a reference of its own, unlike Attach in NewAnswer. The reference
        // counts checked at the end rely on this.
        held = bundle;
        return held;
    }
    // A bundle leaves with an added reference that the caller must release. On Fail, *out is left
    // untouched.
    static HRESULT HandOut(Hand hand, const Base::CSmartPtr<IASBundle>& bundle, IASBundle** out) {
        if (hand == Hand::Fail) return E_ZV_FAIL;
        if (hand == Hand::NullSuccess) {
            *out = nullptr;
            return S_OK;
        }
        *out = bundle.Get();
        bundle->AddRef();
        return S_OK;
    }
};

// How many references a bundle holds (the probe's own excepted).
uint32_t References(IASBundle* bundle) {
    // Relies on AddRef returning the new count: a bundle held once answers 2 here, and the
    // function returns 1.
    const uint32_t held = bundle->AddRef();
    bundle->Release();
    return held - 1;
}

// Scanners for every combination of the owner options the verdict reads.
struct Owners {
    Base::CSmartPtr<CPLXScanner> scanners[4];
    Owners() {
        // The index doubles as a bit set: bit 0 asks for a zero verdict to be written, bit 1 skips
        // the black-signature check. Scanner 3 has both and the id 43.
        for (int i = 0; i < 4; ++i) {
            scanners[i] = new CPLXScanner();
            scanners[i]->SetScannerId(40 + i);
            scanners[i]->SetOption(L"scanner_opt_key_needwritesaferesult",
                                   const_cast<wchar_t*>((i & 1) != 0 ? L"1" : L"0"));
            scanners[i]->SetOption(L"scanner_opt_key_separationnet_skipblacksign",
                                   const_cast<wchar_t*>((i & 2) != 0 ? L"1" : L"0"));
        }
    }
};

struct World {
    Owners owners;
    CModuleObjectCreator cloud{L"module.cloudservice"};
    World() {
        CBlackSignHelper* helper = CBlackSignHelper::GetInstance();
        // List entries carry number fields before the value, one for signers and two for
        // certificates. Lookups use the bare value, as the check below confirms for two signers.
        LoadList(helper->ConsoleSignerList(), {std::wstring(L"1,") + kConsoleSigner, std::wstring(L"1,") + kBothSigner});
        LoadList(helper->SignerList(), {std::wstring(L"1,") + kLocalSigner, std::wstring(L"1,") + kBothSigner});
        LoadList(helper->CertificateList(), {std::wstring(L"1,1,") + kListedDigest});
        // One name is only in the console list and the other only in the local list, so this fails
        // at startup if either was not loaded.
        Check(helper->IsBlackSigner(kConsoleSigner, nullptr) && helper->IsBlackSigner(kLocalSigner, nullptr));
        LoadLocalRules();
        Check(cloud.IsValid());
    }
    Base::CSmartPtr<IASBundle> NewAnswer() {
        IASBundle* raw = nullptr;
        Check(cloud.Create(&CLSID_CSBundle, reinterpret_cast<void**>(&raw)) == S_OK && raw != nullptr);
        Base::CSmartPtr<IASBundle> answer;
        // Create already returned a reference. Attach takes it over without adding one, so the
        // answer is freed with the last smart pointer.
        answer.Attach(raw);
        return answer;
    }
};

World& TheWorld() {
    // Built on the first input and never deleted, so loading happens once per process and no
    // teardown runs at exit. State left in it by one input is seen by the next.
    static World* world = new World();
    return *world;
}

bool IsAutorunsType(std::wstring type) {
    // Cut to what fits in the scan type buffer, since a longer type reaches the instance
    // shortened.
    type = UpToNul(type.substr(0, ScanType::kBufferChars - 1));
    // The whole name must match, in any case: "AutoRuns" passes, while "autoruns " with its
    // trailing space has 9 characters and fails.
    if (type.size() != 8) return false;
    for (wchar_t& c : type) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return type == ScanType::kAutoruns;
}

// Callers pass -77 where a missing key must show. An absent risk_order then fails its check, where
// a default equal to the expected value would hide it.
int32_t Int32Or(IASBundle* b, const char* key, int32_t missing) { return ReadBundleInt32(b, key, missing); }

bool Has(IASBundle* b, const char* key) {
    int64_t type = 0;
    // Asks for the type, not the value, so a key counts as present whatever type it holds.
    return b->GetValueType(key, &type) == S_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = TheWorld();
    // The order of reads below is the input format: flags, item facts, file facts with their
    // values, then the answer. Changing it changes what every saved input means.
    Bytes in{data, size};

    // The owner, the query kind, the item's facts.
    const uint8_t flags = in.Byte();
    // Example: flags 0x0D selects owner 1 (zero verdict wanted, signature check on) and sets both
    // isRule and localFlag.
    const int ownerIndex = flags & 3;
    CPLXScanner* owner = world.owners.scanners[ownerIndex].Get();
    const bool needSafe = (ownerIndex & 1) != 0;
    const bool ownerSkip = (ownerIndex & 2) != 0;
    const bool isRule = (flags & 4) != 0;
    const bool localFlag = (flags & 8) != 0;

    Base::CSmartPtr<CFuzzItem> item;
    item = new CFuzzItem();
    const uint8_t facts = in.Byte();
    static const wchar_t* const kTypes[] = {L"autoruns", L"AutoRuns", L"diskfile", L"autoruns_all", L"", L"autoruns "};
    const uint8_t typeChoice = facts & 7;
    // Choices 0 to 5 take a fixed type, 6 makes the getter fail, and 7 reads free text from the
    // input.
    if (typeChoice < 6) {
        item->scanType = kTypes[typeChoice];
    } else if (typeChoice == 6) {
        item->scanTypeFails = true;
    } else {
        item->scanType = in.Wide();
    }
    // Bundle is listed twice so that half of the two-bit choices give a usable bundle.
    const CFuzzItem::Hand hands[] = {CFuzzItem::Hand::Bundle, CFuzzItem::Hand::Bundle, CFuzzItem::Hand::Fail,
                                     CFuzzItem::Hand::NullSuccess};
    item->baseHand = hands[(facts >> 3) & 3];
    item->fileHand = hands[(facts >> 5) & 3];
    const uint8_t fileFacts = in.Byte();
    int32_t scanTool = 0;
    if ((fileFacts & 1) != 0) {
        // The table can yield 0, which the model treats like a missing key: no detail values are
        // expected.
        scanTool = static_cast<int32_t>(kLevels[in.Byte() & 15]);
        item->base->SetInt32("ScanToolScan", scanTool);
    }
    int32_t isPe = 0;
    // Bit 1 writes an Int32, and bit 2 then fixes it to 1 instead of a raw number. Any nonzero
    // value counts as PE. Bit 2 alone writes an Int64, so isPe stays 0.
    if ((fileFacts & 2) != 0) {
        isPe = (fileFacts & 4) != 0 ? 1 : static_cast<int32_t>(in.U32());
        item->file->SetInt32("file_is_pe", isPe);
    } else if ((fileFacts & 4) != 0) {
        item->file->SetInt64("file_is_pe", 1);  // another type reads as absent
    }
    std::wstring signer;
    static const wchar_t* const kSigners[] = {kConsoleSigner, kLocalSigner, kBothSigner, L"zv local listed signer"};
    switch ((fileFacts >> 3) & 7) {
        case 0: break;
        case 1: signer = kConsoleSigner; break;
        case 2: signer = kLocalSigner; break;
        case 3: signer = kBothSigner; break;
        // The local signer in lower case. The model finds no hit for it, so signer names must be
        // compared with case.
        case 4: signer = kSigners[3]; break;
        default: signer = UpToNul(in.Wide()); break;
    }
    if (((fileFacts >> 3) & 7) != 0) item->file->SetWString("file_signer", signer.c_str());
    std::wstring digest;
    switch (fileFacts >> 6) {
        case 0: break;
        case 1: digest = kListedDigest; break;
        // The listed digest in upper case must still hit, because digests are compared without
        // case.
        case 2: digest = L"0123456789ABCDEF0123456789ABCDEF01234567"; break;
        default: digest = UpToNul(in.Wide()); break;
    }
    if ((fileFacts >> 6) != 0) item->file->SetWString("file_certsha1", digest.c_str());

    // The answer: key, type and value triples until the input ends.
    Base::CSmartPtr<IASBundle> answer = world.NewAnswer();
    std::map<std::string, Value> written;
    // Each round consumes at least the pick byte, so the loop ends with the input.
    while (!in.Empty()) {
        const uint8_t pick = in.Byte();
        // The low four bits choose the key and the high four the type. Pick 0x21 writes a String
        // under CS.LEVEL, which a typed read then sees as missing, giving level -1.
        const char* key = kAnswerKeys[(pick & 15) % kAnswerKeyCount];
        Value v;
        HRESULT set = S_OK;
        switch ((pick >> 4) % 5) {
            case 0: {
                v.kind = Kind::Int32;
                const uint8_t how = in.Byte();
                // The top bit asks for four raw bytes; otherwise the low four bits pick from the
                // table, which reaches the levels that matter far more often.
                v.i32 = (how & 0x80) != 0 ? static_cast<int32_t>(in.U32()) : kLevels[how & 15];
                set = answer->SetInt32(key, v.i32);
                break;
            }
            case 1:
                v.kind = Kind::Int64;
                set = answer->SetInt64(key, static_cast<int64_t>(in.U32()));
                break;
            case 2:
                v.kind = Kind::String;
                v.text = UpToNul(in.Text());
                set = answer->SetString(key, v.text.c_str());
                break;
            case 3:
                v.kind = Kind::WString;
                v.wide = UpToNul(in.Wide());
                set = answer->SetWString(key, v.wide.c_str());
                break;
            default: {
                v.kind = Kind::Binary;
                // Not cut at a NUL, since the length is passed along with the bytes.
                const std::string bytes = in.Text();
                set = answer->SetBinary(key, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
                break;
            }
        }
        // A value the bundle refuses leaves the key as it was.
        if (set == S_OK) written[key] = v;
    }
    // These three lookups mirror the typed bundle reads: a key that is absent or holds another
    // kind gives the default.
    auto int32Of = [&](const char* key, int32_t missing) {
        auto it = written.find(key);
        return it != written.end() && it->second.kind == Kind::Int32 ? it->second.i32 : missing;
    };
    auto textOf = [&](const char* key) {
        auto it = written.find(key);
        return it != written.end() && it->second.kind == Kind::String ? it->second.text : std::string();
    };
    auto wideOf = [&](const char* key) {
        auto it = written.find(key);
        return it != written.end() && it->second.kind == Kind::WString ? it->second.wide : std::wstring();
    };
    // Measured before the call, so the check at the end compares against the real starting count
    // instead of assuming one.
    const uint32_t answerRefs = References(answer.Get());

    Base::CSmartPtr<CPLXScanInstance> instance;
    instance = new CPLXScanInstance(owner);
    // Starts as true, so a call that forgets to set it is caught whenever no report is expected.
    bool reported = true;
    Check(instance->HandleQueryResult(item.Get(), answer.Get(), isRule, localFlag, reported) == S_OK);

    // The model. The "Unavailable" re-match writes the local rule verdict
    // into the answer: the levels are then read from the answer itself.
    const bool rematch = isRule && !localFlag && int32Of("CS.MATCH_STATUS", 0) == 14;
    int32_t level = rematch ? Int32Or(answer.Get(), "CS.LEVEL", -1) : int32Of("CS.LEVEL", -1);
    int32_t subLevel = rematch ? Int32Or(answer.Get(), "CS.SUB_LEVEL", 0) : int32Of("CS.SUB_LEVEL", 0);
    const std::wstring answerName =
        rematch ? ReadBundleWString(answer.Get(), "CS.MALWARE_NAME", L"") : wideOf("CS.MALWARE_NAME");
    if (!rematch) {
        // Nothing but the re-match writes into the answer.
        Check(Int32Or(answer.Get(), "CS.LEVEL", -77) == int32Of("CS.LEVEL", -77));
        Check(Int32Or(answer.Get(), "CS.SUB_LEVEL", -77) == int32Of("CS.SUB_LEVEL", -77));
    }
    // Kept before the signature correction below, because CS_L and CS_S must show the levels as
    // answered.
    const int32_t answeredLevel = level;
    const int32_t answeredSubLevel = subLevel;
    const CDownExt ext = CDownExt::Parse(textOf("CS.DOWN_EXT"));
    const bool answerSkip = ext.hasSkipBlackSign && ext.skipBlackSign == "1";
    // Levels 10 and 20, and 70 with sub-level 3, stay as they are even when the signer is listed.
    const bool neverCorrected = level == 10 || level == 20 || (level == 70 && subLevel == 3);
    int hit = 0;  // 1 local signer, 2 certificate, 3 console signer
    const bool fileBundle = item->fileHand == CFuzzItem::Hand::Bundle;
    if (!neverCorrected && !ownerSkip && !answerSkip && fileBundle && isPe != 0) {
        // Order matters: the console list wins for a signer in both lists, and the certificate is
        // tried only when neither signer list matches.
        if (signer == kConsoleSigner || signer == kBothSigner) {
            hit = 3;
        } else if (signer == kLocalSigner) {
            hit = 1;
        } else {
            std::wstring lower = digest;
            for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
            if (!lower.empty() && lower == kListedDigest) hit = 2;
        }
    }
    // Each hit raises the level to 70, but only a console hit replaces the sub-level. An answer of
    // 50 and 128 becomes 70 and 128 for a local signer, and 70 and 3 for a console signer.
    if (hit != 0) level = 70;
    if (hit == 3) subLevel = 3;
    // Uses the corrected sub-level, so a console hit, which sets 3, rules out the autorun report
    // even if the answer said 128.
    const bool autorunReport = subLevel == 128 && !item->scanTypeFails && IsAutorunsType(item->scanType);
    // Level 70 reports for both query kinds, while the autorun case adds a report only for rule
    // queries. A rule answer of 20 and 128 on an autoruns item is reported despite its low level.
    const bool report = level == 70 || (autorunReport && isRule);

    // The level bundle: always handed over, once.
    Check(item->levelCalls == 1 && item->levels);
    IASBundle* levels = item->levels.Get();
    Check(Int32Or(levels, "file_level", -77) == level);
    Check(Int32Or(levels, "file_extend_level", -77) == subLevel);
    // 2 stands for a console hit and 1 for a local signer or certificate. With 0 as the default,
    // the key may be absent when nothing hit.
    Check(Int32Or(levels, "black_sign_type", 0) == (hit == 3 ? 2 : hit != 0 ? 1 : 0));
    const bool details = item->baseHand == CFuzzItem::Hand::Bundle && scanTool != 0;
    // The three detail keys come together or not at all.
    Check(Has(levels, "CS_L") == details && Has(levels, "CS_S") == details && Has(levels, "CS_GC") == details);
    if (details) {
        Check(Int32Or(levels, "CS_L", -77) == answeredLevel && Int32Or(levels, "CS_S", -77) == answeredSubLevel);
        Check(Int32Or(levels, "CS_GC", -77) == int32Of("CS.GRPC_STATUS_CODE", -1));
    }
    Check(Has(levels, "file_extend_skipeng") == ext.hasSkipEng);
    if (ext.hasSkipEng) {
        Check(ReadBundleWString(levels, "file_extend_skipeng", L"<none>") == ConvertUtf8ToWide(ext.skipEng.c_str()));
    }

    // The report, the zero verdict or nothing.
    Check(reported == report);
    const uint32_t scannerId = static_cast<uint32_t>(40 + ownerIndex);
    if (report) {
        Check(item->results.size() == 1 && item->threats.size() == 1);
        // Both calls must receive the same bundle object, not two equal ones.
        Check(item->results[0].first == scannerId && item->results[0].second.Get() == item->threats[0].Get());
        IASBundle* r = item->threats[0].Get();
        CPLXSettings* settings = CPLXSettings::GetInstance();
        const std::wstring malwareClass = wideOf("CS.MALWARE_CLASS");
        const bool threat = settings->IsThreatClass(malwareClass.c_str());
        std::wstring name = answerName;
        // An answer without a name takes a default, and a signature hit comes before the query
        // kind: a nameless rule answer with a listed signer gets the black-signature name.
        if (name.empty()) {
            name = hit != 0 ? settings->GetVirusNameBlackSign()
                   : isRule ? settings->GetRuleVirusNameGeneric()
                            : settings->GetVirusNameGeneric();
        }
        // The threat class is tested first, so a threat in an autorun report has fixopt_type 8192
        // but still risk_order 40 and risk_class 7.
        Check(Int32Or(r, "fixopt_type", -77) == (threat ? 8192 : autorunReport ? 33 : 256));
        Check(Int32Or(r, "risk_order", -77) == (autorunReport ? 40 : 100));
        Check(Int32Or(r, "risk_class", -77) == (autorunReport ? 7 : 1));
        Check(Int32Or(r, "scanner_id", -77) == static_cast<int32_t>(scannerId));
        Check(ReadBundleWString(r, "virus_name", L"<none>") == name);
        Check(ReadBundleWString(r, "cloud_malware_class", L"<none>") == malwareClass);
        // The value is -1, not 0, when the class is no threat class.
        Check(Int32Or(r, "threat_virus", -77) == (threat ? 1 : -1));
        Check(Int32Or(r, "detected_by_cloudrule", 0) == (isRule ? 1 : 0));
        Check(Int32Or(r, "black_by_conf_sign", 0) == (hit == 1 ? 1 : 0));
        Check(Int32Or(r, "black_by_conf_cert", 0) == (hit == 2 ? 1 : 0));
        Check(Int32Or(r, "black_by_user_sign", 0) == (hit == 3 ? 1 : 0));
        // Follows the corrected sub-level, so a console hit clears it even for an answered 128.
        Check(Int32Or(r, "master_file_safe", 0) == (subLevel == 128 ? 1 : 0));
        Check(References(r) == 2);  // the item's two lists
    } else {
        Check(item->threats.empty());
        // Without a report, the owner option alone decides whether a zero verdict is added, and it
        // goes to the scan results but not to the threats.
        Check(item->results.size() == (needSafe ? 1u : 0u));
        if (needSafe) {
            Check(item->results[0].first == scannerId);
            IASBundle* z = item->results[0].second.Get();
            int count = 0;
            // Six is the scanner id, the empty name and the four zero values below, so an extra
            // key in the zero verdict fails here.
            Check(z->GetCount(&count) == S_OK && count == 6);
            Check(Int32Or(z, "scanner_id", -77) == static_cast<int32_t>(scannerId));
            Check(ReadBundleWString(z, "virus_name", L"<none>").empty());
            for (const char* key : {"fixopt_type", "risk_order", "risk_class", "threat_virus"}) {
                Check(Int32Or(z, key, -77) == 0);
            }
            Check(References(z) == 1);
        }
    }
    // A rule query signals completion exactly once, with or without a report; other queries never
    // do.
    Check(item->ruleDone == (isRule ? 1 : 0));

    // Nothing kept beyond the call: the item's references only.
    Check(References(levels) == 1);
    Check(References(answer.Get()) == answerRefs);
    // HandOut added a reference for each bundle it gave out, so a count of 1 proves that the
    // instance released them.
    Check(References(item->base.Get()) == 1 && References(item->file.Get()) == 1);
    return 0;
}
