/*
 * Converts text between UTF-8 bytes and wide strings of UTF-16 units, and renders names and result
 * codes for messages. Two decoders are kept apart: DecodeStrict serves Utf8ToWideExact and
 * Printable, so both agree on which bytes are malformed, while Utf8ToWide has a looser one of its
 * own that never fails. Both wide conversions write through AppendUtf16, and WideToUtf8 joins the
 * surrogate pairs again. The functions share no state.
 */
#include "host/zvscan/Text.h"

#include <cstdio>

namespace zvscan {

namespace {

// Pairs are written even where wchar_t could hold the whole value. U+1F600 less 0x10000 is 0xF600:
// its top bits 0x3D give 0xD83D, its low ten bits 0x200 give 0xDE00.
void AppendUtf16(std::wstring& out, uint32_t codePoint) {
    if (codePoint >= 0x10000 && codePoint <= 0x10FFFF) {
        codePoint -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (codePoint >> 10));
        out += static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF));
    } else {
        out += static_cast<wchar_t>(codePoint);
    }
}

// Expects a Unicode scalar value and checks nothing itself; WideToUtf8 replaces other values
// first. U+20AC takes the three-byte branch and becomes E2 82 AC.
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

// The code point of the UTF-8 sequence at text[at] and its length; 0 for a byte that does not start a
// well-formed sequence (the shortest form of a scalar value).
size_t DecodeStrict(const std::string& text, size_t at, uint32_t& codePoint) {
    // Plain char may be signed, and bytes from 0x80 up would then fail the range tests below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = byte(at);
    if (b < 0x80) {
        codePoint = b;
        return 1;
    }
    size_t length;
    uint32_t min;
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up only values above U+10FFFF,
    // so they are refused here along with stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        min = 0x80;
        codePoint = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        min = 0x800;
        codePoint = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        min = 0x10000;
        codePoint = b & 0x07u;
    } else {
        return 0;
    }
    // Tested before the continuation bytes are read; the subtraction cannot wrap because callers
    // pass an index inside the text.
    if (text.size() - at < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(at + k) & 0x3Fu);
    }
    // The lead byte alone does not rule out these cases: E0 80 AF decodes to 0x2F, below the
    // minimum 0x800, and F4 90 80 80 to 0x110000.
    if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint < 0xE000)) return 0;
    return length;
}

void AppendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
    out += text;
}

}  // namespace

bool Utf8ToWideExact(const std::string& text, std::wstring& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t codePoint = 0;
        const size_t length = DecodeStrict(text, at, codePoint);
        // On failure, out keeps what was converted before the bad byte, so the result counts only
        // when true is returned.
        if (length == 0) return false;
        AppendUtf16(out, codePoint);
        at += length;
    }
    // The library encodes the units back, joining surrogate pairs, as WideToUtf8 does.
    return WideToUtf8(out) == text;
}

std::string Printable(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        uint32_t codePoint = 0;
        const size_t length = DecodeStrict(name, at, codePoint);
        // The length is tested first because codePoint may hold a partial value after a failed
        // decode. Stepping one byte lets the rest of a broken sequence be judged afresh: a lone E2
        // 82 prints as \xe2\x82.
        if (length == 0 || codePoint < 0x20 || codePoint == 0x7F) {
            AppendHex(out, "\\x", static_cast<unsigned char>(name[at]), 2);
            ++at;
            continue;
        }
        // Doubling keeps the output unambiguous: a name holding the four characters \x0a prints as
        // \\x0a, a real newline as \x0a.
        if (codePoint == '\\') {
            out += "\\\\";
        } else if ((codePoint >= 0x80 && codePoint < 0xA0) || codePoint == 0x2028 || codePoint == 0x2029) {
            AppendHex(out, "\\u", codePoint, 4);
        } else {
            out.append(name, at, length);
        }
        at += length;
    }
    return out;
}

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char b = *p;
        // Counts the continuation bytes the lead byte asks for; 0 also covers stray continuation
        // bytes and 0xF8 and up, which then pass through as their own value.
        const int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC0 && b < 0xE0 ? 1 : 0;
        uint32_t value = extra == 3 ? (b & 0x07u) : extra == 2 ? (b & 0x0Fu) : extra == 1 ? (b & 0x1Fu) : b;
        // True only if the last continuation byte lies before the end, which keeps p[k] in range.
        bool ok = end - p > extra;
        for (int k = 1; ok && k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) ok = false;
            value = (value << 6) | (p[k] & 0x3Fu);
        }
        if (!ok) {
            out += static_cast<wchar_t>(b);  // a malformed byte stands for itself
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
        // A high surrogate is joined only with a low one right after it: 0xD83D, 0xDE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            const uint32_t low = static_cast<uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Lone surrogates and values out of range have no UTF-8 form; the replacement character
        // keeps the output well formed, but such text does not convert back to itself.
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
        // Codes without a text here are shown as the hex number alone.
        default: break;
    }
    std::string text = hex;
    if (meaning != nullptr) text += std::string(" (") + meaning + ")";
    return text;
}

}  // namespace zvscan
