// The product library as the host program holds it: loaded with dlopen from
// the SDK root, its scanners made through CreateZORObject, and everything
// given back in order at the end (Uninitialize, Release, dlclose).
#pragma once

#include <string>
#include <vector>

#include "IZvScanner.h"
#include "foundation/ZORObject.h"

namespace zvscan {

class CScannerSession {
public:
    struct Scanner {
        std::string name;  // "cloud" or "engine", as the messages call it
        GUID classId{};
        Base::CSmartPtr<IZvScanner> object;
        bool initAttempted = false;
    };

    CScannerSession() = default;
    ~CScannerSession() { Shutdown(); }
    CScannerSession(const CScannerSession&) = delete;
    CScannerSession& operator=(const CScannerSession&) = delete;

    // <sdkRoot>/libzvscanengbase.so and its CreateZORObject; false with the reason.
    bool Load(const std::string& sdkRoot, std::string& error);
    const std::string& LibraryPath() const { return m_libraryPath; }

    // A new scanner of the class; false with the reason.
    bool Create(const std::string& name, const GUID& classId, std::string& error);
    std::vector<Scanner>& Scanners() { return m_scanners; }

    // Uninitialize of every scanner that Initialize was tried on, newest
    // first; Release of every scanner; dlclose. Run once every scan instance
    // and every object the library handed out has been released.
    void Shutdown();

private:
    using CreateFunction = HRESULT (*)(const GUID*, void**);

    std::string m_libraryPath;
    void* m_handle = nullptr;
    CreateFunction m_create = nullptr;
    std::vector<Scanner> m_scanners;
};

}  // namespace zvscan
