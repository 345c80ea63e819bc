// The cloud-service module's own bundle and bundle array: a typed key/value
// map under a mutex handed out as IASBundle, and a list of bundle references.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IASBundle.h"
#include "ICloudService.h"
#include "foundation/ZORObject.h"

namespace cloudsvc {

// IASBundle first, so the object's address is its IASBundle interface and the
// ISmartUnknown part is the interface's second base, as every caller expects.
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
    struct Value {
        int64_t type = AS_VALUE_NONE;
        std::vector<unsigned char> data;  // the value; texts with their terminator
    };

    HRESULT Store(const char* key, int64_t type, const void* data, size_t size);
    HRESULT LoadNumber(const char* key, int64_t type, void* out, size_t size);
    HRESULT LoadSized(const char* key, int64_t type, void* buffer, uint32_t* size);

    std::mutex m_mutex;
    std::map<std::string, Value> m_entries;  // std::string orders bytes as unsigned, like strcmp
    int64_t m_keyBytes = 0;                  // sum of (key length + 1) over the keys present
};

// The array keeps one reference per bundle until it goes.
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
    std::mutex m_mutex;
    std::vector<IASBundle*> m_items;
};

}  // namespace cloudsvc
