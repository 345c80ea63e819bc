// The property bundle interfaces: IASBundleBase (fifteen value operations, no
// reference counting), IASBundle (IASBundleBase first, ISmartUnknown second,
// then a virtual destructor) and the visitor that Enumerate calls.
#pragma once

#include "ISmartUnknown.h"

// Value type codes of a bundle entry.
enum ASBundleValueType : int64_t {
    AS_VALUE_NONE = -1,
    AS_VALUE_INT32 = 0,
    AS_VALUE_INT64 = 1,
    AS_VALUE_STRING = 2,
    AS_VALUE_BINARY = 3,
    AS_VALUE_WSTRING = 4,
};

struct IASBundleVisitor {
    virtual void Unused0() = 0;
    virtual void Unused1() = 0;
    virtual void OnInt32(const char* key, int32_t value) = 0;
    virtual void OnInt64(const char* key, int64_t value) = 0;
    virtual void OnString(const char* key, const char* text) = 0;
    virtual void OnWString(const char* key, const wchar_t* text) = 0;
    virtual void OnBinary(const char* key, const void* data, uint32_t size) = 0;
};

struct IASBundleBase {
    virtual void Clear() = 0;
    virtual void Enumerate(IASBundleVisitor* visitor) = 0;
    virtual HRESULT SetInt32(const char* key, int32_t value) = 0;
    virtual HRESULT SetInt64(const char* key, int64_t value) = 0;
    virtual HRESULT SetString(const char* key, const char* text) = 0;
    virtual HRESULT SetWString(const char* key, const wchar_t* text) = 0;
    virtual HRESULT SetBinary(const char* key, const unsigned char* data, int length) = 0;
    virtual HRESULT GetInt32(const char* key, int32_t* out) = 0;
    virtual HRESULT GetInt64(const char* key, int64_t* out) = 0;
    virtual HRESULT GetBinary(const char* key, void* buffer, uint32_t* size) = 0;
    virtual HRESULT GetString(const char* key, char* buffer, uint32_t* size) = 0;
    // size in bytes, not characters
    virtual HRESULT GetWString(const char* key, wchar_t* buffer, uint32_t* size) = 0;
    virtual HRESULT GetCount(int* out) = 0;
    virtual HRESULT GetKeys(char* buffer, int* size) = 0;
    virtual HRESULT GetValueType(const char* key, int64_t* out) = 0;
};

struct IASBundle : IASBundleBase, ISmartUnknown {
    virtual ~IASBundle() = default;
};
ZV_DECLARE_IID(IASBundle, IID_IASBundle)
