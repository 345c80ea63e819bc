// Stand-in for the file-information cache "module.filecachecom" (CLSID_FileCache,
// IFileCache). Query answers from a fixture file of the project's own format,
// "filecache.dat" in the SDK root (or the file named by the environment
// variable ZVSDK_FILECACHE_FIXTURE, read at every query):
//
//   # comment
//   [/full/path/of/a/file]        or  [name.exe]  (matches any path ending in /name.exe)
//   md5 = w:0123abcd...           w: wide text  s: UTF-8 text
//   sign_type = i:2               i: int32      l: int64
//   blob = b:00ff10               b: hexadecimal bytes
//
// The full path wins over a bare name. Every entry of the file's section is
// written into the result bundle, except that the signature facts
// ("sign_type", "signer", "certsha1", "root_cert", "issuer", "sign_state")
// are written only when the request mask asks for bits 40-48 (0x1ff << 40).
// A file without a section answers 0x80004005 and writes nothing. Init and
// Query are safe to call from several threads.
//
// Test control: zvsdk_filecache_control(key, value)
//   "missing"        1: CreateZORObject refuses the class (also read once
//                    from ZVSDK_FILECACHE_MISSING)
//   "init_fails"     1: Init answers 0x80004005
//   "query_fails"    1: Query answers 0x80004005
//   "init_calls", "shutdown_calls", "query_calls"        counts (read only)
//   "last_mask_low", "last_mask_high"  the last request mask, 32 bits each
//   "last_kind", "last_flags"          the last kind and flags argument
//   "last_ignore_cache"                the last options' "ignore_cache", -1 when absent
//   "reset"          clears knobs and counts
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "IFileCache.h"
#include "common/SdkCommon.h"

namespace {

constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
constexpr uint64_t kSignatureBits = 0x1ffull << 40;

std::atomic<long> g_missing{-1};
std::atomic<bool> g_initFails{false};
std::atomic<bool> g_queryFails{false};
std::atomic<long> g_initCalls{0};
std::atomic<long> g_shutdownCalls{0};
std::atomic<long> g_queryCalls{0};
std::atomic<uint64_t> g_lastMask{0};
std::atomic<long> g_lastKind{-1};
std::atomic<long> g_lastFlags{-1};
std::atomic<long> g_lastIgnoreCache{-1};

long Missing() { return zvsdk::EnvKnob(g_missing, "ZVSDK_FILECACHE_MISSING"); }

std::string FixturePath() {
    if (const char* env = std::getenv("ZVSDK_FILECACHE_FIXTURE")) return env;
    return zvsdk::SdkRootOf(reinterpret_cast<const void*>(&FixturePath)) + "/filecache.dat";
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

using Section = std::vector<std::pair<std::string, std::string>>;  // key, "t:value"

// The section of the file: its full path, else its bare name.
bool FindSection(const std::string& path, Section* out) {
    std::string text;
    if (!zvsdk::ReadRootFile(FixturePath(), &text)) return false;
    std::istringstream in(text);
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::map<std::string, Section> sections;
    std::string current;
    bool inSection = false;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
            inSection = current == path || current == name;
            if (inSection) sections[current];
            continue;
        }
        const size_t eq = line.find('=');
        if (!inSection || eq == std::string::npos) continue;
        sections[current].emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
    auto it = sections.find(path);
    if (it == sections.end()) it = sections.find(name);
    if (it == sections.end()) return false;
    *out = it->second;
    return true;
}

bool IsSignatureKey(const std::string& key) {
    return key == "sign_type" || key == "signer" || key == "certsha1" || key == "root_cert" || key == "issuer" ||
           key == "sign_state";
}

void WriteValue(IASBundle* bundle, const std::string& key, const std::string& typed) {
    if (typed.size() < 2 || typed[1] != ':') return;
    const std::string text = typed.substr(2);
    switch (typed[0]) {
        case 'i':
            bundle->SetInt32(key.c_str(), static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0)));
            break;
        case 'l':
            bundle->SetInt64(key.c_str(), static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 0)));
            break;
        case 's':
            bundle->SetString(key.c_str(), text.c_str());
            break;
        case 'w':
            bundle->SetWString(key.c_str(), zvsdk::Widen(text).c_str());
            break;
        case 'b': {
            std::vector<unsigned char> bytes;
            for (size_t i = 0; i + 1 < text.size(); i += 2) {
                bytes.push_back(static_cast<unsigned char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
            }
            bundle->SetBinary(key.c_str(), bytes.data(), static_cast<int>(bytes.size()));
            break;
        }
        default:
            break;
    }
}

class CFileCache
    : public Base::CZORObjectImpl<CFileCache, Base::empty_locker, Base::default_object_creator<CFileCache>>,
      public IFileCache {
   public:
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (iid == nullptr || out == nullptr) return E_INVALIDARG;
        if (IsEqualGUID(*iid, CLSID_FileCache) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<IFileCache*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    HRESULT Init(int32_t) override {
        ++g_initCalls;
        return g_initFails.load() ? kFail : S_OK;
    }
    HRESULT Shutdown() override {
        ++g_shutdownCalls;
        return S_OK;
    }
    HRESULT Query(const wchar_t* path, IASBundle* result, uint64_t mask, uint64_t kind, uint32_t flags,
                  IASBundle* options) override {
        ++g_queryCalls;
        g_lastMask = mask;
        g_lastKind = static_cast<long>(kind);
        g_lastFlags = static_cast<long>(flags);
        int32_t ignore = -1;
        if (options == nullptr || options->GetInt32("ignore_cache", &ignore) != S_OK) ignore = -1;
        g_lastIgnoreCache = ignore;
        if (g_queryFails.load()) return kFail;
        if (path == nullptr || result == nullptr) return E_INVALIDARG;
        try {
            Section section;
            if (!FindSection(zvsdk::Narrow(path), &section)) return kFail;
            for (const auto& entry : section) {
                if (IsSignatureKey(entry.first) && (mask & kSignatureBits) == 0) continue;
                WriteValue(result, entry.first, entry.second);
            }
            return S_OK;
        } catch (...) {
            return kFail;
        }
    }
};

}  // namespace

ZVSDK_EXPORT HRESULT CreateZORObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_INVALIDARG;
    if (!IsEqualGUID(*classId, CLSID_FileCache) || Missing() != 0) return E_NOINTERFACE;
    return zvsdk::MakeAndQuery<CFileCache>(classId, out);
}

ZVSDK_EXPORT long zvsdk_filecache_control(const char* key, long value) {
    if (key == nullptr) return -1;
    const std::string k = key;
    if (k == "missing") {
        Missing();
        return g_missing.exchange(value);
    }
    if (k == "init_fails") return g_initFails.exchange(value != 0);
    if (k == "query_fails") return g_queryFails.exchange(value != 0);
    if (k == "init_calls") return g_initCalls.load();
    if (k == "shutdown_calls") return g_shutdownCalls.load();
    if (k == "query_calls") return g_queryCalls.load();
    if (k == "last_mask_low") return static_cast<long>(g_lastMask.load() & 0xffffffffull);
    if (k == "last_mask_high") return static_cast<long>(g_lastMask.load() >> 32);
    if (k == "last_kind") return g_lastKind.load();
    if (k == "last_flags") return g_lastFlags.load();
    if (k == "last_ignore_cache") return g_lastIgnoreCache.load();
    if (k == "reset") {
        g_missing = 0;
        g_initFails = false;
        g_queryFails = false;
        g_initCalls = 0;
        g_shutdownCalls = 0;
        g_queryCalls = 0;
        g_lastMask = 0;
        g_lastKind = -1;
        g_lastFlags = -1;
        g_lastIgnoreCache = -1;
        return 0;
    }
    return -1;
}
