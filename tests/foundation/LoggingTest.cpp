// The log: "zvlog.dat" settings (each case in a fresh process), the level
// streams, and the lines as the stand-in log service of "module.base" got them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/Logging.h"
#include "foundation/MemoryPool.h"
#include "foundation/ModuleServices.h"
#include "support/TestSupport.h"

namespace {

using Control = long (*)(const char*, long);
using LineReader = long (*)(long, char*, long);

// exitCode stays at -1 until RunProbe fills it in, so a result that was never filled cannot pass
// for a clean exit with 0.
struct ProbeResult {
    int exitCode = -1;
    std::string output;
    // The appended newline pins the end of the line, so "threshold25=2" does not match
    // "threshold25=25"; the beginning is not pinned. A text of several lines works too, which
    // Thresholds relies on.
    bool Has(const std::string& line) const { return output.find(line + "\n") != std::string::npos; }
};

// Runs the probe with a log directory of its own; zvlog.dat holds `settings`
// unless it is null.
ProbeResult RunProbe(const char* settings, const std::string& mode = "lines") {
    zvtest::TempDir dir;
    ::mkdir((dir.Path() + "/log").c_str(), 0755);
    // The settings file goes beside the log directory, not into it: the probe is given <dir>/log
    // and the settings lie in <dir>/zvlog.dat.
    if (settings != nullptr) zvtest::WriteFile(dir.Path() + "/zvlog.dat", settings);
    // The variable is set within the command, so it reaches this one child and leaves the
    // environment of the test process alone.
    const zvtest::CommandResult r =
        zvtest::RunCommand("ZVSDK_BASE_LOG_DIR='" + dir.Path() + "/log' " + ZVTEST_LOG_PROBE + " " + mode);
    return ProbeResult{r.exitCode, r.output};
}

// Builds the three lines in the order the probe prints them, without a final newline because Has
// appends it. One search thus also checks that all three streams share the threshold: 25 gives
// threshold25=25, threshold30=25 and threshold35=25.
std::string Thresholds(int t) {
    const std::string v = std::to_string(t);
    return "threshold25=" + v + "\nthreshold30=" + v + "\nthreshold35=" + v;
}

// One settings text with the threshold and the debug view flag the probe has to print for it. 30
// and false are the values that stand when the text sets nothing.
struct SettingsCase {
    const char* name;
    std::string content;  // empty text: no settings file at all
    int threshold;
    bool debugView;
};

TEST(LogSettings, ThresholdsFromZvlogDat) {
    // The 10 characters of the key and "=", 2 digits and 242 spaces make 254. The case with one
    // more space has 255: its 25 still counts, but reading stops there and the debug view stays
    // off.
    const std::string longValue = "25" + std::string(242, ' ');  // "log_level=" + this = 254 characters
    // The module key beats the plain one in either order, and of two module keys the later wins.
    // In the CRLF case the carriage return does no harm behind 25, but keeps the 1 from switching
    // the debug view on.
    const std::vector<SettingsCase> cases = {
        {"no file", "", 30, false},
        {"log_level 25", "log_level=25\n", 25, false},
        {"log_level 40 drops everything", "log_level=40\n", 40, false},
        {"module key first", "module.ZvScanEngBase_log_level=35\nlog_level=25\n", 35, false},
        {"module key last", "log_level=25\nmodule.ZvScanEngBase_log_level=35\n", 35, false},
        {"last module key wins", "module.ZvScanEngBase_log_level=25\nmodule.ZvScanEngBase_log_level=35\n", 35, false},
        {"space before = is another key", "log_level =25\n", 30, false},
        {"empty line ends the file", "log_to_debugview=1\n\nlog_level=25\n", 30, true},
        {"leading empty line", "\nlog_level=25\n", 30, false},
        {"value without digits", "log_level=abc\n", 0, false},
        {"no final newline", "log_level=25", 25, false},
        {"CRLF", "log_level=25\r\nlog_to_debugview=1\r\n", 25, false},
        {"line of 254 characters", "log_level=" + longValue + "\nlog_to_debugview=1\n", 25, true},
        {"longer line stops reading", "log_level=" + longValue + " \nlog_to_debugview=1\n", 25, false},
        {"unknown keys skipped", "other=1\nnoequals\nlog_level=35\n", 35, false},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty content becomes a null pointer, so that case runs without a zvlog.dat instead of
        // with an empty one.
        const ProbeResult r = RunProbe(c.content.empty() ? nullptr : c.content.c_str());
        ASSERT_EQ(0, r.exitCode) << r.output;
        EXPECT_TRUE(r.Has(Thresholds(c.threshold))) << r.output;
        EXPECT_TRUE(r.Has(std::string("debugview=") + (c.debugView ? "1" : "0"))) << r.output;
        // Lines reach the service at their own level exactly when it passes.
        EXPECT_EQ(c.threshold <= 25, r.Has("line=25:debug line 1")) << r.output;
        EXPECT_EQ(c.threshold <= 30, r.Has("line=30:info line 2")) << r.output;
        EXPECT_EQ(c.threshold <= 35, r.Has("line=35:error line 3")) << r.output;
        // The value "abc" gives threshold 0 and takes this branch as well, expecting set_level=0.
        // Only 40 lies above the 35 of the ERROR line, so that no line is left to make a logger.
        if (c.threshold <= 35) {
            // The first submitted line made the logger with its threshold.
            EXPECT_TRUE(r.Has("set_level=" + std::to_string(c.threshold))) << r.output;
            EXPECT_TRUE(r.Has(std::string("option3=") + (c.threshold <= 25 ? "524288000" : "0"))) << r.output;
        } else {
            EXPECT_TRUE(r.Has("set_level=-1")) << r.output;  // no line, no logger
        }
    }
}

// The probe takes the directory name away before its first line, so the 25 in the file is not
// found and 30 stays. The DEBUG line is then dropped, as 25 is below 30.
TEST(LogSettings, NullLogDirectoryKeepsThresholds) {
    const ProbeResult r = RunProbe("log_level=25\n", "nulldir");
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_TRUE(r.Has(Thresholds(30))) << r.output;
    EXPECT_FALSE(r.Has("line=25:debug line 1")) << r.output;
}


// Threads whose first lines race the one-time settings load all get the file's threshold: none may see the
// default while another thread is still reading the file. Several processes, since each loads only once.
TEST(LogSettings, FirstLinesRacingTheLoadGetTheFileThreshold) {
    for (int run = 0; run < 30; ++run) {
        const ProbeResult r = RunProbe("log_level=25\n", "racing");
        ASSERT_EQ(0, r.exitCode) << r.output;
        // Threads finish in any order, so each text is looked for by itself. A thread that saw the
        // default of 30 would drop its DEBUG line, and that line would be missing here. The
        // newline in Has keeps "racing 1" apart from "racing 10".
        for (int t = 0; t < 16; ++t) EXPECT_TRUE(r.Has("line=25:racing " + std::to_string(t))) << r.output;
    }
}
// A load that fails must not count as the one load of the process. The first line passes at the
// default of 30 and the threshold read after it is still 30; once the base utility is back, the
// next line brings in the 25. An INFO line passes at both thresholds, so both texts arrive.
TEST(LogSettings, MissingBaseUtilityIsTriedAgain) {
    const ProbeResult r = RunProbe("log_level=25\n", "retry");
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_TRUE(r.Has("threshold_before=30")) << r.output;
    EXPECT_TRUE(r.Has("threshold30=25")) << r.output;
    EXPECT_TRUE(r.Has("line=30:info while missing")) << r.output;
    EXPECT_TRUE(r.Has("line=30:info after")) << r.output;
}

// In-process lines against the SDK root's own zvlog.dat (threshold 30).
class LogLines : public ::testing::Test {
protected:
    // The module object comes first, because making it loads the library whose control functions
    // are looked up next. log_clear drops the lines of earlier tests, which share the process and
    // its log service.
    void SetUp() override {
        CModuleObjectCreator base(L"module.base");
        ASSERT_TRUE(base.IsValid());
        m_control = zvtest::SdkControl<Control>("modules/libbase.so", "zvsdk_base_control");
        m_line = zvtest::SdkControl<LineReader>("modules/libbase.so", "zvsdk_base_log_line");
        ASSERT_NE(nullptr, m_control);
        ASSERT_NE(nullptr, m_line);
        m_control("log_clear", 0);
    }
    // Runs even when a test stopped at a failed ASSERT, so missing objects do not carry over into
    // the next test.
    void TearDown() override { m_control("missing", 0); }

    // Copies the kept lines as pairs of level and UTF-8 text, in the service's order. The count is
    // taken once before the loop, so writing threads have to be joined before the call.
    std::vector<std::pair<long, std::string>> Lines() {
        std::vector<std::pair<long, std::string>> lines;
        const long count = m_control("log_count", 0);
        for (long i = 0; i < count; ++i) {
            char text[1024];
            const long level = m_line(i, text, sizeof(text));
            lines.emplace_back(level, text);
        }
        return lines;
    }

    Control m_control = nullptr;
    LineReader m_line = nullptr;
};

// Each temporary stream is one line with its own format state. true prints as 1 until boolalpha;
// std::hex stays in force, so 0x1F becomes 1f, while Logger::Hex formats just its own value and
// the 10 after a0b stays decimal. The bytes E4 B8 AD are 中 in UTF-8.
TEST_F(LogLines, ExactTextsAndLevels) {
    Base::CLogStream<Logger::LOG_LEVEL_DEBUG>() << L"调试 " << 1;
    Base::CLogStream<Logger::LOG_LEVEL_INFO>()
        << L"[CloudEngine] 初始化云规则接口成功 " << 42u << L' ' << true << L' ' << std::boolalpha << true;
    Base::CLogStream<Logger::LOG_LEVEL_ERROR>() << L"失败 zor.error = 0x" << std::hex << E_NOINTERFACE << L" " << 0x1F;
    Base::CLogStream<Logger::LOG_LEVEL_ERROR>() << L"zor.errorcode = 0x" << Logger::Hex(0x00000A0B) << L" " << 10;
    Base::CLogStream<Logger::LOG_LEVEL_INFO>() << std::string("utf-8 \xE4\xB8\xAD") << L" " << -5L;

    const std::vector<std::pair<long, std::string>> expected = {
        {30, "[CloudEngine] 初始化云规则接口成功 42 1 true"},
        {35, "失败 zor.error = 0x80004002 1f"},
        {35, "zor.errorcode = 0xa0b 10"},
        {30, "utf-8 中 -5"},
    };
    EXPECT_EQ(expected, Lines());
    // The DEBUG line at 25 is below the threshold of 30 and does not get as far as the service.
    EXPECT_EQ(0, m_control("log_level_count", 25));
    EXPECT_EQ(2, m_control("log_level_count", 30));
    EXPECT_EQ(2, m_control("log_level_count", 35));
    EXPECT_EQ(L"80004002", Logger::HexText(E_NOINTERFACE));
}

// A null wide pointer is undefined behaviour for a standard stream; here it prints as (null) and
// the rest of the line follows. The typed variable is needed to reach the overload for const
// wchar_t*.
TEST_F(LogLines, NullTextKeepsTheLineAndEmptyLinesAreNotSubmitted) {
    const wchar_t* none = nullptr;
    Base::CLogStream<Logger::LOG_LEVEL_INFO>() << L"a " << none << L" b";
    { Base::CLogStream<Logger::LOG_LEVEL_INFO> empty; }
    Base::CLogStream<Logger::LOG_LEVEL_DEBUG>() << L"dropped " << 7 << std::endl;
    // The do-nothing stream has to accept the same values and manipulators as a level stream, and
    // none of it may turn up in Lines().
    __DoNothingStreamObj::GetInstance() << L"nothing" << 5 << std::hex << nullptr;
    const std::vector<std::pair<long, std::string>> expected = {{30, "a (null) b"}};
    EXPECT_EQ(expected, Lines());
}

// The failure is reported anew by each call: two rounds, two ERROR lines. The newline at the end
// belongs to the message and is kept by the service.
TEST_F(LogLines, SafeFileLoaderFailureLogsOncePerCall) {
    m_control("missing", 128);
    for (int i = 0; i < 2; ++i) {
        ISafeFileLoaderPtr loader;
        EXPECT_FALSE(loader.LoadFile(L"/etc/hostname"));
    }
    const std::vector<std::pair<long, std::string>> expected = {{35, "获取 ISafeFileLoaderPtr 接口失败\n"},
                                                                {35, "获取 ISafeFileLoaderPtr 接口失败\n"}};
    EXPECT_EQ(expected, Lines());
}

TEST_F(LogLines, ThreadsWriteWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                Base::CLogStream<Logger::LOG_LEVEL_INFO>() << L"thread " << t << L" line " << i;
                Base::CLogStream<Logger::LOG_LEVEL_DEBUG>() << L"never";
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // 8 threads with 200 INFO lines each make 1600; a lost or doubled line changes the count.
    EXPECT_EQ(kThreads * kLines, m_control("log_level_count", 30));
    EXPECT_EQ(0, m_control("log_level_count", 25));
    for (const auto& [level, text] : Lines()) {
        EXPECT_EQ(30, level);
        // With position 0, rfind tries only the start of the text, so this means "begins with" and
        // catches a line that starts in the middle of another.
        EXPECT_EQ(0u, text.rfind("thread ", 0)) << text;
    }
}

// With the stand-in's capture off the service takes lines and keeps none;
// switched back on, it keeps them again.
TEST_F(LogLines, CaptureOffKeepsNoLine) {
    // The knob answers its former value: 1 here, because capture was on, and 0 when it is switched
    // back on below.
    EXPECT_EQ(1, m_control("log_capture", 0));
    Base::CLogStream<Logger::LOG_LEVEL_INFO>() << L"not kept " << 1;
    EXPECT_EQ(0, GetGlobalStreamLogger(30)->Write(L"written, not kept", 30));
    EXPECT_EQ(0, m_control("log_total", 0));
    EXPECT_EQ(0, m_control("log_level_count", 30));
    EXPECT_EQ(0, m_control("log_capture", 1));
    Base::CLogStream<Logger::LOG_LEVEL_INFO>() << L"kept " << 2;
    const std::vector<std::pair<long, std::string>> expected = {{30, "kept 2"}};
    EXPECT_EQ(expected, Lines());
}

// A logger gets its service when it is made. The old one therefore has to be destroyed and the
// service taken away before GetGlobalStreamLogger makes the next, and clearing "missing" later
// does not repair a logger that already exists.
TEST_F(LogLines, LoggerWithoutServiceAnswersMinusOne) {
    Base::DestroyAllInstances();
    m_control("missing", 256);
    GlobalStreamLogger* logger = GetGlobalStreamLogger(30);
    EXPECT_FALSE(logger->HasService());
    EXPECT_EQ(-1, logger->Write(L"lost", 30));
    Base::CLogStream<Logger::LOG_LEVEL_ERROR>() << L"also lost";
    EXPECT_TRUE(Lines().empty());
    m_control("missing", 0);
    Base::DestroyAllInstances();  // the next line makes a logger with a service again
    Base::CLogStream<Logger::LOG_LEVEL_ERROR>() << L"kept";
    EXPECT_EQ(1u, Lines().size());
}

// Logging on these paths would recurse into the settings load or the logger.
TEST_F(LogLines, ModuleCreationAndTeardownWriteNoLine) {
    // Begins without any instances, so that the block below goes through first creation and not
    // through objects left by earlier tests.
    Base::DestroyAllInstances();
    {
        CPublicHelper helper;
        EXPECT_EQ(0, helper.Initial(nullptr));
        Base::CSmartPtr<IAVUtils> avutils;
        EXPECT_TRUE(LoadAVUtilsObject(avutils));
        CBapiFile file;
        EXPECT_EQ(-1, file.GetSize());
        ZORBase::memory_pool::Instance();
        CPublicHelper::Instance()->Initial(nullptr);
    }
    Base::DestroyAllInstances();
    // Read after the second teardown, so that a line written while the instances are destroyed
    // would count too.
    EXPECT_EQ(0, m_control("log_total", 0));
}

}  // namespace
