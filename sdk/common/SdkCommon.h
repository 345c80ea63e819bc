// Small pieces shared by the stand-in SDK libraries: where a stand-in and its root lie,
// the modules.ini table, plain UTF-8 <-> wide text for ids and paths, and a
// plain reference-counted object for ids that are only made and held. Files
// are read through common/SdkFiles.h.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "ISmartUnknown.h"
#include "common/SdkFiles.h"
#include "common/SdkText.h"
#include "foundation/ZORObject.h"

#define ZVSDK_EXPORT extern "C" __attribute__((visibility("default")))

namespace zvsdk {

// Directory (without trailing '/') of the shared object holding `address`.
inline std::string DirectoryOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::string();
    std::string path = info.dli_fname;
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The SDK root of a stand-in that lies in a folder of it (modules/, engine/): the parent of the directory
// of the shared object holding `address`. The parent is taken from the text, so that a folder that is a
// link to another root's still means this root.
inline std::string SdkRootOf(const void* address) {
    const std::string dir = DirectoryOf(address);
    const size_t slash = dir.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

// A NUL-terminated wide text (null: none) as UTF-8.
inline std::string Narrow(const wchar_t* text) { return text != nullptr ? Utf8(text) : std::string(); }

// UTF-8 to wide code points; a malformed byte stands for itself.
inline std::wstring Widen(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC0 && b < 0xE0 ? 1 : 0;
        uint32_t value = extra == 3 ? (b & 0x07u) : extra == 2 ? (b & 0x0Fu) : extra == 1 ? (b & 0x1Fu) : b;
        bool ok = i + static_cast<size_t>(extra) < text.size() + 0;
        for (int k = 1; ok && k <= extra; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) ok = false;
            value = (value << 6) | (c & 0x3Fu);
        }
        if (!ok) {
            out += static_cast<wchar_t>(b);
            ++i;
        } else {
            out += static_cast<wchar_t>(value);
            i += static_cast<size_t>(extra) + 1;
        }
    }
    return out;
}

// A knob that starts from an environment variable: while `knob` holds a
// negative value it is set, once, from `variable` (0 when unset); a control
// call may have set it first.
inline long EnvKnob(std::atomic<long>& knob, const char* variable) {
    long value = knob.load();
    if (value < 0) {
        const char* env = std::getenv(variable);
        const long fromEnv = env != nullptr ? std::strtol(env, nullptr, 0) : 0;
        knob.compare_exchange_strong(value, fromEnv);
        value = knob.load();
    }
    return value;
}

// modules.ini: "module id = path relative to the SDK root", one per line;
// blank lines and lines starting with '#' or ';' are ignored. A table that
// cannot be read (see ReadRootFile) configures no module.
class ModulesIni {
public:
    explicit ModulesIni(const std::string& root) : m_root(root) {
        std::string text;
        ReadRootFile(root + "/modules.ini", &text);
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || line[0] == ';' || eq == std::string::npos) continue;
            std::string id = Trim(line.substr(0, eq));
            std::string rel = Trim(line.substr(eq + 1));
            if (!id.empty() && !rel.empty()) m_paths[id] = rel;
        }
    }
    const std::string& Root() const { return m_root; }
    // Full path of a module id, empty when it is not configured.
    std::string FullPath(const std::string& id) const {
        auto it = m_paths.find(id);
        if (it == m_paths.end()) return std::string();
        return it->second[0] == '/' ? it->second : m_root + "/" + it->second;
    }

private:
    static std::string Trim(const std::string& s) {
        const size_t b = s.find_first_not_of(" \t");
        if (b == std::string::npos) return std::string();
        const size_t e = s.find_last_not_of(" \t");
        return s.substr(b, e - b + 1);
    }

    std::string m_root;
    std::map<std::string, std::string> m_paths;
};

// Paths handed out as wide text stay valid for the life of the process.
class WidePathCache {
public:
    const wchar_t* Intern(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_paths.find(path);
        if (it == m_paths.end()) it = m_paths.emplace(path, Widen(path)).first;
        return it->second.c_str();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::wstring> m_paths;
};

// A reference-counted object that answers its own id and ISmartUnknown.
class CHeldObject : public Base::CZORObjectImpl<CHeldObject, Base::empty_locker, Base::default_object_creator<CHeldObject>>,
                    public ISmartUnknown {
public:
    explicit CHeldObject(const GUID& id) : m_id(id) {}
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (IsEqualGUID(*iid, m_id) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<ISmartUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }

private:
    GUID m_id;
};

// Makes an object with CreateInstance and asks it for `classId` into `out`.
template <class T, class... Args>
HRESULT MakeAndQuery(const GUID* classId, void** out, Args&&... args) {
    ISmartUnknown* unknown = nullptr;
    HRESULT hr = T::CreateInstance(&unknown, std::forward<Args>(args)...);
    if (FAILED(hr)) return hr;
    hr = unknown->QueryInterface(classId, out);
    unknown->Release();
    return hr;
}

}  // namespace zvsdk
