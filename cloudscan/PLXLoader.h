// The process-wide gateway to the cloud-service module "module.cloudservice":
// loads it, makes its bundles, arrays and query objects, and runs the batches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IAVUtils.h"
#include "ICloudService.h"
#include "ISiblingLibs.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZORObject.h"

class CPLXLoader {
public:
    // The client's identity stamped onto hash queries; -1 and empty mean unknown.
    struct Identity {
        std::string clientId;
        std::string mid;
        int64_t assetId = -1;
        int64_t assetOid = -1;

        bool IsComplete() const { return assetId != -1 && assetOid != -1 && !clientId.empty() && !mid.empty(); }
    };

    // Public for single_instance and for tests that want a loader of their own;
    // the library uses the singleton.
    CPLXLoader();
    ~CPLXLoader();
    CPLXLoader(const CPLXLoader&) = delete;
    CPLXLoader& operator=(const CPLXLoader&) = delete;

    static CPLXLoader* GetInstance() { return Base::single_instance<CPLXLoader>::Instance(); }

    // Loads the module once; a failed load is tried again by the next call.
    bool Load(const wchar_t* engPath);

    // -1 while the module is not loaded, else the module's CreateZORObject answer.
    HRESULT CreateObject(const GUID& classId, void** out);
    HRESULT CreateBundle(IASBundle** out) { return CreateObject(CLSID_CSBundle, reinterpret_cast<void**>(out)); }
    HRESULT CreateBundleArray(IASBundleArray** out) {
        return CreateObject(CLSID_CSBundleArray, reinterpret_cast<void**>(out));
    }

    HRESULT InitHashQuery(IASBundle* config);
    HRESULT InitRuleQuery(IASBundle* config);

    // -1 while the module is not loaded or the query object is not ready.
    HRESULT QueryHashBatch(IASBundleArray* queries);
    HRESULT QueryRuleBatch(IASBundleArray* queries);
    HRESULT QueryHash(IASBundle* query);
    HRESULT QueryRule(IASBundle* query);

    // Service options and the client's identity. Service options set before
    // the hash query is ready are kept and applied once InitHashQuery succeeds.
    HRESULT SetOption(const wchar_t* key, const wchar_t* value);
    // Whether SetOption keeps or passes on this key (a service or identity
    // option), and what it would answer for the value (E_INVALIDARG, with its
    // log line, for a number that is none); neither needs the loader.
    static bool IsOptionKey(const wchar_t* key);
    static HRESULT CheckOption(const wchar_t* key, const wchar_t* value);
    void SetHighThreatRuleFile(const wchar_t* path);
    void Uninitialize() {}

    bool IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    bool IsHashQueryReady() const { return m_hashReady.load(std::memory_order_acquire); }
    bool IsRuleQueryReady() const { return m_ruleReady.load(std::memory_order_acquire); }
    bool HasIdentity() const { return GetIdentity().IsComplete(); }
    // A consistent copy of the identity fields.
    Identity GetIdentity() const;
    // Module directory + engine path + "/", as the last load attempt formed it.
    std::wstring GetDirectory() const;

private:
    void Reset();
    // Writes the five identity keys; a null bundle is passed over.
    static void AddIdentity(IASBundle* bundle, const Identity& identity);
    // Under m_optionMutex: hands the kept service options to the hash query.
    void ApplyPendingOptionsLocked();
    HRESULT SetServiceOption(const char* serviceKey, const std::string& value);
    HRESULT SetIdentityNumber(const wchar_t* key, const wchar_t* value, int64_t Identity::*field);

    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_hashReady{false};
    std::atomic<bool> m_ruleReady{false};
    mutable std::mutex m_loadMutex;
    // Serialises the two Init operations: scanners each hold their own
    // initialisation lock, but share this loader.
    std::mutex m_initMutex;
    void* m_library = nullptr;
    std::wstring m_directory;  // under m_loadMutex
    Base::CSmartPtr<ICSRuleQuery> m_ruleQuery;
    Base::CSmartPtr<ICSHashQuery> m_hashQuery;
    PFN_CreateZORObject m_create = nullptr;
    Base::CSmartPtr<IAVUtils> m_avUtils;

    mutable std::mutex m_identityMutex;
    Identity m_identity;

    // Service options waiting for the hash query: (service key, UTF-8 value),
    // one entry per key, the last value set winning.
    std::mutex m_optionMutex;
    std::vector<std::pair<std::string, std::string>> m_pendingOptions;
};
