// The temporary copy of the paths that --repair works on: the given files and trees are copied into a new
// directory, repaired there and named in the output by their original paths; the given paths stay as
// they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zvscan {

class CRepairCopy {
public:
    // Copies every path that exists into a new directory under TMPDIR (or /tmp); paths that do not exist
    // are kept as given, so that the scan reports them. False with the reason when the copy fails.
    bool Make(const std::vector<std::string>& paths, std::string& error);

    const std::string& Directory() const { return m_directory; }
    // The paths to scan: the copies, and the given paths that could not be copied.
    const std::vector<std::string>& Paths() const { return m_paths; }
    // The original path of a file inside a copy; other paths unchanged.
    std::string Shown(const std::string& path) const;

private:
    std::string m_directory;
    std::vector<std::string> m_paths;
    std::vector<std::pair<std::string, std::string>> m_roots;  // copy, original
};

}  // namespace zvscan
