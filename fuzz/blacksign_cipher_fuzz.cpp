// Fuzzes the deciphered list reader: each input is a list file's plain
// bytes, enciphered with the stand-in transform into a file, then read back
// through the file object and cipher of "module.base" and parsed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "base/Cipher.h"
#include "cloudscan/BlackSignList.h"

namespace {

using zvfuzz::Check;

const std::string& FilePath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        if (access("/dev/shm", W_OK) == 0) dir = "/dev/shm";
        return std::string(dir != nullptr ? dir : "/tmp") + "/zv_bsgn_fuzz_" + std::to_string(getpid()) + ".dat";
    }();
    return path;
}

struct RemoveAtExit {
    ~RemoveAtExit() { std::remove(FilePath().c_str()); }
} g_remove;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string key = BlackSign::kDefaultCipherKey;
    std::vector<uint8_t> enciphered(size);
    if (size > 0) {
        zvsdk::CipherTransform(1, key.data(), static_cast<uint32_t>(key.size()), data, enciphered.data(), size);
    }
    FILE* file = std::fopen(FilePath().c_str(), "wb");
    Check(file != nullptr);
    Check(std::fwrite(enciphered.data(), 1, size, file) == size);
    Check(std::fclose(file) == 0);
    const std::wstring path(FilePath().begin(), FilePath().end());

    // The reader gives back the plain bytes (length rounded up to 8) and
    // refuses an empty file.
    std::vector<uint8_t> buffer;
    uint64_t length = 0;
    const bool read = BlackSign::ReadDeciphered(path, key, &buffer, &length);
    Check(read == (size > 0));
    if (read) {
        Check(length == ((size + 7) & ~static_cast<size_t>(7)));
        Check(buffer.size() >= length + BlackSign::kReadPadding);
        Check(std::memcmp(buffer.data(), data, size) == 0);
        for (uint64_t i = length; i < length + BlackSign::kReadPadding; ++i) Check(buffer[i] == 0);
    }

    CBlackSignList signers(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Deciphered);
    Check(signers.LoadFile(path, key) == read);
    Check(signers.IsLoaded());
    Check(signers.Size() <= length / 2 + 1);
    CBlackSignList certs(CBlackSignList::Kind::Certificate, CBlackSignList::Reader::Deciphered);
    Check(certs.LoadFile(path, key) == read);
    Check(certs.Size() <= length / 2 + 1);
    return 0;
}
