// The cloud-service module's own bundle and bundle array: a typed key/value
// list in key order handed out as IASBundle, and a list of bundle references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "IASBundle.h"
#include "ICloudService.h"
#include "foundation/ZORObject.h"

namespace cloudsvc {

// IASBundle first, so the object's address is its IASBundle interface and the
// ISmartUnknown part is the interface's second base, as every caller expects.
// One thread at a time may change a bundle; any number may read one that no
// thread changes (a query bundle belongs to the batch that fills it).
class CCSBundle : public IASBundle,
                  public Base::CZORObjectImpl<CCSBundle, Base::empty_locker, Base::default_object_creator<CCSBundle>> {
public:
    CCSBundle();
    ~CCSBundle() override;

    void Clear() override;
    void Enumerate(IASBundleVisitor* visitor) override;
    HRESULT SetInt32(const char* key, int32_t value) override;
    HRESULT SetInt64(const char* key, int64_t value) override;
    HRESULT SetString(const char* key, const char* text) override;
    HRESULT SetWString(const char* key, const wchar_t* text) override;
    HRESULT SetBinary(const char* key, const unsigned char* data, int length) override;
    HRESULT GetInt32(const char* key, int32_t* out) override;
    HRESULT GetInt64(const char* key, int64_t* out) override;
    HRESULT GetBinary(const char* key, void* buffer, uint32_t* size) override;
    HRESULT GetString(const char* key, char* buffer, uint32_t* size) override;
    HRESULT GetWString(const char* key, wchar_t* buffer, uint32_t* size) override;
    HRESULT GetCount(int* out) override;
    HRESULT GetKeys(char* buffer, int* size) override;
    HRESULT GetValueType(const char* key, int64_t* out) override;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

private:
    // Bytes kept in place up to kInline, on the heap beyond.
    class CBytes {
    public:
        static constexpr size_t kInline = 24;

        CBytes() = default;
        CBytes(const CBytes&) = delete;
        CBytes& operator=(const CBytes&) = delete;
        CBytes(CBytes&& other) noexcept;
        CBytes& operator=(CBytes&& other) noexcept;
        ~CBytes() { Release(); }

        // false when the bytes cannot get storage (nothing changes then).
        bool Assign(const void* data, size_t size);
        const unsigned char* Data() const { return m_size > kInline ? m_heap : m_inline; }
        size_t Size() const { return m_size; }

    private:
        void Release();

        size_t m_size = 0;
        union {
            unsigned char m_inline[kInline];
            unsigned char* m_heap;
        };
    };

    // A key as it is looked for: its size with the NUL and its first eight
    // bytes (zero-padded), which tell most keys apart without a comparison.
    struct KeyProbe {
        explicit KeyProbe(const char* key);
        const char* text;
        size_t size;
        uint64_t prefix = 0;
    };

    struct Entry {
        CBytes key;   // with its NUL
        CBytes data;  // the value; texts with their terminator
        int64_t type = AS_VALUE_NONE;
        uint64_t prefix = 0;

        const char* Key() const { return reinterpret_cast<const char*>(key.Data()); }
        bool Is(const KeyProbe& probe) const;
    };

    Entry* Find(const KeyProbe& probe);
    // The entries in strcmp order of their keys (bytes as unsigned).
    std::vector<const Entry*> InKeyOrder() const;
    HRESULT Store(const char* key, int64_t type, const void* data, size_t size);
    HRESULT LoadNumber(const char* key, int64_t type, void* out, size_t size);
    HRESULT LoadSized(const char* key, int64_t type, void* buffer, uint32_t* size);

    std::vector<Entry> m_entries;  // in the order the keys came
    int64_t m_keyBytes = 0;        // sum of (key length + 1) over the keys present
};

// The array keeps one reference per bundle until it goes. Like a bundle, one
// thread at a time may change it.
class CCSBundleArray
    : public Base::CZORObjectImpl<CCSBundleArray, Base::empty_locker, Base::default_object_creator<CCSBundleArray>>,
      public IASBundleArray {
public:
    CCSBundleArray();
    ~CCSBundleArray() override;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    uint32_t GetCount() override;
    HRESULT Add(IASBundle* bundle) override;
    IASBundle* GetItem(uint32_t index) override;

    // Turns the order of the bundles round (the "reverse_answers" knob).
    void Reverse();

private:
    std::vector<IASBundle*> m_items;
};

}  // namespace cloudsvc
