// The stream interface exchanged by the library, the host and the scanning
// engine, with the typed property value that streams carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ISmartUnknown.h"

// A 32-bit property id.
enum tagE_PROPERTY : uint32_t {
    // Payload is an ITStreamPropertyObject* owned by the stream's property map.
    STREAM_PROP_OWNED_OBJECT = 41,
};

// Property value type codes with a meaning of their own; any other type's
// 8 payload bytes are kept as they are.
constexpr uint32_t ST_PROP_TYPE_STRING = 30;  // payload: const char* (copied)
constexpr uint32_t ST_PROP_TYPE_BLOB = 8192;  // payload: pointer to i32 length + bytes (bytes copied)

struct tagST_PROPVARIANT {
    uint32_t type;
    uint32_t reserved;  // travels with the type
    union {
        int64_t i64;
        uint64_t u64;
        int32_t i32;
        void* ptr;
        const char* text;
        const uint8_t* bytes;
    };
};
static_assert(sizeof(tagST_PROPVARIANT) == 16, "type word, 4 bytes, 8-byte payload");
static_assert(offsetof(tagST_PROPVARIANT, i64) == 8, "payload at offset 8");

// The object held under property 41; the property map disposes of it once
// when the value is replaced or removed and when the map is cleared.
struct ITStreamPropertyObject {
    virtual void Dispose() = 0;
};

struct ITStream : IMyUnknown {
    virtual bool OpenA(const char* path) = 0;
    virtual bool OpenW(const wchar_t* path) = 0;
    virtual uint32_t ReadAt(uint64_t offset, uint8_t* buffer, int length) = 0;
    // origin: 0 start, 1 current, 2 end
    virtual bool Seek(int64_t offset, uint64_t* newPosition, int origin) = 0;
    virtual uint32_t WriteAt(uint64_t offset, const uint8_t* buffer, uint32_t length) = 0;
    virtual uint64_t GetSize() = 0;
    virtual bool SetSize(uint64_t size) = 0;
    virtual void Close() = 0;
    virtual const char* GetPath() = 0;
    virtual void SetPath(const char* name) = 0;
    virtual bool SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value) = 0;
    virtual bool GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) = 0;
    virtual bool DeleteProperty(tagE_PROPERTY id) = 0;
    virtual bool ReopenWritable() = 0;
    virtual bool Read(uint8_t* buffer, uint32_t length, uint32_t* done) = 0;
    virtual bool Write(const uint8_t* buffer, uint32_t length, uint32_t* done) = 0;
    virtual bool Delete() = 0;
    virtual bool RenameA(const char* newName) = 0;
    virtual bool RenameW(const wchar_t* newName) = 0;
};
