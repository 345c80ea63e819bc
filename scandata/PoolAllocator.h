// A standard allocator over the memory pool of "module.base", for containers
// whose nodes live in the pool. It throws std::bad_alloc when the pool has no
// storage; containers using it catch that before it reaches an interface.
#pragma once

#include <cstddef>
#include <new>

#include "foundation/MemoryPool.h"

namespace ZORBase {

template <class T>
struct pool_allocator {
    using value_type = T;

    pool_allocator() noexcept = default;
    template <class U>
    pool_allocator(const pool_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = memory_pool::Instance()->Alloc(static_cast<uint64_t>(n * sizeof(T)));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { memory_pool::FreeStorage(p); }

    template <class U>
    bool operator==(const pool_allocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const pool_allocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace ZORBase
