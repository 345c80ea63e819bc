// The memory pool facade and the pool object creator, against "module.base".
#include <gtest/gtest.h>

#include "foundation/MemoryPool.h"
#include "support/TestSupport.h"

namespace {

using Control = long (*)(const char*, long);

Control BaseControl() { return zvtest::SdkControl<Control>("modules/libbase.so", "zvsdk_base_control"); }

// A minimal object made through the pool creator. Counting is left to CZORObjectBase, so the last
// Release gives the block back to the pool.
struct Pooled : Base::CZORObjectImpl<Pooled, Base::empty_locker, ZORBase::memmory_pool_object_creator<Pooled>>,
                ISmartUnknown {
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (!IsEqualGUID(*iid, IID_ISmartUnknown)) return E_NOINTERFACE;
        *out = static_cast<ISmartUnknown*>(this);
        AddRef();
        return S_OK;
    }
};

// The pool instance is fetched before the first reading, so that setting it up cannot shift the
// count. After that the object adds one live block and its Release takes it away again.
TEST(MemoryPool, ObjectsLiveInThePool) {
    ZORBase::memory_pool* pool = ZORBase::memory_pool::Instance();
    Control control = BaseControl();
    ASSERT_NE(nullptr, control);
    const long live = control("live_blocks", 0);

    ISmartUnknown* object = nullptr;
    ASSERT_EQ(S_OK, Pooled::CreateInstance(&object));
    EXPECT_EQ(live + 1, control("live_blocks", 0));
    object->Release();
    EXPECT_EQ(live, control("live_blocks", 0));

    // Makes the next allocation fail. CreateInstance uses that failure up, so the plain Alloc
    // after it succeeds again.
    control("fail_alloc_at", 1);
    object = nullptr;
    EXPECT_EQ(E_OUTOFMEMORY, Pooled::CreateInstance(&object));
    EXPECT_EQ(nullptr, object);
    void* p = pool->Alloc(16);
    EXPECT_NE(nullptr, p);
    EXPECT_TRUE(pool->Free(p));
    Base::DestroyAllInstances();
}

}  // namespace
