// The facts a host gives the scanners about a file: size, MD5 and SHA-1 as
// lower-case hex text (OpenSSL EVP digests), whether it is a PE file and
// whether it is a tar container.
#pragma once

#include <cstdint>
#include <string>

namespace zvscan {

struct FileFacts {
    int64_t size = 0;
    std::string md5;   // 32 hex digits
    std::string sha1;  // 40 hex digits
    bool isPe = false;
    bool isTar = false;  // a ustar header: the engine walks its members
};

// Reads the whole file once; false with the reason when it cannot be read.
bool ReadFileFacts(const std::string& path, FileFacts& out, std::string& error);

// "MZ", and the offset at 0x3C pointing at "PE\0\0" inside the bytes given.
bool LooksLikePe(const unsigned char* head, size_t size);

// "ustar" at offset 257 of the first header block.
bool LooksLikeTar(const unsigned char* head, size_t size);

}  // namespace zvscan
