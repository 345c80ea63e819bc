// Text in the forms the tests hand the library and read back from it: ASCII as wide text and back, wide
// text as UTF-8, and UTF-8 as GBK (code page 936).
#pragma once

#include <string>

#include "sdk/common/SdkText.h"

namespace zvtest {

// Each byte as the wide character of the same number: ASCII text (paths, keys, names) as wide text.
inline std::wstring Wide(const std::string& bytes) {
    std::wstring out;
    for (unsigned char c : bytes) out += static_cast<wchar_t>(c);
    return out;
}

// Each wide character as the byte of the same number: wide ASCII text as narrow text.
inline std::string Narrow(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }

// Wide text, one code point a character, as UTF-8.
using zvsdk::Utf8;

// UTF-8 text in GBK; empty when it is not UTF-8 text or has no GBK form.
inline std::string Gbk(const std::string& utf8) {
    std::string gbk;
    return zvsdk::ConvertText("UTF-8", "GBK", utf8, &gbk) ? gbk : std::string();
}

}  // namespace zvtest
