// Stand-in for "module.AVUtils": the AVUtils object. Its settings come from
// the fixture "avutils.ini" in the SDK root (the parent of this library's
// directory), or from the file named by ZVSDK_AVUTILS_INI, read at first use:
// lines "name=value"; "mail_parts_wanted=1" makes IsMailPartsWanted true and
// every other name is a setting that GetSetting answers.
//
// High-threat rules: InitRule(path) succeeds (answer 1) for a path that names
// an existing file (a relative path from the SDK root) and answers 0 otherwise; the file's rule lines replace the
// rules held (a file without rule lines leaves none). A file whose rule lines
// all fail to parse is refused (answer 0) and the rules held stay. The SDK root's fixture
// is "highthreat.rules". One rule per line, '#' lines and blank lines skipped:
//     number|detect|identify|virus name|conditions
//   number      rule number written into the input (> 0)
//   detect      0 or 1: the input's detected answer on a hit
//   identify    0 or 1: the input's identify answer on a hit
//   virus name  written to the rule bundle as "threatresult_virusname" on a
//               hit that detects (empty: nothing written)
//   conditions  ';'-separated, all must hold (none: every input hits):
//     path_suffix=<text>     the input's path ends with the text (a stream
//                            target has no path and never matches)
//     path_contains=<text>   the input's path contains the text
//     stream=0|1             the input's target kind
//     found=0|1              the input's detected flag on entry
//     threat_type=<n>        the input's threat type
//     bundle.<key>=<value>   the rule bundle holds the key: an int32 equal to
//                            the decimal value, or a text equal to it
// A line that does not parse is skipped and counted ("skipped_rules").
//   BeginHighThreatRule(out, input): false (out null) without rules; else a
//     new, empty rule bundle in *out with one reference, true.
//   EvaluateHighThreatRule(input): the first rule in file order that holds
//     writes detect, identify and its number into the input; no rule writes
//     0, 0, 0.
//   IdentifyHighThreat(input): counted; the input's rule number is kept.
//
// Test control: zvsdk_avutils_control(key, value)
//   "missing"          1: CreateZORObject refuses the AVUtils object
//   "created"          AVUtils objects made so far (read only)
//   "init_rule_calls"  InitRule calls (read only)
//   "init_rule_result" n >= 0: InitRule answers n; -1 (default) as above
//   "mail_parts"       0 or 1 overrides the fixture; -1 (default) uses it
//   "setting_calls"    GetSetting calls (read only)
//   "rules"            rules held (read only)
//   "skipped_rules"    rule lines of the last InitRule that did not parse
//   "begin_calls", "evaluate_calls", "identify_calls"   calls (read only)
//   "identified_rule"  rule number of the last IdentifyHighThreat (read only)
//   "bundles_alive"    rule bundles not yet released (read only)
//   "reset_rules"      drops the rules and clears the call counters

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "IAVUtils.h"
#include "common/SdkCommon.h"

namespace {

std::atomic<long> g_missing{0};
std::atomic<long> g_created{0};
std::atomic<long> g_initRuleCalls{0};
std::atomic<long> g_initRuleResult{-1};
std::atomic<long> g_mailParts{-1};
std::atomic<long> g_settingCalls{0};
std::atomic<long> g_skippedRules{0};
std::atomic<long> g_beginCalls{0};
std::atomic<long> g_evaluateCalls{0};
std::atomic<long> g_identifyCalls{0};
std::atomic<long> g_identifiedRule{0};
std::atomic<long> g_bundlesAlive{0};

// The rule bundle: 32-bit numbers and texts under a mutex; the other value
// kinds are refused.
class CRuleBundle
    : public IASBundle,
      public Base::CZORObjectImpl<CRuleBundle, Base::empty_locker, Base::default_object_creator<CRuleBundle>> {
public:
    CRuleBundle() { ++g_bundlesAlive; }
    ~CRuleBundle() override { --g_bundlesAlive; }

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (iid == nullptr || out == nullptr) return E_INVALIDARG;
        if (IsEqualGUID(*iid, IID_IASBundle)) {
            *out = static_cast<IASBundle*>(this);
        } else if (IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<ISmartUnknown*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    void Clear() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_values.clear();
    }
    void Enumerate(IASBundleVisitor* visitor) override {
        if (visitor == nullptr) return;
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& v : m_values) {
            if (v.second.type == AS_VALUE_INT32) visitor->OnInt32(v.first.c_str(), v.second.number);
            if (v.second.type == AS_VALUE_WSTRING) visitor->OnWString(v.first.c_str(), v.second.text.c_str());
        }
    }
    HRESULT SetInt32(const char* key, int32_t value) override {
        if (key == nullptr || *key == 0) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_mutex);
        Value& v = m_values[key];
        v.type = AS_VALUE_INT32;
        v.number = value;
        v.text.clear();
        return S_OK;
    }
    HRESULT SetInt64(const char*, int64_t) override { return E_NOTIMPL; }
    HRESULT SetString(const char* key, const char* text) override {
        return text == nullptr ? E_INVALIDARG : SetWString(key, zvsdk::Widen(text).c_str());
    }
    HRESULT SetWString(const char* key, const wchar_t* text) override {
        if (key == nullptr || *key == 0 || text == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_mutex);
        Value& v = m_values[key];
        v.type = AS_VALUE_WSTRING;
        v.number = 0;
        v.text = text;
        return S_OK;
    }
    HRESULT SetBinary(const char*, const unsigned char*, int) override { return E_NOTIMPL; }
    HRESULT GetInt32(const char* key, int32_t* out) override {
        if (key == nullptr || out == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_values.find(key);
        if (it == m_values.end() || it->second.type != AS_VALUE_INT32) return E_PROP_NOTFOUND;
        *out = it->second.number;
        return S_OK;
    }
    HRESULT GetInt64(const char*, int64_t*) override { return E_PROP_NOTFOUND; }
    HRESULT GetBinary(const char*, void*, uint32_t*) override { return E_PROP_NOTFOUND; }
    HRESULT GetString(const char*, char*, uint32_t*) override { return E_PROP_NOTFOUND; }
    // Size in bytes with the terminator.
    HRESULT GetWString(const char* key, wchar_t* buffer, uint32_t* size) override {
        if (key == nullptr || size == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_values.find(key);
        if (it == m_values.end() || it->second.type != AS_VALUE_WSTRING) return E_PROP_NOTFOUND;
        const std::wstring& text = it->second.text;
        const uint32_t needed = static_cast<uint32_t>((text.size() + 1) * sizeof(wchar_t));
        if (buffer == nullptr || *size < needed) {
            *size = needed;
            return S_MOREDATA;
        }
        std::wmemcpy(buffer, text.c_str(), text.size() + 1);
        *size = needed;
        return S_OK;
    }
    HRESULT GetCount(int* out) override {
        if (out == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_mutex);
        *out = static_cast<int>(m_values.size());
        return S_OK;
    }
    HRESULT GetKeys(char*, int*) override { return E_NOTIMPL; }
    HRESULT GetValueType(const char* key, int64_t* out) override {
        if (key == nullptr || out == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_values.find(key);
        *out = it == m_values.end() ? AS_VALUE_NONE : it->second.type;
        return S_OK;
    }

    // The entry as text for the rule conditions; false when absent.
    bool Text(const std::string& key, std::wstring* out) {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_values.find(key);
        if (it == m_values.end()) return false;
        *out = it->second.type == AS_VALUE_INT32 ? std::to_wstring(it->second.number) : it->second.text;
        return true;
    }

private:
    struct Value {
        int64_t type = AS_VALUE_NONE;
        int32_t number = 0;
        std::wstring text;
    };
    std::mutex m_mutex;
    std::map<std::string, Value> m_values;
};

struct Condition {
    std::string key;
    std::wstring value;
};

struct Rule {
    int32_t number = 0;
    uint8_t detect = 0;
    uint8_t identify = 0;
    std::wstring virusName;
    std::vector<Condition> conditions;
};

std::mutex g_rulesMutex;
std::vector<Rule> g_rules;
// Whether g_rules holds a rule, for the no-rules answer of BeginHighThreatRule without the lock (it is asked
// once per scanned file, from every scan thread).
std::atomic<bool> g_haveRules{false};

std::vector<std::string> SplitText(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) out.push_back(part);
    if (!text.empty() && text.back() == sep) out.emplace_back();
    return out;
}

bool ParseRule(const std::string& line, Rule* rule) {
    const std::vector<std::string> fields = SplitText(line, '|');
    if (fields.size() != 5) return false;
    char* end = nullptr;
    const long number = std::strtol(fields[0].c_str(), &end, 10);
    // By length: a NUL inside the field does not end it.
    if (end == fields[0].c_str() || end != fields[0].c_str() + fields[0].size() || number <= 0 ||
        number > INT32_MAX) {
        return false;
    }
    if ((fields[1] != "0" && fields[1] != "1") || (fields[2] != "0" && fields[2] != "1")) return false;
    rule->number = static_cast<int32_t>(number);
    rule->detect = fields[1] == "1" ? 1 : 0;
    rule->identify = fields[2] == "1" ? 1 : 0;
    rule->virusName = zvsdk::Widen(fields[3]);
    if (fields[4].empty()) return true;
    for (const std::string& c : SplitText(fields[4], ';')) {
        const size_t eq = c.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        const std::string key = c.substr(0, eq);
        if (key != "path_suffix" && key != "path_contains" && key != "stream" && key != "found" &&
            key != "threat_type" && key.rfind("bundle.", 0) != 0) {
            return false;
        }
        rule->conditions.push_back({key, zvsdk::Widen(c.substr(eq + 1))});
    }
    return true;
}

bool Holds(const Condition& c, const HighThreatRuleInput& input) {
    const std::wstring path = input.path != nullptr ? std::wstring(input.path) : std::wstring();
    if (c.key == "path_suffix") {
        return input.path != nullptr && path.size() >= c.value.size() &&
               path.compare(path.size() - c.value.size(), c.value.size(), c.value) == 0;
    }
    if (c.key == "path_contains") return input.path != nullptr && path.find(c.value) != std::wstring::npos;
    if (c.key == "stream") return std::to_wstring(input.isStream) == c.value;
    if (c.key == "found") return std::to_wstring(input.detected != 0 ? 1 : 0) == c.value;
    if (c.key == "threat_type") return std::to_wstring(input.threatType) == c.value;
    auto* bundle = dynamic_cast<CRuleBundle*>(input.bundle);
    std::wstring text;
    return bundle != nullptr && bundle->Text(c.key.substr(7), &text) && text == c.value;
}

struct Fixture {
    bool mailPartsWanted = false;
    std::map<std::wstring, std::wstring> settings;
};

// The SDK root: the parent of this library's directory.
std::string RootDirectory() { return zvsdk::SdkRootOf(reinterpret_cast<const void*>(&RootDirectory)); }

// A rule file named by a relative path lies in the SDK root, as the host's other relative files do.
std::string RuleFilePath(const wchar_t* path) {
    std::string narrow = zvsdk::Narrow(path);
    if (!narrow.empty() && narrow[0] != '/') narrow = RootDirectory() + "/" + narrow;
    return narrow;
}

const Fixture& Settings() {
    static const Fixture fixture = [] {
        Fixture f;
        std::string path;
        if (const char* env = std::getenv("ZVSDK_AVUTILS_INI")) {
            path = env;
        } else {
            path = RootDirectory() + "/avutils.ini";
        }
        std::string text;
        zvsdk::ReadRootFile(path, &text);
        std::istringstream in(text);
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
        std::string text;
        if (path == nullptr || !zvsdk::ReadRootFile(RuleFilePath(path), &text)) return 0;
        std::vector<Rule> rules;
        long skipped = 0;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            Rule rule;
            if (ParseRule(line, &rule)) {
                rules.push_back(std::move(rule));
            } else {
                ++skipped;
            }
        }
        g_skippedRules = skipped;
        if (rules.empty() && skipped > 0) return 0;  // not a rule file
        std::lock_guard<std::mutex> guard(g_rulesMutex);
        g_rules.swap(rules);
        g_haveRules.store(!g_rules.empty(), std::memory_order_release);
        return 1;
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
        ++g_beginCalls;
        if (out == nullptr) return false;
        *out = nullptr;
        if (!g_haveRules.load(std::memory_order_acquire)) return false;
        CRuleBundle* bundle = new (std::nothrow) CRuleBundle();
        if (bundle == nullptr) return false;
        bundle->AddRef();
        *out = bundle;
        return true;
    }
    HRESULT EvaluateHighThreatRule(HighThreatRuleInput* input) override {
        ++g_evaluateCalls;
        if (input == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(g_rulesMutex);
        for (const Rule& rule : g_rules) {
            bool holds = true;
            for (const Condition& c : rule.conditions) holds = holds && Holds(c, *input);
            if (!holds) continue;
            input->detected = rule.detect;
            input->identify = rule.identify;
            input->ruleNumber = rule.number;
            if (rule.detect != 0 && !rule.virusName.empty() && input->bundle != nullptr) {
                input->bundle->SetWString("threatresult_virusname", rule.virusName.c_str());
            }
            return S_OK;
        }
        input->detected = 0;
        input->identify = 0;
        input->ruleNumber = 0;
        return S_OK;
    }
    HRESULT IdentifyHighThreat(HighThreatRuleInput* input) override {
        ++g_identifyCalls;
        if (input == nullptr) return E_INVALIDARG;
        g_identifiedRule = input->ruleNumber;
        return S_OK;
    }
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
    if (k == "rules") {
        std::lock_guard<std::mutex> guard(g_rulesMutex);
        return static_cast<long>(g_rules.size());
    }
    if (k == "skipped_rules") return g_skippedRules.load();
    if (k == "begin_calls") return g_beginCalls.load();
    if (k == "evaluate_calls") return g_evaluateCalls.load();
    if (k == "identify_calls") return g_identifyCalls.load();
    if (k == "identified_rule") return g_identifiedRule.load();
    if (k == "bundles_alive") return g_bundlesAlive.load();
    if (k == "reset_rules") {
        std::lock_guard<std::mutex> guard(g_rulesMutex);
        g_rules.clear();
        g_haveRules.store(false, std::memory_order_release);
        g_skippedRules = 0;
        g_beginCalls = 0;
        g_evaluateCalls = 0;
        g_identifyCalls = 0;
        g_identifiedRule = 0;
        return 0;
    }
    return -1;
}
