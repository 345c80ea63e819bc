// Reading the stand-in engine's signature file and finding signatures in an object's bytes.
#include "Definitions.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include "ITStream.h"
#include "common/SdkFiles.h"

namespace zvengine {

namespace {

// ParseLine rejects longer patterns, which also bounds the overlap between chunks in
// FindSignatures to 4095 bytes.
constexpr size_t kMaxPattern = 4096;
// Step between chunk starts, 1 MiB. A chunk is this plus the overlap, and its length must fit the
// int that ReadAt takes.
constexpr size_t kChunk = 1u << 20;

// Strips spaces and tabs only. A carriage return is not a blank here, so ParseDefinitions removes
// it first.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Decimal or 0x-hexadecimal, optionally negative; the value must fit in [minimum, maximum].
bool ParseNumber(const std::string& text, int64_t minimum, int64_t maximum, int64_t* out) {
    std::string s = Trim(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.erase(0, 1);
    }
    int base = 10;
    // At least one digit must follow the prefix: a bare "0x" stays in base 10 and fails at the
    // 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.erase(0, 2);
    }
    if (s.empty() || s.size() > 20) return false;
    uint64_t value = 0;
    for (char c : s) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        if (digit >= base) return false;
        // Tests before multiplying, so the sum cannot wrap. In base 10, 1844674407370955161 may
        // still take the digit 5, which gives UINT64_MAX exactly; for the digit 6 the quotient
        // drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    // From here the value fits int64_t, so both the cast and the negation below are well defined.
    if (value > static_cast<uint64_t>(INT64_MAX)) return false;
    const int64_t signedValue = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    if (signedValue < minimum || signedValue > maximum) return false;
    *out = signedValue;
    return true;
}

// Pairs digits across blanks, so "4D 5A" and "4 D5 A" both give the bytes 4D 5A. Empty text
// succeeds with no bytes; ParseLine refuses that afterwards by its length check.
bool ParseHex(const std::string& text, std::string* out) {
    std::string bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return false;
        }
        // high holds the first digit of a pair, or -1 between pairs. '4' then 'D' gives (4 << 4) |
        // 13 = 0x4D.
        if (high < 0) {
            high = v;
        } else {
            bytes += static_cast<char>((high << 4) | v);
            high = -1;
        }
    }
    // A digit left without a partner makes the whole pattern invalid.
    if (high >= 0) return false;
    *out = bytes;
    return true;
}

// Fills sig field by field, so after a false answer it may be half filled and must be dropped, as
// ParseDefinitions does.
bool ParseLine(const std::string& line, Signature* sig, std::string* why) {
    std::vector<std::string> fields;
    size_t start = 0;
    // Only the first four '|' separate fields: a text pattern may hold '|' itself.
    for (int i = 0; i < 4; ++i) {
        const size_t bar = line.find('|', start);
        if (bar == std::string::npos) {
            *why = "expected 5 fields separated by '|'";
            return false;
        }
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    // Takes the rest of the line with any further bars: "a|1|2|none|text:x|y" ends in the field
    // "text:x|y".
    fields.push_back(line.substr(start));
    sig->name = Trim(fields[0]);
    if (sig->name.empty()) {
        *why = "empty name";
        return false;
    }
    int64_t value = 0;
    if (!ParseNumber(fields[1], 0, UINT32_MAX, &value)) {
        *why = "bad threat id";
        return false;
    }
    sig->threatId = static_cast<uint32_t>(value);
    // The range spans signed and unsigned 32-bit notation, so -1 and 0xFFFFFFFF are both accepted.
    if (!ParseNumber(fields[2], INT32_MIN, UINT32_MAX, &value)) {
        *why = "bad threat information";
        return false;
    }
    // Keeps the low 32 bits, so -1 and 4294967295 are stored as the same value, -1.
    sig->threatInfo = static_cast<int32_t>(static_cast<uint32_t>(value & 0xFFFFFFFF));
    const std::string action = Trim(fields[3]);
    if (action == "repair") {
        sig->action = Action::Repair;
    } else if (action == "delete") {
        sig->action = Action::Delete;
    } else if (action == "fail") {
        sig->action = Action::Fail;
    } else if (action == "none") {
        sig->action = Action::None;
    } else {
        *why = "unknown action";
        return false;
    }
    // Unlike the other fields this one is not trimmed: the prefix must follow the fourth bar
    // directly, and blanks after "text:" belong to the pattern.
    const std::string& pattern = fields[4];
    if (pattern.compare(0, 5, "text:") == 0) {
        sig->pattern = pattern.substr(5);
    } else if (pattern.compare(0, 4, "hex:") == 0) {
        if (!ParseHex(pattern.substr(4), &sig->pattern)) {
            *why = "bad hex pattern";
            return false;
        }
    } else {
        *why = "pattern must start with text: or hex:";
        return false;
    }
    if (sig->pattern.empty() || sig->pattern.size() > kMaxPattern) {
        *why = "pattern empty or longer than 4096 bytes";
        return false;
    }
    return true;
}

}  // namespace

Definitions ParseDefinitions(const std::string& text, std::vector<std::string>* problems) {
    Definitions defs;
    std::istringstream in(text);
    std::string line;
    uint32_t lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // Lines ending in CR LF leave the CR behind. It would otherwise join a text pattern, and
        // an empty line would count as a bad one.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        Signature sig;
        std::string why;
        if (!ParseLine(trimmed, &sig, &why)) {
            ++defs.skippedLines;
            if (problems != nullptr) problems->push_back("line " + std::to_string(lineNumber) + ": " + why);
            continue;
        }
        // Counts accepted signatures, not lines: if the second of three signature lines is bad,
        // the third gets number 2. The problem text uses the line number in the file instead.
        sig.number = static_cast<uint32_t>(defs.signatures.size() + 1);
        // Must read the pattern before the move below empties sig.
        defs.longestPattern = std::max(defs.longestPattern, sig.pattern.size());
        defs.signatures.push_back(std::move(sig));
    }
    return defs;
}

// A readable file without a valid signature still gives an object, with an empty list; callers
// that need signatures must check for that.
std::shared_ptr<const Definitions> LoadDefinitions(const std::string& path, std::vector<std::string>* problems) {
    std::string text;
    if (!zvsdk::ReadRootFile(path, &text)) return nullptr;
    auto defs = std::make_shared<Definitions>(ParseDefinitions(text, problems));
    defs->path = path;
    return defs;
}

bool ReadExact(ITStream* stream, uint64_t offset, uint8_t* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        // ReadAt takes its length as an int, so one request is capped at 1 GiB.
        const size_t want = std::min<size_t>(length - done, 1u << 30);
        const uint32_t got = stream->ReadAt(offset + done, buffer + done, static_cast<int>(want));
        if (got == 0) return false;
        // Clamped so that done never passes length, whatever count the stream reports.
        done += std::min<size_t>(got, want);
    }
    return true;
}

namespace {

// Walks [0, size) in chunks that overlap by `overlap` bytes and hands each chunk with its base offset
// to `visit`, which answers false to stop. False when a read came back short of the size before `visit`
// was done.
template <class Visit>
bool ForEachChunk(ITStream* stream, uint64_t size, size_t overlap, Visit visit) {
    std::vector<uint8_t> buffer;
    uint64_t base = 0;
    while (base < size) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(size - base, kChunk + overlap));
        buffer.resize(length);
        size_t got = 0;
        // A partial read is continued; only a read of zero bytes ends the chunk early.
        while (got < length) {
            const uint32_t n = stream->ReadAt(base + got, buffer.data() + got, static_cast<int>(length - got));
            if (n == 0) break;
            got += n;
        }
        // Cuts off the part that was not read, so visit cannot match stale bytes from the previous
        // chunk.
        buffer.resize(got);
        // Asked before the short-read test: a visitor that has all it wants makes the walk a
        // success even if this chunk was cut.
        if (!visit(base, buffer)) return true;
        if (got < length) return false;
        if (base + got >= size) return true;
        // Advances by kChunk, not by the length read, which creates the overlap. With a 4-byte
        // pattern the overlap is 3: the first chunk ends at byte 1048578, so a match starting at
        // 1048575 lies wholly in it, and the next chunk starts at 1048576.
        base += kChunk;
    }
    return true;
}

}  // namespace

std::vector<Match> FindSignatures(ITStream* stream, uint64_t size, const Definitions& defs, bool* whole) {
    // UINT64_MAX marks a signature not found yet.
    std::vector<uint64_t> first(defs.signatures.size(), UINT64_MAX);
    const size_t overlap = defs.longestPattern > 0 ? defs.longestPattern - 1 : 0;
    size_t open = defs.signatures.size();
    const bool read = ForEachChunk(stream, size, overlap, [&](uint64_t base, const std::vector<uint8_t>& chunk) {
        for (size_t i = 0; i < defs.signatures.size(); ++i) {
            // Chunks come in ascending order, so the first hit is the lowest offset and must not
            // be overwritten by a later one.
            if (first[i] != UINT64_MAX) continue;
            const std::string& p = defs.signatures[i].pattern;
            auto it = std::search(chunk.begin(), chunk.end(), p.begin(), p.end());
            if (it != chunk.end()) {
                first[i] = base + static_cast<uint64_t>(it - chunk.begin());
                --open;
            }
        }
        // Stops reading once every signature has been found.
        return open > 0;
    });
    if (whole != nullptr) *whole = read;
    std::vector<Match> matches;
    for (size_t i = 0; i < defs.signatures.size(); ++i) {
        // The match points into defs, so defs must outlive the returned list.
        if (first[i] != UINT64_MAX) matches.push_back(Match{&defs.signatures[i], first[i]});
    }
    return matches;
}

std::vector<uint64_t> FindAll(ITStream* stream, uint64_t size, const std::string& pattern) {
    std::vector<uint64_t> offsets;
    if (pattern.empty()) return offsets;
    uint64_t next = 0;  // occurrences may not start before the end of the previous one
    // With this overlap, an occurrence that starts in the shared bytes does not fit in the earlier
    // chunk, so it is found only in the later one.
    ForEachChunk(stream, size, pattern.size() - 1, [&](uint64_t base, const std::vector<uint8_t>& chunk) {
        auto from = chunk.begin();
        // Skips bytes used by a match that ran over the chunk border: "aa" found at 1048575 sets
        // next to 1048577, so the chunk at 1048576 is searched from index 1.
        if (next > base) from += static_cast<std::ptrdiff_t>(std::min<uint64_t>(next - base, chunk.size()));
        for (;;) {
            auto it = std::search(from, chunk.end(), pattern.begin(), pattern.end());
            if (it == chunk.end()) break;
            const uint64_t at = base + static_cast<uint64_t>(it - chunk.begin());
            offsets.push_back(at);
            next = at + pattern.size();
            from = it + static_cast<std::ptrdiff_t>(pattern.size());
            if (from > chunk.end()) break;
        }
        return true;
    });
    return offsets;
}

}  // namespace zvengine
