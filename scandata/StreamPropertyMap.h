// The typed properties a stream carries: texts (type 30) and length-prefixed
// byte arrays (type 8192) are copied onto the C heap, other values keep their
// 8 bytes, and the object under property 41 is owned and disposed of.
#pragma once

#include <map>

#include "ITStream.h"

class CStreamPropertyMap {
public:
    CStreamPropertyMap() = default;
    ~CStreamPropertyMap() { Clear(); }
    CStreamPropertyMap(const CStreamPropertyMap&) = delete;
    CStreamPropertyMap& operator=(const CStreamPropertyMap&) = delete;

    bool SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value);
    bool GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) const;
    bool DeleteProperty(tagE_PROPERTY id);
    void Clear();
    size_t Count() const { return m_values.size(); }

private:
    static bool OwnsCopy(uint32_t type) { return type == ST_PROP_TYPE_STRING || type == ST_PROP_TYPE_BLOB; }
    // Frees a copy the map made, or disposes of the property-41 object.
    static void ReleaseValue(tagE_PROPERTY id, tagST_PROPVARIANT& value);

    std::map<uint32_t, tagST_PROPVARIANT> m_values;
};
