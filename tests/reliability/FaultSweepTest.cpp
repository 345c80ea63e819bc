// Sibling faults through both end-to-end flows: every knob of the stand-ins
// that makes a sibling object missing or a sibling call fail, and the N-th
// memory-pool allocation refused for every N a cloud and an engine scan of
// the sample tree make. For every case: no crash, nothing left alive, no
// verdict invented, and a detection lost only with a failure code or an
// ERROR line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ReliabilityHost.h"

namespace zvreliab {
namespace {

constexpr long kErrorLevel = 35;

// One knob of one stand-in, set for the case and put back afterwards.
struct Fault {
    std::string name;
    long (*control)(const char*, long);
    const char* key;
    long value;
    // Set where the loss is the sibling's own answer or is said below the default log level: why it is allowed.
    const char* quietLoss = nullptr;
};

// What one end-to-end run gave.
struct RunResult {
    bool failureCode = false;  // a create, Initialize, AcquireInstance, PreScan or Scan answer that is a failure
    std::vector<int> found;    // per file: 1 detection, 0 none, -1 not scanned
    long errorLines = 0;
    long live = 0;
    std::string log;  // the library's lines of the run
};

// Loads the product, makes and initialises both scanners, scans the tree through each, gives all back.
RunResult RunOnce(const std::vector<std::string>& files, IConfigNode* config) {
    RunResult r;
    r.found.assign(files.size(), 0);
    void* handle = dlopen(ProductPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        r.failureCode = true;
        return r;
    }
    CreateFn create = reinterpret_cast<CreateFn>(dlsym(handle, "CreateZORObject"));
    for (const GUID* classId : {&CLSID_PLXScanner, &CLSID_YAKScanner}) {
        Base::CSmartPtr<IZvScanner> scanner = MakeScanner(create, *classId, config, 1);
        if (!scanner) {
            r.failureCode = true;
            for (int& f : r.found) f = f == 1 ? 1 : -1;
            continue;
        }
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> batch;
        for (size_t i = 0; i < files.size(); ++i) batch.push_back(MakeFileItem(files[i], static_cast<uint32_t>(i)));
        if (ScanBatch(scanner.Get(), batch) != BatchAnswer::Scanned) r.failureCode = true;
        for (size_t i = 0; i < batch.size(); ++i) {
            if (HasDetection(batch[i].Get())) r.found[i] = 1;
        }
        batch.clear();
        if (FAILED(scanner->Uninitialize())) r.failureCode = true;
        scanner = Base::CSmartPtr<IZvScanner>();
    }
    r.errorLines = BaseControl("log_level_count", kErrorLevel);
    for (const zvtest::LogLine& line : zvtest::LogLines()) {
        r.log += std::to_string(line.level) + " " + line.text + "\n";
    }
    r.live = LiveObjects();
    dlclose(handle);
    return r;
}

class FaultSweep : public ::testing::Test {
protected:
    // The stand-ins stay loaded for the whole sweep, so that their knobs hold while the product comes and goes.
    void SetUp() override {
        for (const char* library : {"modules/libbase.so", "modules/libcloudservice.so", "engine/libengine.so"}) {
            void* h = dlopen((zvtest::SdkDir() + "/" + library).c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(nullptr, h) << dlerror();
            m_held.push_back(h);
        }
        m_files = SampleFiles();
        ASSERT_GE(m_files.size(), 10u);
        m_config = HostConfig();
        ASSERT_TRUE(m_config);
        BaseControl("log_clear");
        m_rest = RunOnce(m_files, m_config.Get());
        ASSERT_FALSE(m_rest.failureCode);
        // Lines of the run at rest (the engine configuration's refused options, for one); a fault must add one.
        ASSERT_EQ(0, m_rest.live);
    }
    void TearDown() override {
        for (void* h : m_held) dlclose(h);
    }

    // One case; false (with the test failed) when it broke a rule.
    bool Check(const Fault& fault) {
        SCOPED_TRACE(fault.name);
        BaseControl("log_clear");
        const long before = fault.control(fault.key, fault.value);
        const RunResult r = RunOnce(m_files, m_config.Get());
        fault.control(fault.key, before > 0 ? before : 0);
        bool ok = true;
        EXPECT_EQ(0, r.live) << "objects left alive: base blocks " << BaseControl("live_blocks") << ", cloud objects "
                             << CloudControl("live_objects") << ", engine objects " << EngineControl("objects")
                             << ", engine streams " << EngineControl("streams_alive");
        ok = ok && r.live == 0;
        bool lost = false;
        std::string lostFiles;
        for (size_t i = 0; i < m_files.size(); ++i) {
            EXPECT_FALSE(r.found[i] == 1 && m_rest.found[i] != 1) << "verdict invented for " << m_files[i];
            ok = ok && !(r.found[i] == 1 && m_rest.found[i] != 1);
            if (m_rest.found[i] == 1 && r.found[i] != 1) {
                lost = true;
                lostFiles += " " + m_files[i].substr(m_files[i].rfind('/') + 1);
            }
        }
        if (lost && fault.quietLoss != nullptr && !r.failureCode && r.errorLines <= m_rest.errorLines) {
            ++m_quiet;
        } else if (lost) {
            EXPECT_TRUE(r.failureCode || r.errorLines > m_rest.errorLines)
                << "a detection lost without a failure code or ERROR line:" << lostFiles << "\n"
                << r.log;
            ok = ok && (r.failureCode || r.errorLines > m_rest.errorLines);
        }
        if (r.failureCode || r.errorLines > m_rest.errorLines) ++m_reported;
        if (lost) ++m_lost;
        return ok;
    }

    std::vector<void*> m_held;
    std::vector<std::string> m_files;
    Base::CSmartPtr<IConfigNode> m_config;
    RunResult m_rest;
    int m_reported = 0;  // cases answered with a failure code or an ERROR line
    int m_lost = 0;      // cases that lost a detection (each with a code or a line, or a reason why not)
    int m_quiet = 0;     // of those, the cases allowed to lose it quietly
};

long BaseKnob(const char* key, long value) { return BaseControl(key, value); }
long CloudKnob(const char* key, long value) { return CloudControl(key, value); }
long EngineKnob(const char* key, long value) { return EngineControl(key, value); }

TEST_F(FaultSweep, EverySiblingObjectMissingAndEverySiblingCallFailing) {
    std::vector<Fault> faults;
    const char* classes[] = {"memory pool", "file object", "base utility", "value reader",
                             "held object", "utils",       "path service", "safe file loader",
                             "log service", "safe loader", "file control", "cipher"};
    for (int bit = 0; bit < 12; ++bit) {
        faults.push_back({std::string("base missing ") + classes[bit], BaseKnob, "missing", 1L << bit});
    }
    // The cloud stand-in reads its verdicts through the value reader: without them it answers every query
    // with success and no verdict, which the library cannot tell from an unknown file.
    const char* noVerdicts = "the service answers success without a verdict";
    for (const char* key :
         {"config_path_fails", "config_path_noslash", "module_dir_empty", "module_dir_null", "value_reader_fails",
          "safe_file_fails", "cipher_init_fails", "cipher_transform_fails", "cipher_short_output", "fail_alloc"}) {
        faults.push_back({std::string("base ") + key, BaseKnob, key, 1,
                          std::string(key) == "value_reader_fails" ? noVerdicts : nullptr});
    }
    for (const auto& [key, value] : std::vector<std::pair<const char*, long>>{{"fail_class", 1},
                                                                              {"fail_class", 2},
                                                                              {"fail_class", 4},
                                                                              {"fail_class", 8},
                                                                              {"fail_init", 1},
                                                                              {"fail_init", 2},
                                                                              {"fail_batch", 1},
                                                                              {"fail_batch", 2},
                                                                              {"answer_nothing", 1},
                                                                              {"answer_nothing", 2},
                                                                              {"rule_unavailable", 1}}) {
        // A failed hash batch (bit 1) must leave an ERROR line; a failed rule batch (bit 2) falls back to the
        // local rules by design, and a cloud rule verdict the local rules do not have is lost with it.
        const std::string k = key;
        const char* quiet = k == "answer_nothing"                ? noVerdicts
                            : k == "fail_batch" && value == 2    ? "a failed rule batch falls back to the local rules"
                                                                 : nullptr;
        faults.push_back({"cloud " + k + "=" + std::to_string(value), CloudKnob, key, value, quiet});
    }
    for (const auto& [key, value] : std::vector<std::pair<const char*, long>>{{"no_engine2", 1},
                                                                              {"no_process_engine", 1},
                                                                              {"fail_create", 1},
                                                                              {"fail_create", 2},
                                                                              {"fail_init", 1},
                                                                              {"fail_reload", 1},
                                                                              {"fail_options", 1}}) {
        faults.push_back({std::string("engine ") + key + "=" + std::to_string(value), EngineKnob, key, value});
    }
    int passed = 0;
    for (const Fault& fault : faults) passed += Check(fault) ? 1 : 0;
    std::printf(
        "%zu sibling faults, %d survived; %d answered with a failure code or an ERROR line, %d lost a "
        "detection (%d of them quietly, for the reason given with the fault)\n",
        faults.size(), passed, m_reported, m_lost, m_quiet);
}

TEST_F(FaultSweep, EveryPoolAllocationOfAScanRefusedInTurn) {
    const long start = BaseControl("allocations");
    BaseControl("log_clear");
    RunOnce(m_files, m_config.Get());
    const long total = BaseControl("allocations") - start;
    ASSERT_GT(total, 0);
    int passed = 0;
    for (long n = 1; n <= total; ++n) {
        passed += Check({"allocation " + std::to_string(n) + " of " + std::to_string(total) + " refused", BaseKnob,
                         "fail_alloc_at", n})
                      ? 1
                      : 0;
    }
    std::printf(
        "%ld pool allocations per run, each refused in turn: %d survived; %d answered with a failure "
        "code or an ERROR line, %d lost a detection\n",
        total, passed, m_reported, m_lost);
}

}  // namespace
}  // namespace zvreliab
