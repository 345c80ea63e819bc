/*
 * Reads a facts file into a map from file path to facts, and answers lookups from it. Load streams
 * the file in chunks, gathers bytes into lines and gives each line to ApplyLine, which checks all
 * of its fields before it changes the map. A fault in a line becomes a warning and reading goes
 * on; only a file that cannot be read makes Load fail. ApplyLine and Find both build their key
 * with NormalPath, and a lookup works only as long as they agree on that.
 */
#include "host/zvscan/FactsFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/zvscan/FileFacts.h"
#include "host/zvscan/Text.h"

namespace zvscan {

namespace fs = std::filesystem;

namespace {

// Works on the text of the path and the current directory and resolves no links: "/data/a/../b"
// becomes "/data/b" even if "a" is a link. Where no absolute form can be had, the path is
// normalised as it was given.
std::string NormalPath(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

// Accepts 0 to 0x7FFFFFFF. With signs refused, a parsed id can never be the -1 that stands for
// "not given".
bool ParseId(const std::string& text, int& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || value > 0x7FFFFFFF) return false;
    out = static_cast<int>(value);
    return true;
}

// Returns at least one field, even for an empty line, so the caller may read fields[0] unchecked.
// Two TABs in a row or one at the end give an empty field, which Apply then refuses.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// One key=value of a line; an empty text names the fault.
std::string Apply(const std::string& field, HostFacts& facts) {
    const size_t equals = field.find('=');
    if (equals == std::string::npos || equals == 0) return "'" + field + "' is not key=value";
    const std::string key = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    // An empty text means "not given" in HostFacts, so an empty value could not be told from a
    // missing key when lines are merged.
    if (value.empty()) return "the key " + key + " has no value";
    if (key == "scan_type") {
        facts.scanType = value;
    } else if (key == "autorun_id") {
        if (!ParseId(value, facts.autorunId)) return "autorun_id takes a number, not '" + value + "'";
    } else if (key == "file_signer") {
        facts.signer = value;
    } else if (key == "file_certsha1") {
        facts.certSha1 = value;
    } else {
        return "unknown key " + key + " (scan_type, autorun_id, file_signer or file_certsha1)";
    }
    return std::string();
}

}  // namespace

// One line of the facts file; an empty text, or the fault.
std::string CFactsTable::ApplyLine(const std::filesystem::path& base, const std::string& line) {
    if (line.find('\0') != std::string::npos) return "the line holds a NUL byte";
    const std::vector<std::string> fields = SplitTabs(line);
    if (fields[0].empty() || fields.size() < 2) return "a line is a path, a TAB and key=value fields separated by TABs";
    // Collected apart from the table, so that a fault in the third field does not leave the first
    // two applied.
    HostFacts facts;
    for (size_t i = 1; i < fields.size(); ++i) {
        const std::string fault = Apply(fields[i], facts);
        if (!fault.empty()) return fault;
    }
    const fs::path named(fields[0]);
    // Creates the entry or finds the one an earlier line made. Lines for the same file are merged
    // key by key: a later line replaces what it names and leaves the rest.
    HostFacts& kept = m_facts[NormalPath(named.is_absolute() ? named : base / named)];
    if (!facts.scanType.empty()) kept.scanType = facts.scanType;
    if (facts.autorunId >= 0) kept.autorunId = facts.autorunId;
    if (!facts.signer.empty()) kept.signer = facts.signer;
    if (!facts.certSha1.empty()) kept.certSha1 = facts.certSha1;
    return std::string();
}

// May be called again to add to the table, as it is not cleared first. If a read fails midway, the
// lines already applied stay.
bool CFactsTable::Load(const std::string& factsFile, std::vector<std::string>& warnings, std::string& error) {
    // The file named is read, through a link where it is one; it must be a regular file.
    const std::string resolved = RealPath(factsFile);
    // Taken right after RealPath, while errno still tells why it failed. When the path did
    // resolve, Open replaces this text if it refuses the file.
    std::string reason = CannotRead();
    CRegularFile file;
    if (resolved.empty() || file.Open(resolved, 0, reason) != CRegularFile::Outcome::Opened) {
        error = Printable(factsFile) + ": cannot read the facts file: " + reason;
        return false;
    }
    // Relative paths start from the directory of the name as given, not of the link's target: with
    // /a/facts linking to /b/facts, "x" means /a/x.
    const fs::path base = fs::path(factsFile).parent_path();
    const int64_t size = file.Identity().size;
    std::vector<char> buffer(64 * 1024);
    std::string line;
    bool tooLong = false;
    size_t number = 0;
    auto finish = [&] {
        // Counts blank, comment and skipped lines too, so the number in a warning is the line's
        // place in the file.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string fault;
        // Comes before any parsing: `line` then holds just the first kMaxFactsLine bytes, and a
        // value cut short could still look valid.
        if (tooLong) {
            fault = "the line is longer than " + std::to_string(kMaxFactsLine) + " bytes";
        } else if (!line.empty() && line[0] != '#') {
            fault = ApplyLine(base, line);
        }
        if (!fault.empty()) {
            warnings.push_back(Printable(factsFile) + ":" + std::to_string(number) + ": " + Printable(fault) +
                               "; the line is skipped");
        }
        line.clear();
        tooLong = false;
    };
    // No more than the size seen at open, and no line kept beyond its bound.
    for (int64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - at));
        const ssize_t n = file.ReadAt(buffer.data(), want, at);
        if (n < 0) {
            error = Printable(factsFile) + ": cannot read the facts file: " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[static_cast<size_t>(i)];
            if (c == '\n') {
                finish();
            } else if (line.size() < kMaxFactsLine) {
                line += c;
            } else {
                tooLong = true;
            }
        }
        at += n;
    }
    // The last line may lack its newline. After a final newline `line` is empty, and no extra line
    // is counted.
    if (!line.empty() || tooLong) finish();
    return true;
}

// The pointer leads into the map and stays good while the table lives, since map entries do not
// move and none is removed here.
const HostFacts* CFactsTable::Find(const std::string& path) const {
    if (m_facts.empty()) return nullptr;
    const auto it = m_facts.find(NormalPath(path));
    return it == m_facts.end() ? nullptr : &it->second;
}

}  // namespace zvscan
