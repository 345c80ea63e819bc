// The stand-in memory pool's counters and refusal knob while many threads
// allocate and free, blocks freed on other threads than made them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "PoolControl.h"

namespace {

// Runs eight threads against one process-wide memory pool and checks that its live and total
// counts stay exact and that its refusal setting fires a single time. Readings are taken before
// the work and compared as differences, since the pool may already hold blocks. Threads meet at a
// start gate so their calls overlap, and each fills its own vector, so the bookkeeping needs no
// lock.
constexpr int kThreads = 8;
constexpr int kBlocks = 500;

long Reading(const char* key) {
    zvtest::BaseControlFn control = zvtest::BaseControl();
    return control != nullptr ? control(key, 0) : -1;
}

// Runs body(t) on kThreads threads at once and joins them.
template <class Body>
void OnThreads(Body body) {
    // Every thread counts itself in and spins until all eight have arrived; without this, early
    // threads could finish before late ones start and nothing would compete.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            body(t);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

TEST(PoolCounters, ExactWhenBlocksAreFreedOnOtherThreads) {
    ZORBase::memory_pool* pool = ZORBase::memory_pool::Instance();
    ASSERT_NE(nullptr, zvtest::BaseControl());
    const long liveBefore = zvtest::LiveBlocks();
    const long allocationsBefore = Reading("allocations");
    std::vector<std::vector<void*>> made(kThreads);
    OnThreads([&](int t) {
        for (int i = 0; i < kBlocks; ++i) made[t].push_back(pool->Alloc(16 + i));
    });
    EXPECT_EQ(liveBefore + kThreads * kBlocks, zvtest::LiveBlocks());
    EXPECT_EQ(allocationsBefore + kThreads * kBlocks, Reading("allocations"));
    // Each thread frees the first half of its neighbour's blocks.
    OnThreads([&](int t) {
        // The modulo wraps thread 7 round to vector 0, so each vector still has one thread working
        // on it.
        std::vector<void*>& blocks = made[(t + 1) % kThreads];
        for (int i = 0; i < kBlocks / 2; ++i) EXPECT_TRUE(pool->Free(blocks[i]));
    });
    // Half of each 500 is gone: 8 * (500 - 250) = 2000 blocks remain.
    EXPECT_EQ(liveBefore + kThreads * (kBlocks - kBlocks / 2), zvtest::LiveBlocks());
    for (std::vector<void*>& blocks : made) {
        for (size_t i = kBlocks / 2; i < blocks.size(); ++i) pool->Free(blocks[i]);
    }
    EXPECT_EQ(liveBefore, zvtest::LiveBlocks());
    EXPECT_EQ(allocationsBefore + kThreads * kBlocks, Reading("allocations"));
}

TEST(PoolCounters, TheNthAllocationIsRefusedOnceAmongThreads) {
    ZORBase::memory_pool* pool = ZORBase::memory_pool::Instance();
    ASSERT_NE(nullptr, zvtest::BaseControl());
    const long liveBefore = zvtest::LiveBlocks();
    std::atomic<int> refused{0};
    std::vector<std::vector<void*>> made(kThreads);
    {
        // The 2000th of 4000 allocations is refused, so the refusal lands amid the competing
        // calls.
        zvtest::FailAllocAt failAt(kThreads * kBlocks / 2);
        OnThreads([&](int t) {
            for (int i = 0; i < kBlocks; ++i) {
                void* p = pool->Alloc(32);
                if (p == nullptr) {
                    ++refused;
                } else {
                    made[t].push_back(p);
                }
            }
        });
    }
    EXPECT_EQ(1, refused.load());
    EXPECT_EQ(liveBefore + kThreads * kBlocks - 1, zvtest::LiveBlocks());
    for (std::vector<void*>& blocks : made) {
        for (void* p : blocks) pool->Free(p);
    }
    EXPECT_EQ(liveBefore, zvtest::LiveBlocks());
}

}  // namespace
