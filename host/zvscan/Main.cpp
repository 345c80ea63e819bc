// zvscan, the host program: loads libzvscanengbase.so from the SDK root,
// drives its cloud and engine scanners over files and directory trees, and
// reports what they find.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "IConfigNode.h"
#include "host/kit/HostConfig.h"
#include "host/zvscan/CommandLine.h"
#include "host/zvscan/Console.h"
#include "host/zvscan/FactsFile.h"
#include "host/zvscan/FileTypeFilter.h"
#include "host/zvscan/RepairCopy.h"
#include "host/zvscan/ScanRun.h"
#include "host/zvscan/ScannerSession.h"
#include "host/zvscan/Text.h"
#include "host/zvscan/TreeWalk.h"
#include "zvids.h"

namespace {

using namespace zvscan;

// The exit status for scripts: 0 when nothing was found, 1 when something was, 2 for a failed
// start or for any counted error, even beside findings.
constexpr int kExitClean = 0;
constexpr int kExitFound = 1;
constexpr int kExitError = 2;
// The id the cloud scanner writes into its results; the engine scanner's is always 2.
constexpr int kCloudScannerId = 1;
// Results and repairs are matched by this id: the scan run hands a file to Handle only if one of
// its detections carries the scanner's id, so a wrong value here would leave detected files
// unrepaired.
constexpr uint32_t kEngineScannerId = 2;

// zvscan.xml beside the program.
std::string DefaultConfigPath() {
    // readlink writes no terminating zero, so the string is built from the length it answers. If
    // the link cannot be read, the name falls back to zvscan.xml in the working directory.
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return "zvscan.xml";
    std::string exe(buffer.data(), static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    // The slash is put back after the cut, so a program at /opt/zv/zvscan gives
    // /opt/zv/zvscan.xml, and one at /zvscan, where the part before the slash is empty, still
    // gives /zvscan.xml.
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/zvscan.xml";
}

// Answers the exit code so that Run can report and leave in one statement.
int Fail(CConsole& console, const std::string& message) {
    console.Error(message);
    return kExitError;
}

// Options, Initialize and the instance pool of one scanner; false with the reason.
bool PrepareScanner(CScannerSession::Scanner& scanner, const CommandLine& command, IConfigNode* root,
                    const std::string& sdkRoot, int threads, std::string& error) {
    IZvScanner* object = scanner.object.Get();
    // The name decides more than the wording of messages: it selects which options apply and which
    // configuration element is read.
    const bool isCloud = scanner.name == "cloud";
    if (isCloud) object->SetScannerId(kCloudScannerId);
    for (const ScannerOption& option : command.options) {
        // An option marked for both scanners is set on each of them; one marked for the other
        // scanner only is passed over without a message.
        if (isCloud ? !option.forCloud : !option.forEngine) continue;
        const std::wstring key = Utf8ToWide(option.key);
        // A copy that is not const, since SetOption takes the value through a pointer to writable
        // text.
        std::wstring value = Utf8ToWide(option.value);
        const HRESULT hr = object->SetOption(key.c_str(), value.data());
        if (FAILED(hr)) {
            error = "the " + scanner.name + " scanner refused the option " + option.key + "=" + option.value +
                    ": SetOption answered " + DescribeResult(hr);
            return false;
        }
    }
    Base::CSmartPtr<IConfigNode> section;
    const std::wstring sectionName = Utf8ToWide(scanner.name);
    // The element is named like the scanner, so the engine scanner is set up from <engine>. A
    // missing element is an error even when the scanner would need no settings from it.
    if (FAILED(root->GetChild(sectionName.c_str(), &section)) || !section) {
        error = "cannot initialise the " + scanner.name + " scanner: the configuration has no <" + scanner.name +
                "> element";
        return false;
    }
    // Set before the call, so that an Initialize that fails still counts as attempted.
    scanner.initAttempted = true;
    const HRESULT hr = object->Initialize(section.Get());
    if (FAILED(hr)) {
        error = "cannot initialise the " + scanner.name + " scanner: Initialize answered " + DescribeResult(hr) +
                "; the library's log is in " + sdkRoot + "/log";
        return false;
    }
    // One instance per thread is enough: a worker holds at most one instance of a scanner at a
    // time and gives it back before it takes the next batch. Success is 0 here, not an HRESULT.
    const int made = object->PreCreateInstances(threads);
    if (made != 0) {
        error = "cannot make " + std::to_string(threads) + " scan instances of the " + scanner.name +
                " scanner: PreCreateInstances answered " + std::to_string(made);
        return false;
    }
    return true;
}

// The facts of --facts (none without it): never a file found in a scanned tree, which anyone who can
// write there could plant. Null with the reason when the file cannot be read; bad lines are warned of.
std::shared_ptr<const CFactsTable> LoadFacts(const CommandLine& command, CConsole& console, std::string& error) {
    auto table = std::make_shared<CFactsTable>();
    // An empty table, not null, since Run takes null as a failure.
    if (command.factsPath.empty()) return table;
    std::vector<std::string> warnings;
    if (!table->Load(command.factsPath, warnings, error)) return nullptr;
    constexpr size_t kShownWarnings = 20;
    // A badly broken facts file must not flood the output: with 25 bad lines, 20 are shown and one
    // more line tells of the other 5.
    for (size_t i = 0; i < warnings.size() && i < kShownWarnings; ++i) console.Error("warning: " + warnings[i]);
    if (warnings.size() > kShownWarnings) {
        console.Error("warning: " + std::to_string(warnings.size() - kShownWarnings) + " more lines of " +
                      Printable(command.factsPath) + " skipped");
    }
    return table;
}

// Runs the whole program in a fixed order: command line, SDK root, configuration, scanners, file
// list, optional repair copy, scan, shutdown, summary. Everything that can fail as a whole is
// tried before the first file is scanned, and ends with exit code 2.
int Run(int argc, char** argv) {
    CommandLine command;
    std::string error;
    if (!ParseCommandLine(argc, argv, command, error)) {
        std::fprintf(stderr, "zvscan: %s\nTry 'zvscan --help' for more information.\n", error.c_str());
        return kExitError;
    }
    if (command.help) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitClean;
    }
    CConsole console(true);

    std::string sdkRoot = command.sdkRoot;
    if (!sdkRoot.empty()) {
        // Absolute, so that the library's view of its root does not hang on the working directory.
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(sdkRoot, ec);
        // Normalising can leave a slash at the end, which the loop below takes off: from /work,
        // "sdk/" becomes /work/sdk. The size check keeps a root of "/" from becoming empty. If no
        // absolute path can be made, the given one is used.
        if (!ec) sdkRoot = absolute.lexically_normal().string();
        while (sdkRoot.size() > 1 && sdkRoot.back() == '/') sdkRoot.pop_back();
        // The last argument replaces a value already in the environment, so --sdk wins over an
        // inherited variable. This has to happen before the session loads the library.
        if (::setenv("ZOR_SDKROOTPATH", sdkRoot.c_str(), 1) != 0) return Fail(console, "cannot set ZOR_SDKROOTPATH");
    } else {
        const char* env = std::getenv("ZOR_SDKROOTPATH");
        if (env == nullptr || *env == '\0') return Fail(console, "no SDK root: pass --sdk DIR or set ZOR_SDKROOTPATH");
        sdkRoot = env;
    }

    const std::string configPath = command.configPath.empty() ? DefaultConfigPath() : command.configPath;
    std::string reason;
    Base::CSmartPtr<IConfigNode> config =
        hostkit::LoadXmlConfigFile(configPath, hostkit::AttributeAccess::DirectAndElement, &reason);
    if (!config) return Fail(console, "cannot read the configuration " + configPath + ": " + reason);

    int threads = command.threads;
    // Zero or less means one thread per core, up to kMaxThreads. hardware_concurrency may answer 0
    // when it cannot tell, which gives one thread.
    if (threads <= 0) {
        const unsigned cores = std::thread::hardware_concurrency();
        threads = cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxThreads));
    }

    // Declared after config, so on every early return the session is destroyed first, while the
    // configuration its scanners were initialised from is still held.
    CScannerSession session;
    if (!session.Load(sdkRoot, error)) return Fail(console, error);
    if (command.UseCloud() && !session.Create("cloud", CLSID_PLXScanner, error)) return Fail(console, error);
    if (command.UseEngine() && !session.Create("engine", CLSID_YAKScanner, error)) return Fail(console, error);

    std::vector<ScanUser> users;
    std::string names;
    for (CScannerSession::Scanner& scanner : session.Scanners()) {
        if (!PrepareScanner(scanner, command, config.Get(), sdkRoot, threads, error)) return Fail(console, error);
        ScanUser user;
        user.name = scanner.name;
        // Borrowed, not owned: the session keeps the object alive, so users must not be used after
        // Shutdown.
        user.scanner = scanner.object.Get();
        user.isCloud = scanner.name == "cloud";
        user.scannerId = user.isCloud ? static_cast<uint32_t>(kCloudScannerId) : kEngineScannerId;
        user.repairs = !user.isCloud;  // the cloud scanner's Handle does nothing
        users.push_back(user);
        names += (names.empty() ? "" : ", ") + scanner.name;
    }

    ScanSetup setup;
    setup.threads = threads;
    setup.repair = command.repair;
    setup.maxFileSize = command.maxFileSize;
    if (command.UseEngine()) {
        setup.fileTypes = MakeContainerFilter();
        // Refused here because the scan run skips the filter option when the pointer is null, and
        // the engine would then scan without the filter and without a word about it.
        if (!setup.fileTypes) return Fail(console, "cannot make the file-type filter of the engine scanner");
    }
    std::string factsError;
    setup.facts = LoadFacts(command, console, factsError);
    if (!setup.facts) return Fail(console, factsError);

    // Walking and copying count their errors before there are any scan totals; both counts are
    // added to the totals after the scan.
    size_t pathErrors = 0;
    size_t tooLarge = 0;
    std::vector<TreeFile> files = WalkPaths(command.paths, console, pathErrors);
    // A repair changes files: it works on a copy of them, which stays for a look afterwards. The engine
    // scanner may change only the copy's own files.
    CRepairCopy repairCopy;
    if (command.repair) {
        if (!repairCopy.Prepare(command.paths, error)) return Fail(console, error);
        // From here on the scan reads the copies. Each keeps the name shown for its original, so
        // output lines and lookups in the facts table still go by the original path. Files over
        // the size limit drop out here and never reach ScanFiles, hence the separate count.
        files = repairCopy.Copy(command.paths, files, command.maxFileSize, console, pathErrors, tooLarge);
        // Called only after Copy has returned: if copying throws, the destructor still removes the
        // half-made directory.
        repairCopy.Keep();
        console.Line("Repairing a copy of the given paths in " + Printable(repairCopy.Directory()));
        // Captured by reference, which holds because repairCopy lives until Run returns and the
        // workers are joined inside ScanFiles. They may call this at the same time, since Holds
        // only reads a map that no longer changes.
        setup.mayChange = [&repairCopy](const std::string& path) { return repairCopy.Holds(path); };
    }

    // The reported time covers the scan alone, not loading the library, walking the trees or
    // making the copy.
    const auto started = std::chrono::steady_clock::now();
    ScanTotals totals = ScanFiles(users, files, setup, console);
    totals.errors += pathErrors;
    totals.tooLarge += tooLarge;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The borrowed scanner pointers go before the session shuts the scanners down. The workers are
    // joined and their scan items released by now.
    users.clear();
    session.Shutdown();

    std::printf("\n----------- SCAN SUMMARY -----------\n");
    std::printf("Scanners: %s\n", names.c_str());
    std::printf("Threads: %d\n", threads);
    std::printf("Scanned files: %zu\n", totals.files);
    std::printf("Infected files: %zu\n", totals.infected);
    std::printf("Detections: %zu\n", totals.detections);
    std::printf("Too large, not scanned: %zu\n", totals.tooLarge);
    if (command.repair) {
        std::printf("Repaired: %zu, repair failed: %zu\n", totals.repaired, totals.repairFailed);
        std::printf("Repaired copy: %s\n", Printable(repairCopy.Directory()).c_str());
    }
    std::printf("Errors: %zu\n", totals.errors);
    std::printf("Time: %.3f s\n", seconds);
    std::fflush(stdout);
    // A file that was not scanned or not repaired may hide a finding: an error outweighs what was found.
    if (totals.errors > 0) return kExitError;
    // With 3 detections and 1 unreadable file the line above has already answered 2; 1 is reached
    // only when every count of errors is zero.
    return totals.detections > 0 ? kExitFound : kExitClean;
}

}  // namespace

// Catching everything here also makes sure the stack is unwound, so the session is destroyed and
// an unfinished repair copy is removed even after an exception.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zvscan: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "zvscan: unexpected failure\n");
    }
    return kExitError;
}
