// Items per second through the cloud scan instance's Scan in batches of 1000
// (signed PE items answered by hash, no hit, the stand-in service instant,
// its journal off): one thread against the goal, 8 threads against one.
#include <atomic>
#include <cstdio>
#include <string>

#include "CloudRoad.h"
#include "Comparisons.h"

namespace compare {

namespace {

constexpr int kBatch = 1000;
constexpr int kThreads = 8;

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
    // Every thread scans its own items with its own instance.
    auto scan = [&](int thread) {
        IZvScanInstance* instance = instances[thread];
        if (instance == nullptr) {
            ++refused;
            return;
        }
        for (uint64_t b = 0; b < batches; ++b) {
            if (instance->Scan(items[thread].raw.data(), kBatch) < 0) ++refused;
        }
    };
    // The one-thread row has no B: its goal is on A alone.
    context.Pair(one, [&] { scan(0); }, nullptr);
    // B of the eight-thread row does the same work as A, all on one thread.
    context.Pair(
        eight, [&] { RunThreads(kThreads, scan); },
        [&] {
            for (int t = 0; t < kThreads; ++t) scan(t);
        });
    for (IZvScanInstance* instance : instances) {
        if (instance == nullptr) continue;
        road.scanner->ReleaseInstance(instance);
        instance->Release();  // the reference AcquireInstance handed out
    }
    if (refused != 0) std::fprintf(stderr, "cloud road: %d batches refused\n", refused.load());
}

}  // namespace compare
