// The stand-in engine's test knobs, counters and journal, shared by its translation units.
#pragma once

#include <atomic>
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
};

struct Counters {
    std::atomic<long> objects{0};  // engine objects alive
    std::atomic<long> scans{0};    // scan calls received
    std::atomic<long> active{0};   // scan calls inside the engine now
    std::atomic<long> peak{0};     // highest value of active
    std::atomic<long> violations{0};
    std::atomic<long> options{0};       // SetConfig calls received
    std::atomic<long> parentTouch{0};   // IYAKParentObject::Touch calls
    std::atomic<long> signatures{-1};   // signatures of the definitions last read, -1 none yet
    std::atomic<long> skippedLines{0};  // bad lines of the definitions last read
    std::atomic<long> streamsAlive{0};  // engine streams (members, memory) not yet released
};

Knobs& GetKnobs();
Counters& GetCounters();

// Appends one line (without its newline) to the journal.
void Journal(const std::string& line);
// Records a violation: counts it and journals "violation <text>".
void Violation(const std::string& text);

// Lower-case hexadecimal of a byte range.
std::string Hex(const void* data, size_t size);

}  // namespace zvengine
