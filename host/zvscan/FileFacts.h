// Reading files of trees the user does not control, and the facts a host gives the scanners about a file.
// A file is opened without following a symbolic link and without blocking, only when it is a regular file
// no larger than the maximum, and read only up to the size it had when it was opened; what is not a
// regular file is said by its kind. The facts: size, MD5 and SHA-1 as lower-case hex text (OpenSSL EVP
// digests), whether it is a PE file and whether it is a container whose members the engine walks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zvscan {

// A file and its content as seen at one moment.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanoseconds = 0;

    static FileIdentity Of(const struct stat& st);
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The path with every symbolic link resolved (realpath(3)); empty, with errno set, when it cannot be.
std::string RealPath(const std::string& path);

// "cannot read: " and the text of errno.
std::string CannotRead();

// "a FIFO", "a socket", "a device", "a symbolic link", "a directory", or "not a regular file".
std::string KindOf(mode_t mode);

// "larger than the maximum file size (N bytes, at most M)".
std::string TooLarge(int64_t size, int64_t maxSize);

// The identity of the regular file at the path now, without following a link; false for anything else.
bool CurrentIdentity(const std::string& path, FileIdentity& out);

class CRegularFile {
public:
    enum class Outcome { Opened, TooLarge, Refused };

    CRegularFile() = default;
    ~CRegularFile();
    CRegularFile(const CRegularFile&) = delete;
    CRegularFile& operator=(const CRegularFile&) = delete;

    // Opens the path for reading. Refused, with the reason for the error line ("a FIFO", "cannot read:
    // Permission denied"), when it is not a regular file or cannot be opened; TooLarge, with the reason,
    // above maxSize bytes (0: no maximum), without reading a byte.
    Outcome Open(const std::string& path, int64_t maxSize, std::string& reason);

    int Fd() const { return m_fd; }
    // As seen at open; a reader takes no more than Identity().size bytes.
    const FileIdentity& Identity() const { return m_identity; }
    // Reads up to `size` bytes at `offset`; the bytes read, or -1 with errno.
    ssize_t ReadAt(void* buffer, size_t size, int64_t offset) const;
    // True while the open file has the size and modification time it had at open.
    bool Unchanged() const;

private:
    int m_fd = -1;
    FileIdentity m_identity;
};

struct FileFacts {
    int64_t size = 0;
    std::string md5;   // 32 hex digits
    std::string sha1;  // 40 hex digits
    bool isPe = false;
    bool isTar = false;     // a ustar header: the engine walks its members
    bool isMail = false;    // a multipart mail: the engine walks its parts
    FileIdentity identity;  // the file as it was read

    bool IsContainer() const { return isTar || isMail; }
};

enum class ReadOutcome { Read, TooLarge, Failed };

// Reads the file once, as it was when it was opened (see CRegularFile); the reason when it was not read:
// not a regular file, larger than maxSize, unreadable, or changed while it was read.
ReadOutcome ReadFileFacts(const std::string& path, int64_t maxSize, FileFacts& out, std::string& reason);
// The same without a maximum size; false with the reason.
bool ReadFileFacts(const std::string& path, FileFacts& out, std::string& reason);

// "MZ", and the offset at 0x3C pointing at "PE\0\0" inside the bytes given.
bool LooksLikePe(const unsigned char* head, size_t size);

// "ustar" at offset 257 of the first header block.
bool LooksLikeTar(const unsigned char* head, size_t size);

// A mail header block (its first line a "Name: value" header) whose Content-Type is multipart with a
// boundary, ended by an empty line within the bytes given.
bool LooksLikeMultipartMail(const unsigned char* head, size_t size);

}  // namespace zvscan
