// Position rules that every stream class shares: Seek, and Read/Write at the
// current position over the class's ReadAt/WriteAt.
#pragma once

#include <cstdint>

namespace StreamCommon {

// origin 0 start, 1 current, 2 end; any other origin leaves the position.
// A move that would make the position negative is refused for every origin.
inline bool Seek(uint64_t& position, uint64_t size, int64_t offset, uint64_t* newPosition, int origin) {
    const uint64_t magnitude = offset < 0 ? uint64_t{0} - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    switch (origin) {
        case 0:
            if (offset < 0) return false;
            position = static_cast<uint64_t>(offset);
            break;
        case 1:
            if (offset < 0 && magnitude > position) return false;
            position = offset < 0 ? position - magnitude : position + magnitude;
            break;
        case 2:
            if (offset < 0 && magnitude > size) return false;
            position = offset < 0 ? size - magnitude : size + magnitude;
            break;
        default:
            break;
    }
    if (newPosition != nullptr) *newPosition = position;
    return true;
}

// Null buffer: false; length 0: true with done untouched; else the bytes
// moved at the position, false when none. The length reaches a ReadAt as int.
template <class Stream>
bool ReadAtPosition(Stream& stream, uint64_t position, uint8_t* buffer, uint32_t length, uint32_t* done) {
    if (buffer == nullptr) return false;
    if (length == 0) return true;
    const uint32_t n = stream.ReadAt(position, buffer, static_cast<int>(length));
    if (n == 0) return false;
    if (done != nullptr) *done = n;
    return true;
}

template <class Stream>
bool WriteAtPosition(Stream& stream, uint64_t position, const uint8_t* buffer, uint32_t length, uint32_t* done) {
    if (buffer == nullptr) return false;
    if (length == 0) return true;
    const uint32_t n = stream.WriteAt(position, buffer, length);
    if (n == 0) return false;
    if (done != nullptr) *done = n;
    return true;
}

}  // namespace StreamCommon
