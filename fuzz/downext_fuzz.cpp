// Fuzzes the reading of a cloud answer's "CS.DOWN_EXT" object (the members
// the verdict steps use): whole texts, and objects written here around
// fuzzed member values, which must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "cloudscan/PLXVerdict.h"

namespace {

using zvfuzz::Check;

// The value as a JSON string literal (every byte below 0x20, '"' and '\' escaped).
std::string Quote(const std::string& value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Well-formed UTF-8 only: the parser may refuse anything else.
bool IsPlainUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        if (n > 1 && c < 0xC2) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CDownExt whole = CDownExt::Parse(text);
    // A member is only found in a text that names it (literally or through an escape).
    if (whole.hasSkipEng) Check(text.find("skipeng") != std::string::npos || text.find("\\u") != std::string::npos);
    if (whole.hasSkipBlackSign) {
        Check(text.find("skipblacksign") != std::string::npos || text.find("\\u") != std::string::npos);
    }
    if (!whole.hasSkipEng) Check(whole.skipEng.empty());
    if (!whole.hasSkipBlackSign) Check(whole.skipBlackSign.empty());

    // The same bytes as the two members' values, split at the first NUL-free half.
    const std::string first = text.substr(0, text.size() / 2);
    const std::string second = text.substr(text.size() / 2);
    if (first.find('\0') == std::string::npos && second.find('\0') == std::string::npos && IsPlainUtf8(first) &&
        IsPlainUtf8(second)) {
        const std::string object =
            "{\"skipeng\":" + Quote(first) + ",\"other\":1,\"skipblacksign\":" + Quote(second) + "}";
        const CDownExt built = CDownExt::Parse(object);
        Check(built.hasSkipEng && built.skipEng == first);
        Check(built.hasSkipBlackSign && built.skipBlackSign == second);
    }
    return 0;
}
