#include "YAKScanner.h"

HRESULT CYAKScanner::QueryInterface(const GUID* iid, void** out) {
    if (IsEqualGUID(*iid, CLSID_YAKScanner) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IZvScanner*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT CYAKScanner::SetOption(const wchar_t*, void*) { return E_NOTIMPL; }
HRESULT CYAKScanner::Initialize(IConfigNode*) { return E_NOTIMPL; }
HRESULT CYAKScanner::Uninitialize() { return E_NOTIMPL; }
int CYAKScanner::SetSecurityLevel(int) { return E_NOTIMPL; }
int CYAKScanner::SetScannerId(int) { return E_NOTIMPL; }
int CYAKScanner::PreCreateInstances(int) { return E_NOTIMPL; }
int CYAKScanner::AcquireInstance(IZvScanInstance**) { return E_NOTIMPL; }
int CYAKScanner::ReleaseInstance(IZvScanInstance*) { return E_NOTIMPL; }
HRESULT CYAKScanner::ReloadVirusLibrary() { return E_NOTIMPL; }
HRESULT CYAKScanner::SetHostObject1(void*) { return E_NOTIMPL; }
HRESULT CYAKScanner::SetHostObject2(void*) { return E_NOTIMPL; }
HRESULT CYAKScanner::GetClassIdString(wchar_t*, uint32_t*) { return E_NOTIMPL; }
