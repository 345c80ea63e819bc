/*
 * Times pairs of workloads and prints the results as table rows judged against goals. Outside
 * callgrind, Pair turns the median time of each side into a figure, joins it with instruction
 * counts by label and appends a row, which PrintTable and AllHold later read. Under callgrind the
 * same call only runs marked sections, whose dumps a later process reads in its constructor. The
 * two processes are tied together by the label "<id>/<A|B>/<units>", so its writer in Pair and its
 * parser in LoadCounts must change together.
 */
#include "Harness.h"

#include <dirent.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace compare {

namespace {

double Seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(end - start).count();
}

// Takes a copy because sorting reorders the values. An even count averages the middle two, so {9,
// 1, 4, 2} gives 3. No values gives 0, which the rest of the harness reads as "no figure".
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A time of zero or less gives 0 instead of a division by zero. As a cost, 5000000 lines in 0.05 s
// with costScale 1e9 gives 10 (ns per line); as a rate, 209715200 bytes in 2 s with unitScale
// 1048576 gives 100.
double Figure(const PairSpec& spec, double seconds) {
    if (seconds <= 0) return 0;
    if (spec.perUnitCost) return seconds / spec.units * spec.costScale;
    return spec.units / seconds / spec.unitScale;
}

// One marked section: counted from its start, dumped under `label`.
void CountedSection(const std::string& label, const std::function<void()>& run) {
    // Zeroing first keeps earlier counts out of this section. The toggle flips collection rather
    // than switching it on, so run() is counted only if collection is off on entry, as with
    // callgrind's --collect-atstart=no. The second toggle restores that state before the dump.
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    run();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label.c_str());
}

std::string Format(double value) {
    char text[64];
    if (value == 0) return "0";
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e6) {
        std::snprintf(text, sizeof(text), "%.3g M", value / 1e6);
    } else if (magnitude >= 1e4) {
        std::snprintf(text, sizeof(text), "%.0f", value);
    } else if (magnitude >= 100) {
        std::snprintf(text, sizeof(text), "%.0f", value);
    } else {
        std::snprintf(text, sizeof(text), "%.3g", value);
    }
    return text;
}

std::string GoalText(const Goal& goal) {
    char text[64];
    if (goal.kind == GoalKind::None) return "–";
    if (goal.kind == GoalKind::RatioAtLeast) {
        std::snprintf(text, sizeof(text), "A/B >= %.3g", goal.value);
    } else if (goal.kind == GoalKind::RatioAtMost) {
        std::snprintf(text, sizeof(text), "A/B <= %.3g", goal.value);
    } else if (goal.kind == GoalKind::AtLeast) {
        // Six digits here keep a large rate readable: 250000 prints as such, where %.3g would give
        // 2.5e+05.
        std::snprintf(text, sizeof(text), "A >= %.6g", goal.value);
    } else {
        std::snprintf(text, sizeof(text), "A <= %.3g", goal.value);
    }
    return text;
}

// 0 means there is no B to divide by, not a real ratio.
double Ratio(const Row& row) { return row.figureB > 0 ? row.figureA / row.figureB : 0; }

bool Holds(const Row& row) {
    // Failure is tested before the goal, so a failed row does not hold even when it has no goal.
    if (row.failed) return false;
    if (row.spec.goal.kind == GoalKind::None) return true;
    if (row.spec.goal.kind == GoalKind::RatioAtLeast) return Ratio(row) >= row.spec.goal.value;
    // The figureB test is needed because Ratio gives 0 without a B, and 0 would pass an upper
    // limit.
    if (row.spec.goal.kind == GoalKind::RatioAtMost) return row.figureB > 0 && Ratio(row) <= row.spec.goal.value;
    if (row.spec.goal.kind == GoalKind::AtLeast) return row.figureA >= row.spec.goal.value;
    return row.figureA <= row.spec.goal.value;
}

}  // namespace

// At least one round is forced so that the medians have a sample. The counts are loaded here,
// before any Pair call looks them up.
Context::Context(int rounds, bool callgrindRun, const std::string& countsDir, double scale)
    : m_rounds(rounds < 1 ? 1 : rounds), m_callgrind(callgrindRun), m_scale(scale) {
    if (!countsDir.empty()) LoadCounts(countsDir);
}

uint64_t Context::Size(uint64_t full, uint64_t minimum) const {
    if (!m_callgrind) return full;
    // With a scale of 0.001, a full size of 5000000 scales to 5000, and a minimum of 20000 then
    // raises it to 20000.
    const uint64_t scaled = static_cast<uint64_t>(static_cast<double>(full) * m_scale);
    return std::max(scaled, minimum);
}

void Context::Pair(const PairSpec& spec, const std::function<void()>& runA, const std::function<void()>& runB) {
    if (m_callgrind) {
        if (spec.threads != 1) return;
        // The label carries the units of this very run, since sizes differ under callgrind and
        // LoadCounts needs them to get a count per unit. They are written as a whole number.
        const std::string units = std::to_string(static_cast<unsigned long long>(spec.units));
        CountedSection(spec.id + "/A/" + units, runA);
        if (runB) CountedSection(spec.id + "/B/" + units, runB);
        std::fprintf(stderr, "counted %s\n", spec.id.c_str());
        return;
    }
    // One untimed warm-up of each, then rounds that alternate which goes first.
    runA();
    if (runB) runB();
    std::vector<double> a;
    std::vector<double> b;
    // Swapping the order spreads what one run leaves behind for the next, such as warm caches,
    // over both sides. Five rounds start with A three times and with B twice.
    for (int round = 0; round < m_rounds; ++round) {
        if (!runB) {
            a.push_back(Seconds(runA));
        } else if (round % 2 == 0) {
            a.push_back(Seconds(runA));
            b.push_back(Seconds(runB));
        } else {
            b.push_back(Seconds(runB));
            a.push_back(Seconds(runA));
        }
    }
    Row row;
    row.spec = spec;
    row.figureA = Figure(spec, Median(a));
    // Without a runB the list is empty, so figureB becomes 0 and the table shows a dash.
    row.figureB = Figure(spec, Median(b));
    const auto countA = m_counts.find(spec.id + "/A");
    const auto countB = m_counts.find(spec.id + "/B");
    // Both sides need a count before the row shows any, unless the pair has no B.
    if (countA != m_counts.end() && (countB != m_counts.end() || !runB)) {
        row.counted = true;
        row.instrA = countA->second;
        row.instrB = countB != m_counts.end() ? countB->second : 0;
    }
    std::fprintf(stderr, "measured %s: %s %s vs %s\n", spec.id.c_str(), Format(row.figureA).c_str(),
                 spec.unit.c_str(), Format(row.figureB).c_str());
    m_rows.push_back(row);
}

void Context::Record(const PairSpec& spec, double figureA, double figureB) {
    if (m_callgrind) return;
    Row row;
    row.spec = spec;
    row.figureA = figureA;
    row.figureB = figureB;
    m_rows.push_back(row);
}

void Context::Fail(const PairSpec& spec, const std::string& why) {
    if (m_callgrind) {
        std::fprintf(stderr, "not counted %s: %s\n", spec.id.c_str(), why.c_str());
        return;
    }
    Row row;
    row.spec = spec;
    row.failed = true;
    row.note = why;
    m_rows.push_back(row);
}

// Every dump file "callgrind.*" in dir whose trigger is one of our labels
// "<id>/<A|B>/<units>" gives instructions per unit for "<id>/<A|B>".
void Context::LoadCounts(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened leaves the map empty, and the rows then print dashes for
    // their counts.
    if (d == nullptr) return;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.rfind("callgrind", 0) != 0) continue;
        std::ifstream in(dir + "/" + name);
        std::string line;
        std::string label;
        // -1 marks "no total seen yet", so a real total of 0 is still accepted.
        double total = -1;
        const std::string trigger = "desc: Trigger: Client Request: ";
        while (std::getline(in, line)) {
            if (line.rfind(trigger, 0) == 0) label = line.substr(trigger.size());
            if (line.rfind("summary: ", 0) == 0) total = std::strtod(line.c_str() + 9, nullptr);
            // "totals:" only fills in while no total is known, and "summary:" overwrites, so the
            // summary wins in either order.
            if (total < 0 && line.rfind("totals: ", 0) == 0) total = std::strtod(line.c_str() + 8, nullptr);
        }
        // The last slash splits off the units: "rules-hit0-t1/A/100000" gives the key
        // "rules-hit0-t1/A" and 100000 units, so a total of 5e8 is stored as 5000 per unit.
        const size_t last = label.rfind('/');
        if (label.empty() || last == std::string::npos || total < 0) continue;
        const double units = std::strtod(label.c_str() + last + 1, nullptr);
        if (units <= 0) continue;
        m_counts[label.substr(0, last)] = total / units;
    }
    closedir(d);
}

void Context::PrintTable() const {
    std::printf("| Measured | A | B | Unit | Figure A | Figure B | A/B | Goal | Holds | Instr/unit A | Instr/unit B "
                "| Instr A/B |\n");
    std::printf("|---|---|---|---|---:|---:|---:|---|---|---:|---:|---:|\n");
    for (const Row& row : m_rows) {
        const PairSpec& s = row.spec;
        if (row.failed) {
            std::printf("| %s | %s | %s | %s | – | – | – | %s | no: %s | | | |\n", s.what.c_str(), s.nameA.c_str(),
                        s.nameB.c_str(), s.unit.c_str(), GoalText(s.goal).c_str(), row.note.c_str());
            continue;
        }
        char ratio[32] = "–";
        if (row.figureB > 0) std::snprintf(ratio, sizeof(ratio), "%.2f", Ratio(row));
        std::string counts = "| – | – | – |";
        if (row.counted) {
            char instrRatio[32] = "–";
            if (row.instrB > 0) std::snprintf(instrRatio, sizeof(instrRatio), "%.2f", row.instrA / row.instrB);
            counts = "| " + Format(row.instrA) + " | " + (row.instrB > 0 ? Format(row.instrB) : "–") + " | " +
                     instrRatio + " |";
        }
        // The counts text brings its own leading and closing bars, hence no bar before the last
        // %s. The strings made by Format and GoalText live until the call ends, so their c_str()
        // pointers stay valid.
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s %s\n", s.what.c_str(), s.nameA.c_str(),
                    s.nameB.c_str(), s.unit.c_str(), Format(row.figureA).c_str(),
                    row.figureB > 0 ? Format(row.figureB).c_str() : "–", ratio,
                    GoalText(s.goal).c_str(),
                    s.goal.kind == GoalKind::None ? "–" : (Holds(row) ? "yes" : "**no**"), counts.c_str());
    }
}

bool Context::AllHold() const {
    // With no rows this is true, which is the outcome under callgrind, where no row is added.
    return std::all_of(m_rows.begin(), m_rows.end(), [](const Row& row) { return Holds(row); });
}

void RunThreads(int threads, const std::function<void(int)>& body) {
    if (threads <= 1) {
        // A single thread means the caller's own, so such runs carry no thread start or join cost.
        body(0);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
    // Joining before returning lets bodies capture the caller's locals by reference.
    for (std::thread& thread : pool) thread.join();
}

}  // namespace compare
