// The local engine scanner. Being built up: for now it has what the class
// factory needs (construction, reference count, its ids, GetScannerId) and
// every other operation answers E_NOTIMPL.
#pragma once

#include "IZvScanner.h"
#include "foundation/ZORObject.h"

class CYAKScanner : public Base::CZORObjectImpl<CYAKScanner, Base::empty_locker, Base::default_object_creator<CYAKScanner>>,
                    public IZvScanner {
public:
    CYAKScanner() = default;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    HRESULT SetOption(const wchar_t* key, void* value) override;
    HRESULT Reserved4(void*, void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }

    HRESULT Initialize(IConfigNode* config) override;
    HRESULT Uninitialize() override;
    int SetSecurityLevel(int level) override;
    int SetScannerId(int id) override;
    HRESULT Reserved12(bool) override { return E_NOTIMPL; }
    HRESULT Reserved13(int, int) override { return E_NOTIMPL; }
    int PreCreateInstances(int count) override;
    int AcquireInstance(IZvScanInstance** out) override;
    int ReleaseInstance(IZvScanInstance* instance) override;
    HRESULT ReloadVirusLibrary() override;
    HRESULT SetHostObject1(void* object) override;
    HRESULT SetHostObject2(void* object) override;
    int GetScannerId() override { return 2; }
    int GetSecurityLevel() override { return m_securityLevel; }
    HRESULT GetClassIdString(wchar_t* buffer, uint32_t* length) override;
    HRESULT Reserved23(void*) override { return E_NOTIMPL; }
    HRESULT Reserved24(void*) override { return E_NOTIMPL; }

private:
    int m_securityLevel = 5;
};
