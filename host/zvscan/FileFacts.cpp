/*
 * Opens regular files with care and gathers a file's size, digests and kind in a single read.
 * CRegularFile checks the path, opens it, checks the open descriptor again and records a
 * FileIdentity. ReadFileFacts then feeds each chunk to both digests, keeps the first bytes as
 * `head`, and compares the identity once more before it trusts the result. The LooksLike functions
 * judge `head` alone and read nothing themselves. Errors travel as text in `reason`, often built
 * from errno, so that text has to be made before another call can change errno.
 */
#include "host/zvscan/FileFacts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace zvscan {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPeHead = 4096;     // the PE signature must lie in the first bytes
constexpr size_t kHead = 64 * 1024;  // a mail's header block must end within the first bytes
constexpr const char kHeaderNameBytes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Lets unique_ptr free the digest context on each early return of ReadFileFacts.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Writes the high half of a byte first, so 0xAF becomes "af" and the text is twice as long as the
// digest.
std::string Hex(const unsigned char* bytes, unsigned size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2u);
    for (unsigned i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F have where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Ends the digest: the context takes no further data after this, so it belongs after the last
// update.
bool Finish(EVP_MD_CTX* context, std::string& out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context, digest, &size) != 1) return false;
    out = Hex(digest, size);
    return true;
}

}  // namespace

FileIdentity FileIdentity::Of(const struct stat& st) {
    FileIdentity identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = static_cast<int64_t>(st.st_size);
    identity.mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    identity.mtimeNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return identity;
}

// Device and inode tell a replaced file from the old one; size and modification time tell a
// rewritten one. The nanoseconds catch a rewrite of equal length within the same second.
bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           mtimeSeconds == other.mtimeSeconds && mtimeNanoseconds == other.mtimeNanoseconds;
}

std::string RealPath(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, so it must go back through
    // free. On failure the pointer is null, free is not called and errno stays as realpath left
    // it.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string CannotRead() { return std::string("cannot read: ") + std::strerror(errno); }

std::string KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

std::string TooLarge(int64_t size, int64_t maxSize) {
    return "larger than the maximum file size (" + std::to_string(size) + " bytes, at most " +
           std::to_string(maxSize) + ")";
}

bool CurrentIdentity(const std::string& path, FileIdentity& out) {
    struct stat st {};
    // lstat looks at the entry itself, so a link that has taken the file's place gives false
    // rather than the identity of its target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out = FileIdentity::Of(st);
    return true;
}

// Also covers an Open that got a descriptor and then refused the file or found it too large.
CRegularFile::~CRegularFile() {
    if (m_fd >= 0) ::close(m_fd);
}

// Meant to be called once per object, as m_fd is simply overwritten. TooLarge leaves the
// descriptor open and the identity filled in; the destructor closes it.
CRegularFile::Outcome CRegularFile::Open(const std::string& path, int64_t maxSize, std::string& reason) {
    const auto refused = [&reason](std::string why) {
        reason = std::move(why);
        return Outcome::Refused;
    };
    // The entry is looked at before it is opened: opening a device or a FIFO can block or act.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return refused(CannotRead());
    if (!S_ISREG(st.st_mode)) return refused(KindOf(st.st_mode));
    // It may have been swapped since: no link followed, no wait on a FIFO, and a regular file once open.
    m_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a link. Links among
    // the directories before it are still followed.
    if (m_fd < 0) return refused(errno == ELOOP ? std::string("a symbolic link") : CannotRead());
    // Asks the descriptor, not the path, so the kind, size and identity recorded below belong to
    // the very file that will be read.
    if (::fstat(m_fd, &st) != 0) return refused(CannotRead());
    if (!S_ISREG(st.st_mode)) return refused(KindOf(st.st_mode));
    m_identity = FileIdentity::Of(st);
    // A file of exactly maxSize bytes is still accepted.
    if (maxSize > 0 && m_identity.size > maxSize) {
        reason = TooLarge(m_identity.size, maxSize);
        return Outcome::TooLarge;
    }
    return Outcome::Opened;
}

// Repeats a read that a signal interrupted. It may return fewer bytes than asked for, so callers
// loop and advance by the result. pread leaves the descriptor's own position alone.
ssize_t CRegularFile::ReadAt(void* buffer, size_t size, int64_t offset) const {
    for (;;) {
        const ssize_t n = ::pread(m_fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Sees changes to the open file, not a new file put at the same path; CurrentIdentity is the one
// that looks at the path.
bool CRegularFile::Unchanged() const {
    struct stat st {};
    return ::fstat(m_fd, &st) == 0 && FileIdentity::Of(st) == m_identity;
}

bool LooksLikePe(const unsigned char* head, size_t size) {
    // The size test covers the four offset bytes at 0x3C to 0x3F read next.
    if (size < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
    const uint32_t offset = static_cast<uint32_t>(head[0x3C]) | static_cast<uint32_t>(head[0x3D]) << 8 |
                            static_cast<uint32_t>(head[0x3E]) << 16 | static_cast<uint32_t>(head[0x3F]) << 24;
    // The first test keeps the subtraction from wrapping. With 4096 bytes given, an offset of 4092
    // just fits and 4093 leaves three bytes and is refused.
    if (offset > size || size - offset < 4) return false;
    return std::memcmp(head + offset, "PE\0\0", 4) == 0;
}

bool LooksLikeTar(const unsigned char* head, size_t size) {
    // 262 is 257 plus the five bytes compared.
    return size >= 262 && std::memcmp(head + 257, "ustar", 5) == 0;
}

// Walks the header lines and keeps the text of Content-Type, with its folded lines joined on,
// until the empty line. "Content-Type: multipart/mixed;" followed by " boundary=x" and an empty
// line gives true. Of several Content-Type headers the last one counts.
bool LooksLikeMultipartMail(const unsigned char* head, size_t size) {
    const std::string text(reinterpret_cast<const char*>(head), size);
    std::string contentType;
    bool inContentType = false;
    for (size_t pos = 0; pos < text.size();) {
        const size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) return false;  // the header block does not end within the head
        std::string line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            // Lower-cased for the comparison only, since header values may be written in any case.
            // If no Content-Type was seen the text is empty and the answer is false.
            const std::string type = Lower(contentType);
            return type.compare(0, 10, "multipart/") == 0 && type.find("boundary=") != std::string::npos;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            // A line that starts with a blank continues the one before it, so it cannot be the
            // first.
            if (pos == 0) return false;
            if (inContentType) contentType += " " + line;
        } else {
            // A header line: a name of letters, digits, '-' and '_', then ':'.
            const size_t colon = line.find_first_not_of(kHeaderNameBytes);
            // find_first_not_of stops at the first byte that cannot be part of a name, and that
            // byte must be the ':'. For "Content-Type: x" it is index 12.
            const bool token = colon != std::string::npos && colon > 0 && line[colon] == ':';
            // Only the first line has to be a header. A later line that is none is passed over,
            // and it ends a Content-Type being gathered.
            if (!token && pos == 0) return false;
            inContentType = token && Lower(line.substr(0, colon)) == "content-type";
            if (inContentType) {
                const size_t value = line.find_first_not_of(" \t", colon + 1);
                contentType = value == std::string::npos ? std::string() : line.substr(value);
            }
        }
        pos = eol + 1;
    }
    return false;
}

// `out` is complete only when Read is returned; after a failure it may hold a partial size.
ReadOutcome ReadFileFacts(const std::string& path, int64_t maxSize, FileFacts& out, std::string& reason) {
    out = FileFacts();
    CRegularFile file;
    const CRegularFile::Outcome opened = file.Open(path, maxSize, reason);
    if (opened == CRegularFile::Outcome::TooLarge) return ReadOutcome::TooLarge;
    if (opened != CRegularFile::Outcome::Opened) return ReadOutcome::Failed;
    DigestContext md5(EVP_MD_CTX_new());
    DigestContext sha1(EVP_MD_CTX_new());
    if (!md5 || !sha1 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1) {
        reason = "the digests cannot be set up";
        return ReadOutcome::Failed;
    }
    // The size seen at open, and no more: a file that grows while it is read is not followed.
    const int64_t size = file.Identity().size;
    std::vector<unsigned char> buffer(kChunk);
    std::vector<unsigned char> head;
    // out.size is both the count of bytes digested so far and the offset of the next read.
    while (out.size < size) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - out.size));
        const ssize_t n = file.ReadAt(buffer.data(), want, out.size);
        if (n < 0) {
            reason = CannotRead();
            return ReadOutcome::Failed;
        }
        // The file became shorter than it was at open; the size test after the loop turns this
        // into a failure.
        if (n == 0) break;
        const size_t count = static_cast<size_t>(n);
        // Reads may come up short, so the head is filled from as many as it takes: after a first
        // read of 40000 bytes, the next one adds at most 25536.
        if (head.size() < kHead) {
            head.insert(head.end(), buffer.begin(),
                        buffer.begin() + static_cast<std::ptrdiff_t>(std::min(count, kHead - head.size())));
        }
        if (EVP_DigestUpdate(md5.get(), buffer.data(), count) != 1 ||
            EVP_DigestUpdate(sha1.get(), buffer.data(), count) != 1) {
            reason = "digest update failed";
            return ReadOutcome::Failed;
        }
        out.size += static_cast<int64_t>(count);
    }
    // Checked after the last read, so that a write during the loop is noticed before the digests
    // are handed out as those of this identity.
    if (out.size != size || !file.Unchanged()) {
        reason = "changed while it was read";
        return ReadOutcome::Failed;
    }
    if (!Finish(md5.get(), out.md5) || !Finish(sha1.get(), out.sha1)) {
        reason = "digest failed";
        return ReadOutcome::Failed;
    }
    out.identity = file.Identity();
    // The PE test gets at most the first 4096 bytes, so a signature further in does not count; the
    // other tests see the whole head.
    out.isPe = LooksLikePe(head.data(), std::min(head.size(), kPeHead));
    out.isTar = LooksLikeTar(head.data(), head.size());
    // Tar is decided first, so isTar and isMail are never both true.
    out.isMail = !out.isTar && LooksLikeMultipartMail(head.data(), head.size());
    return ReadOutcome::Read;
}

bool ReadFileFacts(const std::string& path, FileFacts& out, std::string& reason) {
    // A maximum of 0 turns the size check in Open off, so TooLarge cannot come back here.
    return ReadFileFacts(path, 0, out, reason) == ReadOutcome::Read;
}

}  // namespace zvscan
