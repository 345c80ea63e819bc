/*
 * Loads the scanner library, makes scanner objects through its exported entry and takes both down
 * again. Load must succeed before Create, which calls the entry pointer Load stored. A failed step
 * returns false with a message, and what was already acquired stays in the members until Shutdown.
 */
#include "host/zvscan/ScannerSession.h"

#include <dlfcn.h>

#include "host/zvscan/Text.h"

namespace zvscan {

bool CScannerSession::Load(const std::string& sdkRoot, std::string& error) {
    m_libraryPath = sdkRoot;
    if (!m_libraryPath.empty() && m_libraryPath.back() != '/') m_libraryPath += '/';
    m_libraryPath += "libzvscanengbase.so";
    // Clears any older error, so that the text read after a failed dlopen belongs to that call.
    dlerror();
    m_handle = dlopen(m_libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* reason = dlerror();
        error = "cannot load the library " + m_libraryPath + ": " + (reason != nullptr ? reason : "unknown reason");
        return false;
    }
    void* entry = dlsym(m_handle, "CreateZORObject");
    // The handle stays open on this failure; Shutdown closes it, since it tests the handle and not
    // the entry.
    if (entry == nullptr) {
        error = "the library " + m_libraryPath + " has no CreateZORObject entry";
        return false;
    }
    m_create = reinterpret_cast<CreateFunction>(entry);
    return true;
}

bool CScannerSession::Create(const std::string& name, const GUID& classId, std::string& error) {
    if (m_create == nullptr) {
        error = "the library is not loaded";
        return false;
    }
    Scanner scanner;
    scanner.name = name;
    scanner.classId = classId;
    IZvScanner* raw = nullptr;
    const HRESULT hr = m_create(&classId, reinterpret_cast<void**>(&raw));
    if (FAILED(hr) || raw == nullptr) {
        error = "cannot create the " + name + " scanner: CreateZORObject answered " + DescribeResult(hr);
        return false;
    }
    scanner.object.Attach(raw);  // the entry's reference
    m_scanners.push_back(std::move(scanner));
    return true;
}

void CScannerSession::Shutdown() {
    for (auto it = m_scanners.rbegin(); it != m_scanners.rend(); ++it) {
        if (it->initAttempted && it->object) it->object->Uninitialize();
        it->initAttempted = false;
    }
    // Must come before dlclose, because Release runs code inside the library.
    m_scanners.clear();  // releases the scanners
    m_create = nullptr;
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

}  // namespace zvscan
