// A small in-test property bundle and bundle array over std::map and
// std::vector, answering the bundle operations the way the real bundle does.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IASBundle.h"
#include "ICloudService.h"

namespace zvtest {

// Keeps typed values under string keys in a map guarded by one mutex. Setters retag an entry and
// write the field for that type; typed getters answer only when the tag matches, and the three
// variable-length getters share GetSized. Objects are reference counted: Create returns one
// holding a single reference, BundleRef gives that reference back, and TestBundleArray takes its
// own reference on every non-null bundle it is given.
class TestBundle final : public IASBundle {
public:
    // Only the field that belongs to type is meaningful. Setting another type under the same key
    // leaves the other fields stale: after SetInt64 and then SetInt32, the old i64 is still there,
    // but GetInt64 answers E_PROP_NOTFOUND because the tag has changed.
    struct Value {
        int64_t type = AS_VALUE_NONE;
        int32_t i32 = 0;
        int64_t i64 = 0;
        std::string bytes;  // string (with its NUL unless stored raw), binary, or wide text bytes
    };

    static TestBundle* Create() {
        auto* bundle = new TestBundle();
        // The count starts at zero, so this makes the caller's reference, which the caller must
        // give back with Release.
        bundle->AddRef();
        return bundle;
    }

    // A string stored exactly as given: without a terminator unless it holds one.
    void SetRawString(const char* key, const std::string& bytes) {
        std::lock_guard<std::mutex> guard(m_lock);
        Value& v = m_values[key];
        v.type = AS_VALUE_STRING;
        v.bytes = bytes;
    }
    bool Has(const char* key) const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_values.count(key) != 0;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_values.size();
    }
    std::wstring WString(const char* key) {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_values.find(key);
        if (it == m_values.end() || it->second.type != AS_VALUE_WSTRING) return L"<none>";
        return std::wstring(reinterpret_cast<const wchar_t*>(it->second.bytes.data()));
    }
    int32_t Int32(const char* key, int32_t fallback = -999) {
        int32_t v = fallback;
        // The fallback covers each failure of GetInt32: a null or empty key, an absent key and a
        // value of another type.
        return GetInt32(key, &v) == S_OK ? v : fallback;
    }

    void Clear() override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_values.clear();
    }
    void Enumerate(IASBundleVisitor*) override {}
    HRESULT SetInt32(const char* key, int32_t value) override {
        if (key == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        Value& v = m_values[key];
        v.type = AS_VALUE_INT32;
        v.i32 = value;
        return S_OK;
    }
    HRESULT SetInt64(const char* key, int64_t value) override {
        if (key == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        Value& v = m_values[key];
        v.type = AS_VALUE_INT64;
        v.i64 = value;
        return S_OK;
    }
    HRESULT SetString(const char* key, const char* text) override {
        if (key == nullptr || text == nullptr) return E_INVALIDARG;
        // The length counts the NUL, so "abc" is stored as 4 bytes. SetRawString takes the lock;
        // taking the non-recursive mutex here too would deadlock.
        SetRawString(key, std::string(text, std::strlen(text) + 1));
        return S_OK;
    }
    HRESULT SetWString(const char* key, const wchar_t* text) override {
        if (key == nullptr || text == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        Value& v = m_values[key];
        v.type = AS_VALUE_WSTRING;
        // The size is in bytes and includes the terminator: with a 4-byte wchar_t, L"w" takes (1 +
        // 1) * 4 = 8 bytes.
        v.bytes.assign(reinterpret_cast<const char*>(text), (std::wcslen(text) + 1) * sizeof(wchar_t));
        return S_OK;
    }
    HRESULT SetBinary(const char* key, const unsigned char* data, int length) override {
        // Refusal comes before the map is touched, so an empty or negative length neither creates
        // an entry nor alters the old one.
        if (key == nullptr || data == nullptr || length <= 0) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        Value& v = m_values[key];
        v.type = AS_VALUE_BINARY;
        v.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        return S_OK;
    }
    HRESULT GetInt32(const char* key, int32_t* out) override {
        // Getters refuse the empty key although the setters accept it, so a value stored under ""
        // shows up in Count but cannot be read back.
        if (key == nullptr || *key == 0) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_values.find(key);
        // An absent key and a wrong type give the same answer, and both are tested before the out
        // pointer: a null out on an absent key yields E_PROP_NOTFOUND, not E_INVALIDARG.
        if (it == m_values.end() || it->second.type != AS_VALUE_INT32) return E_PROP_NOTFOUND;
        if (out == nullptr) return E_INVALIDARG;
        *out = it->second.i32;
        return S_OK;
    }
    HRESULT GetInt64(const char* key, int64_t* out) override {
        if (key == nullptr || *key == 0) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_values.find(key);
        if (it == m_values.end() || it->second.type != AS_VALUE_INT64) return E_PROP_NOTFOUND;
        if (out == nullptr) return E_INVALIDARG;
        *out = it->second.i64;
        return S_OK;
    }
    HRESULT GetBinary(const char* key, void* buffer, uint32_t* size) override {
        return GetSized(key, AS_VALUE_BINARY, buffer, size);
    }
    HRESULT GetString(const char* key, char* buffer, uint32_t* size) override {
        return GetSized(key, AS_VALUE_STRING, buffer, size);
    }
    HRESULT GetWString(const char* key, wchar_t* buffer, uint32_t* size) override {
        return GetSized(key, AS_VALUE_WSTRING, buffer, size);
    }
    HRESULT GetCount(int* out) override {
        if (out == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        *out = static_cast<int>(m_values.size());
        return S_OK;
    }
    HRESULT GetKeys(char*, int*) override { return E_NOTIMPL; }
    HRESULT GetValueType(const char* key, int64_t* out) override {
        // Counted before the arguments are checked, so refused calls count as well.
        ++valueTypeCalls;
        if (key == nullptr || *key == 0 || out == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_values.find(key);
        if (it == m_values.end()) return E_PROP_NOTFOUND;
        *out = it->second.type;
        return S_OK;
    }

    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override {
        // The new count is kept in a local because m_refs no longer exists once the object has
        // deleted itself.
        const uint32_t left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (iid == nullptr || out == nullptr) return E_INVALIDARG;
        if (*iid == IID_IASBundle) {
            *out = static_cast<IASBundle*>(this);
        } else if (*iid == IID_ISmartUnknown) {
            *out = static_cast<ISmartUnknown*>(this);
        } else {
            // The out pointer is left as it was, and no reference is added.
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

private:
    TestBundle() = default;

    // Answers both the size query and the copy. For a stored "abc" (4 bytes), a call with *size 0
    // sets it to 4 and returns S_MOREDATA; a second call with a 4-byte buffer copies the bytes and
    // returns S_OK. Sizes are in bytes, for wide text too.
    HRESULT GetSized(const char* key, int64_t type, void* buffer, uint32_t* size) {
        if (key == nullptr || *key == 0 || size == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_values.find(key);
        if (it == m_values.end() || it->second.type != type) return E_PROP_NOTFOUND;
        const uint32_t stored = static_cast<uint32_t>(it->second.bytes.size());
        if (*size < stored) {
            *size = stored;
            return S_MOREDATA;
        }
        *size = stored;
        // Reached only when *size was large enough, so a null buffer is an error here and not a
        // size query; *size already holds the stored length.
        if (buffer == nullptr) return E_INVALIDARG;
        // Copies exactly the stored bytes and adds no NUL, so a text set through SetRawString can
        // arrive unterminated.
        std::memcpy(buffer, it->second.bytes.data(), stored);
        return S_OK;
    }

    mutable std::mutex m_lock;
    std::map<std::string, Value> m_values;
    std::atomic<uint32_t> m_refs{0};

public:
    std::atomic<int> valueTypeCalls{0};
};

// Owns one reference of a TestBundle.
class BundleRef {
public:
    // Takes over the reference that Create made, so there is no further AddRef; copying is deleted
    // because two owners would release it twice.
    BundleRef() : m_bundle(TestBundle::Create()) {}
    ~BundleRef() { m_bundle->Release(); }
    BundleRef(const BundleRef&) = delete;
    BundleRef& operator=(const BundleRef&) = delete;
    TestBundle* operator->() const { return m_bundle; }
    // Lends the pointer without adding a reference; code that keeps it beyond this object needs
    // its own AddRef.
    TestBundle* Get() const { return m_bundle; }

private:
    TestBundle* m_bundle;
};

// Unlike TestBundle it has no lock, so Add must not run at the same time as other calls on the
// list.
class TestBundleArray final : public IASBundleArray {
public:
    static TestBundleArray* Create() {
        auto* array = new TestBundleArray();
        array->AddRef();
        return array;
    }
    uint32_t GetCount() override { return static_cast<uint32_t>(m_items.size()); }
    // A null bundle is kept as a null entry.
    HRESULT Add(IASBundle* bundle) override {
        if (bundle != nullptr) bundle->AddRef();
        m_items.push_back(bundle);
        return S_OK;
    }
    // Returns a borrowed pointer with no AddRef. Null can mean an index past the end or a stored
    // null entry; GetCount tells the two apart.
    IASBundle* GetItem(uint32_t index) override { return index < m_items.size() ? m_items[index] : nullptr; }

    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override {
        const uint32_t left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (iid == nullptr || out == nullptr) return E_INVALIDARG;
        if (*iid != IID_ISmartUnknown) return E_NOINTERFACE;
        *out = static_cast<ISmartUnknown*>(this);
        AddRef();
        return S_OK;
    }

private:
    TestBundleArray() = default;
    // Runs from the last Release and gives back the references taken in Add, skipping the null
    // entries.
    ~TestBundleArray() {
        for (IASBundle* bundle : m_items) {
            if (bundle != nullptr) bundle->Release();
        }
    }

    std::vector<IASBundle*> m_items;
    std::atomic<uint32_t> m_refs{0};
};

}  // namespace zvtest
