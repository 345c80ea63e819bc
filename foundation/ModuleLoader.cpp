// Module location and loading.
#include "ModuleLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <type_traits>
#include <vector>

#include "ZvText.h"

namespace fs = boost::filesystem;

namespace Base {
namespace {

// The handles the library has opened and not yet closed in bulk. Each access to the list is made
// under the mutex.
struct LibraryRegistry {
    std::mutex mutex;
    std::vector<void*> handles;  // oldest first
};

// Raw storage has no constructor or destructor of its own, so the registry lives exactly from
// CreateLibraryRegistry to FreeLibraryRegistry, whatever the order of static initialisation and
// teardown.
std::aligned_storage_t<sizeof(LibraryRegistry), alignof(LibraryRegistry)> g_registryStorage;
// Null outside that span: OpenLibrary then still opens but records nothing, and the count is 0.
LibraryRegistry* g_libraryStack = nullptr;

constexpr size_t kExePathBuffer = 1024;

}  // namespace

namespace detail {
void CreateLibraryRegistry() { g_libraryStack = new (&g_registryStorage) LibraryRegistry(); }
// Freed at process end without closing anything on it.
void FreeLibraryRegistry() {
    // Placement new has no matching delete, so the destructor is called by hand.
    g_libraryStack->~LibraryRegistry();
    g_libraryStack = nullptr;
}
}  // namespace detail

// With an address, the path of the loaded module that contains it; without one, the path of the
// running program. Failure gives an empty string.
std::string GetExecutablePath(const void* address) {
    if (address != nullptr) {
        Dl_info info{};
        // Unlike most calls of this kind, dladdr returns 0 on failure.
        if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
        return std::string();
    }
    char buffer[kExePathBuffer] = {};
    // One byte stays for the terminator; a full buffer may be a cut path.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    // At most 1023 bytes are read, and exactly 1023 counts as cut, so the longest path accepted
    // has 1022.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer) - 1) {
        std::cerr << "readlink failed!, exe_path_len =" << length << std::endl;
        return std::string();
    }
    buffer[length] = '\0';
    return std::string(buffer, static_cast<size_t>(length));
}

// The first non-empty answer is kept for the life of the process, so later changes to the
// environment variable have no effect. Without the variable, a program at /opt/app/bin/scan gives
// /opt/app/bin. An empty answer is worked out again on the next call.
fs::path GetSdkRootPath() {
    static std::mutex mutex;
    static std::string cached;
    std::lock_guard<std::mutex> lock(mutex);
    if (!cached.empty()) return fs::path(cached);
    if (const char* env = std::getenv("ZOR_SDKROOTPATH")) {
        cached = env;
    } else {
        cached = fs::path(GetExecutablePath()).parent_path().string();
    }
    return fs::path(cached);
}

fs::path GetLibraryDir() {
    static std::mutex mutex;
    static std::string cached;
    std::lock_guard<std::mutex> lock(mutex);
    if (cached.empty()) {
        // Both platform-specific parts appended to the root are empty here.
        cached = GetSdkRootPath().string();
    }
    return fs::path(cached);
}

void* OpenLibrary(const char* path) {
    if (path == nullptr) return nullptr;
    void* handle = dlopen(path, RTLD_LAZY);
    if (handle != nullptr && g_libraryStack != nullptr) {
        std::lock_guard<std::mutex> lock(g_libraryStack->mutex);
        // dlopen counts references, so a library opened twice is recorded twice and each entry
        // pays for one dlclose.
        g_libraryStack->handles.push_back(handle);
    }
    return handle;
}

// Leaves the registry as it is: a handle still recorded there gets its dlclose from
// CloseAllLibraries.
void CloseLibrary(void* handle) {
    if (handle != nullptr) dlclose(handle);
}

void CloseAllLibraries() {
    if (g_libraryStack == nullptr) return;
    std::vector<void*> handles;
    {
        std::lock_guard<std::mutex> lock(g_libraryStack->mutex);
        // The list is taken out under the lock and closed without it, because dlclose can run a
        // library's destructors, and one that came back to OpenLibrary would deadlock on this
        // mutex.
        handles.swap(g_libraryStack->handles);
    }
    // Newest first: handles opened as A, B, C are closed as C, B, A.
    while (!handles.empty()) {
        CloseLibrary(handles.back());
        handles.pop_back();
    }
}

size_t OpenLibraryCount() {
    if (g_libraryStack == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_libraryStack->mutex);
    return g_libraryStack->handles.size();
}

void* GetLibrarySymbol(void* handle, const char* name) {
    dlerror();  // drop a stale pending error
    void* address = dlsym(handle, name);
    // A symbol's address may itself be null, so dlerror decides whether the lookup failed.
    if (dlerror() != nullptr) return nullptr;
    return address;
}

namespace {

// Opens the library once per holder; a failed open is tried again next time.
PFN_CreateZORObject OpenEntry(const char* fileName, void*& handle) {
    if (handle == nullptr) {
        const std::string path = (GetLibraryDir() / fileName).string();
        handle = OpenLibrary(path.c_str());
    }
    PFN_CreateZORObject create = nullptr;
    if (handle != nullptr) GetLibrarySymbol(handle, "CreateZORObject", &create);
    return create;
}

template <class Q>
void MakeObject(PFN_CreateZORObject create, const GUID& classId, CSmartPtr<Q>& out) {
    // The entry writes a raw pointer straight into the holder, so an object still held would be
    // overwritten without being released. The result code is dropped; callers test the holder
    // instead.
    out = nullptr;
    create(&classId, reinterpret_cast<void**>(&out));
}

}  // namespace

CSafeLoaderInstance::CSafeLoaderInstance() { Load(); }

CSafeLoaderInstance::~CSafeLoaderInstance() {
    // Reverse field order; the handles stay open for the registry to close.
    m_zorbaseObject5 = nullptr;
    m_corvexObject = nullptr;
    m_moduleLoader = nullptr;
    m_zorbaseObject2 = nullptr;
    m_pathService = nullptr;
}

// Fills only the holders that are still empty, so it can be called repeatedly: if just the path
// service failed, the next call makes that one alone.
void CSafeLoaderInstance::Load() {
    std::lock_guard<std::mutex> lock(m_loadMutex);
    if (!m_corvexObject) {
        if (PFN_CreateZORObject create = OpenEntry("libcorvex.so", m_hCorvex)) {
            MakeObject(create, CLSID_CorvexObject, m_corvexObject);
        }
    }
    if (!m_moduleLoader || !m_zorbaseObject2 || !m_pathService || !m_zorbaseObject5) {
        if (PFN_CreateZORObject create = OpenEntry("libzorbase.so", m_hZorbase)) {
            if (!m_moduleLoader) MakeObject(create, CLSID_ModuleLoader, m_moduleLoader);
            if (!m_zorbaseObject2) MakeObject(create, CLSID_ZorbaseObject2, m_zorbaseObject2);
            if (!m_pathService) MakeObject(create, CLSID_PathService, m_pathService);
            if (!m_zorbaseObject5) MakeObject(create, CLSID_ZorbaseObject5, m_zorbaseObject5);
        }
    }
}

CSmartPtr<IModuleLoader> CSafeLoaderInstance::GetModuleLoader() {
    // Load takes and releases the same non-recursive mutex, so it must run before the lock below.
    Load();
    std::lock_guard<std::mutex> lock(m_loadMutex);
    return m_moduleLoader;
}

// True means the library was loaded, not that it has an entry: `create` can still be null.
bool CSafeLoaderInstance::FindModule(const wchar_t* moduleId, void** handle, PFN_CreateZORObject* create) {
    *handle = nullptr;
    *create = nullptr;
    if (moduleId == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(m_modulesMutex);
        for (const FoundModule& found : m_modules) {
            if (found.id == moduleId) {
                *handle = found.handle;
                *create = found.create;
                return true;
            }
        }
    }
    // Loading runs outside the modules lock, so a slow load doesn't block lookups of known
    // modules. Two threads may load the same id; the search is repeated below and the first one
    // recorded wins.
    CSmartPtr<IModuleLoader> loader = GetModuleLoader();
    void* library = loader ? loader->LoadModule(moduleId) : nullptr;
    if (library == nullptr) return false;  // asked again next time
    PFN_CreateZORObject entry = nullptr;
    GetLibrarySymbol(library, "CreateZORObject", &entry);
    std::lock_guard<std::mutex> lock(m_modulesMutex);
    for (const FoundModule& found : m_modules) {
        if (found.id == moduleId) {  // another thread was first
            *handle = found.handle;
            *create = found.create;
            return true;
        }
    }
    // A missing entry is recorded too and is not looked up again.
    m_modules.push_back(FoundModule{moduleId, library, entry});
    *handle = library;
    *create = entry;
    return true;
}

void* GetModuleLibrary(const wchar_t* moduleId) {
    void* handle = nullptr;
    PFN_CreateZORObject create = nullptr;
    CSafeLoaderInstance::Instance()->FindModule(moduleId, &handle, &create);
    return handle;
}

}  // namespace Base

namespace ZORBase {

CUtilsHelper::CUtilsHelper() {
    const std::string path = (Base::GetLibraryDir() / "libzorbase.so").string();
    // Opened separately from the loader instance's handle, which adds a second registry entry for
    // the same library.
    m_hZorbase = Base::OpenLibrary(path.c_str());
    PFN_CreateZORObject create = nullptr;
    if (m_hZorbase != nullptr && Base::GetLibrarySymbol(m_hZorbase, "CreateZORObject", &create)) {
        Base::MakeObject(create, CLSID_Utils, m_utils);
    }
}

}  // namespace ZORBase

CModuleObjectCreator::CModuleObjectCreator(const wchar_t* moduleId) {
    if (moduleId != nullptr) Base::CSafeLoaderInstance::Instance()->FindModule(moduleId, &m_handle, &m_create);
}

// On either early return `out` is left unwritten.
HRESULT CModuleObjectCreator::Create(const GUID* classId, void** out) const {
    if (out == nullptr) return E_INVALIDARG;
    if (!IsValid()) return E_NOINTERFACE;
    return m_create(classId, out);
}

bool PathExists(const wchar_t* path) {
    if (path == nullptr) return false;
    // The error code form reports failures without throwing; a path that can't be examined counts
    // as missing.
    boost::system::error_code ec;
    const bool exists = fs::exists(fs::path(WideToLocalNarrow(path)), ec);
    return !ec && exists;
}
