// The engine scanner's scan worker. Being built up: for now it has what the
// scanner and its pool need (construction bound to its owner, the reference
// count, its ids, PreScan) and every other operation answers E_NOTIMPL.
#pragma once

#include <cstdint>
#include <memory>

#include "FileTypeJudge.h"
#include "IZvScanner.h"
#include "foundation/ZORObject.h"

class CYAKScanner;

namespace ZvMainEngineKey {
struct _ZvControlState;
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

    HRESULT SetOption(const wchar_t* key, void* value) override;
    HRESULT Reserved4(void*, void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }

    HRESULT PreScan(IZvScanItem* item, int* action) override;
    int Scan(IZvScanItem** items, int count) override;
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

private:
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
