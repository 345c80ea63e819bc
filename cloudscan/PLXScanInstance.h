// The cloud scanner's worker: builds one query bundle per item, sends the
// hash and cloud-rule batches, falls back to the local rules and writes each
// item's verdict (the verdict steps live in PLXVerdict.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "IASBundle.h"
#include "ICloudService.h"
#include "IStream.h"
#include "IZvScanItem.h"
#include "IZvScanner.h"
#include "foundation/ZORObject.h"

class CPLXScanner;
struct CDownExt;

class CPLXScanInstance
    : public Base::CZORObjectImpl<CPLXScanInstance, Base::empty_locker, Base::default_object_creator<CPLXScanInstance>>,
      public IZvScanInstance {
public:
    explicit CPLXScanInstance(CPLXScanner* owner) : m_owner(owner) {}
    ~CPLXScanInstance() override = default;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    HRESULT SetOption(const wchar_t*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved4(void*, void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }

    HRESULT PreScan(IZvScanItem* item, int* action) override;
    int Scan(IZvScanItem** items, int count) override;
    // The cloud scanner repairs nothing.
    int Handle(IZvScanItem**, int) override { return 0; }

    const CPLXScanner* Owner() const { return m_owner; }

    // The autorun gate: whether the item goes to the cloud-rule query with its row JSON.
    bool IsCloudRuleItem(IZvScanItem* item, int32_t* autorunId);
    bool IsCloudRuleItem(IZvScanItem* item) { return IsCloudRuleItem(item, nullptr); }
    // 0 with the bundle; -1 when the item is not to be queried; another
    // failure code when a bundle cannot be had.
    HRESULT BuildQueryBundle(IZvScanItem* item, Base::CSmartPtr<IASBundle>& query, bool& toRuleQuery);
    HRESULT RunBatchQuery(IZvScanItem** items, int count, IASBundleArray* array, bool isRuleQuery,
                          uint32_t& reportCount);

    // The verdict of one answer (PLXVerdict.cpp).
    HRESULT HandleQueryResult(IZvScanItem* item, IASBundle* answer, bool isRuleQuery, bool localFlag, bool& reported);
    bool CheckBlackSign(IZvScanItem* item, int& type);
    bool HasSkipBlackSign(const CDownExt& ext);
    void LogQueryResult(const wchar_t* message, IASBundle* answer, int level);

private:
    void SetNotQueried(IZvScanItem* item);
    // Scan's answer while the owner is not initialised (an instance kept
    // across its scanner's Uninitialize): nothing is queried, each item reads
    // as not queried and is named in the log.
    int ScanWithoutServices(IZvScanItem** items, int count);

    CPLXScanner* m_owner;
    int64_t m_ruleQueryTicks = 0;
    uint32_t m_ruleQueryFiles = 0;
};

// One of the item's bundles (GetFileInfo, GetBaseInfo); a call that answers
// success without a bundle counts as failed (E_PROP_NOTFOUND).
HRESULT GetItemBundle(IZvScanItem* item, HRESULT (IZvScanItem::*get)(IASBundle**), Base::CSmartPtr<IASBundle>& out);
// Reads one wide-text value of the item's file bundle (size query first):
// E_PROP_NOTFOUND without a file bundle, else the bundle's own code.
HRESULT GetItemFileWString(IZvScanItem* item, const char* key, std::wstring& out);
// A sub-level of 128 on an item whose scan type is "autoruns".
bool IsAutorunReportable(IZvScanItem* item, int32_t subLevel);

// Off the scan road: the facts of an item whose content is a stream, into
// `out`. The stream goes to FillFileInfoFromStream as an IStream; any other
// content kind gives -1. `context` is the caller's and is not read.
HRESULT CollectStreamContentInfo(void* context, IZvScanItem* item, IASBundle* out);
// The file facts of a stream into `out`. No fact is read from a stream: -1
// when both are given, E_INVALIDARG otherwise; nothing is written.
HRESULT FillFileInfoFromStream(IStream* stream, IASBundle* out);
