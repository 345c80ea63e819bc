// Test knobs, counters and the journal of the cloud-service module.
#include "CSControl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cloudsvc {

// Never destroyed: objects of this module may be released by another
// library's teardown after this one's static destructors have run.
CControl& CControl::Get() {
    // A function-local static is initialized once even when several threads arrive together, and
    // the environment has been applied before any of them gets the object.
    static CControl* const control = new CControl();
    return *control;
}

// ApplyEnvironment calls Control on this object directly; going through Get here would re-enter
// the static's initialization.
CControl::CControl() { ApplyEnvironment(); }

// ZVSDK_CLOUD_CONTROL="key=value,key=value": knobs needed before a test can
// reach the loaded module (a child process, the host program).
void CControl::ApplyEnvironment() {
    const char* env = std::getenv("ZVSDK_CLOUD_CONTROL");
    if (env == nullptr) return;
    const std::string text = env;
    size_t start = 0;
    // The last piece sets start to one past the text's size, which ends the loop. For "a=1,b=2",
    // seven characters long, the pieces start at 0 and 4, and then start is 8. An empty piece has
    // no '=' and is skipped.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        const size_t eq = piece.find('=');
        if (eq != std::string::npos && eq > 0) {
            const std::string value = piece.substr(eq + 1);
            char* stop = nullptr;
            // Base 0 accepts hexadecimal and octal as well, so "0x10" is 16 and "010" is 8.
            const long number = std::strtol(value.c_str(), &stop, 0);
            // When stop has not moved there was no number and the piece is ignored. Characters
            // after the number do not matter: "5ms" gives 5.
            if (stop != value.c_str()) Control(piece.substr(0, eq), number);
        }
        start = end + 1;
    }
}

void CControl::ResetKnobs() {
    m_failClass = 0;
    m_failInit = 0;
    m_failBatch = 0;
    m_answerNothing = 0;
    m_ruleUnavailable = 0;
    m_reverseAnswers = 0;
    m_latencyMs = 0;
    m_failCode = E_CS_KNOB_FAIL;
    m_journalOn = 1;
}

// Setting a knob answers its previous value, so a test can put it back later. The readings ignore
// the value passed in.
long CControl::Control(const std::string& key, long value) {
    if (key == "fail_class") return m_failClass.exchange(value);
    if (key == "fail_init") return m_failInit.exchange(value);
    if (key == "fail_batch") return m_failBatch.exchange(value);
    if (key == "answer_nothing") return m_answerNothing.exchange(value);
    if (key == "rule_unavailable") return m_ruleUnavailable.exchange(value);
    if (key == "reverse_answers") return m_reverseAnswers.exchange(value);
    if (key == "latency_ms") return m_latencyMs.exchange(value < 0 ? 0 : value);
    if (key == "fail_code") return m_failCode.exchange(value);
    if (key == "journal") return m_journalOn.exchange(value != 0 ? 1 : 0);
    if (key == "live_objects") return m_liveObjects.Sum();
    if (key == "inits") return m_inits.load();
    if (key == "batches") return m_batches.load();
    if (key == "queries") return m_queries.load();
    if (key == "max_in_flight") return m_maxInFlight.load();
    if (key == "journal_size") return JournalCount();
    if (key == "journal_dropped") {
        std::lock_guard<std::mutex> lock(m_journalMutex);
        return m_journalDropped;
    }
    if (key == "journal_clear") {
        std::lock_guard<std::mutex> lock(m_journalMutex);
        m_journal.clear();
        m_journalBytes = 0;
        m_journalDropped = 0;
        return 0;
    }
    if (key == "reset") {
        ResetKnobs();
        m_inits = 0;
        m_batches = 0;
        m_queries = 0;
        // Calls still running keep counting towards the peak, so it restarts from their number and
        // not from zero. "live_objects" is not reset either, because those objects still exist.
        m_maxInFlight = m_inFlight.load();
        // The mutex covers the journal alone. Knobs and counts are separate atomics, so another
        // thread may see a reset half done.
        std::lock_guard<std::mutex> lock(m_journalMutex);
        m_journal.clear();
        m_journalBytes = 0;
        m_journalDropped = 0;
        return 0;
    }
    return -1;
}

CControl::InFlight::InFlight(CControl& control) : m_control(control) {
    const long now = ++m_control.m_inFlight;
    long seen = m_control.m_maxInFlight.load();
    // A failed exchange reloads seen, so the loop ends once this call's number is recorded or
    // another thread has stored one at least as high. With now 3 and seen 2, a thread that stores
    // 4 first makes seen 4 and nothing is written.
    while (now > seen && !m_control.m_maxInFlight.compare_exchange_weak(seen, now)) {
    }
}

CControl::InFlight::~InFlight() { --m_control.m_inFlight; }

void CControl::Journal(std::string entry) {
    // Tested before the lock, so a journal that is off costs no contention. Entries already kept
    // stay readable.
    if (!Journalling()) return;
    std::lock_guard<std::mutex> lock(m_journalMutex);
    // The new entry's bytes count towards the limit, so a long entry can be dropped while a
    // shorter one after it still fits.
    if (m_journal.size() >= kJournalLimit || m_journalBytes + entry.size() > kJournalByteLimit) {
        ++m_journalDropped;
        return;
    }
    // The size is added before the move, after which the string's content is no longer specified.
    m_journalBytes += entry.size();
    m_journal.push_back(std::move(entry));
}

long CControl::JournalCount() {
    std::lock_guard<std::mutex> lock(m_journalMutex);
    return static_cast<long>(m_journal.size());
}

long CControl::JournalEntry(long index, char* buffer, long size) {
    std::lock_guard<std::mutex> lock(m_journalMutex);
    // Count and entry are read under separate locks, so an index that was valid may be out of
    // range after a clear in between.
    if (index < 0 || static_cast<size_t>(index) >= m_journal.size()) return -1;
    const std::string& entry = m_journal[static_cast<size_t>(index)];
    const long length = static_cast<long>(entry.size());
    // The size must leave room for the NUL: a five-byte entry needs 6. With less, nothing is
    // written and only the length is answered.
    if (buffer != nullptr && size > length) {
        std::memcpy(buffer, entry.data(), entry.size());
        buffer[entry.size()] = '\0';
    }
    return length;
}

std::string EscapeField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            // Escaping the backslash itself keeps the result unambiguous: a real tab and a
            // backslash followed by a t come out differently.
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

std::string CodeText(HRESULT code) {
    // The longest result is "0x", eight digits and the NUL, 11 characters in all.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(code));
    return text;
}

}  // namespace cloudsvc
