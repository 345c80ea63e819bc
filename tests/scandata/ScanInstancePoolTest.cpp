// The scan-instance pool over a test scanner, and the shared scanner rules.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/ModuleLoader.h"
#include "foundation/ScanInstancePool.h"
#include "host/kit/HostScanItem.h"
#include "scandata/ScannerRules.h"
#include "support/TestSupport.h"

namespace {

// Tests a pool of reference-counted scan instances by deriving a small scanner from the pool
// template and giving it instances that do no scanning. The scanner supplies the creation and
// ownership hooks, and a global count of live instances shows whether references leak or are
// dropped too early. Acquire passes the pool's reference to the caller; Release makes the pool
// take a new one, so a caller still has to drop its own afterwards. The last test checks the
// answers scanners share for batches and pre-scan decisions.
class TestScanner;
// Constructions minus destructions over all scanners. It must be back at zero when a test ends, so
// a leak in one test would also upset the counts of the next.
std::atomic<int> g_liveInstances{0};

class TestInstance : public Base::CZORObjectImpl<TestInstance, Base::empty_locker, Base::default_object_creator<TestInstance>>,
                     public IZvScanInstance {
public:
    // The owner is a bare pointer without a reference; it serves as an identity to compare.
    explicit TestInstance(TestScanner* owner) : m_owner(owner) { ++g_liveInstances; }
    ~TestInstance() override { --g_liveInstances; }

    // Interface calls are forwarded to the one count in the object base, so references taken
    // through either side keep the same object alive.
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        // An unknown id leaves `out` unwritten.
        if (!IsEqualGUID(*iid, IID_IZvScanInstance) && !IsEqualGUID(*iid, IID_ISmartUnknown)) return E_NOINTERFACE;
        *out = static_cast<IZvScanInstance*>(this);
        // The pointer handed out carries its own reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    HRESULT SetOption(const wchar_t*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved4(void*, void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT PreScan(IZvScanItem*, int*) override { return E_NOTIMPL; }
    int Scan(IZvScanItem**, int) override { return 0; }
    int Handle(IZvScanItem**, int) override { return 0; }

    TestScanner* Owner() const { return m_owner; }

private:
    TestScanner* m_owner;
};

class TestScanner : public TemplateScanInstanceManager<TestScanner> {
public:
    // n > 0: the n-th instance made from now on cannot be made.
    int failAt = 0;

    static Base::CSmartPtr<IZvScanInstance> CreateScanInstance(TestScanner* owner) {
        Base::CSmartPtr<IZvScanInstance> instance;
        // Counts down once per call. With failAt at 2, the first call lowers it to 1 and goes on,
        // the second reaches 0 and returns an empty pointer; at 0 the countdown is off again.
        if (owner->failAt > 0 && --owner->failAt == 0) return instance;
        Base::CSmartPtr<ISmartUnknown> unknown;
        if (FAILED(TestInstance::CreateInstance(&unknown, owner))) return instance;
        // The query takes the reference that `instance` keeps, while `unknown` gives up the
        // creation reference on return. One reference is left, which is why a caller's Release
        // after Acquire can reach 0.
        unknown->QueryInterface(&IID_IZvScanInstance, reinterpret_cast<void**>(&instance));
        return instance;
    }
    static const TestScanner* GetInstanceOwner(IZvScanInstance* instance) {
        // An implementation of another class yields null, which matches no scanner's address.
        auto* own = dynamic_cast<TestInstance*>(instance);
        return own != nullptr ? own->Owner() : nullptr;
    }
};

struct ScanInstancePool : ::testing::Test {
    // Clear drops the idle references first, so a count above zero means that the test itself kept
    // one.
    void TearDown() override {
        scanner.Clear();
        EXPECT_EQ(0, g_liveInstances.load());
    }
    // Takes everything idle out (references in `out`), then gives it back in reverse.
    std::vector<IZvScanInstance*> Drain() {
        std::vector<IZvScanInstance*> out;
        IZvScanInstance* p = nullptr;
        while (scanner.Acquire(&p) == ZV_ACQUIRE_OK) out.push_back(p);
        // The pool is last in, first out: taking A then B and returning B then A puts A on top
        // again, so two drains can be compared element by element.
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
            // The pool must take its reference before the caller's is dropped; the other way
            // round, the instance could be destroyed on its way back. The pointers returned by
            // Drain are therefore borrowed from the pool.
            scanner.Release(*it);
            (*it)->Release();
        }
        return out;
    }
    TestScanner scanner;
};

TEST_F(ScanInstancePool, FillAndEmpty) {
    // A marker address that is never dereferenced; it shows that an empty Acquire leaves the
    // output alone.
    IZvScanInstance* out = reinterpret_cast<IZvScanInstance*>(0x1);
    EXPECT_EQ(ZV_ACQUIRE_EMPTY, scanner.Acquire(&out));
    EXPECT_EQ(reinterpret_cast<IZvScanInstance*>(0x1), out);

    ASSERT_EQ(0, scanner.CreateInstances(&scanner, 3));
    std::vector<IZvScanInstance*> taken;
    for (int i = 0; i < 3; ++i) {
        IZvScanInstance* p = nullptr;
        EXPECT_EQ(ZV_ACQUIRE_OK, scanner.Acquire(&p));
        taken.push_back(p);
    }
    EXPECT_EQ(ZV_ACQUIRE_EMPTY, scanner.Acquire(&out));
    for (IZvScanInstance* p : taken) EXPECT_EQ(0u, p->Release());  // the pool's reference passed on
    EXPECT_EQ(0, g_liveInstances.load());

    // Zero is a valid request that leaves nothing idle, while a negative count is an error.
    EXPECT_EQ(0, scanner.CreateInstances(&scanner, 0));
    EXPECT_EQ(ZV_ACQUIRE_EMPTY, scanner.Acquire(&out));
    EXPECT_EQ(-1, scanner.CreateInstances(&scanner, -2));
}

TEST_F(ScanInstancePool, RefillReplacesIdleInstances) {
    ASSERT_EQ(0, scanner.CreateInstances(&scanner, 2));
    const std::vector<IZvScanInstance*> old = Drain();
    ASSERT_EQ(0, scanner.CreateInstances(&scanner, 2));
    EXPECT_EQ(2, g_liveInstances.load());  // the older two were released
    const std::vector<IZvScanInstance*> fresh = Drain();
    EXPECT_EQ(2u, fresh.size());
    EXPECT_EQ(2u, scanner.IdleCount());
}

TEST_F(ScanInstancePool, FailedCreationLeavesPoolAsItWasAndLogsOnce) {
    using Control = long (*)(const char*, long);
    using LineReader = long (*)(long, char*, long);
    CModuleObjectCreator base(L"module.base");
    auto control = zvtest::SdkControl<Control>("modules/libbase.so", "zvsdk_base_control");
    auto line = zvtest::SdkControl<LineReader>("modules/libbase.so", "zvsdk_base_log_line");
    ASSERT_NE(nullptr, control);
    ASSERT_NE(nullptr, line);

    ASSERT_EQ(0, scanner.CreateInstances(&scanner, 2));
    const std::vector<IZvScanInstance*> before = Drain();
    // Cleared after the successful fill, so the count below covers the failing call alone.
    control("log_clear", 0);
    // One of the three new instances is made before the failure, so there is something to roll
    // back.
    scanner.failAt = 2;
    EXPECT_EQ(-1, scanner.CreateInstances(&scanner, 3));
    EXPECT_EQ(2, g_liveInstances.load());  // the first new one was released
    const std::vector<IZvScanInstance*> after = Drain();
    // Equal pointers in equal order: the old instances were neither replaced nor shuffled.
    EXPECT_EQ(before, after);

    ASSERT_EQ(1, control("log_count", 0));
    char text[256] = {};
    // The length is in UTF-8 bytes: seven characters of three bytes make 21, and with 12 letters,
    // a space and the newline that is 35.
    EXPECT_EQ(35, line(0, text, sizeof(text)));
    EXPECT_STREQ("错误，创建ScanInstance 失败\n", text);
}

TEST_F(ScanInstancePool, LastInFirstOutAndClear) {
    ASSERT_EQ(0, scanner.CreateInstances(&scanner, 2));
    IZvScanInstance* x = nullptr;
    ASSERT_EQ(ZV_ACQUIRE_OK, scanner.Acquire(&x));
    EXPECT_EQ(0, scanner.Release(x));
    IZvScanInstance* again = nullptr;
    // x still has its first reference, so after this call the instance counts two until one is
    // dropped below.
    ASSERT_EQ(ZV_ACQUIRE_OK, scanner.Acquire(&again));
    EXPECT_EQ(x, again);
    again->Release();  // the reference of the second Acquire

    scanner.Clear();
    IZvScanInstance* none = nullptr;
    EXPECT_EQ(ZV_ACQUIRE_EMPTY, scanner.Acquire(&none));
    EXPECT_EQ(1, g_liveInstances.load());  // only x, still with its user
    // An instance that was out during Clear can still be given back later.
    EXPECT_EQ(0, scanner.Release(x));
    x->Release();
    ASSERT_EQ(ZV_ACQUIRE_OK, scanner.Acquire(&none));
    EXPECT_EQ(x, none);
    none->Release();
}

TEST_F(ScanInstancePool, RefusesWhatItShouldNotTakeBack) {
    ASSERT_EQ(0, scanner.CreateInstances(&scanner, 1));
    // A null output is answered as empty, and the idle instance must not be lost over it.
    EXPECT_EQ(ZV_ACQUIRE_EMPTY, scanner.Acquire(nullptr));
    EXPECT_EQ(1u, scanner.IdleCount());
    EXPECT_EQ(-1, scanner.Release(nullptr));

    IZvScanInstance* x = nullptr;
    ASSERT_EQ(ZV_ACQUIRE_OK, scanner.Acquire(&x));
    EXPECT_EQ(0, scanner.Release(x));
    // Taking it twice would let two callers acquire the same instance.
    EXPECT_EQ(-1, scanner.Release(x));  // already idle
    EXPECT_EQ(1u, scanner.IdleCount());

    TestScanner other;
    ASSERT_EQ(0, other.CreateInstances(&other, 1));
    IZvScanInstance* foreign = nullptr;
    ASSERT_EQ(ZV_ACQUIRE_OK, other.Acquire(&foreign));
    // The instance is valid but its owner is `other`, so this pool must refuse it.
    EXPECT_EQ(-1, scanner.Release(foreign));
    EXPECT_EQ(1u, scanner.IdleCount());
    foreign->Release();
    x->Release();
}

TEST_F(ScanInstancePool, ManyThreadsAcquireAndRelease) {
    constexpr int kInstances = 4;
    ASSERT_EQ(0, scanner.CreateInstances(&scanner, kInstances));
    std::atomic<int> inUse{0};
    std::atomic<int> overuse{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                IZvScanInstance* p = nullptr;
                // Eight threads share four instances, so finding none idle is normal and the round
                // is skipped.
                if (scanner.Acquire(&p) != ZV_ACQUIRE_OK) continue;
                // The count rises after Acquire and falls before Release, so it never exceeds the
                // number really out; a fifth means one was handed out twice.
                if (++inUse > kInstances) ++overuse;
                --inUse;
                if (scanner.Release(p) != 0) ++overuse;
                p->Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, overuse.load());
    EXPECT_EQ(static_cast<size_t>(kInstances), scanner.IdleCount());
    EXPECT_EQ(kInstances, g_liveInstances.load());
}

TEST(ScannerRules, SharedAnswers) {
    auto item = hostkit::CHostScanItem::Create();
    IZvScanItem* items[] = {item.Get()};
    // A null array is empty whatever its count, and so is any count below one.
    EXPECT_TRUE(ScannerRules::IsEmptyBatch(nullptr, 1));
    EXPECT_TRUE(ScannerRules::IsEmptyBatch(items, 0));
    EXPECT_TRUE(ScannerRules::IsEmptyBatch(items, -3));
    EXPECT_FALSE(ScannerRules::IsEmptyBatch(items, 1));
    EXPECT_EQ(2, ScannerRules::ScanAnswer(true));
    EXPECT_EQ(1, ScannerRules::ScanAnswer(false));

    int action = -1;
    EXPECT_EQ(E_INVALIDARG, ScannerRules::PreScanItem(nullptr, &action, 1));
    EXPECT_EQ(E_INVALIDARG, ScannerRules::PreScanItem(item.Get(), nullptr, 1));
    EXPECT_EQ(S_OK, ScannerRules::PreScanItem(item.Get(), &action, 1));
    EXPECT_EQ(1, action);
    // The skip mark alone turns the action from 1 into 2; the result code stays S_OK.
    item->SetSkipped(1);
    EXPECT_EQ(S_OK, ScannerRules::PreScanItem(item.Get(), &action, 1));
    EXPECT_EQ(2, action);
    EXPECT_EQ(0u, item->CallCount("GetFileInfo"));  // a skipped item's bundles are not touched
}

}  // namespace
