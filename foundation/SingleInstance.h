// Lazily created process-wide singletons, the destroy list that tears them
// down newest first, and the library initialisation count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// Appends a holder at the end of the destroy list (under the list's lock).
void RegisterDestroyInstance(std::unique_ptr<DestroyInstanceBase> holder);
// Destroys every registered singleton, newest first, and empties the list.
// No destructor runs while the list's lock is held.
void DestroyAllInstances();
// Number of holders in the destroy list (for diagnostics and tests).
size_t DestroyListSize();

// A function that the last LibraryRelease runs before it takes the destroy
// list's lock, for work that must end while every singleton still exists
// (joining a background thread). Hooks run in the order added, outside every
// lock; they must not throw. At most 8 hooks; adding one twice keeps one.
// Answers whether the hook is registered.
bool AddPreTeardownHook(void (*hook)());

void LibraryAddRef();
// At zero: the pre-teardown hooks, DestroyAllInstances(), then CloseAllLibraries().
void LibraryRelease();
int32_t LibraryRefCount();

// Sets up the destroy list and the library registry once for the whole
// library; every translation unit that includes this header takes part.
struct LibraryStateInit {
    LibraryStateInit();
    ~LibraryStateInit();
};
static LibraryStateInit s_libraryStateInit;

template <class T>
class single_instance : public DestroyInstanceBase {
public:
    // The singleton, created on the first call with these arguments; later
    // calls ignore theirs. A throwing constructor leaves no trace.
    template <class... Args>
    static T* Instance(Args&&... args) {
        T* existing = s_slot.load(std::memory_order_acquire);
        if (existing != nullptr) return existing;
        spin_lock_guard guard(s_lock);
        existing = s_slot.load(std::memory_order_relaxed);
        if (existing == nullptr) {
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
