/*
 * Builds the copy and keeps the map between copied and original names. Make gives each existing
 * path a numbered slot in a fresh directory and records the pair; Shown walks those pairs to turn
 * a scanned name back into the given one. Before Make has run, Shown returns names unchanged.
 */
#include "host/zvscan/RepairCopy.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zvscan {

namespace fs = std::filesystem;

bool CRepairCopy::Make(const std::vector<std::string>& paths, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zvscan-repair-XXXXXX";
    // mkdtemp fills in the X characters in place, so the string must be writable and afterwards
    // holds the real name.
    if (::mkdtemp(&pattern[0]) == nullptr) {
        error = "cannot make a directory for the repair copy from " + pattern;
        return false;
    }
    m_directory = pattern;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::error_code ec;
        const fs::path given(paths[i]);
        if (!fs::exists(given, ec)) {
            m_paths.push_back(paths[i]);
            continue;
        }
        // With its trailing slash "data/in/" would have an empty file name; with the slash cut it
        // gives "in".
        std::string original = paths[i];
        while (original.size() > 1 && original.back() == '/') original.pop_back();
        std::string name = fs::path(original).filename().string();
        if (name.empty() || name == "." || name == "..") name = "root";
        // The index keeps equal names apart: a/x and b/x become 0/x and 1/x.
        const fs::path slot = fs::path(m_directory) / std::to_string(i);
        const fs::path copy = slot / name;
        fs::create_directory(slot, ec);
        if (!ec) fs::copy(given, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) {
            error = "cannot copy " + paths[i] + " for repair into " + copy.string() + ": " + ec.message();
            return false;
        }
        m_paths.push_back(copy.string());
        m_roots.emplace_back(copy.string(), original);
    }
    return true;
}

std::string CRepairCopy::Shown(const std::string& path) const {
    for (const auto& root : m_roots) {
        const std::string& copy = root.first;
        if (path == copy) return root.second;
        // The slash test stops a copy named ab from claiming a path that starts with abc.
        if (path.size() > copy.size() && path.compare(0, copy.size(), copy) == 0 && path[copy.size()] == '/') {
            return root.second + path.substr(copy.size());
        }
    }
    return path;
}

}  // namespace zvscan
