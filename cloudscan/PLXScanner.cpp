#include "PLXScanner.h"

HRESULT CPLXScanner::QueryInterface(const GUID* iid, void** out) {
    if (IsEqualGUID(*iid, CLSID_PLXScanner) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IZvScanner*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT CPLXScanner::SetOption(const wchar_t*, void*) { return E_NOTIMPL; }
HRESULT CPLXScanner::Initialize(IConfigNode*) { return E_NOTIMPL; }
HRESULT CPLXScanner::Uninitialize() { return E_NOTIMPL; }
int CPLXScanner::SetSecurityLevel(int) { return E_NOTIMPL; }
int CPLXScanner::SetScannerId(int id) {
    m_scannerId = id;
    return 0;
}
int CPLXScanner::PreCreateInstances(int) { return E_NOTIMPL; }
int CPLXScanner::AcquireInstance(IZvScanInstance**) { return E_NOTIMPL; }
int CPLXScanner::ReleaseInstance(IZvScanInstance*) { return E_NOTIMPL; }
HRESULT CPLXScanner::ReloadVirusLibrary() { return E_NOTIMPL; }
HRESULT CPLXScanner::SetHostObject1(void*) { return E_NOTIMPL; }
HRESULT CPLXScanner::SetHostObject2(void*) { return E_NOTIMPL; }
HRESULT CPLXScanner::GetClassIdString(wchar_t*, uint32_t*) { return E_NOTIMPL; }
