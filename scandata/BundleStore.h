// The locked, typed store behind ASCommonBundle: one memory-pool block per
// entry holding the key and its value record, indexed by an ordered map whose
// nodes come from the pool as well.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "IASBundle.h"
#include "scandata/PoolAllocator.h"

class CBundleStore {
public:
    CBundleStore() = default;
    ~CBundleStore();
    CBundleStore(const CBundleStore&) = delete;
    CBundleStore& operator=(const CBundleStore&) = delete;

    void Clear();
    void Enumerate(IASBundleVisitor* visitor);
    // Stores `size` bytes of `data` under `key` with type code `type`.
    // The caller has checked the arguments (non-null key and data, size > 0).
    HRESULT Set(const char* key, int64_t type, const void* data, uint32_t size);
    // Copies a fixed-size value (int32, int64) of exactly `type`.
    HRESULT GetFixed(const char* key, int64_t type, void* out, uint32_t size);
    // The size-query protocol of the text and binary getters.
    HRESULT GetSized(const char* key, int64_t type, void* buffer, uint32_t* size);
    HRESULT GetCount(int* out);
    HRESULT GetKeys(char* buffer, int* size);
    HRESULT GetValueType(const char* key, int64_t* out);

private:
    struct KeyLess {
        bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
    };
    using Entries = std::map<const char*, uint8_t*, KeyLess, ZORBase::pool_allocator<std::pair<const char* const, uint8_t*>>>;

    // Value record inside a block, after the key: type (8), capacity (4), size (4), data.
    static constexpr uint32_t kRecordHeader = 16;
    static int64_t RecordType(const uint8_t* record);
    static uint32_t RecordCapacity(const uint8_t* record);
    static uint32_t RecordSize(const uint8_t* record);
    static uint8_t* RecordData(uint8_t* record) { return record + kRecordHeader; }
    static void WriteRecord(uint8_t* record, int64_t type, uint32_t capacity, uint32_t size, const void* data);
    // A new block for key + value, or null when the pool has none.
    static uint8_t* MakeBlock(const char* key, size_t keyLength, int64_t type, const void* data, uint32_t size,
                              uint8_t** record);

    std::mutex m_lock;
    Entries m_entries;
    int32_t m_keyBytes = 0;  // sum of (key length + 1) over the keys present
};
