// Lifecycle calls in the orders a host may make them, on several threads at
// once: one scanner's Initialize racing its own Uninitialize, the last
// Uninitialize of one scanner racing another's Initialize (every pair of
// kinds), scanners made, set up and released while the library tears down,
// dlclose while the list thread is still reading a large list, a host's
// global destructor calling into a scanner after the library's teardown, and
// options that must outlive a teardown. Each row drives the product only as a
// host does; the timing rows repeat their race for many rounds instead of
// waiting for a moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RaceSupport.h"
#include "ReliabilityHost.h"
#include "tools/BlackSignWriter.h"

namespace zvreliab {
namespace {

class LifecycleOrder;

// One row of the table.
struct OrderRow {
    std::string name;
    std::function<void(LifecycleOrder&)> run;
};

void PrintTo(const OrderRow& row, std::ostream* out) { *out << row.name; }

class LifecycleOrder : public LoadedProductTable<OrderRow> {
public:
    // The scanner, initialised again after whatever came before, finds the
    // infected samples of the tree.
    void ExpectScans(IZvScanner* scanner, const GUID& kind) {
        ASSERT_EQ(S_OK, Init(scanner, kind)) << KindName(kind);
        ASSERT_EQ(0, scanner->PreCreateInstances(1));
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> batch;
        for (size_t i = 0; i < m_files.size(); ++i) batch.push_back(MakeFileItem(m_files[i], uint32_t(i)));
        EXPECT_EQ(BatchAnswer::Scanned, ScanBatch(scanner, batch)) << KindName(kind);
        size_t found = 0;
        for (size_t i = 0; i < m_files.size(); ++i) {
            const bool detected = HasDetection(batch[i].Get());
            EXPECT_FALSE(detected && !IsInfectedSample(m_files[i])) << m_files[i];
            found += detected ? 1 : 0;
        }
        EXPECT_GT(found, 0u) << KindName(kind) << " found nothing";
    }

protected:
    void BeforeUnload() override {
        EXPECT_EQ(0, LiveObjects()) << "base blocks " << BaseControl("live_blocks") << ", cloud objects "
                                    << CloudControl("live_objects") << ", engine objects "
                                    << EngineControl("objects");
        EXPECT_LE(EngineControl("violations"), 0) << EngineJournal();
    }
};

TEST_P(LifecycleOrder, Holds) { GetParam().run(*this); }

// One scanner of the kind: at the start of every round it is initialised,
// then its Uninitialize and a second Initialize run at once. Whichever comes
// first, the Initialize succeeds and nothing it uses is destroyed under it.
void InitializeRacingOwnUninitialize(LifecycleOrder& t, const GUID& kind, int rounds) {
    Base::CSmartPtr<IZvScanner> scanner = t.Make(kind);
    ASSERT_TRUE(scanner);
    RaceRounds(
        rounds, [&](int) { ASSERT_EQ(S_OK, t.Init(scanner.Get(), kind)); }, [&](int) { scanner->Uninitialize(); },
        [&](int round) { EXPECT_EQ(S_OK, t.Init(scanner.Get(), kind)) << "round " << round; });
    t.ExpectScans(scanner.Get(), kind);
    scanner->Uninitialize();
    EXPECT_EQ(0u, scanner.Detach()->Release());
}

// Two scanners: at the start of every round one is initialised and the other
// is not; then the first one's Uninitialize (the last, so the library tears
// its services down) and the second one's Initialize run at once. The roles
// change every round, so with two kinds each kind is on both sides.
void LastUninitializeRacingOtherInitialize(LifecycleOrder& t, const GUID& kindA, const GUID& kindB, int rounds) {
    Base::CSmartPtr<IZvScanner> scanners[2] = {t.Make(kindA), t.Make(kindB)};
    const GUID* kinds[2] = {&kindA, &kindB};
    ASSERT_TRUE(scanners[0] && scanners[1]);
    ASSERT_EQ(S_OK, t.Init(scanners[0].Get(), kindA));
    RaceRounds(
        rounds,
        [&](int round) {
            // The one that leaves this round is initialised, the other one is not.
            const int leaving = round % 2;
            ASSERT_EQ(S_OK, t.Init(scanners[leaving].Get(), *kinds[leaving]));
            scanners[1 - leaving]->Uninitialize();
        },
        [&](int round) { scanners[round % 2]->Uninitialize(); },
        [&](int round) {
            const int coming = 1 - round % 2;
            EXPECT_EQ(S_OK, t.Init(scanners[coming].Get(), *kinds[coming])) << "round " << round;
        });
    for (int i = 0; i < 2; ++i) {
        t.ExpectScans(scanners[i].Get(), *kinds[i]);
    }
    for (auto& scanner : scanners) {
        scanner->Uninitialize();
        EXPECT_EQ(0u, scanner.Detach()->Release());
    }
}

// Scanner objects of both kinds made, given options and released on one
// thread while another thread initialises and uninitialises a scanner (each
// round a last Uninitialize that tears the library's services down).
void CreateAndReleaseRacingTeardown(LifecycleOrder& t, int rounds) {
    const GUID* kinds[2] = {&CLSID_PLXScanner, &CLSID_YAKScanner};
    Base::CSmartPtr<IZvScanner> cycling[2] = {t.Make(CLSID_PLXScanner), t.Make(CLSID_YAKScanner)};
    ASSERT_TRUE(cycling[0] && cycling[1]);
    RaceRounds(
        rounds, nullptr,
        [&](int round) {
            const int k = round % 2;
            ASSERT_EQ(S_OK, t.Init(cycling[k].Get(), *kinds[k]));
            cycling[k]->Uninitialize();
        },
        [&](int round) {
            for (const GUID* kind : kinds) {
                Base::CSmartPtr<IZvScanner> made = t.Make(*kind);
                ASSERT_TRUE(made);
                const std::wstring id = std::to_wstring(round + 1);
                if (*kind == CLSID_PLXScanner) {
                    made->SetOption(L"scanner_opt_plx_cloudqueryclientid", const_cast<wchar_t*>(id.c_str()));
                    made->SetOption(L"scanner_opt_plx_cloudquery_addr", const_cast<wchar_t*>(L"10.0.0.1:443"));
                    made->SetOption(L"scanner_assertId", const_cast<wchar_t*>(id.c_str()));
                } else {
                    made->SetOption(L"yak_scanlevels", const_cast<wchar_t*>(L"3"));
                    made->SetOption(L"yak_maxpackagesize", const_cast<wchar_t*>(id.c_str()));
                }
                made->Uninitialize();
                EXPECT_EQ(0u, made.Detach()->Release());
            }
        });
    for (int k = 0; k < 2; ++k) {
        t.ExpectScans(cycling[k].Get(), *kinds[k]);
        cycling[k]->Uninitialize();
        EXPECT_EQ(0u, cycling[k].Detach()->Release());
    }
}

// What a host set on a scanner object before its first Initialize holds for
// the object's life: after the scanner's own Uninitialize and Initialize, and
// after another scanner's last Uninitialize in between, the cloud service
// still gets the address and every hash query the client's identity, and the
// engine still gets its option.
void OptionsOutliveTheTeardown(LifecycleOrder& t) {
    Base::CSmartPtr<IZvScanner> cloud = t.Make(CLSID_PLXScanner);
    Base::CSmartPtr<IZvScanner> engine = t.Make(CLSID_YAKScanner);
    Base::CSmartPtr<IZvScanner> other = t.Make(CLSID_PLXScanner);
    ASSERT_TRUE(cloud && engine && other);
    const struct {
        const wchar_t* key;
        const wchar_t* value;
    } cloudOptions[] = {
        {L"scanner_opt_plx_cloudqueryclientid", L"client-7"}, {L"scanner_opt_plx_cloudquerymid", L"mid-7"},
        {L"scanner_assertId", L"70"},                         {L"scanner_assertOid", L"71"},
        {L"scanner_opt_plx_cloudquery_addr", L"10.0.0.7:443"},
    };
    for (const auto& option : cloudOptions) {
        EXPECT_EQ(S_OK, cloud->SetOption(option.key, const_cast<wchar_t*>(option.value)));
    }
    EXPECT_EQ(S_OK, engine->SetOption(L"yak_scanlevels", const_cast<wchar_t*>(L"3")));

    // The three starts: the first one, one after the scanners' own
    // Uninitialize, one after another scanner's last Uninitialize.
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        if (start == 2) {
            ASSERT_EQ(S_OK, t.Init(other.Get(), CLSID_PLXScanner));
            other->Uninitialize();
        }
        CloudControl("journal_clear");
        EngineControl("reset");
        ASSERT_EQ(S_OK, t.Init(cloud.Get(), CLSID_PLXScanner));
        ASSERT_EQ(S_OK, t.Init(engine.Get(), CLSID_YAKScanner));
        EXPECT_EQ(3, EngineControl("option_value", 2)) << "yak_scanlevels did not reach the engine";
        ASSERT_EQ(0, cloud->PreCreateInstances(1));
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> batch;
        for (size_t i = 0; i < t.m_files.size(); ++i) batch.push_back(MakeFileItem(t.m_files[i], uint32_t(i)));
        EXPECT_EQ(BatchAnswer::Scanned, ScanBatch(cloud.Get(), batch));
        batch.clear();
        bool addressSent = false;
        int hashBatches = 0;
        int withoutIdentity = 0;  // hash queries that lack one of the identity keys
        // The cloud service's journal: options the hash query took, and batches with the keys of each
        // query bundle.
        for (const std::string& entry : zvtest::CloudJournal(zvtest::SdkDir())) {
            if (entry == "option\tCS.CLOUDQUERY_ADDR\t10.0.0.7:443") addressSent = true;
            if (entry.compare(0, 11, "batch\thash\t") != 0) continue;
            ++hashBatches;
            // Fields: batch, kind, code, count, then the keys of each bundle.
            size_t field = 0;
            for (size_t at = 0, next = 0; next != std::string::npos; at = next + 1, ++field) {
                next = entry.find('\t', at);
                if (field < 4) continue;
                const std::string keys = entry.substr(at, next == std::string::npos ? next : next - at);
                std::string missing;
                for (const char* key : {"CS.ASSET_ID", "CS.ASSET_OID", "CS.CLIENT_ID", "CS.MID"}) {
                    if (keys.find(key) == std::string::npos) missing += std::string(" ") + key;
                }
                if (!missing.empty()) ++withoutIdentity;
            }
        }
        EXPECT_TRUE(addressSent) << "the service address did not reach the hash query";
        EXPECT_GT(hashBatches, 0);
        EXPECT_EQ(0, withoutIdentity) << "hash queries without the client's identity";
        cloud->Uninitialize();
        engine->Uninitialize();
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(0u, cloud.Detach()->Release());
    EXPECT_EQ(0u, engine.Detach()->Release());
    EXPECT_EQ(0u, other.Detach()->Release());
}

// Runs lifecycle_driver with its arguments against the SDK root; the run is
// cut off (exit status 124) when it takes longer than `seconds`.
zvtest::CommandResult RunDriver(const std::string& root, const std::string& arguments, int seconds,
                                const std::string& environment = "") {
    return zvtest::RunCommand(environment + "ZOR_SDKROOTPATH='" + root + "' timeout -s KILL " +
                              std::to_string(seconds) + " '" + LIFECYCLE_DRIVER + "' " + arguments);
}

// A host that keeps its scanners in a global object made before it loaded
// the product, and lets the process end without Uninitialize: the object's
// destructor calls Uninitialize and Release after the product's own static
// teardown. The process ends with the host's status. The storage of what the
// host releases that late is left to the process's end on purpose (the pool
// is gone by then), so a leak check has nothing to say about this process.
void LateCallsAfterTheLibraryTeardown(LifecycleOrder&) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck =
        "ASAN_OPTIONS='" + std::string(asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0' ";
    const zvtest::CommandResult run =
        RunDriver(zvtest::SdkDir(), std::string("exit '") + ZV_HOST_CONFIG + "'", 60, noLeakCheck);
    EXPECT_EQ(0, run.exitCode) << run.output;
    for (const char* line : {"late item\n", "late instance\n"}) {
        EXPECT_NE(std::string::npos, run.output.find(line)) << line << run.output;
    }
    for (const char* kind : {"cloud", "engine"}) {
        EXPECT_NE(std::string::npos, run.output.find(std::string("late ") + kind + " uninitialize"))
            << kind << "\n"
            << run.output;
    }
    EXPECT_NE(std::string::npos, run.output.find("end\n")) << run.output;
}

// A host that initialises the cloud scanner, releases it without
// Uninitialize and unloads the product while the list thread is still
// reading a black-signature list of several MiB, round after round. Every
// unload ends within a moment; the unfinished list load is abandoned.
void UnloadWhileTheListsLoad(LifecycleOrder&) {
    zvtest::TempDir dir;
    const std::string root = MakeRoot(dir);
    ASSERT_FALSE(root.empty());
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) lines.push_back(bsgn::WrapLine(bsgn::SignerEntry("ZV Bulk Signer " + std::to_string(i))));
    const std::vector<uint8_t> list = bsgn::ListFileBytes(lines);
    ASSERT_GT(list.size(), 4u << 20);
    zvtest::WriteFile(root + "/scan/bsgn.dat", std::string(list.begin(), list.end()));
    const int rounds = Rounds(40) / 4;
    const zvtest::CommandResult run =
        RunDriver(root, std::string("unload '") + ZV_HOST_CONFIG + "' " + std::to_string(rounds), 30 * kSlowdown);
    EXPECT_EQ(0, run.exitCode) << "124: the unload hung\n" << run.output;
    EXPECT_NE(std::string::npos, run.output.find("end\n")) << run.output;
}

// A host that sets "yak_maxpackagesize" on the engine scanner while other
// threads repair packed sub-streams in batches: each batch reads the limit
// while the option writes it (a data race unless the limit is read
// atomically; ThreadSanitizer runs this row).
void MaxPackageSizeSetWhileBatchesRun(LifecycleOrder& t) {
    zvtest::TempDir dir;
    const std::string container = dir.Path() + "/mixed.tar";
    zvtest::WriteFile(container, zvtest::ReadFile(std::string(ZV_SAMPLES_DIR) + "/infected/mixed.tar"));
    Base::CSmartPtr<IZvScanner> engine = t.Make(CLSID_YAKScanner);
    ASSERT_TRUE(engine);
    ASSERT_EQ(S_OK, t.Init(engine.Get(), CLSID_YAKScanner));
    ASSERT_EQ(0, engine->PreCreateInstances(1));
    IZvScanInstance* instance = nullptr;
    ASSERT_EQ(1, engine->AcquireInstance(&instance));
    std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> members;
    uint32_t id = 0;
    for (const wchar_t* sub : {L"config/settings.txt", L"docs/readme.txt"}) {
        Base::CSmartPtr<hostkit::CHostScanItem> item = hostkit::CHostScanItem::Create();
        item->FileInfo()->SetInt32("batchhandle_batchnum", 1);
        item->FileInfo()->SetInt32("file_ispackextract", 1);
        item->FileInfo()->SetWString("file_path", zvscan::Utf8ToWide(container).c_str());
        item->FileInfo()->SetWString("file_subpath", sub);
        item->ResultInfo()->SetInt32("scanner_id", engine->GetScannerId());
        item->SetItemId(++id);
        members.push_back(item);
    }
    std::vector<IZvScanItem*> items;
    for (const auto& item : members) items.push_back(item.Get());
    RaceRounds(
        Rounds(200), nullptr,
        [&](int round) {
            // Every limit lies above the container's size: the engine walks it whole, so each batch
            // repairs what it is asked to.
            const std::wstring limit = std::to_wstring((1 << 20) + round * 4096);
            EXPECT_EQ(S_OK, engine->SetOption(L"yak_maxpackagesize", const_cast<wchar_t*>(limit.c_str())));
        },
        [&](int) { EXPECT_EQ(1, instance->Handle(items.data(), static_cast<int>(items.size()))); });
    engine->ReleaseInstance(instance);
    instance->Release();
    members.clear();
    engine->Uninitialize();
    EXPECT_EQ(0u, engine.Detach()->Release());
}

std::vector<OrderRow> Rows() {
    return {
        {"CloudInitializeRacingItsUninitialize",
         [](LifecycleOrder& t) { InitializeRacingOwnUninitialize(t, CLSID_PLXScanner, Rounds(600)); }},
        {"EngineInitializeRacingItsUninitialize",
         [](LifecycleOrder& t) { InitializeRacingOwnUninitialize(t, CLSID_YAKScanner, Rounds(600)); }},
        {"CloudLastUninitializeRacingCloudInitialize",
         [](LifecycleOrder& t) {
             LastUninitializeRacingOtherInitialize(t, CLSID_PLXScanner, CLSID_PLXScanner, Rounds(600));
         }},
        {"CloudAndEngineLastUninitializeRacingTheOthersInitialize",
         [](LifecycleOrder& t) {
             LastUninitializeRacingOtherInitialize(t, CLSID_PLXScanner, CLSID_YAKScanner, Rounds(600));
         }},
        {"EngineLastUninitializeRacingEngineInitialize",
         [](LifecycleOrder& t) {
             LastUninitializeRacingOtherInitialize(t, CLSID_YAKScanner, CLSID_YAKScanner, Rounds(600));
         }},
        {"ScannersMadeAndReleasedRacingTheTeardown",
         [](LifecycleOrder& t) { CreateAndReleaseRacingTeardown(t, Rounds(600)); }},
        {"OptionsSetBeforeInitializeOutliveTheTeardown", OptionsOutliveTheTeardown},
        {"EngineMaxPackageSizeSetWhileBatchRepairsRun", MaxPackageSizeSetWhileBatchesRun},
        {"UnloadWithoutUninitializeWhileTheListsLoad", UnloadWhileTheListsLoad},
        {"HostGlobalDestructorCallsAfterTheLibraryTeardown", LateCallsAfterTheLibraryTeardown},
    };
}

long CountLines(long level, const std::string& fragment) {
    long n = 0;
    for (const zvtest::LogLine& line : zvtest::LogLines()) {
        n += line.level == level && line.text.find(fragment) != std::string::npos;
    }
    return n;
}

// Whether the cloud scanner finds the sample of the tree signed by `signer`
// through the black-signature lists.
bool FindsSigned(LifecycleOrder& t, IZvScanner* cloud, const char* sample, const wchar_t* signer) {
    std::string path;
    for (const std::string& file : t.m_files) {
        if (file.size() >= std::strlen(sample) && file.compare(file.size() - std::strlen(sample), std::string::npos, sample) == 0) path = file;
    }
    EXPECT_FALSE(path.empty()) << sample;
    Base::CSmartPtr<hostkit::CHostScanItem> item = MakeFileItem(path, 0);
    if (!item) return false;
    item->FileInfo()->SetWString("file_signer", signer);
    if (cloud->PreCreateInstances(1) != 0) return false;
    EXPECT_EQ(BatchAnswer::Scanned, ScanBatch(cloud, {item}));
    return HasDetection(item.Get());
}

constexpr long kErrorLevel = 35;

// The console list's key: taken while the lists have not started loading
// (the next load deciphers with it), refused with an ERROR line once they
// have (they keep the key they were read with), for the scanner that started
// the load and for any other.
void ListKeyAfterTheLoadStarted(LifecycleOrder& t) {
    Base::CSmartPtr<IZvScanner> cloud = t.Make(CLSID_PLXScanner);
    Base::CSmartPtr<IZvScanner> other = t.Make(CLSID_PLXScanner);
    ASSERT_TRUE(cloud && other);
    wchar_t wrongKey[] = L"not-the-key";
    wchar_t rightKey[] = L"pel_wu";
    ASSERT_EQ(S_OK, cloud->SetOption(L"scanner_opt_blacksign_key", wrongKey));
    ASSERT_EQ(S_OK, t.Init(cloud.Get(), CLSID_PLXScanner));
    EXPECT_FALSE(FindsSigned(t, cloud.Get(), "cloud/console-signer.exe", L"ZV Sample Console Signer"))
        << "the console list deciphered without its key";
    for (IZvScanner* scanner : {cloud.Get(), other.Get()}) {
        BaseControl("log_clear");
        EXPECT_NE(S_OK, scanner->SetOption(L"scanner_opt_blacksign_key", rightKey));
        EXPECT_EQ(1, CountLines(kErrorLevel, "scanner_opt_blacksign_key"));
    }
    // The key the lists were read with is no change.
    EXPECT_EQ(S_OK, cloud->SetOption(L"scanner_opt_blacksign_key", wrongKey));
    cloud->Uninitialize();

    // Torn down: the next load reads the lists again, with the key set now.
    EXPECT_EQ(S_OK, cloud->SetOption(L"scanner_opt_blacksign_key", rightKey));
    ASSERT_EQ(S_OK, t.Init(cloud.Get(), CLSID_PLXScanner));
    EXPECT_TRUE(FindsSigned(t, cloud.Get(), "cloud/console-signer.exe", L"ZV Sample Console Signer"));
    cloud->Uninitialize();
    EXPECT_EQ(0u, cloud.Detach()->Release());
    EXPECT_EQ(0u, other.Detach()->Release());
}

// A base module that names an empty module directory is treated like one
// that names none: no list is read from "/scan/" at the file-system root,
// an ERROR line says why, and the next Initialize reads the lists.
void EmptyModuleDirectory(LifecycleOrder& t) {
    Base::CSmartPtr<IZvScanner> cloud = t.Make(CLSID_PLXScanner);
    ASSERT_TRUE(cloud);
    BaseControl("log_clear");
    BaseControl("module_dir_empty", 1);
    EXPECT_NE(S_OK, t.Init(cloud.Get(), CLSID_PLXScanner));
    BaseControl("module_dir_empty", 0);
    EXPECT_EQ(0, CountLines(kErrorLevel, "[/scan/")) << "a list read from the file-system root";
    EXPECT_EQ(1, CountLines(kErrorLevel, "黑签名列表未加载"));
    ASSERT_EQ(S_OK, t.Init(cloud.Get(), CLSID_PLXScanner));
    EXPECT_TRUE(FindsSigned(t, cloud.Get(), "cloud/risky-publisher.exe", L"ZV Sample Risky Publisher"))
        << "the lists were not read again";
    cloud->Uninitialize();
    EXPECT_EQ(0u, cloud.Detach()->Release());
}

// The lists' DEBUG lines end with a line feed like every other line (a log
// service writes the text as it comes, so a line without one runs into the
// next). DEBUG needs its threshold from the settings file, which is read
// once per process: a run of lifecycle_driver on a root of its own.
void ListDebugLinesEnd(LifecycleOrder&) {
    zvtest::TempDir dir;
    const std::string root = MakeRoot(dir);
    ASSERT_FALSE(root.empty());
    zvtest::WriteFile(root + "/zvlog.dat", "log_to_debugview=0\nlog_level=25\n");
    const zvtest::CommandResult run = RunDriver(root, std::string("lists '") + ZV_HOST_CONFIG + "'", 60);
    ASSERT_EQ(0, run.exitCode) << run.output;
    int seen = 0;
    for (const char* name : {"BlackSign EndLoad count: [", "BlackHash EndLoad count: ["}) {
        for (size_t at = run.output.find(name); at != std::string::npos; at = run.output.find(name, at + 1)) {
            const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
            EXPECT_EQ("]\\n", line.substr(line.size() - 3)) << line;
            ++seen;
        }
    }
    EXPECT_EQ(3, seen) << "the three lists' lines\n" << run.output;
}

std::vector<OrderRow> ListRows() {
    return {
        {"KeySetAfterTheLoadStartedIsRefused", ListKeyAfterTheLoadStarted},
        {"AnEmptyModuleDirectoryIsLikeAMissingOne", EmptyModuleDirectory},
        {"DebugLinesEndWithALineFeed", ListDebugLinesEnd},
    };
}

std::string RowName(const ::testing::TestParamInfo<OrderRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, LifecycleOrder, ::testing::ValuesIn(Rows()), RowName);

// The black-signature lists as the library's life touches them.
class BlackSignLoad : public LifecycleOrder {};
TEST_P(BlackSignLoad, Holds) { GetParam().run(*this); }
INSTANTIATE_TEST_SUITE_P(Table, BlackSignLoad, ::testing::ValuesIn(ListRows()), RowName);

}  // namespace
}  // namespace zvreliab
