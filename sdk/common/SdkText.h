// Text in one encoding to another, for the stand-ins and the tests that feed them: wide text as UTF-8,
// and any encoding iconv knows into another (the engine's directories come in GBK).
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>

namespace zvsdk {

// Wide text, one code point a character, as UTF-8.
inline std::string Utf8(const std::wstring& wide) {
    std::string out;
    for (wchar_t w : wide) {
        const uint32_t c = static_cast<uint32_t>(w);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// `text` from encoding `from` into encoding `to`; false when a byte sequence is not text of `from` or
// cannot be written in `to` (then *out is empty).
inline bool ConvertText(const char* from, const char* to, const std::string& text, std::string* out) {
    out->clear();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in = text;
    std::string buffer(in.size() * 4 + 4, '\0');  // room for any of the encodings in use
    char* inPtr = &in[0];
    char* outPtr = &buffer[0];
    size_t inLeft = in.size();
    size_t outLeft = buffer.size();
    const size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1) || inLeft != 0) return false;
    buffer.resize(buffer.size() - outLeft);
    *out = buffer;
    return true;
}

}  // namespace zvsdk
