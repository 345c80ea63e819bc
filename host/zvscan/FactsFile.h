// The facts a Linux file does not carry (scan type, autorun id, signer,
// certificate digest), read from the facts file the command line names and
// handed to the scanners in each item's bundles.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zvscan {

// What a facts file says about one file; an empty text or -1 is not given.
struct HostFacts {
    std::string scanType;  // "scan_type": the item's scan-type text, e.g. autoruns
    int autorunId = -1;    // "autorun_id": into the base-information bundle
    std::string signer;    // "file_signer": into the file bundle
    std::string certSha1;  // "file_certsha1": into the file bundle
};

// Facts by file. A facts file is UTF-8 text, one file a line:
//   relative/path<TAB>key=value[<TAB>key=value]...
// with the keys scan_type, autorun_id, file_signer and file_certsha1; a path is relative to the facts
// file's directory; blank lines and lines starting with '#' are skipped. A line is at most
// kMaxFactsLine bytes.
constexpr size_t kMaxFactsLine = 16 * 1024;

class CFactsTable {
public:
    // False with the reason when the file cannot be read (it must be a regular file). A line that is not
    // understood, or is too long, is left out with a warning "file:line: reason" in `warnings`; the
    // other lines still count.
    bool Load(const std::string& factsFile, std::vector<std::string>& warnings, std::string& error);
    // The facts of a file (any spelling of its path), or null.
    const HostFacts* Find(const std::string& path) const;
    size_t Size() const { return m_facts.size(); }

private:
    std::string ApplyLine(const std::filesystem::path& base, const std::string& line);

    std::map<std::string, HostFacts> m_facts;  // by absolute, normalised path
};

}  // namespace zvscan
