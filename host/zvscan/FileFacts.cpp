/*
 * Turns a file's bytes into the values a scan item is filled with. ReadFileFacts makes one pass in
 * chunks, and each chunk feeds both digests, the byte count and a small head buffer. After end of
 * file the digests become hex text and the head goes through the PE and tar tests. The descriptor
 * and the digest contexts are held by owning objects, so an early return releases them.
 */
#include "host/zvscan/FileFacts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace zvscan {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPeHead = 4096;  // the PE signature must lie in the first bytes

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Owns one descriptor. Copying is deleted because two owners would close the same number twice.
class CFileDescriptor {
public:
    explicit CFileDescriptor(int fd) : m_fd(fd) {}
    ~CFileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Writes two digits a byte, high half first, so 0x3F gives "3f" and a 16-byte MD5 gives 32 digits.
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

bool Finish(EVP_MD_CTX* context, std::string& out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context, digest, &size) != 1) return false;
    out = Hex(digest, size);
    return true;
}

}  // namespace

bool LooksLikePe(const unsigned char* head, size_t size) {
    // The size test runs first, so a head shorter than 64 bytes is not indexed at 0x3C to 0x3F.
    if (size < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
    const uint32_t offset = static_cast<uint32_t>(head[0x3C]) | static_cast<uint32_t>(head[0x3D]) << 8 |
                            static_cast<uint32_t>(head[0x3E]) << 16 | static_cast<uint32_t>(head[0x3F]) << 24;
    // Testing offset > size first keeps the subtraction from wrapping. With 4096 bytes, offset
    // 4092 passes, while 4093 leaves three bytes and fails.
    if (offset > size || size - offset < 4) return false;
    return std::memcmp(head + offset, "PE\0\0", 4) == 0;
}

bool LooksLikeTar(const unsigned char* head, size_t size) {
    return size >= 262 && std::memcmp(head + 257, "ustar", 5) == 0;
}

bool ReadFileFacts(const std::string& path, FileFacts& out, std::string& error) {
    out = FileFacts();
    CFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        error = std::strerror(errno);
        return false;
    }
    DigestContext md5(EVP_MD_CTX_new());
    DigestContext sha1(EVP_MD_CTX_new());
    if (!md5 || !sha1 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1) {
        error = "the digests cannot be set up";
        return false;
    }
    std::vector<unsigned char> buffer(kChunk);
    std::vector<unsigned char> head;
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is tried again and not
            // reported.
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        const size_t count = static_cast<size_t>(n);
        // A read may return less than asked, so the head is topped up over several reads until it
        // holds 4096 bytes.
        if (head.size() < kPeHead) {
            head.insert(head.end(), buffer.begin(),
                        buffer.begin() + static_cast<std::ptrdiff_t>(std::min(count, kPeHead - head.size())));
        }
        if (EVP_DigestUpdate(md5.get(), buffer.data(), count) != 1 ||
            EVP_DigestUpdate(sha1.get(), buffer.data(), count) != 1) {
            error = "digest update failed";
            return false;
        }
        out.size += static_cast<int64_t>(count);
    }
    if (!Finish(md5.get(), out.md5) || !Finish(sha1.get(), out.sha1)) {
        error = "digest failed";
        return false;
    }
    // An empty file gives an empty head, and both tests reject it on size before touching the
    // bytes.
    out.isPe = LooksLikePe(head.data(), head.size());
    out.isTar = LooksLikeTar(head.data(), head.size());
    return true;
}

}  // namespace zvscan
