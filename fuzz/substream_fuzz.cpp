// Fuzzes the sub-stream names the engine hands its callback, driven as the
// engine drives a batch repair walk: a target map of inner paths built as the
// batch builds it, then a fuzzed sequence of sub-file entries (names equal
// to a target, below one, in other letter case, or raw bytes), detections,
// handling outcomes and cancels, each entry with a stream of fuzzed content.
// A plain model of the walk predicts every answer, which target is entered,
// what each target's record holds and the kept copies; every name also goes
// through a single-mode callback, whose object name must come back as sent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/kit/ScanItemSlots.h"
#include "FuzzSupport.h"
#include "IASBundle.h"
#include "IYAKEngine.h"
#include "IZvScanItem.h"
#include "enginescan/CallBack.h"
#include "enginescan/ScanResult.h"
#include "foundation/ZORObject.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"
#include "tests/support/TestText.h"

namespace {

using zvfuzz::Check;
using zvtest::Utf8;

// The input, read front to back; an exhausted input reads as zeros.
struct Bytes : zvfuzz::ByteReader {
    using ByteReader::ByteReader;
    std::string Raw() {
        const size_t n = Byte() & 63;
        std::string out;
        while (out.size() < n && !Empty()) out += static_cast<char>(Byte());
        return out;
    }
};

// The units inner paths are made of: letters in both cases, the separator,
// a dot and two letters beyond ASCII.
const wchar_t kAlphabet[] = {L'a', L'b', L'A', L'B', L'\\', L'.', L'\u00e9', L'\u4e2d'};

std::wstring Part(Bytes& in) {
    const size_t n = 1 + (in.Byte() & 3);
    std::wstring out;
    for (size_t i = 0; i < n; ++i) out += kAlphabet[in.Byte() & 7];
    return out;
}

wchar_t FoldAscii(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool EqualAsciiI(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

bool BelowAsciiI(const std::wstring& name, const std::wstring& target) {
    const std::wstring prefix = target + L"\\";
    return name.size() >= prefix.size() && EqualAsciiI(name.substr(0, prefix.size()), prefix);
}

// A stream the engine hands over: a name, bytes, a position, and reads that
// may come in small pieces or end early.
class CFuzzStream final : public ITStream {
public:
    std::string path;
    std::vector<uint8_t> bytes;
    size_t piece = 0;      // 0: a read gives all asked for
    size_t readLimit = 0;  // reads end at this offset (the stream's size when larger)
    uint64_t position = 0;
    uint32_t refs = 1;

    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }  // lives on the harness's stack
    uint8_t QueryInterface(GUID, void**) override { return 0; }
    bool OpenA(const char*) override { return false; }
    bool OpenW(const wchar_t*) override { return false; }
    uint32_t ReadAt(uint64_t offset, uint8_t* buffer, int length) override {
        const size_t end = std::min(bytes.size(), readLimit);
        if (offset >= end || length <= 0) return 0;
        size_t n = std::min(static_cast<size_t>(length), end - static_cast<size_t>(offset));
        if (piece != 0) n = std::min(n, piece);
        std::copy(bytes.begin() + static_cast<ptrdiff_t>(offset), bytes.begin() + static_cast<ptrdiff_t>(offset + n),
                  buffer);
        return static_cast<uint32_t>(n);
    }
    bool Seek(int64_t offset, uint64_t* newPosition, int origin) override {
        const int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(position)
                                                           : static_cast<int64_t>(bytes.size());
        if (base + offset < 0) return false;
        position = static_cast<uint64_t>(base + offset);
        if (newPosition != nullptr) *newPosition = position;
        return true;
    }
    uint32_t WriteAt(uint64_t, const uint8_t*, uint32_t) override { return 0; }
    uint64_t GetSize() override { return bytes.size(); }
    bool SetSize(uint64_t) override { return false; }
    void Close() override {}
    const char* GetPath() override { return path.c_str(); }
    void SetPath(const char*) override {}
    bool SetProperty(tagE_PROPERTY, const tagST_PROPVARIANT*) override { return false; }
    bool GetProperty(tagE_PROPERTY, tagST_PROPVARIANT*) override { return false; }  // a top-level object
    bool DeleteProperty(tagE_PROPERTY) override { return false; }
    bool ReopenWritable() override { return false; }
    bool Read(uint8_t*, uint32_t, uint32_t*) override { return false; }
    bool Write(const uint8_t*, uint32_t, uint32_t*) override { return false; }
    bool Delete() override { return false; }
    bool RenameA(const char*) override { return false; }
    bool RenameW(const wchar_t*) override { return false; }
};

// A host item: only its file-info bundle is read (by the cancel reports).
class CSubItem
    : public Base::CZORObjectImpl<CSubItem, Base::empty_locker, Base::default_object_creator<CSubItem>>,
      public IZvScanItem {
public:
    Base::CSmartPtr<IASBundle> info;

    CSubItem() { CreateBundle(&info); }
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT GetScanType(wchar_t*, int*) override { return E_NOTIMPL; }
    HRESULT GetBaseInfo(IASBundle**) override { return E_NOTIMPL; }
    HRESULT GetFileInfo(IASBundle** out) override {
        *out = info.Get();
        info->AddRef();
        return S_OK;
    }
    HRESULT GetResultInfo(IASBundle**) override { return E_NOTIMPL; }
    HRESULT OnRuleQueryDone() override { return S_OK; }
    uint32_t GetItemId() override { return 0; }
    int IsSkipped() override { return 0; }
    HRESULT GetContent(IZvFileContent**) override { return E_NOTIMPL; }
    HRESULT SetContent(IZvFileContent*) override { return E_NOTIMPL; }
    HRESULT SetScanState(int) override { return S_OK; }
    HRESULT SetLevelInfo(IASBundle*) override { return S_OK; }
    HRESULT SetThreatResult(IASBundle*) override { return S_OK; }
    HRESULT AddScanResult(uint32_t, IASBundle*) override { return S_OK; }
    HRESULT AddSubStreamResult(IASBundle*) override { return S_OK; }
    ZV_SCAN_ITEM_UNUSED_SLOTS
};

// What the model expects of one target's record.
struct TargetModel {
    bool kept = false;
    std::vector<uint8_t> keptBytes;
    int32_t handleResult = 1;
    uint32_t virusId = 0;
};

// The walk as the model sees it.
struct WalkModel {
    uint32_t walkState = 0;
    std::wstring current;
    bool keptOwn = false;
    uint32_t finished = 0;
};

std::vector<uint8_t> ReadAll(ITStream* stream) {
    std::vector<uint8_t> out(static_cast<size_t>(stream->GetSize()));
    size_t done = 0;
    while (done < out.size()) {
        const uint32_t got = stream->ReadAt(done, out.data() + done, static_cast<int>(out.size() - done));
        if (got == 0) break;
        done += got;
    }
    out.resize(done);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in{data, size};

    // The targets, keyed by full inner path as the batch builds them: the
    // container path first, then the parts, '\' between; the first of equal
    // keys stays.
    const uint8_t head = in.Byte();
    const std::wstring container = (head & 0x80) != 0 ? L"D:\\pkg.zip" : Part(in);
    const size_t itemCount = 1 + (head & 3);
    std::vector<Base::CSmartPtr<CSubItem>> items;
    std::vector<_PackExtaItem> extracted;
    for (size_t i = 0; i < itemCount; ++i) {
        Base::CSmartPtr<CSubItem> item;
        item = new CSubItem();
        items.push_back(item);
        _PackExtaItem e;
        e.index = static_cast<uint32_t>(i);
        e.item = item.Get();
        const uint8_t shape = in.Byte();
        e.innerPath = container + L"\\" + Part(in);
        if ((shape & 1) != 0) e.innerPath += L"\\" + Part(in);
        e.ownDetection = (shape & 2) != 0;
        e.result = std::make_shared<ScanResult>();
        ResetResult(*e.result);
        extracted.push_back(e);
    }
    SubStreamTargetMap targets;
    for (const _PackExtaItem& e : extracted) targets.emplace(e.innerPath, e);
    std::vector<std::wstring> keys;
    for (const auto& t : targets) keys.push_back(t.first);

    const uint8_t options = in.Byte();
    static const uint64_t kMaxKeep[] = {0, 16, 1, 4096};
    const uint64_t maxKeep = kMaxKeep[options & 3];
    int handleWord = 0;
    COCallBack walk(targets);
    walk.SetMaxKeepSize(maxKeep);
    walk.SetHandleState(&handleWord);

    WalkModel model;
    std::map<std::wstring, TargetModel> expected;
    for (const std::wstring& k : keys) expected[k] = TargetModel();

    // Resets the model to what the walk holds (after a name whose wide form
    // the model does not know), once the walk's own consistency is checked.
    auto adopt = [&]() {
        model.walkState = walk.WalkState();
        model.current = walk.CurrentTarget();
        model.keptOwn = walk.KeptOwn();
        model.finished = walk.Finished();
        for (auto& t : expected) {
            const ScanResult& r = *targets.at(t.first).result;
            t.second.kept = static_cast<bool>(r.keptStream);
            t.second.keptBytes = r.keptStream ? ReadAll(r.keptStream.Get()) : std::vector<uint8_t>();
            t.second.handleResult = r.handleResult;
            t.second.virusId = r.virusId;
        }
    };

    while (!in.Empty()) {
        const uint8_t event = in.Byte();
        const uint8_t kind = event % 7;
        if (kind <= 3) {
            // A sub-file entry: its name, wide form when known, and its stream.
            const std::wstring& key = keys[(event >> 3) % keys.size()];
            std::wstring wide;
            bool known = true;
            std::string name;
            if (kind == 0) {
                wide = key;
            } else if (kind == 1) {
                wide = key + L"\\" + Part(in);
            } else if (kind == 2) {
                wide = key;
                const uint8_t flips = in.Byte();
                for (size_t i = 0; i < wide.size(); ++i) {
                    if (((flips >> (i % 8)) & 1) == 0) continue;
                    if (wide[i] >= L'a' && wide[i] <= L'z') wide[i] = static_cast<wchar_t>(wide[i] - 32);
                    else if (wide[i] >= L'A' && wide[i] <= L'Z') wide[i] = static_cast<wchar_t>(wide[i] + 32);
                }
            } else {
                known = false;
                name = in.Raw();
            }
            if (known) {
                // Separators may come as '/': the callback turns them into '\'.
                std::wstring sent = wide;
                const uint8_t slashes = in.Byte();
                for (size_t i = 0; i < sent.size(); ++i) {
                    if (sent[i] == L'\\' && ((slashes >> (i % 8)) & 1) != 0) sent[i] = L'/';
                }
                name = Utf8(sent);
            }
            CFuzzStream stream;
            stream.path = name;
            const uint8_t shape = in.Byte();
            stream.bytes.resize(shape & 31);
            for (uint8_t& b : stream.bytes) b = in.Byte();
            stream.piece = (shape >> 5) & 3;
            stream.readLimit = (shape & 0x80) != 0 ? stream.bytes.size() / 2 : stream.bytes.size();
            stream.position = in.Byte() % (stream.bytes.size() + 1);
            const uint64_t positionBefore = stream.position;

            // The same name as a single-mode object name.
            {
                ScanResult single;
                ResetResult(single);
                COCallBack one(&single, 0);
                Check(one.OnFileName(name.c_str(), 7, nullptr, &stream) == YAK_CB_CONTINUE);
                Check(single.fileName.find(L'/') == std::wstring::npos);
                if (known) Check(single.fileName == wide);
                Check(single.fileType == 7 && single.stream.Get() == &stream);
                ResetResult(single);
            }
            Check(stream.refs == 1);

            const int32_t answer = walk.OnEnterSubFile(name.c_str(), nullptr, 7, nullptr, &stream, nullptr);
            Check(stream.refs == 1);                    // the walk keeps no reference on the engine's stream
            Check(stream.position == positionBefore);  // nor moves it
            if (!known) {
                Check(answer == YAK_CB_CONTINUE || answer == YAK_CB_STOP || answer == YAK_CB_HANDLE);
                adopt();
            } else {
                int32_t expect = YAK_CB_CONTINUE;
                auto enter = [&](const std::wstring& target) {
                    model.current = target;
                    const bool own = targets.at(target).ownDetection;
                    TargetModel& t = expected[target];
                    // Too large to keep, or read short: no whole copy, the target is refused.
                    if ((maxKeep != 0 && stream.bytes.size() > maxKeep) || stream.readLimit < stream.bytes.size()) {
                        t.handleResult = 2;
                        return YAK_CB_STOP;
                    }
                    t.kept = true;
                    t.keptBytes = stream.bytes;
                    model.walkState = 1;
                    if (own) {
                        model.keptOwn = true;
                        return YAK_CB_CONTINUE;
                    }
                    return YAK_CB_HANDLE;
                };
                if (handleWord == 2) {
                    expect = YAK_CB_STOP;
                    // Every target's item learns whether its sub-stream was kept.
                    for (const auto& t : targets) {
                        IASBundle* info = static_cast<CSubItem*>(t.second.item)->info.Get();
                        Check(ReadBundleInt32(info, "batchhandle_itemresult", -1) ==
                              (expected[t.first].kept ? 100 : 101));
                        info->SetInt32("batchhandle_itemresult", -1);
                    }
                } else if (model.finished >= targets.size()) {
                    expect = YAK_CB_STOP;
                } else if (model.walkState == 0) {
                    if (targets.count(wide) != 0) expect = enter(wide);
                } else if (EqualAsciiI(wide, model.current) || BelowAsciiI(wide, model.current)) {
                    expect = YAK_CB_CONTINUE;
                } else {
                    model.current.clear();
                    model.keptOwn = false;
                    model.walkState = 0;
                    ++model.finished;
                    if (model.finished >= targets.size()) {
                        expect = YAK_CB_STOP;
                    } else if (targets.count(wide) != 0) {
                        expect = enter(wide);
                    }
                }
                Check(answer == expect);
                Check(walk.WalkState() == model.walkState && walk.Finished() == model.finished);
                Check(walk.CurrentTarget() == model.current && walk.KeptOwn() == model.keptOwn);
            }
        } else if (kind == 4) {
            // A detection: handled only inside a target this scanner detected itself.
            CFuzzStream stream;
            stream.path = in.Raw();
            const int32_t answer = walk.OnVirusFound(&stream, 3, "Fuzz.Threat", in.Byte(), 1);
            Check(answer == ((model.keptOwn && model.walkState == 1) ? YAK_CB_HANDLE : YAK_CB_CONTINUE));
            Check(stream.refs == 1);
        } else if (kind == 5) {
            // An outcome and a virus id: recorded for the target being walked only.
            const int32_t outcome = static_cast<int32_t>(static_cast<int8_t>(in.Byte()));
            const uint32_t virusId = in.Byte();
            walk.OnHandleResult(outcome);
            walk.OnVirusId(virusId);
            if (model.walkState == 1) {
                // A failure stays: a later success never hides it.
                MergeHandleResult(&expected[model.current].handleResult, outcome);
                expected[model.current].virusId = virusId;
            }
        } else {
            handleWord = (event & 8) != 0 ? 2 : 0;  // the host cancels, or lets the handling go on
        }

        // The walk's own consistency, and each record against the model.
        Check(walk.WalkState() <= 1);
        Check(walk.Finished() <= targets.size());
        if (walk.WalkState() == 1) {
            Check(targets.count(walk.CurrentTarget()) == 1);
            Check(walk.CurrentResult() == targets.at(walk.CurrentTarget()).result.get());
        } else {
            Check(walk.CurrentResult() == nullptr && !walk.KeptOwn());
        }
        if (walk.KeptOwn()) Check(targets.at(walk.CurrentTarget()).ownDetection);
        for (const auto& t : expected) {
            const ScanResult& r = *targets.at(t.first).result;
            Check(static_cast<bool>(r.keptStream) == t.second.kept);
            if (t.second.kept) Check(ReadAll(r.keptStream.Get()) == t.second.keptBytes);
            Check(r.handleResult == t.second.handleResult && r.virusId == t.second.virusId);
        }
    }

    // Items whose key an earlier item took are never reported to.
    for (const _PackExtaItem& e : extracted) {
        if (targets.at(e.innerPath).item == e.item) continue;
        Check(ReadBundleInt32(static_cast<CSubItem*>(e.item)->info.Get(), "batchhandle_itemresult", -1) == -1);
    }
    return 0;
}
