// The stand-in engine's test knobs, counters and journal, shared by its translation units.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zvengine {

struct Knobs {
    std::atomic<bool> noEngine2{false};
    std::atomic<bool> noProcessEngine{false};
    std::atomic<long> failCreate{0};  // 1: answer 0 without an object; 2: answer 1 with a null object
    std::atomic<bool> failInit{false};
    std::atomic<bool> failReload{false};
    std::atomic<bool> failOptions{false};
    std::atomic<long> refuseOption{0};
    std::atomic<long> scanDelayMs{0};
    std::atomic<bool> unterminatedName{false};
    std::atomic<long> memberReadCut{0};  // > 0: member streams read nothing at or past this offset
};

// A counter many threads change often: each thread adds to a shard of its own cache line, a read sums the
// shards. The sum is exact once the changes it should see happened before the read.
class ShardedCounter {
public:
    void Add(long n) { m_shards[Slot()].value.fetch_add(n, std::memory_order_relaxed); }
    long Sum() const {
        long sum = 0;
        for (const Shard& s : m_shards) sum += s.value.load(std::memory_order_relaxed);
        return sum;
    }
    void Clear() {
        for (Shard& s : m_shards) s.value.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr size_t kShards = 32;
    struct alignas(64) Shard {
        std::atomic<long> value{0};
    };
    static size_t Slot();  // this thread's shard

    Shard m_shards[kShards];
};

struct Counters {
    // Changed once or twice per scan call, next to each other.
    struct alignas(64) {
        std::atomic<long> active{0};  // scan calls inside the engine now
        std::atomic<long> peak{0};    // highest value of active
    } now;
    ShardedCounter scans;         // scan calls received
    ShardedCounter streamsAlive;  // engine streams (members, memory) not yet released
    ShardedCounter parentTouch;   // IYAKParentObject::Touch calls
    alignas(64) std::atomic<long> objects{0};  // engine objects alive
    std::atomic<long> violations{0};
    std::atomic<long> options{0};       // SetConfig calls received
    std::atomic<long> signatures{-1};   // signatures of the definitions last read, -1 none yet
    std::atomic<long> skippedLines{0};  // bad lines of the definitions last read
};

Knobs& GetKnobs();
Counters& GetCounters();

// Whether the journal takes lines: callers skip building a line nobody keeps. No lock.
bool JournalOn();
// Appends one line (without its newline) to the journal; takes its lock only while it is on.
void Journal(const std::string& line);
// Records a violation: counts it and journals "violation <text>".
void Violation(const std::string& text);

// Lower-case hexadecimal of a byte range.
std::string Hex(const void* data, size_t size);

}  // namespace zvengine
