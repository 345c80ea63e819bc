// Stand-in for "module.base" (and "module.corvex"): the objects the library
// takes from the base module.
//
// Test control: zvsdk_base_control(key, value)
//   "live_blocks"   memory-pool blocks allocated and not yet freed (read only)
//   "allocations"   memory-pool allocations made so far (read only)
//   "fail_alloc_at" n > 0: the n-th allocation from now on fails (once)
//   "fail_alloc"    1: every allocation fails
//   "missing"       bit mask of classes CreateZORObject refuses: 1 memory pool
//                   (also read once from ZVSDK_BASE_MISSING)
#include <atomic>
#include <cstdlib>
#include <string>

#include "IBaseModule.h"
#include "common/SdkCommon.h"

namespace {

std::atomic<long> g_liveBlocks{0};
std::atomic<long> g_allocations{0};
std::atomic<long> g_failAllocAt{0};
std::atomic<bool> g_failAlloc{false};
std::atomic<long> g_missing{-1};

long Missing() {
    long mask = g_missing.load();
    if (mask < 0) {
        const char* env = std::getenv("ZVSDK_BASE_MISSING");
        long fromEnv = env != nullptr ? std::strtol(env, nullptr, 0) : 0;
        g_missing.compare_exchange_strong(mask, fromEnv);
        mask = g_missing.load();
    }
    return mask;
}

class CMemoryPool : public Base::CZORObjectImpl<CMemoryPool, Base::empty_locker, Base::default_object_creator<CMemoryPool>>,
                    public IMemoryPool {
public:
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (IsEqualGUID(*iid, CLSID_MemoryPool) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<IMemoryPool*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    void* Alloc(uint64_t size) override {
        ++g_allocations;
        if (g_failAlloc.load()) return nullptr;
        long at = g_failAllocAt.load();
        while (at > 0 && !g_failAllocAt.compare_exchange_weak(at, at - 1)) {
        }
        if (at == 1) return nullptr;
        void* p = std::malloc(size == 0 ? 1 : size);
        if (p != nullptr) ++g_liveBlocks;
        return p;
    }
    bool Free(void* p) override {
        if (p == nullptr) return false;
        std::free(p);
        --g_liveBlocks;
        return true;
    }
};

}  // namespace

ZVSDK_EXPORT HRESULT CreateZORObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_INVALIDARG;
    const long missing = Missing();
    if (IsEqualGUID(*classId, CLSID_MemoryPool)) {
        if (missing & 1) return E_NOINTERFACE;
        return zvsdk::MakeAndQuery<CMemoryPool>(classId, out);
    }
    return E_NOINTERFACE;
}

ZVSDK_EXPORT long zvsdk_base_control(const char* key, long value) {
    if (key == nullptr) return -1;
    const std::string k = key;
    if (k == "live_blocks") return g_liveBlocks.load();
    if (k == "allocations") return g_allocations.load();
    if (k == "fail_alloc_at") return g_failAllocAt.exchange(value);
    if (k == "fail_alloc") return g_failAlloc.exchange(value != 0);
    if (k == "missing") {
        Missing();
        return g_missing.exchange(value);
    }
    return -1;
}
