// The host's scan item: it records every call made on it, holds persistent,
// writable file-info, base-info and result-info bundles, names its target by
// an IZvFileContent and keeps whatever the scanners hand back.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IASBundle.h"
#include "IZvFileContent.h"
#include "IZvScanItem.h"
#include "foundation/ZORObject.h"

namespace hostkit {

// Acts as the meeting point between host and scanners: the host fills in the scan type, id, skip
// flag, target and bundles, scanners read them through IZvScanItem and deliver results, and the
// host then collects those results. Slots named Unused log their name and answer E_NOTIMPL, so a
// scanner that reaches one leaves a trace in Calls. One mutex guards the call log, the settings
// and the results. The host's accessors and setters log nothing, which keeps the log to what came
// in through the interface.
class CHostScanItem : public Base::CZORObjectImpl<CHostScanItem, Base::empty_locker,
                                                  Base::default_object_creator<CHostScanItem>>,
                      public IZvScanItem {
public:
    CHostScanItem();
    ~CHostScanItem() override = default;

    // A new item with one reference; its bundles are empty host bundles.
    static Base::CSmartPtr<CHostScanItem> Create();
    // An item whose target is the file and whose "file_path" names it.
    static Base::CSmartPtr<CHostScanItem> ForFile(const std::wstring& path);

    // Forwards to the object base so that interface pointers and CSmartPtr<CHostScanItem> share
    // one count. Reference counting is not logged.
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    HRESULT GetScanType(wchar_t* buffer, int* length) override;
    HRESULT Unused4() override { return Unused("Unused4"); }
    HRESULT GetBaseInfo(IASBundle** out) override;
    HRESULT GetFileInfo(IASBundle** out) override;
    HRESULT Unused7() override { return Unused("Unused7"); }
    HRESULT Unused8() override { return Unused("Unused8"); }
    HRESULT GetResultInfo(IASBundle** out) override;
    HRESULT Unused10() override { return Unused("Unused10"); }
    HRESULT OnRuleQueryDone() override;
    HRESULT Unused12() override { return Unused("Unused12"); }
    uint32_t GetItemId() override;
    HRESULT Unused14() override { return Unused("Unused14"); }
    HRESULT Unused15() override { return Unused("Unused15"); }
    HRESULT Unused16() override { return Unused("Unused16"); }
    int IsSkipped() override;
    HRESULT Unused18() override { return Unused("Unused18"); }
    HRESULT Unused19() override { return Unused("Unused19"); }
    HRESULT GetContent(IZvFileContent** out) override;
    HRESULT SetContent(IZvFileContent* content) override;
    HRESULT Unused22() override { return Unused("Unused22"); }
    HRESULT SetScanState(int state) override;
    HRESULT SetLevelInfo(IASBundle* levels) override;
    HRESULT Unused25() override { return Unused("Unused25"); }
    HRESULT Unused26() override { return Unused("Unused26"); }
    HRESULT Unused27() override { return Unused("Unused27"); }
    HRESULT SetThreatResult(IASBundle* result) override;
    HRESULT AddScanResult(uint32_t scannerId, IASBundle* result) override;
    HRESULT AddSubStreamResult(IASBundle* result) override;

    // What the host sets up.
    IASBundle* FileInfo() const { return m_fileInfo.Get(); }
    // Unlike GetBaseInfo, this adds no reference and logs no call; the raw pointer is good only
    // while the item lives, unless the caller takes a reference of its own.
    IASBundle* BaseInfo() const { return m_baseInfo.Get(); }
    IASBundle* ResultInfo() const { return m_resultInfo.Get(); }
    void SetScanTypeText(const std::wstring& type);
    // The setters may be called while another thread reads, since they take the mutex, but set
    // them before a scan if the scanner is to see one consistent item: each value is locked
    // separately.
    void SetItemId(uint32_t id);
    void SetSkipped(int skipped);
    void SetTarget(IZvFileContent* content);

    // What the scanners did, in call order (operation names).
    std::vector<std::string> Calls() const;
    // Counts the Unused slots as well, under names such as "Unused4".
    size_t CallCount(const std::string& operation) const;

    // What the scanners handed back.
    struct ScanResultEntry {
        // Stored just as the scanner passed it; it is not checked, and the same id may occur in
        // several entries.
        uint32_t scannerId;
        Base::CSmartPtr<IASBundle> bundle;
    };
    Base::CSmartPtr<IASBundle> LevelInfo() const;
    std::vector<Base::CSmartPtr<IASBundle>> ThreatResults() const;
    std::vector<ScanResultEntry> ScanResults() const;
    std::vector<Base::CSmartPtr<IASBundle>> SubStreamResults() const;
    // Empty until a scanner calls SetContent.
    Base::CSmartPtr<IZvFileContent> RepairedContent() const;
    int ScanState() const;

private:
    // Const because it changes only the mutable log. It takes m_mutex itself, so never call it
    // with that mutex held.
    void Record(const char* operation) const;
    HRESULT Unused(const char* operation) {
        Record(operation);
        return E_NOTIMPL;
    }
    // Static, so it cannot reach m_mutex or the log; callers do their own logging.
    static HRESULT HandOut(const Base::CSmartPtr<IASBundle>& bundle, IASBundle** out);

    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
    // These three bundles are assigned only in the constructor, which is why FileInfo and its
    // siblings read them without the lock.
    Base::CSmartPtr<IASBundle> m_fileInfo;
    Base::CSmartPtr<IASBundle> m_baseInfo;
    Base::CSmartPtr<IASBundle> m_resultInfo;
    // The type a scanner sees unless the host calls SetScanTypeText.
    std::wstring m_scanType = L"diskfile";
    uint32_t m_itemId = 0;
    int m_skipped = 0;
    Base::CSmartPtr<IZvFileContent> m_target;
    Base::CSmartPtr<IZvFileContent> m_repaired;
    // Stays 0 until SetScanState, so a reader cannot tell an explicit 0 from no call except
    // through CallCount("SetScanState").
    int m_scanState = 0;
    Base::CSmartPtr<IASBundle> m_levelInfo;
    // Kept in the order of arrival, with no merging of duplicates.
    std::vector<Base::CSmartPtr<IASBundle>> m_threatResults;
    std::vector<ScanResultEntry> m_scanResults;
    std::vector<Base::CSmartPtr<IASBundle>> m_subStreamResults;
};

}  // namespace hostkit
