// Loading and looking up the black-signature lists.
#include "BlackSignHelper.h"

#include <cwctype>
#include <exception>

#include "foundation/Logging.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ModuleServices.h"

namespace {

const wchar_t kLocalListFile[] = L"bsgn.dat";
// Read with the cipher key, whereas the local list is read as plain bytes.
const wchar_t kConsoleListFile[] = L"bsgn_ent2.dat";

// Every teardown joins a list load still running before any singleton is
// destroyed, and the library's unload or the process's end has it abandon
// its work first (the unload waits for nothing else); it never creates the
// helper.
void StopListThreadBeforeTeardown() {
    if (CBlackSignHelper* helper = Base::single_instance<CBlackSignHelper>::Peek()) {
        helper->StopAndJoin(Base::IsLibraryClosing());
    }
}

[[maybe_unused]] const bool s_teardownHookAdded = Base::AddPreTeardownHook(&StopListThreadBeforeTeardown);

}  // namespace

CBlackSignHelper::CBlackSignHelper() {
    for (CBlackSignList* list : {&m_consoleSigners, &m_signers, &m_certificates}) list->SetStopFlag(&m_stop);
}

CBlackSignHelper::~CBlackSignHelper() {
    StopAndJoin(Base::IsLibraryClosing());
    m_baseUtility = nullptr;
}

bool CBlackSignHelper::SetCipherKey(const std::string& key) {
    if (key.empty()) return false;
    std::lock_guard<std::mutex> start(m_loadMutex);  // no load starts meanwhile
    std::lock_guard<std::mutex> lock(m_keyMutex);
    if (HasLoadStarted()) return key == m_cipherKey;
    m_cipherKey = key;
    return true;
}

void CBlackSignHelper::StopAndJoin(bool abandon) {
    if (abandon) m_stop.store(true, std::memory_order_release);
    try {
        JoinLoaderThread();
    } catch (...) {
        // A thread that cannot be joined is not joined twice.
    }
    m_stop.store(false, std::memory_order_release);
}

std::string CBlackSignHelper::GetCipherKey() const {
    std::lock_guard<std::mutex> lock(m_keyMutex);
    return m_cipherKey;
}

// Returns 1 whatever the outcome, so the result does not say that the lists are there.
int CBlackSignHelper::Load(bool asynchronous) {
    if (IsLoaded() || HasLoaderThread()) return 1;
    std::lock_guard<std::mutex> lock(m_loadMutex);
    // Checked again under the lock, as another caller may have loaded or started the thread during
    // the wait.
    if (IsLoaded() || HasLoaderThread()) return 1;
    LoadLists(asynchronous);
    return 1;
}

void CBlackSignHelper::LoadLists(bool asynchronous) {
    if (!m_baseUtility) CModuleObjectCreator(L"module.base").CreateObject(m_baseUtility);
    if (!m_baseUtility) return;
    // Taken here, not on the thread: the thread uses nothing of the base
    // module's that the process's end may destroy under it.
    const wchar_t* found = BaseUtility::GetModuleDirectory(m_baseUtility.Get());
    if (found == nullptr || *found == L'\0') {
        // Nothing to load from (an empty directory would name the
        // file-system root); a later Load tries again.
        ZV_LOG_ERROR << L"获取模块目录失败, 黑签名列表未加载" << std::endl;
        return;
    }
    std::wstring directory = found;
    if (!asynchronous) {
        LoadListsNow(directory);
        return;
    }
    std::lock_guard<std::mutex> lock(m_threadMutex);
    try {
        m_loaderThread = std::make_unique<std::thread>([this, directory] { LoadListsNow(directory); });
        m_threadHeld.store(true, std::memory_order_release);
    } catch (const std::exception& e) {
        m_loaderThread.reset();
        ZV_LOG_ERROR << L"黑签名列表加载线程启动失败: " << e.what() << std::endl;
    }
}

void CBlackSignHelper::LoadListsNow(const std::wstring& directory) {
    const auto stopped = [this] { return m_stop.load(std::memory_order_acquire); };
    try {
        std::wstring base = directory;
        if (base.back() != L'/') base += L'/';
        base += m_subDirectory;

        const std::wstring localPath = base + kLocalListFile;
        std::vector<uint8_t> buffer;
        uint64_t size = 0;
        if (!BlackSign::ReadPlain(localPath, &buffer, &size)) {
            ZV_LOG_ERROR << L"打开文件[" << localPath << L"] 失败" << std::endl;
        } else if (size != 0) {
            if (stopped()) return;
            m_certificates.LoadBuffer(localPath, buffer.data(), size);
            if (stopped()) return;
            m_signers.LoadBuffer(localPath, buffer.data(), size);
        }
        if (stopped()) return;
        m_consoleSigners.LoadFile(base + kConsoleListFile, GetCipherKey());
        if (stopped()) return;  // abandoned: not counted as loaded
        m_loaded.store(true, std::memory_order_release);
    } catch (const std::exception& e) {
        ZV_LOG_ERROR << L"黑签名列表加载失败: " << e.what() << std::endl;
    }
}

void CBlackSignHelper::JoinLoaderThread() {
    if (!HasLoaderThread()) return;
    std::lock_guard<std::mutex> lock(m_threadMutex);
    // Another caller may have joined and cleared the thread while this one waited for the lock.
    if (!m_loaderThread) return;
    if (m_loaderThread->joinable()) m_loaderThread->join();
    m_loaderThread.reset();
    m_threadHeld.store(false, std::memory_order_release);
}

void CBlackSignHelper::WaitLoad() {
    try {
        JoinLoaderThread();
    } catch (const std::exception& e) {
        ZV_LOG_ERROR << L"等待黑签名列表加载失败: " << e.what() << std::endl;
    }
}

// Waits for a running load but does not start one. The console list goes first, so a name on both
// lists reports true; without a match *fromConsoleList is left unwritten.
bool CBlackSignHelper::IsBlackSigner(const std::wstring& name, bool* fromConsoleList) {
    WaitLoad();
    try {
        if (m_consoleSigners.Contains(name)) {
            if (fromConsoleList != nullptr) *fromConsoleList = true;
            return true;
        }
        if (m_signers.Contains(name)) {
            if (fromConsoleList != nullptr) *fromConsoleList = false;
            return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

// Lowercases the caller's own string before the lookup, so "AB12" comes back as "ab12" even when
// it is not listed.
bool CBlackSignHelper::IsBlackCertSha1(std::wstring& digest) {
    WaitLoad();
    if (digest.empty()) return false;
    for (wchar_t& c : digest) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    try {
        return m_certificates.Contains(digest);
    } catch (const std::exception&) {
        return false;
    }
}
