// The cloud engine scanner: options, the configuration tree, the set-up of
// its services and the pool of its scan instances.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "IConfigNode.h"
#include "IZvScanner.h"
#include "foundation/KeptOptions.h"
#include "foundation/ScanInstancePool.h"
#include "foundation/ZORObject.h"

class CPLXLoader;

class CPLXScanner
    : public Base::CZORObjectImpl<CPLXScanner, Base::empty_locker, Base::default_object_creator<CPLXScanner>>,
      public TemplateScanInstanceManager<CPLXScanner>,
      public IZvScanner {
public:
    CPLXScanner();
    ~CPLXScanner() override;

    // Both bases declare the counting calls, so these two forward to the one counter in
    // CZORObjectBase and a reference taken through the interface keeps the whole object alive.
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    HRESULT SetOption(const wchar_t* key, void* value) override;
    // The reserved slots must stay, in this order, because callers reach the methods by their
    // position in the interface. Most answer E_NOTIMPL.
    HRESULT Reserved4(void*, void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }

    HRESULT Initialize(IConfigNode* config) override;
    HRESULT Uninitialize() override;
    int SetSecurityLevel(int level) override;
    int SetScannerId(int id) override;
    HRESULT Reserved12(bool) override { return E_NOTIMPL; }
    HRESULT Reserved13(int, int) override { return E_NOTIMPL; }
    int PreCreateInstances(int count) override;
    int AcquireInstance(IZvScanInstance** out) override;
    int ReleaseInstance(IZvScanInstance* instance) override;
    // A caller gets E_NOTIMPL and nothing is reloaded.
    HRESULT ReloadVirusLibrary() override { return E_NOTIMPL; }
    HRESULT SetHostObject1(void* object) override;
    HRESULT SetHostObject2(void* object) override;
    // Relaxed order is enough because the id is a lone number and no other data is published
    // through it.
    int GetScannerId() override { return m_scannerId.load(std::memory_order_relaxed); }
    int GetSecurityLevel() override { return m_securityLevel.load(std::memory_order_relaxed); }
    HRESULT GetClassIdString(wchar_t* buffer, uint32_t* length) override;
    // Unlike the other reserved calls, this one and the next report success while ignoring their
    // argument.
    HRESULT Reserved23(void*) override { return S_OK; }
    HRESULT Reserved24(void*) override { return S_OK; }

    // The pool's creator and owner test (see TemplateScanInstanceManager).
    static Base::CSmartPtr<IZvScanInstance> CreateScanInstance(CPLXScanner* owner);
    static const CPLXScanner* GetInstanceOwner(IZvScanInstance* instance);

    // What the scan instances read while they scan.
    int32_t GetScanMode() const { return m_scanMode.load(std::memory_order_acquire); }
    bool IsNeedCloudRule() const { return m_needCloudRule.load(std::memory_order_acquire); }
    bool IsNeedWriteSafeResult() const { return m_needWriteSafeResult.load(std::memory_order_acquire); }
    bool IsSkipBlackSign() const { return m_skipBlackSign.load(std::memory_order_acquire); }
    bool IsForceCloudRule() const { return m_forceCloudRule.load(std::memory_order_acquire); }
    // A copy: a repeated Initialize after a failed one may write it again.
    std::string GetCloudRuleJson() const;
    bool IsInitialized() const;
    // The same without the scanner's lock, for the scan road: while it is
    // false the scanner holds no library reference and its instances must
    // not use the shared services.
    bool IsReady() const { return m_initialized.load(std::memory_order_acquire); }

    // The key of the enciphered console signer list, handed to the
    // black-signature lists before each list load starts.
    std::string GetBlackSignKey() const;

private:
    HRESULT SetBlackSignKey(const wchar_t* value);
    // Service and identity options: kept by the scanner for its whole life
    // and handed to the cloud-service loader at every Initialize (the loader
    // goes with the library's teardown); an initialised scanner hands them
    // on at once too.
    HRESULT SetLoaderOption(const wchar_t* key, const wchar_t* value);
    void ApplyLoaderOptions(CPLXLoader* loader);
    HRESULT InitializeLocked(IConfigNode* config);
    HRESULT SetUpServices(IConfigNode* config);
    bool ParseConfig(IConfigNode* config);
    void ApplyParam(const wchar_t* name, const wchar_t* value);
    void ParseCloudRule(IConfigNode* config);
    HRESULT SetScanMode(const wchar_t* value);
    HRESULT SetFlagOption(const wchar_t* key, const wchar_t* value, std::atomic<bool>& flag);

    std::atomic<bool> m_initialized{false};
    mutable std::mutex m_initMutex;
    std::wstring m_classIdText;
    std::atomic<int> m_scannerId{-1};
    std::atomic<int> m_securityLevel{5};
    void* m_hostObject1 = nullptr;
    void* m_hostObject2 = nullptr;
    std::atomic<bool> m_needWriteSafeResult{false};
    std::atomic<bool> m_needCloudRule{true};
    std::atomic<int32_t> m_scanMode{-1};
    std::atomic<bool> m_forceCloudRule{false};
    mutable std::mutex m_fieldMutex;  // the texts below
    std::string m_cloudRuleJson = "{}";
    std::wstring m_highThreatRuleFile;
    std::string m_blackSignKey = "pel_wu";
    bool m_blackSignKeySet = false;  // the host set the key
    CKeptOptions m_loaderOptions;
    // Atomic, so it is not covered by m_fieldMutex although it is declared after it.
    std::atomic<bool> m_skipBlackSign{false};
};
