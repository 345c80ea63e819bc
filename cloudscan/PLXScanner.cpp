// The cloud engine scanner.
#include "PLXScanner.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cwchar>
#include <vector>

#include "IASBundle.h"
#include "cloudscan/PLXLoader.h"
#include "cloudscan/PLXScanInstance.h"
#include "cloudscan/PLXSettings.h"
#include "cloudscan/PLXVerdict.h"
#include "foundation/Logging.h"
#include "foundation/ModuleServices.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZvText.h"
#include "rules/LocalRuleLoader.h"

namespace {

const wchar_t kClassIdText[] = L"{C06ACCCA-5ACD-4C1E-8FEA-9791FF93BD6E}";
// 32 hex digits, 4 hyphens and 2 braces, without the terminator. It must follow any change to the
// text above, because GetClassIdString reports it to callers.
constexpr uint32_t kClassIdLength = 38;

// Ties the text the host sends to the number kept as the scan mode and to the log line. The number
// is also compared in IsCloudRuleItem and sent as CS.QUERY_FLAG, so changing one affects both.
struct ScanModeName {
    const wchar_t* value;
    int32_t mode;
    const wchar_t* line;
};
// The names are searched from the top by SetScanMode. The last entry stores -1, for which
// BuildQueryBundle sends no CS.QUERY_FLAG.
const ScanModeName kScanModes[] = {
    {L"scanner_opt_cqfulldiskscan", 4, L"[CloudEngine] 设置扫描模式为控制台下发全盘扫描--控制台策略"},
    {L"scanner_opt_cqfastscan", 8, L"[CloudEngine] 设置扫描模式为控制台下发快速扫描--控制台策略"},
    {L"scanner_opt_cqfulldiskscanByLocal", 16, L"[CloudEngine] 设置扫描模式为本地全盘扫描--本地用户"},
    {L"scanner_opt_cqfastscanByLocal", 32, L"[CloudEngine] 设置扫描模式为本地快速扫描--本地用户"},
    {L"scanner_opt_cqfulldiskscanByTask", 256, L"[CloudEngine] 设置扫描模式为本地全盘扫描--即时任务"},
    {L"scanner_opt_cqfastscanByTask", 512, L"[CloudEngine] 设置扫描模式为本地快速扫描--即时任务"},
    {L"scanner_opt_cquserscan", 1024, L"[CloudEngine] 设置扫描模式为控制台下发自定义扫描--控制台策略"},
    {L"scanner_opt_cquserscanByTask", 2048, L"[CloudEngine] 设置扫描模式为自定义扫描--即时任务"},
    {L"scanner_opt_cqunknow", -1, L"[CloudEngine] 设置扫描模式为默认"},
};

// Accepts what WStrToInt64 reads (leading blanks, sign, trailing text) and
// refuses a text without digits or beyond 64 bits.
bool TryWStrToInt64(const wchar_t* text, int64_t* out) {
    if (text == nullptr) return false;
    wchar_t* end = nullptr;
    const int saved = errno;
    // wcstoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
    // like a new one. The caller's value is put back afterwards.
    errno = 0;
    const long long value = std::wcstoll(text, &end, 10);
    const bool range = errno == ERANGE;
    errno = saved;
    // An end pointer that has not moved means no digits were found. So L" 42abc" gives 42, while
    // L"abc" and L"9223372036854775808" (one above the largest value) are refused and the output
    // is left alone.
    if (end == text || range) return false;
    *out = static_cast<int64_t>(value);
    return true;
}

bool IsKey(const wchar_t* key, const wchar_t* name) { return CompareWStrI(key, name) == 0; }

// Prints the value in full, so it must not be used for the list cipher key, which SetOption masks.
void LogBadNumber(const wchar_t* what, const wchar_t* key, const wchar_t* value) {
    ZV_LOG_ERROR << L"[CloudEngine] " << what << L"不是十进制整数，已忽略 key[" << key << L"], value[" << value << L"]"
                 << std::endl;
}

}  // namespace

CPLXScanner::CPLXScanner() : m_classIdText(kClassIdText) {}

// Only Clear runs here. The library reference taken by InitializeLocked is given back by
// Uninitialize, not by destruction.
CPLXScanner::~CPLXScanner() { Clear(); }

HRESULT CPLXScanner::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    // The class id serves as an interface id here: asking for it yields the IZvScanner pointer,
    // the same one the basic interface id gets.
    if (IsEqualGUID(*iid, CLSID_PLXScanner) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IZvScanner*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

HRESULT CPLXScanner::SetScanMode(const wchar_t* value) {
    // A name that is not in the table leaves the current mode as it is.
    for (const ScanModeName& mode : kScanModes) {
        if (!IsKey(value, mode.value)) continue;
        ZV_LOG_INFO << mode.line << std::endl;
        m_scanMode.store(mode.mode, std::memory_order_release);
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT CPLXScanner::SetFlagOption(const wchar_t* key, const wchar_t* value, std::atomic<bool>& flag) {
    int32_t number = 0;
    if (!TryWStrToInt(value, &number)) {
        LogBadNumber(L"选项值", key, value);
        return E_INVALIDARG;
    }
    // Only 1 switches the flag on; 0, 2 and -1 all switch it off. A text that is no number never
    // gets here, so the flag keeps its earlier state.
    flag.store(number == 1, std::memory_order_release);
    return S_OK;
}

HRESULT CPLXScanner::SetOption(const wchar_t* key, void* rawValue) {
    if (key == nullptr || rawValue == nullptr) return E_INVALIDARG;
    // Tested before any logging or locking, so that an option arriving during the library's
    // teardown uses none of its services.
    if (Base::IsLibraryClosing()) return E_ZV_FAIL;
    try {
        // The engine side hands a pointer under this key: it is never read as
        // text here, and the cloud service takes nothing of it.
        if (IsKey(key, L"ZvControlState")) return S_OK;
        const wchar_t* value = static_cast<const wchar_t*>(rawValue);
        // The list cipher key is a secret: its line names the key, never the value.
        const bool secret = IsKey(key, L"scanner_opt_blacksign_key");
        ZV_LOG_INFO << L"[CloudEngine] 设置: Key[ " << key << L"], value=> " << (secret ? L"******" : value)
                    << std::endl;
        // This scanner's own keys are tried first and answer with their setter's code. What
        // remains is offered to the loader, which knows the service and identity options.
        if (IsKey(key, L"scanner_opt_cqscanmode")) return SetScanMode(value);
        if (IsKey(key, L"scanner_opt_key_needwritesaferesult")) return SetFlagOption(key, value, m_needWriteSafeResult);
        if (IsKey(key, L"scanner_opt_key_needcloudrule")) return SetFlagOption(key, value, m_needCloudRule);
        if (IsKey(key, L"scanner_opt_key_separationnet_skipblacksign")) {
            return SetFlagOption(key, value, m_skipBlackSign);
        }
        if (IsKey(key, L"scanner_opt_blacksign_key")) return SetBlackSignKey(value);
        if (CPLXLoader::IsOptionKey(key)) return SetLoaderOption(key, value);
        return S_OK;  // an option neither of this scanner nor of the cloud service
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CPLXScanner::SetBlackSignKey(const wchar_t* value) {
    std::string text = WideToUtf8(value);
    // An empty key is refused, so a successful call always leaves a non-empty one behind.
    if (text.empty()) return E_INVALIDARG;
    // The lists are process-wide and read once with one key: a new key can
    // only take effect before they start loading. The lifecycle lock keeps a
    // load from starting, and the lists from going, under this look.
    Base::LifecycleLock lifecycle;
    // Setting the key the lists were loaded with is accepted even after loading has begun; only a
    // different one is turned down.
    if (PLXBlackSign::LoadedWithOtherKey(text)) {
        ZV_LOG_ERROR << L"[CloudEngine] 黑签名列表已开始加载, 新的解密密钥不能生效, 已忽略 Key[scanner_opt_blacksign_key]"
                     << std::endl;
        return E_ZV_FAIL;
    }
    // Taken inside the lifecycle lock, the same order as in Initialize. Code that takes both must
    // keep to it, or two threads could block each other.
    std::lock_guard<std::mutex> lock(m_fieldMutex);
    m_blackSignKey.swap(text);
    // Lets InitializeLocked tell a key chosen by the host from the default, so that it logs a key
    // conflict only when the host set one.
    m_blackSignKeySet = true;
    return S_OK;
}

HRESULT CPLXScanner::SetLoaderOption(const wchar_t* key, const wchar_t* value) {
    // Checked before the option is kept, so that a malformed number is not stored and handed to
    // the loader at each later start-up.
    const HRESULT checked = CPLXLoader::CheckOption(key, value);
    if (FAILED(checked)) return checked;
    // Kept before the lifecycle lock is taken. If Initialize gets the lock first, it has set the
    // flag by the time this call looks, and the option is passed on below. If this call gets it
    // first, Initialize finds the option in the kept list. Keeping it later could lose it between
    // the two.
    m_loaderOptions.Set(key, value);
    // While this scanner is initialised the loader exists, and the lifecycle
    // lock keeps a last Uninitialize from destroying it meanwhile.
    Base::LifecycleLock lifecycle;
    // S_OK here means that the option is kept and will reach the loader through
    // ApplyLoaderOptions.
    if (!m_initialized.load(std::memory_order_acquire)) return S_OK;
    return CPLXLoader::GetInstance()->SetOption(key, value);
}

void CPLXScanner::ApplyLoaderOptions(CPLXLoader* loader) {
    // Walks over a copy, so the host may set further options meanwhile. The results are not looked
    // at; CheckOption accepted each value before it was kept.
    for (const auto& option : m_loaderOptions.Copy()) loader->SetOption(option.first.c_str(), option.second.c_str());
}

std::string CPLXScanner::GetCloudRuleJson() const {
    // Returned by value under the lock, so the caller's text stays whole if the field is replaced
    // later. GetBlackSignKey does the same.
    std::lock_guard<std::mutex> lock(m_fieldMutex);
    return m_cloudRuleJson;
}

std::string CPLXScanner::GetBlackSignKey() const {
    std::lock_guard<std::mutex> lock(m_fieldMutex);
    return m_blackSignKey;
}

bool CPLXScanner::IsInitialized() const {
    // Waits for a running Initialize or Uninitialize instead of answering halfway through it. The
    // mutex is not recursive, so this must not be called from code that those two run.
    std::lock_guard<std::mutex> lock(m_initMutex);
    return m_initialized.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

HRESULT CPLXScanner::Initialize(IConfigNode* config) {
    if (config == nullptr) return E_INVALIDARG;
    if (m_initialized.load(std::memory_order_acquire)) return S_OK;
    try {
        std::lock_guard<std::mutex> lock(m_initMutex);
        // Looked at again under the lock: another thread may have finished the start-up between
        // the first look and this one. Without it the services would be set up twice and a second
        // library reference taken.
        if (m_initialized.load(std::memory_order_acquire)) return S_OK;
        if (Base::IsLibraryClosing()) return E_ZV_FAIL;
        // Start-up runs under the lifecycle lock: a last Uninitialize of
        // another scanner cannot tear down what it builds and uses.
        Base::LifecycleLock lifecycle;
        // The inner block waits for the list-loading thread while the lifecycle lock is still
        // held. The outer one is there for exceptions from taking the locks themselves.
        try {
            return InitializeLocked(config);
        } catch (...) {
            PLXBlackSign::WaitLoad();
            return E_OUTOFMEMORY;
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Must run with m_initMutex and the lifecycle lock held, as Initialize does. It starts the list
// loading first, then sets up the services, and marks the scanner initialised only if they
// succeed.
HRESULT CPLXScanner::InitializeLocked(IConfigNode* config) {
    bool keySet = false;
    std::string key;
    {
        // Copied out so that the field lock is not held while the loading starts.
        std::lock_guard<std::mutex> lock(m_fieldMutex);
        key = m_blackSignKey;
        keySet = m_blackSignKeySet;
    }
    // A conflict over the key does not stop the start-up: the lists stay as they were loaded with
    // the earlier key.
    if (!PLXBlackSign::StartLoad(key) && keySet) {
        ZV_LOG_ERROR << L"[CloudEngine] 黑签名列表已按另一解密密钥加载, 设置的密钥不能生效 Key[scanner_opt_blacksign_key]"
                     << std::endl;
    }
    HRESULT hr = E_OUTOFMEMORY;
    // Caught here so that an exception takes the same path as a failure code, including the wait
    // for the loading thread.
    try {
        hr = SetUpServices(config);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        // The reference comes before the flag, so whoever sees the scanner as initialised also
        // finds the library held.
        Base::LibraryAddRef();
        m_initialized.store(true, std::memory_order_release);
    } else {
        // No scanner counts on the lists now, and the host need not call
        // Uninitialize after a failure: the loading thread is joined here so
        // that none is left to the singletons' teardown at unload.
        PLXBlackSign::WaitLoad();
    }
    return hr;
}

// Four things end the start-up: the helper, the configuration, the rule configuration bundle and
// the hash query. Failures of the local rules and of the cloud-rule query are logged, and the
// scanner works on without them.
HRESULT CPLXScanner::SetUpServices(IConfigNode* config) {
    CPublicHelper* helper = CPublicHelper::Instance();
    const int32_t initial = helper->Initial(nullptr);
    if (FAILED(initial)) {
        ZV_LOG_ERROR << L"[CloudEngine] CPublicHelper Initial初始化失败，扫描器将不参与扫描 failed zor.error = 0x"
                     << Logger::Hex(initial) << std::endl;
        return initial;
    }
    CPLXSettings* settings = CPLXSettings::GetInstance();
    settings->SetModuleDir(helper->GetModuleDir());

    // Has to come before the loads below, because the engine path and the local rule file are read
    // from the configuration's parameters.
    if (!ParseConfig(config)) {
        ZV_LOG_ERROR << L"[CloudEngine] 解析配置文件节点错误， 扫描器将不参与扫描" << std::endl;
        return E_ZV_FAIL;
    }

    CPLXLoader* loader = CPLXLoader::GetInstance();
    // Only logged here, but the start-up does not get far: while the module is not loaded,
    // CreateBundle below answers -1 and ends it.
    if (!loader->Load(settings->GetEngPath().c_str())) {
        ZV_LOG_ERROR << L"[CloudEngine] 初始化cloudservice 失败，扫描器将不参与扫描" << std::endl;
    }
    // What the host set on this scanner, also before a teardown that took
    // the loader's copy with it; the hash query takes the service options
    // once it is ready.
    ApplyLoaderOptions(loader);
    if (!CLocalRuleLoader::GetInstance()->Load(settings->GetLocalRuleFile().c_str())) {
        ZV_LOG_ERROR << L"[CloudEngine] 初始化本地云规则失败，本地云规则将不参与检出" << std::endl;
    }

    Base::CSmartPtr<IASBundle> ruleConfig;
    HRESULT hr = loader->CreateBundle(&ruleConfig);
    if (SUCCEEDED(hr) && !ruleConfig) hr = E_ZV_FAIL;
    if (FAILED(hr)) {
        ZV_LOG_ERROR << L"[CloudEngine] 创建云规则配置项失败 zor.error = 0x" << Logger::Hex(hr) << std::endl;
        return hr;
    }
    const uint32_t timeout = settings->GetTimeout();
    const std::wstring product = settings->GetProduct();
    const std::wstring combo = settings->GetCombo();
    const int32_t offlineMode = settings->GetAutoApplyOfflineMode();
    ruleConfig->SetInt32("CS.TIMEOUT_MILISECONDS", static_cast<int32_t>(timeout));
    ruleConfig->SetString("CS.PRODUCT", WideToUtf8(product.c_str()).c_str());
    ruleConfig->SetString("CS.COMBO", WideToUtf8(combo.c_str()).c_str());
    // A negative value means that the configuration gives no choice, so the key is left out.
    if (offlineMode >= 0) ruleConfig->SetInt32("CS.OPTION_AUTO_APPLY_OFFLINE_MODE", offlineMode);
    ZV_LOG_INFO << L"[CloudEngine] 设置参数 timeout = " << timeout << L", product = " << product << L", combo = "
                << combo << std::endl;

    // Kept in a variable of its own so that it does not affect the result. Without this query
    // QueryRuleBatch answers -1, and RunBatchQuery then turns to the local rules.
    const HRESULT ruleHr = loader->InitRuleQuery(ruleConfig.Get());
    if (FAILED(ruleHr)) {
        ZV_LOG_ERROR << L"[CloudEngine] 初始化云规则接口失败,将不能使用云规则进行扫描 zor.error = 0x"
                     << Logger::Hex(ruleHr) << std::endl;
    } else {
        ZV_LOG_INFO << L"[CloudEngine] 初始化云规则接口成功" << std::endl;
    }
    // This code becomes the result of the whole start-up, since hash queries are what the scanner
    // cannot do without.
    hr = loader->InitHashQuery(ruleConfig.Get());
    if (FAILED(hr)) {
        ZV_LOG_ERROR << L"[CloudEngine] 初始化云查接口失败，扫描器将不参与扫描 zor.error = 0x" << Logger::Hex(hr)
                     << std::endl;
    } else {
        ZV_LOG_INFO << L"[CloudEngine] 初始化云查接口成功" << std::endl;
    }
    std::wstring highThreat;
    {
        std::lock_guard<std::mutex> lock(m_fieldMutex);
        highThreat = m_highThreatRuleFile;
    }
    loader->SetHighThreatRuleFile(highThreat.c_str());
    return hr;
}

// Stores one configuration parameter. All but the last go to the shared CPLXSettings; the
// high-threat rule file stays in this scanner until SetUpServices hands it to the loader. A name
// that matches no branch changes nothing.
void CPLXScanner::ApplyParam(const wchar_t* name, const wchar_t* value) {
    CPLXSettings* settings = CPLXSettings::GetInstance();
    if (IsKey(name, L"engpath")) {
        settings->SetEngPath(value);
    } else if (IsKey(name, L"timeout")) {
        settings->SetTimeout(value);
    } else if (IsKey(name, L"virus_name_blacksign")) {
        settings->SetVirusNameBlackSign(value);
    } else if (IsKey(name, L"virus_name_generic")) {
        settings->SetVirusNameGeneric(value);
    } else if (IsKey(name, L"threat_virus_class")) {
        std::vector<std::wstring> pieces;
        // The value is a comma-separated list, and each piece is added as a class of its own:
        // L"a,b" makes two calls.
        CPublicHelper::Instance()->SplitList(value, &pieces, L',');
        for (const std::wstring& piece : pieces) settings->AddThreatClass(piece.c_str());
    } else if (IsKey(name, L"combo")) {
        settings->SetCombo(value);
    } else if (IsKey(name, L"product")) {
        settings->SetProduct(value);
    } else if (IsKey(name, L"groupid")) {
        settings->SetGroupId(value);
    } else if (IsKey(name, L"localrulefile")) {
        settings->SetLocalRuleFile(value);
    } else if (IsKey(name, L"rule_virus_name_generic")) {
        settings->SetRuleVirusNameGeneric(value);
    } else if (IsKey(name, L"autorunid")) {
        settings->AddAutorunIds(value);
    } else if (IsKey(name, L"autoapplyofflinemode")) {
        settings->SetAutoApplyOfflineMode(value);
    } else if (IsKey(name, L"high_threat_rule_file")) {
        std::lock_guard<std::mutex> lock(m_fieldMutex);
        m_highThreatRuleFile = value;
    }
}

bool CPLXScanner::ParseConfig(IConfigNode* config) {
    if (config == nullptr) return false;
    Base::CSmartPtr<IConfigNodeList> params = ConfigNode::GetChildList(config, L"param");
    const int32_t paramCount = ConfigNode::GetCount(params.Get());
    if (!params || paramCount <= 0) return false;
    Base::CSmartPtr<IConfigNode> transform = ConfigNode::GetChild(config, L"transformkey");
    // The transformkey node is looked for before any parameter is applied, so a configuration
    // without it, or without parameters, leaves the settings unchanged.
    if (!transform) return false;

    for (int32_t i = 0; i < paramCount; ++i) {
        Base::CSmartPtr<IConfigNode> param = ConfigNode::GetItem(params.Get(), static_cast<uint32_t>(i));
        CConfigAttributeReader attributes(param);
        const wchar_t* name = attributes.GetAttribute(L"name");
        const wchar_t* value = attributes.GetAttribute(L"value");
        // An incomplete entry is passed over and does not make the configuration invalid. The key
        // list below is treated the same way.
        if (name == nullptr || value == nullptr) continue;
        ApplyParam(name, value);
        ZV_LOG_INFO << L"[CloudEngine] 设置参数 key[" << name << L"], value[" << value << L"]" << std::endl;
    }

    Base::CSmartPtr<IConfigNodeList> keys = ConfigNode::GetChildList(transform.Get(), L"key");
    const int32_t keyCount = ConfigNode::GetCount(keys.Get());
    // By now the parameters have been applied, and they stay in the settings although the parse
    // fails.
    if (!keys || keyCount <= 0) return false;
    CPLXSettings* settings = CPLXSettings::GetInstance();
    for (int32_t i = 0; i < keyCount; ++i) {
        Base::CSmartPtr<IConfigNode> key = ConfigNode::GetItem(keys.Get(), static_cast<uint32_t>(i));
        CConfigAttributeReader attributes(key);
        const wchar_t* src = attributes.GetAttribute(L"src");
        const wchar_t* dec = attributes.GetAttribute(L"dec");
        const wchar_t* use = attributes.GetAttribute(L"using");
        if (src == nullptr || dec == nullptr || use == nullptr) continue;
        // The using attribute picks the table that receives the pair. With any other word the pair
        // goes into neither.
        if (IsKey(use, L"enum")) {
            settings->SetEnumKey(WideToUtf8(src), WideToUtf8(dec));
        } else if (IsKey(use, L"file")) {
            settings->SetFileKey(WideToUtf8(src), WideToUtf8(dec));
        }
        ZV_LOG_INFO << L"[CloudEngine] 设置转换 srckey[" << src << L"], deckey[" << dec << L"], using[" << use << L"]"
                    << std::endl;
    }
    // The cloudrule section is optional, so nothing found or missing in it can fail the parse.
    ParseCloudRule(config);
    return true;
}

void CPLXScanner::ParseCloudRule(IConfigNode* config) {
    Base::CSmartPtr<IConfigNode> cloudRule = ConfigNode::GetChild(config, L"cloudrule");
    if (!cloudRule) return;
    const wchar_t* force = CConfigAttributeReader(cloudRule).GetAttribute(L"force");
    if (force == nullptr) return;
    std::wstring trimmed = force;
    // Only the text 1 counts, with blanks around it allowed: L" 1 " forces the cloud rule, L"true"
    // and L"01" do not.
    if (TrimSpaces(trimmed) != L"1") return;
    // Set before the ext entries are read, so forcing holds even when there are none to send.
    m_forceCloudRule.store(true, std::memory_order_release);

    Base::CSmartPtr<IConfigNodeList> exts = ConfigNode::GetChildList(cloudRule.Get(), L"ext");
    if (!exts) return;
    const int32_t count = ConfigNode::GetCount(exts.Get());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    int members = 0;
    for (int32_t i = 0; i < count; ++i) {
        Base::CSmartPtr<IConfigNode> ext = ConfigNode::GetItem(exts.Get(), static_cast<uint32_t>(i));
        CConfigAttributeReader attributes(ext);
        const wchar_t* key = attributes.GetAttribute(L"key");
        const wchar_t* type = attributes.GetAttribute(L"type");
        const wchar_t* value = attributes.GetAttribute(L"value");
        if (key == nullptr || type == nullptr || value == nullptr) continue;
        const std::string name = WideToUtf8(key);
        // Called only once the value is known to be good, because a key written without its value
        // would break the JSON. For example, a = 5 and b = x, both int32, give {"a":5}, with b
        // logged and left out.
        const auto writeName = [&] { writer.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size())); };
        // Type names are compared with exact case, so L"Int32" matches no branch and its entry is
        // skipped without a log line.
        if (std::wcscmp(type, L"string") == 0) {
            const std::string text = WideToUtf8(value);
            writeName();
            writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
        } else if (std::wcscmp(type, L"int32") == 0) {
            int32_t number = 0;
            if (!TryWStrToInt(value, &number)) {
                LogBadNumber(L"云规则扩展项的值", key, value);
                continue;
            }
            writeName();
            writer.Int(number);
        } else if (std::wcscmp(type, L"int64") == 0) {
            int64_t number = 0;
            if (!TryWStrToInt64(value, &number)) {
                LogBadNumber(L"云规则扩展项的值", key, value);
                continue;
            }
            writeName();
            writer.Int64(number);
        } else if (std::wcscmp(type, L"bool") == 0) {
            writeName();
            // Everything except the exact text 0 is true, so L"false" and an empty value are true
            // as well.
            writer.Bool(std::wcscmp(value, L"0") != 0);
        } else {
            continue;
        }
        ++members;
    }
    writer.EndObject();
    // With no usable entry the buffer holds just an empty object. It is dropped, and the JSON text
    // kept so far stays.
    if (members == 0) return;
    std::lock_guard<std::mutex> lock(m_fieldMutex);
    m_cloudRuleJson.assign(buffer.GetString(), buffer.GetSize());
}

HRESULT CPLXScanner::Uninitialize() {
    try {
        std::lock_guard<std::mutex> lock(m_initMutex);
        // Read and cleared in one step, so a repeated call sees false and leaves before
        // LibraryRelease: one release for each reference taken. The flag also falls before the
        // instances are cleared, so that one still held by the host finds its owner not
        // initialised.
        const bool wasInitialized = m_initialized.exchange(false, std::memory_order_acq_rel);
        Clear();
        // A scanner that was not initialised holds nothing of the shared
        // services and touches none of them (another scanner's last
        // Uninitialize may be tearing them down).
        if (!wasInitialized) return S_OK;
        // After the library's own teardown (a host's global destructor at
        // process end) the services are gone already, and nothing is made again.
        if (Base::IsLibraryClosing()) return E_ZV_FAIL;
        CPLXLoader::GetInstance()->Uninitialize();
        // The loading thread is joined before the reference is given back, because the release may
        // tear down the services that the thread uses.
        PLXBlackSign::WaitLoad();
        Base::LibraryRelease();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// Identity, host objects, the pool
// ---------------------------------------------------------------------------

int CPLXScanner::SetSecurityLevel(int level) {
    // Relaxed order is enough: the number stands alone, and no other data is published through it.
    m_securityLevel.store(level, std::memory_order_relaxed);
    // Logged as unsigned, so a level of -1 shows up as 4294967295.
    ZV_LOG_INFO << L"[CloudEngine] 设置安全级别为[" << static_cast<uint32_t>(level) << L"]完成" << std::endl;
    return 0;
}

int CPLXScanner::SetScannerId(int id) {
    m_scannerId.store(id, std::memory_order_relaxed);
    ZV_LOG_INFO << L"[CloudEngine] 设置扫描器ID为[" << static_cast<uint32_t>(id) << L"]完成" << std::endl;
    return 0;
}

HRESULT CPLXScanner::SetHostObject1(void* object) {
    if (object == nullptr) return E_INVALIDARG;
    // Kept as a bare pointer: no reference is taken, so the host remains responsible for the
    // object's lifetime.
    m_hostObject1 = object;
    return S_OK;
}

HRESULT CPLXScanner::SetHostObject2(void* object) {
    if (object == nullptr) return E_INVALIDARG;
    m_hostObject2 = object;
    return S_OK;
}

HRESULT CPLXScanner::GetClassIdString(wchar_t* buffer, uint32_t* length) {
    if (length == nullptr) return E_INVALIDARG;
    // The length counts characters including the terminator. A caller may ask with a null buffer
    // and length 0: it gets E_OUTOFMEMORY and 39, then calls again with 39 and gets the text and
    // 38. This is why the buffer is tested only after the length.
    if (*length < kClassIdLength + 1) {
        *length = kClassIdLength + 1;
        return E_OUTOFMEMORY;
    }
    if (buffer == nullptr) return E_INVALIDARG;
    SafeCopyWStr(buffer, *length, m_classIdText.c_str());
    *length = kClassIdLength;
    return S_OK;
}

int CPLXScanner::PreCreateInstances(int count) { return CreateInstances(this, count); }

int CPLXScanner::AcquireInstance(IZvScanInstance** out) { return Acquire(out); }

int CPLXScanner::ReleaseInstance(IZvScanInstance* instance) {
    // Qualified to name the pool's Release, which takes an instance, and not the reference-count
    // Release of this object.
    return TemplateScanInstanceManager<CPLXScanner>::Release(instance);
}

Base::CSmartPtr<IZvScanInstance> CPLXScanner::CreateScanInstance(CPLXScanner* owner) {
    Base::CSmartPtr<ISmartUnknown> object;
    Base::CSmartPtr<IZvScanInstance> instance;
    // The owner goes to the instance's constructor, which keeps it as a plain pointer without a
    // reference. The scanner therefore has to outlive the instances it makes.
    if (FAILED(Base::CZORObjectImpl<CPLXScanInstance, Base::empty_locker,
                                    Base::default_object_creator<CPLXScanInstance>>::CreateInstance(&object, owner)) ||
        !object) {
        return instance;
    }
    // Asks the new object for its scan interface, with a reference of its own, so the object stays
    // alive when the first pointer goes out of scope. An empty pointer tells the caller that
    // creation failed.
    instance.QueryFrom(object);
    return instance;
}

const CPLXScanner* CPLXScanner::GetInstanceOwner(IZvScanInstance* instance) {
    // Checked at run time, because the host may pass an instance of another kind. Such an
    // instance, like a null one, has no owner here.
    const auto* own = dynamic_cast<const CPLXScanInstance*>(instance);
    return own != nullptr ? own->Owner() : nullptr;
}
