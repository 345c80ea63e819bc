// The shared text functions: the library's UTF-8 codec, the string helpers,
// the GB2312 wrappers and the converters of the utility service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ZvText.h"
#include "support/TestSupport.h"

namespace {

using Control = long (*)(const char*, long);

Control ZorbaseControl() { return zvtest::SdkControl<Control>("libzorbase.so", "zvsdk_zorbase_control"); }

// Builds text from numbers, because a lone surrogate cannot be written as a universal character
// name. It relies on wchar_t having 32 bits, as on Linux, for values such as 0x7FFFFFFF.
std::wstring Units(std::initializer_list<uint32_t> units) {
    std::wstring out;
    for (uint32_t u : units) out += static_cast<wchar_t>(u);
    return out;
}

// Taking int avoids the narrowing error that 0xC3 would cause in a braced list of char. Bytes are
// appended singly, so a zero byte stays part of the string.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += static_cast<char>(b);
    return out;
}

// Where valid is false, units still holds the expected output, with U+FFFD in place of what could
// not be decoded.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::wstring units;
    bool valid;
};

TEST(Utf8Codec, DecodesUnitsTable) {
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00. A cut sequence or one above U+10FFFF becomes a single U+FFFD, whereas a
    // byte that breaks a sequence is read again, so C3 41 yields U+FFFD and then 'A'.
    const std::vector<DecodeCase> cases = {
        {"ascii", "Az", L"Az", true},
        {"two bytes", Bytes({0xC3, 0xA9}), Units({0xE9}), true},
        {"three bytes", Bytes({0xE4, 0xB8, 0xAD}), Units({0x4E2D}), true},
        {"above BMP gives a surrogate pair", Bytes({0xF0, 0x9F, 0x98, 0x80}), Units({0xD83D, 0xDE00}), true},
        {"truncated sequence", Bytes({0xE4, 0xB8}), Units({0xFFFD}), false},
        {"stray continuation", Bytes({0x80, 0x41}), Units({0xFFFD, 'A'}), false},
        {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), Units({0xFFFD}), false},
        {"overlong NUL accepted", Bytes({0xC0, 0x80}), Units({0}), true},
        {"surrogate in three bytes kept", Bytes({0xED, 0xA0, 0xBD}), Units({0xD83D}), true},
        {"bad continuation decoded afresh", Bytes({0xC3, 0x41}), Units({0xFFFD, 'A'}), false},
        {"FE and FF", Bytes({0xFE, 0xFF}), Units({0xFFFD, 0xFFFD}), false},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* begin = reinterpret_cast<const uint8_t*>(c.bytes.data());
        // The preset 99 would show up if the count were never written.
        uint64_t count = 99;
        // With no output buffer the function only counts, and replacement characters are included
        // in that count. It must agree with the decoded length, since a caller sizes its buffer by
        // it.
        EXPECT_EQ(c.valid, DecodeUtf8Units(nullptr, &count, begin, begin + c.bytes.size()));
        EXPECT_EQ(c.units.size(), count);
        std::wstring out;
        DecodeUtf8ToWString(begin, static_cast<int32_t>(c.bytes.size()), &out);
        EXPECT_EQ(c.units, out);
    }
    // Empty input returns before the target is touched, so old text stays in it. Callers that
    // reuse a string have to clear it themselves.
    std::wstring untouched = L"keep";
    DecodeUtf8ToWString(reinterpret_cast<const uint8_t*>(""), 0, &untouched);
    EXPECT_EQ(L"keep", untouched);
}

struct EncodeCase {
    const char* name;
    std::wstring units;
    std::string bytes;
};

TEST(Utf8Codec, EncodesUnitsTable) {
    // Only a high surrogate followed by a low one is joined; in the other order each becomes three
    // bytes of its own. Longer forms continue the UTF-8 pattern: four bytes carry 21 bits, so
    // 0x200000 needs five. In the seven-byte form FE carries no bits, and bit 31 sits in the next
    // byte, 0x82.
    const std::vector<EncodeCase> cases = {
        {"ascii", L"Az", "Az"},
        {"two bytes", Units({0xE9}), Bytes({0xC3, 0xA9})},
        {"surrogate pair joined", Units({0xD83D, 0xDE00}), Bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"lone high surrogate at the end", Units({0xD83D}), Bytes({0xED, 0xA0, 0xBD})},
        {"low before high not joined", Units({0xDE00, 0xD83D}), Bytes({0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD})},
        {"code point above BMP in one unit", Units({0x1F600}), Bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"five bytes", Units({0x200000}), Bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
        {"six bytes", Units({0x7FFFFFFF}), Bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
        {"seven bytes", Units({0x80000000}), Bytes({0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80})},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const wchar_t* begin = c.units.data();
        const wchar_t* end = begin + c.units.size();
        // The measured length must equal what the encoder writes, because it is what a caller
        // allocates.
        EXPECT_EQ(c.bytes.size(), Utf8LengthOfWide(begin, end));
        // The four spare bytes keep a small overrun inside the string, where the returned end
        // pointer exposes it instead of damaging memory.
        std::string out(c.bytes.size() + 4, 'x');
        uint8_t* stop = EncodeWideUnitsToUtf8(reinterpret_cast<uint8_t*>(&out[0]), begin, end);
        EXPECT_EQ(c.bytes.size(), static_cast<size_t>(stop - reinterpret_cast<uint8_t*>(&out[0])));
        EXPECT_EQ(c.bytes, out.substr(0, c.bytes.size()));
        std::string viaString;
        EncodeWideToUtf8String(begin, static_cast<int32_t>(c.units.size()), &viaString);
        EXPECT_EQ(c.bytes, viaString);
    }
    uint8_t one[8] = {};
    // The encoder for a single character stops at 31 bits: it returns 0 and writes nothing, while
    // the one for strings gives seven bytes for the same value.
    EXPECT_EQ(0, EncodeUtf8Char(0x80000000u, one));
    EXPECT_EQ(0, one[0]);
    EXPECT_EQ(6, EncodeUtf8Char(0x7FFFFFFFu, one));
    EXPECT_EQ(3, EncodeUtf8Char(0xD83D, one));  // no joining for a single code point
    // The pairs sit on the borders of each length, for example 0x7FF with two bytes and 0x800 with
    // three.
    const std::vector<std::pair<uint32_t, int>> lengths = {
        {0x7F, 1},    {0x80, 2},     {0x7FF, 2},     {0x800, 3},      {0xFFFF, 3},
        {0x10000, 4}, {0x1FFFFF, 4}, {0x3FFFFFF, 5}, {0x7FFFFFFF, 6}, {0x80000000, 0}};
    for (const auto& [cp, n] : lengths) EXPECT_EQ(n, Utf8CharLength(cp)) << std::hex << cp;
}

TEST(Utf8Codec, ValidatesNulTerminatedText) {
    // The lead byte C3 is followed directly by the terminator, so the sequence is cut by the end
    // of the text.
    const std::string cut = Bytes({0x61, 0xC3, 0x00});
    const auto* p = reinterpret_cast<const uint8_t*>(cut.c_str());
    // The flag decides whether a sequence cut by the end is forgiven. It excuses nothing else, as
    // the three lines with wrong bytes and the same flag show.
    EXPECT_TRUE(IsValidUtf8(p, true));
    EXPECT_FALSE(IsValidUtf8(p, false));
    EXPECT_FALSE(IsValidUtf8(reinterpret_cast<const uint8_t*>("\xFE"), true));
    EXPECT_FALSE(IsValidUtf8(reinterpret_cast<const uint8_t*>("\x80"), true));
    EXPECT_FALSE(IsValidUtf8(reinterpret_cast<const uint8_t*>("\xF4\x90\x80\x80"), true));
    // The validator accepts the overlong NUL and a lone surrogate just as the decoder does, so the
    // two agree on what is valid.
    EXPECT_TRUE(IsValidUtf8(reinterpret_cast<const uint8_t*>("\xC0\x80 \xED\xA0\xBD"), false));
    const uint8_t seq[3] = {0xE4, 0xB8, 0xAD};
    uint8_t unit[2] = {};
    // The result is stored low byte first: E4 B8 AD is 0x4E2D, giving 0x2D and then 0x4E.
    Utf8Seq3ToU16(unit, seq);
    EXPECT_EQ(0x2D, unit[0]);
    EXPECT_EQ(0x4E, unit[1]);
}

TEST(TextHelpers, CopiesAndCompares) {
    char small[4] = {'x', 'x', 'x', 'x'};
    // The size includes the terminator, so "abc" needs 4. Text that does not fit is refused with 1
    // and not shortened, and the target keeps its old bytes.
    EXPECT_EQ(1, SafeCopyStr(small, 3, "abc"));
    EXPECT_EQ('x', small[0]);
    EXPECT_EQ(0, SafeCopyStr(small, 4, "abc"));
    EXPECT_STREQ("abc", small);
    EXPECT_EQ(1, SafeCopyStr(nullptr, 4, "a"));
    wchar_t wide[3] = {};
    EXPECT_EQ(1, SafeCopyWStr(wide, 2, L"ab"));
    EXPECT_EQ(0, SafeCopyWStr(wide, 3, L"ab"));
    EXPECT_STREQ(L"ab", wide);

    char copy[4] = {'x', 'x', 'x', 'x'};
    CopyStrN(copy, 2, "abc");
    EXPECT_EQ('x', copy[2]);  // no NUL when n runs out first
    char lower[] = "ABcD";
    // Only the first 3 characters change, so the 'D' stays. In the wide call below, a limit of 10
    // on a text of 4 ends at the terminator.
    EXPECT_STREQ("abcD", LowerStrN(lower, 3));
    wchar_t upper[] = L"ab-c";
    EXPECT_STREQ(L"AB-C", UpperWStrN(upper, 10));

    EXPECT_EQ(0, CompareStrNI("HeLLo", "hello", 5));
    // A null text compares as equal to "x", so a result of 0 does not prove that both texts exist.
    EXPECT_EQ(0, CompareStrNI(nullptr, "x", 3));
    EXPECT_LT(CompareStrNI("abc", "abd", 3), 0);
    EXPECT_EQ(0, CompareStrNI("abc", "abd", 2));
    EXPECT_EQ(0, CompareWStrNI(L"ABc", L"abC", 3));
    // The wide comparison returns exactly 1 or -1, not just a positive or negative number.
    EXPECT_EQ(1, CompareWStrNI(L"b", L"A", 1));
    EXPECT_EQ(-1, CompareWStrNI(L"a", L"B", 1));
    EXPECT_EQ(0, CompareWStrI(L"Path", L"pATH"));
    EXPECT_TRUE(IsSameWStr(L"a", L"a"));
    EXPECT_FALSE(IsSameWStr(L"a", L"A"));
    const char* hay = "xxHeLLo";
    EXPECT_EQ(hay + 2, FindStrI(hay, "hello"));
    EXPECT_EQ(hay, FindStrI(hay, ""));
    EXPECT_EQ(nullptr, FindStrI(hay, "world"));
    const wchar_t* whay = L"abcABC";
    // The match is "bcA", which starts at index 1 and crosses from lower to upper case.
    EXPECT_EQ(whay + 1, FindWStrI(whay, L"BCa"));
    const uint16_t u16[] = {'a', 'b', 0};
    EXPECT_EQ(2u, U16StrLen(u16));
    // The units are 16 bits on one side and 32 on the other, so the texts are compared unit by
    // unit. A text that ends first is the smaller one.
    EXPECT_EQ(0, CompareU16WStr(u16, L"ab"));
    EXPECT_EQ(-1, CompareU16WStr(u16, L"abc"));
    EXPECT_EQ(1, CompareU16WStr(u16, L"aa"));
    EXPECT_EQ(100, MaxInt(50, 100));
    EXPECT_EQ(100, MaxInt(-1, 100));
    EXPECT_TRUE(IsEmptyWText(nullptr));
    EXPECT_TRUE(IsEmptyWText(GetEmptyWideText()));
}

TEST(TextHelpers, SplitsTrimsAndTokenizes) {
    // Empty pieces are dropped, wherever the separators stand, while spaces inside a piece are
    // kept.
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), SplitWStr(L",a,,b,", L','));
    EXPECT_TRUE(SplitWStr(L"", L',').empty());
    EXPECT_EQ((std::vector<std::wstring>{L" a "}), SplitWStr(L" a ", L','));
    std::wstring spaces = L"   ";
    EXPECT_EQ(L"", TrimSpaces(spaces));
    // Only the space character is trimmed. The tabs at both ends stop the trimming at once, so the
    // spaces behind them remain too.
    std::wstring tabs = L"\t a \t";
    EXPECT_EQ(L"\t a \t", TrimSpaces(tabs));
    std::wstring padded = L"  a b  ";
    EXPECT_EQ(L"a b", TrimSpaces(padded));
    EXPECT_TRUE(StartsWithWStrI(L"ABc", L"ab"));
    EXPECT_FALSE(StartsWithWStrI(L"a", L"ab"));
    EXPECT_TRUE(StartsWithWStrI(L"a", L""));

    // The text must be a writable array, since the tokenizer puts terminators into it. Later calls
    // pass null and carry on from save, which becomes null itself once the tokens run out.
    wchar_t text[] = L"  a b ";
    wchar_t* save = nullptr;
    EXPECT_STREQ(L"a", TokenizeWStr(text, L" ", &save));
    EXPECT_STREQ(L"b", TokenizeWStr(nullptr, L" ", &save));
    EXPECT_EQ(nullptr, TokenizeWStr(nullptr, L" ", &save));
    EXPECT_EQ(nullptr, save);

    wchar_t buf[255];
    EXPECT_EQ(5, FormatWideText(buf, L"%ls-%d", L"ab", 42));
    EXPECT_STREQ(L"ab-42", buf);
    const std::wstring tooLong(300, L'x');
    // 300 characters do not fit into the 255 of the array, and that is reported by a negative
    // result, so a caller must check it before using the buffer.
    EXPECT_LT(FormatWideText(buf, L"%ls", tooLong.c_str()), 0);
}

TEST(TextHelpers, ParsesNumbers) {
    // Leading blanks are skipped and reading stops at the first character that is no digit. Text
    // without a number or out of range throws, whereas the Try form below returns false.
    EXPECT_EQ(42, WStrToInt(L" 42x"));
    EXPECT_EQ(-7, WStrToInt(L"-7"));
    EXPECT_THROW(WStrToInt(L"x"), std::invalid_argument);
    EXPECT_THROW(WStrToInt(L"99999999999"), std::out_of_range);

    struct Case {
        const wchar_t* text;
        bool ok;
        int32_t value;
    };
    // The rows go to both ends of the 32-bit range, and 2147483648 is the first value past the
    // upper one.
    const std::vector<Case> cases = {{L" 42x", true, 42},
                                     {L"\t-2147483648", true, INT32_MIN},
                                     {L"2147483647", true, INT32_MAX},
                                     {L"2147483648", false, 0},
                                     {L"x", false, 0},
                                     {L"", false, 0},
                                     {L"+5", true, 5},
                                     {nullptr, false, 0}};
    for (const Case& c : cases) {
        // On failure the output must keep this -99, so a caller can put its default there before
        // the call.
        int32_t value = -99;
        EXPECT_EQ(c.ok, TryWStrToInt(c.text, &value)) << (c.text ? c.text : L"(null)");
        EXPECT_EQ(c.ok ? c.value : -99, value);
    }
    EXPECT_EQ(123456789012LL, WStrToInt64(L"123456789012"));
    // Text without a number gives 0 here, so the result cannot be told from a real "0".
    EXPECT_EQ(0, WStrToInt64(L"abc"));

    struct UCase {
        const wchar_t* text;
        bool ok;
        uint64_t value;
    };
    // "-1" has a row of its own because the C library's unsigned parsers accept a minus sign and
    // wrap the value to the maximum. The number ending in 616 is 2 to the power 64, one past the
    // largest.
    const std::vector<UCase> unsignedCases = {{L" 42x", true, 42},
                                              {L"+7", true, 7},
                                              {L"18446744073709551615", true, UINT64_MAX},
                                              {L"18446744073709551616", false, 0},
                                              {L"-1", false, 0},
                                              {L"", false, 0},
                                              {nullptr, false, 0}};
    for (const UCase& c : unsignedCases) {
        uint64_t value = 99;
        EXPECT_EQ(c.ok, TryWStrToUInt64(c.text, &value)) << (c.text ? c.text : L"(null)");
        EXPECT_EQ(c.ok ? c.value : 99u, value);
    }
}

// BundleGetInt works with any type that has a fitting GetInt32, so this needs no real bundle. The
// call counter shows whether a key reached the bundle at all.
struct FakeBundle {
    int calls = 0;
    HRESULT GetInt32(const char* key, int32_t* out) {
        ++calls;
        if (std::string(key) != "present") return E_PROP_NOTFOUND;
        *out = 17;
        return S_OK;
    }
};

TEST(TextHelpers, BundleGetIntFallsBackToTheDefault) {
    FakeBundle bundle;
    EXPECT_EQ(17, BundleGetInt(&bundle, "present", -1));
    EXPECT_EQ(-1, BundleGetInt(&bundle, "absent", -1));
    EXPECT_EQ(2, bundle.calls);
    // An empty or null key gives the default without asking the bundle, so the counter stays at 2.
    EXPECT_EQ(5, BundleGetInt(&bundle, "", 5));
    EXPECT_EQ(5, BundleGetInt(&bundle, nullptr, 5));
    EXPECT_EQ(2, bundle.calls);
}

TEST(Gb2312, ConvertsWithFallbacks) {
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // two Chinese characters
    std::string gb;
    Utf8ToGb2312String(&gb, utf8.c_str(), static_cast<int32_t>(utf8.size()));
    EXPECT_EQ(Bytes({0xD6, 0xD0, 0xCE, 0xC4}), gb);
    std::string back;
    Gb2312ToUtf8String(gb.c_str(), static_cast<int32_t>(gb.size()), &back);
    EXPECT_EQ(utf8, back);

    const std::string emoji = "\xF0\x9F\x98\x80";  // not in GB2312
    std::string same;
    // Text that GB2312 cannot express comes back as the unchanged UTF-8, so the result of this
    // direction is not certain to be GB2312.
    Utf8ToGb2312String(&same, emoji.c_str(), static_cast<int32_t>(emoji.size()));
    EXPECT_EQ(emoji, same);
    // The other direction gives empty text on failure. The old content shows that the target is
    // really cleared.
    std::string empty = "junk";
    Gb2312ToUtf8String("\xFF\xFF", 2, &empty);
    EXPECT_EQ("", empty);
    std::string fromWide;
    // The length is given in wide characters, not bytes: 2 for these two.
    WideToGb2312String(L"\x4E2D\x6587", 2, &fromWide);
    EXPECT_EQ(gb, fromWide);
    char out[8];
    // Both an unknown encoding name and an output buffer that is too small end in -1.
    EXPECT_EQ(-1, IconvConvert("UTF-8", "NO-SUCH-CODE", "a", 1, out, 4));
    EXPECT_EQ(-1, IconvConvert("UTF-8", "GB2312", "abcdef", 6, out, 3));  // output too small
}

TEST(WideLocalNarrow, NeverThrows) {
    EXPECT_EQ("plain/path", WideToLocalNarrow(L"plain/path"));
    // A lone surrogate and a value beyond Unicode have no form in any locale. The result is left
    // open and only the absence of an exception is required.
    EXPECT_NO_THROW(WideToLocalNarrow(Units({0x4E2D, 0xD800, 0x7FFFFFFF})));
}

// Service converters against the stand-in utility service of libzorbase.so.
class ServiceConverters : public ::testing::Test {
protected:
    void SetUp() override {
        ZORBase::CUtilsHelper::Instance();
        m_control = ZorbaseControl();
        ASSERT_NE(nullptr, m_control);
    }
    // The switches live in the library and not in the fixture, so one left on would carry over
    // into the next test. Resetting them here also covers a test that stops at a failed ASSERT.
    void TearDown() override {
        m_control("no_terminator", 0);
        m_control("sleep_fails", 0);
    }
    // The counter keeps running across tests, which is why they compare differences and not
    // absolute values.
    long Calls() { return m_control("execute_calls", 0); }
    Control m_control = nullptr;
};

TEST_F(ServiceConverters, EmptyOrNullInputMakesNoCall) {
    const long before = Calls();
    EXPECT_EQ("", WideToUtf8(nullptr));
    EXPECT_EQ("", WideToUtf8(L""));
    EXPECT_EQ("", WideToGbk(nullptr));
    EXPECT_EQ(L"", Utf8ToWide(nullptr));
    EXPECT_EQ(L"", GbkToWide(""));
    EXPECT_EQ(before, Calls());
}

TEST_F(ServiceConverters, RoundTripsUtf8AndGbk) {
    const std::wstring chinese = L"\x4E2D\x6587\x8DEF\x5F84/a.txt";
    const std::string utf8 = WideToUtf8(chinese.c_str());
    EXPECT_EQ("\xE4\xB8\xAD\xE6\x96\x87\xE8\xB7\xAF\xE5\xBE\x84/a.txt", utf8);
    EXPECT_EQ(chinese, Utf8ToWide(utf8.c_str()));
    EXPECT_EQ(chinese, ConvertUtf8ToWide(ConvertWideToUtf8(chinese.c_str()).c_str()));
    const std::string gbk = WideToGbk(chinese.c_str());
    // The first two characters take two bytes each in GBK, so four bytes cover exactly those.
    EXPECT_EQ(Bytes({0xD6, 0xD0, 0xCE, 0xC4}), gbk.substr(0, 4));
    EXPECT_EQ(chinese, GbkToWide(gbk.c_str()));
    // A surrogate pair held in two units reaches the service as one character.
    EXPECT_EQ("\xF0\x9F\x98\x80", WideToUtf8(Units({0xD83D, 0xDE00}).c_str()));
}

TEST_F(ServiceConverters, LongTextsUseTheHeap) {
    CScratchBuffer<char> inlineBuffer(4096, false);
    EXPECT_TRUE(inlineBuffer.IsInline());
    CScratchBuffer<wchar_t> heapBuffer(1025, true);
    EXPECT_FALSE(heapBuffer.IsInline());
    // The length is in bytes, not elements: 1025 wide characters of 4 bytes make 4100.
    EXPECT_EQ(1025u * sizeof(wchar_t), heapBuffer.ByteLength());

    const long before = Calls();
    const std::wstring wide(3000, L'\x4E2D');  // 9000 bytes of UTF-8
    const std::string utf8 = WideToUtf8(wide.c_str());
    EXPECT_EQ(9000u, utf8.size());
    EXPECT_EQ(wide, Utf8ToWide(utf8.c_str()));
    // 602 bytes, above the 510 of the inline wide buffer; not plain ASCII, so the service converts it.
    const std::string longer = std::string(600, 'q') + "\xC3\xA9";
    EXPECT_EQ(std::wstring(600, L'q') + L'\xE9', Utf8ToWide(longer.c_str()));
    // One call each comes from the two directions of the 3000-character text and from the text of
    // 602 bytes.
    EXPECT_EQ(3, Calls() - before) << "every conversion went through the service";
}

// One call site for every conversion of a direction, so that each finds the
// bytes of the one before in its buffer, which is not zero-filled.
__attribute__((noinline)) std::string NarrowAt(std::string (*convert)(const wchar_t*), const std::wstring& text) {
    // If this were inlined, each use could get its own stack frame, and the leftovers of the
    // previous conversion might no longer lie where the next buffer is.
    return convert(text.c_str());
}
__attribute__((noinline)) std::wstring WideAt(std::wstring (*convert)(const char*), const std::string& text) {
    return convert(text.c_str());
}

TEST_F(ServiceConverters, TakeOnlyWhatTheServiceWrote) {
    // Each pair is converted longer text first; none is plain ASCII, so every
    // one goes to the service, which then writes no terminator.
    struct ToNarrow {
        const char* name;
        std::string (*convert)(const wchar_t*);
        std::wstring longer, shorter;
    };
    // In the heap row both texts have 1100 units and so ask for buffers of equal size, which makes
    // it likely that the second gets the block just freed. In UTF-8 they take 3300 and 1102 bytes,
    // so plenty of old bytes lie behind the shorter result.
    const std::vector<ToNarrow> toNarrow = {
        {"UTF-8, inline buffer", &WideToUtf8, L"\x4E2D\x6587\x8DEF\x5F84/long-name.txt", L"\x4E2D/a"},
        {"GBK, inline buffer", &WideToGbk, L"\x4E2D\x6587\x8DEF\x5F84/long-name.txt", L"\x4E2D/a"},
        {"UTF-8, heap buffer", &WideToUtf8, std::wstring(1100, L'\x4E2D'), std::wstring(1099, L'z') + L'\x4E2D'},
    };
    struct ToWide {
        const char* name;
        std::wstring (*convert)(const char*);
        std::string longer, shorter;
    };
    // The heap row works the same way: both inputs have 602 bytes, but they decode to 601 and 202
    // units.
    const std::vector<ToWide> toWide = {
        {"UTF-8, inline buffer", &Utf8ToWide, "\xE4\xB8\xAD/long-name.txt", "\xE4\xB8\xAD/a"},
        {"GBK, inline buffer", &GbkToWide, Bytes({0xD6, 0xD0}) + "/long-name.txt", Bytes({0xD6, 0xD0}) + "/a"},
        {"UTF-8, heap buffer", &Utf8ToWide, std::string(600, 'z') + "\xC3\xA9",
         [] {
             std::string t;
             for (int i = 0; i < 200; ++i) t += "\xE4\xB8\xAD";
             return t + "zz";
         }()},
    };
    auto check = [&](const char* direction, const auto& cases, auto convertAt) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(direction) + c.name);
            // The expected texts are taken while the service still writes its terminator, so they
            // do not depend on what is being tested.
            const auto longer = convertAt(c.convert, c.longer);
            const auto shorter = convertAt(c.convert, c.shorter);
            // If the second result were not shorter, no old bytes would follow it and the check
            // would prove nothing.
            ASSERT_LT(shorter.size(), longer.size());
            m_control("no_terminator", 1);
            const long before = Calls();
            EXPECT_EQ(longer, convertAt(c.convert, c.longer));
            // The longer text has just filled the buffer. Without a terminator, a converter that
            // searched for the end instead of using the written count would return part of that
            // text too.
            EXPECT_EQ(shorter, convertAt(c.convert, c.shorter));
            EXPECT_EQ(2, Calls() - before);
            // Switched back inside the loop, because the next case takes its expected texts first.
            m_control("no_terminator", 0);
        }
    };
    check("to narrow, ", toNarrow, &NarrowAt);
    check("to wide, ", toWide, &WideAt);
}

// What the service itself answers for a text, asked directly with the buffer sizes the converters use.
std::wstring ServiceWide(int32_t codePage, const std::string& text) {
    IUtils* utils = ZORBase::CUtilsHelper::Instance()->GetUtils();
    const int32_t n = static_cast<int32_t>(text.size());
    std::vector<wchar_t> buffer(static_cast<size_t>(2 * n + 4), 0);
    // The request carries the code page, the input length, the room in the output and the two
    // texts. The service reports the length through written, and the result is cut by that, not by
    // a terminator.
    CodePageRequest block{codePage, n, 2 * n + 4, 0, text.c_str(), buffer.data()};
    // The marker equals none of the expected texts, so a refused request shows up as a plain
    // mismatch in the comparison.
    if (utils == nullptr || utils->Execute(UTILS_CMD_CODEPAGE_TO_WIDE, &block) != 0) return L"<refused>";
    return std::wstring(buffer.data(), static_cast<size_t>(block.written));
}

std::string ServiceNarrow(int32_t codePage, const std::wstring& text) {
    IUtils* utils = ZORBase::CUtilsHelper::Instance()->GetUtils();
    const int32_t n = static_cast<int32_t>(text.size());
    // Four bytes for each unit are enough, as that is the longest UTF-8 form of a Unicode
    // character.
    std::vector<char> buffer(static_cast<size_t>(4 * n), 0);
    CodePageRequest block{codePage, n, 4 * n, 0, text.c_str(), buffer.data()};
    if (utils == nullptr || utils->Execute(UTILS_CMD_WIDE_TO_CODEPAGE, &block) != 0) return "<refused>";
    return std::string(buffer.data(), static_cast<size_t>(block.written));
}

struct ServiceTextCase {
    const char* name;
    std::string narrow;  // in the code page of the case
    std::wstring wide;
    // It also sets the number of service calls expected for the two directions together: 0 when
    // true, 2 when false.
    bool ascii;  // converted without the service
};

// Every converter gives what the service gives, for plain ASCII (converted here) and for anything else
// (converted by the service), in both code pages and both directions.
TEST_F(ServiceConverters, AnswerAsTheServiceDoesWithOrWithoutIt) {
    // The border is tested on both sides: 0x7F is still converted without the service, while
    // U+0080, in UTF-8 C2 80, already needs it.
    const std::vector<ServiceTextCase> utf8Cases = {
        {"path", "C:/dir/sub dir/file-1.txt", L"C:/dir/sub dir/file-1.txt", true},
        {"member", "m/9999.txt", L"m/9999.txt", true},
        {"one character", "a", L"a", true},
        {"controls and DEL", "\x01\t\x7F~", L"\x01\t\x7F~", true},
        {"Chinese", "\xE4\xB8\xAD\xE6\x96\x87/a.txt", L"\x4E2D\x6587/a.txt", false},
        {"Latin-1 at the end", "caf\xC3\xA9", L"caf\xE9", false},
        {"first unit above ASCII", "\xC2\x80", L"\x80", false},
    };
    const std::vector<ServiceTextCase> gbkCases = {
        {"path", "/tmp/zv scan/big.tar", L"/tmp/zv scan/big.tar", true},
        {"Chinese", Bytes({0xD6, 0xD0, 0xCE, 0xC4}) + "/b.txt", L"\x4E2D\x6587/b.txt", false},
    };
    struct Page {
        int32_t codePage;
        const std::vector<ServiceTextCase>* cases;
        std::wstring (*toWide)(const char*);
        std::string (*fromWide)(const wchar_t*);
    };
    // 65001 and 936 are the Windows code page numbers of UTF-8 and GBK.
    for (const Page& page : {Page{65001, &utf8Cases, &Utf8ToWide, &WideToUtf8}, Page{936, &gbkCases, &GbkToWide,
                                                                                     &WideToGbk}}) {
        for (const ServiceTextCase& c : *page.cases) {
            SCOPED_TRACE(std::to_string(page.codePage) + " " + c.name);
            // The service is asked first, which also proves the table itself. These requests raise
            // the same counter, so they must come before it is read.
            ASSERT_EQ(c.wide, ServiceWide(page.codePage, c.narrow));
            ASSERT_EQ(c.narrow, ServiceNarrow(page.codePage, c.wide));
            const long before = Calls();
            EXPECT_EQ(c.wide, page.toWide(c.narrow.c_str()));
            EXPECT_EQ(c.narrow, page.fromWide(c.wide.c_str()));
            EXPECT_EQ(c.ascii ? 0 : 2, Calls() - before);
        }
    }
    // Bytes that are no UTF-8 at all still go to the service and come back with its replacement.
    const std::string invalid = "ab\xFF.txt";
    EXPECT_EQ(ServiceWide(65001, invalid), Utf8ToWide(invalid.c_str()));
    // This pins the actual text: FF becomes one U+FFFD and the characters around it survive. The
    // line before would also pass if both sides were wrong in the same way.
    EXPECT_EQ(L"ab\xFFFD.txt", Utf8ToWide(invalid.c_str()));
}

// The service keeps its converters for reuse: a text cut inside a sequence leaves nothing behind for the
// next one, on any thread.
TEST_F(ServiceConverters, ConvertsOnManyThreadsAndAfterCutSequences) {
    const std::wstring chinese = L"\x4E2D\x6587\x8DEF\x5F84/a.txt";
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE8\xB7\xAF\xE5\xBE\x84/a.txt";
    const std::string gbk = WideToGbk(chinese.c_str());
    const std::string cut = "\xE4\xB8\xAD\xE6\x96";  // the second character is cut after two bytes
    // The expected answer for the cut text is taken once, before any thread starts. How many
    // replacement characters it holds is left open; at least one is required.
    const std::wstring cutWide = Utf8ToWide(cut.c_str());
    ASSERT_EQ(L'\x4E2D', cutWide.at(0));
    ASSERT_NE(std::wstring::npos, cutWide.find(L'\xFFFD'));
    // The threads only count mismatches, and the one check comes after the join, so thousands of
    // conversions cannot flood the output.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The cut text goes first in each round, so that state left in a reused converter
                // would spoil the conversions right after it.
                if (Utf8ToWide(cut.c_str()) != cutWide) ++wrong;
                if (Utf8ToWide(utf8.c_str()) != chinese) ++wrong;
                if (GbkToWide(gbk.c_str()) != chinese) ++wrong;
                if (WideToUtf8(chinese.c_str()) != utf8) ++wrong;
                if (WideToGbk(chinese.c_str()) != gbk) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
}

TEST_F(ServiceConverters, NoServiceGivesEmptyTextEvenForAscii) {
    // A holder made while the stand-in refuses its utility service has none.
    Base::single_instance<ZORBase::CUtilsHelper>::Destroy();
    // Setting the switch returns its earlier value, which is put back further down. It has to be
    // set before Instance makes the new holder.
    const long saved = m_control("fail_class", 16);
    ASSERT_EQ(nullptr, ZORBase::CUtilsHelper::Instance()->GetUtils());
    // Plain ASCII would need no service, yet the converters still give empty text without one, so
    // callers see the same behaviour for every input.
    EXPECT_EQ(L"", Utf8ToWide("plain.txt"));
    EXPECT_EQ(L"", GbkToWide("plain.txt"));
    EXPECT_EQ("", WideToUtf8(L"plain.txt"));
    EXPECT_EQ("", WideToGbk(L"plain.txt"));
    EXPECT_EQ(L"", Utf8ToWide("\xE4\xB8\xAD"));
    EXPECT_EQ("", WideToGbk(L"\x4E2D"));
    m_control("fail_class", saved);
    // Restoring the switch is not enough: the holder made without a service stays in place until
    // it is destroyed, and later tests would get empty text from it.
    Base::single_instance<ZORBase::CUtilsHelper>::Destroy();
    ASSERT_NE(nullptr, ZORBase::CUtilsHelper::Instance()->GetUtils());
    EXPECT_EQ(L"plain.txt", Utf8ToWide("plain.txt"));
}

TEST_F(ServiceConverters, SleepWaitsEvenWhenTheServiceDoesNot) {
    for (long fails : {0L, 1L}) {
        m_control("sleep_fails", fails);
        const auto start = std::chrono::steady_clock::now();
        wardkit::time::SafeSleep(30);
        // The steady clock does not jump when the system time is changed. The limit is 29 for a
        // sleep of 30 to allow for rounding, and there is no upper limit because a busy machine
        // may wake the thread late.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(29)) << "sleep_fails=" << fails;
    }
}

}  // namespace
