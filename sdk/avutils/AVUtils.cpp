// Stand-in for "module.AVUtils": the AVUtils object. Its settings come from
// the fixture "avutils.ini" in the SDK root (the parent of this library's
// directory), or from the file named by ZVSDK_AVUTILS_INI, read at first use:
// lines "name=value"; "mail_parts_wanted=1" makes IsMailPartsWanted true and
// every other name is a setting that GetSetting answers.
// InitRule succeeds (answer 1) for a path that names an existing file and
// answers 0 otherwise. The high-threat rule calls answer "no hit":
// BeginHighThreatRule answers false and leaves the bundle null.
//
// Test control: zvsdk_avutils_control(key, value)
//   "missing"          1: CreateZORObject refuses the AVUtils object
//   "created"          AVUtils objects made so far (read only)
//   "init_rule_calls"  InitRule calls (read only)
//   "init_rule_result" n >= 0: InitRule answers n; -1 (default) as above
//   "mail_parts"       0 or 1 overrides the fixture; -1 (default) uses it
//   "setting_calls"    GetSetting calls (read only)
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <map>
#include <string>

#include "IAVUtils.h"
#include "common/SdkCommon.h"

namespace {

std::atomic<long> g_missing{0};
std::atomic<long> g_created{0};
std::atomic<long> g_initRuleCalls{0};
std::atomic<long> g_initRuleResult{-1};
std::atomic<long> g_mailParts{-1};
std::atomic<long> g_settingCalls{0};

struct Fixture {
    bool mailPartsWanted = false;
    std::map<std::wstring, std::wstring> settings;
};

const Fixture& Settings() {
    static const Fixture fixture = [] {
        Fixture f;
        std::string path;
        if (const char* env = std::getenv("ZVSDK_AVUTILS_INI")) {
            path = env;
        } else {
            const std::string dir = zvsdk::DirectoryOf(reinterpret_cast<const void*>(&Settings));
            const size_t slash = dir.find_last_of('/');
            path = (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/avutils.ini";
        }
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
            const std::string name = line.substr(0, eq);
            const std::string value = line.substr(eq + 1);
            if (name == "mail_parts_wanted") {
                f.mailPartsWanted = value == "1";
            } else {
                f.settings[zvsdk::Widen(name)] = zvsdk::Widen(value);
            }
        }
        return f;
    }();
    return fixture;
}

class CAVUtils : public Base::CZORObjectImpl<CAVUtils, Base::empty_locker, Base::default_object_creator<CAVUtils>>,
                 public IAVUtils {
public:
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (iid == nullptr || out == nullptr) return E_INVALIDARG;
        if (IsEqualGUID(*iid, CLSID_AVUtils) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<IAVUtils*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    int32_t InitRule(const wchar_t* path) override {
        ++g_initRuleCalls;
        const long forced = g_initRuleResult.load();
        if (forced >= 0) return static_cast<int32_t>(forced);
        struct stat st {};
        return path != nullptr && ::stat(zvsdk::Narrow(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    }
    bool IsMailPartsWanted() override {
        const long forced = g_mailParts.load();
        return forced >= 0 ? forced != 0 : Settings().mailPartsWanted;
    }
    int32_t Unused5() override { return E_NOTIMPL; }
    HRESULT GetSetting(const wchar_t* name, wchar_t* buffer, uint32_t* length) override {
        ++g_settingCalls;
        if (name == nullptr || length == nullptr) return E_INVALIDARG;
        auto it = Settings().settings.find(name);
        if (it == Settings().settings.end()) {
            *length = 0;
            return E_PROP_NOTFOUND;
        }
        const std::wstring& value = it->second;
        if (buffer == nullptr) {
            *length = static_cast<uint32_t>(value.size());
            return S_MOREDATA;
        }
        // The buffer holds *length characters plus one for the NUL.
        const size_t n = value.size() < *length ? value.size() : *length;
        std::wmemcpy(buffer, value.c_str(), n);
        buffer[n] = 0;
        *length = static_cast<uint32_t>(n);
        return S_OK;
    }
    bool BeginHighThreatRule(IASBundle** out, HighThreatRuleInput*) override {
        if (out != nullptr) *out = nullptr;
        return false;
    }
    HRESULT EvaluateHighThreatRule(HighThreatRuleInput*) override { return S_OK; }
    HRESULT IdentifyHighThreat(HighThreatRuleInput*) override { return S_OK; }
};

}  // namespace

ZVSDK_EXPORT HRESULT CreateZORObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_INVALIDARG;
    if (!IsEqualGUID(*classId, CLSID_AVUtils) || g_missing.load() != 0) return E_NOINTERFACE;
    const HRESULT hr = zvsdk::MakeAndQuery<CAVUtils>(classId, out);
    if (SUCCEEDED(hr)) ++g_created;
    return hr;
}

ZVSDK_EXPORT long zvsdk_avutils_control(const char* key, long value) {
    if (key == nullptr) return -1;
    const std::string k = key;
    if (k == "missing") return g_missing.exchange(value);
    if (k == "created") return g_created.load();
    if (k == "init_rule_calls") return g_initRuleCalls.load();
    if (k == "init_rule_result") return g_initRuleResult.exchange(value);
    if (k == "mail_parts") return g_mailParts.exchange(value);
    if (k == "setting_calls") return g_settingCalls.load();
    return -1;
}
