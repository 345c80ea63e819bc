// Destroy list, library registry storage, the library initialisation count,
// the lifecycle lock and the library's closing state.
#include "SingleInstance.h"

#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "ModuleLoader.h"

namespace Base {
namespace {

// Keeps singleton holders in order of registration and destroys them from the back. A holder is
// registered after its object's constructor has run, so a singleton that used another one there
// goes before it. Two counters steer this: that of LibraryStateInit creates and frees the storage,
// while LibraryAddRef and LibraryRelease count users and start the teardown at zero. Either
// teardown swaps the list out under its lock and destroys afterwards.
struct DestroyList {
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    std::vector<std::unique_ptr<DestroyInstanceBase>> holders;
};

int g_stateInitCount = 0;  // static initialisation is single-threaded
// Raw storage, so that LibraryStateInit alone decides when the list is constructed and destroyed.
std::aligned_storage_t<sizeof(DestroyList), alignof(DestroyList)> g_destroyListStorage;
DestroyList* g_destroyList = nullptr;
std::atomic<int32_t> g_libraryRefCount{0};

// Trivially destructible: still readable after the library's statics are
// gone, when a host's global destructor calls into a scanner at process end.
std::atomic<bool> g_closing{false};
static_assert(std::is_trivially_destructible<std::atomic<bool>>::value, "the closing flag outlives the statics");

// Never destroyed: a host may call Uninitialize from its own global
// destructors after this library's statics are gone.
std::recursive_mutex& Lifecycle() {
    static std::aligned_storage_t<sizeof(std::recursive_mutex), alignof(std::recursive_mutex)> storage;
    static std::recursive_mutex* const mutex = new (&storage) std::recursive_mutex();
    return *mutex;
}

// Uses admitted by ServiceUse, and whether a teardown refuses new ones.
std::atomic<int32_t> g_serviceUsers{0};
std::atomic<bool> g_servicesDown{false};

// Constant-initialised, so hooks may be added by static initialisers.
using TeardownHook = void (*)();
constexpr size_t kMaxTeardownHooks = 8;
std::atomic<TeardownHook> g_teardownHooks[kMaxTeardownHooks] = {};

void RunPreTeardownHooks() {
    for (auto& slot : g_teardownHooks) {
        TeardownHook hook = slot.load(std::memory_order_acquire);
        // Slots fill from the front and are not emptied, so the first null ends the list.
        if (hook == nullptr) break;
        hook();
    }
}

std::vector<std::unique_ptr<DestroyInstanceBase>> TakeHolders() {
    std::vector<std::unique_ptr<DestroyInstanceBase>> taken;
    if (g_destroyList == nullptr) return taken;
    spin_lock_guard guard(g_destroyList->lock);
    taken.swap(g_destroyList->holders);
    return taken;
}

void DestroyNewestFirst(std::vector<std::unique_ptr<DestroyInstanceBase>>& holders) {
    while (!holders.empty()) {
        // A destructor that registers a new holder adds it to the shared list, not to this vector,
        // so it waits for the next teardown.
        holders.pop_back();
    }
}

// The hooks, then every singleton newest first and, at the last release, the
// libraries the library opened, with the uses that hold no reference held off
// meanwhile (a use admitted in between would make singletons again out of
// libraries being closed).
void TearDownInstances(bool closeLibraries) {
    RunPreTeardownHooks();
    g_servicesDown.store(true);
    while (g_serviceUsers.load() != 0) std::this_thread::yield();
    auto holders = TakeHolders();
    DestroyNewestFirst(holders);
    if (closeLibraries) CloseAllLibraries();
    g_servicesDown.store(false);
}

}  // namespace

bool IsLibraryClosing() { return g_closing.load(std::memory_order_acquire); }

LifecycleLock::LifecycleLock() { Lifecycle().lock(); }
LifecycleLock::~LifecycleLock() { Lifecycle().unlock(); }

ServiceUse::ServiceUse() {
    g_serviceUsers.fetch_add(1);
    m_admitted = !g_servicesDown.load() && !IsLibraryClosing();
}
ServiceUse::~ServiceUse() { g_serviceUsers.fetch_sub(1); }

LibraryStateInit::LibraryStateInit() {
    if (g_stateInitCount++ == 0) {
        g_destroyList = new (&g_destroyListStorage) DestroyList();
        detail::CreateLibraryRegistry();
    }
}

LibraryStateInit::~LibraryStateInit() {
    if (--g_stateInitCount == 0) {
        // Unload or process end: from here on nothing is made again. A thread
        // of the library still running is stopped and joined first; what is
        // left goes newest first, like a last release, and never under the
        // list's lock.
        g_closing.store(true, std::memory_order_release);
        TearDownInstances(false);
        g_destroyList->~DestroyList();
        g_destroyList = nullptr;
        detail::FreeLibraryRegistry();
    }
}

void RegisterDestroyInstance(std::unique_ptr<DestroyInstanceBase> holder) {
    if (g_destroyList == nullptr) throw library_closed();
    spin_lock_guard guard(g_destroyList->lock);
    g_destroyList->holders.push_back(std::move(holder));
}

void DestroyAllInstances() {
    LifecycleLock lock;
    TearDownInstances(false);
}

size_t DestroyListSize() {
    if (g_destroyList == nullptr) return 0;
    spin_lock_guard guard(g_destroyList->lock);
    return g_destroyList->holders.size();
}

bool AddPreTeardownHook(void (*hook)()) {
    if (hook == nullptr) return false;
    for (auto& slot : g_teardownHooks) {
        TeardownHook expected = nullptr;
        if (slot.compare_exchange_strong(expected, hook, std::memory_order_acq_rel)) return true;
        // A failed exchange loads the slot's value into expected, which shows whether this hook is
        // already there.
        if (expected == hook) return true;
    }
    return false;
}

void LibraryAddRef() {
    LifecycleLock lock;
    ++g_libraryRefCount;
}

void LibraryRelease() {
    LifecycleLock lock;
    if (--g_libraryRefCount == 0) TearDownInstances(true);
}

int32_t LibraryRefCount() { return g_libraryRefCount.load(); }

}  // namespace Base
