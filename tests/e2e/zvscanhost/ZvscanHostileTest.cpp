// zvscan over trees the user does not control: special entries, links, names that are not text or carry
// control characters, huge and sparse files, entries swapped after the walk, containers with strange
// member names, planted facts files. The program must neither hang nor report an unscanned file as
// clean, must say what it left out, and --repair must change nothing outside its copy.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/engine/FixtureWriter.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using zvtest::Contains;
using zvtest::FoundLines;
using zvtest::TempDir;

const char kRepairable[] = "report ZV-TEST-REPAIRABLE-PAYLOAD end\n";
const char kDeletable[] = "note ZV-TEST-DELETABLE-PAYLOAD end\n";
constexpr int kLimitSeconds = 20;  // a run that takes longer hangs

struct RunResult {
    int exitCode = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
    std::string all() const { return out + err; }
};

// Runs a command (argv, no shell; environment additions "KEY=VALUE") with standard output and standard
// error in pipes of their own; killed after kLimitSeconds. Each pipe holds one page, so the program
// waits in its writes until they are read: `onFirstOutput` runs once the first bytes of standard output
// are there, `onFirstError` once those of standard error are, before any is read.
RunResult Execute(const std::vector<std::string>& command, const std::vector<std::string>& environment = {},
                  const std::function<void()>& onFirstOutput = nullptr,
                  const std::function<void()>& onFirstError = nullptr) {
    RunResult run;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    if (pipe2(err, O_CLOEXEC) != 0) return run;
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    fcntl(err[1], F_SETPIPE_SZ, 4096);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv;
        for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLimitSeconds);
    bool outOpen = true;
    bool errOpen = true;
    bool told = !onFirstOutput;
    bool toldError = !onFirstError;
    char buffer[4096];
    while ((outOpen || errOpen) && !run.timedOut) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            if (!told) {
                told = true;
                onFirstOutput();
            }
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) outOpen = false;
            if (n > 0) run.out.append(buffer, static_cast<size_t>(n));
        }
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            if (!toldError) {
                toldError = true;
                onFirstError();
            }
            const ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n <= 0) errOpen = false;
            if (n > 0) run.err.append(buffer, static_cast<size_t>(n));
        }
    }
    if (run.timedOut) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    close(err[0]);
    run.exitCode = !run.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

RunResult Zvscan(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                 const std::function<void()>& onFirstOutput = nullptr,
                 const std::function<void()>& onFirstError = nullptr) {
    std::vector<std::string> command = {ZVSCAN_BIN};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Execute(command, environment, onFirstOutput, onFirstError);
}

// The command prefix under which permission bits hold: root passes them unless its two file-access
// capabilities are dropped.
std::vector<std::string> WithoutFileCapabilities() {
    if (geteuid() != 0) return {};
    return {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
}

// Why permission bits cannot be made to hold here; empty when they can.
std::string PermissionsCannotHold() {
    if (geteuid() == 0 && std::system("command -v setpriv >/dev/null 2>&1") != 0) return "root without setpriv(1)";
    return std::string();
}

RunResult ZvscanBoundByPermissions(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = WithoutFileCapabilities();
    command.push_back(ZVSCAN_BIN);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Execute(command);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string SummaryValue(const std::string& output, const std::string& label) {
    for (const std::string& line : Lines(output)) {
        if (line.compare(0, label.size() + 2, label + ": ") == 0) return line.substr(label.size() + 2);
    }
    return std::string();
}

// Removes the repair copy a run names in its summary.
struct CopyRemover {
    std::string dir;
    explicit CopyRemover(const RunResult& run) : dir(SummaryValue(run.out, "Repaired copy")) {}
    ~CopyRemover() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

void Write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    zvtest::WriteFile(path, content);
}

// A file of `size` bytes that holds `head` at its start and nothing but a hole after it.
void WriteSparse(const std::string& path, const std::string& head, off_t size) {
    Write(path, head);
    ASSERT_EQ(0, truncate(path.c_str(), size));
}

void MakeSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << std::strerror(errno);
    close(fd);
}

bool HasSymlinks(const std::string& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink()) return true;
    }
    return false;
}

// ---- entries of a tree that are not files or directories, and directories that cannot be read

struct EntryCase {
    const char* name;
    // Makes the entry inside the tree (or beside it) and answers the path given to zvscan, or empty for the
    // tree itself; `skip` says why the entry cannot be made here.
    std::function<std::string(const std::string& tree, std::string& skip)> make;
    std::string entry;    // the path of the error line, relative to the tree
    std::string message;  // what the error line says of it; empty: the line only begins with the path
    bool boundByPermissions;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class ZvscanTreeEntries : public ::testing::TestWithParam<EntryCase> {};

// The entry is named on an error line and the run exits 2, while every file beside it is scanned; with
// --repair too, where the rest is copied and repaired.
TEST_P(ZvscanTreeEntries, NamedAsAnErrorWhileTheWalkGoesOn) {
    for (const bool repair : {false, true}) {
        TempDir dir;
        const std::string tree = dir.Path() + "/tree";
        Write(tree + "/before/infected.txt", kRepairable);
        Write(tree + "/zafter/infected.txt", kRepairable);
        std::string skip;
        std::string given = GetParam().make(tree, skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        if (given.empty()) given = tree;
        std::vector<std::string> arguments = {"--scanner", "engine", "-j", "2"};
        if (repair) arguments.push_back("--repair");
        arguments.push_back(given);
        if (given != tree) arguments.push_back(tree);
        const RunResult run = GetParam().boundByPermissions ? ZvscanBoundByPermissions(arguments) : Zvscan(arguments);
        CopyRemover copy(run);
        SCOPED_TRACE(repair ? "with --repair" : "scan");
        ASSERT_FALSE(run.timedOut) << run.all();
        EXPECT_EQ(2, run.exitCode) << run.all();
        const std::string& message = GetParam().message;
        EXPECT_TRUE(Contains(run.err, "zvscan: " + tree + "/" + GetParam().entry + (message.empty() ? "" : ": " + message)))
            << run.all();
        for (const char* file : {"/before/infected.txt", "/zafter/infected.txt"}) {
            EXPECT_TRUE(Contains(run.out, tree + file + ": Zv.Test.Repairable FOUND")) << run.all();
            if (repair) {
                EXPECT_TRUE(Contains(run.out, tree + file + ": repaired by the engine scanner")) << run.all();
            }
        }
    }
}

std::string MakeDeepChain(const std::string& tree, std::string&) {
    // Directories of 250-byte names until the path is longer than the system takes; files at each level
    // that is short enough, and one file beyond.
    std::string path = tree + "/deep";
    fs::create_directories(path);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string level(250, 'd');
    for (int i = 0; i < 18 && fd >= 0; ++i) {
        path += "/" + level;
        mkdirat(fd, level.c_str(), 0755);
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        if (path.size() + 10 < PATH_MAX || i == 17) {
            const int file = openat(fd, "f.txt", O_WRONLY | O_CREAT, 0644);
            if (write(file, kRepairable, sizeof kRepairable - 1) < 0) ADD_FAILURE() << "cannot write";
            close(file);
        }
    }
    if (fd >= 0) close(fd);
    return std::string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvscanTreeEntries,
    ::testing::Values(
        EntryCase{"Fifo",
                  [](const std::string& tree, std::string&) {
                      fs::create_directories(tree + "/middle");
                      mkfifo((tree + "/middle/pipe").c_str(), 0644);
                      return std::string();
                  },
                  "middle/pipe", "a FIFO, not scanned", false},
        EntryCase{"Socket",
                  [](const std::string& tree, std::string&) {
                      fs::create_directories(tree + "/middle");
                      MakeSocket(tree + "/middle/socket");
                      return std::string();
                  },
                  "middle/socket", "a socket, not scanned", false},
        EntryCase{"Device",
                  [](const std::string& tree, std::string& skip) {
                      fs::create_directories(tree + "/middle");
                      if (mknod((tree + "/middle/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) {
                          skip = std::string("cannot make a device node here: ") + std::strerror(errno);
                      }
                      return std::string();
                  },
                  "middle/null", "a device, not scanned", false},
        EntryCase{"UnreadableDirectory",
                  [](const std::string& tree, std::string& skip) {
                      Write(tree + "/middle/locked/inside.txt", kRepairable);
                      chmod((tree + "/middle/locked").c_str(), 0);
                      skip = PermissionsCannotHold();
                      return std::string();
                  },
                  "middle/locked", "cannot read the directory: Permission denied", true},
        EntryCase{"DirectoryTooDeepToOpen", MakeDeepChain, "deep/" + std::string(250, 'd'), "", false},
        EntryCase{"GivenFifo",
                  [](const std::string& tree, std::string&) {
                      mkfifo((tree + "/given-pipe").c_str(), 0644);
                      return tree + "/given-pipe";
                  },
                  "given-pipe", "a FIFO, not scanned", false},
        EntryCase{"GivenLinkToDevZero",
                  [](const std::string& tree, std::string&) {
                      fs::create_symlink("/dev/zero", tree + "/zero");
                      return tree + "/zero";
                  },
                  "zero", "a device, not scanned", false}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// A directory that vanishes while the walk is on its way to it. The FIFOs beside it are named on error
// lines as their directory is read, and those lines overflow the error pipe: when the first one arrives
// the walk is still in that directory, before it opens any below it, and waits until the lines are
// read. The test removes one of the directories below in between; the walk names it and goes on.
TEST(ZvscanTreeEntries, ADirectoryThatVanishesMidWalkIsNamedAndTheWalkGoesOn) {
    TempDir dir;
    const std::string tree = dir.Path() + "/tree";
    Write(tree + "/a-kept/infected.txt", kRepairable);
    Write(tree + "/gone/infected.txt", kRepairable);
    for (int i = 0; i < 40; ++i) mkfifo((tree + "/pipe-" + std::string(200, 'p') + std::to_string(i)).c_str(), 0644);
    const RunResult run = Zvscan({"--scanner", "engine", "-j", "1", tree}, {}, nullptr, [&] {
        std::error_code ec;
        fs::remove_all(tree + "/gone", ec);
    });
    ASSERT_FALSE(run.timedOut) << run.all();
    EXPECT_EQ(2, run.exitCode) << run.all();
    EXPECT_TRUE(Contains(run.err, "zvscan: " + tree + "/gone: cannot read the directory: No such file or directory"))
        << run.all();
    EXPECT_TRUE(Contains(run.out, tree + "/a-kept/infected.txt: Zv.Test.Repairable FOUND")) << run.all();
    EXPECT_EQ(1u, FoundLines(run.out).size()) << run.all();
}

// ---- a file swapped for something else after the walk

struct SwapCase {
    const char* name;
    std::function<void(const std::string& path)> swap;
    const char* message;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class ZvscanSwappedAfterTheWalk : public ::testing::TestWithParam<SwapCase> {};

// One thread, and a first batch of sixteen files with long names whose findings overflow the output pipe:
// when the first finding arrives the walk is over and the program waits, before it reads the next batch,
// until its output is read. The test swaps a file of that next batch in between.
TEST_P(ZvscanSwappedAfterTheWalk, AnErrorLineNotAHang) {
    TempDir dir;
    const std::string tree = dir.Path() + "/tree";
    const std::string longName = "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
    for (int i = 0; i < 16; ++i) Write(tree + "/a" + longName + "/f" + std::to_string(10 + i) + ".txt", kRepairable);
    const std::string target = tree + "/z/target.txt";
    Write(target, "plain text\n");
    Write(tree + "/z/zafter.txt", kRepairable);
    const RunResult run = Zvscan({"--scanner", "engine", "-j", "1", tree}, {}, [&] {
        fs::remove(target);
        GetParam().swap(target);
    });
    ASSERT_FALSE(run.timedOut) << "hangs on " << GetParam().name << "\n" << run.all();
    EXPECT_EQ(2, run.exitCode) << run.all();
    EXPECT_TRUE(Contains(run.err, "zvscan: " + target + ": " + GetParam().message)) << run.all();
    EXPECT_TRUE(Contains(run.out, tree + "/z/zafter.txt: Zv.Test.Repairable FOUND")) << run.all();
    EXPECT_EQ(17u, FoundLines(run.out).size()) << run.all();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvscanSwappedAfterTheWalk,
    ::testing::Values(SwapCase{"Fifo", [](const std::string& path) { mkfifo(path.c_str(), 0644); },
                               "a FIFO, not scanned"},
                      SwapCase{"LinkToDevZero",
                               [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
                               "a symbolic link, not scanned"}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// ---- --repair changes nothing outside its copy

struct RepairCase {
    const char* name;
    // Builds the tree under @T and whatever lies outside it under @O; answers the paths to give.
    std::function<std::vector<std::string>(const std::string& tree, const std::string& outside)> make;
    std::vector<std::string> environment;  // @T and @O stand for the two directories
    int exitCode;
    std::vector<std::string> lines;  // among the output, @T and @O replaced
    bool boundByPermissions;
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class ZvscanRepairCopy : public ::testing::TestWithParam<RepairCase> {};

std::string Expand(const std::string& text, const std::string& tree, const std::string& outside) {
    return zvtest::Replace(zvtest::Replace(text, "@T", tree), "@O", outside);
}

// Every file of a directory with its content.
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError) && !it->is_symlink(typeError)) {
            files.emplace_back(it->path().string(), zvtest::ReadFile(it->path().string()));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST_P(ZvscanRepairCopy, OnlyTheCopyChanges) {
    TempDir dir;
    const std::string tree = dir.Path() + "/tree";
    const std::string outside = dir.Path() + "/outside";
    fs::create_directories(tree);
    fs::create_directories(outside);
    if (GetParam().boundByPermissions && !PermissionsCannotHold().empty()) GTEST_SKIP() << PermissionsCannotHold();
    const std::vector<std::string> given = GetParam().make(tree, outside);
    const auto treeBefore = Snapshot(tree);
    const auto outsideBefore = Snapshot(outside);
    std::vector<std::string> arguments = {"--scanner", "engine", "--repair"};
    arguments.insert(arguments.end(), given.begin(), given.end());
    std::vector<std::string> environment;
    for (const std::string& setting : GetParam().environment) environment.push_back(Expand(setting, tree, outside));
    const RunResult run =
        GetParam().boundByPermissions ? ZvscanBoundByPermissions(arguments) : Zvscan(arguments, environment);
    CopyRemover copy(run);
    ASSERT_FALSE(run.timedOut) << run.all();
    EXPECT_EQ(GetParam().exitCode, run.exitCode) << run.all();
    for (const std::string& line : GetParam().lines) {
        EXPECT_TRUE(Contains(run.all(), Expand(line, tree, outside))) << Expand(line, tree, outside) << "\n"
                                                                       << run.all();
    }
    EXPECT_EQ(treeBefore, Snapshot(tree)) << "the given tree changed";
    EXPECT_EQ(outsideBefore, Snapshot(outside)) << "files outside the tree changed";
    if (!copy.dir.empty()) {
        EXPECT_FALSE(HasSymlinks(copy.dir)) << "the copy links out of itself";
        for (const auto& file : Snapshot(copy.dir)) {
            EXPECT_FALSE(Contains(file.second, "ZV-TEST-REPAIRABLE-PAYLOAD")) << file.first << " not repaired";
        }
    }
}

std::vector<std::string> LinkToFile(const std::string& tree, const std::string& outside) {
    Write(outside + "/infected.txt", kRepairable);
    fs::create_symlink(outside + "/infected.txt", tree + "/link.txt");
    return {tree + "/link.txt"};
}

std::vector<std::string> LinkToDirectory(const std::string& tree, const std::string& outside) {
    Write(outside + "/sub/infected.txt", kRepairable);
    fs::create_symlink(outside, tree + "/linked");
    return {tree + "/linked"};
}

std::vector<std::string> LinkToTar(const std::string& tree, const std::string& outside) {
    Write(outside + "/bundle.tar", zvengine::WriteTar({{"clean.txt", "clean\n"}, {"infected.txt", kRepairable}}));
    fs::create_symlink(outside + "/bundle.tar", tree + "/bundle.tar");
    return {tree + "/bundle.tar"};
}

std::vector<std::string> LinksInsideTheTree(const std::string& tree, const std::string& outside) {
    Write(outside + "/infected.txt", kRepairable);
    Write(tree + "/own.txt", kRepairable);
    fs::create_symlink(outside + "/infected.txt", tree + "/file-link.txt");
    fs::create_symlink(outside, tree + "/dir-link");
    fs::create_symlink("../outside/infected.txt", tree + "/relative-link.txt");
    return {tree};
}

std::vector<std::string> CopyInsideTheTree(const std::string& tree, const std::string&) {
    Write(tree + "/infected.txt", kRepairable);
    fs::create_directories(tree + "/tmp");
    return {tree};
}

std::vector<std::string> UnreadableFile(const std::string& tree, const std::string&) {
    Write(tree + "/infected.txt", kRepairable);
    Write(tree + "/locked.txt", kRepairable);
    chmod((tree + "/locked.txt").c_str(), 0);
    return {tree};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvscanRepairCopy,
    ::testing::Values(
        // A given link: what it points to is copied and repaired in the copy, reported under the link.
        RepairCase{"GivenLinkToFile", LinkToFile, {}, 1,
                   {"@T/link.txt: Zv.Test.Repairable FOUND", "@T/link.txt: repaired by the engine scanner"}, false},
        RepairCase{"GivenLinkToDirectory", LinkToDirectory, {}, 1,
                   {"@T/linked/sub/infected.txt: Zv.Test.Repairable FOUND",
                    "@T/linked/sub/infected.txt: repaired by the engine scanner"},
                   false},
        RepairCase{"GivenLinkToTar", LinkToTar, {}, 1,
                   {"@T/bundle.tar=>infected.txt: Zv.Test.Repairable FOUND",
                    "@T/bundle.tar: repaired by the engine scanner"},
                   false},
        // Links inside a tree are neither followed nor copied.
        RepairCase{"LinksInsideTheTree", LinksInsideTheTree, {}, 1,
                   {"@T/own.txt: repaired by the engine scanner",
                    "zvscan: warning: @T/file-link.txt: a symbolic link, not followed",
                    "zvscan: warning: @T/dir-link: a symbolic link, not followed",
                    "zvscan: warning: @T/relative-link.txt: a symbolic link, not followed"},
                   false},
        // The copy would lie inside the tree it copies: refused before anything is made (the tree's
        // snapshot below shows that nothing was left in it).
        RepairCase{"CopyInsideTheTree", CopyInsideTheTree, {"TMPDIR=@T/tmp"}, 2,
                   {"zvscan: the repair copy would lie inside @T (TMPDIR is @T/tmp)"}, false},
        // A file that cannot be copied is named; the rest is copied and repaired.
        RepairCase{"UnreadableFile", UnreadableFile, {}, 2,
                   {"zvscan: @T/locked.txt: cannot read: Permission denied",
                    "@T/infected.txt: repaired by the engine scanner"},
                   true}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

TEST(ZvscanRepairCopy, SparseFilesStaySparse) {
    TempDir dir;
    const std::string file = dir.Path() + "/sparse.bin";
    WriteSparse(file, kRepairable, 16 << 20);
    const RunResult run = Zvscan({"--scanner", "engine", "--repair", file});
    CopyRemover copy(run);
    ASSERT_FALSE(copy.dir.empty()) << run.all();
    const auto files = Snapshot(copy.dir);
    ASSERT_EQ(1u, files.size()) << run.all();
    struct stat st {};
    ASSERT_EQ(0, stat(files[0].first.c_str(), &st));
    EXPECT_EQ(16 << 20, st.st_size);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the copy of a sparse file is not sparse";
}

// ---- names: bytes that are not UTF-8, control characters, "=>" inside names

struct NameCase {
    const char* name;
    std::function<void(const std::string& tree)> make;
    int exitCode;
    std::vector<std::string> found;   // every FOUND line, relative to the tree
    std::vector<std::string> errors;  // among standard error, @T the tree
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ZvscanNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ZvscanNames, PrintedAsTheyAreOneLineEach) {
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "with --repair" : "scan");
        TempDir dir;
        const std::string tree = dir.Path() + "/tree";
        fs::create_directories(tree);
        GetParam().make(tree);
        std::vector<std::string> arguments = {"--scanner", "engine"};
        if (repair) arguments.push_back("--repair");
        arguments.push_back(tree);
        const RunResult run = Zvscan(arguments);
        CopyRemover copy(run);
        ASSERT_FALSE(run.timedOut) << run.all();
        EXPECT_EQ(GetParam().exitCode, run.exitCode) << run.all();
        std::vector<std::string> expected;
        for (const std::string& line : GetParam().found) expected.push_back(tree + "/" + line);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, FoundLines(run.out)) << run.all();
        for (const std::string& line : GetParam().errors) {
            EXPECT_TRUE(Contains(run.err, Expand(line, tree, ""))) << line << "\n" << run.all();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvscanNames,
    ::testing::Values(
        // Not UTF-8: the library would open another file (here the clean twin); an error, never clean.
        NameCase{"NotUtf8File",
                 [](const std::string& tree) {
                     Write(tree + "/shadow\xe9.txt", kRepairable);
                     Write(tree + "/shadow\xc3\xa9.txt", "clean\n");
                 },
                 2, {}, {"zvscan: @T/shadow\\xe9.txt: the name is not UTF-8 text, not scanned"}},
        NameCase{"NotUtf8Directory", [](const std::string& tree) { Write(tree + "/d\xff/infected.txt", kRepairable); },
                 2, {}, {"zvscan: @T/d\\xff/infected.txt: the name is not UTF-8 text, not scanned"}},
        // Overlong and surrogate forms are not UTF-8 either.
        NameCase{"OverlongAndSurrogate",
                 [](const std::string& tree) {
                     Write(tree + "/over\xc0\xaflong.txt", kRepairable);
                     Write(tree + "/sur\xed\xa0\x80rogate.txt", kRepairable);
                 },
                 2, {},
                 {"zvscan: @T/over\\xc0\\xaflong.txt: the name is not UTF-8 text",
                  "zvscan: @T/sur\\xed\\xa0\\x80rogate.txt: the name is not UTF-8 text"}},
        NameCase{"Utf8Names",
                 [](const std::string& tree) {
                     for (const char* name : {"/\xc3\xa9.txt", "/\xe4\xb8\xad\xe6\x96\x87.txt", "/\xf0\x9f\x98\x80.txt"}) {
                         Write(tree + name, kRepairable);
                     }
                 },
                 1,
                 {"\xc3\xa9.txt: Zv.Test.Repairable FOUND", "\xe4\xb8\xad\xe6\x96\x87.txt: Zv.Test.Repairable FOUND",
                  "\xf0\x9f\x98\x80.txt: Zv.Test.Repairable FOUND"},
                 {}},
        // A line feed in a name cannot forge a line of its own; a backslash is doubled so that the
        // escapes stay unambiguous.
        NameCase{"ControlCharacters",
                 [](const std::string& tree) {
                     Write(tree + "/evil\nfake: Trojan.Injected FOUND", kRepairable);
                     Write(tree + "/tab\tand\x1b[31mred\\x.txt", kRepairable);
                 },
                 1,
                 {"evil\\x0afake: Trojan.Injected FOUND: Zv.Test.Repairable FOUND",
                  "tab\\x09and\\x1b[31mred\\\\x.txt: Zv.Test.Repairable FOUND"},
                 {}},
        // Member names are cut at the container's path, whatever "=>" the names hold; the container line
        // names its first detection.
        NameCase{"MemberNames",
                 [](const std::string& tree) {
                     const std::string tar = zvengine::WriteTar(
                         {{"x=>y.txt", kDeletable}, {"a\nx", kRepairable}, {"clean.txt", "clean\n"}});
                     Write(tree + "/we=>ird/t.tar", tar);
                     Write(tree + "/outer.tar", zvengine::WriteTar({{"in=>ner.tar", tar}}));
                 },
                 1,
                 {"we=>ird/t.tar=>x=>y.txt: Zv.Test.Deletable FOUND", "we=>ird/t.tar=>a\\x0ax: Zv.Test.Repairable FOUND",
                  "we=>ird/t.tar: Zv.Test.Deletable FOUND",
                  "outer.tar=>in=>ner.tar/x=>y.txt: Zv.Test.Deletable FOUND",
                  "outer.tar=>in=>ner.tar/a\\x0ax: Zv.Test.Repairable FOUND", "outer.tar: Zv.Test.Deletable FOUND"},
                 {}}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// ---- big files

struct SizeCase {
    const char* name;
    off_t size;
    std::vector<std::string> arguments;
    bool scanned;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ZvscanFileSize : public ::testing::TestWithParam<SizeCase> {};

// A file over the maximum is not read: its own line, counted, exit 2; one within it is scanned.
TEST_P(ZvscanFileSize, LargerFilesAreNotRead) {
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "with --repair" : "scan");
        TempDir dir;
        const std::string file = dir.Path() + "/big.bin";
        WriteSparse(file, kRepairable, GetParam().size);
        std::vector<std::string> arguments = {"--scanner", "both"};
        arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
        if (repair) arguments.push_back("--repair");
        arguments.push_back(file);
        const RunResult run = Zvscan(arguments);
        CopyRemover copy(run);
        ASSERT_FALSE(run.timedOut) << run.all();
        if (GetParam().scanned) {
            EXPECT_EQ(1, run.exitCode) << run.all();
            EXPECT_TRUE(Contains(run.out, file + ": Zv.Test.Repairable FOUND")) << run.all();
            EXPECT_EQ("0", SummaryValue(run.out, "Too large, not scanned")) << run.all();
        } else {
            EXPECT_EQ(2, run.exitCode) << run.all();
            EXPECT_TRUE(Contains(run.err, "zvscan: " + file + ": larger than the maximum file size")) << run.all();
            EXPECT_EQ("1", SummaryValue(run.out, "Too large, not scanned")) << run.all();
            EXPECT_TRUE(FoundLines(run.out).empty()) << run.all();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvscanFileSize,
    ::testing::Values(SizeCase{"OverTheDefault", (1LL << 30) + 1, {}, false},
                      SizeCase{"OverTheOption", 2 << 20, {"--max-file-size", "1M"}, false},
                      SizeCase{"AtTheOption", 1 << 20, {"--max-file-size=1M"}, true}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// ---- mail containers

TEST(ZvscanMail, MembersReportedAndRepairedLikeTarMembers) {
    TempDir dir;
    const std::string mail = dir.Path() + "/message.eml";
    Write(mail, zvengine::WriteMail({{"", "Hello\r\n"}, {"a.txt", kRepairable}, {"b.txt", kDeletable}}));
    const RunResult scan = Zvscan({"--scanner", "engine", mail});
    EXPECT_EQ(1, scan.exitCode) << scan.all();
    for (const char* line : {"=>a.txt: Zv.Test.Repairable FOUND", "=>b.txt: Zv.Test.Deletable FOUND"}) {
        EXPECT_TRUE(Contains(scan.out, mail + line)) << scan.all();
    }
    const RunResult repair = Zvscan({"--scanner", "engine", "--repair", mail});
    CopyRemover copy(repair);
    EXPECT_EQ(1, repair.exitCode) << repair.all();
    for (const char* line : {"=>a.txt: repaired by the engine scanner", "=>b.txt: repaired by the engine scanner",
                             ": repaired by the engine scanner"}) {
        EXPECT_TRUE(Contains(repair.out, mail + line)) << repair.all();
    }
    ASSERT_FALSE(copy.dir.empty()) << repair.all();
    const RunResult again = Zvscan({"--scanner", "engine", copy.dir});
    EXPECT_EQ(0, again.exitCode) << again.all();
}

// ---- containers the engine could not scan in full

// A tar nested deeper than the engine enters fails the batch; the other files of the batch are results as
// usual, the tar is an error of its own, what was found in it before the engine stopped is still reported,
// and --repair leaves it alone while it repairs the rest.
TEST(ZvscanIncomplete, OnlyTheContainerNotScannedInFullIsAnError) {
    TempDir dir;
    const std::string tree = dir.Path() + "/tree";
    std::string nested = zvengine::WriteTar({{"bottom.txt", "clean\n"}});
    for (int level = 0; level < 11; ++level) nested = zvengine::WriteTar({{"level.tar", nested}});
    Write(tree + "/deep.tar", zvengine::WriteTar({{"note.txt", kDeletable}, {"n.tar", nested}}));
    Write(tree + "/clean.txt", "clean\n");
    Write(tree + "/infected.txt", kRepairable);
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "with --repair" : "scan");
        std::vector<std::string> arguments = {"--scanner", "engine", "-j", "1"};
        if (repair) arguments.push_back("--repair");
        arguments.push_back(tree);
        const RunResult run = Zvscan(arguments);
        CopyRemover copy(run);
        ASSERT_FALSE(run.timedOut) << run.all();
        EXPECT_EQ(2, run.exitCode) << run.all();
        EXPECT_TRUE(Contains(run.err, "zvscan: " + tree + "/deep.tar: the engine scanner could not scan it in full"))
            << run.all();
        EXPECT_FALSE(Contains(run.err, "failed to scan")) << run.all();
        EXPECT_TRUE(Contains(run.out, "Errors: 1\n")) << run.all();
        EXPECT_TRUE(Contains(run.out, tree + "/deep.tar=>note.txt: Zv.Test.Deletable FOUND")) << run.all();
        EXPECT_TRUE(Contains(run.out, tree + "/infected.txt: Zv.Test.Repairable FOUND")) << run.all();
        if (repair) {
            EXPECT_TRUE(Contains(run.out, tree + "/infected.txt: repaired by the engine scanner")) << run.all();
            EXPECT_FALSE(Contains(run.out, tree + "/deep.tar: repaired")) << run.all();
        }
    }
}

}  // namespace
