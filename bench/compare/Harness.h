// The side-by-side harness: each comparison times an A and a B run in the
// same process (alternating, several rounds, medians), optionally counts their
// instructions under callgrind, and adds one row to the printed table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace compare {

// What a row's goal asks of its figures.
enum class GoalKind {
    RatioAtLeast,  // A/B >= value (A and B are rates: higher is better)
    AtMost,        // A <= value (A is a cost per unit: lower is better)
    AtLeast,       // A >= value (A is a rate: higher is better)
    RatioAtMost,   // A/B <= value (A and B are sizes: lower is better)
    None,          // shown for reference, no goal
};

struct Goal {
    GoalKind kind;
    double value;
};

// One measured pair. `units` is the work one run does (items, bytes, lines);
// a figure is units per second, or seconds per unit scaled by `scale` when
// `perUnitCost` is set (for example 1e9 for nanoseconds per line).
struct PairSpec {
    std::string id;       // short, unique, no spaces: names the callgrind sections
    std::string what;     // the row's text
    std::string nameA;    // what A is ("local rules")
    std::string nameB;    // what B is ("libyara")
    std::string unit;     // the figures' unit ("items/s", "MiB/s", "ns/line")
    double units = 1;     // per run, in the unit's base (bytes for MiB/s)
    double unitScale = 1; // figure = units / seconds / unitScale (1048576 for MiB/s)
    bool perUnitCost = false;
    double costScale = 1e9;
    int threads = 1;      // only single-thread pairs are counted under callgrind
    Goal goal{GoalKind::RatioAtLeast, 1.0};
};

struct Row {
    PairSpec spec;
    double figureA = 0;
    double figureB = 0;
    bool counted = false;
    double instrA = 0;  // instructions per unit
    double instrB = 0;
    bool failed = false;
    std::string note;
};

class Context {
public:
    // rounds: timed A/B rounds per pair; callgrindRun: this process runs
    // under callgrind and only marks single-thread sections once each;
    // countsDir: where an earlier callgrind run left its dumps (may be empty).
    Context(int rounds, bool callgrindRun, const std::string& countsDir, double scale);

    // The size a comparison should use: `full` normally, scaled down under
    // callgrind (at least `minimum`).
    uint64_t Size(uint64_t full, uint64_t minimum = 1) const;
    bool UnderCallgrind() const { return m_callgrind; }

    // Runs A and B (each one whole run per call) and records the row. Under
    // callgrind a single-thread pair runs A and B once each inside marked
    // sections and records nothing; other pairs are passed over. An empty
    // runB makes a row of A alone (its goal is on A: AtLeast, AtMost).
    void Pair(const PairSpec& spec, const std::function<void()>& runA, const std::function<void()>& runB);
    // A row whose figures the comparison measured itself (sizes, RSS): no
    // timing, no callgrind section; passed over under callgrind.
    void Record(const PairSpec& spec, double figureA, double figureB);
    // A pair that could not be measured (its setup failed, the verdicts differ).
    void Fail(const PairSpec& spec, const std::string& why);

    void PrintTable() const;
    bool AllHold() const;

private:
    void LoadCounts(const std::string& dir);

    int m_rounds;
    bool m_callgrind;
    double m_scale;
    std::vector<Row> m_rows;
    // section label ("<id>/A") -> instructions per unit
    std::map<std::string, double> m_counts;
};

// One comparison: measures one or more pairs through the context.
struct Comparison {
    const char* name;  // chosen with --only
    void (*run)(Context&);
};

// Starts `threads` threads running body(index) and joins them.
void RunThreads(int threads, const std::function<void(int)>& body);

}  // namespace compare
