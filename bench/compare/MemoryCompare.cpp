// Memory: the peak resident size each concurrent cloud scan instance adds
// while 8 of them scan, and the resident size after 1 000 000 scanned items
// against after 10 000 (nothing may grow with the items scanned).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "CloudRoad.h"
#include "Comparisons.h"

namespace compare {

namespace {

constexpr int kBatch = 1000;
constexpr int kThreads = 8;

// A "VmRSS"/"VmHWM" line of /proc/self/status, in KiB (0 when missing).
double StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':') {
            return std::strtod(line.c_str() + length + 1, nullptr);
        }
    }
    return 0;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

void CompareMemory(Context& context) {
    PairSpec peak;
    peak.id = "memory-peak";
    peak.what = "peak RSS each of 8 concurrent cloud scan instances adds while scanning batches of 1000";
    peak.nameA = "KiB per instance";
    peak.nameB = "–";
    peak.unit = "KiB";
    peak.goal = {GoalKind::None, 0};

    PairSpec growth;
    growth.id = "memory-growth";
    growth.what = "RSS after 1000000 scanned items against after 10000, one instance, batches of 1000";
    growth.nameA = "after 1000000";
    growth.nameB = "after 10000";
    growth.unit = "KiB";
    growth.goal = {GoalKind::RatioAtMost, 1.02};
    // A million items under callgrind would take an hour; sizes are not counted.
    if (context.UnderCallgrind()) return;

    CloudRoad road;
    if (!road.SetUp(kThreads)) {
        context.Fail(peak, "the cloud scanner did not come up");
        context.Fail(growth, "the cloud scanner did not come up");
        return;
    }
    CloudItems items[kThreads] = {CloudItems(kBatch), CloudItems(kBatch), CloudItems(kBatch), CloudItems(kBatch),
                                  CloudItems(kBatch), CloudItems(kBatch), CloudItems(kBatch), CloudItems(kBatch)};
    IZvScanInstance* instances[kThreads] = {};
    for (IZvScanInstance*& instance : instances) {
        if (road.scanner->AcquireInstance(&instance) != 1) instance = nullptr;
    }
    bool ok = true;
    for (IZvScanInstance* instance : instances) ok &= instance != nullptr;

    if (ok) {
        // Growth first, on one thread, before other threads make their malloc arenas.
        for (int b = 0; b < 10; ++b) instances[0]->Scan(items[0].raw.data(), kBatch);
        const double after10k = StatusKiB("VmRSS");
        for (int b = 10; b < 1000; ++b) instances[0]->Scan(items[0].raw.data(), kBatch);
        const double after1m = StatusKiB("VmRSS");
        context.Record(growth, after1m, after10k);

        const double idle = StatusKiB("VmRSS");
        if (ResetPeak()) {
            RunThreads(kThreads, [&](int thread) {
                for (int b = 0; b < 20; ++b) instances[thread]->Scan(items[thread].raw.data(), kBatch);
            });
            context.Record(peak, (StatusKiB("VmHWM") - idle) / kThreads, 0);
        } else {
            context.Fail(peak, "cannot reset the peak RSS (/proc/self/clear_refs)");
        }
    } else {
        context.Fail(peak, "no scan instance");
        context.Fail(growth, "no scan instance");
    }
    for (IZvScanInstance* instance : instances) {
        if (instance == nullptr) continue;
        road.scanner->ReleaseInstance(instance);
        instance->Release();  // the reference AcquireInstance handed out
    }
}

}  // namespace compare
