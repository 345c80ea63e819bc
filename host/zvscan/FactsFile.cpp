/*
 * Reads per-file facts from a tab-separated text file into a table and looks them up by path. Load
 * and Find both pass paths through NormalPath, and this shared key form is what makes different
 * spellings of a path meet. Entries add up over several Load calls. A faulty line ends the load
 * with a message naming file and line, but the facts stored before the fault stay in the table.
 */
#include "host/zvscan/FactsFile.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace zvscan {

namespace fs = std::filesystem;

namespace {

// Works on the text alone and does not resolve symbolic links: "/a/./b/../c" becomes "/a/c". If no
// absolute form can be made, the path is normalised as given.
std::string NormalPath(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

bool ParseId(const std::string& text, int& out) {
    // Asking for a digit first rules out signs and blanks, so the id cannot be negative; zero is
    // allowed.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The upper bound is the largest 32-bit int, which keeps the cast below from changing the
    // value.
    if (errno != 0 || end == nullptr || *end != '\0' || value > 0x7FFFFFFF) return false;
    out = static_cast<int>(value);
    return true;
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        // Empty fields are kept: "p", two TABs and "k=v" give "p", "" and "k=v". Load therefore
        // always finds a fields[0], and Apply refuses the empty field, so a trailing TAB is an
        // error.
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// One key=value of a line; an empty text names the fault.
std::string Apply(const std::string& field, HostFacts& facts) {
    const size_t equals = field.find('=');
    // Only the first '=' separates, so a value may contain more of them.
    if (equals == std::string::npos || equals == 0) return "'" + field + "' is not key=value";
    const std::string key = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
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

bool CFactsTable::Load(const std::string& factsFile, std::string& error) {
    std::ifstream in(factsFile, std::ios::binary);
    if (!in) {
        error = factsFile + ": cannot read the facts file";
        return false;
    }
    const fs::path base = fs::path(factsFile).parent_path();
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // The file is opened in binary mode, so the '\r' of a CRLF line end has to be removed by
        // hand or it would end up in the last value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = SplitTabs(line);
        const std::string where = factsFile + ":" + std::to_string(number) + ": ";
        if (fields[0].empty() || fields.size() < 2) {
            error = where + "a line is a path, a TAB and key=value fields separated by TABs";
            return false;
        }
        const fs::path named(fields[0]);
        // A relative name is taken from the facts file's directory, not the working directory. A
        // path named on two lines shares one entry: later keys overwrite equal ones and the others
        // remain.
        HostFacts& facts = m_facts[NormalPath(named.is_absolute() ? named : base / named)];
        for (size_t i = 1; i < fields.size(); ++i) {
            const std::string fault = Apply(fields[i], facts);
            if (!fault.empty()) {
                error = where + fault;
                return false;
            }
        }
    }
    return true;
}

// Returns null for a path without facts. The result points into the table, so it must not outlive
// it. A relative path is resolved against the working directory.
const HostFacts* CFactsTable::Find(const std::string& path) const {
    if (m_facts.empty()) return nullptr;
    const auto it = m_facts.find(NormalPath(path));
    return it == m_facts.end() ? nullptr : &it->second;
}

}  // namespace zvscan
