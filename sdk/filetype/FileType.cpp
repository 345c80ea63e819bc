// Stand-in for the file-type library "module.filetype": the five type
// functions the file-fact collector resolves by name. Types come from the
// first bytes of a file or buffer:
//   1 PE ("MZ"), 2 ELF ("\x7f" "ELF"), 3 zip ("PK\x03\x04"), 4 tar ("ustar" at 257), 0 anything else
// The sub-type is always 0. A path that cannot be read answers -1.
//
// Built in variants that export fewer functions (for tests of the
// collector's fallbacks): ZVSDK_FILETYPE_NO_EX leaves out GetTypeEx and
// GetTypeBufferEx; ZVSDK_FILETYPE_NO_EXW also leaves out GetTypeExW.
//
// Test control: zvsdk_filetype_control(key, value)
//   "calls"   type function calls so far (read only); "reset" clears it
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "IFileCache.h"
#include "common/SdkCommon.h"

namespace {

std::atomic<long> g_calls{0};

int32_t TypeOf(const uint8_t* data, uint64_t size) {
    if (data == nullptr) return -1;
    if (size >= 2 && data[0] == 'M' && data[1] == 'Z') return 1;
    if (size >= 4 && std::memcmp(data,
                                 "\x7f"
                                 "ELF",
                                 4) == 0)
        return 2;
    if (size >= 4 && std::memcmp(data, "PK\x03\x04", 4) == 0) return 3;
    if (size >= 262 && std::memcmp(data + 257, "ustar", 5) == 0) return 4;
    return 0;
}

// A regular file's head only: anything else (a FIFO, a device) has no type.
int32_t TypeOfFile(const std::string& path) {
    const int fd = Base::OpenRegularFile(path.c_str(), O_RDONLY, nullptr, nullptr);
    if (fd < 0) return -1;
    char head[512] = {};
    const size_t n = Base::ReadUpTo(fd, head, sizeof(head));
    ::close(fd);
    return TypeOf(reinterpret_cast<const uint8_t*>(head), n);
}

[[maybe_unused]] void NoSubType(uint32_t* subType) {
    if (subType != nullptr) *subType = 0;
}

}  // namespace

ZVSDK_EXPORT int32_t GetTypeW(const wchar_t* path) {
    ++g_calls;
    return path != nullptr ? TypeOfFile(zvsdk::Narrow(path)) : -1;
}

#ifndef ZVSDK_FILETYPE_NO_EXW
ZVSDK_EXPORT int32_t GetTypeExW(const wchar_t* path, uint32_t* subType) {
    NoSubType(subType);
    return GetTypeW(path);
}
#endif

#ifndef ZVSDK_FILETYPE_NO_EX
ZVSDK_EXPORT int32_t GetTypeEx(const char* path, uint32_t* subType) {
    ++g_calls;
    NoSubType(subType);
    return path != nullptr ? TypeOfFile(path) : -1;
}

ZVSDK_EXPORT int32_t GetTypeBufferEx(const uint8_t* data, uint64_t size, uint32_t* subType) {
    ++g_calls;
    NoSubType(subType);
    return TypeOf(data, size);
}
#endif

ZVSDK_EXPORT int32_t GetTypeBuffer(const uint8_t* data, uint64_t size) {
    ++g_calls;
    return TypeOf(data, size);
}

ZVSDK_EXPORT long zvsdk_filetype_control(const char* key, long) {
    if (key == nullptr) return -1;
    const std::string k = key;
    if (k == "calls") return g_calls.load();
    if (k == "reset") return g_calls.exchange(0);
    return -1;
}
