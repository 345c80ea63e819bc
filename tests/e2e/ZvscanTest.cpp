// zvscan end to end: argument errors, a missing or unusable library, a
// configuration or scanner that cannot be used, and real scans of the sample
// tree, all through the program's output and exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using zvtest::CommandResult;
using zvtest::Contains;
using zvtest::FoundLines;
using zvtest::RunCommand;
using zvtest::ShellQuote;
using zvtest::TempDir;

// Tests append "/" and a relative name to this and compare the result with paths zvscan prints, so
// the macro must hold the path without a trailing slash and in the spelling the program echoes.
std::string Samples() { return ZV_SAMPLES_DIR; }

// Only the program path is quoted here. The arguments reach the shell as they stand, so a caller
// must pass every path through ShellQuote. No --sdk is added either: a test that leaves it out
// needs ZOR_SDKROOTPATH set for the child process. The exit codes checked throughout are 0 for
// nothing found, 1 for findings and 2 for an error.
CommandResult Zvscan(const std::string& arguments) { return RunCommand(ShellQuote(ZVSCAN_BIN) + " " + arguments); }

// An SDK root of links to the real one, with its own modules.ini that lacks one module.
void MakeRootWithout(const std::string& dir, const std::string& moduleId) {
    // modules.ini is held back from the linking because it is written below. Were it a link too,
    // that write would go through it and change the real SDK's file.
    zvtest::LinkSdkRoot(dir, {"modules.ini"});
    std::istringstream in(zvtest::ReadFile(zvtest::SdkDir() + "/modules.ini"));
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        // The id is compared together with the space after it, so that only the exact module is
        // dropped: for "module.cloudservice" a line "module.cloudservice x" goes, while
        // "module.cloudservice2 x" stays. A line shorter than the id is no problem, as compare
        // clamps the length and reports a difference.
        if (line.compare(0, moduleId.size() + 1, moduleId + " ") != 0) kept += line + "\n";
    }
    zvtest::WriteFile(dir + "/modules.ini", kept);
}

struct ArgumentCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    const char* arguments;
    // Matched as a substring of the output, so a case may give just the start of a long message.
    const char* message;
};

// GoogleTest finds this through the argument's namespace and uses it to show the parameter. It has
// to stay in the same namespace as the type, or failures would print the struct's raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ZvscanArguments : public ::testing::TestWithParam<ArgumentCase> {};

// The x in the arguments is only a placeholder path. Expecting the option's own message shows that
// a bad option is reported in preference to a path that may not exist.
TEST_P(ZvscanArguments, RefusedWithExit2AndAReason) {
    const CommandResult result = Zvscan(GetParam().arguments);
    EXPECT_EQ(2, result.exitCode) << result.output;
    EXPECT_TRUE(Contains(result.output, GetParam().message)) << result.output;
    EXPECT_TRUE(Contains(result.output, "Try 'zvscan --help'")) << result.output;
}

// The thread cases sit just outside both ends of the range, 0 and 16 against 1 to 15. HugeNumber
// has 20 digits, about 1e20, which is more than an unsigned 64-bit integer can hold (about
// 1.8e19), so it checks overflow in parsing. In SizeTooLarge the digits alone, 9e12, would fit in
// 64 bits; it is the unit that pushes the size out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZvscanArguments,
    ::testing::Values(ArgumentCase{"NoPath", "", "no file or directory to scan"},
                      ArgumentCase{"UnknownOption", "--bogus x", "unknown option --bogus"},
                      ArgumentCase{"ZeroThreads", "-j 0 x", "-j takes a number of threads from 1 to 15"},
                      ArgumentCase{"TooManyThreads", "-j 16 x", "-j takes a number of threads from 1 to 15"},
                      ArgumentCase{"TrailingText", "-j4x x", "-j takes a number of threads"},
                      ArgumentCase{"HugeNumber", "--jobs=99999999999999999999 x", "-j takes"},
                      ArgumentCase{"UnknownScanner", "--scanner cloudy x", "--scanner takes cloud, engine or both"},
                      ArgumentCase{"OptionWithoutValue", "--option novalue x", "--option takes"},
                      ArgumentCase{"OptionWithoutKey", "--option engine:=v x", "--option takes"},
                      ArgumentCase{"MissingValue", "--sdk", "option --sdk needs a value"},
                      ArgumentCase{"ZeroMaxFileSize", "--max-file-size 0 x", "--max-file-size takes a size in bytes"},
                      ArgumentCase{"UnknownSizeUnit", "--max-file-size 12Q x", "--max-file-size takes a size"},
                      ArgumentCase{"NegativeSize", "--max-file-size=-5 x", "--max-file-size takes a size"},
                      ArgumentCase{"SizeTooLarge", "--max-file-size 9000000000000T x", "--max-file-size takes"},
                      ArgumentCase{"FlagWithValue", "--repair=1 x", "option --repair takes no value"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

TEST(Zvscan, HelpNamesEveryFlag) {
    const CommandResult result = Zvscan("--help");
    EXPECT_EQ(0, result.exitCode);
    for (const char* flag :
         {"--sdk", "--scanner", "--config", "--facts", "--option", "-j, --jobs", "--max-file-size", "--repair",
          "--help"}) {
        EXPECT_TRUE(Contains(result.output, flag)) << flag;
    }
}

TEST(Zvscan, LibraryProblemsExit2NamingTheLibrary) {
    {
        // An empty directory is a valid path with no library in it, so the failure comes from
        // loading and the message must carry the full path that was tried.
        TempDir empty;
        const CommandResult result = Zvscan("--sdk " + ShellQuote(empty.Path()) + " " + ShellQuote(Samples()));
        EXPECT_EQ(2, result.exitCode);
        EXPECT_TRUE(Contains(result.output, "cannot load the library " + empty.Path() + "/libzvscanengbase.so"))
            << result.output;
    }
    {
        // A shared object without the entry: the stand-in engine exports CreateEngineObject only.
        TempDir root;
        // The copy takes the name of the library zvscan loads, so loading succeeds and the run
        // gets as far as looking up the entry.
        fs::copy_file(zvtest::SdkDir() + "/engine/libengine.so", root.Path() + "/libzvscanengbase.so");
        const CommandResult result = Zvscan("--sdk " + ShellQuote(root.Path()) + " " + ShellQuote(Samples()));
        EXPECT_EQ(2, result.exitCode);
        EXPECT_TRUE(Contains(result.output, "has no CreateZORObject entry")) << result.output;
    }
    {
        // The command is built by hand because env has to come before the program. Without -u, a
        // ZOR_SDKROOTPATH inherited from the developer's shell would supply a root and the scan
        // would simply run.
        const CommandResult result =
            RunCommand("env -u ZOR_SDKROOTPATH " + ShellQuote(ZVSCAN_BIN) + " " + ShellQuote(Samples()));
        EXPECT_EQ(2, result.exitCode);
        EXPECT_TRUE(Contains(result.output, "no SDK root: pass --sdk DIR or set ZOR_SDKROOTPATH")) << result.output;
    }
}

TEST(Zvscan, ConfigurationProblemsExit2) {
    TempDir dir;
    // The elements are never closed, so this is not well-formed XML and must fail while being
    // read, with the same message as a file that does not exist.
    const std::string broken = dir.Path() + "/broken.xml";
    zvtest::WriteFile(broken, "<zvscan><cloud>");
    // This one is well-formed and does load. It fails later, when the engine scanner looks for its
    // element, which is why the case must also choose that scanner.
    const std::string noEngine = dir.Path() + "/cloud-only.xml";
    zvtest::WriteFile(noEngine, "<zvscan><cloud/></zvscan>");
    struct Case {
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {"--config " + ShellQuote(dir.Path() + "/missing.xml"),
         "cannot read the configuration " + dir.Path() + "/missing.xml"},
        {"--config " + ShellQuote(broken), "cannot read the configuration " + broken},
        {"--scanner engine --config " + ShellQuote(noEngine),
         "cannot initialise the engine scanner: the configuration has no <engine> element"},
    };
    for (const Case& c : cases) {
        const CommandResult result = Zvscan(c.arguments + " " + ShellQuote(Samples()));
        EXPECT_EQ(2, result.exitCode) << c.arguments;
        EXPECT_TRUE(Contains(result.output, c.message)) << result.output;
    }
}

// The option is given as scanner:key=value. The message names the scanner in words and repeats
// only the key=value part, without the "cloud:" prefix.
TEST(Zvscan, RefusedOptionExit2NamingScannerAndOption) {
    // Not a scan mode the cloud scanner knows.
    const CommandResult result =
        Zvscan("--scanner cloud --option cloud:scanner_opt_cqscanmode=fast " + ShellQuote(Samples()));
    EXPECT_EQ(2, result.exitCode);
    EXPECT_TRUE(Contains(result.output, "the cloud scanner refused the option scanner_opt_cqscanmode=fast"))
        << result.output;
}

TEST(Zvscan, PathThatCannotBeReadIsReported) {
    const CommandResult result = Zvscan("/nonexistent/zvscan-sample");
    EXPECT_EQ(2, result.exitCode);
    EXPECT_TRUE(Contains(result.output, "/nonexistent/zvscan-sample: cannot access")) << result.output;
}

// A scanner whose module is not installed does not initialise, now and once it is complete.
struct ModuleCase {
    // Used both as the value of --scanner and inside the expected message, and also as the test's
    // name, so it has to be a valid name part.
    const char* scanner;
    // Must be spelled exactly as at the start of its line in modules.ini. With a misspelt id
    // MakeRootWithout removes nothing, the scanner initialises and the test fails.
    const char* module;
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.scanner; }

class ZvscanUninitialisable : public ::testing::TestWithParam<ModuleCase> {};

// Everything but the one modules.ini line is linked from the real SDK, so the missing module is
// the only reason the scanner can fail.
TEST_P(ZvscanUninitialisable, Exit2NamingTheScanner) {
    TempDir root;
    MakeRootWithout(root.Path(), GetParam().module);
    const CommandResult result =
        Zvscan("--sdk " + ShellQuote(root.Path()) + " --scanner " + GetParam().scanner + " " + ShellQuote(Samples()));
    EXPECT_EQ(2, result.exitCode);
    EXPECT_TRUE(Contains(result.output, std::string("cannot initialise the ") + GetParam().scanner + " scanner"))
        << result.output;
    // The samples would give findings, so the absence of a FOUND line shows that no results were
    // reported from a scanner that failed to initialise.
    EXPECT_EQ(std::string::npos, result.output.find(" FOUND")) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Modules, ZvscanUninitialisable,
                         ::testing::Values(ModuleCase{"cloud", "module.cloudservice"},
                                           ModuleCase{"engine", "module.zyak.libengine"}),
                         [](const ::testing::TestParamInfo<ModuleCase>& info) {
                             return std::string(info.param.scanner);
                         });

// Counts files on disk, not members of containers: a tar counts as one however much it holds, and
// facts.txt counts too. The expected total thus follows the sample tree when samples are added or
// removed.
size_t CountFiles(const std::string& dir) {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) count += entry.is_regular_file() ? 1 : 0;
    return count;
}

// These lists are a minimum: further findings are accepted as long as they lie outside clean/.
// CloudRoadCase below is the strict counterpart, where the lists must match in full.
struct SampleCase {
    const char* scanner;
    std::vector<std::string> found;  // among the lines, relative to the sample tree; nothing under clean/
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.scanner; }

class ZvscanSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(ZvscanSamples, FindsTheSampleDetections) {
    const CommandResult result = Zvscan(std::string("--scanner ") + GetParam().scanner + " --facts " +
                                        ShellQuote(Samples() + "/facts.txt") + " " + ShellQuote(Samples()));
    // The exit code says that something was found, not that the run went wrong; errors are checked
    // separately further down.
    EXPECT_EQ(1, result.exitCode) << result.output;
    const std::vector<std::string> found = FoundLines(result.output);
    for (const std::string& line : GetParam().found) {
        EXPECT_NE(found.end(), std::find(found.begin(), found.end(), Samples() + "/" + line)) << result.output;
    }
    for (const std::string& line : found) {
        EXPECT_EQ(std::string::npos, line.find(Samples() + "/clean/")) << line;
    }
    EXPECT_TRUE(Contains(result.output, "Scanned files: " + std::to_string(CountFiles(Samples())))) << result.output;
    EXPECT_TRUE(Contains(result.output, "Errors: 0")) << result.output;
    // The progress indicator starts with a carriage return, as ProgressOnlyOnATerminal shows.
    // Output is captured here rather than shown on a terminal, so a single one would mean the
    // terminal check is broken.
    EXPECT_EQ(std::string::npos, result.output.find('\r')) << "progress shown in a pipe";
}

// In a finding inside a container, "=>" parts the file on disk from the member, and "/" joins the
// levels below it. "infected/nested.tar=>inner.tar/payload.txt" is payload.txt in inner.tar, which
// is itself a member of nested.tar.
INSTANTIATE_TEST_SUITE_P(Scanners, ZvscanSamples,
                         ::testing::Values(SampleCase{"cloud",
                                                      {"infected/eicar.com: Virus.EICAR-Test-File FOUND",
                                                       "cloud/hash.txt: Trojan.ZvSample.Hash FOUND",
                                                       "cloud/autorun-rule.txt: Risk.ZvSample.CloudRule FOUND"}},
                                           SampleCase{"engine",
                                                      {"infected/repairable.txt: Zv.Test.Repairable FOUND",
                                                       "infected/report-only.txt: Zv.Test.ReportOnly FOUND",
                                                       "infected/stub.exe: Zv.Test.PEStub FOUND",
                                                       "infected/bundle.tar=>payload.txt: Zv.Test.Deletable FOUND",
                                                       "infected/nested.tar=>inner.tar/payload.txt: "
                                                       "Zv.Test.Deletable FOUND",
                                                       "infected/mixed.tar=>config/settings.txt: "
                                                       "Zv.Test.Repairable FOUND",
                                                       "infected/mixed.tar=>nested.tar/inner.tar/payload.txt: "
                                                       "Zv.Test.Deletable FOUND"}}),
                         [](const ::testing::TestParamInfo<SampleCase>& info) {
                             return std::string(info.param.scanner);
                         });

// The cloud road over the sample tree: what each sample is found as, with the facts of host/samples/facts.txt
// (scan type and autorun id for the rule samples, signers and a certificate digest for the PE samples).
struct CloudRoadCase {
    const char* name;
    // Shell assignments such as NAME=value, which apply to this one command and do not leak into
    // other tests. An empty string leaves just a leading space, which the shell ignores.
    const char* environment;  // before the command, e.g. stand-in knobs
    const char* arguments;    // after --scanner cloud; @ stands for the sample tree
    // Order does not matter, since the test sorts the lines, but a missing, extra or repeated line
    // fails the case.
    std::vector<std::string> found;  // every FOUND line, relative to the sample tree
    int exitCode;
};

void PrintTo(const CloudRoadCase& c, std::ostream* os) { *os << c.name; }

class ZvscanCloudRoad : public ::testing::TestWithParam<CloudRoadCase> {};

// Checks the findings for equality, so a change to the cloud samples or their facts means changing
// the lists of the cases below as well.
TEST_P(ZvscanCloudRoad, EachSampleFoundAsExpected) {
    std::string arguments = GetParam().arguments;
    const std::string tree = ShellQuote(Samples());
    // The search goes on after the inserted text, so an "@" in the tree's own path is not replaced
    // again, which could loop without end. In "--facts @/facts.txt @" the first hit is at 8; with
    // a quoted tree of 10 characters the next search starts at 18. The shell joins the quoted tree
    // and the bare "/facts.txt" after it into one word.
    for (size_t at = arguments.find('@'); at != std::string::npos; at = arguments.find('@', at + tree.size())) {
        arguments.replace(at, 1, tree);
    }
    const CommandResult result =
        RunCommand(std::string(GetParam().environment) + " " + ShellQuote(ZVSCAN_BIN) + " --scanner cloud " +
                   arguments);
    EXPECT_EQ(GetParam().exitCode, result.exitCode) << result.output;
    std::vector<std::string> expected;
    for (const std::string& line : GetParam().found) expected.push_back(Samples() + "/" + line);
    // Only the expected side is sorted here, so the comparison relies on FoundLines returning its
    // lines in sorted order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, FoundLines(result.output)) << result.output;
    EXPECT_TRUE(Contains(result.output, "Errors: 0")) << result.output;
}

// These lines appear only when the facts file is passed and the cloud folder is scanned, because
// signers and certificate digests come from the facts. Cases without --facts must not include
// them.
const std::vector<std::string> kCloudCorrected = {
    // PE files the service does not know, corrected by the black-signature lists: a signer of the local
    // list, a signer of the console's list (70-3) and a black certificate digest.
    "cloud/risky-publisher.exe: PUA.Signature.Risk FOUND",
    "cloud/console-signer.exe: PUA.Signature.Risk FOUND",
    "cloud/black-cert.exe: PUA.Signature.Risk FOUND",
};

// Takes the list by value, so it can append to its own copy. With four lines of its own, the
// SampleTree case expects seven in all.
std::vector<std::string> CloudLines(std::vector<std::string> lines) {
    lines.insert(lines.end(), kCloudCorrected.begin(), kCloudCorrected.end());
    return lines;
}

// Read the first three cases side by side: autorun-rule.txt is found as CloudRule while the
// service answers and as LocalRule.Offline when it does not, whereas autorun-local.txt is decided
// by the local rules each time. The third case scans only the cloud folder, so eicar.com is absent
// and six lines remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZvscanCloudRoad,
    ::testing::Values(
        CloudRoadCase{"SampleTree", "", "--facts @/facts.txt @",
                      CloudLines({"infected/eicar.com: Virus.EICAR-Test-File FOUND",
                                  "cloud/hash.txt: Trojan.ZvSample.Hash FOUND",
                                  "cloud/autorun-rule.txt: Risk.ZvSample.CloudRule FOUND",
                                  // The rule service answers "Unavailable" for it: the local rules decide.
                                  "cloud/autorun-local.txt: Risk.ZvSample.LocalRule FOUND"}),
                      1},
        // The rule batch fails as a whole: every rule item goes to the local rules; hash verdicts and
        // corrections stay.
        CloudRoadCase{"RuleBatchFails", "ZVSDK_CLOUD_CONTROL=fail_batch=2", "--facts @/facts.txt -j 1 @",
                      CloudLines({"infected/eicar.com: Virus.EICAR-Test-File FOUND",
                                  "cloud/hash.txt: Trojan.ZvSample.Hash FOUND",
                                  "cloud/autorun-rule.txt: Risk.ZvSample.LocalRule.Offline FOUND",
                                  "cloud/autorun-local.txt: Risk.ZvSample.LocalRule FOUND"}),
                      1},
        // Every rule answer is "Unavailable": each rule item goes to the local rules on its own.
        CloudRoadCase{"RuleServiceUnavailable", "ZVSDK_CLOUD_CONTROL=rule_unavailable=1",
                      "--facts @/facts.txt @/cloud",
                      CloudLines({"cloud/hash.txt: Trojan.ZvSample.Hash FOUND",
                                  "cloud/autorun-rule.txt: Risk.ZvSample.LocalRule.Offline FOUND",
                                  "cloud/autorun-local.txt: Risk.ZvSample.LocalRule FOUND"}),
                      1},
        // Without --facts no item is an autorun item and no PE file has a signer; only the hash verdict is
        // left. The tree's own facts.txt is not read: facts come only from the file the command line names.
        CloudRoadCase{"FolderWithoutItsFacts", "", "@/cloud", {"cloud/hash.txt: Trojan.ZvSample.Hash FOUND"}, 1},
        CloudRoadCase{"TreeWithoutFactsOption", "", "@", {"infected/eicar.com: Virus.EICAR-Test-File FOUND",
                                                          "cloud/hash.txt: Trojan.ZvSample.Hash FOUND"}, 1},
        // A text file with a black signer is not corrected: only PE files are.
        CloudRoadCase{"CleanFolder", "", "--facts @/facts.txt @/clean", {}, 0}),
    [](const ::testing::TestParamInfo<CloudRoadCase>& info) { return std::string(info.param.name); });

// A facts line that is not understood is skipped with a warning naming the file and line; the other lines
// still count (here the autorun facts of cloud/autorun-rule.txt, found by cloud rule only with them).
TEST(Zvscan, FactsFileBadLinesAreSkippedWithAWarning) {
    TempDir dir;
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"a.txt\tcolour=red\n", ":1: unknown key colour"},
        {"# comment\n\na.txt\tautorun_id=one\n", ":3: autorun_id takes a number, not 'one'"},
        {"a.txt scan_type=autoruns\n", ":1: a line is a path, a TAB and key=value fields"},
        {"a.txt\tfile_signer\n", ":1: 'file_signer' is not key=value"},
        {std::string("a.txt\tfile_signer=x\0y\n", 22), ":1: the line holds a NUL byte"},
        {std::string(1 << 20, 'a') + "\tscan_type=autoruns\n", ":1: the line is longer than 16384 bytes"},
        {std::string(1 << 20, 'a'), ":1: the line is longer than 16384 bytes"},
    };
    const std::string facts = dir.Path() + "/facts.txt";
    // The sample is named by its full path because the facts file lies in a temporary directory,
    // outside the sample tree.
    const std::string good = Samples() + "/cloud/autorun-rule.txt\tscan_type=autoruns\tautorun_id=1\n";
    for (const Case& c : cases) {
        // The good line comes after the bad one, so finding CloudRule proves that reading went on
        // past the fault. The added newline also ends the last case's text, which has none;
        // without it the good line would become part of the overlong one.
        zvtest::WriteFile(facts, c.text + "\n" + good);
        const CommandResult result =
            Zvscan("--scanner cloud --facts " + ShellQuote(facts) + " " + ShellQuote(Samples() + "/cloud"));
        // The output is cut to 2000 characters so that a failure in the cases with a line of 1 MiB
        // cannot flood the log.
        EXPECT_EQ(1, result.exitCode) << result.output.substr(0, 2000);
        EXPECT_TRUE(Contains(result.output, "zvscan: warning: " + facts + c.message))
            << c.message << "\n" << result.output.substr(0, 2000);
        EXPECT_TRUE(Contains(result.output, "; the line is skipped\n")) << result.output.substr(0, 2000);
        EXPECT_TRUE(Contains(result.output, Samples() + "/cloud/autorun-rule.txt: Risk.ZvSample.CloudRule FOUND"))
            << c.message << "\n" << result.output.substr(0, 2000);
    }
    // A file that is missing and a directory in place of a file both stop the run with exit 2,
    // unlike a bad line, which costs only that line.
    for (const std::string& unusable : {dir.Path() + "/none.txt", dir.Path()}) {
        const CommandResult result = Zvscan("--facts " + ShellQuote(unusable) + " " + ShellQuote(Samples()));
        EXPECT_EQ(2, result.exitCode) << result.output;
        EXPECT_TRUE(Contains(result.output, unusable + ": cannot read the facts file")) << result.output;
    }
}

// A facts file inside a scanned tree is not read: one planted there can neither refuse the scan nor give
// its files facts.
TEST(Zvscan, FactsFileInAScannedTreeIsNotRead) {
    TempDir dir;
    zvtest::WriteFile(dir.Path() + "/a.txt", "plain text\n");
    // Both lines are malformed on purpose: if the file were read as facts, a warning with the word
    // "colour" would appear. It is still scanned as an ordinary file, hence the count of 2.
    zvtest::WriteFile(dir.Path() + "/facts.txt", "a.txt\tcolour=red\nnot a facts line\n");
    const CommandResult result = Zvscan("--scanner cloud " + ShellQuote(dir.Path()));
    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_FALSE(Contains(result.output, "colour")) << result.output;
    EXPECT_TRUE(Contains(result.output, "Scanned files: 2")) << result.output;
}

// Threads may finish files in any order, so the runs are compared through FoundLines and not by
// their raw output.
TEST(Zvscan, SameFindingsOnOneThreadAndOnMany) {
    for (const char* scanners : {"engine", "both"}) {
        const std::string choice = std::string("--scanner ") + scanners + " ";
        const CommandResult one = Zvscan(choice + "-j 1 " + ShellQuote(Samples()));
        const CommandResult many =
            Zvscan(choice + "-j 8 " + ShellQuote(Samples()) + " " + ShellQuote(Samples() + "/infected"));
        EXPECT_EQ(1, one.exitCode) << one.output;
        EXPECT_EQ(1, many.exitCode) << many.output;
        // Two empty lists would be equal as well, so this keeps the comparison below from passing
        // when neither run finds anything.
        EXPECT_FALSE(FoundLines(one.output).empty());
        // The second path lies inside the first: every file is scanned once.
        EXPECT_EQ(FoundLines(one.output), FoundLines(many.output));
    }
}

TEST(Zvscan, ProgressOnlyOnATerminal) {
    // Without script there is no terminal to offer, and the test is skipped rather than failed.
    if (RunCommand("command -v script").exitCode != 0) GTEST_SKIP() << "no script(1) to give zvscan a terminal";
    // script(1) runs the program on a pseudo-terminal and copies what it writes.
    const CommandResult result =
        RunCommand("script -qec " + ShellQuote(ShellQuote(ZVSCAN_BIN) + " --scanner engine " + ShellQuote(Samples())) +
                   " /dev/null");
    EXPECT_TRUE(Contains(result.output, "\r\033[Kscanning: ")) << result.output;
    // A carriage return followed by ESC[K goes back to the start of the line and erases it, so the
    // last progress text does not stay in front of what is printed next.
    EXPECT_TRUE(Contains(result.output, " files (100%)\r\033[K")) << "the indicator is cleared at the end";
}

// The tree is built here so that its contents are known: a.txt, sub/b.txt and sub/tool.exe make
// the three scanned files, one level of subdirectory included.
TEST(Zvscan, CleanTreeExits0) {
    TempDir dir;
    zvtest::WriteFile(dir.Path() + "/a.txt", "plain text\n");
    fs::create_directory(dir.Path() + "/sub");
    zvtest::WriteFile(dir.Path() + "/sub/b.txt", "more plain text\n");
    fs::copy_file(Samples() + "/clean/tool.exe", dir.Path() + "/sub/tool.exe");
    for (const char* scanners : {"engine", "both"}) {
        const CommandResult result = Zvscan(std::string("--scanner ") + scanners + " " + ShellQuote(dir.Path()));
        EXPECT_EQ(0, result.exitCode) << result.output;
        EXPECT_TRUE(FoundLines(result.output).empty()) << result.output;
        EXPECT_TRUE(Contains(result.output, "Scanned files: 3")) << result.output;
        EXPECT_TRUE(Contains(result.output, "Infected files: 0")) << result.output;
    }
}

// The directory of the repair copy, from its summary line.
std::string RepairCopyOf(const std::string& output) {
    const std::string marker = "Repaired copy: ";
    const size_t at = output.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t end = output.find('\n', at);
    // The value runs to the end of its line, or to the end of the output if no newline follows.
    // For "Repaired copy: /tmp/x" and a newline, at is 0, the marker is 15 long and end is 21, so
    // 21 - 0 - 15 = 6 characters are taken: "/tmp/x".
    return output.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

// Removes the repair copy when the test ends.
struct CopyRemover {
    std::string dir;
    ~CopyRemover() {
        // The overload with an error code keeps remove_all from reporting failure by an exception,
        // which would end the whole test program if it left a destructor.
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

TEST(Zvscan, RepairRemovesTheEnginePayload) {
    TempDir dir;
    const std::string file = dir.Path() + "/repairable.txt";
    fs::copy_file(Samples() + "/infected/repairable.txt", file);
    const CommandResult repaired = Zvscan("--scanner engine --repair " + ShellQuote(dir.Path()));
    // Created before the first check, because a failed ASSERT returns from the test at once and
    // the copy must be removed on that way out too.
    CopyRemover copy{RepairCopyOf(repaired.output)};
    // A successful repair does not turn the result into a clean one: the exit code still reports
    // what the scan found.
    EXPECT_EQ(1, repaired.exitCode) << repaired.output;
    EXPECT_TRUE(Contains(repaired.output, file + ": Zv.Test.Repairable FOUND")) << repaired.output;
    EXPECT_TRUE(Contains(repaired.output, file + ": repaired by the engine scanner")) << repaired.output;
    EXPECT_TRUE(Contains(repaired.output, "Repaired: 1, repair failed: 0")) << repaired.output;
    // The given tree stays as it was; the copy is repaired.
    EXPECT_NE(std::string::npos, zvtest::ReadFile(file).find("ZV-TEST-REPAIRABLE-PAYLOAD"));
    ASSERT_FALSE(copy.dir.empty()) << repaired.output;
    // A position of 0 means the path begins with the system's temporary directory, so the copy was
    // not made beside the user's files.
    ASSERT_EQ(0u, copy.dir.find(fs::temp_directory_path().string())) << copy.dir;
    // The copy keeps the last component of the scanned path below "0": scanning /tmp/abc puts the
    // file at 0/abc/repairable.txt.
    const std::string repairedFile = copy.dir + "/0/" + fs::path(dir.Path()).filename().string() + "/repairable.txt";
    ASSERT_TRUE(fs::exists(repairedFile)) << repairedFile;
    EXPECT_EQ(std::string::npos, zvtest::ReadFile(repairedFile).find("ZV-TEST-REPAIRABLE-PAYLOAD"));
    EXPECT_EQ(fs::file_size(file), fs::file_size(repairedFile)) << "repaired in place, not cut";
    // Scanning the copy again checks the repair by the engine's own judgement, beyond the search
    // for the payload text.
    const CommandResult again = Zvscan("--scanner engine " + ShellQuote(copy.dir));
    EXPECT_EQ(0, again.exitCode) << again.output;
}

TEST(Zvscan, RepairOfContainersReportsEachMemberAndFailuresAreErrors) {
    // The sample directory can be passed directly although --repair is given, because repairs are
    // made in the copy and the samples keep their payloads for the other tests.
    const CommandResult result = Zvscan("--scanner engine --repair -j 2 " + ShellQuote(Samples() + "/infected"));
    CopyRemover copy{RepairCopyOf(result.output)};
    ASSERT_FALSE(copy.dir.empty()) << result.output;
    const std::string infected = Samples() + "/infected/";
    // A container is reported as well as its members: mixed.tar has a line of its own besides
    // those for the two members repaired inside it.
    for (const char* line :
         {"mixed.tar=>config/settings.txt: repaired by the engine scanner",
          "mixed.tar=>nested.tar/inner.tar/payload.txt: repaired by the engine scanner",
          "mixed.tar: repaired by the engine scanner", "bundle.tar=>payload.txt: repaired by the engine scanner",
          "stub.exe: repaired by the engine scanner",
          // The report-only signature has no handling: the engine answers -2.
          "report-only.txt: repair failed (Handle answered 0)"}) {
        EXPECT_TRUE(Contains(result.output, infected + line)) << line << "\n" << result.output;
    }
    // A repair that failed is an error, even though the scan found things.
    EXPECT_EQ(2, result.exitCode) << result.output;
    EXPECT_TRUE(Contains(result.output, "Errors: 1")) << result.output;
    EXPECT_TRUE(Contains(result.output, "repair failed: 1")) << result.output;

    // The repaired copy: members handled inside their containers, the sizes kept; only the report-only
    // file is still found.
    const std::string root = copy.dir + "/0/infected/";
    // Equal sizes show that members were overwritten where they lie; removing or shortening one
    // would shift the tar entries behind it.
    EXPECT_EQ(fs::file_size(infected + "mixed.tar"), fs::file_size(root + "mixed.tar"));
    // A tar stores its members uncompressed, so a plain search of the bytes also reaches the
    // payloads in the nested tars, with no unpacking.
    const std::string mixed = zvtest::ReadFile(root + "mixed.tar");
    EXPECT_EQ(std::string::npos, mixed.find("ZV-TEST-REPAIRABLE-PAYLOAD"));
    EXPECT_EQ(std::string::npos, mixed.find("ZV-TEST-DELETABLE-PAYLOAD"));
    EXPECT_NE(std::string::npos, mixed.find("Release notes: nothing to see.")) << "the clean member stays";
    const CommandResult again = Zvscan("--scanner engine " + ShellQuote(copy.dir));
    EXPECT_EQ(1, again.exitCode) << again.output;
    // The full list is compared, so a container that still held a detectable member would show up
    // here as an extra line.
    EXPECT_EQ((std::vector<std::string>{root + "report-only.txt: Zv.Test.ReportOnly FOUND"}), FoundLines(again.output))
        << again.output;
}

}  // namespace
