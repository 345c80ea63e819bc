// The local engine scanner: reads its configuration, brings up the scanning
// engine through the shared loader, keeps the threat-type filter and the
// options its scan instances read, and pools its scan instances.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IZvScanner.h"
#include "foundation/KeptOptions.h"
#include "foundation/ScanInstancePool.h"
#include "foundation/ZORObject.h"

// The threat types one security level drops, parsed once from its list.
class CThreatTypeFilter {
public:
    // Tokens cut at ','; "*" is every type, "a-b" an unsigned range, any
    // other token one number. Tokens that are not numbers are skipped.
    explicit CThreatTypeFilter(const std::wstring& list);
    bool Matches(uint32_t type) const;

private:
    struct Range {
        uint32_t low;
        uint32_t high;
    };
    bool m_all = false;
    std::vector<Range> m_ranges;
};

class CYAKScanner
    : public Base::CZORObjectImpl<CYAKScanner, Base::empty_locker, Base::default_object_creator<CYAKScanner>>,
      public TemplateScanInstanceManager<CYAKScanner>,
      public IZvScanner {
public:
    // Storage that the system describes as zero-filled before construction:
    // every member has its initial value as a default initialiser.
    CYAKScanner() = default;
    ~CYAKScanner() override;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    HRESULT SetOption(const wchar_t* key, void* value) override;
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
    int ReleaseInstance(IZvScanInstance* instance) override;
    int AcquireInstance(IZvScanInstance** out) override;
    HRESULT ReloadVirusLibrary() override;
    HRESULT SetHostObject1(void* object) override;
    HRESULT SetHostObject2(void* object) override;
    int GetScannerId() override { return 2; }
    int GetSecurityLevel() override { return m_securityLevel; }
    HRESULT GetClassIdString(wchar_t* buffer, uint32_t* length) override;
    HRESULT Reserved23(void*) override { return E_NOTIMPL; }
    HRESULT Reserved24(void*) override { return E_NOTIMPL; }

    // What the scan instances read.
    bool NeedWriteSafeResult() const { return m_needWriteSafeResult.load(); }
    uint32_t GetPackExtractMaxFileSize() const { return m_packExtractMaxFileSize.load(); }
    bool IsThreatTypeFiltered(uint32_t type) const;

    // One new scan instance bound to the owner: E_INVALIDARG for a null out,
    // E_OUTOFMEMORY when it cannot be made.
    static HRESULT CreateScanInstance(CYAKScanner* owner, Base::CSmartPtr<IZvScanInstance>* out);
    // The pool's maker and owner test.
    static Base::CSmartPtr<IZvScanInstance> CreateScanInstance(CYAKScanner* owner);
    static const CYAKScanner* GetInstanceOwner(IZvScanInstance* instance);

    // The process-wide definitions-unloading flag.
    static bool IsDefinitionsUnloading();

    // Configuration as read, for tests.
    bool IsInitialized() const { return m_initialized.load(); }
    const std::wstring& GetEnginePath() const { return m_enginePath; }
    const std::wstring& GetDefinitionPath() const { return m_definitionPath; }
    const std::wstring& GetHighThreatRuleFile() const { return m_highThreatRuleFile; }
    const std::map<uint32_t, std::wstring>& GetSecLevelLists() const { return m_secLevelLists; }
    int8_t GetMpScan() const { return m_mpscan; }
    int8_t GetPePua() const { return m_pePua; }
    int8_t GetPeHeuristic() const { return m_peHeuristic; }
    int8_t GetDllSideLoading() const { return m_dllSideLoading; }
    void* GetHostObject1() const { return m_hostObject1; }
    void* GetHostObject2() const { return m_hostObject2; }

private:
    void ReadConfiguration(IConfigNode* config);
    void UnloadDefinitions();
    // An option for the loader: passed on, and when the loader takes it and
    // `keep` is set, kept by the scanner for its whole life and handed to the
    // loader again at every Initialize that finds the loader without it (the
    // loader goes with the library's teardown).
    HRESULT SetLoaderOption(const wchar_t* key, const wchar_t* value, bool keep);

    std::atomic<bool> m_initialized{false};
    std::mutex m_initLock;
    void* m_hostObject2 = nullptr;
    void* m_hostObject1 = nullptr;
    std::wstring m_enginePath;
    std::wstring m_definitionPath;
    std::map<uint32_t, std::wstring> m_secLevelLists;
    int32_t m_securityLevel = 5;
    std::atomic<bool> m_needWriteSafeResult{false};
    int8_t m_mpscan = -1;
    int8_t m_pePua = -1;
    int8_t m_peHeuristic = -1;
    int8_t m_dllSideLoading = -1;
    std::wstring m_highThreatRuleFile;
    std::atomic<uint32_t> m_packExtractMaxFileSize{0};
    // The list of the security level, parsed at Initialize; read by scans.
    std::shared_ptr<const CThreatTypeFilter> m_threatFilter;
    CKeptOptions m_loaderOptions;  // the loader options the host set
};
