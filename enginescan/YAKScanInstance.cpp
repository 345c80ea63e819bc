// The engine scanner's scan worker (being built up).
#include "YAKScanInstance.h"

#include "scandata/ScannerRules.h"

HRESULT CYAKScanInstance::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, IID_IZvScanInstance) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IZvScanInstance*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

CYAKScanner* CYAKScanInstance::OwnerOf(IZvScanInstance* instance) {
    auto* own = dynamic_cast<CYAKScanInstance*>(instance);
    return own != nullptr ? own->m_owner : nullptr;
}

HRESULT CYAKScanInstance::SetOption(const wchar_t*, void*) { return E_NOTIMPL; }

HRESULT CYAKScanInstance::PreScan(IZvScanItem* item, int* action) {
    try {
        return ScannerRules::PreScanItem(item, action, 0);
    } catch (...) {
        return E_ZV_FAIL;
    }
}

int CYAKScanInstance::Scan(IZvScanItem**, int) { return E_NOTIMPL; }

int CYAKScanInstance::Handle(IZvScanItem**, int) { return E_NOTIMPL; }
