// Fuzzes the library's UTF-8 decoder and encoder over UTF-16 units: both
// directions round trip, the validity check agrees with the decoder, and on
// valid input both agree with iconv's UTF-8 <-> UTF-16LE.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/ZvText.h"

namespace {

using zvfuzz::Check;

// iconv in one call; false when the input is not valid in the source code.
bool Iconv(const char* from, const char* to, const std::string& in, std::string* out) {
    static iconv_t toUtf16 = iconv_open("UTF-16LE", "UTF-8");
    static iconv_t toUtf8 = iconv_open("UTF-8", "UTF-16LE");
    iconv_t cd = std::strcmp(from, "UTF-8") == 0 ? toUtf16 : toUtf8;
    (void)to;
    Check(cd != reinterpret_cast<iconv_t>(-1));
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out->assign(in.size() * 4 + 16, '\0');
    char* inPtr = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    char* outPtr = &(*out)[0];
    size_t outLeft = out->size();
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    if (rc == static_cast<size_t>(-1) || inLeft != 0) return false;
    out->resize(out->size() - outLeft);
    return true;
}

std::wstring Decode(const std::string& bytes, bool* ok) {
    uint64_t count = 0;
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    const bool counted = DecodeUtf8Units(nullptr, &count, begin, begin + bytes.size());
    std::wstring units(count, L'\0');
    uint64_t written = 0;
    *ok = DecodeUtf8Units(count > 0 ? &units[0] : nullptr, &written, begin, begin + bytes.size());
    Check(written == count && counted == *ok);
    return units;
}

std::string Encode(const std::wstring& units) {
    std::string out;
    EncodeWideToUtf8String(units.data(), static_cast<int32_t>(units.size()), &out);
    Check(out.size() == Utf8LengthOfWide(units.data(), units.data() + units.size()));
    return out;
}

std::string UnitsToLe(const std::wstring& units) {
    std::string le;
    for (wchar_t u : units) {
        Check(static_cast<uint32_t>(u) <= 0xFFFF);
        le += static_cast<char>(u & 0xFF);
        le += static_cast<char>((u >> 8) & 0xFF);
    }
    return le;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Bytes as UTF-8: decoded units are 16-bit; the decoder's result and the
    // NUL-terminated check agree on text without NULs.
    bool ok = false;
    const std::wstring units = Decode(bytes, &ok);
    for (wchar_t u : units) Check(static_cast<uint32_t>(u) <= 0xFFFF);
    if (bytes.find('\0') == std::string::npos) {
        Check(IsValidUtf8(reinterpret_cast<const uint8_t*>(bytes.c_str()), false) == ok);
    }
    std::wstring viaString;
    DecodeUtf8ToWString(data, static_cast<int32_t>(size), &viaString);
    Check(viaString == units);

    // Units back to UTF-8 and again to units: the same units.
    const std::string again = Encode(units);
    bool againOk = false;
    Check(Decode(again, &againOk) == units);

    // Valid UTF-8 (as iconv sees it): the same units as iconv, and the
    // encoder gives back the very bytes.
    std::string le;
    if (Iconv("UTF-8", "UTF-16LE", bytes, &le)) {
        Check(ok);
        Check(UnitsToLe(units) == le);
        Check(again == bytes);
    }

    // Bytes as UTF-16LE units (the library's wide strings): they round trip
    // through the encoder; a well-formed sequence encodes as iconv does.
    std::wstring wide;
    for (size_t i = 0; i + 1 < size; i += 2) wide += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    const std::string utf8 = Encode(wide);
    bool wideOk = false;
    Check(Decode(utf8, &wideOk) == wide);
    Check(wideOk);
    std::string viaIconv;
    if (Iconv("UTF-16LE", "UTF-8", bytes.substr(0, size & ~static_cast<size_t>(1)), &viaIconv)) {
        Check(viaIconv == utf8);
    }

    // A well-formed three-byte sequence: the unit that the no-check helper
    // assembles is the decoder's.
    if (size >= 3 && (data[0] & 0xF0) == 0xE0 && (data[1] & 0xC0) == 0x80 && (data[2] & 0xC0) == 0x80) {
        bool seqOk = false;
        const std::wstring one = Decode(bytes.substr(0, 3), &seqOk);
        uint8_t le2[2] = {};
        Utf8Seq3ToU16(le2, data);
        const uint32_t unit = static_cast<uint32_t>(le2[0] | (le2[1] << 8));
        Check(seqOk && one.size() == 1 && static_cast<uint32_t>(one[0]) == unit);
    }

    // One code point at a time: the encoded length is the one announced.
    if (size >= 4) {
        uint32_t cp = 0;
        std::memcpy(&cp, data, 4);
        uint8_t buf[8] = {};
        const int n = EncodeUtf8Char(cp, buf);
        Check(n == Utf8CharLength(cp));
    }
    return 0;
}
