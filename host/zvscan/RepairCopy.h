// The temporary copy that --repair works on: the files of the given paths are copied into a new directory
// and repaired there, named in the output by their original paths; the given paths and whatever their
// links point to stay as they are. Only regular files are copied (sparse files stay sparse); links inside a
// tree are not part of it. A copy that cannot be used is removed again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/zvscan/TreeWalk.h"

namespace zvscan {

class CConsole;

class CRepairCopy {
public:
    CRepairCopy() = default;
    ~CRepairCopy();  // removes the directory unless Keep() was called
    CRepairCopy(const CRepairCopy&) = delete;
    CRepairCopy& operator=(const CRepairCopy&) = delete;

    // A new directory under TMPDIR (or /tmp) for the copy of the paths; false with the reason when it cannot
    // be made or would lie inside one of the paths (the copy would copy itself).
    bool Prepare(const std::vector<std::string>& paths, std::string& error);

    // Copies the files into the directory, each under <index of its given path>/<name of that path>/<its
    // path inside it>. A file that cannot be copied, or is larger than maxSize bytes, gets an error line
    // under its original name and is left out (counted in errors, and in tooLarge too). Answers the copies,
    // named by their original names.
    std::vector<TreeFile> Copy(const std::vector<std::string>& paths, const std::vector<TreeFile>& files,
                               int64_t maxSize, CConsole& console, size_t& errors, size_t& tooLarge);

    // The copy stays for a look afterwards.
    void Keep() { m_keep = true; }

    const std::string& Directory() const { return m_directory; }

    // True for a file this copy made, still the same file at the same place, reached without a link: the
    // only files the engine scanner may change.
    bool Holds(const std::string& path) const;

private:
    bool MakeParents(const std::string& file, std::string& error);

    std::string m_directory;  // without symbolic links
    bool m_keep = false;
    std::map<std::string, std::pair<dev_t, ino_t>> m_copies;
    std::set<std::string> m_made;  // directories made inside the copy
};

}  // namespace zvscan
