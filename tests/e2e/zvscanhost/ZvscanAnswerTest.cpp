// zvscan over a stand-in product whose engine scanner answers Scan as the test says: only 0, 1 and 2 are
// scan outcomes; any other answer leaves the files unscanned, which the summary and exit code report as
// errors, never as clean files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using zvtest::CommandResult;
using zvtest::TempDir;

// Runs the zvscan binary as a child process on two small files, once per row of the table at the
// end, and checks its exit code and printed summary. A row pairs the answer passed through the
// environment with the exit code and error count it must lead to.
struct AnswerCase {
    const char* name;
    const char* answer;
    int exitCode;
    const char* errors;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AnswerCase.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ZvscanScanAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ZvscanScanAnswer, CountsAsErrorUnlessAnOutcome) {
    TempDir root;
    fs::create_symlink(ZVTEST_FAKE_PRODUCT, root.Path() + "/libzvscanengbase.so");
    TempDir tree;
    zvtest::WriteFile(tree.Path() + "/a.txt", "one\n");
    zvtest::WriteFile(tree.Path() + "/b.txt", "two\n");
    const std::string config = tree.Path() + "/zvscan.xml";
    zvtest::WriteFile(config, "<zvscan><engine/></zvscan>");
    // The leading assignment sets the variable for this one command only. Single quotes keep paths
    // with spaces whole.
    const CommandResult result = zvtest::RunCommand(
        std::string("ZVTEST_SCAN_ANSWER=") + GetParam().answer + " '" + ZVSCAN_BIN + "' --sdk '" + root.Path() +
        "' --scanner engine --config '" + config + "' -j 1 '" + tree.Path() + "/a.txt' '" + tree.Path() + "/b.txt'");
    EXPECT_EQ(GetParam().exitCode, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find(std::string("Errors: ") + GetParam().errors)) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("Scanned files: 2")) << result.output;
    if (GetParam().exitCode == 2) {
        EXPECT_NE(std::string::npos, result.output.find("the engine scanner failed to scan 2 files (Scan answered"))
            << result.output;
    }
}

// -2147467263 is 0x80004001 read as a signed 32-bit int. The names become part of the test names,
// so they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Answers, ZvscanScanAnswer,
                         ::testing::Values(AnswerCase{"NotImplemented", "-2147467263", 2, "2"},
                                           AnswerCase{"MinusOne", "-1", 2, "2"}, AnswerCase{"Three", "3", 2, "2"},
                                           AnswerCase{"NothingScanned", "0", 0, "0"}, AnswerCase{"Clean", "1", 0, "0"}),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

}  // namespace
