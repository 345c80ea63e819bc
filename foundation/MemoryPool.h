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
            memory_pool::Instance()->Free(storage);
            throw;
        }
    }
    static void Destroy(T* p) {
        if (p == nullptr) return;
        p->~T();
        memory_pool::Instance()->Free(p);
    }
};

}  // namespace ZORBase
