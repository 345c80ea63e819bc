// The cloud-service module's bundle and bundle array.
#include "CSBundle.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>

#include "CSControl.h"

namespace cloudsvc {

namespace {

bool BadKey(const char* key) { return key == nullptr || key[0] == '\0'; }

constexpr size_t kMaxValueSize = std::numeric_limits<uint32_t>::max();

}  // namespace

CCSBundle::CCSBundle() { CControl::Get().ObjectMade(); }

CCSBundle::~CCSBundle() {
    Clear();
    CControl::Get().ObjectGone();
}

HRESULT CCSBundle::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, CLSID_CSBundle) || IsEqualGUID(*iid, IID_IASBundle)) {
        *out = static_cast<IASBundle*>(this);
    } else if (IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<ISmartUnknown*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// The new value is built before the lock: a value that cannot get storage
// answers E_PROP_NOTFOUND and leaves any stored value as it was.
HRESULT CCSBundle::Store(const char* key, int64_t type, const void* data, size_t size) {
    if (key == nullptr || size == 0 || size > kMaxValueSize) return E_INVALIDARG;
    try {
        Value value;
        value.type = type;
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        value.data.assign(bytes, bytes + size);
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(key);
        if (it != m_entries.end()) {
            it->second = std::move(value);
        } else {
            m_entries.emplace(key, std::move(value));
            m_keyBytes += static_cast<int64_t>(std::strlen(key)) + 1;
        }
        return S_OK;
    } catch (...) {
        return E_PROP_NOTFOUND;
    }
}

HRESULT CCSBundle::SetInt32(const char* key, int32_t value) {
    return Store(key, AS_VALUE_INT32, &value, sizeof(value));
}

HRESULT CCSBundle::SetInt64(const char* key, int64_t value) {
    return Store(key, AS_VALUE_INT64, &value, sizeof(value));
}

HRESULT CCSBundle::SetString(const char* key, const char* text) {
    if (text == nullptr) return E_INVALIDARG;
    return Store(key, AS_VALUE_STRING, text, std::strlen(text) + 1);
}

HRESULT CCSBundle::SetWString(const char* key, const wchar_t* text) {
    if (text == nullptr) return E_INVALIDARG;
    const size_t length = std::wcslen(text) + 1;
    if (length > kMaxValueSize / sizeof(wchar_t)) return E_INVALIDARG;
    return Store(key, AS_VALUE_WSTRING, text, length * sizeof(wchar_t));
}

HRESULT CCSBundle::SetBinary(const char* key, const unsigned char* data, int length) {
    if (data == nullptr || length <= 0) return E_INVALIDARG;
    return Store(key, AS_VALUE_BINARY, data, static_cast<size_t>(length));
}

HRESULT CCSBundle::LoadNumber(const char* key, int64_t type, void* out, size_t size) {
    if (BadKey(key)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second.type != type) return E_PROP_NOTFOUND;
    if (out == nullptr) return E_INVALIDARG;
    std::memcpy(out, it->second.data.data(), size);
    return S_OK;
}

HRESULT CCSBundle::GetInt32(const char* key, int32_t* out) {
    return LoadNumber(key, AS_VALUE_INT32, out, sizeof(*out));
}

HRESULT CCSBundle::GetInt64(const char* key, int64_t* out) {
    return LoadNumber(key, AS_VALUE_INT64, out, sizeof(*out));
}

HRESULT CCSBundle::LoadSized(const char* key, int64_t type, void* buffer, uint32_t* size) {
    if (BadKey(key) || size == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second.type != type) return E_PROP_NOTFOUND;
    const uint32_t stored = static_cast<uint32_t>(it->second.data.size());
    if (*size < stored) {
        *size = stored;
        return S_MOREDATA;
    }
    *size = stored;
    if (buffer == nullptr) return E_INVALIDARG;
    std::memcpy(buffer, it->second.data.data(), stored);
    return S_OK;
}

HRESULT CCSBundle::GetBinary(const char* key, void* buffer, uint32_t* size) {
    return LoadSized(key, AS_VALUE_BINARY, buffer, size);
}

HRESULT CCSBundle::GetString(const char* key, char* buffer, uint32_t* size) {
    return LoadSized(key, AS_VALUE_STRING, buffer, size);
}

HRESULT CCSBundle::GetWString(const char* key, wchar_t* buffer, uint32_t* size) {
    return LoadSized(key, AS_VALUE_WSTRING, buffer, size);
}

HRESULT CCSBundle::GetCount(int* out) {
    if (out == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    *out = static_cast<int>(m_entries.size());
    return S_OK;
}

HRESULT CCSBundle::GetKeys(char* buffer, int* size) {
    if (size == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (buffer == nullptr || *size <= m_keyBytes) {
        *size = static_cast<int>(m_keyBytes + 1);
        return S_MOREDATA;
    }
    // *size is above the total, so every key fits with the final NUL.
    char* next = buffer;
    for (const auto& entry : m_entries) {
        std::memcpy(next, entry.first.c_str(), entry.first.size() + 1);
        next += entry.first.size() + 1;
    }
    *next = '\0';
    *size = static_cast<int>(m_keyBytes + 1);
    return S_OK;
}

HRESULT CCSBundle::GetValueType(const char* key, int64_t* out) {
    if (out == nullptr || BadKey(key)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return E_PROP_NOTFOUND;
    *out = it->second.type;
    return S_OK;
}

// The visitor runs under the bundle's lock and must not call this bundle.
void CCSBundle::Enumerate(IASBundleVisitor* visitor) {
    if (visitor == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_entries) {
        const char* key = entry.first.c_str();
        const Value& value = entry.second;
        switch (value.type) {
            case AS_VALUE_INT32: {
                int32_t number = 0;
                std::memcpy(&number, value.data.data(), sizeof(number));
                visitor->OnInt32(key, number);
                break;
            }
            case AS_VALUE_INT64: {
                int64_t number = 0;
                std::memcpy(&number, value.data.data(), sizeof(number));
                visitor->OnInt64(key, number);
                break;
            }
            case AS_VALUE_STRING:
                visitor->OnString(key, reinterpret_cast<const char*>(value.data.data()));
                break;
            case AS_VALUE_BINARY:
                visitor->OnBinary(key, value.data.data(), static_cast<uint32_t>(value.data.size()));
                break;
            case AS_VALUE_WSTRING:
                visitor->OnWString(key, reinterpret_cast<const wchar_t*>(value.data.data()));
                break;
            default:
                break;
        }
    }
}

void CCSBundle::Clear() {
    std::map<std::string, Value> gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        gone.swap(m_entries);
        m_keyBytes = 0;
    }
}

CCSBundleArray::CCSBundleArray() { CControl::Get().ObjectMade(); }

CCSBundleArray::~CCSBundleArray() {
    for (IASBundle* bundle : m_items) bundle->Release();
    CControl::Get().ObjectGone();
}

HRESULT CCSBundleArray::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, CLSID_CSBundleArray) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IASBundleArray*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

uint32_t CCSBundleArray::GetCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_items.size());
}

HRESULT CCSBundleArray::Add(IASBundle* bundle) {
    if (bundle == nullptr) return E_INVALIDARG;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(bundle);
        bundle->AddRef();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

IASBundle* CCSBundleArray::GetItem(uint32_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_items.size() ? m_items[index] : nullptr;
}

void CCSBundleArray::Reverse() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::reverse(m_items.begin(), m_items.end());
}

}  // namespace cloudsvc
