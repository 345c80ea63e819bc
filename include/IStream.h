// The classic stream interface that CZvStream presents an ITStream as:
// reference counting first, then the byte operations in slot order.
#pragma once

#include <cstdint>

#include "ISmartUnknown.h"

// A root of its own: its QueryInterface answers a result code.
struct IStream {
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual HRESULT QueryInterface(const GUID* iid, void** out) = 0;
    virtual HRESULT Read(void* buffer, uint32_t count, uint64_t* done) = 0;
    virtual HRESULT Write(const void* buffer, uint32_t count, uint64_t* done) = 0;
    // origin: 0 start, 1 current, 2 end
    virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) = 0;
    virtual HRESULT SetSize(uint64_t size) = 0;
    virtual HRESULT CopyTo(IStream* target, uint64_t count, uint64_t* read, uint64_t* written) = 0;
    virtual HRESULT Commit(uint32_t flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(uint64_t offset, uint64_t count, uint32_t type) = 0;
    virtual HRESULT UnlockRegion(uint64_t offset, uint64_t count, uint32_t type) = 0;
    virtual HRESULT Stat(void* stat, uint32_t flags) = 0;
    virtual HRESULT Clone(IStream** out) = 0;
};
