// Records the rule engine's log lines with their levels while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rules/RuleLogObserver.h"

namespace zvtest {

// Gathers rule log lines in one process-wide list while an instance lives. The constructor empties
// the list and installs Record as the observer; the destructor sets the observer to null, so an
// earlier one is not restored.
class RuleLogCapture {
public:
    RuleLogCapture() {
        Lines().clear();
        rules::SetRuleLogObserver(&Record);
    }
    ~RuleLogCapture() { rules::SetRuleLogObserver(nullptr); }
    RuleLogCapture(const RuleLogCapture&) = delete;
    RuleLogCapture& operator=(const RuleLogCapture&) = delete;

    std::vector<std::pair<int, std::wstring>> Take() {
        std::lock_guard<std::mutex> guard(Lock());
        std::vector<std::pair<int, std::wstring>> lines;
        // Swapping with an empty vector hands the lines over and empties the list, so the next
        // Take returns only newer lines.
        lines.swap(Lines());
        return lines;
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::pair<int, std::wstring>>& Lines() {
        static std::vector<std::pair<int, std::wstring>> lines;
        return lines;
    }
    static void Record(rules::RuleLogLevel level, const std::wstring& line) {
        std::lock_guard<std::mutex> guard(Lock());
        Lines().emplace_back(static_cast<int>(level), line);
    }
};

}  // namespace zvtest
