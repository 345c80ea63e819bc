// Destroy list, library registry storage and the library initialisation count.
#include "SingleInstance.h"

#include <mutex>
#include <new>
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

}  // namespace

LibraryStateInit::LibraryStateInit() {
    if (g_stateInitCount++ == 0) {
        g_destroyList = new (&g_destroyListStorage) DestroyList();
        detail::CreateLibraryRegistry();
    }
}

LibraryStateInit::~LibraryStateInit() {
    if (--g_stateInitCount == 0) {
        // Unload or process end: what is left goes newest first, like a
        // last release, and never under the list's lock.
        auto holders = TakeHolders();
        DestroyNewestFirst(holders);
        g_destroyList->~DestroyList();
        g_destroyList = nullptr;
        detail::FreeLibraryRegistry();
    }
}

void RegisterDestroyInstance(std::unique_ptr<DestroyInstanceBase> holder) {
    spin_lock_guard guard(g_destroyList->lock);
    g_destroyList->holders.push_back(std::move(holder));
}

void DestroyAllInstances() {
    auto holders = TakeHolders();
    DestroyNewestFirst(holders);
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

void LibraryAddRef() { ++g_libraryRefCount; }

void LibraryRelease() {
    if (--g_libraryRefCount == 0) {
        RunPreTeardownHooks();
        DestroyAllInstances();
        CloseAllLibraries();
    }
}

int32_t LibraryRefCount() { return g_libraryRefCount.load(); }

}  // namespace Base
