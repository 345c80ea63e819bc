// Writing black-signature list files: the entry wrapping, the UTF-16LE text
// with its byte-order mark, and the zero padding before enciphering. Shared
// by the bsgnwrite tool, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bsgn {

inline std::string SignerEntry(const std::string& name) { return "1," + name; }
inline std::string CertEntry(const std::string& sha1Hex) { return "1,1," + sha1Hex; }

// UTF-8 to UTF-16 units; a malformed byte stands for itself.
inline std::u16string Utf16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        const int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC0 && b < 0xE0 ? 1 : 0;
        uint32_t value = extra == 3 ? (b & 0x07u) : extra == 2 ? (b & 0x0Fu) : extra == 1 ? (b & 0x1Fu) : b;
        bool ok = i + static_cast<size_t>(extra) < text.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) ok = false;
            value = (value << 6) | (c & 0x3Fu);
        }
        if (!ok) {
            value = b;
            i += 1;
        } else {
            i += static_cast<size_t>(extra) + 1;
        }
        if (value >= 0x10000) {
            value -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (value >> 10));
            out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
        } else {
            out += static_cast<char16_t>(value);
        }
    }
    return out;
}

// Hex body of an entry: per UTF-16 unit the low byte, then the high byte,
// two upper-case hex digits each ("1" is "3100").
inline std::string HexBody(const std::string& entry) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char16_t unit : Utf16(entry)) {
        for (const unsigned byte : {static_cast<unsigned>(unit & 0xFF), static_cast<unsigned>(unit >> 8)}) {
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

// One wrapped line (without its line break).
inline std::string WrapLine(const std::string& entry) {
    return "|-zor_begin"
           "20190217-|" +
           HexBody(entry) + "|-zor_end-|";
}

// The file bytes: byte-order mark FF FE, then the lines as UTF-16LE joined by
// `eol`; `trailingEol` also ends the last line.
inline std::vector<uint8_t> ListFileBytes(const std::vector<std::string>& lines, const std::string& eol = "\r\n",
                                          bool trailingEol = false) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size() || trailingEol) text += eol;
    }
    std::vector<uint8_t> bytes = {0xFF, 0xFE};
    for (const char16_t unit : Utf16(text)) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

// Zero bytes up to a multiple of 8: an enciphered list is padded before it is
// enciphered, so that the reader's padding deciphers to zeros.
inline void PadForCipher(std::vector<uint8_t>* bytes) {
    while (bytes->size() % 8 != 0) bytes->push_back(0);
}

}  // namespace bsgn
