// The two root interfaces of the system's COM-like objects. Both have the same
// three operations in this order: AddRef, Release, QueryInterface.
#pragma once

#include "zvids.h"
#include "zvtypes.h"

struct ISmartUnknown {
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual HRESULT QueryInterface(const GUID* iid, void** out) = 0;
};
ZV_DECLARE_IID(ISmartUnknown, IID_ISmartUnknown)

// Root of the stream and callback interfaces; held by Base::CMyUnknownPtr,
// which never asks for another interface.
struct IMyUnknown {
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual HRESULT QueryInterface(const GUID* iid, void** out) = 0;
};
