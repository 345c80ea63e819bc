// Items the engine scanner could not scan, as a host sees them: a file the engine cannot open (missing,
// a directory, a FIFO, a link to a device), a target the host gave in a form the scanner cannot use, an
// instance used after its scanner was uninitialised, definitions that are unloaded, and containers the
// stand-in engine could not look at in full (too deep, too many members, too large, a malformed header).
// None of them may read as scanned clean: the item gets no "scanned" state, the batch answer is not a
// scan outcome (0, 1 or 2), and the log says which item it was; what was found before the engine stopped
// is still handed over, and the other items of the batch are scanned as usual.
//
// Every row runs in a child process that must report within a time bound, so that a target that blocks
// (a FIFO) fails its row instead of hanging the run; the child loads the product from the SDK root,
// makes the engine scanner through CreateZORObject and scans host-kit items.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ReliabilityHost.h"
#include "host/kit/HostFileContent.h"
#include "host/zvscan/FileTypeFilter.h"
#include "sdk/engine/FixtureWriter.h"

namespace zvreliab {
namespace {

using zvengine::TarEntry;
using zvengine::TarName;
using zvtest::Replace;

const std::string kRepairable = "ZV-TEST-REPAIRABLE-PAYLOAD";
const std::string kDeletable = "ZV-TEST-DELETABLE-PAYLOAD";
constexpr unsigned kChildSeconds = 30;

// A content whose kind the scanner does not know.
class UnknownKindContent final : public IZvFileContent {
public:
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT SetFilePath(const wchar_t*) override { return E_NOTIMPL; }
    int32_t GetKind() override { return 7; }
    HRESULT GetStream(ITStream** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT ClearStream() override { return S_OK; }
    HRESULT GetMemory(void** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    int32_t GetMemorySize() override { return 0; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT GetFilePath(const wchar_t** out, int32_t) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT Reserved11() override { return 0; }
};

// One item of a row's batch.
struct Target {
    enum Kind { File, TypedFile, UnknownKind, NoContent };
    std::string file;  // relative to the row's directory
    Kind kind = File;
    bool container = false;  // "file_class_sdk" 1
};

// How the host reaches the instance that scans.
enum class Road {
    Initialised,                 // a scanner that is initialised
    AfterUninitialize,           // the instance held across Uninitialize
    AcquiredAfterUninitialize,   // given back after Uninitialize and acquired again
    PreCreatedAfterUninitialize, // made by PreCreateInstances after Uninitialize
    DefinitionsUnloaded,         // held while the definitions are unloaded
};

struct UnscannedCase {
    std::string name;
    std::function<void(const std::string& dir)> make;  // the files of the row
    std::vector<Target> targets;
    Road road = Road::Initialised;
    std::vector<bool> scanned;                    // per target: the engine looked at all of it
    std::vector<std::vector<std::string>> found;  // per target: threat names or member names handed over
    std::string errorLine;                        // part of an ERROR line; "@DIR@" is the row's directory
};

void PrintTo(const UnscannedCase& c, std::ostream* os) { *os << c.name; }

void Write(const std::string& path, const std::string& bytes) { zvtest::WriteFile(path, bytes); }

// A file of `size` bytes that starts with `head` and is a hole after it.
void WriteSparse(const std::string& path, const std::string& head, off_t size) {
    Write(path, head);
    ASSERT_EQ(0, ::truncate(path.c_str(), size)) << path;
}

// A tar whose first member is infected, followed by `rest`'s members.
std::string InfectedFirst(const std::vector<TarEntry>& rest) {
    std::vector<TarEntry> all = {{"a.txt", kRepairable}};
    all.insert(all.end(), rest.begin(), rest.end());
    return zvengine::WriteTar(all);
}

// A tar of `depth` tars, one inside the other, with a clean file at the bottom.
std::string Nested(int depth) {
    std::string inner = zvengine::WriteTar({{"bottom.txt", "clean"}});
    for (int i = 1; i < depth; ++i) inner = zvengine::WriteTar({{"level.tar", inner}});
    return inner;
}

// The second member's header starts after the first member (a.txt, one block of content).
constexpr size_t kSecondHeader = 1024;

std::string WithSecondSize(const char* field, size_t length) {
    std::string tar = InfectedFirst({{"b.txt", "bbbb"}});
    std::memcpy(&tar[kSecondHeader + 124], field, length);
    zvengine::SealTarHeader(&tar, kSecondHeader);
    return tar;
}

const std::string kMailHead =
    "From: x\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\n" + kRepairable + "\r\n--B--\r\n";

std::vector<UnscannedCase> Cases() {
    const std::string longName = std::string(60, 'd') + "/" + std::string(60, 'e') + "/member-with-a-long-name.txt";
    auto clean = [](const std::string& dir) { Write(dir + "/clean.txt", "nothing here\n"); };
    const std::string kFailed = "YAK引擎扫描失败, 该项未扫描完全 [@DIR@/";
    const std::string kNotInitialised = "YAK扫描器未初始化, 该项未被扫描 [@DIR@/";
    std::vector<UnscannedCase> cases = {
        // Files the engine cannot open.
        {"MissingFile", clean, {{"missing.txt"}, {"clean.txt"}}, Road::Initialised, {false, true}, {{}, {}},
         kFailed + "missing.txt]"},
        {"Directory",
         [&](const std::string& dir) {
             clean(dir);
             ::mkdir((dir + "/folder").c_str(), 0755);
         },
         {{"folder"}, {"clean.txt"}}, Road::Initialised, {false, true}, {{}, {}}, kFailed + "folder]"},
        {"Fifo",
         [&](const std::string& dir) {
             clean(dir);
             ::mkfifo((dir + "/pipe").c_str(), 0644);
         },
         {{"pipe"}, {"clean.txt"}}, Road::Initialised, {false, true}, {{}, {}}, kFailed + "pipe]"},
        {"LinkToDevice",
         [&](const std::string& dir) {
             clean(dir);
             ::symlink("/dev/zero", (dir + "/zero").c_str());
         },
         {{"zero"}, {"clean.txt"}}, Road::Initialised, {false, true}, {{}, {}}, kFailed + "zero]"},
        // A typed item goes to the engine as a stream the scanner opens itself.
        {"TypedFileMissing", clean, {{"missing.bin", Target::TypedFile}, {"clean.txt"}}, Road::Initialised,
         {false, true}, {{}, {}}, kFailed + "missing.bin]"},
        // Targets the host gave in a form the scanner cannot use.
        {"UnknownContentKind", clean, {{"odd.bin", Target::UnknownKind}, {"clean.txt"}}, Road::Initialised,
         {false, true}, {{}, {}}, kFailed + "odd.bin]"},
        {"NoContent", clean, {{"none.bin", Target::NoContent}, {"clean.txt"}}, Road::Initialised, {false, true},
         {{}, {}}, kFailed + "none.bin]"},

        // The scanner is not initialised, or its definitions are not there.
        {"InstanceHeldAcrossUninitialize", clean, {{"clean.txt"}}, Road::AfterUninitialize, {false}, {{}},
         kNotInitialised + "clean.txt]"},
        {"InstanceAcquiredAfterUninitialize", clean, {{"clean.txt"}}, Road::AcquiredAfterUninitialize, {false}, {{}},
         kNotInitialised + "clean.txt]"},
        {"InstanceMadeAfterUninitialize", clean, {{"clean.txt"}}, Road::PreCreatedAfterUninitialize, {false}, {{}},
         kNotInitialised + "clean.txt]"},
        {"DefinitionsUnloaded", clean, {{"clean.txt"}}, Road::DefinitionsUnloaded, {false}, {{}},
         kFailed + "clean.txt]"},
    };

    // Containers the engine could not look at in full: what it met before it stopped is reported.
    struct Container {
        const char* name;
        std::function<void(const std::string& path)> write;
        std::vector<std::string> found;
    };
    const std::vector<Container> containers = {
        {"TarNestedElevenDeep", [](const std::string& p) { Write(p, InfectedFirst({{"deep.tar", Nested(11)}})); },
         {"Zv.Test.Repairable"}},
        {"TarWith1001Members",
         [](const std::string& p) {
             std::vector<TarEntry> rest;
             for (int i = 0; i < 1000; ++i) rest.push_back({"m" + std::to_string(i), "x"});
             Write(p, InfectedFirst(rest));
         },
         {"Zv.Test.Repairable"}},
        {"TarOver100MiB",
         [](const std::string& p) {
             std::string head = InfectedFirst({});
             head.resize(head.size() - 1024);  // no end blocks: a large member follows
             head += zvengine::TarHeader("big.bin", 101ull << 20, '0');
             WriteSparse(p, head, static_cast<off_t>(head.size() + (101ull << 20) + 1024));
         },
         {}},
        {"TarBadChecksum",
         [](const std::string& p) {
             std::string tar = InfectedFirst({{"b.txt", "bbbb"}});
             tar[kSecondHeader] = 'z';
             Write(p, tar);
         },
         {"Zv.Test.Repairable"}},
        {"TarDeclared8GiB", [](const std::string& p) { Write(p, WithSecondSize("100000000000", 12)); },
         {"Zv.Test.Repairable"}},
        {"TarBase256Size",
         [](const std::string& p) { Write(p, WithSecondSize("\x80\0\0\0\0\0\0\0\0\0\x10\0", 12)); },
         {"Zv.Test.Repairable"}},
        {"MailWith1001Parts",
         [](const std::string& p) {
             std::vector<zvengine::MailPart> parts = {{"", kRepairable}};
             for (int i = 0; i < 1000; ++i) parts.push_back({"", "part"});
             Write(p, zvengine::WriteMail(parts));
         },
         {"Zv.Test.Repairable"}},
        {"MailOver64MiB", [](const std::string& p) { WriteSparse(p, kMailHead, 65 << 20); }, {}},
    };
    for (const Container& c : containers) {
        const std::string file = std::string(c.name) + ".bin";
        auto write = c.write;
        cases.push_back({c.name,
                         [=](const std::string& dir) {
                             clean(dir);
                             write(dir + "/" + file);
                         },
                         {{file, Target::File, true}, {"clean.txt"}},
                         Road::Initialised,
                         {false, true},
                         {c.found, {}},
                         kFailed + file + "]"});
    }

    // Long member paths in the forms GNU tar writes: the member carries its full name. Scanned in full.
    for (TarName form : {TarName::GnuLong, TarName::Pax}) {
        const std::string file = form == TarName::GnuLong ? "gnu.tar" : "pax.tar";
        cases.push_back({form == TarName::GnuLong ? "TarGnuLongName" : "TarPaxPath",
                         [=](const std::string& dir) {
                             Write(dir + "/" + file,
                                   zvengine::WriteTar({{"short.txt", "clean"}, {longName, kDeletable, '0', form}}));
                         },
                         {{file, Target::File, true}},
                         Road::Initialised,
                         {true},
                         {{"Zv.Test.Deletable", "@DIR@/" + file + "=>@DIR@/" + file + "/" + longName}},
                         ""});
    }
    return cases;
}

// What the child reports, one fact a line:
//   answer <n>                                 what Scan answered
//   item <i> state <n>                         the state the item was given (0: none)
//   item <i> found <text>                      a threat name or a member name handed to the item
//   log <level> <text>                         an ERROR line the log service kept
//   end
void ScanInChild(const UnscannedCase& c, const std::string& dir, FILE* out) {
    void* handle = dlopen(ProductPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    CreateFn create = reinterpret_cast<CreateFn>(dlsym(handle, "CreateZORObject"));
    Base::CSmartPtr<IConfigNode> config = HostConfig();
    Base::CSmartPtr<IZvScanner> scanner = MakeScanner(create, CLSID_YAKScanner, config.Get(), 1);
    if (!scanner) {
        std::fprintf(out, "no scanner\n");
        return;
    }
    IZvScanInstance* instance = nullptr;
    if (scanner->AcquireInstance(&instance) != 1 || instance == nullptr) {
        std::fprintf(out, "no instance\n");
        return;
    }
    std::shared_ptr<FileTypeJudge> filter = zvscan::MakeContainerFilter();
    std::wstring one = L"1";
    instance->SetOption(L"ZvSetFileTypeJudgePtr", &filter);
    instance->SetOption(L"ZvSetPackageContinue", one.data());
    switch (c.road) {
        case Road::Initialised:
            break;
        case Road::AfterUninitialize:
            scanner->Uninitialize();
            break;
        case Road::AcquiredAfterUninitialize:
        case Road::PreCreatedAfterUninitialize:
            // Given back to the pool after Uninitialize, and acquired from it again: the same instance, or
            // one the pool made anew.
            scanner->Uninitialize();
            scanner->ReleaseInstance(instance);
            instance->Release();
            instance = nullptr;
            if ((c.road == Road::PreCreatedAfterUninitialize && scanner->PreCreateInstances(1) != 0) ||
                scanner->AcquireInstance(&instance) != 1 || instance == nullptr) {
                std::fprintf(out, "no instance after Uninitialize\n");
                return;
            }
            break;
        case Road::DefinitionsUnloaded:
            scanner->SetOption(L"engine_unloaddef", one.data());
            break;
    }
    UnknownKindContent unknown;
    std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> items;
    std::vector<IZvScanItem*> raw;
    for (const Target& t : c.targets) {
        const std::wstring path = zvscan::Utf8ToWide(dir + "/" + t.file);
        Base::CSmartPtr<hostkit::CHostScanItem> item;
        if (t.kind == Target::File || t.kind == Target::TypedFile) {
            item = hostkit::CHostScanItem::ForFile(path);
        } else {
            item = hostkit::CHostScanItem::Create();
            item->FileInfo()->SetWString("file_path", path.c_str());
            if (t.kind == Target::UnknownKind) item->SetTarget(&unknown);
        }
        if (t.kind == Target::TypedFile) {
            item->FileInfo()->SetInt32("file_class", 1);
            item->FileInfo()->SetInt32("file_type", 9);
        }
        if (t.container) item->FileInfo()->SetInt32("file_class_sdk", 1);
        items.push_back(item);
        raw.push_back(item.Get());
    }
    std::fprintf(out, "answer %d\n", instance->Scan(raw.data(), static_cast<int>(raw.size())));
    for (size_t i = 0; i < items.size(); ++i) {
        std::fprintf(out, "item %zu state %d\n", i, items[i]->ScanState());
        for (const auto& result : items[i]->ScanResults()) {
            for (const char* key : {"virus_name", "file_name"}) {
                uint32_t size = 0;
                if (result.bundle->GetWString(key, nullptr, &size) != S_MOREDATA || size == 0) continue;
                std::vector<wchar_t> text(size + 1, L'\0');
                result.bundle->GetWString(key, text.data(), &size);
                std::fprintf(out, "item %zu found %s\n", i, zvscan::WideToUtf8(text.data()).c_str());
            }
        }
    }
    for (const zvtest::LogLine& line : zvtest::LogLines()) {
        if (line.level == 35) std::fprintf(out, "log 35 %s\n", line.text.c_str());
    }
    std::fprintf(out, "end\n");
}

// Runs the row in a child that has kChildSeconds to report; answers its report.
std::string RunRow(const UnscannedCase& c, const std::string& dir) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return std::string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        ::alarm(kChildSeconds);  // a scan that blocks ends the child here
        FILE* out = ::fdopen(pipeFds[1], "w");
        if (out != nullptr) {
            ScanInChild(c, dir, out);
            std::fflush(out);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        report.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    return report;
}

class Unscanned : public ::testing::TestWithParam<UnscannedCase> {};

TEST_P(Unscanned, NeverReadsAsScannedClean) {
    const UnscannedCase& c = GetParam();
    zvtest::TempDir dir;
    c.make(dir.Path());
    const std::string report = RunRow(c, dir.Path());
    ASSERT_NE(std::string::npos, report.find("\nend\n")) << "the child did not report within " << kChildSeconds
                                                         << " s\n" << report;
    std::istringstream lines(report);
    std::string line;
    int answer = 0;
    std::vector<int> states(c.targets.size(), -1);
    std::vector<std::vector<std::string>> found(c.targets.size());
    bool errorLogged = c.errorLine.empty();
    const std::string errorLine = Replace(c.errorLine, "@DIR@", dir.Path());
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "answer") {
            words >> answer;
        } else if (kind == "item") {
            size_t index = 0;
            std::string what;
            words >> index >> what;
            if (index >= c.targets.size()) continue;
            if (what == "state") {
                words >> states[index];
            } else {
                std::string text;
                std::getline(words >> std::ws, text);
                found[index].push_back(text);
            }
        } else if (kind == "log" && line.find(errorLine) != std::string::npos) {
            errorLogged = true;
        }
    }
    bool allScanned = true;
    for (size_t i = 0; i < c.targets.size(); ++i) {
        SCOPED_TRACE(c.targets[i].file);
        allScanned = allScanned && c.scanned[i];
        if (c.scanned[i]) {
            EXPECT_EQ(2, states[i]) << report;
        } else {
            EXPECT_NE(2, states[i]) << "an item the engine did not scan in full is not marked scanned\n" << report;
        }
        for (const std::string& expected : c.found[i]) {
            const std::string text = Replace(expected, "@DIR@", dir.Path());
            EXPECT_NE(found[i].end(), std::find(found[i].begin(), found[i].end(), text)) << text << "\n" << report;
        }
    }
    if (allScanned) {
        EXPECT_TRUE(answer == 1 || answer == 2) << report;
    } else {
        EXPECT_TRUE(answer != 0 && answer != 1 && answer != 2)
            << "a batch with an item that was not scanned is not answered as scanned: " << answer << "\n"
            << report;
    }
    EXPECT_TRUE(errorLogged) << errorLine << "\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Table, Unscanned, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<UnscannedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zvreliab
