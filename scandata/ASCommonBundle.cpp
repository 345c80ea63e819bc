/*
 * Puts the IASBundle interface over a CBundleStore: each method checks its arguments, turns the
 * value into a type tag and a byte count, and passes both to the store. The store does the
 * locking, copying and type matching, and its result goes back to the caller unchanged. Exceptions
 * are stopped here, as an error code where the method has a result and silently where it has none.
 * CreateBundle makes the object and hands it out as an interface pointer.
 */
#include "scandata/ASCommonBundle.h"

#include <cwchar>

namespace {

// The getters that take a key use this to refuse null and zero-length keys before the store is
// asked.
bool IsEmptyKey(const char* key) { return key == nullptr || key[0] == '\0'; }

// Every interface body runs through here: nothing thrown leaves a bundle.
template <class F>
HRESULT Guarded(HRESULT onThrow, F&& body) {
    try {
        return body();
    } catch (...) {
        return onThrow;
    }
}

}  // namespace

// The blocks are freed by the destructor of m_store, which clears itself.
ASCommonBundle::~ASCommonBundle() = default;

void ASCommonBundle::Clear() {
    try {
        m_store.Clear();
    } catch (...) {
    }
}

// An exception from the visitor ends the walk early, and unwinding releases the store's lock.
void ASCommonBundle::Enumerate(IASBundleVisitor* visitor) {
    try {
        m_store.Enumerate(visitor);
    } catch (...) {
    }
}

HRESULT ASCommonBundle::SetInt32(const char* key, int32_t value) {
    if (key == nullptr) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] { return m_store.Set(key, AS_VALUE_INT32, &value, sizeof(value)); });
}

HRESULT ASCommonBundle::SetInt64(const char* key, int64_t value) {
    if (key == nullptr) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] { return m_store.Set(key, AS_VALUE_INT64, &value, sizeof(value)); });
}

HRESULT ASCommonBundle::SetString(const char* key, const char* text) {
    if (key == nullptr || text == nullptr) return E_INVALIDARG;
    // The terminator is stored as well, so "abc" takes 4 bytes and the store can hand its data out
    // as a C string.
    const size_t bytes = std::strlen(text) + 1;
    if (bytes > UINT32_MAX) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND,
                   [&] { return m_store.Set(key, AS_VALUE_STRING, text, static_cast<uint32_t>(bytes)); });
}

HRESULT ASCommonBundle::SetWString(const char* key, const wchar_t* text) {
    if (key == nullptr || text == nullptr) return E_INVALIDARG;
    const size_t characters = std::wcslen(text) + 1;
    // Compared before multiplying, so that the byte count below fits 32 bits. With a 2-byte
    // wchar_t, L"ab" is 3 characters and 6 bytes.
    if (characters > UINT32_MAX / sizeof(wchar_t)) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] {
        return m_store.Set(key, AS_VALUE_WSTRING, text, static_cast<uint32_t>(characters * sizeof(wchar_t)));
    });
}

HRESULT ASCommonBundle::SetBinary(const char* key, const unsigned char* data, int length) {
    // A null data pointer with a positive length is refused rather than read.
    if (key == nullptr || data == nullptr || length <= 0) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND,
                   [&] { return m_store.Set(key, AS_VALUE_BINARY, data, static_cast<uint32_t>(length)); });
}

// A null out is left to the store, which reports it only after the key and type have matched; a
// missing key gives E_PROP_NOTFOUND either way.
HRESULT ASCommonBundle::GetInt32(const char* key, int32_t* out) {
    if (IsEmptyKey(key)) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] { return m_store.GetFixed(key, AS_VALUE_INT32, out, sizeof(*out)); });
}

HRESULT ASCommonBundle::GetInt64(const char* key, int64_t* out) {
    if (IsEmptyKey(key)) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] { return m_store.GetFixed(key, AS_VALUE_INT64, out, sizeof(*out)); });
}

// The buffer may be null to ask for the size: with *size at 0 the store writes the needed byte
// count there and returns S_MOREDATA.
HRESULT ASCommonBundle::GetBinary(const char* key, void* buffer, uint32_t* size) {
    if (IsEmptyKey(key) || size == nullptr) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] { return m_store.GetSized(key, AS_VALUE_BINARY, buffer, size); });
}

HRESULT ASCommonBundle::GetString(const char* key, char* buffer, uint32_t* size) {
    if (IsEmptyKey(key) || size == nullptr) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] { return m_store.GetSized(key, AS_VALUE_STRING, buffer, size); });
}

// As in SetWString, the size counts bytes and not characters.
HRESULT ASCommonBundle::GetWString(const char* key, wchar_t* buffer, uint32_t* size) {
    if (IsEmptyKey(key) || size == nullptr) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] { return m_store.GetSized(key, AS_VALUE_WSTRING, buffer, size); });
}

// Checked here because the store writes through out without a test.
HRESULT ASCommonBundle::GetCount(int* out) {
    if (out == nullptr) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] { return m_store.GetCount(out); });
}

HRESULT ASCommonBundle::GetKeys(char* buffer, int* size) {
    if (size == nullptr) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] { return m_store.GetKeys(buffer, size); });
}

HRESULT ASCommonBundle::GetValueType(const char* key, int64_t* out) {
    if (out == nullptr || IsEmptyKey(key)) return E_INVALIDARG;
    return Guarded(E_PROP_NOTFOUND, [&] { return m_store.GetValueType(key, out); });
}

HRESULT ASCommonBundle::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, IID_IASBundle)) {
        *out = static_cast<IASBundle*>(this);
    } else if (IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<ISmartUnknown*>(static_cast<IASBundle*>(this));
    } else {
        // An unknown interface leaves *out unwritten and takes no reference.
        return E_NOINTERFACE;
    }
    // The reference belongs to the caller, who has to release it.
    AddRef();
    return S_OK;
}

HRESULT CreateBundle(IASBundle** out) {
    if (out == nullptr) return E_INVALIDARG;
    try {
        Base::CSmartPtr<ISmartUnknown> unknown;
        HRESULT hr = ASCommonBundle::CreateInstance(&unknown);
        if (FAILED(hr)) return hr;
        // QueryInterface adds the caller's reference; the one held by the smart pointer goes away
        // on return.
        return unknown->QueryInterface(&IID_IASBundle, reinterpret_cast<void**>(out));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
