/*
 * Builds a private directory tree of the files to be repaired and later vouches for each file in
 * it. Prepare picks and creates the directory and must succeed before Copy, which opens each
 * source, makes the parent directories, writes a sparse copy and records its device and inode.
 * Holds checks a path against that record just before a repair. The directory path is resolved at
 * the start, and both the link check and the containment check build on that. Unless told to keep
 * it, the object removes the directory when it is destroyed.
 */
#include "host/zvscan/RepairCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/zvscan/Console.h"
#include "host/zvscan/FileFacts.h"
#include "host/zvscan/Text.h"

namespace zvscan {

namespace {

// Also the grain of hole detection: a stretch of zeros becomes a hole only where a whole read is
// zero.
constexpr size_t kCopyChunk = 1 << 20;

// "cannot write its copy: " and the text of the error.
std::string CannotWriteCopy(int error) { return std::string("cannot write its copy: ") + std::strerror(error); }

// The slash added to the prefix keeps /data2 from counting as inside /data. The root already ends
// in one, and "//" would match nothing. Both paths must be resolved beforehand, as this compares
// text only.
bool IsInside(const std::string& path, const std::string& dir) {
    if (path == dir) return true;
    const std::string prefix = dir == "/" ? dir : dir + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

bool AllZero(const unsigned char* bytes, size_t size) {
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// Copies [from, to) of the source; runs of zero bytes are left as holes of the output, which is already
// as long as the source. False with the reason.
bool CopyRange(const CRegularFile& source, int out, int64_t from, int64_t to, std::vector<unsigned char>& buffer,
               std::string& reason) {
    for (int64_t at = from; at < to;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), to - at));
        const ssize_t n = source.ReadAt(buffer.data(), want, at);
        if (n < 0) {
            reason = CannotRead();
            return false;
        }
        // End of file before the expected end: the source has become shorter since it was opened.
        if (n == 0) {
            reason = "changed while it was copied";
            return false;
        }
        const size_t count = static_cast<size_t>(n);
        // Nothing is written for an all-zero chunk, because the output already has its full length
        // and reads as zeros there. One other byte in the chunk and the whole chunk is written.
        if (!AllZero(buffer.data(), count)) {
            for (size_t done = 0; done < count;) {
                const ssize_t w = ::pwrite(out, buffer.data() + done, count - done, static_cast<off_t>(at + done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    // A write of 0 bytes sets no errno, so it is reported as an I/O error instead
                    // of with a stale code.
                    reason = CannotWriteCopy(w < 0 ? errno : EIO);
                    return false;
                }
                done += static_cast<size_t>(w);
            }
        }
        at += static_cast<int64_t>(count);
    }
    return true;
}

// The content of the source as it was at open, its holes kept (SEEK_DATA/SEEK_HOLE where the file system
// tells them, zero runs anyway). False with the reason.
bool CopySparse(const CRegularFile& source, int out, std::string& reason) {
    const int64_t size = source.Identity().size;
    // The full length is set first, since holes are never written: without it, a file ending in
    // zeros would come out too short.
    if (::ftruncate(out, static_cast<off_t>(size)) != 0) {
        reason = CannotWriteCopy(errno);
        return false;
    }
    std::vector<unsigned char> buffer(kCopyChunk);
    for (int64_t at = 0; at < size;) {
        off_t data = ::lseek(source.Fd(), static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole up to the end
            // Any other error, such as from a file system that cannot tell holes, means the rest
            // is treated as data and read in full.
            data = static_cast<off_t>(at);
        }
        if (data >= size) break;
        off_t hole = ::lseek(source.Fd(), data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = static_cast<off_t>(size);
        // The end must lie beyond the start or the loop would not advance. In a 10 MiB file with
        // data only from 4 to 5 MiB, the first round copies that range, the next search from 5 MiB
        // answers ENXIO, and the rest stays a hole.
        if (hole <= data) hole = static_cast<off_t>(size);
        if (!CopyRange(source, out, data, hole, buffer, reason)) return false;
        at = hole;
    }
    // A rewrite that keeps the length causes no short read, so it is looked for once more after
    // the last byte.
    if (!source.Unchanged()) {
        reason = "changed while it was copied";
        return false;
    }
    return true;
}

// The last part of the given path: "/data/in/" gives "in". "/", "." and ".." give "root", since
// ".." as a directory name would lead back out of the copy's own tree.
std::string RootName(const std::string& given) {
    const std::string trimmed = TrimSlashes(given);
    const size_t slash = trimmed.rfind('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "root";
    return name;
}

}  // namespace

CRepairCopy::~CRepairCopy() {
    if (m_keep || m_directory.empty()) return;
    std::error_code ec;
    // The overload with an error code is used because a destructor must not throw.
    std::filesystem::remove_all(m_directory, ec);
}

bool CRepairCopy::Prepare(const std::vector<std::string>& paths, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // Resolved now, because Holds later demands that a copy's path equals its own resolved form; a
    // link in TMPDIR would make every copy fail that test.
    const std::string realBase = RealPath(base);
    if (realBase.empty()) {
        error = "cannot make the repair copy in " + Printable(base) + ": " + std::strerror(errno);
        return false;
    }
    for (const std::string& path : paths) {
        struct stat st {};
        const std::string real = RealPath(path);
        // Only an existing directory can contain the copy; files and paths that do not resolve are
        // passed over.
        if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (IsInside(realBase, real)) {
            error = "the repair copy would lie inside " + Printable(TrimSlashes(path)) + " (TMPDIR is " +
                    Printable(base) + "); set TMPDIR to a directory outside the paths to scan";
            return false;
        }
    }
    std::string pattern = (realBase == "/" ? std::string() : realBase) + "/zvscan-repair-XXXXXX";
    // Replaces the X's in place, hence the writable buffer, and creates the directory for this
    // user only.
    if (::mkdtemp(&pattern[0]) == nullptr) {
        error = "cannot make a directory for the repair copy from " + Printable(pattern) + ": " + std::strerror(errno);
        return false;
    }
    m_directory = pattern;
    return true;
}

bool CRepairCopy::MakeParents(const std::string& file, std::string& error) {
    // Every directory below the copy's own is made here, by this program, so none of them is a link.
    for (size_t slash = file.find('/', m_directory.size() + 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        const std::string dir = file.substr(0, slash);
        if (m_made.count(dir) != 0) continue;
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = std::string("cannot make its directory in the repair copy: ") + std::strerror(errno);
            return false;
        }
        m_made.insert(dir);
    }
    return true;
}

std::vector<TreeFile> CRepairCopy::Copy(const std::vector<std::string>& paths, const std::vector<TreeFile>& files,
                                        int64_t maxSize, CConsole& console, size_t& errors, size_t& tooLarge) {
    std::vector<TreeFile> copies;
    for (const TreeFile& file : files) {
        // The index keeps equal names apart: with /data/in and /srv/in given, a/b of the second
        // becomes <copy>/1/in/a/b. The relative part is empty when the given path is itself a
        // file.
        std::string copy = m_directory + "/" + std::to_string(file.root) + "/" + RootName(paths[file.root]);
        if (!file.relative.empty()) copy += "/" + file.relative;
        std::string reason;
        CRegularFile source;
        const CRegularFile::Outcome opened = source.Open(file.path, maxSize, reason);
        bool copied = false;
        if (opened == CRegularFile::Outcome::Opened && copy.size() > kMaxPathBytes) {
            reason = "its copy's path would be longer than " + std::to_string(kMaxPathBytes) + " bytes";
        } else if (opened == CRegularFile::Outcome::Opened && MakeParents(copy, reason)) {
            // O_EXCL and O_NOFOLLOW make sure that a new file is created and nothing already there
            // is written to. The mode is fixed, so the original's permissions are not carried
            // over.
            const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out < 0) {
                reason = CannotWriteCopy(errno);
            } else {
                struct stat st {};
                copied = CopySparse(source, out, reason) && ::fstat(out, &st) == 0;
                // Some file systems report a failed write only at close, so a copy counts as made
                // only after that. An earlier reason is not overwritten.
                if (::close(out) != 0 && copied) {
                    reason = CannotWriteCopy(errno);
                    copied = false;
                }
                if (copied) {
                    m_copies[copy] = std::make_pair(st.st_dev, st.st_ino);
                } else {
                    ::unlink(copy.c_str());
                }
            }
        }
        if (!copied) {
            console.Error(Printable(file.shown) + ": " + reason + ", not scanned");
            ++errors;
            if (opened == CRegularFile::Outcome::TooLarge) ++tooLarge;
            continue;
        }
        copies.push_back(TreeFile{copy, file.shown, file.root, file.relative});
    }
    return copies;
}

bool CRepairCopy::Holds(const std::string& path) const {
    const auto it = m_copies.find(path);
    if (it == m_copies.end()) return false;
    struct stat st {};
    // lstat, so that a link put in the file's place is seen as a link and refused. Device and
    // inode then tell the file that was made from another one of the same name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != it->second.first ||
        st.st_ino != it->second.second) {
        return false;
    }
    // The resolved path differs from the given one if a directory on the way has been replaced by
    // a link, which lstat on the last part would not show.
    return IsInside(path, m_directory) && RealPath(path) == path;
}

}  // namespace zvscan
