// Storage from the memory pool of "module.base": the pool facade, the object
// creator whose objects live in the pool, and pool-backed buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "IBaseModule.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZORObject.h"

namespace ZORBase {

class memory_pool {
public:
    memory_pool();
    ~memory_pool();
    memory_pool(const memory_pool&) = delete;
    memory_pool& operator=(const memory_pool&) = delete;

    static memory_pool* Instance() { return Base::single_instance<memory_pool>::Instance(); }

    // Not zero-filled; null without a pool or when the pool has none.
    void* Alloc(uint64_t size);
    // True without doing anything when there is no pool.
    bool Free(void* p);
    // Gives storage back from a destructor or another place that must not
    // throw. Once the library is closing (its own static teardown has run, the
    // process is ending) the pool is gone: the storage is left to the
    // process's end rather than a pool made again.
    static void FreeStorage(void* p) noexcept {
        if (p == nullptr || Base::IsLibraryClosing()) return;
        try {
            Instance()->Free(p);
        } catch (...) {
        }
    }

private:
    Base::CSmartPtr<IMemoryPool> m_pool;
};

template <class T>
struct memmory_pool_object_creator {
    template <class... Args>
    static T* Create(Args&&... args) {
        void* storage = memory_pool::Instance()->Alloc(sizeof(T));
        if (storage == nullptr) return nullptr;
        try {
            return new (storage) T(std::forward<Args>(args)...);
        } catch (...) {
            memory_pool::FreeStorage(storage);
            throw;
        }
    }
    static void Destroy(T* p) {
        if (p == nullptr) return;
        p->~T();
        memory_pool::FreeStorage(p);
    }
};

// Storage of `size` bytes from the pool (not zero-filled); data is null when
// the pool has none. Given back on destruction.
class CPoolBuffer {
public:
    explicit CPoolBuffer(uint64_t size)
        : m_data(static_cast<uint8_t*>(memory_pool::Instance()->Alloc(size))), m_size(size) {}
    ~CPoolBuffer() {
        memory_pool::FreeStorage(m_data);
        m_data = nullptr;
        m_size = UINT64_MAX;
    }
    CPoolBuffer(const CPoolBuffer&) = delete;
    CPoolBuffer& operator=(const CPoolBuffer&) = delete;

    uint8_t* Get() const { return m_data; }
    uint64_t Size() const { return m_size; }

private:
    uint8_t* m_data;
    uint64_t m_size;
};

// `count` elements of T (char, unsigned char or wchar_t) from the pool. A
// byte length that does not fit 64 bits asks the pool for nothing and leaves
// data null.
template <class T>
class CPoolArray {
public:
    CPoolArray(uint64_t count, bool zeroFill) : m_count(count) {
        if (count > UINT64_MAX / sizeof(T)) return;
        m_byteLength = count * sizeof(T);
        m_data = static_cast<T*>(memory_pool::Instance()->Alloc(m_byteLength));
        if (zeroFill) Zero();
    }
    ~CPoolArray() {
        memory_pool::FreeStorage(m_data);
        m_data = nullptr;
        m_count = UINT64_MAX;
        m_byteLength = UINT64_MAX;
    }
    CPoolArray(const CPoolArray&) = delete;
    CPoolArray& operator=(const CPoolArray&) = delete;

    T* Get() const { return m_data; }
    uint64_t Count() const { return m_count; }
    uint64_t ByteLength() const { return m_byteLength; }
    void Zero() {
        if (m_data != nullptr) std::memset(static_cast<void*>(m_data), 0, m_byteLength);
    }

private:
    T* m_data = nullptr;
    uint64_t m_count;
    uint64_t m_byteLength = 0;
};

}  // namespace ZORBase
