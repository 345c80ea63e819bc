// The files of the paths given on the command line. A given path that is a symbolic link stands for what
// it points to; directories are walked without following the links inside them, which are not part of
// the tree and are passed over. Every other entry that is not scanned is said on an error line naming it
// (a FIFO, socket or device, a directory that cannot be read or has gone, a path too long for the
// system), and the walk goes on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zvscan {

class CConsole;

struct TreeFile {
    std::string path;      // what is opened and scanned
    std::string shown;     // what the output calls it: the given path and, under a directory, the path inside
    size_t root = 0;       // the index of the given path it came from
    std::string relative;  // its path inside the given directory; empty for a file given itself
};

// Longest path the system opens (PATH_MAX less its terminating NUL).
constexpr size_t kMaxPathBytes = 4095;

// The regular files under the paths, sorted by path, each once; `errors` counts the entries left out.
std::vector<TreeFile> WalkPaths(const std::vector<std::string>& paths, CConsole& console, size_t& errors);

// The given path without trailing slashes ("/" stays).
std::string TrimSlashes(const std::string& path);

}  // namespace zvscan
