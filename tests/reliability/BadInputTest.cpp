// Malformed input a host can hand over: configuration elements with missing,
// unreadable or out-of-range settings, and sample files that only look like
// the containers and types the engine knows. Each is answered with a failure
// code or a log line, or scanned to a plain outcome; never a crash, a verdict
// on content without a signature, or an object left alive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReliabilityHost.h"

namespace zvreliab {
namespace {

// The static local loads the library on the first call only, so both tests share one handle. A
// failed load is kept as well: later calls return null without trying again, which each test
// catches with an assertion before it uses the result.
CreateFn Entry() {
    static void* handle = dlopen(ProductPath().c_str(), RTLD_NOW | RTLD_LOCAL);  // kept for the program's life
    return handle != nullptr ? reinterpret_cast<CreateFn>(dlsym(handle, "CreateZORObject")) : nullptr;
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores. The cloud flag must agree with the element in section, because
// it picks both the child looked up and the class created.
struct ConfigCase {
    const char* name;
    bool cloud;
    const char* section;  // the scanner's element
    // Left out quietly by design (the setting is optional and an incomplete entry is skipped): no line asked.
    bool skippedQuietly = false;
};

class BadConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(BadConfig, AnsweredWithAFailureCodeOrALogLineAndNothingLeft) {
    const ConfigCase& c = GetParam();
    CreateFn create = Entry();
    ASSERT_NE(nullptr, create);
    Base::CSmartPtr<IConfigNode> root = hostkit::LoadXmlConfigText(std::string("<zvscan>") + c.section + "</zvscan>");
    ASSERT_TRUE(root);
    Base::CSmartPtr<IConfigNode> section;
    ASSERT_EQ(S_OK, root->GetChild(c.cloud ? L"cloud" : L"engine", &section));
    // Clearing before the scanner is created limits the later count to lines from its creation and
    // Initialize.
    BaseControl("log_clear");
    void* out = nullptr;
    ASSERT_EQ(S_OK, create(c.cloud ? &CLSID_PLXScanner : &CLSID_YAKScanner, &out));
    Base::CSmartPtr<IZvScanner> scanner;
    // Attach takes over the reference that create handed out, which the final count of 0 depends
    // on.
    scanner.Attach(static_cast<IZvScanner*>(out));
    const HRESULT hr = scanner->Initialize(section.Get());
    // Counted before Uninitialize, so a line logged during shutdown cannot pass for an answer to
    // the bad setting.
    const long lines = BaseControl("log_level_count", 35);
    if (c.skippedQuietly) {
        EXPECT_EQ(S_OK, hr);
    } else {
        // Either answer is enough. A negative code such as 0x80004002 passes by itself, while S_OK
        // or another non-negative code needs at least one line at level 35.
        EXPECT_TRUE(FAILED(hr) || lines > 0) << "Initialize answered 0x" << std::hex << hr << " without an ERROR line";
    }
    scanner->Uninitialize();
    // Detach empties the smart pointer first, so its destructor does not release the object a
    // second time. A result above 0 means a reference was left behind, even after a failed
    // Initialize.
    EXPECT_EQ(0u, scanner.Detach()->Release());
    EXPECT_EQ(0, LiveObjects());
}

// The oversized numbers cross different limits: 99999999999 does not fit in 32 bits, and twenty
// nines do not fit in 64.
const ConfigCase kConfigs[] = {
    {"CloudEmpty", true, "<cloud/>"},
    {"CloudNoRuleFile", true,
     "<cloud><param name=\"engpath\" value=\".\"/>"
     "<param name=\"localrulefile\" value=\"no-such-rules.dat\"/></cloud>"},
    {"CloudTimeoutNotANumber", true,
     "<cloud><param name=\"engpath\" value=\".\"/>"
     "<param name=\"timeout\" value=\"soon\"/></cloud>"},
    {"CloudTimeoutTooLarge", true,
     "<cloud><param name=\"engpath\" value=\".\"/>"
     "<param name=\"timeout\" value=\"99999999999999999999999\"/></cloud>"},
    {"CloudAutorunIdsGarbled", true,
     "<cloud><param name=\"engpath\" value=\".\"/>"
     "<param name=\"autorunid\" value=\"1,,x,-,99999999999\"/></cloud>"},
    {"CloudParamWithoutName", true, "<cloud><param value=\"1\"/><param name=\"engpath\"/></cloud>"},
    {"CloudTransformKeysIncomplete", true,
     "<cloud><param name=\"engpath\" value=\".\"/>"
     "<transformkey><key src=\"file_md5\"/><key dec=\"md5\" using=\"x\"/>"
     "</transformkey></cloud>",
     true},
    {"CloudEngineDirMissing", true, "<cloud><param name=\"engpath\" value=\"no/such/dir\"/></cloud>"},
    {"EngineEmpty", false, "<engine/>"},
    {"EngineDirMissing", false,
     "<engine><param name=\"engpath\" value=\"no-such-engine\"/>"
     "<param name=\"defpath\" value=\"defs\"/></engine>"},
    {"EngineDefinitionsMissing", false,
     "<engine><param name=\"engpath\" value=\"engine\"/>"
     "<param name=\"defpath\" value=\"no-such-defs\"/></engine>"},
    {"EngineFlagsNotNumbers", false,
     "<engine><param name=\"engpath\" value=\"engine\"/>"
     "<param name=\"defpath\" value=\"defs\"/><param name=\"mpscan\" value=\"x\"/>"
     "<param name=\"pe_pua\" value=\"99999999999999999999\"/></engine>"},
    {"EngineSecurityLevelsGarbled", false,
     "<engine><param name=\"engpath\" value=\"engine\"/>"
     "<param name=\"defpath\" value=\"defs\"/><seclevel>"
     "<param level=\"x\" value=\"*\"/><param level=\"99999999999\" value=\"1\"/>"
     "<param level=\"2\" value=\"9-1,,a-b,-5\"/><param/></seclevel></engine>"},
};

INSTANTIATE_TEST_SUITE_P(Table, BadConfig, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// A ustar header block for a member of the given size field, checksum right or wrong.
std::string TarHeader(const std::string& name, const std::string& sizeField, bool goodChecksum) {
    // Starting from 512 zero bytes leaves a terminator behind each shorter field. The replacements
    // keep the length, provided name stays below 100 bytes and sizeField within 12.
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000644");
    h.replace(124, sizeField.size(), sizeField);
    h[156] = '0';
    // The explicit length keeps the NUL that belongs to the magic; a plain literal would end
    // before it.
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    // The checksum is defined over the header with its own field read as eight blanks, so these
    // must be in place before summing.
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char ch : h) sum += ch;
    if (!goodChecksum) sum += 1;
    char field[8];
    std::snprintf(field, sizeof(field), "%06o", sum);
    // Six octal digits are enough, as 512 * 255 = 130560 is 377000 in octal. With the NUL they
    // fill bytes 148 to 154, and byte 155 keeps its blank.
    h.replace(148, 7, std::string(field, 6) + '\0');
    return h;
}

struct SampleCase {
    const char* name;
    std::string content;
    // A container the engine recognises and cannot read to its end: not scanned in full.
    bool brokenContainer = false;
};

std::vector<SampleCase> Samples() {
    return {
        {"TarHeaderOnly", TarHeader("a.txt", "00000001000", true), true},
        {"TarMemberLongerThanFile", TarHeader("a.txt", "77777777777", true) + std::string(512, 'x'), true},
        {"TarBadChecksum", TarHeader("a.txt", "00000000010", false) + std::string(512, 'y')},
        {"TarSizeNotOctal", TarHeader("a.txt", "zzzzzzzzzzz", true) + std::string(512, 'z'), true},
        {"TarTruncatedHeader", TarHeader("a.txt", "00000000010", true).substr(0, 300)},
        {"MailWithoutClosingBoundary",
         "From: a\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhello"},
        {"MailEmptyBoundary", "From: a\nContent-Type: multipart/mixed; boundary=\n\n--\n\n--\n"},
        {"MzOnly", "MZ"},
        {"TypeMarkerWithoutDigits", "ZVTYPEID:"},
        {"TypeMarkerTooLarge", "ZVTYPEID:99999999999999999999999"},
        {"Empty", ""},
    };
}

TEST(BadSamples, ScannedToAPlainOutcomeWithoutVerdict) {
    CreateFn create = Entry();
    ASSERT_NE(nullptr, create);
    Base::CSmartPtr<IConfigNode> config = HostConfig();
    ASSERT_TRUE(config);
    zvtest::TempDir dir;
    std::vector<SampleCase> samples = Samples();
    std::vector<std::string> files;
    for (const SampleCase& s : samples) {
        files.push_back(dir.Path() + "/" + s.name);
        zvtest::WriteFile(files.back(), s.content);
    }
    for (const GUID* classId : {&CLSID_PLXScanner, &CLSID_YAKScanner}) {
        Base::CSmartPtr<IZvScanner> scanner = MakeScanner(create, *classId, config.Get(), 1);
        ASSERT_TRUE(scanner);
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> batch;
        for (size_t i = 0; i < files.size(); ++i) {
            batch.push_back(MakeFileItem(files[i], static_cast<uint32_t>(i)));
            ASSERT_TRUE(batch.back()) << files[i];
        }
        // The engine answers the broken containers as not scanned in full: the batch is not a scan
        // outcome, and only those items lack their "scanned" state.
        const bool isEngine = classId == &CLSID_YAKScanner;
        EXPECT_EQ(isEngine ? BatchAnswer::Failed : BatchAnswer::Scanned, ScanBatch(scanner.Get(), batch));
        for (size_t i = 0; i < batch.size(); ++i) {
            EXPECT_FALSE(HasDetection(batch[i].Get())) << samples[i].name;
            if (isEngine) {
                EXPECT_EQ(samples[i].brokenContainer, batch[i]->ScanState() != 2) << samples[i].name;
            }
        }
        batch.clear();
        EXPECT_EQ(S_OK, scanner->Uninitialize());
        EXPECT_EQ(0u, scanner.Detach()->Release());
    }
    EXPECT_EQ(0, LiveObjects());
    EXPECT_LE(EngineControl("violations"), 0) << EngineJournal();
}

}  // namespace
}  // namespace zvreliab
