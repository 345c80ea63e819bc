// A process-wide counter that many threads bump without sharing a cache line:
// each thread adds into its own slot, a reading sums the slots.
#pragma once

#include <atomic>
#include <cstddef>

namespace zvsdk {

// Exact whenever no thread is changing it (a reading after the threads that
// counted have been joined); while threads count, a reading is some value the
// counter passed through or will pass through once they are done.
class CShardedCounter {
public:
    void Add(long delta) { m_slots[ThisThreadSlot()].value.fetch_add(delta, std::memory_order_relaxed); }
    long Sum() const {
        long sum = 0;
        for (const Slot& slot : m_slots) sum += slot.value.load(std::memory_order_relaxed);
        return sum;
    }

private:
    static constexpr size_t kSlots = 64;
    struct alignas(64) Slot {
        std::atomic<long> value{0};
    };

    // Threads take slots in turn; the 65th shares the first one's, which costs
    // only speed.
    static size_t ThisThreadSlot() {
        static std::atomic<size_t> next{0};
        thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slot;
    }

    Slot m_slots[kSlots];
};

}  // namespace zvsdk
