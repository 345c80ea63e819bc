/*
 * Stores typed values under text keys, in blocks that start with the key text. The map's key
 * pointer is therefore also the block's address: freeing it releases key and record, and replacing
 * a block means re-keying the map node. Set writes over a record with enough capacity or else
 * brings in a new block. The getters copy values out under m_lock, while Enumerate can hand its
 * visitor pointers to the stored bytes.
 */
#include "scandata/BundleStore.h"

#include <climits>

namespace {

// Key length plus terminator, rounded up to a multiple of 4: length 3 takes 4 bytes, length 4
// takes 8. The record may thus start off an 8-byte boundary, so its 64-bit type has to be read and
// written with memcpy.
uint64_t RoundedKeySize(size_t keyLength) { return (static_cast<uint64_t>(keyLength) + 1 + 3) & ~uint64_t{3}; }

}  // namespace

CBundleStore::~CBundleStore() { Clear(); }

int64_t CBundleStore::RecordType(const uint8_t* record) {
    int64_t type;
    std::memcpy(&type, record, sizeof(type));
    return type;
}

uint32_t CBundleStore::RecordCapacity(const uint8_t* record) {
    uint32_t capacity;
    std::memcpy(&capacity, record + 8, sizeof(capacity));
    return capacity;
}

uint32_t CBundleStore::RecordSize(const uint8_t* record) {
    uint32_t size;
    std::memcpy(&size, record + 12, sizeof(size));
    return size;
}

void CBundleStore::WriteRecord(uint8_t* record, int64_t type, uint32_t capacity, uint32_t size, const void* data) {
    std::memcpy(record, &type, sizeof(type));
    std::memcpy(record + 8, &capacity, sizeof(capacity));
    std::memcpy(record + 12, &size, sizeof(size));
    std::memcpy(record + kRecordHeader, data, size);
}

uint8_t* CBundleStore::MakeBlock(const char* key, size_t keyLength, int64_t type, const void* data, uint32_t size,
                                 uint8_t** record) {
    const uint64_t keySize = RoundedKeySize(keyLength);
    // The value gets at least 8 bytes of room, but the capacity recorded below is the exact size:
    // a 4-byte value has capacity 4, so a later 8-byte one takes a new block.
    const uint64_t blockSize = keySize + kRecordHeader + (size > 8 ? size : 8);
    auto* block = static_cast<uint8_t*>(ZORBase::memory_pool::Instance()->Alloc(blockSize));
    if (block == nullptr) return nullptr;
    std::memcpy(block, key, keyLength + 1);
    *record = block + keySize;
    WriteRecord(*record, type, size, size, data);
    return block;
}

void CBundleStore::Clear() {
    Entries old;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The entries are moved out under the lock and freed after it, so other threads wait only
        // for the swap.
        old.swap(m_entries);
        m_keyBytes = 0;
    }
    for (auto& entry : old) ZORBase::memory_pool::FreeStorage(const_cast<char*>(entry.first));
}

void CBundleStore::Enumerate(IASBundleVisitor* visitor) {
    if (visitor == nullptr) return;
    // The lock is held through the callbacks and is not recursive, so a visitor must not call back
    // into this store. Entries come in strcmp order of their keys.
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& entry : m_entries) {
        uint8_t* record = entry.second;
        uint8_t* data = RecordData(record);
        switch (RecordType(record)) {
            case AS_VALUE_INT32: {
                int32_t value;
                std::memcpy(&value, data, sizeof(value));
                visitor->OnInt32(entry.first, value);
                break;
            }
            case AS_VALUE_INT64: {
                int64_t value;
                std::memcpy(&value, data, sizeof(value));
                visitor->OnInt64(entry.first, value);
                break;
            }
            case AS_VALUE_STRING:
                visitor->OnString(entry.first, reinterpret_cast<const char*>(data));
                break;
            case AS_VALUE_BINARY:
                visitor->OnBinary(entry.first, data, RecordSize(record));
                break;
            case AS_VALUE_WSTRING:
                visitor->OnWString(entry.first, reinterpret_cast<const wchar_t*>(data));
                break;
            default:
                break;
        }
    }
}

HRESULT CBundleStore::Set(const char* key, int64_t type, const void* data, uint32_t size) {
    const size_t keyLength = std::strlen(key);
    uint8_t* retired = nullptr;
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_entries.find(key);
        // Judged by capacity, not current size: an entry created with 10 bytes and then set to 4
        // takes 10 again in place. The type may change as well.
        if (it != m_entries.end() && size <= RecordCapacity(it->second)) {
            // In place: the block keeps its capacity.
            WriteRecord(it->second, type, RecordCapacity(it->second), size, data);
            return S_OK;
        }
        uint8_t* record = nullptr;
        if (it == m_entries.end() && static_cast<uint64_t>(m_keyBytes) + keyLength + 1 > INT32_MAX) {
            return E_PROP_NOTFOUND;
        }
        // The new block comes first, so a refusal leaves the old entry as it was.
        uint8_t* block = MakeBlock(key, keyLength, type, data, size, &record);
        if (block == nullptr) return E_PROP_NOTFOUND;
        if (it != m_entries.end()) {
            // Re-key the existing node to the new block; reinserting a node
            // handle allocates nothing.
            retired = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(it->first));
            // The map key points into the old block, so the node has to point at the new one
            // before the old is freed below.
            auto node = m_entries.extract(it);
            node.key() = reinterpret_cast<const char*>(block);
            node.mapped() = record;
            m_entries.insert(std::move(node));
        } else {
            try {
                m_entries.emplace(reinterpret_cast<const char*>(block), record);
                m_keyBytes += static_cast<int32_t>(keyLength + 1);
            } catch (...) {
                retired = block;  // no map node: the store stays as it was
                hr = E_PROP_NOTFOUND;
            }
        }
    }
    // Runs after the lock is released; retired is the replaced block, or the new one when the map
    // could not take it.
    ZORBase::memory_pool::FreeStorage(retired);
    return hr;
}

HRESULT CBundleStore::GetFixed(const char* key, int64_t type, void* out, uint32_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_entries.find(key);
    // A type mismatch reads as a missing key: a stored int32 is not widened for an int64 request.
    if (it == m_entries.end() || RecordType(it->second) != type) return E_PROP_NOTFOUND;
    if (out == nullptr) return E_INVALIDARG;
    std::memcpy(out, RecordData(it->second), size);
    return S_OK;
}

HRESULT CBundleStore::GetSized(const char* key, int64_t type, void* buffer, uint32_t* size) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_entries.find(key);
    if (it == m_entries.end() || RecordType(it->second) != type) return E_PROP_NOTFOUND;
    const uint32_t stored = RecordSize(it->second);
    // A first call with *size 0 gets S_MOREDATA and the needed size, since stored sizes are above
    // 0. With enough room *size becomes the stored size, even if buffer is null.
    if (*size < stored) {
        *size = stored;
        return S_MOREDATA;
    }
    *size = stored;
    if (buffer == nullptr) return E_INVALIDARG;
    std::memcpy(buffer, RecordData(it->second), stored);
    return S_OK;
}

HRESULT CBundleStore::GetCount(int* out) {
    std::lock_guard<std::mutex> guard(m_lock);
    *out = static_cast<int>(m_entries.size());
    return S_OK;
}

HRESULT CBundleStore::GetKeys(char* buffer, int* size) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Room is needed for the keys with their terminators and one more: "a" and "bc" make
    // m_keyBytes 5 and need 6 bytes, filled with a, 0, b, c, 0, 0. An empty store needs 1.
    if (buffer == nullptr || *size <= m_keyBytes) {
        *size = m_keyBytes + 1;
        return S_MOREDATA;
    }
    int64_t running = 0;
    char* next = buffer;
    for (auto& entry : m_entries) {
        const size_t bytes = std::strlen(entry.first) + 1;
        running += static_cast<int64_t>(bytes);
        if (running <= *size) {
            std::memcpy(next, entry.first, bytes);
            next += bytes;
        }
    }
    *next = '\0';
    *size = static_cast<int>(running + 1);
    return S_OK;
}

HRESULT CBundleStore::GetValueType(const char* key, int64_t* out) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return E_PROP_NOTFOUND;
    *out = RecordType(it->second);
    return S_OK;
}
