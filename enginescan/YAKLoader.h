// The process-wide owner of the scanning engine: loads the engine library and
// its definitions, keeps and sends the engine options, runs the scan requests
// of the engine scan instances and unloads and reloads the definitions.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "IAVUtils.h"
#include "ITStream.h"
#include "IYAKEngine.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZORObject.h"

class CYAKLoader {
public:
    // Storage that the system describes as zero-filled before construction:
    // every member has its initial value as a default initialiser.
    CYAKLoader() = default;
    ~CYAKLoader();
    CYAKLoader(const CYAKLoader&) = delete;
    CYAKLoader& operator=(const CYAKLoader&) = delete;

    static CYAKLoader* GetInstance() { return Base::single_instance<CYAKLoader>::Instance(); }

    // Ready when it answers true; every successful call counts one user,
    // which one Release gives back.
    bool Load();
    // The option table: false for a key that is not in it, a value that is
    // not a number, a refused ModifyConfig, or an option that cannot reach
    // an engine without the second interface.
    bool SetConfig(const wchar_t* key, const wchar_t* value);
    // Whether a value of this option was set since the loader was made.
    bool HasHostOption(const wchar_t* key);
    // "yak_maxpackagesize" as set last: read by scans while an option may
    // change it, so kept atomically beside the configuration.
    uint64_t GetMaxPackageSize() const { return m_maxPackageSize.load(std::memory_order_relaxed); }
    void InitHighThreatRule(const wchar_t* ruleFile);
    // The engine's result byte; 0 when refused or failed.
    uint8_t Dispatch(YAKScanRequest* request);
    // -1 when not loaded, else 0 once no request is inside the engine.
    int UnloadVirusLibrary();
    bool ReloadVirusLibrary();
    // The last user's Release lets the engine go once no request is inside.
    void Release();
    // No reference added.
    IAVUtils* GetAVUtils() const { return m_avutils.Get(); }

    // Closes this process's own references to the libraries beside the engine
    // that are already loaded; loads nothing and registers nothing.
    void ForceUnloadLibraries();
    static void ForceUnloadDirectory(const std::wstring& directory);

    static std::shared_ptr<ITStream> StreamByFile(const wchar_t* path, bool largeCache);
    static const char* PackerName(uint32_t id);

    // State, for the scanner and for tests.
    bool IsLoaded() const { return m_loaded.load(); }
    bool IsUnloading() const { return m_unloading.load(); }
    uint32_t ActiveCount() const { return m_active.load(); }
    uint32_t UserCount() const { return m_users; }
    const YAKEngineConfig& GetConfig() const { return m_config; }
    const std::wstring& GetEngineDirectory() const { return m_engineDir; }
    const std::wstring& GetDefinitionDirectory() const { return m_defDir; }
    bool HasEngine2() const { return static_cast<bool>(m_engine2); }
    bool HasProcessEngine() const { return static_cast<bool>(m_processEngine); }
    void* GetLibraryHandle() const { return m_library; }

private:
    struct PendingOption {
        std::wstring key;
        YAKEngineOptionValue value;
    };

    bool LoadLocked();
    void FailLoad();
    void SendPendingOptions();
    void WaitForRequests();
    uint8_t Run(YAKScanRequest* request);
    uint8_t ScanFileW(const wchar_t* path, ICallBack* callback, uint8_t streamMode);

    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_unloading{false};
    std::atomic<uint32_t> m_active{0};
    std::atomic<uint64_t> m_maxPackageSize{YAKEngineConfig().maxPackageSize};
    void* m_library = nullptr;
    YAKEngineConfig m_config;
    std::wstring m_engineDir;
    std::wstring m_defDir;
    Base::CSmartPtr<IYAKEngine> m_engine;
    Base::CSmartPtr<IYAKEngine2> m_engine2;
    Base::CSmartPtr<IYAKProcessEngine> m_processEngine;
    Base::CSmartPtr<IAVUtils> m_avutils;
    // Serialises Load, Release, SetConfig, InitHighThreatRule, unload and
    // reload; Dispatch never takes it.
    std::mutex m_mutex;
    uint32_t m_users = 0;
    // The options the host set, by option number, sent after every Init2.
    std::map<uint32_t, PendingOption> m_hostOptions;
};
