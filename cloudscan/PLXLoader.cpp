// The cloud-service loader.
#include "PLXLoader.h"

#include <cerrno>
#include <cwchar>

#include "foundation/Logging.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ModuleServices.h"
#include "foundation/ZvText.h"

namespace {

// Loads the cloud-service module, creates its hash and rule query objects and passes queries and
// options to them. The order is Load, then InitHashQuery or InitRuleQuery, then the queries, which
// answer E_ZV_FAIL until their object is ready. Options may come at any time: those for the
// service wait in a pending list until the hash object is ready, while the identity values are
// kept here and stamped on each hash query. Three ready flags, stored with release order after the
// data they cover, let queries run without a lock.
const wchar_t kModuleId[] = L"module.cloudservice";

// A decimal 64-bit integer as wcstoll reads it (leading blanks, sign,
// trailing text); false for a text without digits or out of range.
bool TryWStrToInt64(const wchar_t* text, int64_t* out) {
    if (text == nullptr) return false;
    wchar_t* end = nullptr;
    const int saved = errno;
    // wcstoll leaves errno alone on success, so an old ERANGE would look like an overflow unless
    // it is cleared first. The caller's value is put back afterwards.
    errno = 0;
    const long long value = std::wcstoll(text, &end, 10);
    const bool range = errno == ERANGE;
    errno = saved;
    // "42abc" gives 42; "abc" is refused because end never moved, and "9223372036854775808"
    // because it is one past the largest value.
    if (end == text || range) return false;
    *out = static_cast<int64_t>(value);
    return true;
}

// Option keys that go to ICSHashQuery::SetOption, with the key the service knows.
struct ServiceOption {
    const wchar_t* key;
    const char* serviceKey;
};
// SetOption searches this table first; a new text option of the service needs only a row here.
const ServiceOption kServiceOptions[] = {
    {L"scanner_opt_plx_combo", "CS.COMBO"},
    {L"scanner_opt_plx_product", "CS.PRODUCT"},
    {L"scanner_opt_plx_cloudquery_addr", "CS.CLOUDQUERY_ADDR"},
    {L"scanner_opt_plx_cloudquery_certpath", "CS.CLOUDQUERY_CERT_FILEPATH"},
    {L"scanner_opt_plx_cloudquerytimeout", "CS.TIMEOUT_MILISECONDS"},
};

}  // namespace

CPLXLoader::CPLXLoader() {
    Reset();
    LoadAVUtilsObject(m_avUtils);  // a missing AVUtils module leaves the field empty
}

CPLXLoader::~CPLXLoader() {
    m_avUtils = nullptr;
    m_hashQuery = nullptr;
    m_ruleQuery = nullptr;
}

// Runs only while the module is not loaded, so no query object is in use.
void CPLXLoader::Reset() {
    // The flags go down before the fields they cover are cleared.
    m_loaded.store(false, std::memory_order_release);
    m_hashReady.store(false, std::memory_order_release);
    m_ruleReady.store(false, std::memory_order_release);
    m_directory.clear();
    m_ruleQuery = nullptr;
    m_library = nullptr;
    m_create = nullptr;
}

bool CPLXLoader::Load(const wchar_t* engPath) {
    if (IsLoaded()) return true;
    // Loads are serialised; the check is repeated below because another thread may have loaded the
    // module during the wait.
    std::lock_guard<std::mutex> lock(m_loadMutex);
    if (IsLoaded()) return true;
    // Clears what a failed earlier attempt left behind, such as a library whose CreateZORObject
    // was not found, so that each attempt starts afresh.
    Reset();

    CPublicHelper* helper = CPublicHelper::Instance();
    const int32_t code = helper->Initial(nullptr);
    if (FAILED(code)) {
        ZV_LOG_ERROR << L"[CloudEngine] CPublicHelper 初始化失败 zor.errorcode = 0x" << Logger::Hex(code)
                     << L", 扫描器初始化失败" << std::endl;
        return false;
    }
    // Set before the module is looked up, so GetDirectory can answer a path even when the rest of
    // the load fails. A null engPath gives the module directory followed by "/".
    m_directory = helper->GetModuleDir();
    m_directory += engPath != nullptr ? engPath : L"";
    m_directory += L"/";

    Base::CSmartPtr<IPathService> paths = CModuleObjectCreator(L"module.base").CreateObject<IPathService>();
    const wchar_t* found = paths ? paths->GetModulePath(kModuleId) : nullptr;
    if (found == nullptr) {
        ZV_LOG_ERROR << L"获取模块 module.cloudservice 路径失败 , 未配置模块 " << L"]" << std::endl;
        return false;
    }
    const std::wstring path = found;
    if (!PathExists(path.c_str())) {
        ZV_LOG_ERROR << L"[CloudEngine] 加载模块[" << path << L"]时，文件不存在,扫描器初始化失败... " << std::endl;
        return false;
    }
    m_library = helper->BaseLoadLibrary(path.c_str());
    if (m_library == nullptr) {
        ZV_LOG_ERROR << L"[CloudEngine] 加载模块[" << path << L"]失败...，扫描器初始化失败 " << std::endl;
        return false;
    }
    m_create = reinterpret_cast<PFN_CreateZORObject>(helper->BaseGetProcAddress(m_library, "CreateZORObject"));
    if (m_create == nullptr) {
        ZV_LOG_ERROR << L"[CloudEngine] 加载模块[" << path << L"],获取接口[ CreateZORObject]失败...，扫描器初始化失败 "
                     << std::endl;
        return false;
    }
    // The last step: CreateObject reads m_create without the lock and relies on this flag to know
    // that it is set.
    m_loaded.store(true, std::memory_order_release);
    return true;
}

HRESULT CPLXLoader::CreateObject(const GUID& classId, void** out) {
    if (!IsLoaded()) return E_ZV_FAIL;
    if (out == nullptr) return E_INVALIDARG;
    return m_create(&classId, out);
}

HRESULT CPLXLoader::InitHashQuery(IASBundle* config) {
    if (config == nullptr) return E_INVALIDARG;
    if (!IsLoaded()) {
        ZV_LOG_ERROR << L"[CloudEngine] 初始化Hash云查接口时错误，云服务模块没有加载，扫描器将不能正常工作... "
                     << std::endl;
        return E_ZV_FAIL;
    }
    // Shared with InitRuleQuery, so only one query object is created and initialised at a time.
    std::lock_guard<std::mutex> lock(m_initMutex);
    if (IsHashQueryReady()) return S_OK;
    m_hashQuery = nullptr;
    HRESULT hr = CreateObject(CLSID_CSHashQuery, reinterpret_cast<void**>(&m_hashQuery));
    // A success code without an object is turned into a failure, because Init is called through
    // the pointer next.
    if (SUCCEEDED(hr) && !m_hashQuery) hr = E_NOINTERFACE;
    if (FAILED(hr)) {
        ZV_LOG_ERROR << L"[CloudEngine] 创建Hash云查接口失败，扫描器将不能正常工作... " << std::endl;
        return hr;
    }
    hr = m_hashQuery->Init(config);
    if (FAILED(hr)) {
        ZV_LOG_ERROR << L"[CloudEngine] 初始化Hash云查接口失败，扫描器将不能正常工作，zor.errorcode = 0x"
                     << Logger::Hex(hr) << std::endl;
        // The ready flag stays false, so a later call drops this object and creates a new one.
        return hr;
    }
    ZV_LOG_INFO << L"[CloudEngine] 初始化Hash云查接口成功" << std::endl;
    // Held over both the flush and the ready flag. Otherwise SetServiceOption could add an option
    // after the flush but before the flag, and it would stay in the list and never reach the
    // service. The lock order is m_initMutex, then m_optionMutex.
    std::lock_guard<std::mutex> options(m_optionMutex);
    ApplyPendingOptionsLocked();
    m_hashReady.store(true, std::memory_order_release);
    return hr;
}

// Same steps as InitHashQuery, but without pending options: SetOption values go to the hash object
// only.
HRESULT CPLXLoader::InitRuleQuery(IASBundle* config) {
    if (config == nullptr) return E_INVALIDARG;
    if (!IsLoaded()) {
        ZV_LOG_ERROR << L"[CloudEngine] 初始化云规则接口时错误，云服务模块没有加载，云规则查询将不能正常工作... "
                     << std::endl;
        return E_ZV_FAIL;
    }
    std::lock_guard<std::mutex> lock(m_initMutex);
    if (IsRuleQueryReady()) return S_OK;
    m_ruleQuery = nullptr;
    HRESULT hr = CreateObject(CLSID_CSRuleQuery, reinterpret_cast<void**>(&m_ruleQuery));
    if (SUCCEEDED(hr) && !m_ruleQuery) hr = E_NOINTERFACE;
    if (FAILED(hr)) {
        ZV_LOG_ERROR << L"[CloudEngine] 创建云规则接口失败，云规则查询将不能正常工作... " << std::endl;
        return hr;
    }
    hr = m_ruleQuery->Init(config);
    if (FAILED(hr)) {
        ZV_LOG_ERROR << L"[CloudEngine] 初始化云规则接口失败，云规则查询将不能正常工作，zor.errorcode = 0x"
                     << Logger::Hex(hr) << std::endl;
        return hr;
    }
    ZV_LOG_INFO << L"[CloudEngine] 初始化云规则接口成功" << std::endl;
    m_ruleReady.store(true, std::memory_order_release);
    return hr;
}

// A query object is only used once it is ready: from then on it is never
// replaced, so scan threads may use it without a lock.
HRESULT CPLXLoader::QueryHashBatch(IASBundleArray* queries) {
    if (queries == nullptr) return E_INVALIDARG;
    if (!IsLoaded() || !IsHashQueryReady()) return E_ZV_FAIL;
    // One copy for the whole batch: a SetOption running meanwhile can't give its items different
    // identities.
    const Identity identity = GetIdentity();
    // With an incomplete identity the items go out as the caller filled them.
    if (identity.IsComplete()) {
        const uint32_t count = queries->GetCount();
        for (uint32_t index = 0; index < count; ++index) AddIdentity(queries->GetItem(index), identity);
    }
    const HRESULT hr = m_hashQuery->QueryBatch(queries);
    if (FAILED(hr)) {
        // ERROR, not DEBUG: a hash batch has no local fallback, so its items end the scan without a cloud verdict
        // and the host sees them as clean; this line is the only trace of that.
        ZV_LOG_ERROR << L"[CloudEngine] 深扫批量Hash查询失败, 查询数量 = " << queries->GetCount() << L"zor.error = 0x"
                     << Logger::Hex(hr) << std::endl;
    }
    return hr;
}

// Rule queries carry no identity; the items are passed on unchanged.
HRESULT CPLXLoader::QueryRuleBatch(IASBundleArray* queries) {
    if (queries == nullptr) return E_INVALIDARG;
    if (!IsLoaded() || !IsRuleQueryReady()) return E_ZV_FAIL;
    const HRESULT hr = m_ruleQuery->QueryBatch(queries);
    if (FAILED(hr)) {
        ZV_LOG_DEBUG << L"[CloudEngine] 深扫批量云规则查询失败, 查询数量 = " << queries->GetCount()
                     << L" zor.error = 0x" << Logger::Hex(hr) << std::endl;
    }
    return hr;
}

HRESULT CPLXLoader::QueryHash(IASBundle* query) {
    if (query == nullptr) return E_INVALIDARG;
    if (!IsLoaded() || !IsHashQueryReady()) return E_ZV_FAIL;
    // Takes its own copy, so the identity lock is not held during the service call.
    const Identity identity = GetIdentity();
    if (identity.IsComplete()) AddIdentity(query, identity);
    const HRESULT hr = m_hashQuery->Query(query);
    if (FAILED(hr))
        ZV_LOG_DEBUG << L"[CloudEngine] 深扫单个Hash查询失败 zor.error = 0x" << Logger::Hex(hr) << std::endl;
    return hr;
}

HRESULT CPLXLoader::QueryRule(IASBundle* query) {
    if (query == nullptr) return E_INVALIDARG;
    if (!IsLoaded() || !IsRuleQueryReady()) return E_ZV_FAIL;
    const HRESULT hr = m_ruleQuery->Query(query);
    if (FAILED(hr))
        ZV_LOG_DEBUG << L"[CloudEngine] 深扫云单个规则查询失败 zor.error = 0x" << Logger::Hex(hr) << std::endl;
    return hr;
}

// Writes into the caller's own bundle, so the values are still there after the query. A null item
// of a batch is skipped.
void CPLXLoader::AddIdentity(IASBundle* bundle, const Identity& identity) {
    if (bundle == nullptr) return;
    bundle->SetInt64("CS.ASSET_ID", identity.assetId);
    bundle->SetInt64("CS.ASSET_OID", identity.assetOid);
    bundle->SetString("CS.CLIENT_ID", identity.clientId.c_str());
    bundle->SetString("CS.MID", identity.mid.c_str());
    // Set only along with the identity; a query sent without one doesn't get this key from here.
    bundle->SetInt32("CS.SKIP_FILLFILEINFO", 1);
}

CPLXLoader::Identity CPLXLoader::GetIdentity() const {
    std::lock_guard<std::mutex> lock(m_identityMutex);
    return m_identity;
}

std::wstring CPLXLoader::GetDirectory() const {
    std::lock_guard<std::mutex> lock(m_loadMutex);
    return m_directory;
}

// Call with m_optionMutex held and m_hashQuery set. Options are applied in the order their keys
// were first given, and the service's answers are not checked.
void CPLXLoader::ApplyPendingOptionsLocked() {
    for (const auto& option : m_pendingOptions) m_hashQuery->SetOption(option.first.c_str(), option.second.c_str());
    m_pendingOptions.clear();
}

HRESULT CPLXLoader::SetServiceOption(const char* serviceKey, const std::string& value) {
    {
        std::lock_guard<std::mutex> lock(m_optionMutex);
        // Tested under the lock that InitHashQuery holds while it flushes, so an option is either
        // in the list before the flush or goes straight to the object.
        if (!IsHashQueryReady()) {
            for (auto& option : m_pendingOptions) {
                if (option.first == serviceKey) {
                    // The last value wins and the key keeps its place: CS.PRODUCT set to "a" and
                    // then "b" before the object is ready reaches the service once, as "b".
                    option.second = value;
                    return S_OK;
                }
            }
            m_pendingOptions.emplace_back(serviceKey, value);
            return S_OK;
        }
    }
    // Ready: the object is never replaced again and takes concurrent calls.
    m_hashQuery->SetOption(serviceKey, value.c_str());
    // S_OK means the option was handed over; the service's own answer is not passed on.
    return S_OK;
}

bool CPLXLoader::IsOptionKey(const wchar_t* key) {
    if (key == nullptr) return false;
    for (const ServiceOption& option : kServiceOptions) {
        if (std::wcscmp(key, option.key) == 0) return true;
    }
    for (const wchar_t* identity : {L"scanner_opt_plx_cloudqueryclientid", L"scanner_opt_plx_cloudquerymid",
                                    L"scanner_assertId", L"scanner_assertOid"}) {
        if (std::wcscmp(key, identity) == 0) return true;
    }
    return false;
}

HRESULT CPLXLoader::CheckOption(const wchar_t* key, const wchar_t* value) {
    if (key == nullptr || value == nullptr) return E_INVALIDARG;
    if (std::wcscmp(key, L"scanner_assertId") != 0 && std::wcscmp(key, L"scanner_assertOid") != 0) return S_OK;
    int64_t number = 0;
    if (!TryWStrToInt64(value, &number)) {
        ZV_LOG_ERROR << L"[CloudEngine] 选项值不是十进制整数，已忽略 Key[" << key << L"], value[" << value << L"]"
                     << std::endl;
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT CPLXLoader::SetIdentityNumber(const wchar_t* key, const wchar_t* value, int64_t Identity::*field) {
    const HRESULT checked = CheckOption(key, value);
    if (FAILED(checked)) return checked;
    int64_t number = 0;
    TryWStrToInt64(value, &number);
    std::lock_guard<std::mutex> lock(m_identityMutex);
    m_identity.*field = number;
    return S_OK;
}

// Looks the key up in the service table, then among the two identity texts and the two identity
// numbers. Matching is exact, including case.
HRESULT CPLXLoader::SetOption(const wchar_t* key, const wchar_t* value) {
    if (key == nullptr || value == nullptr) return E_INVALIDARG;
    try {
        for (const ServiceOption& option : kServiceOptions) {
            if (std::wcscmp(key, option.key) == 0) return SetServiceOption(option.serviceKey, WideToUtf8(value));
        }
        if (std::wcscmp(key, L"scanner_opt_plx_cloudqueryclientid") == 0) {
            // Converted before the lock and then swapped in. The lock is declared after the text,
            // so it is released first and the old string is freed outside it.
            std::string text = WideToUtf8(value);
            std::lock_guard<std::mutex> lock(m_identityMutex);
            m_identity.clientId.swap(text);
            return S_OK;
        }
        if (std::wcscmp(key, L"scanner_opt_plx_cloudquerymid") == 0) {
            std::string text = WideToUtf8(value);
            std::lock_guard<std::mutex> lock(m_identityMutex);
            m_identity.mid.swap(text);
            return S_OK;
        }
        if (std::wcscmp(key, L"scanner_assertId") == 0) return SetIdentityNumber(key, value, &Identity::assetId);
        if (std::wcscmp(key, L"scanner_assertOid") == 0) return SetIdentityNumber(key, value, &Identity::assetOid);
        return S_OK;  // not an option of the cloud service
    } catch (...) {
        // Whatever is thrown, by the text conversion or a growing list for instance, ends here as
        // this one code and does not reach the caller.
        return E_OUTOFMEMORY;
    }
}

void CPLXLoader::SetHighThreatRuleFile(const wchar_t* path) {
    // Does nothing without the AVUtils object or a path, and the caller isn't told.
    if (m_avUtils && path != nullptr) m_avUtils->InitRule(path);
}
