// The hash and rule query objects of the cloud-service module.
#include "CSQuery.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "CSBundle.h"
#include "CSVerdicts.h"
#include "common/SdkCommon.h"

namespace cloudsvc {

namespace {

// "\tkey:type=value" per key of a configuration bundle; types i32, i64, s, w, b (hex).
class CConfigVisitor : public IASBundleVisitor {
public:
    void Unused0() override {}
    void Unused1() override {}
    void OnInt32(const char* key, int32_t value) override { Add(key, "i32", std::to_string(value)); }
    void OnInt64(const char* key, int64_t value) override { Add(key, "i64", std::to_string(value)); }
    void OnString(const char* key, const char* text) override { Add(key, "s", text); }
    // Narrow turns the wide text into UTF-8, so a journal entry holds one encoding; a null pointer
    // gives an empty value.
    void OnWString(const char* key, const wchar_t* text) override { Add(key, "w", zvsdk::Narrow(text)); }
    void OnBinary(const char* key, const void* data, uint32_t size) override {
        std::string hex;
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        // Two hex digits and the NUL that snprintf adds: byte 0x0a becomes "0a", so every byte
        // takes exactly two characters.
        char digits[3];
        for (uint32_t i = 0; i < size; ++i) {
            std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
            hex += digits;
        }
        Add(key, "b", hex);
    }
    std::string text;

private:
    // Key and value are escaped one by one, so a tab inside either can't be taken for a field
    // separator. Each item brings its own leading tab, which lets Init append the text straight
    // after the code: int32 5 under key "n" adds "\tn:i32=5".
    void Add(const char* key, const char* type, const std::string& value) {
        text += '\t';
        text += EscapeField(key);
        text += ':';
        text += type;
        text += '=';
        text += EscapeField(value);
    }
};

// The keys of a query bundle, comma-separated in the bundle's order.
class CKeysVisitor : public IASBundleVisitor {
public:
    void Unused0() override {}
    void Unused1() override {}
    void OnInt32(const char* key, int32_t) override { Add(key); }
    void OnInt64(const char* key, int64_t) override { Add(key); }
    void OnString(const char* key, const char*) override { Add(key); }
    void OnWString(const char* key, const wchar_t*) override { Add(key); }
    void OnBinary(const char* key, const void*, uint32_t) override { Add(key); }
    std::string text;

private:
    void Add(const char* key) {
        if (!text.empty()) text += ',';
        text += EscapeField(key);
    }
};

// With the journal off this skips the enumeration and returns an empty string. The "-" for a null
// item keeps one field per array position in a batch entry.
std::string KeysOf(IASBundle* bundle, const CControl& control) {
    if (!control.Journalling()) return std::string();
    if (bundle == nullptr) return "-";
    CKeysVisitor visitor;
    bundle->Enumerate(&visitor);
    return visitor.text;
}

void Wait(const CControl& control) {
    const long ms = control.LatencyMs();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Asks for the size first with a null buffer, which must answer S_MOREDATA, and fetches only if it
// is exactly 16. A value of 15 or 17 bytes is thus refused before anything is copied into the
// fixed array.
bool ReadMd5(IASBundle* bundle, Md5& out) {
    uint32_t size = 0;
    if (bundle->GetBinary("CS.MD5", nullptr, &size) != S_MOREDATA || size != out.size()) return false;
    return bundle->GetBinary("CS.MD5", out.data(), &size) == S_OK;
}

// Uses the same two calls as ReadMd5, but with a buffer made to the reported size. On failure out
// is left as it was.
bool ReadRow(IASBundle* bundle, std::string& out) {
    uint32_t size = 0;
    if (bundle->GetString("CS.UP_ROW_EXT", nullptr, &size) != S_MOREDATA || size == 0) return false;
    std::string text(size, '\0');
    if (bundle->GetString("CS.UP_ROW_EXT", &text[0], &size) != S_OK) return false;
    // Cuts at the first NUL, so a terminator counted in the size does not become part of the row:
    // the three bytes "{}" and NUL leave "{}".
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    out = std::move(text);
    return true;
}

}  // namespace

CCSQueryCore::CCSQueryCore(QueryKind kind) : m_kind(kind) {}

// The call is counted before the null check, so a refused null config counts too. That path
// returns before m_ready is touched, whereas any later Init overwrites the readiness with its own
// outcome.
HRESULT CCSQueryCore::Init(IASBundle* config) {
    try {
        CControl& control = CControl::Get();
        control.CountInit();
        std::string entry = std::string("init\t") + KindName() + '\t';
        if (config == nullptr) {
            control.Journal(entry + CodeText(E_INVALIDARG));
            return E_INVALIDARG;
        }
        CConfigVisitor visitor;
        if (control.Journalling()) config->Enumerate(&visitor);
        const HRESULT hr = control.InitFails(m_kind) ? control.FailCode() : S_OK;
        m_ready = SUCCEEDED(hr);
        control.Journal(entry + CodeText(hr) + visitor.text);
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The knob is tested before readiness, so a forced failure shows its own code even on an object
// that was never initialised.
HRESULT CCSQueryCore::Gate(CControl& control) const {
    if (control.BatchFails(m_kind)) return control.FailCode();
    if (!m_ready.load()) return E_CS_NOTREADY;
    return S_OK;
}

// Writes at most one answer into the bundle. The verdicts are the caller's snapshot, which must
// stay alive during the call because the answer found is a pointer into it.
void CCSQueryCore::Answer(IASBundle* query, const CSVerdicts& verdicts, CControl& control) const {
    if (query == nullptr) return;
    if (m_kind == kRuleQuery && control.RuleUnavailable()) {
        query->SetInt32("CS.MATCH_STATUS", 14);
        query->SetInt32("CS.GRPC_STATUS_CODE", 14);
        return;
    }
    const CSAnswer* answer = nullptr;
    if (m_kind == kHashQuery) {
        Md5 md5{};
        // Two paths lead to the hash default: FindHash falls back to it for an MD5 that is not
        // listed, and the else branch takes it when the key is missing or is not 16 bytes.
        if (ReadMd5(query, md5)) {
            answer = verdicts.FindHash(md5);
        } else if (verdicts.hashDefault) {
            answer = &*verdicts.hashDefault;
        }
    } else {
        std::string row;
        // A missing row is passed as an empty string, which does not parse as JSON, so FindRule
        // goes on to the rule default.
        answer = verdicts.FindRule(ReadRow(query, row) ? row : std::string());
    }
    if (answer != nullptr) answer->WriteTo(query);
}

HRESULT CCSQueryCore::Query(IASBundle* query) {
    if (query == nullptr) return E_INVALIDARG;
    try {
        CControl& control = CControl::Get();
        // Made before the wait, so the time slept counts as running and a latency makes calls
        // overlap in the in-flight maximum.
        CControl::InFlight inFlight(control);
        control.CountQuery();
        Wait(control);
        // Must run before Answer, which adds its keys to this same bundle; afterwards the journal
        // would list answer keys as if the caller had sent them.
        std::string keys = KeysOf(query, control);
        const HRESULT hr = Gate(control);
        // The snapshot is a temporary that lives to the end of this statement, so a fixture loaded
        // meanwhile can't free the verdicts while Answer reads them.
        if (hr == S_OK && !control.AnswersNothing(m_kind)) Answer(query, *CVerdictStore::Get().Current(), control);
        control.Journal(std::string("query\t") + KindName() + '\t' + CodeText(hr) + '\t' + keys);
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CCSQueryCore::QueryBatch(IASBundleArray* queries) {
    if (queries == nullptr) return E_INVALIDARG;
    try {
        CControl& control = CControl::Get();
        CControl::InFlight inFlight(control);
        control.CountBatch();
        Wait(control);
        const uint32_t count = queries->GetCount();
        std::vector<IASBundle*> items;
        std::string keys;
        // The keys of the whole array are collected before any bundle is answered. With a bundle
        // listed twice, answering inside this loop would make its second field show the keys just
        // written.
        for (uint32_t i = 0; i < count; ++i) {
            IASBundle* item = queries->GetItem(i);
            items.push_back(item);
            if (control.Journalling()) {
                keys += '\t';
                keys += KeysOf(item, control);
            }
        }
        const HRESULT hr = Gate(control);
        if (hr == S_OK && !control.AnswersNothing(m_kind)) {
            // One snapshot serves the whole batch, so a reload halfway can't mix answers of two
            // fixtures.
            const std::shared_ptr<const CSVerdicts> verdicts = CVerdictStore::Get().Current();
            for (IASBundle* item : items) Answer(item, *verdicts, control);
        }
        // Runs after the answers are written, so each bundle keeps its own answer and only its
        // place changes. It does not depend on hr, and the journal still shows the order sent. The
        // cast gives null for an array of another class, which is left alone.
        if (control.ReversesAnswers(m_kind)) {
            if (auto* own = dynamic_cast<CCSBundleArray*>(queries)) own->Reverse();
        }
        control.Journal(std::string("batch\t") + KindName() + '\t' + CodeText(hr) + '\t' + std::to_string(count) +
                        keys);
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CCSQueryCore::SetOption(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return E_INVALIDARG;
    try {
        {
            // The inner block ends the lock before journalling, so m_optionsMutex is not held
            // while the journal is written. A repeated key replaces its earlier value.
            std::lock_guard<std::mutex> lock(m_optionsMutex);
            m_options[key] = value;
        }
        CControl::Get().Journal(std::string("option\t") + EscapeField(key) + '\t' + EscapeField(value));
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The constructor and destructor calls form a pair that keeps the count of live objects right.
CCSHashQuery::CCSHashQuery() { CControl::Get().ObjectMade(); }
CCSHashQuery::~CCSHashQuery() { CControl::Get().ObjectGone(); }

// Accepts the class id as an interface id because MakeAndQuery asks for the object by that id. The
// cast picks the ICSHashQuery base, since a void pointer can't adjust between the two bases later.
// AddRef gives the caller its own reference, which remains when MakeAndQuery releases the one from
// creation.
HRESULT CCSHashQuery::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, CLSID_CSHashQuery) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<ICSHashQuery*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

CCSRuleQuery::CCSRuleQuery() { CControl::Get().ObjectMade(); }
CCSRuleQuery::~CCSRuleQuery() { CControl::Get().ObjectGone(); }

// Works as in CCSHashQuery, but with its own class id: asking a rule query for the hash class
// answers E_NOINTERFACE and leaves out unwritten.
HRESULT CCSRuleQuery::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, CLSID_CSRuleQuery) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<ICSRuleQuery*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

}  // namespace cloudsvc
