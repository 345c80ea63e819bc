// Streams, parent objects and info objects of the stand-in engine.
#include "EngineObjects.h"

#include <algorithm>
#include <cstring>

#include "Journal.h"

namespace zvengine {

namespace {

// The object under property 41 belongs to the map: it is disposed of once when its value goes.
void DropValue(uint32_t id, const tagST_PROPVARIANT& value) {
    if (id == STREAM_PROP_OWNED_OBJECT && value.ptr != nullptr) {
        // The cast from void* adjusts nothing, so the value must have been stored as an
        // ITStreamPropertyObject pointer, not as a pointer to some derived class.
        static_cast<ITStreamPropertyObject*>(value.ptr)->Dispose();
    }
}

}  // namespace

bool SetPlainProperty(ITStream* stream, uint32_t id, uint32_t type, uint64_t payload) {
    tagST_PROPVARIANT value{};
    value.type = type;
    value.u64 = payload;
    return stream->SetProperty(static_cast<tagE_PROPERTY>(id), &value);
}

bool GetPlainProperty(ITStream* stream, uint32_t id, uint32_t* type, uint64_t* payload) {
    tagST_PROPVARIANT value{};
    // On failure neither output is touched. Callers may pass null for whichever of the two they
    // don't need.
    if (!stream->GetProperty(static_cast<tagE_PROPERTY>(id), &value)) return false;
    if (type != nullptr) *type = value.type;
    if (payload != nullptr) *payload = value.u64;
    return true;
}

// ---- CEngineStreamBase

CEngineStreamBase::CEngineStreamBase(std::string path) : m_path(std::move(path)) { GetCounters().streamsAlive.Add(1); }

CEngineStreamBase::~CEngineStreamBase() {
    // CSubStream's destructor has already released its parent object by now, yet property 1 still
    // holds that pointer. The walk stays valid because DropValue only dereferences the value under
    // property 41.
    for (const auto& entry : m_properties) DropValue(entry.first, entry.second);
    GetCounters().streamsAlive.Add(-1);
}

uint32_t CEngineStreamBase::AddRef() { return ++m_refs; }

uint32_t CEngineStreamBase::Release() {
    const uint32_t count = --m_refs;
    // The count starts at 1 for the creator, so the last Release destroys the stream. The result
    // comes from a local because m_refs no longer exists after the delete.
    if (count == 0) delete this;
    return count;
}

uint8_t CEngineStreamBase::QueryInterface(GUID, void**) { return 0; }

bool CEngineStreamBase::Seek(int64_t offset, uint64_t* newPosition, int origin) {
    const uint64_t size = GetSize();
    if (origin == 2) {
        if (offset < 0 && static_cast<uint64_t>(-offset) > size) return false;
        // A negative offset works through unsigned wraparound: with size 100, offset -10 gives 90,
        // while -101 was refused above. A position past the end is accepted; ReadAt there returns
        // 0.
        m_position = size + static_cast<uint64_t>(offset);
    } else if (origin == 1) {
        m_position += static_cast<uint64_t>(offset);
    } else if (origin == 0) {
        m_position = static_cast<uint64_t>(offset);
    }
    if (newPosition != nullptr) *newPosition = m_position;
    return true;
}

bool CEngineStreamBase::SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value) {
    if (value == nullptr) return false;
    if (value->type == ST_PROP_TYPE_STRING || value->type == ST_PROP_TYPE_BLOB) return false;
    auto it = m_properties.find(static_cast<uint32_t>(id));
    if (it != m_properties.end()) {
        // The old object must go before the assignment, which overwrites the only pointer the map
        // has to it.
        DropValue(it->first, it->second);
        it->second = *value;
    } else {
        m_properties.emplace(static_cast<uint32_t>(id), *value);
    }
    return true;
}

// The caller gets a plain copy of the value with no reference added, so an object under property
// 41 still belongs to the map.
bool CEngineStreamBase::GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) {
    if (out == nullptr) return false;
    auto it = m_properties.find(static_cast<uint32_t>(id));
    if (it == m_properties.end()) return false;
    *out = it->second;
    return true;
}

bool CEngineStreamBase::DeleteProperty(tagE_PROPERTY id) {
    auto it = m_properties.find(static_cast<uint32_t>(id));
    if (it == m_properties.end()) return false;
    DropValue(it->first, it->second);
    m_properties.erase(it);
    return true;
}

bool CEngineStreamBase::Read(uint8_t* buffer, uint32_t length, uint32_t* done) {
    if (buffer == nullptr) return false;
    if (length == 0) return true;
    // ReadAt takes an int, hence the cap. It also moves m_position, so Read doesn't advance it
    // itself. A short read counts as success; zero bytes, as at the end of the data, gives false.
    const uint32_t n = ReadAt(m_position, buffer, static_cast<int>(std::min<uint32_t>(length, 0x7FFFFFFF)));
    if (n == 0) return false;
    if (done != nullptr) *done = n;
    return true;
}

bool CEngineStreamBase::Write(const uint8_t* buffer, uint32_t length, uint32_t* done) {
    if (buffer == nullptr) return false;
    if (length == 0) return true;
    const uint32_t n = WriteAt(m_position, buffer, length);
    if (n == 0) return false;
    if (done != nullptr) *done = n;
    return true;
}

// ---- CSubStream

CSubStream::CSubStream(ITStream* container, uint64_t offset, uint64_t size, std::string path, int32_t fileType)
    : CEngineStreamBase(std::move(path)), m_container(container), m_parent(nullptr), m_offset(offset), m_size(size) {
    m_container->AddRef();
    // The parent object takes its own reference to the container and none to this stream, so no
    // reference cycle arises and it can outlive the stream.
    m_parent = new CParentObject(container);
    // The property carries the interface pointer without adding a reference. Code that keeps it
    // longer than the stream needs its own AddRef.
    SetPlainProperty(this, YAK_PROP_PARENT, 13,
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(static_cast<IYAKParentObject*>(m_parent))));
    // Going through uint32_t first prevents sign extension: a type of -1 is stored as 0xFFFFFFFF,
    // with the upper half zero.
    SetPlainProperty(this, YAK_PROP_FILETYPE, 19, static_cast<uint32_t>(fileType));
}

CSubStream::~CSubStream() {
    m_parent->Release();
    m_container->Release();
}

uint32_t CSubStream::ReadAt(uint64_t offset, uint8_t* buffer, int length) {
    const long cut = GetKnobs().memberReadCut.load();
    // A positive memberReadCut shortens reads only; GetSize and WriteAt still use m_size. With
    // size 100 and cut 40, reading 20 bytes at offset 30 yields 10, and offset 40 yields 0.
    const uint64_t readable = cut > 0 ? std::min<uint64_t>(m_size, static_cast<uint64_t>(cut)) : m_size;
    if (buffer == nullptr || length <= 0 || offset >= readable) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(length), readable - offset);
    const uint32_t got = m_container->ReadAt(m_offset + offset, buffer, static_cast<int>(n));
    const uint32_t kept = static_cast<uint32_t>(std::min<uint64_t>(got, n));
    m_position = offset + kept;
    return kept;
}

uint32_t CSubStream::WriteAt(uint64_t offset, const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0 || offset >= m_size) return 0;
    // A member can't grow: with size 100, writing 10 bytes at offset 95 stores 5. The check above
    // keeps the subtraction from wrapping.
    const uint64_t n = std::min<uint64_t>(length, m_size - offset);
    const uint32_t put = m_container->WriteAt(m_offset + offset, buffer, static_cast<uint32_t>(n));
    const uint32_t kept = static_cast<uint32_t>(std::min<uint64_t>(put, n));
    m_position = offset + kept;
    return kept;
}

// This acts on the shared container, so it concerns every member stream opened over it.
bool CSubStream::ReopenWritable() { return m_container->ReopenWritable(); }

// ---- CMemoryView

CMemoryView::CMemoryView(const void* buffer, uint64_t size, std::string path)
    : CEngineStreamBase(std::move(path)), m_data(static_cast<const uint8_t*>(buffer)), m_size(size) {}

uint32_t CMemoryView::ReadAt(uint64_t offset, uint8_t* buffer, int length) {
    if (buffer == nullptr || m_data == nullptr || length <= 0 || offset >= m_size) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(length), m_size - offset);
    // The bytes come straight from the caller's buffer, which must therefore stay valid as long as
    // the stream is read.
    std::memcpy(buffer, m_data + offset, static_cast<size_t>(n));
    m_position = offset + n;
    return static_cast<uint32_t>(n);
}

// ---- CParentObject

CParentObject::CParentObject(ITStream* container) : m_container(container) { m_container->AddRef(); }

CParentObject::~CParentObject() { m_container->Release(); }

uint32_t CParentObject::AddRef() { return ++m_refs; }

uint32_t CParentObject::Release() {
    const uint32_t count = --m_refs;
    if (count == 0) delete this;
    return count;
}

uint8_t CParentObject::QueryInterface(GUID, void**) { return 0; }

uint8_t CParentObject::GetParentStream(ITStream** out) {
    if (out == nullptr) return 0;
    // The added reference belongs to the caller, who must release the returned stream.
    m_container->AddRef();
    *out = m_container;
    return 1;
}

uint8_t CParentObject::Touch() {
    GetCounters().parentTouch.Add(1);
    return 1;
}

// ---- CInfoObject

CInfoObject::CInfoObject(int32_t kind, bool needsPassword, uint32_t typeId)
    : m_kind(kind), m_password(needsPassword), m_typeId(typeId) {}

uint32_t CInfoObject::AddRef() { return ++m_refs; }

uint32_t CInfoObject::Release() {
    const uint32_t count = --m_refs;
    if (count == 0) delete this;
    return count;
}

uint8_t CInfoObject::QueryInterface(GUID iid, void** out) {
    if (out == nullptr) return 0;
    void* answer = nullptr;
    if (iid == IID_YAKPasswordInfo4 || iid == IID_YAKPasswordInfo5 || iid == IID_YAKPasswordInfo6) {
        // Each interface is a separate base with its own address inside the object, so the cast
        // must name the right one before the pointer becomes void*.
        answer = static_cast<IYAKPasswordInfo*>(this);
    } else if (iid == IID_YAKFileTypeId && m_kind == YAK_INFO_TYPEID) {
        answer = static_cast<IYAKFileTypeId*>(this);
    } else if (iid == IID_YAKType77Check && m_kind == YAK_INFO_TYPE77) {
        answer = static_cast<IYAKType77Check*>(this);
    }
    // An unknown id, or one that doesn't fit m_kind, leaves *out unchanged.
    if (answer == nullptr) return 0;
    // All interfaces share one count, so the caller may release through whichever pointer it
    // received.
    AddRef();
    *out = answer;
    return 1;
}

// The kind isn't checked here; QueryInterface does that before handing out this interface.
uint8_t CInfoObject::GetTypeId(uint32_t* typeId) {
    if (typeId == nullptr) return 0;
    *typeId = m_typeId;
    return 1;
}

}  // namespace zvengine
