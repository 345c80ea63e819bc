// The engine scanner as a host drives it: the product loaded from the SDK
// root with dlopen, the scanner made through CreateZORObject, a configuration
// tree of the host kit, the stand-in engine's knobs and journal. Broken SDK
// roots run in a child process of this program with ZOR_SDKROOTPATH set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "ISiblingLibs.h"
#include "IZvScanner.h"
#include "YakSupport.h"
#include "enginescan/YAKLoader.h"
#include "host/kit/HostScanItem.h"

namespace {

using yaktest::EngineControl;

// The handle and the factory are static, so one loading of the product serves every test of this
// suite, while each test makes and shuts down its own scanners.
class YakHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_NOW makes an unresolved symbol fail here, where dlerror can still name it, instead
        // of at some later call. RTLD_LOCAL keeps the product's symbols out of the lookup of
        // libraries loaded afterwards.
        s_handle = dlopen((zvtest::SdkDir() + "/libzvscanengbase.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, s_handle) << dlerror();
        s_create = reinterpret_cast<PFN_CreateZORObject>(dlsym(s_handle, "CreateZORObject"));
        ASSERT_NE(nullptr, s_create);
    }
    void SetUp() override {
        ASSERT_NE(nullptr, yaktest::Engine::Get().control);
        // The tests compare absolute counts, such as the number of live engine objects, so
        // whatever an earlier test left in the engine has to go first.
        EngineControl("reset");
    }
    Base::CSmartPtr<IZvScanner> Create() {
        Base::CSmartPtr<IZvScanner> scanner;
        // A failure is only recorded here, because a fatal gtest assertion cannot be used in a
        // function that returns a value. A caller that needs the scanner has to test the pointer
        // itself.
        EXPECT_EQ(S_OK, s_create(&CLSID_YAKScanner, reinterpret_cast<void**>(&scanner)));
        return scanner;
    }
    static inline void* s_handle = nullptr;
    static inline PFN_CreateZORObject s_create = nullptr;
};

TEST_F(YakHost, InitializeScanPoolUnloadReload) {
    auto scanner = Create();
    ASSERT_TRUE(scanner);
    EXPECT_EQ(S_OK, scanner->SetOption(L"yak_scanfiles", const_cast<wchar_t*>(L"33")));
    auto config = yaktest::Config(
        "<engine><param name=\"mpscan\" value=\"1\"/>"
        "<param name=\"high_threat_rule_file\" value=\"" +
        zvtest::SdkDir() +
        "/highthreat.rules\"/>"
        "<seclevel><param level=\"5\" value=\"2-3\"/></seclevel></engine>");
    ASSERT_EQ(S_OK, scanner->Initialize(config.Get()));
    // The SDK root's engine and defs directories must reach Init2 without a host setting; the
    // configuration tree above names neither.
    EXPECT_TRUE(yaktest::JournalHas("init2 engine=" + zvtest::SdkDir() + "/engine defs=" + zvtest::SdkDir() + "/defs"));
    EXPECT_EQ(33, EngineControl("option_value", 3));  // set before Initialize, sent after Init2
    // Option 14 comes from the mpscan parameter of the tree. Option 26 is set by nobody in this
    // test and still arrives with value 1.
    EXPECT_EQ(1, EngineControl("option_value", 14));
    EXPECT_EQ(1, EngineControl("option_value", 26));

    // The answers follow different conventions: PreCreateInstances and ReleaseInstance give 0 on
    // success, AcquireInstance gives 1. Its other answers seen here are 2 before initialisation
    // and 3 while the definitions are unloaded.
    ASSERT_EQ(0, scanner->PreCreateInstances(3));
    IZvScanInstance* instance = nullptr;
    ASSERT_EQ(1, scanner->AcquireInstance(&instance));
    auto item = hostkit::CHostScanItem::Create();
    // Starts at -1 so that the 0 expected below proves PreScan wrote the action.
    int action = -1;
    EXPECT_EQ(S_OK, instance->PreScan(item.Get(), &action));
    EXPECT_EQ(0, action);

    yaktest::ClearLog();
    // The host unloads the definitions through an option, not through a method of its own. The
    // instance acquired above stays out during the unload and the reload, and is handed back only
    // afterwards.
    EXPECT_EQ(S_OK, scanner->SetOption(L"engine_unloaddef", const_cast<wchar_t*>(L"1")));
    EXPECT_EQ(1, yaktest::CountLog(30, "yak病毒库卸载"));
    IZvScanInstance* refused = nullptr;
    EXPECT_EQ(3, scanner->AcquireInstance(&refused));
    EXPECT_EQ(S_OK, scanner->ReloadVirusLibrary());
    EXPECT_EQ(1, yaktest::CountLog(30, "yak病毒库重新加载完成"));
    // Handing the instance back to the scanner and dropping the caller's reference are two
    // separate steps, done in this order both times.
    EXPECT_EQ(0, scanner->ReleaseInstance(instance));
    instance->Release();
    ASSERT_EQ(1, scanner->AcquireInstance(&instance));
    EXPECT_EQ(0, scanner->ReleaseInstance(instance));
    instance->Release();
    EXPECT_EQ(0, EngineControl("violations"));

    EXPECT_EQ(S_OK, scanner->Uninitialize());
    // A second Uninitialize finds nothing to shut down and answers with all bits set. The cast
    // gives the constant the signed type of the result.
    EXPECT_EQ(static_cast<HRESULT>(0xFFFFFFFFu), scanner->Uninitialize());
    EXPECT_EQ(0, EngineControl("objects"));
}

// Two scanners of one process share a single engine object: the count stays at 1 after the second
// Initialize and after the first Uninitialize, and falls to 0 only when the last scanner goes.
TEST_F(YakHost, SecondScannerKeepsTheEngineWhenTheFirstGoes) {
    auto first = Create();
    auto second = Create();
    auto config = yaktest::Config("<engine/>");
    ASSERT_EQ(S_OK, first->Initialize(config.Get()));
    ASSERT_EQ(S_OK, second->Initialize(config.Get()));
    EXPECT_EQ(1, EngineControl("objects"));
    EXPECT_EQ(S_OK, first->Uninitialize());
    EXPECT_EQ(1, EngineControl("objects"));
    // The engine still takes orders through the second scanner.
    EXPECT_EQ(S_OK, second->SetOption(L"yak_scanlevels", const_cast<wchar_t*>(L"4")));
    EXPECT_EQ(4, EngineControl("option_value", 2));
    EXPECT_EQ(S_OK, second->SetOption(L"engine_unloaddef", const_cast<wchar_t*>(L"1")));
    EXPECT_EQ(S_OK, second->ReloadVirusLibrary());
    EXPECT_TRUE(yaktest::JournalHas("reload"));
    EXPECT_EQ(S_OK, second->Uninitialize());
    EXPECT_EQ(0, EngineControl("objects"));
}

// ---- broken SDK roots, in a child process

// A root beside the real one: every entry linked, modules.ini written anew.
std::string MakeRoot(const zvtest::TempDir& dir, const std::string& modulesIni, const std::string& name = "root",
                     const std::string& logSettings = "") {
    const std::string root = dir.Path() + "/" + name;
    mkdir(root.c_str(), 0755);
    // Links let the product run its real binaries under a different root. modules.ini is left out
    // of the list because writing it through a link would change the file of the real SDK root.
    for (const char* entry : {"libzvscanengbase.so", "libcorvex.so", "libzorbase.so", "modules", "engine", "defs",
                              "zvscan.cfg", "zvlog.dat", "avutils.ini", "highthreat.rules"}) {
        // Skipped for the same reason: the settings written below must become a file of this root
        // and not land in the link's target.
        if (!logSettings.empty() && std::string(entry) == "zvlog.dat") continue;
        const std::string target = zvtest::SdkDir() + "/" + entry;
        const std::string link = root + "/" + entry;
        // An empty string tells the caller that the root is incomplete; both callers assert on it
        // before starting a child.
        if (symlink(target.c_str(), link.c_str()) != 0) return std::string();
    }
    mkdir((root + "/log").c_str(), 0755);  // its parent is where the log settings are read
    zvtest::WriteFile(root + "/modules.ini", modulesIni);
    if (!logSettings.empty()) zvtest::WriteFile(root + "/zvlog.dat", logSettings);
    // A file that exists but holds no library, so loading it fails on its content and not on a
    // missing path.
    zvtest::WriteFile(root + "/notalib.so", "not a library");
    return root;
}

// Bytes through the environment, as hexadecimal digits.
std::string HexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The byte has to be unsigned: a plain char of 0x80 or more could be negative and index before
    // the digit table. 0xB8 gives 'b' from the high half and '8' from the low one.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    // Reads two digits at a time, so "b8" becomes 184 and then the byte 0xB8. The bound i + 1
    // drops a lone last digit, and std::stoi throws on a pair that does not begin with a number.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Put in front of the modules of each root, so that a case varies only the engine and definition
// entries.
const char* kBaseModules =
    "module.base = modules/libbase.so\nmodule.corvex = modules/libbase.so\nmodule.AVUtils = modules/libavutils.so\n";

TEST(YakBrokenRoot, EachFailingLoadStepLogsAndLeavesTheScannerUninitialised) {
    const std::string engines = "module.zyak.libengine = engine/libengine.so\nmodule.zyak.defbase = defs/defbase.dat\n";
    struct Case {
        std::string modules;
        std::string line;
        std::string rootName;
        std::string journal;  // bytes the engine's journal holds, when not empty
    } cases[] = {
        {"module.zyak.defbase = defs/defbase.dat\n", "获取模块 module.zyak.libengine 路径失败]", "root", ""},
        {"module.zyak.libengine = engine/libengine.so\n", "获取模块 module.zyak.defbase 路径失败]", "root", ""},
        {"module.zyak.libengine = notalib.so\nmodule.zyak.defbase = defs/defbase.dat\n",
         "m_hModLoader.BaseLoadLibrary 加载模块失败, 文件路径=[@ROOT@/notalib.so]", "root", ""},
        {"module.zyak.libengine = modules/libavutils.so\nmodule.zyak.defbase = defs/defbase.dat\n",
         "YAK引擎查找导出函数 CreateEngineObject 失败", "root", ""},
        // Directories reach the engine in code page 936, which has no emoji: the engine reads '?' in its
        // place, finds no definitions there, and Init2 fails.
        {engines, "YAK引擎 Init2 初始化失败，EnginePath=[@ROOT@/engine]", "根\xf0\x9f\x98\x80目录", "init2 failed"},
    };
    for (const Case& c : cases) {
        zvtest::TempDir dir;
        const std::string root = MakeRoot(dir, std::string(kBaseModules) + c.modules, c.rootName);
        ASSERT_FALSE(root.empty());
        std::string line = c.line;
        const size_t at = line.find("@ROOT@");
        if (at != std::string::npos) line.replace(at, 6, root);
        std::string journal;
        if (!c.journal.empty()) {
            std::string shown = root;
            const size_t emoji = shown.find("\xf0\x9f\x98\x80");
            if (emoji != std::string::npos) shown.replace(emoji, 4, "?");
            journal = c.journal + " cannot read " + shown + "/defs/zyak.sig";
        }
        const std::string command = "ZOR_SDKROOTPATH='" + root + "' ZVTEST_YAK_CHILD_LINE='" + line +
                                    "' ZVTEST_YAK_CHILD_JOURNAL='" + HexOf(journal) + "' '" +
                                    yaktest::ExecutablePath() + "' --gtest_filter=YakBrokenRootChild.*";
        const zvtest::CommandResult r = zvtest::RunCommand(command);
        EXPECT_EQ(0, r.exitCode) << c.line << "\n" << r.output;
        EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 1 test")) << r.output;
    }
}

// Runs only as the child of the test above.
TEST(YakBrokenRootChild, InitializeFailsWithTheLine) {
    const char* expected = std::getenv("ZVTEST_YAK_CHILD_LINE");
    if (expected == nullptr) GTEST_SKIP() << "runs as a child process only";
    void* handle = dlopen((std::string(std::getenv("ZOR_SDKROOTPATH")) + "/libzvscanengbase.so").c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto create = reinterpret_cast<PFN_CreateZORObject>(dlsym(handle, "CreateZORObject"));
    Base::CSmartPtr<IZvScanner> scanner;
    ASSERT_EQ(S_OK, create(&CLSID_YAKScanner, reinterpret_cast<void**>(&scanner)));
    auto config = yaktest::Config("<engine/>");
    EXPECT_EQ(static_cast<HRESULT>(0xFFFFFFFFu), scanner->Initialize(config.Get()));
    EXPECT_EQ(static_cast<HRESULT>(0xFFFFFFFFu), scanner->Uninitialize());  // it stayed uninitialised
    IZvScanInstance* none = nullptr;
    // 2 is the answer of a scanner that was not initialised, as opposed to 3 for unloaded
    // definitions.
    EXPECT_EQ(2, scanner->AcquireInstance(&none));
    EXPECT_EQ(1, yaktest::CountLog(35, expected)) << yaktest::DumpLog();
    const char* journalHex = std::getenv("ZVTEST_YAK_CHILD_JOURNAL");
    // The parent sets the variable for every row and leaves it empty where no journal text is
    // expected, so empty is treated like unset.
    if (journalHex != nullptr && *journalHex != 0) {
        std::string journal;
        for (const std::string& line : yaktest::JournalLines()) journal += line + "\n";
        EXPECT_NE(std::string::npos, journal.find(FromHex(journalHex))) << journal;
    }
}

// The DEBUG lines of the loader, with a root whose log settings let them through.
TEST(YakDebugLines, WaitAndTimingLines) {
    zvtest::TempDir dir;
    const std::string engines = "module.zyak.libengine = engine/libengine.so\nmodule.zyak.defbase = defs/defbase.dat\n";
    // Replaces the linked log settings with level 25, the level at which the child counts the
    // loader's timing and waiting lines.
    const std::string root = MakeRoot(dir, std::string(kBaseModules) + engines, "root", "log_level=25\n");
    ASSERT_FALSE(root.empty());
    const zvtest::CommandResult r =
        zvtest::RunCommand("ZOR_SDKROOTPATH='" + root + "' ZVTEST_YAK_CHILD_DEBUG=1 '" + yaktest::ExecutablePath() +
                           "' --gtest_filter=YakDebugLinesChild.*");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 1 test")) << r.output;
}

// Runs only as the child of the test above, on the loader of this program.
TEST(YakDebugLinesChild, Run) {
    if (std::getenv("ZVTEST_YAK_CHILD_DEBUG") == nullptr) GTEST_SKIP() << "runs as a child process only";
    CYAKLoader* loader = CYAKLoader::GetInstance();
    ASSERT_TRUE(loader->Load());
    const std::string sample = std::string(std::getenv("ZOR_SDKROOTPATH")) + "/zvscan.cfg";
    // Widens byte by byte, which is right only for an ASCII path. The request keeps a bare pointer
    // into this string, so the string has to live as long as the request is used.
    const std::wstring path(sample.begin(), sample.end());
    yaktest::CountingCallBack callback;
    YAKScanRequest file;
    file.kind = YAK_REQ_FILE;
    file.streamMode = 1;
    file.path = path.c_str();
    file.callback = &callback;
    yaktest::ClearLog();
    EXPECT_EQ(1, loader->Dispatch(&file));
    EXPECT_EQ(1, yaktest::CountLog(25, "[m_yakEngine2->ScanStream2] span:")) << yaktest::DumpLog();
    EXPECT_EQ(1, yaktest::CountLog(25, "[YAKLoader::ScanFileW::StreamMode] span:"));
    // The same request goes through the other branch: stream mode logged a span for ScanStream2
    // and one for the stream path, file mode logs its own.
    file.streamMode = 0;
    EXPECT_EQ(1, loader->Dispatch(&file));
    EXPECT_EQ(1, yaktest::CountLog(25, "[YAKLoader::ScanFileW::FileMode] span:"));

    EngineControl("scan_delay_ms", 350);
    std::thread scan([&] { loader->Dispatch(&file); });
    // Without this wait the unload could begin before the scan, which would then be refused, and
    // no waiting line would appear.
    ASSERT_TRUE(yaktest::WaitFor([] { return EngineControl("active") == 1; }));
    yaktest::ClearLog();
    EXPECT_EQ(0, loader->UnloadVirusLibrary());
    scan.join();
    // A lower bound, because the number of waiting lines depends on how much of the 350 ms scan is
    // left when the unload begins.
    EXPECT_GE(yaktest::CountLog(25, "yak等待卸载中..."), 2) << yaktest::DumpLog();
    EXPECT_TRUE(loader->ReloadVirusLibrary());
    loader->Release();
}

}  // namespace
