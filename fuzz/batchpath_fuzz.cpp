// Fuzzes the path builder and the grouping of a sub-stream repair batch of the
// engine scan instance (GetPathInfo, GetAllPackExtaData, IsBatchHandle) over
// file-info bundles whose path values are wide strings made of fuzz bytes,
// with fuzzed types, failing items and a map that may already hold the
// container. The inner paths are checked against a plain model of the path
// rule, the grouping must keep every item exactly once and in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/kit/ScanItemSlots.h"
#include "FuzzSupport.h"
#include "IASBundle.h"
#include "IZvScanItem.h"
#include "enginescan/YAKScanInstance.h"
#include "foundation/ZORObject.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"

namespace {

using zvfuzz::Check;

// The input, read front to back; an exhausted input reads as zeros.
struct Bytes : zvfuzz::ByteReader {
    using ByteReader::ByteReader;
    // A length byte (at most 31 units), then that many 16-bit units; a unit
    // below 0x100 with its high byte 0xFF stands for one of the separators
    // and the dot, so that paths of parts are common.
    std::wstring Wide() {
        const size_t n = Byte() & 31;
        std::wstring out;
        while (out.size() < n && !Empty()) {
            const uint32_t low = Byte();
            const uint32_t high = Byte();
            if (high == 0xFF) {
                static const wchar_t kParts[] = {L'/', L'\\', L'.', L'a', L':', L'\0', L'b', L'/'};
                out += kParts[low & 7];
            } else {
                out += static_cast<wchar_t>(low | (high << 8));
            }
        }
        return out;
    }
};

std::wstring UpToNul(const std::wstring& s) { return s.substr(0, s.find(L'\0')); }

// A host item with a file-info bundle and a result bundle.
class CBatchItem
    : public Base::CZORObjectImpl<CBatchItem, Base::empty_locker, Base::default_object_creator<CBatchItem>>,
      public IZvScanItem {
public:
    enum class Hand { Bundle, Fail, NullSuccess };
    Hand infoHand = Hand::Bundle;
    Hand resultHand = Hand::Bundle;
    uint32_t id = 0;
    Base::CSmartPtr<IASBundle> info;
    Base::CSmartPtr<IASBundle> result;

    CBatchItem() {
        CreateBundle(&info);
        CreateBundle(&result);
    }
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT GetScanType(wchar_t*, int*) override { return E_NOTIMPL; }
    HRESULT GetBaseInfo(IASBundle**) override { return E_NOTIMPL; }
    HRESULT GetFileInfo(IASBundle** out) override { return HandOut(infoHand, info, out); }
    HRESULT GetResultInfo(IASBundle** out) override { return HandOut(resultHand, result, out); }
    HRESULT OnRuleQueryDone() override { return S_OK; }
    uint32_t GetItemId() override { return id; }
    int IsSkipped() override { return 0; }
    HRESULT GetContent(IZvFileContent**) override { return E_NOTIMPL; }
    HRESULT SetContent(IZvFileContent*) override {
        Check(false);  // the grouping hands no content over
        return E_NOTIMPL;
    }
    HRESULT SetScanState(int) override { return S_OK; }
    HRESULT SetLevelInfo(IASBundle*) override { return S_OK; }
    HRESULT SetThreatResult(IASBundle*) override { return S_OK; }
    HRESULT AddScanResult(uint32_t, IASBundle*) override { return S_OK; }
    HRESULT AddSubStreamResult(IASBundle*) override { return S_OK; }
    ZV_SCAN_ITEM_UNUSED_SLOTS

private:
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

// One item as the model sees it.
struct ItemModel {
    bool null = false;
    bool infoAvailable = true;
    std::wstring filePath;  // as wide values read back (a value of another type reads as empty)
    std::wstring subZipPath;
    std::wstring subPath;
    bool packExtract = false;
    bool batch = false;
    bool own = false;
};

// The path rule: file path, then the sub-zip path when there is one, then
// the sub path, joined by '\', every '/' turned into '\'.
bool ModelPath(const ItemModel& m, std::wstring* out) {
    if (m.filePath.empty() || m.subPath.empty()) return false;
    std::wstring joined = m.filePath + L"\\";
    if (!m.subZipPath.empty()) joined += m.subZipPath + L"\\";
    joined += m.subPath;
    for (wchar_t& c : joined) {
        if (c == L'/') c = L'\\';
    }
    *out = joined;
    return true;
}

// Writes one path value of a fuzzed type; answers what a wide read gives back.
std::wstring WriteValue(IASBundle* bundle, const char* key, uint8_t how, const std::vector<std::wstring>& pool,
                        Bytes& in) {
    const uint8_t choice = how & 7;
    const std::wstring value = choice < pool.size() ? pool[choice] : in.Wide();
    switch ((how >> 3) & 3) {
        case 0:
            return std::wstring();  // absent
        case 1:
            bundle->SetWString(key, value.c_str());
            return UpToNul(value);
        case 2: {
            std::string narrow;
            for (wchar_t c : UpToNul(value)) narrow += static_cast<char>((c & 0x7F) != 0 ? (c & 0x7F) : 'x');
            bundle->SetString(key, narrow.c_str());  // another type: reads as empty
            return std::wstring();
        }
        default:
            bundle->SetInt32(key, static_cast<int32_t>(value.size()));
            return std::wstring();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in{data, size};
    // Shared values, so that items often name the same container or inner path.
    std::vector<std::wstring> pool = {L"D:/x.rar", L"c.zip", L"a/b", L""};
    for (int i = 0; i < 3; ++i) pool.push_back(in.Wide());

    const uint8_t head = in.Byte();
    const int count = 1 + (head & 7);
    std::vector<Base::CSmartPtr<CBatchItem>> held;
    std::vector<IZvScanItem*> items;
    std::vector<ItemModel> models;
    for (int i = 0; i < count; ++i) {
        ItemModel m;
        const uint8_t flags = in.Byte();
        if ((flags & 0xE0) == 0xE0) {
            m.null = true;
            m.infoAvailable = false;
            items.push_back(nullptr);
            models.push_back(m);
            continue;
        }
        Base::CSmartPtr<CBatchItem> item;
        item = new CBatchItem();
        item->id = 100 + static_cast<uint32_t>(i);
        static const CBatchItem::Hand kHands[] = {CBatchItem::Hand::Bundle, CBatchItem::Hand::Bundle,
                                                  CBatchItem::Hand::Fail, CBatchItem::Hand::NullSuccess};
        item->infoHand = (flags & 0x80) != 0 ? kHands[flags & 3] : CBatchItem::Hand::Bundle;
        item->resultHand = kHands[(flags >> 2) & 3];
        m.infoAvailable = item->infoHand == CBatchItem::Hand::Bundle;
        IASBundle* info = item->info.Get();
        m.filePath = WriteValue(info, "file_path", in.Byte(), pool, in);
        m.subZipPath = WriteValue(info, "file_subzippath", in.Byte(), pool, in);
        m.subPath = WriteValue(info, "file_subpath", in.Byte(), pool, in);
        const uint8_t marks = in.Byte();
        switch (marks & 3) {
            case 0: break;
            case 1: info->SetInt32("file_ispackextract", 1); m.packExtract = true; break;
            case 2: info->SetInt32("file_ispackextract", 0); break;
            default: info->SetInt64("file_ispackextract", 1); break;  // another type reads as 0
        }
        switch ((marks >> 2) & 3) {
            case 0: break;
            case 1: info->SetInt32("batchhandle_batchnum", 3); m.batch = true; break;
            case 2: info->SetInt32("batchhandle_batchnum", 0); break;
            default: info->SetWString("batchhandle_batchnum", L"3"); break;
        }
        const int32_t scannerIds[] = {0, 2, 1, -2};
        const int32_t scanner = scannerIds[(marks >> 4) & 3];
        if (scanner != 0) item->result->SetInt32("scanner_id", scanner);
        m.own = item->resultHand == CBatchItem::Hand::Bundle && scanner == 2;
        held.push_back(item);
        items.push_back(item.Get());
        models.push_back(m);
    }

    // The path rule, item by item; no bundle reads as one without values.
    std::wstring none;
    Check(!CYAKScanInstance::GetPathInfo(nullptr, &none));
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i] == nullptr) continue;
        Check(CYAKScanInstance::IsBatchHandle(items[i]) == (models[i].infoAvailable && models[i].batch));
        std::wstring expected;
        const bool ok = ModelPath(models[i], &expected);
        std::wstring out;
        Check(CYAKScanInstance::GetPathInfo(static_cast<CBatchItem*>(items[i])->info.Get(), &out) == ok);
        if (ok) {
            Check(out == expected);
            Check(out.find(L'/') == std::wstring::npos);
        }
    }

    // The grouping, into a map that may already hold an entry.
    PackExtaMap map;
    const uint8_t prefill = in.Byte();
    std::wstring prefilledKey;
    if ((prefill & 1) != 0) {
        prefilledKey = UpToNul(pool[(prefill >> 1) % pool.size()]);
        _PackExtaItem old;
        old.index = 999;
        map[prefilledKey].push_back(old);
    }
    Base::CSmartPtr<CYAKScanInstance> instance;
    instance = new CYAKScanInstance(nullptr);
    std::wstring container = L"untouched";
    const int answer = instance->GetAllPackExtaData(items.data(), count, &container, &map);

    bool modelOk = true;
    std::vector<std::wstring> inner(items.size());
    for (size_t i = 0; i < items.size() && modelOk; ++i) {
        const ItemModel& m = models[i];
        modelOk = !m.null && m.infoAvailable && m.packExtract && ModelPath(m, &inner[i]);
    }
    Check(answer == (modelOk ? 1 : 0));
    if (!modelOk) {
        // A failed batch leaves the map as it was.
        Check(map.size() == ((prefill & 1) != 0 ? 1u : 0u));
        if ((prefill & 1) != 0) Check(map[prefilledKey].size() == 1 && map[prefilledKey][0].index == 999);
        return 0;
    }
    // One container: the last item's file path.
    Check(container == models.back().filePath);
    Check(map.count(container) == 1);
    const bool kept = (prefill & 1) != 0 && prefilledKey == container;
    Check(map.size() == ((prefill & 1) != 0 && !kept ? 2u : 1u));
    const std::vector<_PackExtaItem>& group = map[container];
    if (kept) {
        Check(group.size() == 1 && group[0].index == 999);
        return 0;
    }
    // Every item exactly once, in order, with its own facts and a fresh result.
    Check(group.size() == items.size());
    for (size_t i = 0; i < group.size(); ++i) {
        const _PackExtaItem& e = group[i];
        Check(e.index == i);
        Check(e.item == items[i]);
        Check(e.itemId == 100 + i);
        Check(e.innerPath == inner[i]);
        Check(e.ownDetection == models[i].own);
        Check(e.result && e.result.use_count() == 1);
        Check(e.result->handleResult == 1 && e.result->found == 0 && !e.result->keptStream);
        for (size_t k = 0; k < i; ++k) Check(group[k].result != e.result);
    }
    return 0;
}
