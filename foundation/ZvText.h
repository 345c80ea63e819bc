// Shared text and encoding functions: C-string and std::wstring helpers, the
// library's own UTF-8 <-> UTF-16-unit codec, iconv GB2312 wrappers, the
// converters and the sleep of the utility service of libzorbase.so.
//
// Every function has internal linkage; each source file carries its own copy.
// Wide text is 32-bit wchar_t; the library's UTF-8 functions store UTF-16 code
// units in it (surrogate pairs above U+FFFF).
#pragma once

#include <iconv.h>
#include <time.h>

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ISiblingLibs.h"
#include "ModuleLoader.h"

// ---------------------------------------------------------------------------
// Empty results and small numeric helpers
// ---------------------------------------------------------------------------

struct ZvEmptyStrings {
    std::string narrow;
    std::wstring wide;
};

static inline const ZvEmptyStrings& GetEmptyStrings() {
    static const ZvEmptyStrings s_empty;
    return s_empty;
}

static inline const wchar_t* GetEmptyWideText() {
    static const wchar_t s_zero = 0;
    return &s_zero;
}

static inline uint32_t MinUInt(uint32_t a, uint32_t b) { return a < b ? a : b; }
static inline uint64_t MinUInt64(uint64_t a, uint64_t b) { return a < b ? a : b; }
static inline int32_t MinInt(int32_t a, int32_t b) { return a < b ? a : b; }
static inline uint64_t MinSize(uint64_t a, uint64_t b) { return a < b ? a : b; }
static inline uint32_t MaxUInt(uint32_t a, uint32_t b) { return a > b ? a : b; }
static inline uint64_t MaxUInt64(uint64_t a, uint64_t b) { return a > b ? a : b; }
static inline uint64_t MaxSize(uint64_t a, uint64_t b) { return a > b ? a : b; }
static inline int32_t MaxInt(int32_t a, int32_t b) { return a > b ? a : b; }

// ---------------------------------------------------------------------------
// C strings
// ---------------------------------------------------------------------------

namespace zvtext_detail {
template <class C>
inline C FoldLower(C c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<C>(c + ('a' - 'A')) : c;
}
template <class C>
inline C FoldUpper(C c) {
    return (c >= 'a' && c <= 'z') ? static_cast<C>(c - ('a' - 'A')) : c;
}
template <class C>
inline C* CopyN(C* dst, uint64_t n, const C* src) {
    for (uint64_t i = 0; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == 0) break;
    }
    return dst;
}
template <class C, bool Upper>
inline C* CaseN(C* text, int32_t n) {
    if (text == nullptr) return text;
    for (int32_t i = 0; i < n && text[i] != 0; ++i) text[i] = Upper ? FoldUpper(text[i]) : FoldLower(text[i]);
    return text;
}
template <class C>
inline const C* FindI(const C* haystack, const C* needle) {
    if (haystack == nullptr || needle == nullptr) return nullptr;
    if (*needle == 0) return haystack;
    for (const C* h = haystack; *h != 0; ++h) {
        const C* a = h;
        const C* b = needle;
        while (*a != 0 && *b != 0 && FoldLower(*a) == FoldLower(*b)) {
            ++a;
            ++b;
        }
        if (*b == 0) return h;
    }
    return nullptr;
}
}  // namespace zvtext_detail

static inline char* CopyStrN(char* dst, uint64_t n, const char* src) { return zvtext_detail::CopyN(dst, n, src); }
static inline wchar_t* CopyWStrN(wchar_t* dst, uint64_t n, const wchar_t* src) {
    return zvtext_detail::CopyN(dst, n, src);
}
static inline char* LowerStrN(char* text, int32_t n) { return zvtext_detail::CaseN<char, false>(text, n); }
static inline char* UpperStrN(char* text, int32_t n) { return zvtext_detail::CaseN<char, true>(text, n); }
static inline wchar_t* LowerWStrN(wchar_t* text, int32_t n) { return zvtext_detail::CaseN<wchar_t, false>(text, n); }
static inline wchar_t* UpperWStrN(wchar_t* text, int32_t n) { return zvtext_detail::CaseN<wchar_t, true>(text, n); }

static inline uint64_t U16StrLen(const uint16_t* text) {
    uint64_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

static inline int CompareU16WStr(const uint16_t* a, const wchar_t* b) {
    while (*a == static_cast<uint16_t>(*b) && *b != 0) {
        ++a;
        ++b;
    }
    const uint16_t x = *a;
    const uint16_t y = static_cast<uint16_t>(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

static inline int CompareStrNI(const char* a, const char* b, uint64_t n) {
    if (a == nullptr || b == nullptr || n == 0) return 0;
    int ca = 0;
    int cb = 0;
    for (uint64_t i = 0; i < n; ++i) {
        ca = zvtext_detail::FoldLower(static_cast<int>(static_cast<signed char>(a[i])));
        cb = zvtext_detail::FoldLower(static_cast<int>(static_cast<signed char>(b[i])));
        if (ca != cb || a[i] == 0) break;
    }
    return ca - cb;
}

static inline const char* FindStrI(const char* haystack, const char* needle) {
    return zvtext_detail::FindI(haystack, needle);
}
static inline const wchar_t* FindWStrI(const wchar_t* haystack, const wchar_t* needle) {
    return zvtext_detail::FindI(haystack, needle);
}

// Exactly n characters, NULs included: both texts must hold n characters.
static inline int CompareWStrNI(const wchar_t* a, const wchar_t* b, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        const wchar_t x = zvtext_detail::FoldLower(a[i]);
        const wchar_t y = zvtext_detail::FoldLower(b[i]);
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

// Re-entrant tokenizer; the position lives only in *save.
static inline wchar_t* TokenizeWStr(wchar_t* text, const wchar_t* delimiters, wchar_t** save) {
    if (save == nullptr || delimiters == nullptr) return nullptr;
    wchar_t* s = text != nullptr ? text : *save;
    if (s == nullptr) return nullptr;
    s += std::wcsspn(s, delimiters);
    if (*s == 0) {
        *save = nullptr;
        return nullptr;
    }
    wchar_t* end = s + std::wcscspn(s, delimiters);
    if (*end == 0) {
        *save = nullptr;
    } else {
        *end = 0;
        *save = end + 1;
    }
    return s;
}

// 0 copied, 1 refused (null pointers, size 0, or too small for text and NUL).
static inline int SafeCopyStr(char* dst, uint64_t size, const char* src) {
    if (dst == nullptr || src == nullptr || size == 0) return 1;
    const uint64_t need = std::strlen(src) + 1;
    if (size < need) return 1;
    std::memcpy(dst, src, need);
    return 0;
}

static inline int SafeCopyWStr(wchar_t* dst, uint64_t size, const wchar_t* src) {
    if (dst == nullptr || src == nullptr || size == 0) return 1;
    const uint64_t need = std::wcslen(src) + 1;
    if (size < need) return 1;
    std::wmemcpy(dst, src, need);
    return 0;
}

// Case-insensitive wide comparison; a null text sorts before any other.
static inline int CompareWStrI(const wchar_t* a, const wchar_t* b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    return wcscasecmp(a, b);
}

static inline bool IsSameWStr(const wchar_t* a, const wchar_t* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::wcscmp(a, b) == 0;
}

static inline bool IsEmptyWText(const wchar_t* text) { return text == nullptr || *text == 0; }

// ---------------------------------------------------------------------------
// Numbers from text
// ---------------------------------------------------------------------------

// The standard conversion: throws std::invalid_argument (no digits, or a null
// text) and std::out_of_range (outside 32 bits) to the caller.
static inline int32_t WStrToInt(const wchar_t* text) {
    if (text == nullptr) throw std::invalid_argument("WStrToInt");
    return std::stoi(std::wstring(text));
}

// Non-throwing form of WStrToInt: accepts exactly what it accepts (leading
// white space, optional sign, trailing text) and answers false exactly where
// it would throw; *out is written only on success.
static inline bool TryWStrToInt(const wchar_t* text, int32_t* out) {
    if (text == nullptr) return false;
    wchar_t* end = nullptr;
    const int saved = errno;
    errno = 0;
    const long value = std::wcstol(text, &end, 10);
    const bool range = errno == ERANGE;
    errno = saved;
    if (end == text || range || value < INT32_MIN || value > INT32_MAX) return false;
    if (out != nullptr) *out = static_cast<int32_t>(value);
    return true;
}

// Decimal text as an unsigned 64-bit number: leading white space, an optional
// '+', digits, anything after them ignored. False without digits, for a sign
// other than '+', or above 64 bits; never throws.
static inline bool TryWStrToUInt64(const wchar_t* text, uint64_t* out) {
    if (text == nullptr) return false;
    const wchar_t* p = text;
    while (*p != 0 && std::iswspace(static_cast<wint_t>(*p))) ++p;
    if (*p == L'+') ++p;
    if (*p < L'0' || *p > L'9') return false;
    uint64_t value = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - L'0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (out != nullptr) *out = value;
    return true;
}

// 0 when there are no digits (or the text is null).
static inline int64_t WStrToInt64(const wchar_t* text) {
    if (text == nullptr) return 0;
    return std::wcstoll(text, nullptr, 10);
}

// ---------------------------------------------------------------------------
// std::wstring helpers
// ---------------------------------------------------------------------------

// Pieces between separators; empty pieces are never produced, spaces stay.
static inline std::vector<std::wstring> SplitWStr(const std::wstring& text, wchar_t sep) {
    std::vector<std::wstring> pieces;
    size_t pos = 0;
    while (true) {
        const size_t next = text.find(sep, pos);
        if (next == std::wstring::npos) {
            if (pos < text.size()) pieces.push_back(text.substr(pos));
            break;
        }
        if (next > pos) pieces.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
    return pieces;
}

// Removes U+0020 (only) from the end, then from the start.
static inline std::wstring& TrimSpaces(std::wstring& text) {
    const size_t last = text.find_last_not_of(L' ');
    if (last == std::wstring::npos) {
        text.clear();
        return text;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(L' '));
    return text;
}

static inline bool StartsWithWStrI(const std::wstring& text, const std::wstring& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (zvtext_detail::FoldUpper(text[i]) != zvtext_detail::FoldUpper(prefix[i])) return false;
    }
    return true;
}

// Formatted into buf, at most 255 wide characters with the NUL; negative when
// the text does not fit.
static inline int32_t FormatWideText(wchar_t* buf, const wchar_t* format, ...) {
    if (buf == nullptr || format == nullptr) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(buf, 255, format, args);
    va_end(args);
    return n;
}

// ---------------------------------------------------------------------------
// The library's own UTF-8 codec over UTF-16 units
// ---------------------------------------------------------------------------

namespace zvtext_detail {
// Continuation count and starting value of a lead byte; false for bytes that
// cannot start a sequence (continuations, 0xFE, 0xFF).
inline bool Utf8Lead(uint8_t b, int* need, uint32_t* value) {
    if (b < 0xC0) return false;
    if (b < 0xE0) {
        *need = 1;
        *value = b & 0x1Fu;
    } else if (b < 0xF0) {
        *need = 2;
        *value = b & 0x0Fu;
    } else if (b < 0xF8) {
        *need = 3;
        *value = b & 0x07u;
    } else if (b < 0xFC) {
        *need = 4;
        *value = b & 0x03u;
    } else if (b < 0xFE) {
        *need = 5;
        *value = b & 0x01u;
    } else {
        return false;
    }
    return true;
}

// Writes the 1- to 7-byte form of a value (7 bytes for 0x80000000 and above).
inline int EncodeForm(uint32_t u, uint8_t* out) {
    int count;
    uint8_t lead;
    if (u < 0x80) {
        if (out != nullptr) out[0] = static_cast<uint8_t>(u);
        return 1;
    } else if (u < 0x800) {
        count = 2;
        lead = 0xC0;
    } else if (u <= 0xFFFF) {
        count = 3;
        lead = 0xE0;
    } else if (u <= 0x1FFFFF) {
        count = 4;
        lead = 0xF0;
    } else if (u <= 0x3FFFFFF) {
        count = 5;
        lead = 0xF8;
    } else if (u <= 0x7FFFFFFF) {
        count = 6;
        lead = 0xFC;
    } else {
        count = 7;
        lead = 0xFE;
    }
    if (out != nullptr) {
        const int shift = 6 * (count - 1);
        out[0] = count == 7 ? lead : static_cast<uint8_t>(lead | (shift < 32 ? (u >> shift) : 0));
        for (int i = 1; i < count; ++i) {
            const int s = 6 * (count - 1 - i);
            out[i] = static_cast<uint8_t>(0x80 | ((static_cast<uint64_t>(u) >> s) & 0x3F));
        }
    }
    return count;
}

// Bytes of one unit (or a joined surrogate pair) at *p; advances *p.
inline int EncodeUnit(const wchar_t** p, const wchar_t* end, uint8_t* out) {
    uint32_t u = static_cast<uint32_t>(**p);
    ++*p;
    if (u >= 0xD800 && u <= 0xDBFF && *p < end) {
        const uint32_t v = static_cast<uint32_t>(**p);
        if (v >= 0xDC00 && v <= 0xDFFF) {
            ++*p;
            u = 0x10000 + (((u - 0xD800) << 10) | (v - 0xDC00));
        }
    }
    return EncodeForm(u, out);
}
}  // namespace zvtext_detail

// The UTF-16 unit of one three-byte sequence, little-endian; no validation.
static inline uint8_t* Utf8Seq3ToU16(uint8_t out[2], const uint8_t in[3]) {
    out[1] = static_cast<uint8_t>((in[0] << 4) | ((in[1] >> 2) & 0x0F));
    out[0] = static_cast<uint8_t>(((in[1] & 0x03) << 6) | (in[2] & 0x3F));
    return out;
}

static inline int Utf8CharLength(uint32_t codePoint) {
    if (codePoint < 0x80) return 1;
    if (codePoint <= 0x7FF) return 2;
    if (codePoint <= 0xFFFF) return 3;
    if (codePoint <= 0x1FFFFF) return 4;
    if (codePoint <= 0x3FFFFFF) return 5;
    if (codePoint <= 0x7FFFFFFF) return 6;
    return 0;
}

// 1- to 6-byte form of one code point (no surrogate joining); 0 and nothing
// written for 0x80000000 and above.
static inline int EncodeUtf8Char(uint32_t codePoint, uint8_t* out) {
    if (codePoint > 0x7FFFFFFF) return 0;
    return zvtext_detail::EncodeForm(codePoint, out);
}

// NUL-terminated check; stopAtNul lets the text end inside a sequence.
static inline bool IsValidUtf8(const uint8_t* text, bool stopAtNul) {
    if (text == nullptr) return true;
    const uint8_t* p = text;
    while (true) {
        const uint8_t b = *p;
        if (b == 0) return true;
        ++p;
        if (b < 0x80) continue;
        int need = 0;
        uint32_t value = 0;
        if (!zvtext_detail::Utf8Lead(b, &need, &value)) return false;
        for (int i = 0; i < need; ++i) {
            const uint8_t c = *p;
            if (c == 0 && stopAtNul) return true;
            if (c < 0x80 || c > 0xBF) return false;
            ++p;
            value = (value << 6) | (c & 0x3Fu);
        }
        if (value > 0x10FFFF) return false;
    }
}

// Decodes into UTF-16 units; bad or incomplete sequences give U+FFFD and make
// the result false. With a null output only counts.
static inline bool DecodeUtf8Units(wchar_t* out, uint64_t* count, const uint8_t* begin, const uint8_t* end) {
    uint64_t n = 0;
    bool ok = true;
    auto put = [&](uint32_t unit) {
        if (out != nullptr) out[n] = static_cast<wchar_t>(unit);
        ++n;
    };
    const uint8_t* p = begin;
    while (p != nullptr && p < end) {
        const uint8_t b = *p++;
        if (b < 0x80) {
            put(b);
            continue;
        }
        int need = 0;
        uint32_t value = 0;
        if (!zvtext_detail::Utf8Lead(b, &need, &value)) {
            put(0xFFFD);
            ok = false;
            continue;
        }
        while (need > 0 && p < end) {
            const uint8_t c = *p;
            if (c < 0x80 || c > 0xBF) break;
            ++p;
            value = (value << 6) | (c & 0x3Fu);
            --need;
        }
        if (need > 0) {
            put(0xFFFD);
            ok = false;
        } else if (value <= 0xFFFF) {
            put(value);
        } else if (value <= 0x10FFFF) {
            put(0xD800 + ((value - 0x10000) >> 10));
            put(0xDC00 | (value & 0x3FF));
        } else {
            put(0xFFFD);
            ok = false;
        }
    }
    if (count != nullptr) *count = n;
    return ok;
}

static inline uint64_t Utf8LengthOfWide(const wchar_t* begin, const wchar_t* end) {
    uint64_t n = 0;
    const wchar_t* p = begin;
    while (p != nullptr && p < end) n += static_cast<uint64_t>(zvtext_detail::EncodeUnit(&p, end, nullptr));
    return n;
}

// Writes no NUL; answers the end of the output.
static inline uint8_t* EncodeWideUnitsToUtf8(uint8_t* out, const wchar_t* begin, const wchar_t* end) {
    const wchar_t* p = begin;
    while (p != nullptr && p < end) out += zvtext_detail::EncodeUnit(&p, end, out);
    return out;
}

// Invalid input shows as U+FFFD; an input of no units leaves *out untouched.
static inline void DecodeUtf8ToWString(const uint8_t* bytes, int32_t length, std::wstring* out) {
    if (bytes == nullptr || length <= 0 || out == nullptr) return;
    uint64_t count = 0;
    DecodeUtf8Units(nullptr, &count, bytes, bytes + length);
    if (count == 0) return;
    out->resize(count);
    DecodeUtf8Units(&(*out)[0], &count, bytes, bytes + length);
}

static inline void EncodeWideToUtf8String(const wchar_t* text, int32_t count, std::string* out) {
    if (text == nullptr || count <= 0 || out == nullptr) return;
    const uint64_t bytes = Utf8LengthOfWide(text, text + count);
    if (bytes == 0) return;
    out->resize(bytes);
    EncodeWideUnitsToUtf8(reinterpret_cast<uint8_t*>(&(*out)[0]), text, text + count);
}

// ---------------------------------------------------------------------------
// GB2312 through iconv
// ---------------------------------------------------------------------------

// Converts in one call and writes a NUL after the output, so out holds at
// least outLen + 1 bytes. Answers the bytes written or -1.
static inline int32_t IconvConvert(const char* fromCode, const char* toCode, const char* in, uint64_t inLen, char* out,
                                   uint64_t outLen) {
    if (fromCode == nullptr || toCode == nullptr || in == nullptr || out == nullptr || inLen == 0 || outLen == 0)
        return -1;
    iconv_t cd = iconv_open(toCode, fromCode);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    char* inPtr = const_cast<char*>(in);
    size_t inLeft = inLen;
    char* outPtr = out;
    size_t outLeft = outLen;
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    if (rc == static_cast<size_t>(-1) || inLeft != 0) {
        iconv_close(cd);
        return -1;
    }
    const uint64_t written = outLen - outLeft;
    out[written] = '\0';
    iconv_close(cd);
    return static_cast<int32_t>(written);
}

static inline int32_t Utf8ToGb2312(const char* in, uint64_t inLen, char* out, uint64_t outLen) {
    return IconvConvert("UTF-8", "GB2312", in, inLen, out, outLen);
}
static inline int32_t Gb2312ToUtf8(const char* in, uint64_t inLen, char* out, uint64_t outLen) {
    return IconvConvert("GB2312", "UTF-8", in, inLen, out, outLen);
}

// GB2312 form of UTF-8 text; the input itself when it cannot be converted.
static inline void Utf8ToGb2312String(std::string* out, const char* text, int32_t length) {
    if (out == nullptr) return;
    if (text == nullptr) {
        out->clear();
        return;
    }
    const uint64_t size = length > 0 ? static_cast<uint64_t>(length) : 0;
    std::vector<char> buffer;
    try {
        buffer.assign(size + 1, '\0');
    } catch (const std::bad_alloc&) {
        *out = text;
        return;
    }
    if (Utf8ToGb2312(text, size, buffer.data(), size) == -1) {
        *out = text;
        return;
    }
    *out = buffer.data();
}

static inline void WideToGb2312String(const wchar_t* text, int32_t count, std::string* out) {
    if (out == nullptr) return;
    std::string utf8;
    EncodeWideToUtf8String(text, count, &utf8);
    Utf8ToGb2312String(out, utf8.c_str(), static_cast<int32_t>(utf8.size()));
}

// UTF-8 form of GB2312 text; empty when it cannot be converted.
static inline void Gb2312ToUtf8String(const char* text, int32_t length, std::string* out) {
    if (out == nullptr) return;
    out->clear();
    if (text == nullptr || length <= 0) return;
    const uint64_t outLen = 6 * static_cast<uint64_t>(length);
    std::vector<char> buffer;
    try {
        buffer.assign(outLen + 1, '\0');
    } catch (const std::bad_alloc&) {
        return;
    }
    if (Gb2312ToUtf8(text, static_cast<uint64_t>(length), buffer.data(), outLen) == -1) return;
    *out = buffer.data();
}

// Narrow form through the file-system library's path conversion; never
// throws: a text the locale cannot convert falls back to UTF-8.
static inline std::string WideToLocalNarrow(const std::wstring& text) {
    try {
        return boost::filesystem::path(text).string();
    } catch (...) {
        std::string out;
        try {
            EncodeWideToUtf8String(text.data(), static_cast<int32_t>(MinSize(text.size(), INT32_MAX)), &out);
        } catch (...) {
            out.clear();
        }
        return out;
    }
}

// ---------------------------------------------------------------------------
// Converters of the utility service (code pages 65001 and 936)
// ---------------------------------------------------------------------------

// Buffer of `count` elements: 4096 bytes inline, the heap above that. Data()
// is null when a heap block could not be had.
template <class T>
class CScratchBuffer {
public:
    static constexpr uint64_t kInlineBytes = 4096;

    CScratchBuffer(uint64_t count, bool zeroFill) {
        if (count > UINT64_MAX / sizeof(T)) return;
        m_count = count;
        m_byteLength = count * sizeof(T);
        if (m_byteLength <= kInlineBytes) {
            m_data = reinterpret_cast<T*>(m_inline);
        } else {
            m_data = new (std::nothrow) T[count];
        }
        if (m_data != nullptr && zeroFill) std::memset(static_cast<void*>(m_data), 0, m_byteLength);
    }
    ~CScratchBuffer() {
        if (m_data != reinterpret_cast<T*>(m_inline)) delete[] m_data;
        m_data = nullptr;
        m_count = 0;
        m_byteLength = 0;
    }
    CScratchBuffer(const CScratchBuffer&) = delete;
    CScratchBuffer& operator=(const CScratchBuffer&) = delete;

    T* Data() const { return m_data; }
    uint64_t Count() const { return m_count; }
    uint64_t ByteLength() const { return m_byteLength; }
    bool IsInline() const { return m_data == reinterpret_cast<const T*>(m_inline); }

private:
    uint64_t m_count = 0;
    uint64_t m_byteLength = 0;
    T* m_data = nullptr;
    alignas(T) unsigned char m_inline[kInlineBytes];
};

namespace zvtext_detail {
constexpr int32_t kCodePageUtf8 = 65001;
constexpr int32_t kCodePageGbk = 936;

// Only the units the service says it wrote, within the capacity, up to the
// first NUL among them.
template <class C>
inline std::basic_string<C> TakeWritten(const C* buffer, int32_t written, uint64_t capacity) {
    if (written <= 0) return std::basic_string<C>();
    const uint64_t n = MinUInt64(static_cast<uint64_t>(written), capacity);
    uint64_t length = 0;
    while (length < n && buffer[length] != 0) ++length;
    return std::basic_string<C>(buffer, length);
}

// Both code pages the converters use keep the 128 ASCII characters as they
// are, so text made only of them needs no round trip through the service.
inline bool IsAsciiCodePage(int32_t codePage) { return codePage == kCodePageUtf8 || codePage == kCodePageGbk; }

// Whether every one of n units is below 0x80; eight units at a time, as names
// and paths are tens of units long.
template <class C>
inline bool IsAsciiText(const C* text, uint64_t n) {
    using Unit = std::make_unsigned_t<C>;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Unit seen = 0;
        for (int k = 0; k < 8; ++k) seen |= static_cast<Unit>(text[i + k]);
        if (seen >= 0x80) return false;
    }
    Unit seen = 0;
    for (; i < n; ++i) seen |= static_cast<Unit>(text[i]);
    return seen < 0x80;
}

// The n units of ASCII text, each widened or narrowed as it is.
template <class To, class From>
inline std::basic_string<To> CopyAscii(const From* text, uint64_t n) {
    std::basic_string<To> out(static_cast<size_t>(n), To());
    To* dst = &out[0];
    for (uint64_t i = 0; i < n; ++i) dst[i] = static_cast<To>(static_cast<std::make_unsigned_t<From>>(text[i]));
    return out;
}

inline std::string ServiceWideTo(int32_t codePage, const wchar_t* text) {
    const uint64_t n = text != nullptr ? std::wcslen(text) : 0;
    if (n == 0 || n > INT32_MAX / 4) return GetEmptyStrings().narrow;
    IUtils* utils = ZORBase::CUtilsHelper::Instance()->GetUtils();
    if (utils == nullptr) return GetEmptyStrings().narrow;
    if (IsAsciiCodePage(codePage) && IsAsciiText(text, n)) return CopyAscii<char>(text, n);
    CScratchBuffer<char> buffer(4 * n, false);
    if (buffer.Data() == nullptr) return GetEmptyStrings().narrow;
    CodePageRequest block{codePage, static_cast<int32_t>(n), static_cast<int32_t>(4 * n), 0, text, buffer.Data()};
    utils->Execute(UTILS_CMD_WIDE_TO_CODEPAGE, &block);
    return TakeWritten(buffer.Data(), block.written, buffer.Count());
}

inline std::wstring ServiceToWide(int32_t codePage, const char* text) {
    const uint64_t n = text != nullptr ? std::strlen(text) : 0;
    if (n == 0 || n > (INT32_MAX - 4) / 2) return GetEmptyStrings().wide;
    IUtils* utils = ZORBase::CUtilsHelper::Instance()->GetUtils();
    if (utils == nullptr) return GetEmptyStrings().wide;
    if (IsAsciiCodePage(codePage) && IsAsciiText(text, n)) return CopyAscii<wchar_t>(text, n);
    const uint64_t m = 2 * n + 4;
    CScratchBuffer<wchar_t> buffer(m, false);
    if (buffer.Data() == nullptr) return GetEmptyStrings().wide;
    CodePageRequest block{codePage, static_cast<int32_t>(n), static_cast<int32_t>(m), 0, text, buffer.Data()};
    utils->Execute(UTILS_CMD_CODEPAGE_TO_WIDE, &block);
    return TakeWritten(buffer.Data(), block.written, buffer.Count());
}
}  // namespace zvtext_detail

static inline std::string WideToUtf8(const wchar_t* text) {
    return zvtext_detail::ServiceWideTo(zvtext_detail::kCodePageUtf8, text);
}
static inline std::string WideToGbk(const wchar_t* text) {
    return zvtext_detail::ServiceWideTo(zvtext_detail::kCodePageGbk, text);
}
static inline std::wstring Utf8ToWide(const char* text) {
    return zvtext_detail::ServiceToWide(zvtext_detail::kCodePageUtf8, text);
}
static inline std::wstring GbkToWide(const char* text) {
    return zvtext_detail::ServiceToWide(zvtext_detail::kCodePageGbk, text);
}
static inline std::string ConvertWideToUtf8(const wchar_t* text) { return WideToUtf8(text); }
static inline std::wstring ConvertUtf8ToWide(const char* text) { return Utf8ToWide(text); }

// ---------------------------------------------------------------------------
// Sleep, bundle read
// ---------------------------------------------------------------------------

namespace wardkit {
namespace time {

// Sleeps through the utility service; when there is none, or it reports that
// it did not sleep, sleeps here, so that a wait loop never spins.
static inline void SafeSleep64(uint64_t ms) {
    IUtils* utils = ZORBase::CUtilsHelper::Instance()->GetUtils();
    if (utils != nullptr) {
        SleepRequest block{0, 0, ms};
        utils->Execute(UTILS_CMD_SLEEP, &block);
        if (block.done != 0) return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static inline void SafeSleep(uint32_t ms) { SafeSleep64(ms); }

}  // namespace time
}  // namespace wardkit

// The bundle's 32-bit value under key, or the default (empty key, missing
// value or a value of another type).
template <class Bundle>
static inline int32_t BundleGetInt(Bundle* bundle, const char* key, int32_t defaultValue) {
    if (bundle == nullptr || key == nullptr || *key == 0) return defaultValue;
    int32_t value = 0;
    return bundle->GetInt32(key, &value) == 0 ? value : defaultValue;
}
