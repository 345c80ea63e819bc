// The compiled form of a "like" pattern (rules/EcmaRegExp.h): a small program
// of match instructions with its character classes, loops and look-arounds,
// made by EcmaRegExpCompile.cpp and run by EcmaRegExpMatch.cpp.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// A set of UTF-16 code units: sorted, disjoint, inclusive ranges, and the
// same set as a bitmap for units below 256.
struct EcmaClass {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    uint64_t low[4] = {0, 0, 0, 0};

    bool Contains(uint32_t unit) const {
        if (unit < 256) return (low[unit >> 6] >> (unit & 63)) & 1u;
        size_t lo = 0;
        size_t hi = ranges.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (ranges[mid].second < unit) {
                lo = mid + 1;
            } else if (ranges[mid].first > unit) {
                hi = mid;
            } else {
                return true;
            }
        }
        return false;
    }
    bool HasHighUnits() const { return !ranges.empty() && ranges.back().second >= 256; }
};

enum EcmaOp : uint8_t {
    ECMA_CHAR,        // a: the unit
    ECMA_CLASS,       // a: class index
    ECMA_BOL,         // position 0
    ECMA_EOL,         // end of the text
    ECMA_WORD_B,      // \b
    ECMA_NOT_WORD_B,  // \B
    ECMA_SPLIT,       // try a, then b
    ECMA_JMP,         // a
    ECMA_SAVE_START,  // a: group; notes where the group's match begins
    ECMA_SAVE_END,    // a: group; sets the group's capture
    ECMA_BACKREF,     // a: group
    ECMA_LOOP_ENTER,  // a: loop; no iteration done yet, then the loop head
    ECMA_LOOP_HEAD,   // a: loop; decides between another iteration and the exit
    ECMA_LOOP_ITER,   // a: loop; starts an iteration (its groups cleared)
    ECMA_LOOP_TAIL,   // a: loop; ends an iteration, back to the head
    ECMA_SPAN,        // a: loop; a greedy repeat of one unit test
    ECMA_LAZY_SPAN,   // a: loop; a lazy repeat of one unit test
    ECMA_LOOK,        // a: look-around; its body follows
    ECMA_LOOK_END,    // a: look-around; the body matched
    ECMA_MATCH,
};

struct EcmaInst {
    EcmaOp op;
    bool backward;  // matched right to left (inside a look-behind)
    uint32_t a;
    uint32_t b;
};

constexpr uint32_t kEcmaInfinite = UINT32_MAX;

struct EcmaLoop {
    uint32_t min = 0;
    uint32_t max = kEcmaInfinite;
    bool greedy = true;
    uint32_t firstGroup = 0;  // the groups inside the repeated atom, cleared per iteration
    uint32_t groupCount = 0;
    uint32_t head = 0;  // pc of the head
    uint32_t exit = 0;  // pc after the loop
    // For a span: the unit test (a unit, or a class when isClass).
    bool isClass = false;
    uint32_t test = 0;
};

struct EcmaLook {
    bool negative = false;
    uint32_t next = 0;  // pc after the look-around
};

struct EcmaProgram {
    std::vector<EcmaInst> code;
    std::vector<EcmaClass> classes;
    std::vector<EcmaLoop> loops;
    std::vector<EcmaLook> looks;
    uint32_t groups = 0;  // capturing groups, numbered 1..groups
    // Where a match can begin: only at position 0 (anchored), or (filter)
    // only at a unit of the first-unit set.
    bool anchored = false;
    bool filter = false;
    uint64_t firstLow[4] = {0, 0, 0, 0};
    bool firstHigh = false;  // units of 256 and above may begin a match
    int32_t firstUnit = -1;  // the only unit that may begin a match, or -1

    // Register layout: capture start and end per group, the pending start
    // per group, iteration count and start per loop.
    size_t CaptureStart(uint32_t group) const { return 2u * group; }
    size_t CaptureEnd(uint32_t group) const { return 2u * group + 1; }
    size_t Pending(uint32_t group) const { return 2u * (groups + 1) + group; }
    size_t LoopCount(uint32_t loop) const { return 3u * (groups + 1) + 2u * loop; }
    size_t LoopStart(uint32_t loop) const { return 3u * (groups + 1) + 2u * loop + 1; }
    size_t RegisterCount() const { return 3u * (groups + 1) + 2u * loops.size(); }

    bool MayBeginWith(uint32_t unit) const {
        if (unit < 256) return (firstLow[unit >> 6] >> (unit & 63)) & 1u;
        return firstHigh;
    }
};
