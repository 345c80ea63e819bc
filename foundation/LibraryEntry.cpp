// The library's one exported entry: makes a scanner for its class id.
#include "ISmartUnknown.h"
#include "ZORObject.h"
#include "cloudscan/PLXScanner.h"
#include "enginescan/YAKScanner.h"
#include "foundation/SingleInstance.h"

namespace {

// Called first with a null argument; a place for start-up work, none today.
int EntryHook(void*) { return 0; }

template <class Scanner>
HRESULT TryCreate(const GUID* classId, const GUID& scannerId, void** out) {
    if (!IsEqualGUID(*classId, scannerId)) return E_NOINTERFACE;
    Base::CSmartPtr<ISmartUnknown> object;
    const HRESULT hr = Scanner::CreateInstance(&object);
    if (FAILED(hr)) return hr;
    object->QueryInterface(classId, out);
    return hr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT CreateZORObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_NOINTERFACE;
    // Nothing is made once the library's static teardown has begun.
    if (Base::IsLibraryClosing()) return E_NOINTERFACE;
    try {
        EntryHook(nullptr);
        if (SUCCEEDED(TryCreate<CYAKScanner>(classId, CLSID_YAKScanner, out))) return S_OK;
        if (SUCCEEDED(TryCreate<CPLXScanner>(classId, CLSID_PLXScanner, out))) return S_OK;
    } catch (...) {
        // A scanner constructor that throws must not leave the library.
    }
    return E_NOINTERFACE;
}
