// The program's property bundle: IASBundle over a CBundleStore, made only
// through CreateBundle.
#pragma once

#include "IASBundle.h"
#include "foundation/ZORObject.h"
#include "scandata/BundleStore.h"

// Implements IASBundle on top of one CBundleStore and takes its reference counting from the
// CZORObjectImpl base. Every property call ends in m_store, which guards its entries with its own
// lock, so this class keeps no other state. Callers hold it through interface pointers and end its
// life with Release, not with delete.
class ASCommonBundle : public IASBundle,
                       public Base::CZORObjectImpl<ASCommonBundle, Base::empty_locker,
                                                   Base::default_object_creator<ASCommonBundle>> {
public:
    ASCommonBundle() = default;
    ~ASCommonBundle() override;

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

    // Both bases take part in reference counting; forwarding the interface's AddRef and Release to
    // CZORObjectBase keeps a single count.
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

private:
    // Owned by value, so the stored blocks live exactly as long as the bundle.
    CBundleStore m_store;
};

// Makes an ASCommonBundle; *out receives the only reference.
HRESULT CreateBundle(IASBundle** out);
