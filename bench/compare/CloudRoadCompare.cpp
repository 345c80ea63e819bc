// Items per second through the cloud scan instance's Scan in batches of 1000
// (signed PE items answered by hash, no hit, the stand-in service instant,
// its journal off): one thread against the goal, 8 threads against one.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "CloudRoad.h"
#include "Comparisons.h"

namespace compare {

namespace {

constexpr int kBatch = 1000;
constexpr int kThreads = 8;

int64_t ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// CPU time the scanning threads of one side spent, and the items they scanned.
struct CpuTally {
    std::atomic<int64_t> ns{0};
    std::atomic<uint64_t> items{0};

    void Print(const char* side) const {
        if (items.load() == 0) return;
        std::fprintf(stderr, "cloud road, %s: %.0f ns of thread CPU time per item\n", side,
                     static_cast<double>(ns.load()) / static_cast<double>(items.load()));
    }
};

}  // namespace

void CompareCloudRoad(Context& context) {
    const uint64_t batches = context.Size(200, 4);
    PairSpec one;
    one.id = "cloud-road-1t";
    one.what = std::to_string(batches * kBatch) +
               " signed PE items in batches of 1000, answered by hash, no hit, 1 thread";
    one.nameA = "CPLXScanInstance::Scan";
    one.nameB = "–";
    one.unit = "items/s";
    one.units = static_cast<double>(batches * kBatch);
    one.goal = {GoalKind::AtLeast, 200000};

    PairSpec eight = one;
    eight.id = "cloud-road-8t";
    eight.what = "the same items, " + std::to_string(kThreads) + " threads (one instance each) against 1 thread";
    eight.nameA = "8 threads";
    eight.nameB = "1 thread";
    eight.units = static_cast<double>(batches * kBatch * kThreads);
    eight.threads = kThreads;
    eight.goal = {GoalKind::RatioAtLeast, 6};

    CloudRoad road;
    if (!road.SetUp(kThreads)) {
        context.Fail(one, "the cloud scanner did not come up");
        context.Fail(eight, "the cloud scanner did not come up");
        return;
    }
    CloudItems items[kThreads] = {CloudItems(kBatch), CloudItems(kBatch), CloudItems(kBatch), CloudItems(kBatch),
                                  CloudItems(kBatch), CloudItems(kBatch), CloudItems(kBatch), CloudItems(kBatch)};
    IZvScanInstance* instances[kThreads] = {};
    for (IZvScanInstance*& instance : instances) {
        if (road.scanner->AcquireInstance(&instance) != 1) instance = nullptr;
    }
    std::atomic<int> refused{0};
    // Alike CPU time per item on both sides of the 8-thread row means that
    // 8 threads fall short of 8 times one only for want of free cores.
    CpuTally oneThread, eightThreads, eightInstances;
    // Every thread scans its own items with its own instance.
    auto scan = [&](int thread, CpuTally& tally) {
        IZvScanInstance* instance = instances[thread];
        if (instance == nullptr) {
            ++refused;
            return;
        }
        const int64_t start = ThreadCpuNs();
        for (uint64_t b = 0; b < batches; ++b) {
            if (instance->Scan(items[thread].raw.data(), kBatch) < 0) ++refused;
        }
        tally.ns += ThreadCpuNs() - start;
        tally.items += batches * kBatch;
    };
    // The one-thread row has no B: its goal is on A alone.
    context.Pair(one, [&] { scan(0, oneThread); }, nullptr);
    // B of the eight-thread row does the same work as A, all on one thread.
    context.Pair(
        eight, [&] { RunThreads(kThreads, [&](int t) { scan(t, eightThreads); }); },
        [&] {
            for (int t = 0; t < kThreads; ++t) scan(t, eightInstances);
        });
    oneThread.Print("1 thread");
    eightThreads.Print("8 threads");
    eightInstances.Print("8 instances on 1 thread");
    for (IZvScanInstance* instance : instances) {
        if (instance == nullptr) continue;
        road.scanner->ReleaseInstance(instance);
        instance->Release();  // the reference AcquireInstance handed out
    }
    if (refused != 0) std::fprintf(stderr, "cloud road: %d batches refused\n", refused.load());
}

}  // namespace compare
