// The list format and the two parsers, the readers and their limits.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "BlackSignHarness.h"
#include "cloudscan/BlackSignList.h"
#include "foundation/ZvText.h"

namespace {

using bstest::BlackSignTest;
using bstest::CountLog;

// Feeds hand-built list bytes to the signer and certificate parsers, and real files to the plain
// and the deciphering reader. Parser tests hand their bytes to LoadBuffer and so need no file.
// Reader tests write a file, break one step with a knob and look at the return value, the size and
// the buffer. Malformed lines and failed reads are told apart by counted log lines, and those
// counts add up until the log is cleared.
const std::string kDigest = "0123456789ABCDEF0123456789ABCDEF01234567";
// The certificate list keeps digests in lower case, and Contains compares exactly, so the expected
// digest must be in this form.
const std::wstring kDigestLower = L"0123456789abcdef0123456789abcdef01234567";

// One file text with the contents expected of both parsers. The same bytes go through each parser,
// so a certificate must be missing from the signer set and the other way round.
struct ParseCase {
    const char* name;
    std::vector<std::string> lines;  // file lines as written
    std::string eol;
    std::set<std::wstring> signers;
    std::set<std::wstring> certs;
    size_t malformed;  // "error str[" lines per parser
};
// Lets the test framework print a readable name for a failing case instead of a dump of the
// object's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

std::string Wrap(const std::string& entry) { return bsgn::WrapLine(entry); }

std::vector<ParseCase> ParseCases() {
    // A certificate entry is recognised only at its exact length of 44 characters. Cut to 43 or
    // extended to 45 it counts as a signer, whose name is what follows the two characters "1,": 43
    // - 2 = 41 characters in the first case.
    const std::string cert = bsgn::CertEntry(kDigest);
    // Four hex digits stand for one character, low byte first: "1" is 3100 and 0000 ends the
    // entry. The body 310031 thus stops in the middle of its second character. A well-formed line
    // of another kind, or one with an empty name, is dropped without an error line, while an
    // unreadable line is logged and the lines after it are still parsed.
    return {
        {"signer", {Wrap("1,Evil Corp")}, "\r\n", {L"Evil Corp"}, {}, 0},
        {"certificate_goes_to_cert_list_only", {Wrap(cert)}, "\r\n", {}, {kDigestLower}, 0},
        {"cert_prefix_43_chars_is_signer",
         {Wrap(cert.substr(0, 43))},
         "\r\n",
         {Utf8ToWide(cert.substr(2, 41).c_str())},
         {},
         0},
        {"cert_prefix_45_chars_is_signer",
         {Wrap(cert + "8")},
         "\r\n",
         {Utf8ToWide((cert + "8").substr(2).c_str())},
         {},
         0},
        {"lf_and_crlf_alike", {Wrap("1,A"), Wrap("1,B")}, "\n", {L"A", L"B"}, {}, 0},
        {"crlf", {Wrap("1,A"), Wrap("1,B")}, "\r\n", {L"A", L"B"}, {}, 0},
        {"begin_marker_in_capitals",
         {"|-ZOR_BEGIN20190217-|" + bsgn::HexBody("1,Caps") + "|-zor_end-|"},
         "\r\n",
         {L"Caps"},
         {},
         0},
        {"end_marker_in_capitals_is_malformed",
         {"|-zor_begin20190217-|" + bsgn::HexBody("1,X") + "|-ZOR_END-|"},
         "\r\n",
         {},
         {},
         1},
        {"body_of_six_hex_digits", {"|-zor_begin20190217-|310031|-zor_end-|"}, "\r\n", {}, {}, 1},
        {"empty_body", {"|-zor_begin20190217-||-zor_end-|"}, "\r\n", {}, {}, 1},
        {"end_marker_only_before_the_body", {"|-zor_begin|-zor_end-|0000"}, "\r\n", {}, {}, 1},
        {"line_without_end_marker", {"|-zor_begin20190217-|3100"}, "\r\n", {}, {}, 1},
        {"short_line", {"|-zor_begin"}, "\r\n", {}, {}, 1},
        {"wrong_begin_marker", {"|-zor_bogus20190217-|" + bsgn::HexBody("1,X") + "|-zor_end-|"}, "\r\n", {}, {}, 1},
        {"empty_line_between", {Wrap("1,A"), "", Wrap("1,B")}, "\r\n", {L"A", L"B"}, {}, 1},
        {"other_kind_skipped_silently", {Wrap("2,Other"), Wrap("1,")}, "\r\n", {}, {}, 0},
        {"text_after_end_marker_ignored", {Wrap("1,A") + "trailing|-zor_end-|"}, "\r\n", {L"A"}, {}, 0},
        {"entry_ends_at_nul",
         {"|-zor_begin20190217-|" + bsgn::HexBody("1,ab") + "0000" + bsgn::HexBody("cd") + "|-zor_end-|"},
         "\r\n",
         {L"ab"},
         {},
         0},
        {"non_ascii_signer", {Wrap("1,签名公司")}, "\r\n", {L"签名公司"}, {}, 0},
    };
}

class ListParser : public BlackSignTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ListParser, ParsesEachKindOfLine) {
    const ParseCase& c = GetParam();
    const std::vector<uint8_t> bytes = bsgn::ListFileBytes(c.lines, c.eol);
    CBlackSignList signers(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Plain);
    CBlackSignList certs(CBlackSignList::Kind::Certificate, CBlackSignList::Reader::Plain);
    // The path is only recorded for GetPath; nothing is opened, so it need not exist.
    EXPECT_EQ(1, signers.LoadBuffer(L"/x/bsgn.dat", bytes.data(), bytes.size()));
    EXPECT_EQ(c.malformed, CountLog("error str["));
    EXPECT_EQ(1u, CountLog("BlackSign EndLoad count: [" + std::to_string(c.signers.size()) + "]"));
    EXPECT_EQ(1, certs.LoadBuffer(L"/x/bsgn.dat", bytes.data(), bytes.size()));
    // The log is not cleared between the two loads, so the second parser doubles the count. With
    // one empty line in the file it is 1 after the signers and 2 after the certificates.
    EXPECT_EQ(2 * c.malformed, CountLog("error str["));
    EXPECT_EQ(1u, CountLog("BlackHash EndLoad count: [" + std::to_string(c.certs.size()) + "]"));

    EXPECT_EQ(c.signers.size(), signers.Size());
    // Together with the equal size this proves the exact set: nothing is missing and nothing extra
    // got in.
    for (const std::wstring& s : c.signers) EXPECT_TRUE(signers.Contains(s));
    EXPECT_EQ(c.certs.size(), certs.Size());
    for (const std::wstring& d : c.certs) EXPECT_TRUE(certs.Contains(d));
    EXPECT_TRUE(signers.IsLoaded());
    EXPECT_EQ(L"/x/bsgn.dat", signers.GetPath());
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ListParser, ::testing::ValuesIn(ParseCases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

using ListText = BlackSignTest;

TEST_F(ListText, MalformedLineIsLoggedAsWritten) {
    const std::vector<uint8_t> bytes = bsgn::ListFileBytes({"|-zor_begin20190217-|31|-zor_end-|"}, "\r\n", true);
    CBlackSignList list(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Plain);
    list.LoadBuffer(L"p", bytes.data(), bytes.size());
    // The CR stays in the line; the empty line after the last break is logged too.
    EXPECT_EQ(1u, CountLog("error str[|-zor_begin20190217-|31|-zor_end-|\r]"));
    EXPECT_EQ(1u, CountLog("error str[]"));
}

TEST_F(ListText, OddByteCountAndTinyBuffersDecodeSafely) {
    std::vector<uint8_t> bytes = bsgn::ListFileBytes({bsgn::WrapLine("1,A")});
    bytes.push_back('1');  // a last odd byte pairs with the padding: "1" is not a line of its own kind
    CBlackSignList list(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Plain);
    list.LoadBuffer(L"p", bytes.data(), bytes.size());
    EXPECT_TRUE(list.Contains(L"A"));
    const uint8_t one = 0xFF;
    // The buffer is a single byte with nothing readable behind it, so the parser must not read a
    // full two-byte character from it. Loading again also replaces the old entries: "A" from above
    // must be gone.
    list.LoadBuffer(L"p", &one, 1);
    EXPECT_EQ(0u, list.Size());
    // A null buffer is accepted when the size is zero.
    list.LoadBuffer(L"p", nullptr, 0);
    EXPECT_EQ(0u, list.Size());
}

TEST_F(ListText, LookupsAreExactAndCaseSensitive) {
    const std::vector<uint8_t> bytes = bsgn::ListFileBytes({bsgn::WrapLine("1,Evil Corp")});
    CBlackSignList list(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Plain);
    list.LoadBuffer(L"p", bytes.data(), bytes.size());
    EXPECT_TRUE(list.Contains(L"Evil Corp"));
    EXPECT_FALSE(list.Contains(L"evil corp"));
    // Names are not trimmed, and the kind prefix "1," is not part of the stored name.
    EXPECT_FALSE(list.Contains(L"Evil Corp "));
    EXPECT_FALSE(list.Contains(L"1,Evil Corp"));
}

TEST_F(ListText, ListNeverLoadedFailsItsLoadFromTheEmptyPath) {
    CBlackSignList list(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Plain);
    // A lookup in a list that is not loaded first tries to load it from its own path, which is
    // still empty here.
    EXPECT_FALSE(list.Contains(L"A"));
    EXPECT_FALSE(list.IsLoaded());
    EXPECT_EQ(2u, CountLog("打开文件[] 失败"));  // the reader's line, then the list's
    // The failed load leaves the list unloaded, so each further lookup tries again and logs two
    // more lines, 4 in all. The deciphered list behaves differently: after a failed read it counts
    // as loaded.
    EXPECT_FALSE(list.Contains(L"A"));
    EXPECT_EQ(4u, CountLog("打开文件[] 失败"));
}

TEST_F(ListText, LoadedListIsNotReadAgain) {
    CBlackSignList list(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Plain);
    const std::vector<uint8_t> empty = bsgn::ListFileBytes({});
    // An empty list is still a loaded one. Otherwise the lookup below would go to this path and
    // log a failed open.
    list.LoadBuffer(L"/nowhere/bsgn.dat", empty.data(), empty.size());
    EXPECT_FALSE(list.Contains(L"A"));
    EXPECT_EQ(0, bstest::Control("plain_loads"));
    EXPECT_EQ(0u, CountLog("打开文件["));
}

// --- readers ------------------------------------------------------------------

using PlainRead = BlackSignTest;

TEST_F(PlainRead, SizeLimitIsExactly100MiB) {
    // The scope frees the first buffer of about 100 MiB before the second read starts.
    const std::string path = ScanDir() + "big.dat";
    {
        zvtest::WriteFile(path, "");
        // Growing an empty file with truncate gives the full size without writing the content.
        ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(BlackSign::kMaxListFileSize)));
        std::vector<uint8_t> buffer;
        uint64_t size = 0;
        EXPECT_TRUE(BlackSign::ReadPlain(Utf8ToWide(path.c_str()), &buffer, &size));
        EXPECT_EQ(BlackSign::kMaxListFileSize, size);
        // The buffer is longer than the file by the padding, which is zeroed; the reported size
        // leaves the padding out.
        ASSERT_EQ(size + BlackSign::kReadPadding, buffer.size());
        EXPECT_EQ(0, buffer.back());
    }
    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(BlackSign::kMaxListFileSize + 1)));
    std::vector<uint8_t> buffer;
    uint64_t size = 0;
    EXPECT_FALSE(BlackSign::ReadPlain(Utf8ToWide(path.c_str()), &buffer, &size));
    // The limit itself is allowed and one byte more is not: 100 * 1024 * 1024 + 1 = 104857601.
    EXPECT_EQ(1u, CountLog("文件太大了[" + path + "]size[104857601]"));
    EXPECT_FALSE(BlackSign::ReadDeciphered(Utf8ToWide(path.c_str()), "pel_wu", &buffer, &size));
    // The size is checked before any deciphering, so an oversized file never reaches the cipher.
    EXPECT_EQ(0, bstest::CipherControl("transform_calls"));
}

TEST_F(PlainRead, EmptyFileIsLoggedAndReadWithSizeZero) {
    const std::string path = ScanDir() + "empty.dat";
    zvtest::WriteFile(path, "");
    std::vector<uint8_t> buffer(64, 0xAB);  // large enough: reused
    uint64_t size = 7;
    // An empty file is a success for this reader, so callers have to look at the size. The old
    // size of 7 must be overwritten, and the buffer keeps its 64 bytes with only the padding at
    // its start zeroed.
    EXPECT_TRUE(BlackSign::ReadPlain(Utf8ToWide(path.c_str()), &buffer, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(64u, buffer.size());
    for (size_t i = 0; i < BlackSign::kReadPadding; ++i) EXPECT_EQ(0, buffer[i]);
    EXPECT_EQ(1u, CountLog("文件大小获取失败[" + path + "]"));
}

TEST_F(PlainRead, MissingFileOrLoaderFails) {
    const std::string path = ScanDir() + "none.dat";
    std::vector<uint8_t> buffer;
    uint64_t size = 0;
    EXPECT_FALSE(BlackSign::ReadPlain(Utf8ToWide(path.c_str()), &buffer, &size));
    EXPECT_EQ(1u, CountLog("打开文件[" + path + "] 失败"));
    // The file exists now, so the failure below can only come from the refused loader.
    zvtest::WriteFile(path, "xx");
    bstest::Control("missing", 8);
    EXPECT_FALSE(BlackSign::ReadPlain(Utf8ToWide(path.c_str()), &buffer, &size));
    EXPECT_EQ(1u, CountLog("获取 ISafeFileLoaderPtr 接口失败"));
}

// Each row breaks one step of the deciphering read: the file, the file object, the read itself, or
// the cipher's creation, setup, transform or output length.
struct DecipherFailure {
    const char* name;
    const char* knob;  // test base knob, or null
    long knobValue;
    const char* cipherKnob;  // cipher knob, or null
    const char* content;     // "missing", "empty" or "list"
};
void PrintTo(const DecipherFailure& c, std::ostream* os) { *os << c.name; }

class DecipheredRead : public BlackSignTest, public ::testing::WithParamInterface<DecipherFailure> {};

TEST_P(DecipheredRead, EveryFailureFailsTheReadAndIsLogged) {
    const DecipherFailure& c = GetParam();
    const std::string path = ScanDir() + "bsgn_ent2.dat";
    // The sealed file is written before the knobs are set, so only the reads below run under the
    // fault. With "missing" neither line applies and no file is written.
    if (std::string(c.content) == "list") bstest::WriteList(path, {"1,Console"}, "pel_wu");
    if (std::string(c.content) == "empty") zvtest::WriteFile(path, "");
    if (c.knob != nullptr) bstest::Control(c.knob, c.knobValue);
    if (c.cipherKnob != nullptr) bstest::CipherControl(c.cipherKnob, 1);

    std::vector<uint8_t> buffer;
    uint64_t size = 0;
    EXPECT_FALSE(BlackSign::ReadDeciphered(Utf8ToWide(path.c_str()), "pel_wu", &buffer, &size));
    // Whatever step fails, the reader logs the same single line; the list adds its own below,
    // which makes two.
    EXPECT_EQ(1u, CountLog("打开文件[" + path + "] 失败"));

    bstest::ClearLog();
    CBlackSignList list(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Deciphered);
    EXPECT_FALSE(list.LoadFile(Utf8ToWide(path.c_str()), "pel_wu"));
    // LoadFile answers false, yet the list is marked as loaded, so the lookup at the end does not
    // read the broken file again.
    EXPECT_TRUE(list.IsLoaded());  // counts as loaded, stays empty
    EXPECT_EQ(2u, CountLog("打开文件[" + path + "] 失败"));
    EXPECT_FALSE(list.Contains(L"Console"));
}

// The empty file is a failure here, although the plain reader accepts one with size zero.
INSTANTIATE_TEST_SUITE_P(Failures, DecipheredRead,
                         ::testing::Values(DecipherFailure{"missing_file", nullptr, 0, nullptr, "missing"},
                                           DecipherFailure{"empty_file", nullptr, 0, nullptr, "empty"},
                                           DecipherFailure{"short_read", "short_read", 1, nullptr, "list"},
                                           DecipherFailure{"no_file_object", "missing", 16, nullptr, "list"},
                                           DecipherFailure{"no_cipher", "missing", 1, nullptr, "list"},
                                           DecipherFailure{"init_fails", nullptr, 0, "init_fails", "list"},
                                           DecipherFailure{"transform_fails", nullptr, 0, "transform_fails", "list"},
                                           DecipherFailure{"short_output", nullptr, 0, "short_output", "list"}),
                         [](const ::testing::TestParamInfo<DecipherFailure>& info) { return info.param.name; });

TEST_F(PlainRead, DecipheredReadPadsToEightAndDeciphers) {
    const std::string path = ScanDir() + "bsgn_ent2.dat";
    std::vector<uint8_t> plain = bsgn::ListFileBytes({bsgn::WrapLine("1,Console")});
    // Leaves out the padding step on purpose, so the reader has to fill up the last block itself.
    std::vector<uint8_t> sealed = bstest::Encipher("pel_wu", plain);  // not padded: 8 does not divide it
    ASSERT_NE(0u, sealed.size() % 8);
    bstest::WriteBytes(path, sealed);
    std::vector<uint8_t> buffer;
    uint64_t size = 0;
    ASSERT_TRUE(BlackSign::ReadDeciphered(Utf8ToWide(path.c_str()), "pel_wu", &buffer, &size));
    // The reported size is rounded up to a multiple of 8: 13 bytes would give (13 + 7) / 8 * 8 =
    // 16.
    EXPECT_EQ((sealed.size() + 7) / 8 * 8, size);
    // Only the original length is compared; the bytes after it come from the padding.
    EXPECT_EQ(0, std::memcmp(plain.data(), buffer.data(), plain.size()));
    EXPECT_EQ(1, bstest::CipherControl("transform_calls"));

    std::vector<uint8_t> wrongKey;
    // The cipher cannot tell a wrong key, so the read succeeds and only the content differs.
    ASSERT_TRUE(BlackSign::ReadDeciphered(Utf8ToWide(path.c_str()), "other", &wrongKey, &size));
    EXPECT_NE(0, std::memcmp(plain.data(), wrongKey.data(), plain.size()));
}

}  // namespace
