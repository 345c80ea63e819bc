// Reaches the stand-in memory pool's control surface for the scan-data tests.
#pragma once

#include "foundation/MemoryPool.h"
#include "support/TestSupport.h"

namespace zvtest {

using BaseControlFn = long (*)(const char*, long);

// Makes sure the pool singleton (and with it libbase.so) is loaded first.
inline BaseControlFn BaseControl() {
    ZORBase::memory_pool::Instance();
    return SdkControl<BaseControlFn>("modules/libbase.so", "zvsdk_base_control");
}

inline long LiveBlocks() {
    BaseControlFn control = BaseControl();
    return control != nullptr ? control("live_blocks", 0) : -1;
}

// Refuses the n-th pool allocation from now on for the life of the guard.
class FailAllocAt {
public:
    explicit FailAllocAt(long n) : m_control(BaseControl()) {
        if (m_control != nullptr) m_control("fail_alloc_at", n);
    }
    ~FailAllocAt() {
        if (m_control != nullptr) m_control("fail_alloc_at", 0);
    }
    FailAllocAt(const FailAllocAt&) = delete;
    FailAllocAt& operator=(const FailAllocAt&) = delete;

private:
    BaseControlFn m_control;
};

}  // namespace zvtest
