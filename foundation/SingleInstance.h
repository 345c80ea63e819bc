// Lazily created process-wide singletons, the destroy list that tears them
// down newest first, and the library initialisation count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace Base {

// Busy-waiting guard over a one-byte flag; not re-entrant.
class spin_lock_guard {
public:
    explicit spin_lock_guard(std::atomic_flag& flag) : m_flag(flag) {
        while (m_flag.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~spin_lock_guard() { m_flag.clear(std::memory_order_seq_cst); }
    spin_lock_guard(const spin_lock_guard&) = delete;
    spin_lock_guard& operator=(const spin_lock_guard&) = delete;

private:
    std::atomic_flag& m_flag;
};

// Polymorphic base of every singleton holder in the destroy list.
class DestroyInstanceBase {
public:
    virtual ~DestroyInstanceBase() = default;
};

// Thrown by single_instance<T>::Instance when the library is being unloaded
// or the process is ending (its static teardown has begun): nothing is made
// again then. Every interface body catches it like any other exception.
class library_closed : public std::runtime_error {
public:
    library_closed() : std::runtime_error("the library has been torn down") {}
};

// True from the moment the library's static teardown (unload or process end)
// begins. Kept in a trivially destructible global, so that it can still be
// read by a host's calls after the library's statics are gone.
bool IsLibraryClosing();

// Appends a holder at the end of the destroy list (under the list's lock).
void RegisterDestroyInstance(std::unique_ptr<DestroyInstanceBase> holder);
// Runs the pre-teardown hooks, then destroys every registered singleton,
// newest first, and empties the list. No destructor runs while the list's
// lock is held.
void DestroyAllInstances();
// Number of holders in the destroy list (for diagnostics and tests).
size_t DestroyListSize();

// A function that every teardown (the last LibraryRelease, DestroyAllInstances,
// and the library's unload or the process's end) runs before it destroys a
// singleton, for work that must end while every singleton still exists
// (stopping and joining a background thread). Hooks run in the order added,
// outside every lock but the lifecycle lock; they must not throw, log or make
// singletons. At most 8 hooks; adding one twice keeps one. Answers whether
// the hook is registered.
bool AddPreTeardownHook(void (*hook)());

// The process-wide lifecycle lock (recursive). LibraryAddRef and
// LibraryRelease take it, so the teardown of the last release never runs
// while another thread starts a scanner up under it. A scanner holds it
// across Initialize, and across any call that reaches the shared services
// while the scanner may hold no library reference (an option set before
// Initialize), so that a last Uninitialize elsewhere cannot destroy what the
// call uses. Never taken on the scan road, and never by the list thread.
class LifecycleLock {
public:
    LifecycleLock();
    ~LifecycleLock();
    LifecycleLock(const LifecycleLock&) = delete;
    LifecycleLock& operator=(const LifecycleLock&) = delete;
};

// Marks one use of the shared services by a thread that holds no library
// reference and must not wait (a log line). While a teardown runs, and once
// the library is closing, the use is not admitted and the caller does
// without; a teardown waits for the admitted uses to end before it destroys
// anything.
class ServiceUse {
public:
    ServiceUse();
    ~ServiceUse();
    ServiceUse(const ServiceUse&) = delete;
    ServiceUse& operator=(const ServiceUse&) = delete;
    bool Admitted() const { return m_admitted; }

private:
    bool m_admitted;
};

void LibraryAddRef();
// At zero: DestroyAllInstances(), then CloseAllLibraries(); under the
// lifecycle lock.
void LibraryRelease();
int32_t LibraryRefCount();

// Sets up the destroy list and the library registry once for the whole
// library; every translation unit that includes this header takes part. The
// last one destroyed (the library's unload or the process's end) marks the
// library closing, runs the pre-teardown hooks and destroys what is left,
// newest first.
struct LibraryStateInit {
    LibraryStateInit();
    ~LibraryStateInit();
};
static LibraryStateInit s_libraryStateInit;

template <class T>
class single_instance : public DestroyInstanceBase {
public:
    // The singleton, created on the first call with these arguments; later
    // calls ignore theirs. A throwing constructor leaves no trace. Once the
    // library is closing a missing singleton is not made: library_closed.
    template <class... Args>
    static T* Instance(Args&&... args) {
        T* existing = s_slot.load(std::memory_order_acquire);
        if (existing != nullptr) return existing;
        spin_lock_guard guard(s_lock);
        existing = s_slot.load(std::memory_order_relaxed);
        if (existing == nullptr) {
            if (IsLibraryClosing()) throw library_closed();
            std::unique_ptr<T> created(new T(std::forward<Args>(args)...));
            auto* holder = new single_instance();
            // Not armed until registered: a failed registration must not
            // destroy through the lock this thread holds.
            RegisterDestroyInstance(std::unique_ptr<DestroyInstanceBase>(holder));
            holder->m_armed = true;
            existing = created.release();
            s_slot.store(existing, std::memory_order_release);
        }
        return existing;
    }

    // The instance if it exists, without creating it.
    static T* Peek() { return s_slot.load(std::memory_order_acquire); }

    static void Destroy() {
        T* victim = nullptr;
        {
            spin_lock_guard guard(s_lock);
            victim = s_slot.exchange(nullptr, std::memory_order_acq_rel);
        }
        delete victim;
    }

    ~single_instance() override {
        if (m_armed) Destroy();
    }

private:
    single_instance() = default;

    bool m_armed = false;

    static inline std::atomic<T*> s_slot{nullptr};
    static inline std::atomic_flag s_lock = ATOMIC_FLAG_INIT;
};

}  // namespace Base
