// Text in one encoding to another through iconv, for the stand-ins and the tests that feed them (the
// engine's directories come in GBK).
#pragma once

#include <iconv.h>

#include <string>

namespace zvsdk {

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
