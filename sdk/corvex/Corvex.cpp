// Stand-in for libcorvex.so: makes the one object the library holds.
#include "common/SdkCommon.h"

ZVSDK_EXPORT HRESULT CreateZORObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_INVALIDARG;
    if (!IsEqualGUID(*classId, CLSID_CorvexObject)) return E_NOINTERFACE;
    return zvsdk::MakeAndQuery<zvsdk::CHeldObject>(classId, out, *classId);
}
