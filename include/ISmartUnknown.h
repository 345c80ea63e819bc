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
// which never asks for another interface. The scanning engine calls these
// objects with its own convention: QueryInterface takes the 16-byte id by
// value and answers a byte, 1 for yes and 0 for no.
struct IMyUnknown {
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual uint8_t QueryInterface(GUID iid, void** out) = 0;
};
