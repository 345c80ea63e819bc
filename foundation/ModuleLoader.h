// Finding and loading the sibling libraries and modules: the SDK root, the
// library registry (closed newest first by the last release), the holders of
// the sibling-library objects and the module object creator.
#pragma once

#include <boost/filesystem/path.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "ISiblingLibs.h"
#include "SingleInstance.h"
#include "ZORObject.h"

namespace Base {

boost::filesystem::path GetSdkRootPath();
boost::filesystem::path GetLibraryDir();
// Path of the running program's file, or with an address, of the loaded
// module that contains it; empty when unknown.
std::string GetExecutablePath(const void* address = nullptr);

// Opens with lazy binding and pushes the handle on the library registry.
void* OpenLibrary(const char* path);
void CloseLibrary(void* handle);
// Pops and closes every registered handle, newest first.
void CloseAllLibraries();
size_t OpenLibraryCount();
void* GetLibrarySymbol(void* handle, const char* name);
template <class F>
bool GetLibrarySymbol(void* handle, const char* name, F* out) {
    void* address = GetLibrarySymbol(handle, name);
    *out = reinterpret_cast<F>(address);
    return address != nullptr;
}

namespace detail {
void CreateLibraryRegistry();
void FreeLibraryRegistry();
}  // namespace detail

// Holder of the objects made by libcorvex.so and libzorbase.so.
class CSafeLoaderInstance {
public:
    CSafeLoaderInstance();
    ~CSafeLoaderInstance();
    CSafeLoaderInstance(const CSafeLoaderInstance&) = delete;
    CSafeLoaderInstance& operator=(const CSafeLoaderInstance&) = delete;

    static CSafeLoaderInstance* Instance() { return single_instance<CSafeLoaderInstance>::Instance(); }

    // Makes whatever is still missing, then hands out a reference.
    CSmartPtr<IModuleLoader> GetModuleLoader();

    // The library handle of a module id and its CreateZORObject (null when it
    // has none); false when the module loader does not give the module. A
    // module found once is kept until this holder goes, so that later
    // lookups make no call of the dynamic loader (a thread of the library
    // must not wait for the loader's lock while the library is unloaded).
    bool FindModule(const wchar_t* moduleId, void** handle, PFN_CreateZORObject* create);

private:
    struct FoundModule {
        std::wstring id;
        void* handle;
        PFN_CreateZORObject create;
    };

    void Load();

    std::mutex m_loadMutex;
    CSmartPtr<IPathService> m_pathService;
    CSmartPtr<ISmartUnknown> m_zorbaseObject2;
    CSmartPtr<IModuleLoader> m_moduleLoader;
    CSmartPtr<ISmartUnknown> m_corvexObject;
    CSmartPtr<ISmartUnknown> m_zorbaseObject5;
    void* m_hCorvex = nullptr;
    void* m_hZorbase = nullptr;
    std::mutex m_modulesMutex;
    std::vector<FoundModule> m_modules;  // under m_modulesMutex
};

// Library handle of a module id through the module loader; null when the
// module is unknown or there is no module loader.
void* GetModuleLibrary(const wchar_t* moduleId);

}  // namespace Base

namespace ZORBase {

// Holder of the utility service of libzorbase.so (code pages, sleep).
class CUtilsHelper {
public:
    CUtilsHelper();
    ~CUtilsHelper() = default;
    CUtilsHelper(const CUtilsHelper&) = delete;
    CUtilsHelper& operator=(const CUtilsHelper&) = delete;

    static CUtilsHelper* Instance() { return Base::single_instance<CUtilsHelper>::Instance(); }
    // The service, null when it was not made; valid while the holder lives.
    IUtils* GetUtils() const { return m_utils.Get(); }

private:
    Base::CSmartPtr<IUtils> m_utils;
    void* m_hZorbase = nullptr;
};

}  // namespace ZORBase

// Makes objects of a sibling module through its exported CreateZORObject.
// Never closes the module's library.
class CModuleObjectCreator {
public:
    explicit CModuleObjectCreator(const wchar_t* moduleId);

    bool IsValid() const { return m_handle != nullptr && m_create != nullptr; }
    HRESULT Create(const GUID* classId, void** out) const;

    template <class Q>
    void CreateObject(Base::CSmartPtr<Q>& out) const {
        out = nullptr;
        Create(&Base::uuidof<Q>(), reinterpret_cast<void**>(&out));
    }
    template <class Q>
    Base::CSmartPtr<Q> CreateObject() const {
        Base::CSmartPtr<Q> out;
        CreateObject(out);
        return out;
    }

private:
    void* m_handle = nullptr;
    PFN_CreateZORObject m_create = nullptr;
};

// Whether a file-system object exists at the path; false for null or error.
bool PathExists(const wchar_t* path);
