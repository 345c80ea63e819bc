// The engine scanner's scan worker: takes host scan items, makes one engine request per item through the
// loader with a fresh callback, runs the high-threat rule, writes result bundles back, and handles
// (repairs or removes) what was found, plain items one by one and packed sub-streams in batches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FileTypeJudge.h"
#include "IZvScanner.h"
#include "enginescan/ScanResult.h"
#include "foundation/ZORObject.h"

class CYAKScanner;
struct IZvScanItem;
struct IZvFileContent;
struct ITStream;

namespace ZvMainEngineKey {
// The host's scan-control object: the scan reads its first 32-bit word at every callback; 2 asks every
// request of the instance to stop.
struct _ZvControlState {
    int32_t state = 0;
};
}  // namespace ZvMainEngineKey

class CYAKScanInstance
    : public Base::CZORObjectImpl<CYAKScanInstance, Base::empty_locker, Base::default_object_creator<CYAKScanInstance>>,
      public IZvScanInstance {
public:
    explicit CYAKScanInstance(CYAKScanner* owner) : m_owner(owner) {}
    ~CYAKScanInstance() override = default;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    // Null key or value: E_INVALIDARG. A decimal option that is not decimal text: E_INVALIDARG, the value
    // stays. Keys that are not the instance's go to the loader: E_NOTIMPL when it does not take them.
    HRESULT SetOption(const wchar_t* key, void* value) override;
    HRESULT Reserved4(void*, void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }

    HRESULT PreScan(IZvScanItem* item, int* action) override;
    // 0 for no items; 2 when at least one item got a detection bundle, else 1; -1 (E_ZV_FAIL) when an
    // item was not scanned in full (each such item is logged and gets no "scanned" state).
    int Scan(IZvScanItem** items, int count) override;
    // 1 for no items; a batch's answer when the first item is a packed sub-stream; else 1 when every item
    // was handled without failure, 0 otherwise (an item whose content cannot be had, and items after a null
    // entry, were not handled).
    int Handle(IZvScanItem** items, int count) override;

    CYAKScanner* GetOwner() const { return m_owner; }
    // The options the requests copy onto their callbacks.
    uint32_t GetPackageLevels() const { return m_packageLevels; }
    uint32_t GetPackageContinue() const { return m_packageContinue; }
    uint32_t GetPackageScanWithHandle() const { return m_packageScanWithHandle; }
    uint32_t GetOnlyRepair() const { return m_onlyRepair; }
    uint32_t GetHandleByPath() const { return m_handleByPath; }
    bool HasControlState() const { return static_cast<bool>(m_controlState); }
    bool HasHandleState() const { return static_cast<bool>(m_handleState); }
    bool HasFileTypeJudge() const { return static_cast<bool>(m_fileTypeJudge); }
    // The owner of one of this class's instances, null for any other object.
    static CYAKScanner* OwnerOf(IZvScanInstance* instance);

    static void ResetResult(ScanResult& result) { ::ResetResult(result); }

    // ---- the request builders: 0 when the loader ran the request, -1 when it refused or failed
    int32_t ScanFile(const wchar_t* path, uint8_t handle, ScanResult* result);
    int32_t ScanMemory(void* context, const void* buffer, uint64_t size, uint8_t handle, ScanResult* result);
    int32_t ScanStream(ITStream* stream, uint8_t handle, ScanResult* result);
    int32_t ScanTyped(ITStream* stream, uint32_t fileType, ScanResult* result);
    int32_t ScanProcess(ITStream* stream, bool moduleMode, ScanResult* result);
    int32_t ScanPackBatch(const std::wstring& containerPath, SubStreamTargetMap* targets);

    void RunHighThreatRule(IZvScanItem* item, ScanResult& result, bool streamTarget, const wchar_t* path);

    // ---- the handling road
    static bool IsBatchHandle(IZvScanItem* item);
    int BatchHandle(IZvScanItem** items, int count);
    int GetAllPackExtaData(IZvScanItem** items, int count, std::wstring* containerPath, PackExtaMap* map);
    static bool GetPathInfo(IASBundle* fileInfo, std::wstring* out);
    int BatchHandlePackSubStream(const std::wstring& containerPath, PackExtaMap* map);
    void ReportSubStreamResults(IZvScanItem* item, ScanResult& result);
    bool CheckRepairedSample(IZvScanItem* item, ScanResult& result, const wchar_t* path);
    static std::wstring GetItemFilePath(IZvScanItem* item);

    // A detection counts when it was found and the owner's security-level list keeps its threat type.
    bool Counts(uint8_t found, uint32_t threatType) const;
    bool Counts(const SubStreamVirusRecord& record) const { return Counts(record.found, record.threatType); }

private:
    // Whether the owner is initialised; when it is not (the instance was kept across its scanner's
    // Uninitialize, or made or acquired after it) each item of the batch is named in the log with
    // `what`, and the engine is not asked.
    bool OwnerReady(IZvScanItem** items, int count, const wchar_t* what) const;
    // Whether items follow the null entry at `at` (the batch ends there, so they are left out); when they
    // do, logs head, their number and tail.
    static bool ItemsLeftAfterNull(IZvScanItem** items, int at, int count, const wchar_t* head, const wchar_t* tail);

    struct FileClass {
        bool typed = false;
        int32_t fileType = -1;
    };
    static FileClass GetFileClass(IZvScanItem* item);
    // The buffer and size of a memory content; a failure for a null buffer
    // with a size, or a negative size.
    static HRESULT MemoryTarget(IZvFileContent* content, void** buffer, uint64_t* size);
    bool ScanOne(IZvScanItem* item, bool* unscanned);
    int32_t HandleOne(IZvScanItem* item);
    // The item's current result is a detection of this scanner (its id and a virus name).
    bool HoldsOwnDetection(IZvScanItem* item) const;
    // After a handling request that found nothing that counts: whether the item is one that this
    // scanner reports all the same (its current result, or the high-threat rule over the record), so
    // that nothing was handled of a detection; logs the failure line.
    bool ReportedButUnhandled(IZvScanItem* item, ScanResult& record, bool streamTarget, const wchar_t* path);
    void ReportSubStreamViruses(IZvScanItem* item, const ScanResult& result);
    void WriteSafeResult(IZvScanItem* item, const ScanResult& result, bool packExtract);
    uint8_t MailPartsWanted() const;
    const int* ControlWord() const;

    CYAKScanner* m_owner = nullptr;
    std::shared_ptr<ZvMainEngineKey::_ZvControlState> m_controlState;
    std::shared_ptr<int> m_handleState;
    std::shared_ptr<FileTypeJudge> m_fileTypeJudge;
    uint32_t m_packageLevels = 0;
    uint32_t m_packageContinue = 0;
    uint32_t m_packageScanWithHandle = 0;
    uint32_t m_onlyRepair = 0;
    uint32_t m_handleByPath = 0;
};
