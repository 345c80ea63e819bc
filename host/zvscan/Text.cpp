/*
 * Converts between UTF-8 and wide text, and turns result codes into readable messages. Both
 * conversions go through a whole code point: one direction decodes bytes and appends UTF-16 units,
 * the other joins units and appends bytes. Neither reports an error; malformed input is replaced
 * in the output and decoding goes on.
 */
#include "host/zvscan/Text.h"

#include <cstdio>

namespace zvscan {

namespace {

// Splits a code point above 0xFFFF into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
// 0xD83D and 0xDE00.
void AppendUtf16(std::wstring& out, uint32_t codePoint) {
    if (codePoint >= 0x10000 && codePoint <= 0x10FFFF) {
        codePoint -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (codePoint >> 10));
        out += static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF));
    } else {
        out += static_cast<wchar_t>(codePoint);
    }
}

// Expects at most 0x10FFFF, which the caller ensures. 0x20AC takes the three-byte branch and gives
// E2 82 AC.
void AppendUtf8(std::string& out, uint32_t c) {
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
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char b = *p;
        // Number of continuation bytes the lead byte announces; a stray continuation byte or one
        // from 0xF8 up gets 0 and passes through as its own value.
        const int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC0 && b < 0xE0 ? 1 : 0;
        uint32_t value = extra == 3 ? (b & 0x07u) : extra == 2 ? (b & 0x0Fu) : extra == 1 ? (b & 0x1Fu) : b;
        // Strictly greater because the lead byte counts too; this keeps p[k] inside the text when
        // a sequence is cut off.
        bool ok = end - p > extra;
        for (int k = 1; ok && k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) ok = false;
            value = (value << 6) | (p[k] & 0x3Fu);
        }
        if (!ok) {
            out += static_cast<wchar_t>(b);  // a malformed byte stands for itself
            // Steps over one byte only, so the bytes after a bad lead are decoded afresh.
            ++p;
        } else {
            AppendUtf16(out, value);
            p += extra + 1;
        }
    }
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            const uint32_t low = static_cast<uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Surrogates still unpaired here, and values beyond Unicode, become the replacement
        // character, since UTF-8 cannot encode them.
        if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
        AppendUtf8(out, c);
    }
    return out;
}

std::string DescribeResult(HRESULT code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(code));
    const char* meaning = nullptr;
    switch (code) {
        case S_OK: meaning = "success"; break;
        case E_NOTIMPL: meaning = "not implemented"; break;
        case E_NOINTERFACE: meaning = "no such class or interface"; break;
        case E_PROP_NOTFOUND: meaning = "not found"; break;
        case E_OUTOFMEMORY: meaning = "out of memory"; break;
        case E_INVALIDARG: meaning = "invalid argument"; break;
        case E_ZV_FAIL: meaning = "failed"; break;
        default: break;
    }
    std::string text = hex;
    // Codes without a known meaning show the number alone.
    if (meaning != nullptr) text += std::string(" (") + meaning + ")";
    return text;
}

}  // namespace zvscan
