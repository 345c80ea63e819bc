// Shared text and encoding functions (being built up).
#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

namespace zvtext_detail {
// Plain UTF-8 form of wide text, used where the locale cannot convert.
inline std::string WideToUtf8Fallback(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        const uint32_t c = static_cast<uint32_t>(wc);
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
}  // namespace zvtext_detail

// Narrow form through the file-system library's path conversion; never
// throws: a text the locale cannot convert falls back to UTF-8.
static inline std::string WideToLocalNarrow(const std::wstring& text) {
    try {
        return boost::filesystem::path(text).string();
    } catch (...) {
        return zvtext_detail::WideToUtf8Fallback(text);
    }
}
