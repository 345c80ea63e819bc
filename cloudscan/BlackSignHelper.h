// The black-signature lists of the cloud verdict: signers and certificate
// digests from "scan/bsgn.dat", console signers from the enciphered
// "scan/bsgn_ent2.dat", loaded once per process on a background thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BlackSignList.h"
#include "IBaseModule.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZORObject.h"

class CBlackSignHelper {
   public:
    CBlackSignHelper();
    // Joins a loader thread that is still running; once the library is
    // closing (unload, process end) its load is abandoned first.
    ~CBlackSignHelper();
    CBlackSignHelper(const CBlackSignHelper&) = delete;
    CBlackSignHelper& operator=(const CBlackSignHelper&) = delete;

    static CBlackSignHelper* GetInstance() { return Base::single_instance<CBlackSignHelper>::Instance(); }

    // Key of the console list's cipher (default "pel_wu"). Taken only while
    // the load has not started: an empty key, and once the load has started a
    // key other than the one the lists are read with, are refused (false) and
    // the old one kept.
    bool SetCipherKey(const std::string& key);
    std::string GetCipherKey() const;
    // Whether a load has started (its thread is held, or it has run through).
    bool HasLoadStarted() const { return IsLoaded() || HasLoaderThread(); }

    // Starts the load once per process (on a thread when asynchronous);
    // answers 1 whatever the files gave. A module directory that is missing
    // or empty loads nothing (logged) and leaves the next Load to try again.
    // The thread works only with objects made before it starts: it makes no
    // call of the dynamic loader, so that an unload can wait for it.
    int Load(bool asynchronous);
    // Waits for a loader thread that is still held.
    void WaitLoad();
    // Joins a loader thread that is still held, first having its load
    // abandon the work when `abandon` is set (the lists keep whatever the
    // load had not finished; the teardown that asks for this destroys them
    // next). Neither logs nor makes a singleton.
    void StopAndJoin(bool abandon);
    // *fromConsoleList (when not null) tells which list holds the name; it is
    // left alone when neither does. Case matters.
    bool IsBlackSigner(const std::wstring& name, bool* fromConsoleList);
    // Lower-cases the caller's digest in place, then looks it up.
    bool IsBlackCertSha1(std::wstring& digest);

    bool IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    bool HasLoaderThread() const { return m_threadHeld.load(std::memory_order_acquire); }

    CBlackSignList& ConsoleSignerList() { return m_consoleSigners; }
    CBlackSignList& SignerList() { return m_signers; }
    CBlackSignList& CertificateList() { return m_certificates; }

   private:
    void LoadLists(bool asynchronous);
    // Reads the lists from `directory` + "scan/".
    void LoadListsNow(const std::wstring& directory);
    void JoinLoaderThread();

    const wchar_t* m_subDirectory = L"scan/";
    CBlackSignList m_consoleSigners{CBlackSignList::Kind::Signer, CBlackSignList::Reader::Deciphered};
    CBlackSignList m_signers{CBlackSignList::Kind::Signer, CBlackSignList::Reader::Plain};
    CBlackSignList m_certificates{CBlackSignList::Kind::Certificate, CBlackSignList::Reader::Plain};
    Base::CSmartPtr<IBaseUtility> m_baseUtility;
    std::unique_ptr<std::thread> m_loaderThread;  // guarded by m_threadMutex
    std::atomic<bool> m_threadHeld{false};        // whether m_loaderThread is set; read without the lock
    std::mutex m_threadMutex;
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_stop{false};  // a running load abandons its work
    std::mutex m_loadMutex;
    mutable std::mutex m_keyMutex;
    std::string m_cipherKey = BlackSign::kDefaultCipherKey;
};
