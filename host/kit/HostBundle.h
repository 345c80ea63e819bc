// The host's own property bundle: the same operations and answers as the
// library's bundle (strict types, the size-query protocol, byte-ordered keys,
// in-place reuse), kept on the heap under a mutex.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IASBundle.h"
#include "foundation/ZORObject.h"

namespace hostkit {

class CHostBundle : public IASBundle,
                    public Base::CZORObjectImpl<CHostBundle, Base::empty_locker,
                                                Base::default_object_creator<CHostBundle>> {
public:
    CHostBundle() = default;
    ~CHostBundle() override = default;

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
        uint32_t capacity = 0;
        std::vector<uint8_t> data;  // capacity bytes, of which `size` hold the value
        uint32_t size = 0;
    };

    HRESULT Set(const char* key, int64_t type, const void* data, size_t size);
    HRESULT GetFixed(const char* key, int64_t type, void* out, size_t size);
    HRESULT GetSized(const char* key, int64_t type, void* buffer, uint32_t* size);

    std::mutex m_mutex;
    std::map<std::string, Value> m_values;  // std::string orders byte-wise like strcmp
};

// A new host bundle with one reference in *out.
HRESULT CreateHostBundle(IASBundle** out);
Base::CSmartPtr<IASBundle> MakeHostBundle();

}  // namespace hostkit
