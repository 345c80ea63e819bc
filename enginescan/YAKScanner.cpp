// The local engine scanner.
#include "YAKScanner.h"

#include <cwctype>
#include <memory>

#include "IConfigNode.h"
#include "YAKLoader.h"
#include "YAKScanInstance.h"
#include "foundation/ModuleServices.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZvText.h"

namespace {

// Set while the host has the definitions unloaded; shared by every engine
// scanner of the process and kept across Uninitialize.
std::atomic<bool> g_definitionsUnloading{false};

// The low 8 bits of the number, or -1 (not configured) when it is not one.
int8_t ReadSignedByte(const wchar_t* text) {
    // Text that does not parse as a number gives -1, the same value the fields start with, so
    // Initialize sends nothing to the loader for it.
    int32_t value = 0;
    if (!TryWStrToInt(text, &value)) return -1;
    // Only the low byte survives: 1 stays 1, 256 becomes 0, 200 becomes -56, and 255 becomes -1,
    // which reads as not configured.
    return static_cast<int8_t>(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

// ---------------------------------------------------------------------------
// CThreatTypeFilter
// ---------------------------------------------------------------------------

CThreatTypeFilter::CThreatTypeFilter(const std::wstring& list) {
    // Every stretch before a comma is a token, even an empty one; the stretch
    // after the last comma only when it is not empty. Empty tokens and
    // tokens that are not numbers match nothing.
    size_t start = 0;
    // For "3,10-20" the first pass takes "3" and moves start to 2; the second finds no comma,
    // takes "10-20" and sets start one past the size, which ends the loop. For "3," start reaches
    // the size after the first token and the break below stops it.
    while (start <= list.size()) {
        const size_t comma = list.find(L',', start);
        if (comma == std::wstring::npos && start == list.size()) break;
        const std::wstring token = list.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
        start = comma == std::wstring::npos ? list.size() + 1 : comma + 1;
        if (token == L"*") {
            m_all = true;
            continue;
        }
        const size_t dash = token.find(L'-');
        if (dash != std::wstring::npos) {
            int32_t low = 0;
            int32_t high = 0;
            if (TryWStrToInt(token.substr(0, dash).c_str(), &low) &&
                TryWStrToInt(token.substr(dash + 1).c_str(), &high)) {
                // Both ends are inclusive and stored unsigned, so "10-20" matches 10, 15 and 20. A
                // range whose low end is above its high end is stored but matches nothing.
                m_ranges.push_back({static_cast<uint32_t>(low), static_cast<uint32_t>(high)});
            }
            // A token with a dash is finished here even when an end did not parse; it is not tried
            // again as a single number.
            continue;
        }
        int32_t value = 0;
        if (TryWStrToInt(token.c_str(), &value)) {
            m_ranges.push_back({static_cast<uint32_t>(value), static_cast<uint32_t>(value)});
        }
    }
}

// An empty list leaves no ranges and m_all false, so nothing matches.
bool CThreatTypeFilter::Matches(uint32_t type) const {
    if (m_all) return true;
    for (const Range& r : m_ranges) {
        if (r.low <= type && type <= r.high) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// CYAKScanner
// ---------------------------------------------------------------------------

CYAKScanner::~CYAKScanner() = default;

// On success the caller owns one new reference and must release it. On failure *out is left
// untouched.
HRESULT CYAKScanner::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, CLSID_YAKScanner) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IZvScanner*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

bool CYAKScanner::IsDefinitionsUnloading() { return g_definitionsUnloading.load(); }

HRESULT CYAKScanner::SetOption(const wchar_t* key, void* value) {
    if (key == nullptr || value == nullptr) return E_INVALIDARG;
    if (Base::IsLibraryClosing()) return E_ZV_FAIL;
    try {
        const wchar_t* text = static_cast<const wchar_t*>(value);
        if (CompareWStrI(key, L"scanner_opt_key_needwritesaferesult") == 0) {
            int32_t n = 0;
            if (!TryWStrToInt(text, &n)) return E_INVALIDARG;
            m_needWriteSafeResult.store(n == 1);
            return S_OK;
        }
        if (std::wcscmp(key, L"engine_unloaddef") == 0) {
            int32_t n = 0;
            if (TryWStrToInt(text, &n) && n == 1) {
                // Under the scanner's lock: its Uninitialize cannot let the
                // loader go while the unload waits for the running requests.
                std::lock_guard<std::mutex> guard(m_initLock);
                UnloadDefinitions();
            }
            return S_OK;
        }
        if (CompareWStrI(key, L"zv_pack_extract_maxfilesize") == 0) {
            uint64_t n = 0;
            if (!TryWStrToUInt64(text, &n)) return E_INVALIDARG;
            m_packExtractMaxFileSize.store(static_cast<uint32_t>(n));
            return S_OK;
        }
        return SetLoaderOption(key, text, true);
    } catch (...) {
        return E_INVALIDARG;
    }
}

HRESULT CYAKScanner::SetLoaderOption(const wchar_t* key, const wchar_t* value, bool keep) {
    // The loader may be used here while this scanner holds no library
    // reference (an option set before Initialize): the lifecycle lock keeps a
    // last Uninitialize elsewhere from destroying it meanwhile.
    Base::LifecycleLock lifecycle;
    if (!CYAKLoader::GetInstance()->SetConfig(key, value)) return E_INVALIDARG;
    if (keep) m_loaderOptions.Set(key, value);
    return S_OK;
}

void CYAKScanner::UnloadDefinitions() {
    if (!m_initialized.load()) return;
    // The flag goes up before the library is unloaded, so AcquireInstance already turns callers
    // away while the unload runs.
    g_definitionsUnloading.store(true);
    CYAKLoader::GetInstance()->UnloadVirusLibrary();
}

// Runs under m_initLock, before m_initialized is set. Parameter names match without regard to
// case, and when a name is repeated the last value wins.
void CYAKScanner::ReadConfiguration(IConfigNode* config) {
    Base::CSmartPtr<IConfigNodeList> params = ConfigNode::GetChildList(config, L"param");
    const int32_t count = ConfigNode::GetCount(params.Get());
    for (int32_t i = 0; i < count; ++i) {
        Base::CSmartPtr<IConfigNode> node = ConfigNode::GetItem(params.Get(), static_cast<uint32_t>(i));
        if (!node) continue;
        CConfigAttributeReader reader(node);
        const wchar_t* name = reader.GetAttribute(L"name");
        const wchar_t* value = reader.GetAttribute(L"value");
        if (name == nullptr || value == nullptr) continue;
        if (CompareWStrI(name, L"engpath") == 0) {
            m_enginePath = value;
        } else if (CompareWStrI(name, L"defpath") == 0) {
            m_definitionPath = value;
        } else if (CompareWStrI(name, L"mpscan") == 0) {
            m_mpscan = ReadSignedByte(value);
        } else if (CompareWStrI(name, L"pe_pua") == 0) {
            m_pePua = ReadSignedByte(value);
        } else if (CompareWStrI(name, L"pe_heuristic") == 0) {
            m_peHeuristic = ReadSignedByte(value);
        } else if (CompareWStrI(name, L"dll_sildloading") == 0) {
            m_dllSideLoading = ReadSignedByte(value);
        } else if (CompareWStrI(name, L"high_threat_rule_file") == 0) {
            m_highThreatRuleFile = value;
        }
    }

    Base::CSmartPtr<IConfigNode> seclevel = ConfigNode::GetChild(config, L"seclevel");
    Base::CSmartPtr<IConfigNodeList> levels = ConfigNode::GetChildList(seclevel.Get(), L"param");
    const int32_t levelCount = ConfigNode::GetCount(levels.Get());
    for (int32_t i = 0; i < levelCount; ++i) {
        Base::CSmartPtr<IConfigNode> node = ConfigNode::GetItem(levels.Get(), static_cast<uint32_t>(i));
        if (!node) continue;
        CConfigAttributeReader reader(node);
        const wchar_t* level = reader.GetAttribute(L"level");
        const wchar_t* value = reader.GetAttribute(L"value");
        int32_t number = 0;
        // An entry with an empty value is skipped before it can claim its level, so a later entry
        // for the same level can still be used.
        if (level == nullptr || IsEmptyWText(value) || !TryWStrToInt(level, &number)) continue;
        m_secLevelLists.emplace(static_cast<uint32_t>(number), value);  // the first entry of a level stays
    }

    // The filter stays null when the current level has no list, and then no type is dropped. With
    // level 5 and the list "1,10-20", type 15 is dropped and type 9 is kept.
    std::shared_ptr<const CThreatTypeFilter> filter;
    auto it = m_secLevelLists.find(static_cast<uint32_t>(m_securityLevel));
    if (it != m_secLevelLists.end()) filter = std::make_shared<const CThreatTypeFilter>(it->second);
    std::atomic_store(&m_threatFilter, filter);
}

bool CYAKScanner::IsThreatTypeFiltered(uint32_t type) const {
    // The local copy keeps the filter alive through the match even if another one is stored
    // meanwhile; it pairs with the atomic_store in ReadConfiguration.
    const std::shared_ptr<const CThreatTypeFilter> filter = std::atomic_load(&m_threatFilter);
    return filter && filter->Matches(type);
}

HRESULT CYAKScanner::Initialize(IConfigNode* config) {
    if (m_initialized.load()) return S_OK;
    try {
        std::lock_guard<std::mutex> guard(m_initLock);
        if (m_initialized.load()) return S_OK;
        if (config == nullptr) return E_INVALIDARG;
        if (Base::IsLibraryClosing()) return E_ZV_FAIL;
        // Start-up runs under the lifecycle lock: a last Uninitialize of
        // another scanner cannot tear down what it builds and uses.
        Base::LifecycleLock lifecycle;
        ReadConfiguration(config);

        CYAKLoader* loader = CYAKLoader::GetInstance();
        // What the host set on this scanner, when a teardown took the
        // loader's copy with it.
        for (const auto& option : m_loaderOptions.Copy()) {
            if (!loader->HasHostOption(option.first.c_str())) loader->SetConfig(option.first.c_str(), option.second.c_str());
        }
        if (!loader->Load()) return E_ZV_FAIL;

        const struct {
            int8_t field;
            const wchar_t* key;
        } engineOptions[] = {
            {m_mpscan, L"yak_mpscan"},
            {m_pePua, L"yak_pe_record_pua"},
            {m_peHeuristic, L"yak_pe_heuristic"},
            {m_dllSideLoading, L"yak_pe_dll_sildloading"},
        };
        for (const auto& option : engineOptions) {
            if (option.field == -1) continue;
            wchar_t value[2] = {option.field >= 1 ? L'1' : L'0', 0};
            SetLoaderOption(option.key, value, false);  // from the configuration, read again every time
        }
        loader->InitHighThreatRule(m_highThreatRuleFile.c_str());

        Base::LibraryAddRef();
        m_initialized.store(true);
        return S_OK;
    } catch (...) {
        return E_ZV_FAIL;
    }
}

HRESULT CYAKScanner::Uninitialize() {
    if (!m_initialized.load()) return E_ZV_FAIL;
    try {
        std::lock_guard<std::mutex> guard(m_initLock);
        if (!m_initialized.load()) return E_ZV_FAIL;
        Clear();
        if (Base::IsLibraryClosing()) {
            // After the library's own teardown (a host's global destructor at
            // process end): the services are gone already, nothing is made again.
            m_initialized.store(false);
            return E_ZV_FAIL;
        }
        CYAKLoader::GetInstance()->Release();
        // Still under the scanner's lock and before the flag is cleared: an
        // Initialize of this scanner waits for the teardown to end, and a
        // last release destroys every singleton, the loader among them.
        Base::LibraryRelease();
        m_initialized.store(false);
        return S_OK;
    } catch (...) {
        return E_ZV_FAIL;
    }
}

// The argument is ignored; the answer is the level in force, which ReadConfiguration uses to pick
// the filter list.
int CYAKScanner::SetSecurityLevel(int) { return m_securityLevel; }

int CYAKScanner::SetScannerId(int) { return static_cast<int>(0xFFFFFFFFu); }

int CYAKScanner::PreCreateInstances(int count) {
    try {
        return CreateInstances(this, count);
    } catch (...) {
        return -1;
    }
}

int CYAKScanner::AcquireInstance(IZvScanInstance** out) {
    // The flag is process-wide, so an unload asked of one scanner stops new instances from all of
    // them until ReloadVirusLibrary clears it.
    if (g_definitionsUnloading.load()) return ZV_ACQUIRE_UNLOADING;
    return Acquire(out);
}

int CYAKScanner::ReleaseInstance(IZvScanInstance* instance) {
    // Named through the base because this class's own Release, the reference count one, hides the
    // pool's.
    return TemplateScanInstanceManager<CYAKScanner>::Release(instance);
}

HRESULT CYAKScanner::ReloadVirusLibrary() {
    if (!m_initialized.load()) return E_ZV_FAIL;
    try {
        std::lock_guard<std::mutex> guard(m_initLock);  // the loader stays while this scanner is initialised
        if (!m_initialized.load() || Base::IsLibraryClosing()) return E_ZV_FAIL;
        const bool reloaded = CYAKLoader::GetInstance()->ReloadVirusLibrary();
        g_definitionsUnloading.store(false);
        return reloaded ? S_OK : E_NOTIMPL;
    } catch (...) {
        return E_ZV_FAIL;
    }
}

HRESULT CYAKScanner::SetHostObject1(void* object) {
    // Just the pointer is stored and no reference is taken, so ownership stays with the host.
    m_hostObject1 = object;
    return S_OK;
}

HRESULT CYAKScanner::SetHostObject2(void* object) {
    m_hostObject2 = object;
    return S_OK;
}

HRESULT CYAKScanner::GetClassIdString(wchar_t*, uint32_t*) { return S_OK; }

// The new object is held by `unknown` until its scan interface has been obtained; *out is written
// only on success.
HRESULT CYAKScanner::CreateScanInstance(CYAKScanner* owner, Base::CSmartPtr<IZvScanInstance>* out) {
    if (out == nullptr) return E_INVALIDARG;
    Base::CSmartPtr<ISmartUnknown> unknown;
    const HRESULT hr = CYAKScanInstance::CreateInstance(&unknown, owner);
    if (FAILED(hr) || !unknown) return E_OUTOFMEMORY;
    Base::CSmartPtr<IZvScanInstance> instance;
    if (FAILED(unknown->QueryInterface(&IID_IZvScanInstance, reinterpret_cast<void**>(&instance))) || !instance) {
        return E_OUTOFMEMORY;  // `unknown` releases the new object
    }
    *out = std::move(instance);
    return S_OK;
}

Base::CSmartPtr<IZvScanInstance> CYAKScanner::CreateScanInstance(CYAKScanner* owner) {
    Base::CSmartPtr<IZvScanInstance> instance;
    // std::addressof gives the smart pointer itself, where a plain & is used above to receive a
    // raw interface pointer. The result code is dropped because a null return already tells the
    // pool of the failure.
    CreateScanInstance(owner, std::addressof(instance));
    return instance;
}

const CYAKScanner* CYAKScanner::GetInstanceOwner(IZvScanInstance* instance) {
    return CYAKScanInstance::OwnerOf(instance);
}
