// The COM-like object framework: result codes, creation, reference counts,
// QueryInterface rules, the two smart pointers, the lock guard, and the slots
// that the interfaces' placeholders keep.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IASBundle.h"
#include "IAVUtils.h"
#include "IBaseModule.h"
#include "ICloudService.h"
#include "IConfigNode.h"
#include "IYAKEngine.h"
#include "IZvFileContent.h"
#include "IZvScanItem.h"
#include "IZvScanner.h"
#include "foundation/ZORObject.h"

namespace {

// {11111111-2222-3333-4444-555555555555}
constexpr GUID IID_ITestThing = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// {11111111-2222-3333-4444-555555555556}
constexpr GUID IID_ITestOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};

// The ids of the two test interfaces differ in their last byte alone, 0x55 against 0x56, so a
// comparison that stopped short of the whole GUID would let a query for one be answered as the
// other.
struct ITestThing : ISmartUnknown {
    virtual int Value() = 0;
};
struct ITestOther : ISmartUnknown {
    virtual int Other() = 0;
};

// Every CThing writes here, in whichever test it dies, so a test that checks the journal has to
// clear it first.
std::vector<std::string> g_journal;

// CThing joins the counting base with an interface that has no code of its own. AddRef and Release
// must therefore be forwarded, so that calls through an ITestThing pointer reach the one counter
// in CZORObjectBase.
class CThing : public Base::CZORObjectImpl<CThing, Base::empty_locker, Base::default_object_creator<CThing>>,
               public ITestThing {
public:
    // With failQuery set, the object is built normally but refuses every query, which is how a
    // test makes CreateInstance fail after construction.
    explicit CThing(int value = 7, bool failQuery = false) : m_value(value), m_failQuery(failQuery) {}
    ~CThing() { g_journal.push_back("destroyed"); }
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    // A miss writes neither *out nor the count. On a hit the cast to ITestThing* comes before the
    // conversion to void*: the class has two bases, so the address of the whole object need not be
    // that of the interface part.
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (!m_failQuery && (IsEqualGUID(*iid, IID_ITestThing) || IsEqualGUID(*iid, IID_ISmartUnknown))) {
            *out = static_cast<ITestThing*>(this);
            // This reference belongs to whoever receives *out, and that caller must release it.
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // The last Release runs this before the destructor. A creation that fails does not, so the
    // journal tells the two ends apart.
    void OnFinalRelease() override { g_journal.push_back("final"); }
    int Value() override { return m_value; }

private:
    int m_value;
    bool m_failQuery;
};

class CNeverMade;
// A creator that answers null drives CreateInstance into its out-of-memory branch without using up
// any memory. Destroy can stay empty because there is never an object to free.
struct NullCreator {
    static CNeverMade* Create() { return nullptr; }
    static void Destroy(CNeverMade*) {}
};
class CNeverMade : public Base::CZORObjectImpl<CNeverMade, Base::empty_locker, NullCreator>, public ISmartUnknown {
public:
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
};

}  // namespace

// The id is tied to the type at global scope, so the unnamed namespace closes before these lines
// and opens again after them. Code that knows only the interface type, such as the converting
// constructor of CSmartPtr, needs this tie to know which id to ask for.
ZV_DECLARE_IID(ITestThing, IID_ITestThing)
ZV_DECLARE_IID(ITestOther, IID_ITestOther)

namespace {

// CreateInstance hands out an ISmartUnknown, and the second pointer queries it for ITestThing. The
// count goes from 1 to 2 and falls back to 1 when the first pointer leaves scope, so callers start
// with the only reference.
Base::CSmartPtr<ITestThing> MakeThing(int value = 7) {
    Base::CSmartPtr<ISmartUnknown> unknown;
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one.
    EXPECT_EQ(S_OK, CThing::CreateInstance(&unknown, value));
    Base::CSmartPtr<ITestThing> thing(unknown);
    return thing;
}

// Reads the count through the result of Release: a count of 1 goes to 2 and back, and 1 is
// returned. The caller must hold a reference, or the Release here would be the last one and
// destroy the object.
uint32_t CountOf(ISmartUnknown* p) {
    p->AddRef();
    return p->Release();
}

// The rows stand on both sides of the sign bit: 0x7FFFFFFF has all lower 31 bits set and still
// succeeds, while -1 has bit 31 set and fails. Checking both macros on each row keeps them exact
// opposites.
TEST(ResultCodes, SuccessIsBit31Clear) {
    struct Case {
        HRESULT hr;
        bool succeeded;
    } cases[] = {{S_OK, true}, {S_MOREDATA, true}, {-1, false}, {E_NOTIMPL, false}, {E_INVALIDARG, false},
                 {0x7FFFFFFF, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.succeeded, SUCCEEDED(c.hr)) << std::hex << c.hr;
        EXPECT_EQ(!c.succeeded, FAILED(c.hr)) << std::hex << c.hr;
    }
}

TEST(CreateInstance, CountIsOneAndLastReleaseRunsFinalThenDestroy) {
    g_journal.clear();
    // A raw pointer keeps the one reference in the test's own hands, so that the explicit Release
    // below is the last and its result of 0 can be checked.
    ISmartUnknown* unknown = nullptr;
    ASSERT_EQ(S_OK, CThing::CreateInstance(&unknown, 3));
    EXPECT_EQ(1u, CountOf(unknown));
    EXPECT_EQ(0u, unknown->Release());
    EXPECT_EQ((std::vector<std::string>{"final", "destroyed"}), g_journal);
}

TEST(CreateInstance, Failures) {
    EXPECT_EQ(E_INVALIDARG, CThing::CreateInstance(nullptr));
    // The address 0x1 is a marker that is never followed. It shows that a failed creation leaves
    // the caller's slot alone and does not even write null to it.
    ISmartUnknown* unknown = reinterpret_cast<ISmartUnknown*>(0x1);
    EXPECT_EQ(E_OUTOFMEMORY, CNeverMade::CreateInstance(&unknown));
    EXPECT_EQ(reinterpret_cast<ISmartUnknown*>(0x1), unknown);

    // A failed inner query destroys the new object instead of leaking it.
    g_journal.clear();
    // The arguments are the value 1 and failQuery. The journal then holds "destroyed" without
    // "final", since this path deletes the object without going through a last Release.
    EXPECT_EQ(E_NOINTERFACE, CThing::CreateInstance(&unknown, 1, true));
    EXPECT_EQ(reinterpret_cast<ISmartUnknown*>(0x1), unknown);
    EXPECT_EQ((std::vector<std::string>{"destroyed"}), g_journal);
}

TEST(QueryInterface, MissLeavesSentinelAndCount) {
    Base::CSmartPtr<ITestThing> thing = MakeThing();
    void* out = reinterpret_cast<void*>(0x5A5A);
    EXPECT_EQ(E_NOINTERFACE, thing->QueryInterface(&IID_ITestOther, &out));
    EXPECT_EQ(reinterpret_cast<void*>(0x5A5A), out);
    EXPECT_EQ(1u, CountOf(thing.Get()));

    // The query for ITestOther misses, so the new pointer is empty and the count of the source
    // stays at 1.
    Base::CSmartPtr<ITestOther> other(thing);  // converting constructor: QueryFrom
    EXPECT_FALSE(other);
    EXPECT_EQ(1u, CountOf(thing.Get()));
}

// Here a keeps one reference throughout, so raw stays valid, and b is what changes. Each count is
// the total after its step, and each step starts from what the one before left in b, so the rows
// cannot be reordered or taken out singly.
TEST(SmartPtr, CountsTable) {
    Base::CSmartPtr<ITestThing> a = MakeThing();
    ITestThing* raw = a.Get();
    EXPECT_EQ(1u, CountOf(raw));

    struct Step {
        const char* what;
        std::function<void(Base::CSmartPtr<ITestThing>&)> act;
        uint32_t count;
    };
    Base::CSmartPtr<ITestThing> b;
    std::vector<Step> steps = {
        {"copy construct", [&](auto& p) { b = Base::CSmartPtr<ITestThing>(p); }, 2},
        {"assign the raw pointer it holds", [&](auto& p) { p = p.Get(); }, 2},
        {"copy assign the same object", [&](auto& p) { b = p; }, 2},
        {"self copy assign", [&](auto&) {
             Base::CSmartPtr<ITestThing>& alias = b;
             b = alias;
         }, 2},
        {"assign nullptr", [&](auto&) { b = nullptr; }, 1},
        {"converting copy (QueryFrom)", [&](auto& p) { b = Base::CSmartPtr<ISmartUnknown>(p); }, 2},
        {"move out", [&](auto&) {
             // The move hands b's reference to c without counting, so the total is still 2 inside
             // the lambda and drops to 1 when c goes out of scope.
             Base::CSmartPtr<ITestThing> c(std::move(b));
             EXPECT_FALSE(b);
             EXPECT_EQ(2u, CountOf(c.Get()));
         }, 1},
        {"move assign", [&](auto& p) {
             // Copying p raises the count to 2, and the move into the empty b changes nothing. The
             // emptied c then has nothing to release.
             Base::CSmartPtr<ITestThing> c(p);
             b = std::move(c);
             EXPECT_FALSE(c);
         }, 2},
        {"operator& releases what it held", [&](auto&) {
             // The overloaded operator& lets go of the held object and gives the address of the
             // now null raw pointer. That makes a smart pointer usable as an out parameter, as in
             // MakeThing, without losing an old reference.
             ITestThing** slot = &b;
             EXPECT_EQ(nullptr, *slot);
         }, 1},
        {"Detach hands the reference over", [&](auto& p) {
             // The temporary copy takes the count to 2, and after Detach its destructor releases
             // nothing. Attach then adopts that reference; if it counted again the result would be
             // 3.
             ITestThing* detached = Base::CSmartPtr<ITestThing>(p).Detach();
             EXPECT_EQ(raw, detached);
             b.Attach(detached);
         }, 2},
    };
    for (Step& step : steps) {
        step.act(a);
        EXPECT_EQ(step.count, CountOf(raw)) << step.what;
        EXPECT_EQ(raw, a.Get()) << step.what;
    }
}

// Unlike a raw QueryInterface that misses, QueryFrom gives up what the target held even when it
// fails.
TEST(SmartPtr, QueryFromEmptySourceReleasesTarget) {
    Base::CSmartPtr<ITestThing> thing = MakeThing();
    ITestThing* raw = thing.Get();
    // This extra reference keeps the object alive for the last check: the count is 2, QueryFrom
    // lowers it to 1, and the final Release returns 0.
    raw->AddRef();
    Base::CSmartPtr<ISmartUnknown> empty;
    EXPECT_EQ(E_NOINTERFACE, thing.QueryFrom(empty));
    EXPECT_FALSE(thing);
    EXPECT_EQ(0u, raw->Release());
}

// Both operand orders are tested, because before C++20 a comparison with the pointer on the left
// does not also serve nullptr on the left.
TEST(SmartPtr, NullComparisons) {
    Base::CSmartPtr<ITestThing> empty;
    EXPECT_TRUE(empty == nullptr);
    EXPECT_TRUE(nullptr == empty);
    Base::CSmartPtr<ITestThing> thing = MakeThing();
    EXPECT_TRUE(thing != nullptr);
    EXPECT_TRUE(nullptr != thing);
    EXPECT_EQ(7, thing->Value());
}

// This object only counts and never deletes itself, so it can live on the stack and be read after
// its count is back at 0. It starts at 0, which leaves the smart pointers' references as the only
// ones.
struct CountedUnknown : IMyUnknown {
    int count = 0;
    uint32_t AddRef() override { return static_cast<uint32_t>(++count); }
    uint32_t Release() override { return static_cast<uint32_t>(--count); }
    uint8_t QueryInterface(GUID, void**) override { return 0; }
};

TEST(MyUnknownPtr, CopiesTakeTheirOwnReference) {
    CountedUnknown object;
    {
        Base::CMyUnknownPtr<CountedUnknown> a(&object);
        EXPECT_EQ(1, object.count);
        Base::CMyUnknownPtr<CountedUnknown> b(a);
        EXPECT_EQ(2, object.count);
        Base::CMyUnknownPtr<CountedUnknown> c;
        c = b;
        EXPECT_EQ(3, object.count);
        c = &object;  // same pointer: no net change
        EXPECT_EQ(3, object.count);
        // The moved-from c is empty, so the number of owners does not change.
        Base::CMyUnknownPtr<CountedUnknown> d(std::move(c));
        EXPECT_EQ(3, object.count);
        d.Release();
        EXPECT_EQ(nullptr, d.Get());
        EXPECT_EQ(2, object.count);
    }
    // At the end of the block c and d are already empty, so only a and b give a reference back,
    // taking the count from 2 to 0.
    EXPECT_EQ(0, object.count);
}

// The table slot of a virtual operation, from its member pointer (a virtual
// one holds 1 + the slot's byte offset); SIZE_MAX for any other.
template <class M>
size_t SlotOf(M member) {
    // The reading relies on the two-word layout of the Itanium C++ ABI as x86-64 uses it. With
    // 8-byte pointers slot 8 is stored as 65, and (65 - 1) / 8 gives 8 again.
    static_assert(sizeof(M) == 2 * sizeof(uintptr_t), "a member pointer is an entry and an adjustment");
    uintptr_t words[2];
    // A member pointer cannot be cast to integers, so its bytes are copied out.
    std::memcpy(words, &member, sizeof(words));
    return (words[0] & 1) != 0 ? (words[0] - 1) / sizeof(void*) : SIZE_MAX;
}

struct Placeholder {
    const char* name;  // Interface::NameN, N its slot
    size_t slot;
};
// Name and slot come from one spelling, so a row cannot name one operation and measure another.
#define ZV_PLACEHOLDER(I, M) Placeholder{#I "::" #M, SlotOf(&I::M)}
// The comma belongs to the macro because the list macro applies it once for each reserved number,
// and the results must form entries of the initialiser.
#define ZV_TYPEID_PLACEHOLDER(n) ZV_PLACEHOLDER(IYAKFileTypeId, Reserved##n),

// A placeholder is named after the slot it keeps, so that the operations
// after it stay where the other side calls them.
TEST(InterfaceSlots, EveryPlaceholderSitsAtTheSlotItIsNamedAfter) {
    const std::vector<Placeholder> placeholders = {
        ZV_PLACEHOLDER(IBapiFile, Unused9),
        ZV_PLACEHOLDER(IBapiFile, Unused10),
        ZV_PLACEHOLDER(IValueReader, Unused3),
        ZV_PLACEHOLDER(IValueReader, Unused4),
        ZV_PLACEHOLDER(IValueReader, Unused5),
        ZV_PLACEHOLDER(ISafeFileLoader, Unused4),
        ZV_PLACEHOLDER(ISafeFileLoader, Unused5),
        ZV_PLACEHOLDER(ILogService, Unused4),
        ZV_PLACEHOLDER(IASBundleVisitor, Unused0),
        ZV_PLACEHOLDER(IASBundleVisitor, Unused1),
        ZV_PLACEHOLDER(IAVUtils, Unused5),
        ZV_PLACEHOLDER(ICSHashQuery, Unused6),
        ZV_PLACEHOLDER(ICSRuleQuery, Unused5),
        ZV_PLACEHOLDER(ICSRuleQuery, Unused6),
        ZV_PLACEHOLDER(IConfigNode, Unused3),
        ZV_PLACEHOLDER(IConfigNode, Unused4),
        ZV_PLACEHOLDER(IConfigNode, Unused5),
        ZV_PLACEHOLDER(IConfigAttributes, Unused3),
        ZV_PLACEHOLDER(IConfigAttributes, Unused4),
        ZV_PLACEHOLDER(IConfigAttributes, Unused5),
        ZV_PLACEHOLDER(IConfigAttributes, Unused6),
        ZV_PLACEHOLDER(IConfigAttributes, Unused7),
        ZV_PLACEHOLDER(IConfigAttributes, Unused8),
        ZV_PLACEHOLDER(IZvObejct, Reserved4),
        ZV_PLACEHOLDER(IZvObejct, Reserved5),
        ZV_PLACEHOLDER(IZvObejct, Reserved6),
        ZV_PLACEHOLDER(IZvObejct, Reserved7),
        ZV_PLACEHOLDER(IZvScanner, Reserved12),
        ZV_PLACEHOLDER(IZvScanner, Reserved13),
        ZV_PLACEHOLDER(IZvScanner, Reserved23),
        ZV_PLACEHOLDER(IZvScanner, Reserved24),
        ZV_PLACEHOLDER(IZvFileContent, Reserved9),
        ZV_PLACEHOLDER(IZvFileContent, Reserved11),
        ZV_PLACEHOLDER(IZvScanItem, Unused4),
        ZV_PLACEHOLDER(IZvScanItem, Unused7),
        ZV_PLACEHOLDER(IZvScanItem, Unused8),
        ZV_PLACEHOLDER(IZvScanItem, Unused10),
        ZV_PLACEHOLDER(IZvScanItem, Unused12),
        ZV_PLACEHOLDER(IZvScanItem, Unused14),
        ZV_PLACEHOLDER(IZvScanItem, Unused15),
        ZV_PLACEHOLDER(IZvScanItem, Unused16),
        ZV_PLACEHOLDER(IZvScanItem, Unused18),
        ZV_PLACEHOLDER(IZvScanItem, Unused19),
        ZV_PLACEHOLDER(IZvScanItem, Unused22),
        ZV_PLACEHOLDER(IZvScanItem, Unused25),
        ZV_PLACEHOLDER(IZvScanItem, Unused26),
        ZV_PLACEHOLDER(IZvScanItem, Unused27),
        ZV_PLACEHOLDER(IYAKEngine, Reserved4),
        ZV_PLACEHOLDER(IYAKEngine, Reserved5),
        ZV_PLACEHOLDER(IYAKEngine2, Reserved4),
        ZV_PLACEHOLDER(IYAKEngine2, Reserved5),
        ZV_PLACEHOLDER(IYAKEngine2, Reserved7),
        ZV_PLACEHOLDER(IYAKEngine2, Reserved10),
        ZV_PLACEHOLDER(IYAKEngine2, Reserved11),
        ZV_PLACEHOLDER(IYAKEngine2, Reserved12),
        ZV_PLACEHOLDER(ICallBack, OnReserved7),
        ZV_PLACEHOLDER(ICallBack, OnReserved10),
        ZV_PLACEHOLDER(ICallBack, OnReserved11),
        ZV_PLACEHOLDER(IYAKParentObject, Reserved3),
        ZV_PLACEHOLDER(IYAKParentObject, Reserved4),
        ZV_PLACEHOLDER(IYAKParentObject, Reserved6),
        ZV_PLACEHOLDER(IYAKParentObject, Reserved7),
        ZV_PLACEHOLDER(IYAKParentObject, Reserved8),
        ZV_YAK_TYPEID_RESERVED_SLOTS(ZV_TYPEID_PLACEHOLDER)
    };
    for (const Placeholder& p : placeholders) {
        const std::string name = p.name;
        // Only the digits at the end count: "IYAKEngine2::Reserved4" gives 4, not the 2 of the
        // interface name. An operation that is not virtual has slot SIZE_MAX and so cannot match.
        const size_t digits = name.find_last_not_of("0123456789") + 1;
        EXPECT_EQ(std::strtoul(name.c_str() + digits, nullptr, 10), p.slot) << name;
    }
    // The operations around the file object's placeholders, as the base module lays them out.
    EXPECT_EQ(8u, SlotOf(&IBapiFile::Close));
    // Close at 8 and GetSize at 11 leave exactly slots 9 and 10 for the two placeholders, so
    // adding or dropping one would show here as well.
    EXPECT_EQ(11u, SlotOf(&IBapiFile::GetSize));
    EXPECT_EQ(12u, SlotOf(&IBapiFile::Seek));
}

#undef ZV_TYPEID_PLACEHOLDER
#undef ZV_PLACEHOLDER

// A lock policy that writes each call into a journal.
struct RecordingLocker {
    // The journal is held by pointer, so entries reach the test's vector even through a copy of
    // the policy.
    std::vector<std::string>* journal;
    int lock() {
        journal->push_back("lock");
        return 0;
    }
    void unlock() { journal->push_back("unlock"); }
};

TEST(Locker, ScopedLockerHoldsItsPolicyForItsScope) {
    std::vector<std::string> journal;
    RecordingLocker locker{&journal};
    {
        Base::scoped_locker<RecordingLocker> guard(locker);
        EXPECT_EQ(std::vector<std::string>{"lock"}, journal) << "locked when made";
        journal.push_back("work");
    }
    EXPECT_EQ((std::vector<std::string>{"lock", "work", "unlock"}), journal) << "unlocked once, at scope end";

    // The policy every object carries locks nothing, and answers 0.
    Base::CSmartPtr<ITestThing> thing = MakeThing();
    ASSERT_TRUE(thing);
    // The downcast is valid because MakeThing creates nothing but CThing objects. It is needed
    // because lock comes from the implementation base and not from the interface.
    auto* object = static_cast<CThing*>(thing.Get());
    EXPECT_EQ(0, object->lock());
    // The guards use the object itself as their policy, so it must outlive them. It does, since
    // thing is declared first and therefore destroyed last.
    Base::scoped_locker<Base::empty_locker> outer(*object);
    Base::scoped_locker<Base::empty_locker> inner(*object);  // a second guard on the same object does not wait
    EXPECT_EQ(7, thing->Value());
}

}  // namespace
