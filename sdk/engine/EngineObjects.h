// Objects the stand-in engine hands to its callback: streams over container members and memory
// buffers, the parent object behind stream property 1, and the info object of OnFileTypeInfo.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "ITStream.h"
#include "IYAKEngine.h"

namespace zvengine {

// Sets a plain (8-byte payload) property; the payload lies at byte 8 of the value.
bool SetPlainProperty(ITStream* stream, uint32_t id, uint32_t type, uint64_t payload);
// Reads a property's type and payload; false when it is missing.
bool GetPlainProperty(ITStream* stream, uint32_t id, uint32_t* type, uint64_t* payload);

// Reference counting, path and property bag of the engine's own streams. Values of type 30 (text) and
// 8192 (byte array) are refused: the engine attaches only plain 8-byte values. The object under
// property 41 is disposed of once when its value is replaced or removed and when the stream goes.
class CEngineStreamBase : public ITStream {
public:
    uint32_t AddRef() override;
    uint32_t Release() override;
    uint8_t QueryInterface(GUID iid, void** out) override;

    bool OpenA(const char*) override { return false; }
    bool OpenW(const wchar_t*) override { return false; }
    bool Seek(int64_t offset, uint64_t* newPosition, int origin) override;
    bool SetSize(uint64_t) override { return false; }
    void Close() override {}
    const char* GetPath() override { return m_path.c_str(); }
    void SetPath(const char* name) override { m_path = name != nullptr ? name : ""; }
    bool SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value) override;
    bool GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) override;
    bool DeleteProperty(tagE_PROPERTY id) override;
    bool Read(uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool Write(const uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool Delete() override { return false; }
    bool RenameA(const char*) override { return false; }
    bool RenameW(const wchar_t*) override { return false; }

protected:
    explicit CEngineStreamBase(std::string path);
    virtual ~CEngineStreamBase();
    uint64_t m_position = 0;

private:
    std::atomic<uint32_t> m_refs{1};
    std::string m_path;
    std::map<uint32_t, tagST_PROPVARIANT> m_properties;
};

class CParentObject;

// A member: bytes [offset, offset + size) of its container's stream, which it keeps a reference to.
// Reads and writes stay inside that range; ReopenWritable goes on to the container. Property 1 holds
// its parent object (owned by the stream), property 33 its file type.
class CSubStream final : public CEngineStreamBase {
public:
    CSubStream(ITStream* container, uint64_t offset, uint64_t size, std::string path, int32_t fileType);
    uint32_t ReadAt(uint64_t offset, uint8_t* buffer, int length) override;
    uint32_t WriteAt(uint64_t offset, const uint8_t* buffer, uint32_t length) override;
    uint64_t GetSize() override { return m_size; }
    bool ReopenWritable() override;

private:
    ~CSubStream() override;
    ITStream* m_container;
    CParentObject* m_parent;
    uint64_t m_offset;
    uint64_t m_size;
};

// A read-only stream over a caller's buffer (ScanMemory); it does not copy the buffer.
class CMemoryView final : public CEngineStreamBase {
public:
    CMemoryView(const void* buffer, uint64_t size, std::string path);
    uint32_t ReadAt(uint64_t offset, uint8_t* buffer, int length) override;
    uint32_t WriteAt(uint64_t, const uint8_t*, uint32_t) override { return 0; }
    uint64_t GetSize() override { return m_size; }
    bool ReopenWritable() override { return false; }

private:
    const uint8_t* m_data;
    uint64_t m_size;
};

// Payload of property 1 of a member's stream: hands out the container's stream.
class CParentObject final : public IYAKParentObject {
public:
    explicit CParentObject(ITStream* container);
    uint32_t AddRef() override;
    uint32_t Release() override;
    uint8_t QueryInterface(GUID iid, void** out) override;
    uint8_t Reserved3() override { return 0; }
    uint8_t Reserved4() override { return 0; }
    uint8_t GetParentStream(ITStream** out) override;
    uint8_t Reserved6() override { return 0; }
    uint8_t Reserved7() override { return 0; }
    uint8_t Reserved8() override { return 0; }
    uint8_t Touch() override;

private:
    ~CParentObject();
    std::atomic<uint32_t> m_refs{1};
    ITStream* m_container;
};

// The object handed to OnFileTypeInfo. It answers the password interfaces always, the type-id
// interface only for info kind 2 and the type-77 interface only for info kind 5.
class CInfoObject final : public IYAKInfoObject,
                          public IYAKPasswordInfo,
                          public IYAKFileTypeId,
                          public IYAKType77Check {
public:
    CInfoObject(int32_t kind, bool needsPassword, uint32_t typeId);
    uint32_t AddRef() override;
    uint32_t Release() override;
    uint8_t QueryInterface(GUID iid, void** out) override;
    uint8_t NeedsPassword() override { return m_password ? 1 : 0; }
    uint8_t IsType77() override { return 1; }
#define ZV_ENGINE_RESERVED_SLOT(n) \
    uint8_t Reserved##n() override { return 0; }
    ZV_YAK_TYPEID_RESERVED_SLOTS(ZV_ENGINE_RESERVED_SLOT)
#undef ZV_ENGINE_RESERVED_SLOT
    uint8_t GetTypeId(uint32_t* typeId) override;
    IYAKInfoObject* AsInfoObject() { return this; }

private:
    ~CInfoObject() = default;
    std::atomic<uint32_t> m_refs{1};
    int32_t m_kind;
    bool m_password;
    uint32_t m_typeId;
};

}  // namespace zvengine
