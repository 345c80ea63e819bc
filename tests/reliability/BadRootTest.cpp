// Malformed data files of the SDK root: local and high-threat rule files,
// black-signature lists, log settings, the module table and the engine's
// signatures; and in their place FIFOs, devices, links to devices and huge
// sparse files, and a root whose name is not ASCII. The product, the
// stand-ins and the log thresholds read their root once per process, so each
// case is a copy of the build's root with its files replaced, cut or removed,
// and one host run of badroot_driver on it, which must end within its time.
// Each case must end the run without a crash, a hang or a leak, leave no
// stand-in object alive, invent no verdict, and answer the malformed file
// with the line or the failure code the row names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ReliabilityHost.h"
#include "base/Cipher.h"
#include "tools/BlackSignWriter.h"

namespace zvreliab {
namespace {

using zvtest::Replace;

// One file of the root: new content, removed, or replaced by something that is not a plain file.
struct Edit {
    enum Kind { Content, Removed, Fifo, Device, LinkToDevice, Sparse };
    std::string path;  // relative to the root
    std::string content;
    Kind kind = Content;
    uint64_t size = 0;  // of a sparse file
};

Edit Put(const std::string& path, const std::string& content) { return {path, content, Edit::Content}; }
Edit Remove(const std::string& path) { return {path, std::string(), Edit::Removed}; }
Edit Fifo(const std::string& path) { return {path, std::string(), Edit::Fifo}; }
// A character device node with the numbers of /dev/zero: reading it never ends.
Edit Device(const std::string& path) { return {path, std::string(), Edit::Device}; }
Edit LinkToDevice(const std::string& path) { return {path, std::string(), Edit::LinkToDevice}; }
// All hole: nothing on disk, and a reader that takes it whole takes the whole size.
Edit Sparse(const std::string& path, uint64_t size) { return {path, std::string(), Edit::Sparse, size}; }

struct RootCase {
    std::string name;
    std::vector<Edit> edits;
    // Fragments of the driver's report ("init <scanner> 0x<code>", "log <level> <text>", "counter <name>
    // <value>") that must be there - the answer to the malformed file - and ones that must not; "@ROOT@"
    // stands for the root's path.
    std::vector<std::string> present;
    std::vector<std::string> absent = {};
    // The counts of the black-signature lists' "EndLoad count" lines in log order, blank-separated; not
    // checked when empty.
    std::string listCounts = "";
    // The name of the root's directory.
    std::string rootName = "root";
};

// The host program's configuration, with the engine reading the root's high-threat rules.
std::string WriteConfig(const zvtest::TempDir& dir, const std::string& root) {
    std::string xml = zvtest::ReadFile(ZV_HOST_CONFIG);
    const size_t engine = xml.rfind("<engine>");
    if (engine == std::string::npos) return std::string();
    xml.insert(engine + 8, "<param name=\"high_threat_rule_file\" value=\"" + root + "/highthreat.rules\"/>");
    const std::string path = dir.Path() + "/zvscan.xml";
    zvtest::WriteFile(path, xml);
    return path;
}

// Bytes that are no format at all, the same every run.
std::string Garbage(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 23);
    }
    return out;
}

std::string Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string ListFile(const std::vector<std::string>& lines) { return Bytes(bsgn::ListFileBytes(lines)); }

// The sample lists as the build writes them.
std::string PlainList() {
    return ListFile({bsgn::WrapLine(bsgn::SignerEntry("ZV Sample Risky Publisher")),
                     bsgn::WrapLine(bsgn::SignerEntry("ZV Sample Adware Maker")),
                     bsgn::WrapLine(bsgn::CertEntry("0123456789abcdef0123456789abcdef01234567"))});
}

// Enciphered with the console list's key, without the padding the writer adds.
std::string Enciphered(const std::string& plain) {
    std::string out(plain.size(), '\0');
    zvsdk::CipherTransform(1, "pel_wu", 6, reinterpret_cast<const uint8_t*>(plain.data()),
                           reinterpret_cast<uint8_t*>(&out[0]), plain.size());
    return out;
}

std::string Padded(std::string bytes) {
    while (bytes.size() % 8 != 0) bytes += '\0';
    return bytes;
}

std::string ConsoleList() { return ListFile({bsgn::WrapLine(bsgn::SignerEntry("ZV Sample Console Signer"))}); }

// A line without its end marker.
std::string NoEndMarker(const std::string& entry) {
    const std::string line = bsgn::WrapLine(entry);
    return line.substr(0, line.size() - std::string("|-zor_end-|").size());
}

const char kRuleResult[] = R"("result":"{\"return_levelsublevel\":\"20.128\",\"return_malware\":\"Risk.Bad.Input\"}")";

// A local rule line on a digest no sample has, with the members given.
std::string RuleLine(const std::string& members) {
    return "{" + members +
           R"(,"conds":"[{\"key\":\"md5\",\"op\":\"is=\",\"val\":\"00000000000000000000000000000000\"}]",)" +
           kRuleResult + "}";
}

const char kModules[] =
    "module.base = modules/libbase.so\n"
    "module.corvex = modules/libbase.so\n"
    "module.AVUtils = modules/libavutils.so\n"
    "module.cloudservice = modules/libcloudservice.so\n"
    "module.filecachecom = modules/libfilecache.so\n"
    "module.filetype = modules/libfiletype.so\n"
    "module.zyak.libengine = engine/libengine.so\n"
    "module.zyak.defbase = defs/defbase.dat\n";

// The log settings that let DEBUG lines through, for the list files' malformed lines.
const Edit kDebugLog = Put("zvlog.dat", "log_level=25\n");

// The files of the root, each replaced by a FIFO (no writer: opening it to read blocks), a device and a
// link to a device (reading never ends), and a 4 GiB sparse file (a reader that takes it whole takes
// 4 GiB). Every one is answered at once as a file that cannot be read, without a byte of it read: the
// lines and failures of a missing file, or (for a file whose size is checked first) of a file too large.
std::vector<RootCase> UnreadableFileCases() {
    struct File {
        const char* name;  // of the rows
        const char* path;
        std::vector<std::string> present;  // as the file were missing
        std::vector<std::string> absent;
        std::string listCounts;
        std::vector<std::string> sparsePresent;  // in place of `present` for the sparse file; empty: the same
    };
    const std::string kNoLocalRules = "log 35 [CloudEngine] 初始化本地云规则失败";
    const std::vector<File> files = {
        {"LogSettings", "zvlog.dat", {"log 30 "}, {"log 25 "}, "", {}},
        {"LocalRules",
         "localrule.dat",
         {"log 30 [CloudEngine] 打开本地规则文件失败 [@ROOT@/localrule.dat]", kNoLocalRules},
         {},
         "",
         // The rule file's size is a signed 32-bit number: 4 GiB is a size of 0.
         {"log 30 [CloudEngine] 打开本地规则文件大小为0 [@ROOT@/localrule.dat]", kNoLocalRules}},
        {"BlackSignPlain",
         "scan/bsgn.dat",
         {"log 35 打开文件[@ROOT@/scan/bsgn.dat] 失败"},
         {},
         "1",
         {"log 35 文件太大了[@ROOT@/scan/bsgn.dat]size[4294967296]"}},
        {"BlackSignCipher", "scan/bsgn_ent2.dat", {"log 35 打开文件[@ROOT@/scan/bsgn_ent2.dat] 失败"}, {}, "1 2", {}},
        {"Modules", "modules.ini", {"init cloud 0xffffffff", "init engine 0xffffffff"}, {}, "", {}},
        {"CloudVerdicts",
         "cloudverdicts.json",
         {"init cloud 0x00000000", "counter cloudservice.verdicts 0"},
         {std::string("found cloud ") + ZV_SAMPLES_DIR + "/cloud/hash.txt"},
         "",
         {}},
        {"Signatures",
         "defs/zyak.sig",
         {"init engine 0xffffffff", "log 35 YAK引擎 Init2 初始化失败，EnginePath=[@ROOT@/engine]"},
         {},
         "",
         {}},
        {"AVUtilsSettings", "avutils.ini", {"init engine 0x00000000", "counter engine.option_times.5 0"}, {}, "", {}},
        {"HighThreat", "highthreat.rules", {"log 35 初始化HighThreatRule失败"}, {}, "", {}},
    };
    std::vector<RootCase> cases;
    for (const File& f : files) {
        const bool lists = f.listCounts.size() > 0;
        auto edits = [&](const Edit& e) {
            std::vector<Edit> all;
            if (lists) all.push_back(kDebugLog);  // the lists' counts are DEBUG lines
            all.push_back(e);
            return all;
        };
        const std::string name = f.name;
        cases.push_back({name + "Fifo", edits(Fifo(f.path)), f.present, f.absent, f.listCounts});
        cases.push_back({name + "Device", edits(Device(f.path)), f.present, f.absent, f.listCounts});
        cases.push_back({name + "LinkToDevice", edits(LinkToDevice(f.path)), f.present, f.absent, f.listCounts});
        cases.push_back({name + "HugeSparse", edits(Sparse(f.path, 4ull << 30)),
                         f.sparsePresent.empty() ? f.present : f.sparsePresent, f.absent, f.listCounts});
    }
    // Sizes that are not a positive 32-bit number read as a rule file of size 0; a size above the
    // rule file's limit (256 MiB) is a file that cannot be read.
    cases.push_back({"LocalRulesSizeBelowZero",
                     {Sparse("localrule.dat", 3ull << 30)},
                     {"log 30 [CloudEngine] 打开本地规则文件大小为0 [@ROOT@/localrule.dat]", kNoLocalRules}});
    cases.push_back({"LocalRulesAboveTheLimit",
                     {Sparse("localrule.dat", 300ull << 20)},
                     {"log 30 [CloudEngine] 打开本地规则文件失败 [@ROOT@/localrule.dat]", kNoLocalRules}});
    // A root whose name is not ASCII: the engine is given its directories in GBK and finds them.
    cases.push_back({"RootNamedInChinese",
                     {},
                     {"init cloud 0x00000000", std::string("found cloud ") + ZV_SAMPLES_DIR + "/cloud/hash.txt",
                      "init engine 0x00000000", std::string("found engine ") + ZV_SAMPLES_DIR + "/infected/stub.exe",
                      "counter engine.signatures 7"},
                     {"log 35 "},
                     "",
                     "\xe6\xa0\xb9\xe7\x9b\xae\xe5\xbd\x95"});  // "根目录"
    return cases;
}

std::vector<RootCase> Cases() {
    const std::string sig = zvtest::ReadFile(zvtest::SdkDir() + "/defs/zyak.sig");
    const std::string highThreat = zvtest::ReadFile(zvtest::SdkDir() + "/highthreat.rules");
    const std::string longText(1 << 20, 'x');
    const std::string kRefusedFormat = "log 35 [CloudEngine] 规则格式化失败 [";
    const std::string kRefusedFields = "log 35 [CloudEngine] 规则检验必要字段失败 [";
    const std::string kCompileFailed = "log 35 [CloudEngine] 规则编译失败 [";
    const std::string kNoLocalRules = "log 35 [CloudEngine] 初始化本地云规则失败";
    const std::string kNoHighThreat = "log 35 初始化HighThreatRule失败";
    return {
        {"Intact",
         {},
         {"init cloud 0x00000000", std::string("found cloud ") + ZV_SAMPLES_DIR + "/cloud/hash.txt",
          "init engine 0x00000000", std::string("found engine ") + ZV_SAMPLES_DIR + "/infected/stub.exe",
          "counter engine.signatures 7", "counter avutils.rules 4", "本地云规则加载完成， 共有 [2]"},
         {"log 35 "}},

        // The cloud scanner's local rules.
        {"LocalRulesEmpty",
         {Put("localrule.dat", "")},
         {"log 30 [CloudEngine] 打开本地规则文件大小为0 [@ROOT@/localrule.dat]", kNoLocalRules}},
        {"LocalRulesMissing",
         {Remove("localrule.dat")},
         {"log 30 [CloudEngine] 打开本地规则文件失败 [@ROOT@/localrule.dat]", kNoLocalRules}},
        {"LocalRulesNotJson",
         {Put("localrule.dat", "hello world\n[1,2,3]\n\"text\"\n")},
         {kRefusedFormat + "hello world]", kRefusedFormat + "[1,2,3]]", "共有 [0]", kNoLocalRules}},
        {"LocalRulesTruncated",
         {Put("localrule.dat", RuleLine(R"("id":1)").substr(0, 60))},
         {kRefusedFormat, "共有 [0]", kNoLocalRules}},
        {"LocalRulesWrongTypes",
         {Put("localrule.dat", R"({"id":"1","conds":"[]",)" + std::string(kRuleResult) + "}\n" +
                                   R"({"id":2,"conds":[],"result":{}})" + "\n" +
                                   RuleLine(R"("id":3,"level":"x","enable":1)") + "\n")},
         {kRefusedFields + R"({"id":"1")", kRefusedFields + R"({"id":2)", kRefusedFields + R"({"id":3,"level":"x")",
          "共有 [0]", kNoLocalRules}},
        // Numbers beyond 32 bits in the id, beyond a double in the level: refused; beyond 64 bits in the
        // verdict's level and sub-level: read at their limits without throwing, and the rule (12) is kept.
        {"LocalRulesHugeNumbers",
         {Put("localrule.dat",
              RuleLine(R"("id":99999999999999999999)") + "\n" + RuleLine(R"("id":4,"level":1e400)") + "\n" +
                  RuleLine(R"("id":-99999999999999999999999)") + "\n" +
                  R"({"id":12,"conds":"[{\"key\":\"md5\",\"op\":\"is=\",\"val\":\"0\"}]",)" +
                  R"("result":"{\"return_levelsublevel\":\"99999999999999999999.-99999999999999999999\"}"})" + "\n")},
         {kRefusedFields + R"({"id":99999999999999999999,)", kRefusedFormat + R"({"id":4,"level":1e400)",
          kRefusedFields + R"({"id":-99999999999999999999999,)", "共有 [1]"}},
        // An operator that is not registered compiles to a condition that never holds (rule 5 is kept);
        // conds that are not a list, an operator before any operand and blanks do not compile; conds of
        // three bytes or fewer are refused before that.
        {"LocalRulesBadConditions",
         {Put("localrule.dat", R"({"id":5,"conds":"[{\"key\":\"md5\",\"op\":\"~~\",\"val\":\"x\"}]",)" +
                                   std::string(kRuleResult) + "}\n" + R"({"id":6,"conds":"not a list",)" + kRuleResult +
                                   "}\n" + RuleLine(R"("id":7,"expression":"&&1")") + "\n" +
                                   RuleLine(R"("id":8,"expression":"1 && 2")") + "\n" + R"({"id":9,"conds":"[",)" +
                                   kRuleResult + "}\n")},
         {kCompileFailed + R"({"id":6,)", kCompileFailed + R"({"id":7,)", kCompileFailed + R"({"id":8,)",
          "log 35 [CloudEngine] 规则解析失败 [{\"id\":9,", "共有 [1]"}},
        {"LocalRulesInvalidUtf8",
         {Put("localrule.dat", RuleLine("\"id\":9,\"description\":\"\xff\xfe\xc3(\"") + "\n\xc0\xaf\xed\xa0\x80\n")},
         {kRefusedFormat, "共有 ["}},
        {"LocalRulesNulBytes",
         {Put("localrule.dat",
              RuleLine(R"("id":10)").insert(5, std::string("\0\0", 2)) + "\n" + std::string("\0\0\0\0", 4) + "\n")},
         {kRefusedFormat, "共有 [0]", kNoLocalRules}},
        {"LocalRulesVeryLongLines",
         {Put("localrule.dat", longText + "\n" + RuleLine("\"id\":11,\"description\":\"" + longText + "\"") + "\n")},
         {kRefusedFormat + "xxxxxxxx", "共有 [1]"}},

        // The high-threat rules the AVUtils stand-in reads: it skips lines that do not parse and counts them,
        // and refuses a file in which no rule line parses; the engine loader logs the refusal.
        {"HighThreatEmpty",
         {Put("highthreat.rules", "")},
         {"counter avutils.rules 0", "counter avutils.skipped_rules 0"},
         {kNoHighThreat}},
        {"HighThreatMissing", {Remove("highthreat.rules")}, {kNoHighThreat}},
        {"HighThreatNotRules",
         {Put("highthreat.rules", "hello world\n{\"id\":1}\n||||\n")},
         {kNoHighThreat, "counter avutils.rules 0", "counter avutils.skipped_rules 3"}},
        {"HighThreatTruncated",
         {Put("highthreat.rules", highThreat.substr(0, highThreat.size() - 8))},
         {"counter avutils.rules 3", "counter avutils.skipped_rules 1"},
         {kNoHighThreat}},
        {"HighThreatWrongTypes",
         {Put("highthreat.rules", "x|1|0|A|found=1\n21|yes|0|A|found=1\n22|1|2|A|found=1\n")},
         {kNoHighThreat, "counter avutils.rules 0", "counter avutils.skipped_rules 3"}},
        {"HighThreatHugeNumbers",
         {Put("highthreat.rules",
              "99999999999999999999|1|0|A|found=1\n-99999999999999999999|1|0|A|found=1\n"
              "23|1|0|A|threat_type=99999999999999999999\n")},
         {"counter avutils.rules 1", "counter avutils.skipped_rules 2"},
         {kNoHighThreat}},
        {"HighThreatBadConditions",
         {Put("highthreat.rules", "24|1|0|A|color=red\n25|1|0|A|=x\n26|1|0|A|path_suffix\n27|1|0|A|found=1;;\n")},
         {kNoHighThreat, "counter avutils.rules 0", "counter avutils.skipped_rules 4"}},
        {"HighThreatInvalidUtf8",
         {Put("highthreat.rules", "28|1|0|\xff\xfe|path_suffix=\xc3\n\xc0\xaf|\xed\xa0\x80\n")},
         {"counter avutils.rules 1", "counter avutils.skipped_rules 1"},
         {kNoHighThreat}},
        {"HighThreatNulBytes",
         {Put("highthreat.rules", std::string("29|1|0|A\0B|path_suffix=.zz\n\0\0\0\n30\0|1|0|A|found=1\n", 49))},
         {"counter avutils.rules 1", "counter avutils.skipped_rules 2"},
         {kNoHighThreat}},
        {"HighThreatVeryLongLines",
         {Put("highthreat.rules", longText + "\n31|1|0|A|path_contains=" + longText + "\n")},
         {"counter avutils.rules 1", "counter avutils.skipped_rules 1"},
         {kNoHighThreat}},

        // The plain black-signature list "bsgn.dat" (certificates and signers) and the enciphered console
        // list "bsgn_ent2.dat". The last column: the entries each list loaded, in load order (certificates,
        // signers, console signers; a list that was not read has no count).
        {"BlackSignPlainEmpty",
         {kDebugLog, Put("scan/bsgn.dat", "")},
         {"log 35 文件大小获取失败[@ROOT@/scan/bsgn.dat]"},
         {},
         "1"},
        {"BlackSignPlainMissing",
         {kDebugLog, Remove("scan/bsgn.dat")},
         {"log 35 打开文件[@ROOT@/scan/bsgn.dat] 失败"},
         {},
         "1"},
        {"BlackSignPlainCut",
         {kDebugLog, Put("scan/bsgn.dat", PlainList().substr(0, PlainList().size() / 2))},
         {"log 25 error str[|-zor_begin20190217-|"},
         {},
         "0 1 1"},
        // The odd last byte pairs with the zero padding the reader appends: the entries load as before.
        {"BlackSignPlainOddLength", {kDebugLog, Put("scan/bsgn.dat", PlainList() + "\x31")}, {}, {"log 35 "}, "1 2 1"},
        {"BlackSignPlainGarbage",
         {kDebugLog, Put("scan/bsgn.dat", Garbage(4096, 1))},
         {"log 25 error str["},
         {},
         "0 0 1"},
        {"BlackSignPlainNoEndMarker",
         {kDebugLog, Put("scan/bsgn.dat", ListFile({NoEndMarker(bsgn::SignerEntry("ZV Sample Risky Publisher"))}))},
         {"log 25 error str[|-zor_begin20190217-|"},
         {},
         "0 0 1"},
        {"BlackSignCipherEmpty",
         {kDebugLog, Put("scan/bsgn_ent2.dat", "")},
         {"log 35 打开文件[@ROOT@/scan/bsgn_ent2.dat] 失败"},
         {},
         "1 2"},
        {"BlackSignCipherMissing",
         {kDebugLog, Remove("scan/bsgn_ent2.dat")},
         {"log 35 打开文件[@ROOT@/scan/bsgn_ent2.dat] 失败"},
         {},
         "1 2"},
        {"BlackSignCipherCut",
         {kDebugLog, Put("scan/bsgn_ent2.dat", Enciphered(Padded(ConsoleList())).substr(0, ConsoleList().size() / 2))},
         {"log 25 error str[|-zor_begin20190217-|"},
         {},
         "1 2 0"},
        // The reader pads the bytes to a multiple of 8 before it deciphers; what the padding deciphers to
        // follows the end marker and is not part of the entry.
        {"BlackSignCipherLengthNotMultipleOf8",
         {kDebugLog, Put("scan/bsgn_ent2.dat", Enciphered(ConsoleList()))},
         {},
         {"log 35 "},
         "1 2 1"},
        {"BlackSignCipherGarbage",
         {kDebugLog, Put("scan/bsgn_ent2.dat", Garbage(4096, 2))},
         {"log 25 error str["},
         {},
         "1 2 0"},
        {"BlackSignCipherNoEndMarker",
         {kDebugLog, Put("scan/bsgn_ent2.dat",
                         Enciphered(Padded(ListFile({NoEndMarker(bsgn::SignerEntry("ZV Sample Console Signer"))}))))},
         {"log 25 error str[|-zor_begin20190217-|"},
         {},
         "1 2 0"},

        // The log settings: the thresholds stay 30 unless a level key parses.
        {"LogSettingsMissing", {Remove("zvlog.dat")}, {"log 30 "}, {"log 25 "}},
        {"LogSettingsGarbage",
         {Put("zvlog.dat", "#!@$%^&*\nno equals sign\n=\n log_level=25\nlog_level =25\n")},
         {"log 30 "},
         {"log 25 "}},
        {"LogSettingsBinary", {Put("zvlog.dat", Garbage(2048, 3))}, {"log 30 "}, {"log 25 "}},
        {"LogSettingsNegativeLevel", {Put("zvlog.dat", "log_level=-5\n")}, {"log 25 ", "log 30 "}},
        {"LogSettingsHugeNegativeLevel",
         {Put("zvlog.dat", "log_level=-99999999999999999999\n")},
         {"log 25 ", "log 30 "}},
        // Levels beyond what a 32-bit number holds keep their sign: no line reaches them.
        {"LogSettingsHugeLevel", {Put("zvlog.dat", "log_level=99999999999999999999\n")}, {}, {"log "}},
        {"LogSettingsLevelBeyond32Bits",
         {Put("zvlog.dat", "module.ZvScanEngBase_log_level=4294967321\n")},
         {},
         {"log "}},

        // The module table.
        {"ModulesMissing", {Remove("modules.ini")}, {"init cloud 0xffffffff", "init engine 0xffffffff"}},
        {"ModulesEmpty", {Put("modules.ini", "")}, {"init cloud 0xffffffff", "init engine 0xffffffff"}},
        {"ModulesGarbage", {Put("modules.ini", Garbage(4096, 4))}, {"init cloud 0xffffffff", "init engine 0xffffffff"}},
        {"ModulesEngineLibraryMissing",
         {Put("modules.ini", Replace(kModules, "engine/libengine.so", "engine/no-such-engine.so"))},
         {"init engine 0xffffffff",
          "log 35 m_hModLoader.BaseLoadLibrary 加载模块失败, 文件路径=[@ROOT@/engine/no-such-engine.so]"}},
        {"ModulesCloudServiceLibraryMissing",
         {Put("modules.ini", Replace(kModules, "modules/libcloudservice.so", "modules/no-such-service.so"))},
         {"init cloud 0xffffffff", "init engine 0x00000000",
          "log 35 [CloudEngine] 加载模块[@ROOT@/modules/no-such-service.so]时，文件不存在,扫描器初始化失败",
          "log 35 [CloudEngine] 初始化cloudservice 失败，扫描器将不参与扫描"}},
        {"ModulesLibraryWithoutCreator",
         {Put("modules.ini", Replace(kModules, "modules/libcloudservice.so", "engine/libengine.so"))},
         {"init cloud 0xffffffff", "init engine 0x00000000",
          "log 35 [CloudEngine] 加载模块[@ROOT@/engine/libengine.so],获取接口[ CreateZORObject]失败"}},
        // A library with the creator that makes none of the module's classes: the product itself.
        {"ModulesCloudServiceIsTheProduct",
         {Put("modules.ini", Replace(kModules, "modules/libcloudservice.so", "libzvscanengbase.so"))},
         {"init cloud 0x80004002", "init engine 0x00000000",
          "log 35 [CloudEngine] 创建云规则配置项失败 zor.error = 0x80004002"}},
        {"ModulesEngineWithoutEntry",
         {Put("modules.ini", Replace(kModules, "engine/libengine.so", "modules/libavutils.so"))},
         {"init engine 0xffffffff", "log 35 YAK引擎查找导出函数 CreateEngineObject 失败"}},
        {"ModulesDuplicated",
         {Put("modules.ini",
              "[modules]\n" + std::string(kModules) + "[modules]\n" + "module.zyak.libengine = engine/duplicate.so\n")},
         {"init cloud 0x00000000", "init engine 0xffffffff", "文件路径=[@ROOT@/engine/duplicate.so]"}},
        {"ModulesVeryLongLines",
         {Put("modules.ini", "# " + longText + "\n" + longText + "\n" + longText + " = " + longText + "\n" +
                                 Replace(kModules, "engine/libengine.so", "engine/" + std::string(8192, 'e') + ".so"))},
         {"init cloud 0x00000000", "init engine 0xffffffff", "log 35 m_hModLoader.BaseLoadLibrary 加载模块失败"}},

        // The stand-in engine's signatures, answered by the engine loader.
        {"SignaturesMissing",
         {Remove("defs/zyak.sig")},
         {"init engine 0xffffffff", "log 35 YAK引擎 Init2 初始化失败，EnginePath=[@ROOT@/engine]"}},
        // Definitions without a single signature are refused like a file that cannot be read.
        {"SignaturesEmpty",
         {Put("defs/zyak.sig", "")},
         {"init engine 0xffffffff", "log 35 YAK引擎 Init2 初始化失败，EnginePath=[@ROOT@/engine]",
          "counter engine.signatures 0"}},
        {"SignaturesCommentsOnly",
         {Put("defs/zyak.sig", "# nothing but comments\n\n#\n")},
         {"init engine 0xffffffff", "log 35 YAK引擎 Init2 初始化失败", "counter engine.signatures 0"}},
        {"SignaturesGarbage",
         {Put("defs/zyak.sig", Garbage(4096, 5))},
         {"init engine 0xffffffff", "log 35 YAK引擎 Init2 初始化失败", "counter engine.signatures 0"}},
        {"SignaturesCutBeforeTheFirst",
         {Put("defs/zyak.sig", sig.substr(0, sig.find("\nZv.") + 8))},
         {"init engine 0xffffffff", "log 35 YAK引擎 Init2 初始化失败", "counter engine.skipped_lines 1"}},
        // Cut in the last signature's hexadecimal pattern: an odd digit count.
        {"SignaturesTruncated",
         {Put("defs/zyak.sig", sig.substr(0, sig.rfind("hex:") + 5))},
         {"init engine 0x00000000", "counter engine.signatures 6", "counter engine.skipped_lines 1"}},
    };
}

// The most memory one run may hold: far above what the samples need (some 100 MiB under ASan), far below
// a root file taken whole.
constexpr long kMaxPeakKiB = 1024 * 1024;

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const ::testing::TestParamInfo<RootCase>& info) { return info.param.name; }

class BadRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(BadRoot, AnsweredWithoutCrashLeakOrInventedVerdict) {
    const RootCase& c = GetParam();
    zvtest::TempDir dir;
    const std::string root = MakeRoot(dir, c.rootName);
    ASSERT_FALSE(root.empty());
    const std::string config = WriteConfig(dir, root);
    ASSERT_FALSE(config.empty());
    for (const Edit& e : c.edits) {
        const std::string path = root + "/" + e.path;
        if (e.kind != Edit::Content) {
            ASSERT_TRUE(::unlink(path.c_str()) == 0 || errno == ENOENT) << e.path;
        }
        switch (e.kind) {
            case Edit::Content:
                zvtest::WriteFile(path, e.content);
                ASSERT_EQ(e.content.size(), zvtest::ReadFile(path).size()) << e.path;
                break;
            case Edit::Removed:
                break;
            case Edit::Fifo:
                ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644)) << e.path;
                break;
            case Edit::Device:
                if (::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0) {
                    GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
                }
                break;
            case Edit::LinkToDevice:
                ASSERT_EQ(0, ::symlink("/dev/zero", path.c_str())) << e.path;
                break;
            case Edit::Sparse:
                zvtest::WriteFile(path, "");
                ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(e.size))) << e.path;
                break;
        }
    }
    const zvtest::CommandResult r =
        zvtest::RunCommand("ZOR_SDKROOTPATH='" + root + "' timeout 120 '" + BADROOT_DRIVER + "' '" + config + "'");
    const std::string& report = r.output;
    const std::string shown = report.size() > 20000 ? report.substr(0, 20000) + "..." : report;
    ASSERT_EQ(0, r.exitCode) << shown;
    ASSERT_NE(std::string::npos, report.find("\nend\n")) << shown;

    std::map<std::string, long> counters;
    std::string listCounts;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, name, value;
        words >> kind >> name;
        if (kind == "counter") {
            words >> value;
            counters[name] = std::strtol(value.c_str(), nullptr, 10);
        } else if (kind == "found") {
            std::string path;
            std::getline(words >> std::ws, path);
            EXPECT_TRUE(IsInfectedSample(path)) << name << " found " << path;
        } else if (kind == "log" && line.find(" EndLoad count: [") != std::string::npos) {
            const size_t open = line.find(" EndLoad count: [") + std::string(" EndLoad count: [").size();
            listCounts += (listCounts.empty() ? "" : " ") + line.substr(open, line.find(']', open) - open);
        } else if (kind == "release") {
            words >> value;
            EXPECT_EQ("0", value) << line;
        }
    }
    for (const char* name : {"base.live_blocks", "cloudservice.live_objects", "engine.objects", "engine.streams_alive",
                             "engine.violations", "avutils.bundles_alive"}) {
        EXPECT_LE(counters[name], 0) << name;
    }
    // No file of the root is taken in whole when it is huge, or read without end when it is a device.
    const size_t peak = report.find("\npeak_rss_kib ");
    ASSERT_NE(std::string::npos, peak) << shown;
    EXPECT_LT(std::strtol(report.c_str() + peak + 14, nullptr, 10), kMaxPeakKiB) << shown;
    if (!c.listCounts.empty()) {
        EXPECT_EQ(c.listCounts, listCounts) << shown;
    }
    for (const std::string& fragment : c.present) {
        EXPECT_NE(std::string::npos, report.find(Replace(fragment, "@ROOT@", root))) << fragment << "\n" << shown;
    }
    for (const std::string& fragment : c.absent) {
        EXPECT_EQ(std::string::npos, report.find("\n" + Replace(fragment, "@ROOT@", root))) << fragment << "\n"
                                                                                            << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadRoot, ::testing::ValuesIn(Cases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Unreadable, BadRoot, ::testing::ValuesIn(UnreadableFileCases()), CaseName);

}  // namespace
}  // namespace zvreliab
