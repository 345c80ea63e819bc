// How the stand-ins read files: their own data files in the SDK root (modules.ini, cloudverdicts.json,
// defs/zyak.sig, avutils.ini, the high-threat rules, filecache.dat) and what the safe file loader loads
// for the library. Each is read only when it is a regular file (links followed), opened without
// blocking, and only when its size is within the limit; a FIFO, a device or a huge file counts as a file
// that cannot be read, answered at once. The bounded reading itself is the library's
// (foundation/RegularFile.h).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/RegularFile.h"

namespace zvsdk {

// Largest data file a stand-in reads for itself.
constexpr uint64_t kMaxRootFileSize = 64ull << 20;
// Largest file the safe file loader loads (the library asks for nothing larger).
constexpr uint64_t kMaxLoadedFileSize = 256ull << 20;

// The whole file into *text; false (and *text empty) when it is missing, not a regular file, larger than
// `limit` or cannot be read.
inline bool ReadRootFile(const std::string& path, std::string* text, uint64_t limit = kMaxRootFileSize) {
    return Base::ReadRegularFile(path.c_str(), limit, text) == Base::FileCheck::Ok;
}

}  // namespace zvsdk
