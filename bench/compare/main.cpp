// bench/compare: runs every comparison and prints one table.
//
//   zvcompare [--rounds N] [--only NAME] [--callgrind] [--counts DIR] [--scale F]
//
// --callgrind: the process runs under valgrind --tool=callgrind
// --collect-atstart=no; each single-thread pair's A and B run once at the
// scaled-down size inside sections dumped as "<id>/<A|B>/<units>".
// --counts DIR: the dumps of such a run, shown beside the times.
//
// Adding a comparison: write `void CompareX(compare::Context&)` in its own
// file that calls context.Pair() once per row (context.Size() for sizes that
// shrink under callgrind), declare it in Comparisons.h, and add it to
// kComparisons below.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Comparisons.h"

namespace {

// Memory goes first: its resident sizes are those of a process that has done nothing else yet.
const compare::Comparison kComparisons[] = {
    {"memory", compare::CompareMemory},
    {"rules", compare::CompareRulesWithYara},
    {"streams", compare::CompareStreamsWithPread},
    {"logging", compare::CompareLogging},
    {"cloud", compare::CompareCloudRoad},
    {"engine", compare::CompareEngineRoad},
};

}  // namespace

int main(int argc, char** argv) {
    // The stand-in SDK root of this build, unless the caller names another.
    setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);
    int rounds = 7;
    bool callgrind = false;
    double scale = 0.02;
    std::string counts;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--callgrind") {
            callgrind = true;
        } else if (arg == "--counts" && i + 1 < argc) {
            counts = argv[++i];
        } else if (arg == "--scale" && i + 1 < argc) {
            scale = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--only NAME] [--callgrind] [--counts DIR] [--scale F]\n",
                         argv[0]);
            return 2;
        }
    }
    compare::Context context(rounds, callgrind, counts, scale);
    for (const compare::Comparison& comparison : kComparisons) {
        if (!only.empty() && only != comparison.name) continue;
        std::fprintf(stderr, "== %s\n", comparison.name);
        comparison.run(context);
    }
    if (!callgrind) context.PrintTable();
    return 0;
}
