// Basic types shared by the library, its host and its sibling modules:
// result codes, GUIDs and the interface-id trait behind Base::uuidof<T>().
#pragma once

#include <cstdint>
#include <cstring>

typedef int32_t HRESULT;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_MOREDATA = 201;  // buffer null or too small; size returned
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_PROP_NOTFOUND = static_cast<HRESULT>(0x80040005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_ZV_FAIL = -1;  // plain failure answered by some operations

constexpr bool SUCCEEDED(HRESULT hr) { return (static_cast<uint32_t>(hr) & 0x80000000u) == 0; }
constexpr bool FAILED(HRESULT hr) { return !SUCCEEDED(hr); }

// 16 bytes in the usual memory layout: three little-endian fields, then 8 bytes.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID& a, const GUID& b) { return !IsEqualGUID(a, b); }

namespace Base {

// Interfaces held in a CSmartPtr declare their id with ZV_DECLARE_IID.
template <class T>
struct interface_id;

template <class T>
inline const GUID& uuidof() {
    return interface_id<T>::value;
}

}  // namespace Base

#define ZV_DECLARE_IID(Interface, Guid)                \
    namespace Base {                                   \
    template <>                                        \
    struct interface_id<Interface> {                   \
        static constexpr const GUID& value = Guid;     \
    };                                                 \
    }
