// The engine loader against the stand-in engine, through the real loading
// path: module ids from the SDK root's modules.ini, the safe loader, the
// engine's entry and interfaces.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "YakSupport.h"
#include "enginescan/YAKLoader.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ModuleServices.h"
#include "foundation/ZvText.h"
#include "support/TestText.h"

namespace {

using yaktest::CountLog;
using yaktest::EngineControl;
using zvtest::Wide;

std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// A fresh loader per test, the engine's knobs and records cleared.
class YakLoader : public ::testing::Test {
protected:
    // The old singleton is destroyed before GetInstance, so the pointer taken here belongs to this
    // test and no user count or setting leaks in from an earlier one. The log is cleared last,
    // because tests count lines exactly and setup may write some.
    void SetUp() override {
        ASSERT_NE(nullptr, yaktest::Engine::Get().control);
        Base::single_instance<CYAKLoader>::Destroy();
        EngineControl("reset");
        loader = CYAKLoader::GetInstance();
        CPublicHelper::Instance()->Initial(nullptr);
        yaktest::ClearLog();
    }
    void TearDown() override {
        while (loader->IsLoaded()) loader->Release();
        Base::single_instance<CYAKLoader>::Destroy();
        EngineControl("reset");
    }
    // The meaning of `number` depends on `what`: for "option_times", "option_type" and
    // "option_value" it is the engine's option number, as listed in OptionTable.
    long Option(const char* what, long number) { return EngineControl(what, number); }

    // Belongs to the singleton, not to the fixture: valid from SetUp until TearDown destroys the
    // instance, so it must not be deleted here.
    CYAKLoader* loader = nullptr;
    const std::string engineDir = zvtest::SdkDir() + "/engine";
    const std::string defDir = zvtest::SdkDir() + "/defs";
};

// Builds a loader on top of storage filled with a non-zero pattern. A member the constructor
// forgot would still show 0xAB, where fresh heap or static memory might happen to hold zero and
// hide it.
TEST_F(YakLoader, ZeroFilledStorageReadsTheInitialValues) {
    // A plain byte array is aligned to 1, while placement new needs the alignment of the class.
    alignas(CYAKLoader) unsigned char storage[sizeof(CYAKLoader)];
    std::memset(storage, 0xAB, sizeof(storage));
    auto* fresh = new (storage) CYAKLoader();
    EXPECT_FALSE(fresh->IsLoaded());
    EXPECT_FALSE(fresh->IsUnloading());
    EXPECT_EQ(0u, fresh->ActiveCount());
    EXPECT_EQ(0u, fresh->UserCount());
    EXPECT_EQ(nullptr, fresh->GetLibraryHandle());
    EXPECT_EQ(nullptr, fresh->GetAVUtils());
    EXPECT_FALSE(fresh->HasEngine2());
    const YAKEngineConfig defaults;
    // A comparison of raw bytes, padding included. It matters because the older interface receives
    // this structure as a block, and another test compares that block byte by byte.
    EXPECT_EQ(0, std::memcmp(&defaults, &fresh->GetConfig(), sizeof(defaults)));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&fresh->GetConfig());
    for (size_t i : {0, 1, 2, 3, 4, 8, 9, 10, 11, 20, 21, 22, 23, 42, 47}) EXPECT_EQ(0, bytes[i]) << i;
    // An object made by placement new is not destroyed when its storage goes out of scope, so the
    // destructor is called by hand; delete would be wrong on an array that lives on the stack.
    fresh->~CYAKLoader();
}

TEST_F(YakLoader, LoadWithTheSecondInterfaceSendsOnlyWhatTheHostSet) {
    // Set before Load, so the values are only remembered here. The upper-case key shows that case
    // is ignored: the same setting is written in lower case elsewhere.
    EXPECT_TRUE(loader->SetConfig(L"YAK_SCANLEVELS", L"7"));
    EXPECT_TRUE(loader->SetConfig(L"yak_mpscan", L"1"));  // not kept in the configuration, still sent
    EXPECT_EQ(7u, loader->GetConfig().scanLevels);
    EXPECT_EQ(0, Option("option_times", 2));  // nothing reaches an engine before it is loaded

    ASSERT_TRUE(loader->Load());
    EXPECT_TRUE(loader->IsLoaded());
    EXPECT_TRUE(loader->HasEngine2());
    EXPECT_TRUE(loader->HasProcessEngine());
    EXPECT_TRUE(yaktest::JournalHas("init2 engine=" + engineDir + " defs=" + defDir)) << yaktest::JournalLines().size();
    // The trailing space matters: the journal holds "init2 engine=...", which contains "init" but
    // not "init ", so this matches a call of the older entry alone.
    EXPECT_FALSE(yaktest::JournalHas("init "));
    EXPECT_EQ(Wide(engineDir), loader->GetEngineDirectory());
    EXPECT_EQ(Wide(defDir), loader->GetDefinitionDirectory());
    EXPECT_NE(nullptr, loader->GetAVUtils());

    struct Sent {
        // Options 2 and 14 are the two settings made above. Option 26 is named by no setting in
        // this test, so Load sends it of its own accord.
        long number, type, value;
    } sent[] = {{26, 11, 1}, {2, 22, 7}, {14, 11, 1}};
    for (const Sent& s : sent) {
        EXPECT_EQ(1, Option("option_times", s.number)) << s.number;
        EXPECT_EQ(s.type, Option("option_type", s.number)) << s.number;
        EXPECT_EQ(s.value, Option("option_value", s.number)) << s.number;
    }
    // Settings the host never touched must not be sent, otherwise Load would overwrite the
    // engine's own defaults with the loader's.
    for (long untouched : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 24}) EXPECT_EQ(0, Option("option_times", untouched));
    EXPECT_EQ(7, EngineControl("cfg_levels"));
    EXPECT_EQ(0, CountLog(35, "YAK"));

    // A second user: the engine is not touched again.
    const size_t lines = yaktest::JournalLines().size();
    // The second Load only raises the user count to 2. An unchanged number of journal lines shows
    // that the engine saw no second init and no repeated options.
    EXPECT_TRUE(loader->Load());
    EXPECT_EQ(lines, yaktest::JournalLines().size());
    EXPECT_EQ(2u, loader->UserCount());
}

// With "no_engine2" set there is no way to send single options, so the whole configuration
// structure travels in Init. The knob has to be set before Load, which is when the interface is
// asked for.
TEST_F(YakLoader, LoadWithoutTheSecondInterfaceCarriesTheConfigurationInInit) {
    EngineControl("no_engine2", 1);
    EXPECT_TRUE(loader->SetConfig(L"yak_scanlevels", L"7"));
    EXPECT_TRUE(loader->SetConfig(L"yak_maxpackagesize", L"4096"));
    EXPECT_TRUE(loader->SetConfig(L"yak_unpack", L"0"));
    EXPECT_TRUE(loader->SetConfig(L"yak_mpscan", L"1"));  // kept before Load, but Init cannot carry it
    ASSERT_TRUE(loader->Load());
    EXPECT_FALSE(loader->HasEngine2());
    EXPECT_FALSE(loader->HasProcessEngine());

    // Starts from the defaults and changes just the three fields set above. Since the full
    // structure is compared as hex, a stray change in another field fails the test as well.
    YAKEngineConfig expected;
    expected.scanLevels = 7;
    expected.maxPackageSize = 4096;
    expected.unpack = 0;
    // The older entry is given the signature file itself, reached through "/../defs/" from the
    // engine directory, while Init2 in the previous test gets the definition directory. The text
    // is compared as written, so the ".." must not be resolved.
    EXPECT_TRUE(yaktest::JournalHas("init engine=" + engineDir + " defs=" + engineDir +
                                    "/../defs/zyak.sig config=" + Hex(&expected, sizeof(expected))));
    EXPECT_EQ(7, EngineControl("cfg_levels"));
    EXPECT_EQ(0, EngineControl("cfg_unpack"));
    EXPECT_EQ(1, CountLog(35, "YAK QueryInterface 引擎2 对象失败, 将沿用老接口"));
    EXPECT_EQ(1, CountLog(35, "YAK引擎 SetConfig 动态修改引擎配置失败, yak_mpscan"));
    // Counts calls on the option path. It stays 0 because the settings travelled inside the
    // structure and yak_mpscan, which has no field there, was logged and dropped.
    EXPECT_EQ(0, EngineControl("options"));

    // Loaded: kept fields go through ModifyConfig, the others cannot go anywhere.
    EXPECT_TRUE(loader->SetConfig(L"yak_scanfiles", L"5"));
    EXPECT_EQ(5, EngineControl("cfg_files"));
    for (const wchar_t* key : {L"yak_pe_record_pua", L"yak_pe_heuristic", L"yak_pe_dll_sildloading", L"yak_mpscan"}) {
        // These keys have no place in the configuration structure, so without the second interface
        // SetConfig answers false. With that interface the same four keys answer true in
        // OptionTable.
        EXPECT_FALSE(loader->SetConfig(key, L"1")) << key;
    }
    EngineControl("fail_options", 1);
    yaktest::ClearLog();
    // On this path a refusal by the engine turns into false. On the option path, at the end of
    // OptionTable, a refusal is logged and the answer stays true; callers cannot treat the two
    // alike.
    EXPECT_FALSE(loader->SetConfig(L"yak_scanfiles", L"6"));
    EXPECT_EQ(1, CountLog(35, "YAK引擎 ModifyConfig 动态修改引擎配置失败"));
}

// Checks how text becomes an option. Leading blanks are skipped and reading stops at the first
// non-digit, so " 12abc" gives 12. Rows of type 11 are reduced to 0 or 1, so "2" and "3" are both
// sent as 1.
TEST_F(YakLoader, OptionTable) {
    ASSERT_TRUE(loader->Load());
    // The first two fields go into SetConfig; the last three are what the engine should have
    // recorded for that option number.
    struct Row {
        const wchar_t* key;
        const wchar_t* value;
        long number;
        long type;
        long sent;
    } rows[] = {
        {L"yak_scanlevels", L"7", 2, 22, 7},
        {L"YAK_ScanFiles", L" 12abc", 3, 22, 12},
        {L"yak_maxpackagesize", L"5000000000", 4, 21, 5000000000L},
        {L"yak_useemulatorpe", L"2", 5, 11, 1},
        {L"yak_useemulatorscript", L"0", 6, 11, 0},
        {L"yak_unpack", L"1", 7, 11, 1},
        {L"yak_scanmacro", L"0", 8, 11, 0},
        {L"yak_scanexploit", L"3", 9, 11, 1},
        {L"yak_scanscript", L"0", 10, 11, 0},
        {L"yak_pe_record_pua", L"1", 11, 11, 1},
        {L"yak_pe_heuristic", L"1", 12, 11, 1},
        {L"yak_pe_dll_sildloading", L"0", 13, 11, 0},
        {L"yak_mpscan", L"1", 14, 11, 1},
        {L"yak_maxpdfsize", L"4294967297", 24, 19, 1},  // the low 32 bits
    };
    for (const Row& r : rows) {
        // Cleared for each row so that the single trace line counted below belongs to this row and
        // not to an earlier one.
        yaktest::ClearLog();
        EXPECT_TRUE(loader->SetConfig(r.key, r.value)) << r.number;
        EXPECT_EQ(r.type, Option("option_type", r.number)) << r.number;
        EXPECT_EQ(r.sent, Option("option_value", r.number)) << r.number;
        // The trace repeats key and value as the caller wrote them: "YAK_ScanFiles" keeps its
        // capitals and " 12abc" its blank and letters, although 12 is what gets sent.
        std::string trace =
            "[ZYAKEngine] 设置: Key[ " + WideToLocalNarrow(r.key) + "], value=> " + WideToLocalNarrow(r.value);
        EXPECT_EQ(1, CountLog(30, trace)) << trace;
    }
    const YAKEngineConfig& kept = loader->GetConfig();
    EXPECT_EQ(7u, kept.scanLevels);
    EXPECT_EQ(12u, kept.scanFiles);
    EXPECT_EQ(5000000000ULL, kept.maxPackageSize);
    // 4294967297 is 2^32 + 1, so cutting it to 32 bits leaves 1. The kept value and the value sent
    // agree on that.
    EXPECT_EQ(1u, kept.maxPdfSize);
    EXPECT_EQ(1, kept.useEmulatorPe);
    EXPECT_EQ(0, kept.useEmulatorScript);
    EXPECT_EQ(0, kept.scanMacro);
    EXPECT_EQ(1, kept.scanExploit);

    // Taken before the bad inputs so the count can be compared afterwards: an unknown key, text
    // without digits, a negative number, a number too large, an empty value and null pointers must
    // each be turned down before the engine is called.
    const long before = EngineControl("options");
    for (const auto& bad :
         std::vector<std::pair<const wchar_t*, const wchar_t*>>{{L"yak_unknown", L"1"},
                                                                {L"yak_scanlevels", L"abc"},
                                                                {L"yak_scanlevels", L"-3"},
                                                                {L"yak_scanfiles", L"99999999999999999999999"},
                                                                {L"yak_scanfiles", L""}}) {
        EXPECT_FALSE(loader->SetConfig(bad.first, bad.second));
    }
    EXPECT_FALSE(loader->SetConfig(nullptr, L"1"));
    EXPECT_FALSE(loader->SetConfig(L"yak_scanlevels", nullptr));
    EXPECT_EQ(before, EngineControl("options"));
    // Still the 7 from the first row: the failed attempts with "abc", "-3" and null left the kept
    // configuration alone too.
    EXPECT_EQ(7u, loader->GetConfig().scanLevels);

    // A refusal of the engine is logged; the option still answers true.
    EngineControl("refuse_option", 3);
    yaktest::ClearLog();
    EXPECT_TRUE(loader->SetConfig(L"yak_scanfiles", L"9"));
    EXPECT_EQ(1, CountLog(35, "YAK引擎 SetConfig 动态修改引擎配置失败, yak_scanfiles"));
}

// A setting made before Load is replayed while Load runs, so the knob is set first. A refused
// replay costs one log line and one option; it does not undo the load.
TEST_F(YakLoader, RefusedReplayIsLoggedAndLoadSucceeds) {
    EXPECT_TRUE(loader->SetConfig(L"yak_scanfiles", L"5"));
    EngineControl("refuse_option", 3);
    ASSERT_TRUE(loader->Load());
    EXPECT_EQ(1, CountLog(35, "YAK引擎 SetConfig 动态修改引擎配置失败, yak_scanfiles"));
    EXPECT_TRUE(yaktest::JournalHas("option 3 type=22 value=5 refused"));
}

// Breaks Load at object creation and at initialisation, and checks that each failure leaves no
// library handle and one log line. The same loader is reused for all rows, so each row also starts
// from what the previous failure left behind.
TEST_F(YakLoader, FailingLoadStepsLogAndStayUnloaded) {
    const std::string dirText = "EnginePath=[" + engineDir + "]";
    struct Case {
        const char* knob;
        long value;
        bool noEngine2;
        std::string line;
    } cases[] = {
        {"fail_create", 1, false, "YAK引擎 CreateEngineObject 创建对象失败"},
        {"fail_create", 2, false, "YAK引擎 CreateEngineObject 创建对象失败"},
        {"fail_init", 1, false, "YAK引擎 Init2 初始化失败，" + dirText},
        {"fail_init", 1, true, "YAK引擎 Init 初始化失败，" + dirText},
    };
    for (const Case& c : cases) {
        // Without this, "fail_create" from the second row would still be set in the third, and
        // Load would stop before reaching Init2.
        EngineControl("reset");
        EngineControl(c.knob, c.value);
        if (c.noEngine2) EngineControl("no_engine2", 1);
        yaktest::ClearLog();
        EXPECT_FALSE(loader->Load()) << c.line;
        EXPECT_FALSE(loader->IsLoaded());
        EXPECT_EQ(nullptr, loader->GetLibraryHandle());
        EXPECT_EQ(1, CountLog(35, c.line)) << yaktest::DumpLog();
        YAKScanRequest request;
        request.kind = YAK_REQ_STREAM;
        // A loader that failed to load refuses requests with 0, the same answer an unloaded one
        // gives.
        EXPECT_EQ(0, loader->Dispatch(&request));
    }
    EngineControl("reset");
    EXPECT_TRUE(loader->Load());  // a later Load replaces what the failed one held
}

TEST_F(YakLoader, NoProcessEngineIsLoggedAndLoadGoesOn) {
    EngineControl("no_process_engine", 1);
    ASSERT_TRUE(loader->Load());
    EXPECT_FALSE(loader->HasProcessEngine());
    EXPECT_EQ(1, CountLog(35, "yak queryinterface processengine failed"));
    // A real stream and callback are supplied so that the 0 below can come only from the absent
    // process engine and not from an incomplete request.
    auto stream = CYAKLoader::StreamByFile(Wide(zvtest::SdkDir() + "/zvscan.cfg").c_str(), true);
    ASSERT_TRUE(stream);
    yaktest::CountingCallBack callback;
    YAKScanRequest request;
    request.kind = YAK_REQ_PROCESS;
    request.stream = stream.get();
    request.callback = &callback;
    EXPECT_EQ(0, loader->Dispatch(&request));
}

// Starts each test with the engine loaded and one user, so a single Release unloads it. The sample
// holds a signature that is reported but not repaired; the other file holds none.
class YakRequests : public YakLoader {
protected:
    void SetUp() override {
        // Has to come first: it creates the loader and clears the engine, and Load then runs on
        // that state.
        YakLoader::SetUp();
        ASSERT_TRUE(loader->Load());
        sample = dir.Path() + "/sample.bin";
        zvtest::WriteFile(sample, "head ZV-TEST-REPORT-ONLY tail");
        clean = dir.Path() + "/clean.bin";
        zvtest::WriteFile(clean, "nothing here");
    }
    // Answers what Dispatch answers: 1 when the engine was called, 0 when the request was refused.
    // A 1 says nothing about a detection; that shows in the callback. The request holds a plain
    // pointer to the stream, which the local `stream` keeps alive until Dispatch returns.
    uint8_t Run(uint32_t kind, const std::string& path, ICallBack* callback, uint32_t fileType = 0) {
        auto stream = CYAKLoader::StreamByFile(Wide(path).c_str(), true);
        YAKScanRequest request;
        request.kind = kind;
        request.stream = stream.get();
        request.callback = callback;
        request.fileType = fileType;
        return loader->Dispatch(&request);
    }
    zvtest::TempDir dir;
    std::string sample;
    std::string clean;
};

TEST_F(YakRequests, EachKindReachesItsEngineCall) {
    struct Case {
        uint32_t kind;
        const char* journal;
    } cases[] = {{YAK_REQ_STREAM, "scan stream2 "},
                 {YAK_REQ_PROCESS_MODULES, "scan modules "},
                 {YAK_REQ_PROCESS, "scan process "}};
    for (const Case& c : cases) {
        // Clears the journal as well, so a line written for the previous kind cannot satisfy the
        // check for this one. "scan stream2 " also tells the second interface's call from the
        // older "scan stream ".
        EngineControl("reset");
        yaktest::CountingCallBack callback;
        EXPECT_EQ(1, Run(c.kind, sample, &callback)) << c.kind;
        EXPECT_EQ(1, callback.found) << c.kind;
        EXPECT_EQ("Zv.Test.ReportOnly", callback.lastName);
        EXPECT_TRUE(yaktest::JournalHas(c.journal)) << c.journal;
    }

    yaktest::CountingCallBack callback;
    // The request stores only the pointer from c_str(), so the wide string must live until
    // Dispatch has returned.
    const std::wstring path = Wide(sample);
    YAKScanRequest file;
    file.kind = YAK_REQ_FILE;
    file.path = path.c_str();
    file.callback = &callback;
    EXPECT_EQ(1, loader->Dispatch(&file));
    EXPECT_EQ(1, callback.found);

    const std::string bytes = "xx ZV-TEST-IDENTIFY yy";
    YAKScanRequest memory;
    memory.kind = YAK_REQ_MEMORY;
    memory.memoryBuffer = bytes.data();
    memory.memorySize = bytes.size();
    memory.callback = &callback;
    EXPECT_EQ(1, loader->Dispatch(&memory));
    EXPECT_EQ(2, callback.found);
    // The value has its top bit set and arrives as a signed 32-bit number, -2147483647. The cast
    // puts both sides into the same type.
    EXPECT_EQ(static_cast<int32_t>(0x80000001u), callback.lastInfo);

    YAKScanRequest other;
    other.kind = 6;
    other.callback = &callback;
    EXPECT_EQ(0, loader->Dispatch(&other));
    EXPECT_EQ(0, loader->Dispatch(nullptr));
    // Back at 0 after successful and refused requests alike. A request that kept its count would
    // make a later unload wait for a scan that is not running.
    EXPECT_EQ(0u, loader->ActiveCount());
}

TEST_F(YakRequests, TypedScanReportsThroughTheCallbackWithATerminatedName) {
    yaktest::CountingCallBack callback;
    EXPECT_EQ(1, Run(YAK_REQ_TYPED, sample, &callback, 3));
    EXPECT_EQ(1, callback.found);
    EXPECT_EQ("Zv.Test.ReportOnly", callback.lastName);
    EXPECT_EQ(3u, callback.lastType);
    EXPECT_EQ(1004u, callback.lastId);
    EXPECT_EQ(3, callback.lastInfo);

    EXPECT_EQ(1, Run(YAK_REQ_TYPED, clean, &callback, 3));  // the engine was called; nothing to report
    // Still 1 from the first scan: a clean file answers 1 but does not reach the callback.
    EXPECT_EQ(1, callback.found);

    EngineControl("unterminated_name", 1);
    EXPECT_EQ(1, Run(YAK_REQ_TYPED, sample, &callback, 3));
    EXPECT_EQ(2, callback.found);
    // The knob makes the engine return a name without an end mark. The callback then gets 127
    // characters instead of text that runs on past the buffer.
    EXPECT_EQ(127u, callback.lastName.size());

    // A typed scan reports through the callback, so without one it is refused.
    EXPECT_EQ(0, Run(YAK_REQ_TYPED, sample, nullptr, 3));
}

TEST_F(YakRequests, KindsWithoutTheirConditionAreRefused) {
    yaktest::CountingCallBack callback;
    YAKScanRequest noStream;
    noStream.kind = YAK_REQ_PROCESS;
    noStream.callback = &callback;
    EXPECT_EQ(0, loader->Dispatch(&noStream));

    // Drops the only user. Stream and typed requests are refused from here on, while the two
    // process kinds still answer 1.
    loader->Release();
    EXPECT_EQ(0, Run(YAK_REQ_STREAM, sample, &callback));
    EXPECT_EQ(0, Run(YAK_REQ_TYPED, sample, &callback));
    // The process engine stays until the loader goes.
    EXPECT_EQ(1, Run(YAK_REQ_PROCESS, sample, &callback));
    EXPECT_EQ(1, Run(YAK_REQ_PROCESS_MODULES, sample, &callback));
}

TEST_F(YakRequests, TypedScanNeedsTheSecondInterface) {
    // The second interface is looked up during Load, so the fixture's load is undone first and
    // repeated with the knob set.
    loader->Release();
    EngineControl("no_engine2", 1);
    ASSERT_TRUE(loader->Load());
    yaktest::CountingCallBack callback;
    EXPECT_EQ(0, Run(YAK_REQ_TYPED, sample, &callback, 3));
    EXPECT_EQ(1, Run(YAK_REQ_STREAM, sample, &callback));
    EXPECT_TRUE(yaktest::JournalHas("scan stream "));
}

TEST_F(YakRequests, FileThatCannotBeOpenedLogsBothLines) {
    yaktest::CountingCallBack callback;
    const std::wstring missing = Wide(dir.Path() + "/missing.bin");
    YAKScanRequest file;
    file.kind = YAK_REQ_FILE;
    file.path = missing.c_str();
    file.callback = &callback;
    yaktest::ClearLog();
    EXPECT_EQ(0, loader->Dispatch(&file));
    const std::string narrow = dir.Path() + "/missing.bin";
    // One line comes from opening the stream, the other from the file scan that needed it; both
    // name the path. A null path, below, gives no stream either.
    EXPECT_EQ(1, CountLog(35, "YAK引擎 StreamByFile 失败," + narrow));
    EXPECT_EQ(1, CountLog(35, "YAKLoader::ScanFileW_Stream_Faild :" + narrow));
    EXPECT_EQ(nullptr, CYAKLoader::StreamByFile(nullptr, true));
}

TEST_F(YakRequests, UnloadWaitsForRunningScansAndRefusesNewOnes) {
    constexpr int kThreads = 10;
    // Long enough for ten scans to be inside the engine together when the unload is called.
    EngineControl("scan_delay_ms", 300);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    // Starts at -1 so a thread that never finished differs from both answers, 0 and 1. Each thread
    // writes its own slot, so no lock is needed.
    std::vector<int> results(kThreads, -1);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            yaktest::CountingCallBack callback;
            results[t] = Run(YAK_REQ_STREAM, sample, &callback);
            ++done;
        });
    }
    // Unloading earlier would refuse the threads that had not reached the engine yet, and their
    // result would be 0 instead of 1.
    ASSERT_TRUE(yaktest::WaitFor([] { return EngineControl("active") == kThreads; }));
    const auto start = std::chrono::steady_clock::now();
    yaktest::ClearLog();
    EXPECT_EQ(0, loader->UnloadVirusLibrary());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, EngineControl("active"));
    EXPECT_EQ(0u, loader->ActiveCount());
    // The scans take 300 ms and are already running, so the unload waits for what is left. The
    // bound of 100 ms leaves room for slow thread starts but still fails an unload that returns at
    // once.
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // The mark stays up after the unload has returned. It is what turns away the three scans
    // below, and ReloadVirusLibrary takes it down.
    EXPECT_TRUE(loader->IsUnloading());
    EXPECT_EQ(1, CountLog(30, "yak病毒库卸载"));
    for (auto& thread : threads) thread.join();
    for (int r : results) EXPECT_EQ(1, r);
    EXPECT_EQ(kThreads, EngineControl("peak"));

    yaktest::ClearLog();
    EngineControl("scan_delay_ms", 0);
    for (int i = 0; i < 3; ++i) {
        yaktest::CountingCallBack callback;
        EXPECT_EQ(0, Run(YAK_REQ_STREAM, sample, &callback));
        EXPECT_EQ(0, callback.found);
    }
    EXPECT_EQ(3, CountLog(35, "yak病毒库卸载中，不能进行扫描"));

    EXPECT_TRUE(loader->ReloadVirusLibrary());
    EXPECT_FALSE(loader->IsUnloading());
    EXPECT_EQ(1, CountLog(30, "yak病毒库重新加载完成"));
    yaktest::CountingCallBack callback;
    EXPECT_EQ(1, Run(YAK_REQ_STREAM, sample, &callback));

    const std::vector<std::string> journal = yaktest::JournalLines();
    bool between = false;
    int scansBetween = 0;
    for (const std::string& line : journal) {
        if (line == "unload") between = true;
        if (line == "reload") between = false;
        // rfind with position 0 matches only at the start of the line, so this counts scans
        // journalled after "unload" and before the next "reload".
        if (between && line.rfind("scan", 0) == 0) ++scansBetween;
    }
    EXPECT_EQ(0, scansBetween);
    EXPECT_EQ(0, EngineControl("violations"));
}

TEST_F(YakRequests, UnloadAndReloadOutsideTheLoadedState) {
    EngineControl("fail_reload", 1);
    EXPECT_EQ(0, loader->UnloadVirusLibrary());
    // The reload fails, yet the unloading mark must come down; if it stayed, later scans would be
    // refused for good.
    EXPECT_FALSE(loader->ReloadVirusLibrary());
    EXPECT_FALSE(loader->IsUnloading());  // cleared whatever the reload answered

    loader->Release();
    // With no engine loaded the unload answers -1 and must not raise the mark, since no reload
    // would follow to clear it.
    EXPECT_EQ(-1, loader->UnloadVirusLibrary());
    EXPECT_FALSE(loader->IsUnloading());
    EXPECT_FALSE(loader->ReloadVirusLibrary());
}

TEST_F(YakRequests, LastReleaseWaitsForRunningScansEvenWithoutTheSleepService) {
    using Control = long (*)(const char*, long);
    auto zorbase = zvtest::SdkControl<Control>("libzorbase.so", "zvsdk_zorbase_control");
    ASSERT_NE(nullptr, zorbase);
    zorbase("sleep_fails", 1);    // the wait must sleep on its own, not spin
    // Together with the Load in SetUp this makes two users, so the first Release below must return
    // while the scan runs on, and the second must block until it ends.
    ASSERT_TRUE(loader->Load());  // a second user
    EngineControl("scan_delay_ms", 300);
    std::atomic<int> result{-1};
    std::thread scan([&] {
        yaktest::CountingCallBack callback;
        result = Run(YAK_REQ_STREAM, sample, &callback);
    });
    ASSERT_TRUE(yaktest::WaitFor([] { return EngineControl("active") == 1; }));
    loader->Release();  // the first user goes; the engine stays
    EXPECT_TRUE(loader->IsLoaded());
    EXPECT_EQ(1, EngineControl("active"));
    loader->Release();  // the last one waits for the scan
    EXPECT_FALSE(loader->IsLoaded());
    EXPECT_EQ(0, EngineControl("active"));
    scan.join();
    // The knob belongs to the library and not to the engine, so "reset" does not undo it; left on,
    // it would affect later tests.
    zorbase("sleep_fails", 0);
    EXPECT_EQ(1, result.load());
    EXPECT_FALSE(loader->IsUnloading());
    EXPECT_EQ(0, EngineControl("violations"));
}

TEST_F(YakLoader, HighThreatRuleSettingsBecomeOptions) {
    ASSERT_TRUE(loader->Load());
    yaktest::ClearLog();
    loader->InitHighThreatRule(Wide(zvtest::SdkDir() + "/highthreat.rules").c_str());
    // "yak_settings" of the fixture is 5,abc,12: option = value = the number.
    EXPECT_EQ(22, Option("option_type", 5));
    EXPECT_EQ(5, Option("option_value", 5));
    EXPECT_EQ(22, Option("option_type", 12));
    EXPECT_EQ(12, Option("option_value", 12));
    EXPECT_EQ(0, yaktest::CountLog(35, ""));

    EngineControl("refuse_option", 12);
    loader->InitHighThreatRule(Wide(zvtest::SdkDir() + "/highthreat.rules").c_str());
    EXPECT_EQ(1, CountLog(35, "yak 动态设置配置失败[12],value[12]"));

    yaktest::ClearLog();
    loader->InitHighThreatRule(L"/nonexistent/rules");
    EXPECT_EQ(1, CountLog(35, "初始化HighThreatRule失败"));
}

TEST_F(YakLoader, HighThreatRuleWithoutEngine2SendsNothing) {
    EngineControl("no_engine2", 1);
    ASSERT_TRUE(loader->Load());
    loader->InitHighThreatRule(Wide(zvtest::SdkDir() + "/highthreat.rules").c_str());
    // Rule settings exist only as single options, so without the second interface there is no way
    // to send them.
    EXPECT_EQ(0, EngineControl("options"));
}

TEST_F(YakLoader, MissingAVUtilsIsLogged) {
    using Control = long (*)(const char*, long);
    ASSERT_TRUE(loader->Load());
    auto avutils = zvtest::SdkControl<Control>("modules/libavutils.so", "zvsdk_avutils_control");
    ASSERT_NE(nullptr, avutils);
    // AVUtils is fetched during Load, so the loader is released and loaded again for the knob to
    // matter. It is switched off right after that Load because it outlives this test.
    loader->Release();
    avutils("missing", 1);
    ASSERT_TRUE(loader->Load());
    avutils("missing", 0);
    EXPECT_EQ(nullptr, loader->GetAVUtils());
    yaktest::ClearLog();
    loader->InitHighThreatRule(L"");
    EXPECT_EQ(1, CountLog(35, "高威胁接口创建失败"));
}

TEST_F(YakLoader, ForceUnloadClosesOnlyItsOwnReferences) {
    ASSERT_TRUE(loader->Load());  // the base and AVUtils modules are loaded now
    const std::string modules = zvtest::SdkDir() + "/modules";
    const std::string notLoaded = modules + "/libcloudservice.so";
    // With RTLD_NOLOAD, dlopen only asks: it returns null for a library not in the process and
    // does not load it. The same question is repeated after the call to show that the walk over
    // the directory loaded nothing.
    ASSERT_EQ(nullptr, dlopen(notLoaded.c_str(), RTLD_LAZY | RTLD_NOLOAD));
    const size_t registered = Base::OpenLibraryCount();
    yaktest::ClearLog();
    CYAKLoader::ForceUnloadDirectory(Wide(modules));
    EXPECT_EQ(registered, Base::OpenLibraryCount());
    EXPECT_EQ(nullptr, dlopen(notLoaded.c_str(), RTLD_LAZY | RTLD_NOLOAD));
    for (const char* name : {"/libbase.so", "/libavutils.so"}) {
        void* still = dlopen((modules + name).c_str(), RTLD_LAZY | RTLD_NOLOAD);
        EXPECT_NE(nullptr, still) << name;
        // When the library is present, RTLD_NOLOAD still adds a reference, which has to be given
        // back or the count would grow with each check.
        if (still != nullptr) dlclose(still);
    }
    EXPECT_EQ(1, CountLog(35, "dylib[libbase.so],refCnt over [0x1]"));

    // The engine's own directory holds only the engine, which is passed over.
    yaktest::ClearLog();
    loader->ForceUnloadLibraries();
    EXPECT_EQ(0, CountLog(35, "dylib["));
}

// The ids have gaps, and one outside the table gives "unk" and never null. That holds for 48, just
// past the last name, and for 0xFFFFFFFF.
TEST(YakPackerName, Table) {
    struct Case {
        uint32_t id;
        const char* name;
    } cases[] = {{0, "upx"},         {1, "upx30"},     {4, "aspack2x"}, {5, "pecompact1x"},  {7, "pecompact2x"},
                 {11, "upack"},      {18, "nspack"},   {19, "mew11"},   {21, "asprotect2x"}, {23, "upx30_64"},
                 {25, "mpress"},     {26, "mpress64"}, {30, "themida"}, {32, "hasp"},        {36, "petite22"},
                 {38, "petite23"},   {39, "petite24"}, {44, "packman"}, {47, "fsg20"},       {48, "unk"},
                 {0xFFFFFFFF, "unk"}};
    for (const Case& c : cases) EXPECT_STREQ(c.name, CYAKLoader::PackerName(c.id)) << c.id;
}

}  // namespace
