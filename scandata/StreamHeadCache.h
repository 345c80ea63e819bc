// Large stream heads (C heap) kept for reuse once their stream lets go of
// them, so that a stream opened after another does not start on fresh pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class CStreamHeadCache {
public:
    // Heads smaller than this come from the C heap and go back to it at once.
    static constexpr uint64_t kMinBytes = 1048576;
    // Idle heads kept at most.
    static constexpr size_t kKept = 2;

    CStreamHeadCache() = default;
    ~CStreamHeadCache();
    CStreamHeadCache(const CStreamHeadCache&) = delete;
    CStreamHeadCache& operator=(const CStreamHeadCache&) = delete;

    // A head of at least `size` bytes (size >= kMinBytes) and its capacity:
    // an idle one that is large enough, else a new zeroed one, null when the
    // heap has none. Before a new one is made every idle head is let go, so
    // the heads held, in use or idle, never add up to more than the most
    // that were ever in use at once.
    uint8_t* Take(uint64_t size, uint64_t* capacity);
    // Keeps the head for reuse, or frees it when kKept are already idle.
    void Give(uint8_t* head, uint64_t capacity);

    // Lets go of every idle head.
    void Trim();
    // Idle heads, for tests.
    size_t IdleCount();

private:
    struct Idle {
        uint8_t* head = nullptr;
        uint64_t capacity = 0;
    };

    std::mutex m_mutex;
    Idle m_idle[kKept];
    size_t m_count = 0;
};
