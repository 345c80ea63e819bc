// Test knobs, counters and the journal of the cloud-service module, shared by
// its objects and read through the module's C control surface.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/ShardedCounter.h"
#include "zvtypes.h"

namespace cloudsvc {

// Query kinds, also the bits of the per-kind knobs.
enum QueryKind : long { kHashQuery = 1, kRuleQuery = 2 };

// Bits of the "fail_class" knob.
enum ClassBit : long { kClassBundle = 1, kClassBundleArray = 2, kClassHashQuery = 4, kClassRuleQuery = 8 };

// Answered by a query object whose Init has not succeeded.
constexpr HRESULT E_CS_NOTREADY = static_cast<HRESULT>(0x8000FFFFu);
// Default code of every failure a knob makes.
constexpr HRESULT E_CS_KNOB_FAIL = static_cast<HRESULT>(0x80004005u);
// The journal keeps at most this many entries and bytes; later entries are
// counted as dropped.
constexpr size_t kJournalLimit = 65536;
constexpr size_t kJournalByteLimit = 16u << 20;

class CControl {
public:
    static CControl& Get();

    // The knobs and readings of zvsdk_cloud_control except the verdict ones;
    // -1 for an unknown key.
    long Control(const std::string& key, long value);

    bool ClassFails(long bit) const { return (m_failClass.load() & bit) != 0; }
    bool InitFails(QueryKind kind) const { return (m_failInit.load() & kind) != 0; }
    bool BatchFails(QueryKind kind) const { return (m_failBatch.load() & kind) != 0; }
    bool AnswersNothing(QueryKind kind) const { return (m_answerNothing.load() & kind) != 0; }
    bool RuleUnavailable() const { return m_ruleUnavailable.load() != 0; }
    bool ReversesAnswers(QueryKind kind) const { return (m_reverseAnswers.load() & kind) != 0; }
    bool Journalling() const { return m_journalOn.load() != 0; }
    long LatencyMs() const { return m_latencyMs.load(); }
    HRESULT FailCode() const { return static_cast<HRESULT>(m_failCode.load()); }

    void ObjectMade() { m_liveObjects.Add(1); }
    void ObjectGone() { m_liveObjects.Add(-1); }
    void CountInit() { ++m_inits; }
    void CountBatch() { ++m_batches; }
    void CountQuery() { ++m_queries; }

    // Marks one Query or QueryBatch call as running for its scope.
    class InFlight {
    public:
        explicit InFlight(CControl& control);
        ~InFlight();
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        CControl& m_control;
    };

    void Journal(std::string entry);
    long JournalCount();
    // Size-query protocol: the entry's length in bytes without its NUL; the
    // entry and a NUL are copied only when buffer is not null and size is
    // above that length. -1 for an index out of range.
    long JournalEntry(long index, char* buffer, long size);

private:
    CControl();
    void ApplyEnvironment();
    void ResetKnobs();

    std::atomic<long> m_failClass{0};
    std::atomic<long> m_failInit{0};
    std::atomic<long> m_failBatch{0};
    std::atomic<long> m_answerNothing{0};
    std::atomic<long> m_ruleUnavailable{0};
    std::atomic<long> m_reverseAnswers{0};
    std::atomic<long> m_latencyMs{0};
    std::atomic<long> m_failCode{E_CS_KNOB_FAIL};
    std::atomic<long> m_journalOn{1};

    // Every bundle made and let go counts here, from every scan thread.
    zvsdk::CShardedCounter m_liveObjects;
    std::atomic<long> m_inits{0};
    std::atomic<long> m_batches{0};
    std::atomic<long> m_queries{0};
    std::atomic<long> m_inFlight{0};
    std::atomic<long> m_maxInFlight{0};

    std::mutex m_journalMutex;
    std::vector<std::string> m_journal;
    size_t m_journalBytes = 0;
    long m_journalDropped = 0;
};

// A journal field: tab, line feed, carriage return and backslash written as
// \t, \n, \r and \\, so fields split on tabs and entries never span lines.
std::string EscapeField(const std::string& text);

// "0x" and the code in lower-case hexadecimal digits.
std::string CodeText(HRESULT code);

}  // namespace cloudsvc
