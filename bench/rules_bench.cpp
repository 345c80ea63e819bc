// Benchmarks of the rule engine: loading a rule file, matching batches of
// query bundles against the local rules, and "like" comparisons.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ModuleLoader.h"
#include "rules/ConditionCompare.h"
#include "rules/LocalRuleLoader.h"

namespace {

// Generates its own input: RuleLine builds the text of one rule, WriteRuleFile puts many of them
// into a temp file, and CLocalRuleLoader reads that file back. MakeQuery makes the bundle they are
// matched against, holding the row text below and a file size. The batch benchmarks share two
// ready loaders among their threads, while the per-rule benchmark skips the loader and asks each
// rule in turn. The "like" benchmarks need neither rules nor bundles.
const char kRowText[] = R"({"groupid":"zvid:1","imagepath":"/tmp/run.sh","signer":"","md5":"0123456789abcdef"})";

// A query bundle of the cloud-service module, as the cloud scanner makes them.
Base::CSmartPtr<IASBundle> MakeQuery() {
    static CModuleObjectCreator* cloud = new CModuleObjectCreator(L"module.cloudservice");
    IASBundle* raw = nullptr;
    cloud->Create(&CLSID_CSBundle, reinterpret_cast<void**>(&raw));
    Base::CSmartPtr<IASBundle> bundle;
    bundle.Attach(raw);
    if (bundle) {
        bundle->SetString("CS.UP_ROW_EXT", kRowText);
        bundle->SetInt64("CS.FILE_SIZE", 2048);
    }
    return bundle;
}

// Rule n: three conditions over the row and the bundle; it hits the row
// above only when `hit` is set.
std::string RuleLine(int n, bool hit) {
    // The row carries zvid:1, so only that group can be equal to it; rule 3 without a hit asks for
    // zvid:1003.
    const std::string group = hit ? "zvid:1" : "zvid:" + std::to_string(1000 + n);
    // conds and result are JSON texts inside JSON strings, so their inner quotes need a backslash;
    // the raw literals show it just as it lands in the file.
    return R"({"id":)" + std::to_string(n) + R"(,"level":5,"description":"rule )" + std::to_string(n) +
           R"(","expression":"1&&!2&&3","conds":"[{\"key\":\"imagepath\",\"op\":\"istartwith\",)"
           R"(\"val\":\"/tmp/,/var/tmp/\"},{\"key\":\"signer\",\"op\":\"is=\",\"val\":\"Example Signing Ltd\"},)"
           R"({\"key\":\"groupid\",\"op\":\"=\",\"val\":\")" +
           group +
           R"(\"},{\"key\":\"CS.FILE_SIZE\",\"op\":\"in\",\"val\":\"1~1048576\"}]",)"
           R"("result":"{\"return_levelsublevel\":\"50.3\",\"return_malware\":\"Bench.Rule)" +
           std::to_string(n) + R"(\"}"})";
}

// Returns the path of a new temp file with one rule per line, or an empty string if it can't be
// made or fully written. With firstHits only rule 0 gets the matching group. The caller deletes
// the file with RemoveFile.
std::wstring WriteRuleFile(int count, bool firstHits) {
    char pattern[] = "/tmp/zvrulebench.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return std::wstring();
    std::string content;
    for (int i = 0; i < count; ++i) content += RuleLine(i, firstHits && i == 0) + "\n";
    const ssize_t written = write(fd, content.data(), content.size());
    close(fd);
    if (written != static_cast<ssize_t>(content.size())) return std::wstring();
    const std::string path = pattern;
    // Widens byte by byte, which is right only because the path is plain ASCII; RemoveFile relies
    // on the same when it narrows it again.
    return std::wstring(path.begin(), path.end());
}

void RemoveFile(const std::wstring& path) { std::remove(std::string(path.begin(), path.end()).c_str()); }

void BM_LoadRules(benchmark::State& state) {
    const std::wstring path = WriteRuleFile(static_cast<int>(state.range(0)), false);
    for (auto _ : state) {
        CLocalRuleLoader loader;
        if (!loader.Load(path.c_str())) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loader.RuleCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    RemoveFile(path);
}
BENCHMARK(BM_LoadRules)->Arg(10000)->Unit(benchmark::kMillisecond);

// One loader per rule set (no hit, early hit), made once and shared by the
// benchmark threads.
std::unique_ptr<CLocalRuleLoader> MakeLoader(bool earlyHit) {
    std::unique_ptr<CLocalRuleLoader> loader(new CLocalRuleLoader());
    const std::wstring path = WriteRuleFile(500, earlyHit);
    loader->Load(path.c_str());
    // Load's result is not looked at here; MatchBatch compares the rule count with 500 instead.
    RemoveFile(path);
    return loader;
}

CLocalRuleLoader* SharedLoader(bool earlyHit) {
    // The first call makes both sets, whichever one is asked for, and other threads wait until
    // they are ready; all of it happens before the timed loop.
    static const std::unique_ptr<CLocalRuleLoader> noHit = MakeLoader(false);
    static const std::unique_ptr<CLocalRuleLoader> hit = MakeLoader(true);
    return earlyHit ? hit.get() : noHit.get();
}

void MatchBatch(benchmark::State& state, bool earlyHit) {
    CLocalRuleLoader* loader = SharedLoader(earlyHit);
    if (loader->RuleCount() != 500) state.SkipWithError("rules not loaded");
    Base::CSmartPtr<IASBundleArray> array = CModuleObjectCreator(L"module.cloudservice").CreateObject<IASBundleArray>();
    if (!array) {
        state.SkipWithError("no cloud-service module");
        return;
    }
    // The temporary query pointer is gone after the statement, so the array has to keep its own
    // reference to each bundle.
    for (int i = 0; i < 100; ++i) array->Add(MakeQuery().Get());
    for (auto _ : state) benchmark::DoNotOptimize(loader->MatchBatch(array.Get()));
    state.SetItemsProcessed(state.iterations() * 100);
}

void BM_MatchBatchNoHit(benchmark::State& state) { MatchBatch(state, false); }
void BM_MatchBatchEarlyHit(benchmark::State& state) { MatchBatch(state, true); }
BENCHMARK(BM_MatchBatchNoHit)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchBatchEarlyHit)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same no-hit work with the row read and parsed by every rule, as a
// plain CLocalRuleItem::Match loop does.
void BM_MatchPerRuleRowParse(benchmark::State& state) {
    std::vector<std::unique_ptr<CLocalRuleItem>> rules;
    for (int i = 0; i < 500; ++i) {
        rules.emplace_back(new CLocalRuleItem());
        rules.back()->Parse(RuleLine(i, false));
    }
    Base::CSmartPtr<IASBundle> bundle = MakeQuery();
    for (auto _ : state) {
        // One bundle is matched 100 times, so a pass makes up to 50000 Match calls and counts as
        // many items as a batch of 100.
        for (int b = 0; b < 100; ++b) {
            for (const auto& rule : rules) {
                if (rule->Match(bundle.Get())) break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_MatchPerRuleRowParse)->Unit(benchmark::kMillisecond);

// A path of ASCII text, or with a user name and a file name in Chinese,
// whose UTF-16 units the patterns are matched over.
void Like(benchmark::State& state, const char* pattern, bool ascii = true) {
    Condition_item item;
    item.op = "like";
    item.strings = {pattern};
    item.patterns = CompileLikePatterns(item.strings);
    const std::string dirs = ascii ? "/home/user/.config/autostart/" : "/home/\u7528\u6237/.config/autostart/";
    const std::string value = dirs + std::string(200, 'x') + (ascii ? "/run.sh" : "/\u8fd0\u884c.sh");
    if (!GetConditionCompare()->Compare(item, value.c_str())) state.SkipWithError("the pattern does not match");
    for (auto _ : state) benchmark::DoNotOptimize(GetConditionCompare()->Compare(item, value.c_str()));
}
void BM_LikeLiteral(benchmark::State& state) { Like(state, "autostart"); }
void BM_LikeAnchored(benchmark::State& state) { Like(state, "^/home/[^/]+/\\.config/autostart/.*\\.sh$"); }
void BM_LikeLiteralChineseText(benchmark::State& state) { Like(state, "autostart", false); }
void BM_LikeAnchoredChineseText(benchmark::State& state) {
    Like(state, "^/home/[^/]+/\\.config/autostart/.*\\.sh$", false);
}
BENCHMARK(BM_LikeLiteral);
BENCHMARK(BM_LikeAnchored);
BENCHMARK(BM_LikeLiteralChineseText);
BENCHMARK(BM_LikeAnchoredChineseText);

}  // namespace

int main(int argc, char** argv) {
    // The bundles and the row buffers come from the stand-in SDK's memory pool.
    setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
