/*
 * Serves reads from a shared byte array handed in through SetBuffer; opening by path merely
 * records a name. ReadAt copies the bytes and moves the position that Seek and Read also use.
 * Property calls go to the stream's own map.
 */
#include "scandata/MemoryStream2.h"

#include <cstring>

#include "scandata/StreamCommon.h"

void CMemoryStream2::SetBuffer(const std::shared_ptr<uint8_t[]>& buffer, uint64_t size) {
    if (!buffer || size == 0) return;
    m_buffer = buffer;
    m_size = size;
}

uint32_t CMemoryStream2::Release() {
    // Kept in a local because m_refCount is gone after the delete.
    const uint32_t count = --m_refCount;
    if (count == 0) delete this;
    return count;
}

uint8_t CMemoryStream2::QueryInterface(GUID, void**) { return 0; }

bool CMemoryStream2::OpenA(const char* path) {
    try {
        m_name = path != nullptr ? path : "";
        return true;
    } catch (...) {
        return false;
    }
}

bool CMemoryStream2::OpenW(const wchar_t* path) {
    try {
        m_wideName = path != nullptr ? path : L"";
        return true;
    } catch (...) {
        return false;
    }
}

uint32_t CMemoryStream2::ReadAt(uint64_t offset, uint8_t* buffer, int length) {
    // Close drops the array but leaves m_size, so both are tested; an offset below m_size keeps
    // the subtraction from wrapping.
    if (!m_buffer || buffer == nullptr || length <= 0 || offset >= m_size) return 0;
    const uint64_t left = m_size - offset;
    // With 10 bytes, offset 8 and length 5, left is 2, so 2 bytes are copied and the position
    // becomes 10.
    const uint32_t n = static_cast<uint64_t>(length) < left ? static_cast<uint32_t>(length) : static_cast<uint32_t>(left);
    std::memcpy(buffer, m_buffer.get() + offset, n);
    m_position = offset + n;
    return n;
}

bool CMemoryStream2::Seek(int64_t offset, uint64_t* newPosition, int origin) {
    return StreamCommon::Seek(m_position, m_size, offset, newPosition, origin);
}

void CMemoryStream2::SetPath(const char* name) {
    if (name == nullptr) return;
    try {
        m_name = name;
    } catch (...) {
    }
}

bool CMemoryStream2::SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value) {
    return m_properties.SetProperty(id, value);
}

bool CMemoryStream2::GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) { return m_properties.GetProperty(id, out); }

bool CMemoryStream2::DeleteProperty(tagE_PROPERTY id) { return m_properties.DeleteProperty(id); }

bool CMemoryStream2::Read(uint8_t* buffer, uint32_t length, uint32_t* done) {
    // ReadAt advances m_position itself, so the next Read continues where this one ended.
    return StreamCommon::ReadAtPosition(*this, m_position, buffer, length, done);
}
