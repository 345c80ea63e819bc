// Bounded reads of regular files. The files the library reads for itself or checks before a sibling reads
// them (the log settings, the local rules, the black-signature lists) lie in a directory a host or an
// installer may have put anything into; the same holds for the stand-ins' own data files, which take
// these functions too. A path is opened only when it names a regular file (links followed), without
// blocking, so that a FIFO or a device answers at once instead of hanging the caller or feeding it
// without end; the size is checked against the caller's limit before a byte is read, and never more than
// the size seen at open is read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace Base {

enum class FileCheck {
    Ok,
    NotOpened,   // missing, or cannot be opened
    NotRegular,  // a directory, FIFO, socket or device
    TooLarge,    // above the caller's limit; nothing was read
    ReadFailed,  // the read failed or came back short of the size seen at open
};

// Opens a regular file for reading (O_RDONLY) or, with O_CREAT in `flags`, as the flags say; O_TRUNC is
// applied only once the file is known to be regular. Answers the descriptor (blocking, close-on-exec)
// and the file's size, or -1 with the reason.
inline int OpenRegularFile(const char* path, int flags, uint64_t* size, FileCheck* why) {
    FileCheck ignored = FileCheck::Ok;
    FileCheck& reason = why != nullptr ? *why : ignored;
    reason = FileCheck::NotOpened;
    if (path == nullptr || *path == '\0') return -1;
    struct stat before {};
    if (::stat(path, &before) == 0) {
        // Nothing but a regular file is opened at all: opening some devices does things.
        if (!S_ISREG(before.st_mode)) {
            reason = FileCheck::NotRegular;
            return -1;
        }
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return -1;
    }
    const bool truncate = (flags & O_TRUNC) != 0;
    const int fd = ::open(path, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    // The path may have been replaced between the two looks.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reason = FileCheck::NotRegular;
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || (truncate && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return -1;
    }
    if (size != nullptr) *size = truncate ? 0 : static_cast<uint64_t>(st.st_size);
    reason = FileCheck::Ok;
    return fd;
}

// The size of the regular file at `path`, nothing read.
inline FileCheck ProbeRegularFile(const char* path, uint64_t* size) {
    FileCheck why = FileCheck::NotOpened;
    const int fd = OpenRegularFile(path, O_RDONLY, size, &why);
    if (fd >= 0) ::close(fd);
    return why;
}

// Reads at most `length` bytes at the descriptor's position into `buffer`; answers how many it read
// (fewer only at the end of the file or on an error).
inline size_t ReadUpTo(int fd, char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// The whole regular file into *out when its size is at most `limit`: TooLarge without reading
// otherwise. *out is empty unless the answer is Ok; *size (when given) is the size seen at open.
inline FileCheck ReadRegularFile(const char* path, uint64_t limit, std::string* out, uint64_t* size = nullptr) {
    if (out == nullptr) return FileCheck::ReadFailed;
    out->clear();
    uint64_t length = 0;
    FileCheck why = FileCheck::NotOpened;
    const int fd = OpenRegularFile(path, O_RDONLY, &length, &why);
    if (size != nullptr) *size = length;
    if (fd < 0) return why;
    if (length > limit) {
        ::close(fd);
        return FileCheck::TooLarge;
    }
    try {
        out->resize(static_cast<size_t>(length));
    } catch (...) {
        ::close(fd);
        return FileCheck::ReadFailed;
    }
    const size_t read = length > 0 ? ReadUpTo(fd, &(*out)[0], out->size()) : 0;
    ::close(fd);
    if (read != out->size()) {
        out->clear();
        return FileCheck::ReadFailed;
    }
    return FileCheck::Ok;
}

}  // namespace Base
