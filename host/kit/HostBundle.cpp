/*
 * Stores typed values by string key as raw bytes, each with its type tag, its size and the
 * capacity of its storage. The typed setters work out a byte count and pass it to Set, while the
 * typed getters go through GetFixed for integers or GetSized for strings and binaries. A getter
 * answers only when the stored tag equals the one it asks for; nothing is converted between types.
 * The map is read and written under one non-recursive mutex, which the helpers take themselves, so
 * no caller inside the class may hold it already.
 */
#include "host/kit/HostBundle.h"

#include <climits>
#include <cstring>
#include <cwchar>

namespace hostkit {

namespace {

bool IsEmptyKey(const char* key) { return key == nullptr || key[0] == '\0'; }

}  // namespace

void CHostBundle::Clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_values.clear();
}

void CHostBundle::Enumerate(IASBundleVisitor* visitor) {
    if (visitor == nullptr) return;
    // The lock is held during the visitor's callbacks, so a visitor must not call back into this
    // bundle. The pointers it receives belong to the bundle or to a local copy and should not be
    // kept after the callback.
    std::lock_guard<std::mutex> guard(m_mutex);
    for (auto& entry : m_values) {
        const char* key = entry.first.c_str();
        const Value& v = entry.second;
        switch (v.type) {
            case AS_VALUE_INT32: {
                int32_t value;
                std::memcpy(&value, v.data.data(), sizeof(value));
                visitor->OnInt32(key, value);
                break;
            }
            case AS_VALUE_INT64: {
                int64_t value;
                std::memcpy(&value, v.data.data(), sizeof(value));
                visitor->OnInt64(key, value);
                break;
            }
            case AS_VALUE_STRING:
                // The bytes can be passed on as a C string because SetString stored the terminator
                // with them.
                visitor->OnString(key, reinterpret_cast<const char*>(v.data.data()));
                break;
            case AS_VALUE_BINARY:
                visitor->OnBinary(key, v.data.data(), v.size);
                break;
            case AS_VALUE_WSTRING: {
                // A copy keeps the wide text aligned for the visitor.
                std::wstring text(v.size / sizeof(wchar_t), L'\0');
                // v.size counts bytes and includes the wide terminator, so the copy fills `text`
                // exactly.
                std::memcpy(&text[0], v.data.data(), v.size);
                visitor->OnWString(key, text.c_str());
                break;
            }
            default:
                break;
        }
    }
}

HRESULT CHostBundle::Set(const char* key, int64_t type, const void* data, size_t size) {
    // The size test also catches null text from the string setters, which pass 0 for it. An empty
    // string is still accepted, since its terminator makes the size at least one. The upper limit
    // keeps the casts to uint32_t below from cutting the size.
    if (key == nullptr || data == nullptr || size == 0 || size > UINT32_MAX) return E_INVALIDARG;
    try {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_values.find(key);
        // Reuse looks at capacity, not at the current size or type. A 10-byte binary replaced by
        // an int32 keeps its 10 bytes of storage and gets size 4, and a later 8-byte value still
        // fits in place.
        if (it != m_values.end() && size <= it->second.capacity) {
            Value& v = it->second;
            std::memcpy(v.data.data(), data, size);
            v.size = static_cast<uint32_t>(size);
            v.type = type;
            return S_OK;
        }
        // A larger value: the new storage is made before the old one goes.
        Value fresh;
        fresh.type = type;
        fresh.capacity = static_cast<uint32_t>(size);
        fresh.size = static_cast<uint32_t>(size);
        // If this allocation throws, the entry in the map has not been touched and keeps its old
        // value; the catch below turns the exception into an error code.
        fresh.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        if (it != m_values.end()) {
            it->second = std::move(fresh);
        } else {
            m_values.emplace(key, std::move(fresh));
        }
        return S_OK;
    } catch (...) {
        return E_PROP_NOTFOUND;
    }
}

HRESULT CHostBundle::SetInt32(const char* key, int32_t value) { return Set(key, AS_VALUE_INT32, &value, sizeof(value)); }

HRESULT CHostBundle::SetInt64(const char* key, int64_t value) { return Set(key, AS_VALUE_INT64, &value, sizeof(value)); }

HRESULT CHostBundle::SetString(const char* key, const char* text) {
    // The terminator is counted, so "abc" is stored as 4 bytes and the getter reports 4.
    return Set(key, AS_VALUE_STRING, text, text != nullptr ? std::strlen(text) + 1 : 0);
}

HRESULT CHostBundle::SetWString(const char* key, const wchar_t* text) {
    // The size is in bytes, not characters: with a four-byte wchar_t, L"ab" takes (2 + 1) * 4 =
    // 12.
    return Set(key, AS_VALUE_WSTRING, text, text != nullptr ? (std::wcslen(text) + 1) * sizeof(wchar_t) : 0);
}

HRESULT CHostBundle::SetBinary(const char* key, const unsigned char* data, int length) {
    // Must come before the cast, which would turn a negative length into a huge size_t.
    if (length <= 0) return E_INVALIDARG;
    return Set(key, AS_VALUE_BINARY, data, static_cast<size_t>(length));
}

HRESULT CHostBundle::GetFixed(const char* key, int64_t type, void* out, size_t size) {
    if (IsEmptyKey(key)) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_values.find(key);
    // A missing key and a wrong type give the same answer, and both are checked before `out`. A
    // caller can therefore pass a null `out` and tell "not there" from "there" by the error code.
    if (it == m_values.end() || it->second.type != type) return E_PROP_NOTFOUND;
    if (out == nullptr) return E_INVALIDARG;
    std::memcpy(out, it->second.data.data(), size);
    return S_OK;
}

HRESULT CHostBundle::GetSized(const char* key, int64_t type, void* buffer, uint32_t* size) {
    if (IsEmptyKey(key) || size == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end() || it->second.type != type) return E_PROP_NOTFOUND;
    const uint32_t stored = it->second.size;
    // On input *size is the buffer's room in bytes, on output the stored size. Asking for the
    // string "abc" with *size 0 sets it to 4 and returns S_MOREDATA without touching the buffer,
    // so a caller can ask first, allocate, and call again. The value may change between the two
    // calls, so the second can also ask for more.
    if (*size < stored) {
        *size = stored;
        return S_MOREDATA;
    }
    *size = stored;
    if (buffer == nullptr) return E_INVALIDARG;
    std::memcpy(buffer, it->second.data.data(), stored);
    return S_OK;
}

HRESULT CHostBundle::GetInt32(const char* key, int32_t* out) { return GetFixed(key, AS_VALUE_INT32, out, sizeof(*out)); }

HRESULT CHostBundle::GetInt64(const char* key, int64_t* out) { return GetFixed(key, AS_VALUE_INT64, out, sizeof(*out)); }

HRESULT CHostBundle::GetBinary(const char* key, void* buffer, uint32_t* size) {
    return GetSized(key, AS_VALUE_BINARY, buffer, size);
}

HRESULT CHostBundle::GetString(const char* key, char* buffer, uint32_t* size) {
    return GetSized(key, AS_VALUE_STRING, buffer, size);
}

HRESULT CHostBundle::GetWString(const char* key, wchar_t* buffer, uint32_t* size) {
    // The size stays in bytes here too, although the buffer is typed as wchar_t.
    return GetSized(key, AS_VALUE_WSTRING, buffer, size);
}

HRESULT CHostBundle::GetCount(int* out) {
    if (out == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    *out = static_cast<int>(m_values.size());
    return S_OK;
}

// Writes the keys in map order, each with its terminator, and one more NUL to close the list. Keys
// "a" and "bc" give total 2 + 3 = 5 and need 6 bytes: a, NUL, b, c, NUL, NUL. An empty bundle
// needs 1 byte.
HRESULT CHostBundle::GetKeys(char* buffer, int* size) {
    if (size == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    int64_t total = 0;
    for (auto& entry : m_values) total += static_cast<int64_t>(entry.first.size()) + 1;
    // Keeps total + 1 within the int that reports it.
    if (total >= INT_MAX) return E_INVALIDARG;
    // Equality is also too small, because the closing NUL needs one byte beyond total.
    if (buffer == nullptr || *size <= total) {
        *size = static_cast<int>(total + 1);
        return S_MOREDATA;
    }
    char* next = buffer;
    for (auto& entry : m_values) {
        std::memcpy(next, entry.first.c_str(), entry.first.size() + 1);
        next += entry.first.size() + 1;
    }
    *next = '\0';
    *size = static_cast<int>(total + 1);
    return S_OK;
}

HRESULT CHostBundle::GetValueType(const char* key, int64_t* out) {
    if (out == nullptr || IsEmptyKey(key)) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end()) return E_PROP_NOTFOUND;
    *out = it->second.type;
    return S_OK;
}

// Both interfaces are reached through the IASBundle base, and the reference added at the end
// belongs to the caller.
HRESULT CHostBundle::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, IID_IASBundle)) {
        *out = static_cast<IASBundle*>(this);
    } else if (IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<ISmartUnknown*>(static_cast<IASBundle*>(this));
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// The new object is first held by a local smart pointer; QueryInterface then adds the reference
// that the caller receives, so the local one can go on return.
HRESULT CreateHostBundle(IASBundle** out) {
    if (out == nullptr) return E_INVALIDARG;
    Base::CSmartPtr<ISmartUnknown> unknown;
    const HRESULT hr = CHostBundle::CreateInstance(&unknown);
    if (FAILED(hr)) return hr;
    return unknown->QueryInterface(&IID_IASBundle, reinterpret_cast<void**>(out));
}

Base::CSmartPtr<IASBundle> MakeHostBundle() {
    Base::CSmartPtr<IASBundle> bundle;
    // The result code is dropped on purpose of the return type: a failed creation shows as a null
    // pointer, which callers must test.
    CreateHostBundle(&bundle);
    return bundle;
}

}  // namespace hostkit
