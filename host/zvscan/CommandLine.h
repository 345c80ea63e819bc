// The host program's command line: which scanners, the SDK root, the
// configuration, options, threads, repair and the paths to scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvscan {

// Files larger than this are not read (--max-file-size).
constexpr int64_t kDefaultMaxFileSize = int64_t(1) << 30;

enum class ScannerChoice { Cloud, Engine, Both };

// One "--option [cloud:|engine:]KEY=VALUE"; without a prefix it goes to every
// chosen scanner.
struct ScannerOption {
    bool forCloud = true;
    bool forEngine = true;
    std::string key;
    std::string value;
};

struct CommandLine {
    bool help = false;
    ScannerChoice scanners = ScannerChoice::Both;
    std::string sdkRoot;     // empty: ZOR_SDKROOTPATH decides
    std::string configPath;  // empty: the configuration shipped beside the program
    std::string factsPath;   // empty: no facts beyond what the files carry
    int64_t maxFileSize = kDefaultMaxFileSize;
    std::vector<ScannerOption> options;
    int threads = 0;  // 0: the number of cores, at most kMaxThreads
    bool repair = false;
    std::vector<std::string> paths;

    bool UseCloud() const { return scanners != ScannerChoice::Engine; }
    bool UseEngine() const { return scanners != ScannerChoice::Cloud; }
};

constexpr int kMaxThreads = 15;

// False with a one-line reason for a command line that cannot be run.
bool ParseCommandLine(int argc, char** argv, CommandLine& out, std::string& error);

std::string UsageText();

}  // namespace zvscan
