// What every fuzz target shares: a contract check that names the failed
// line before aborting, and a front-to-back reader of the input.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zvfuzz {

// A broken contract: the program's name and the line go to stderr, then abort,
// which libFuzzer reports as a crash with the input that caused it.
inline void Check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "%s: check at line %d failed\n", program_invocation_short_name, line);
    std::abort();
}

// The input, read front to back; an exhausted input reads as zeros.
struct ByteReader {
    ByteReader(const uint8_t* input, size_t length) : data(input), size(length) {}

    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool Empty() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
};

}  // namespace zvfuzz
