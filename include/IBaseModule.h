// Interfaces of the objects that "module.base" and "module.corvex" make.
// Operations follow AddRef, Release and QueryInterface in slot order;
// slots the library never calls keep their place as Unused*.
#pragma once

#include "ISiblingLibs.h"
#include "ISmartUnknown.h"

struct IMemoryPool : ISmartUnknown {
    virtual void* Alloc(uint64_t size) = 0;
    virtual bool Free(void* p) = 0;
};
ZV_DECLARE_IID(IMemoryPool, CLSID_MemoryPool)
