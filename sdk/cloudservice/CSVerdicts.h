// The verdict fixture of the cloud-service module: answers by MD5 for hash
// queries and by a member of the row JSON for rule queries, read from a JSON
// file of the SDK root.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "IASBundle.h"

namespace cloudsvc {

// One answer; a key the fixture leaves out is not written.
struct CSAnswer {
    std::optional<int32_t> matchStatus;
    std::optional<int32_t> level;
    std::optional<int32_t> subLevel;
    std::optional<std::wstring> malwareName;
    std::optional<std::wstring> malwareClass;
    std::optional<std::string> downExt;
    int32_t grpcCode = 0;

    // Writes the answer keys into a query bundle; the caller's keys stay.
    void WriteTo(IASBundle* bundle) const;
};

struct CSRuleEntry {
    std::string member;  // a member of the row JSON object
    std::string equals;  // its string value
    CSAnswer answer;
};

using Md5 = std::array<uint8_t, 16>;

struct CSVerdicts {
    std::map<Md5, CSAnswer> hash;  // the first entry of an MD5 wins
    std::vector<CSRuleEntry> rules;
    std::optional<CSAnswer> hashDefault;
    std::optional<CSAnswer> ruleDefault;
    long skipped = 0;  // entries refused for a missing or mistyped field

    long Entries() const { return static_cast<long>(hash.size() + rules.size()); }
    const CSAnswer* FindHash(const Md5& md5) const;
    // The first rule entry whose member the row holds with that string value,
    // else the rule default; null for neither.
    const CSAnswer* FindRule(const std::string& rowJson) const;
};

// Parses fixture text; false (with a reason) when it is not a JSON object.
bool ParseVerdicts(const std::string& text, CSVerdicts& out, std::string& reason);

// The verdicts in use. Queries take a snapshot and run without the lock.
class CVerdictStore {
public:
    static CVerdictStore& Get();

    // Loads the default file on first use; empty verdicts when it cannot be read.
    std::shared_ptr<const CSVerdicts> Current();
    // Reads a fixture file (null: the default one) and puts it in use; the
    // number of entries, or -1 when the file cannot be read or parsed, in
    // which case the verdicts in use stay.
    long Load(const char* path);

    // ZVSDK_CLOUD_VERDICTS, else cloudverdicts.json in the SDK root (the
    // parent of the module's directory).
    static std::string DefaultPath();

private:
    CVerdictStore() = default;

    std::mutex m_mutex;
    bool m_tried = false;
    std::shared_ptr<const CSVerdicts> m_current = std::make_shared<CSVerdicts>();
};

}  // namespace cloudsvc
