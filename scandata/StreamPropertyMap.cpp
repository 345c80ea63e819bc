#include "scandata/StreamPropertyMap.h"

#include <cstdlib>
#include <cstring>

namespace {

// The type counts as well as the id: a text stored under the object's id is a heap copy and must
// be freed, not disposed of.
bool IsOwnedObject(tagE_PROPERTY id, const tagST_PROPVARIANT& value) {
    return id == STREAM_PROP_OWNED_OBJECT && value.type != ST_PROP_TYPE_STRING && value.type != ST_PROP_TYPE_BLOB &&
           value.ptr != nullptr;
}

}  // namespace

void CStreamPropertyMap::ReleaseValue(tagE_PROPERTY id, tagST_PROPVARIANT& value) {
    if (IsOwnedObject(id, value)) {
        static_cast<ITStreamPropertyObject*>(value.ptr)->Dispose();
    } else if (OwnsCopy(value.type)) {
        std::free(value.ptr);
    }
    // A null payload makes a second release harmless, which matters when SetProperty fails after
    // releasing the old value and leaves the entry in the map.
    value.ptr = nullptr;
}

bool CStreamPropertyMap::SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value) {
    if (value == nullptr) return false;
    auto it = m_values.find(id);
    const bool isNew = it == m_values.end();
    // The value the map already holds, handed back (an object under 41, or the
    // map's own copy of a text or byte array): it stays as it is.
    if (!isNew && it->second.ptr == value->ptr &&
        ((IsOwnedObject(id, it->second) && IsOwnedObject(id, *value)) ||
         (OwnsCopy(value->type) && it->second.type == value->type && value->ptr != nullptr))) {
        it->second = *value;
        return true;
    }
    int32_t blobLength = 0;
    if (value->type == ST_PROP_TYPE_BLOB) {
        // A byte array needs its length prefix and a length that is not negative.
        if (value->bytes == nullptr) return false;
        std::memcpy(&blobLength, value->bytes, sizeof(blobLength));
        if (blobLength < 0) return false;
    }
    // The new copy is made before the old value goes: the new value may lie
    // inside the old copy.
    tagST_PROPVARIANT stored = *value;
    bool copyFailed = false;
    if (value->type == ST_PROP_TYPE_STRING && value->text != nullptr) {
        const size_t bytes = std::strlen(value->text) + 1;
        stored.ptr = std::malloc(bytes);
        if (stored.ptr != nullptr) std::memcpy(stored.ptr, value->text, bytes);
        copyFailed = stored.ptr == nullptr;
    } else if (value->type == ST_PROP_TYPE_BLOB) {
        stored.ptr = std::malloc(blobLength > 0 ? static_cast<size_t>(blobLength) : 1);
        if (stored.ptr != nullptr && blobLength > 0) {
            std::memcpy(stored.ptr, value->bytes + sizeof(int32_t), static_cast<size_t>(blobLength));
        }
        copyFailed = stored.ptr == nullptr;
    }
    if (!isNew) {
        ReleaseValue(id, it->second);  // an old id keeps its type with an empty payload if the copy failed
        if (copyFailed) return false;
        it->second = stored;
        return true;
    }
    if (copyFailed) return false;
    try {
        m_values.emplace(id, stored);
    } catch (...) {
        if (OwnsCopy(stored.type)) std::free(stored.ptr);
        return false;
    }
    return true;
}

bool CStreamPropertyMap::GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) const {
    if (out == nullptr) return false;
    auto it = m_values.find(id);
    if (it == m_values.end()) return false;
    *out = it->second;
    return true;
}

bool CStreamPropertyMap::DeleteProperty(tagE_PROPERTY id) {
    auto it = m_values.find(id);
    if (it == m_values.end()) return false;
    ReleaseValue(id, it->second);
    m_values.erase(it);
    return true;
}

void CStreamPropertyMap::Clear() {
    for (auto& entry : m_values) ReleaseValue(static_cast<tagE_PROPERTY>(entry.first), entry.second);
    m_values.clear();
}
