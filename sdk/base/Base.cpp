// Stand-in for "module.base" (and "module.corvex", which modules.ini maps to
// the same library): the objects the library takes from the base module.
//
//   memory pool        malloc-backed, process-global, live-block counter
//   file object        IBapiFile + IBapiFileControl over POSIX file descriptors;
//                      opens regular files only, without blocking
//   base utility       module directory "<root>/", configuration path
//                      "<root>/zvscan.cfg", log directory "<root>/log" (the
//                      environment variable ZVSDK_BASE_LOG_DIR, read at first
//                      use, names another), file name extension without its
//                      dot ("exe"; empty text when there is none, answered in
//                      thread-local storage). <root> is the parent of the
//                      directory holding this library.
//   value reader       hexadecimal text to bytes: exactly 2 x length digits
//   safe file loader   reads the whole file; GetSize is a 64-bit byte count.
//                      Only a regular file of at most 256 MiB is loaded: a
//                      FIFO, a device or a larger file fails the load at once
//                      (common/SdkFiles.h)
//   log service        keeps the last 10 000 lines with their levels and a
//                      count per level; thread-safe
//   held object        {AAB25E44-...}, made and held only
//   path service       answers from the same modules.ini as libzorbase.so
//   utils              made and held only; Execute answers E_NOTIMPL
//   safe loader        ("module.corvex") dlopen(RTLD_NOW | RTLD_LOCAL); the
//                      load flag is recorded and does not change what it loads
//   cipher             a keyed, length-preserving byte transform; it makes no
//                      security claim. Init(bits, key, keyLength, direction,
//                      0, bits): direction 0 deciphers (what the library
//                      asks), 1 enciphers (for fixtures). Every Transform
//                      starts afresh from the key: s = FNV-1a-64 of the key
//                      bytes; for each byte s = s * 6364136223846793005 +
//                      1442695040888963407, k = s >> 56; encipher out = in + k,
//                      decipher out = in - k (mod 256). The same transform is
//                      exported as zvsdk_base_cipher(direction, key, keyLength,
//                      in, out, length) for fixture tools.
// Text pointers handed out stay valid for the life of the process (or of the
// object for the safe file loader's data).
//
// Test control: zvsdk_base_control(key, value)
//   "live_blocks"   memory-pool blocks allocated and not yet freed (read only)
//   "allocations"   memory-pool allocations made so far (read only)
//   "fail_alloc_at" n > 0: the n-th allocation from now on fails (once)
//   "fail_alloc"    1: every allocation fails
//   "missing"       bit mask of classes CreateZORObject refuses (also read
//                   once from ZVSDK_BASE_MISSING): 1 memory pool, 2 file
//                   object, 4 base utility, 8 value reader, 16 held object,
//                   32 utils, 64 path service, 128 safe file loader, 256 log
//                   service, 512 safe loader, 1024 file control (the file
//                   object does not answer IBapiFileControl), 2048 cipher
//   "created"       objects made so far (read only); "reset" clears it
//   "config_path_fails"   1: Query(0x100003) answers a failure code
//   "config_path_noslash" 1: the configuration path is "zvscan.cfg"
//   "module_dir_empty"    1: GetText(0x200002) answers an empty text
//   "module_dir_null"     1: GetText(0x200002) answers null
//   "log_dir_null"        1: GetText(0x200005) answers null
//   "value_reader_fails"  1: IValueReader::Read answers a failure code
//   "safe_file_fails"     1: ISafeFileLoader::Load answers false
//   "safe_loader_calls"   ISafeLoader::LoadLibrary calls (read only)
//   "safe_loader_flag"    the flag of the last LoadLibrary call (read only)
//   "log_count"           lines kept (at most 10 000)
//   "log_total"           lines written since the last "log_clear"
//   "log_level_count"     lines written at the level given as value
//   "log_clear"           forgets every line and count
//   "log_capture"         0: Write takes each line and keeps or counts
//                         nothing (for timing the library's side alone);
//                         1 (the default): lines are kept. Answers the
//                         previous setting.
//   "cipher_init_fails"   1: ICipher::Init answers a failure code
//   "cipher_transform_fails" 1: ICipher::Transform answers a failure code
//   "cipher_short_output" 1: Transform reports one byte less than its input
//   "cipher_calls"        Transform calls (read only)
//   "log_registered"      Register calls; "log_set_level" the last SetLevel
//   "log_configure_calls" Configure calls; "log_option" field <value> (0..3)
//                         of the last options record
// Lines: zvsdk_base_log_line(index, buffer, capacity) copies line `index`
// (0 = oldest kept, -1 = newest) as UTF-8 with its NUL into the buffer and
// answers its level; -1 when there is no such line. A line longer than the
// buffer is cut.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IBaseModule.h"
#include "base/Cipher.h"
#include "base/ShardedCounter.h"
#include "common/SdkCommon.h"

namespace {

// Bumped on every pool call, so kept per thread (summed on reading): the
// library allocates from many scan threads at once.
zvsdk::CShardedCounter g_liveBlocks;
zvsdk::CShardedCounter g_allocations;
std::atomic<long> g_failAllocAt{0};
std::atomic<bool> g_failAlloc{false};
std::atomic<long> g_missing{-1};
std::atomic<long> g_created{0};
std::atomic<bool> g_configPathFails{false};
std::atomic<bool> g_configPathNoSlash{false};
std::atomic<bool> g_moduleDirEmpty{false};
std::atomic<bool> g_moduleDirNull{false};
std::atomic<bool> g_logDirNull{false};
std::atomic<bool> g_valueReaderFails{false};
std::atomic<bool> g_safeFileFails{false};
std::atomic<long> g_safeLoaderCalls{0};
std::atomic<long> g_safeLoaderFlag{-1};

enum MissingBit : long {
    kMemoryPool = 1,
    kFile = 2,
    kBaseUtility = 4,
    kValueReader = 8,
    kHeld = 16,
    kUtils = 32,
    kPathService = 64,
    kSafeFileLoader = 128,
    kLogService = 256,
    kSafeLoader = 512,
    kFileControl = 1024,
    kCipher = 2048,
};

long Missing() { return zvsdk::EnvKnob(g_missing, "ZVSDK_BASE_MISSING"); }

// The SDK root: the parent of the directory holding this library.
const std::string& Root() {
    static const std::string root = [] {
        const std::string dir = zvsdk::DirectoryOf(reinterpret_cast<const void*>(&Missing));
        const size_t slash = dir.find_last_of('/');
        return slash == std::string::npos || slash == 0 ? std::string(".") : dir.substr(0, slash);
    }();
    return root;
}

struct Texts {
    std::wstring moduleDir;
    std::wstring configPath;
    std::wstring logDir;
};

const Texts& FixedTexts() {
    static const Texts texts = [] {
        Texts t;
        t.moduleDir = zvsdk::Widen(Root() + "/");
        t.configPath = zvsdk::Widen(Root() + "/zvscan.cfg");
        const char* logDir = std::getenv("ZVSDK_BASE_LOG_DIR");
        t.logDir = zvsdk::Widen(logDir != nullptr ? std::string(logDir) : Root() + "/log");
        return t;
    }();
    return texts;
}

template <class T, class I>
class CObject : public Base::CZORObjectImpl<T, Base::empty_locker, Base::default_object_creator<T>>, public I {
public:
    uint32_t AddRef() override { return Base::CZORObjectBase::AddRef(); }
    uint32_t Release() override { return Base::CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (iid == nullptr || out == nullptr) return E_INVALIDARG;
        if (IsEqualGUID(*iid, Base::uuidof<I>()) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        return QueryMore(iid, out);
    }

protected:
    virtual HRESULT QueryMore(const GUID*, void**) { return E_NOINTERFACE; }
};

// ---------------------------------------------------------------------------

class CMemoryPool : public CObject<CMemoryPool, IMemoryPool> {
public:
    void* Alloc(uint64_t size) override {
        g_allocations.Add(1);
        if (g_failAlloc.load(std::memory_order_relaxed)) return nullptr;
        // The count-down writes the shared knob only while a refusal is pending.
        long at = g_failAllocAt.load();
        while (at > 0 && !g_failAllocAt.compare_exchange_weak(at, at - 1)) {
        }
        if (at == 1) return nullptr;
        void* p = std::malloc(size == 0 ? 1 : size);
        if (p != nullptr) g_liveBlocks.Add(1);
        return p;
    }
    bool Free(void* p) override {
        if (p == nullptr) return false;
        std::free(p);
        g_liveBlocks.Add(-1);
        return true;
    }
};

// ---------------------------------------------------------------------------

class CBapiFileObject;

class CFileControl : public IBapiFileControl {
public:
    explicit CFileControl(CBapiFileObject* owner) : m_owner(owner) {}
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT QueryInterface(const GUID* iid, void** out) override;
    bool SetValue(uint32_t id, void* data, uint32_t size) override;

private:
    CBapiFileObject* m_owner;
};

class CBapiFileObject : public CObject<CBapiFileObject, IBapiFile> {
public:
    CBapiFileObject() : m_control(this) {}
    ~CBapiFileObject() override { Close(0); }

    bool OpenW(const wchar_t* path, const wchar_t* mode, bool flag) override {
        if (path == nullptr || mode == nullptr) return false;
        return Open(zvsdk::Narrow(path).c_str(), zvsdk::Narrow(mode).c_str(), flag);
    }
    bool Open(const char* path, const char* mode, bool) override {
        if (path == nullptr || mode == nullptr || m_fd >= 0) return false;
        const std::string m = mode;
        const bool plus = m.find('+') != std::string::npos;
        int flags;
        switch (m.empty() ? 'r' : m[0]) {
            case 'r':
                flags = plus ? O_RDWR : O_RDONLY;
                break;
            case 'w':
                flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
                break;
            case 'a':
                flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
                break;
            default:
                return false;
        }
        // Only a regular file, opened without blocking: a FIFO or a device is refused at once.
        m_fd = Base::OpenRegularFile(path, flags, nullptr, nullptr);
        return m_fd >= 0;
    }
    bool IsOpen(int32_t) override { return m_fd >= 0; }
    uint64_t Read(uint8_t* buffer, uint64_t length) override {
        if (m_fd < 0 || buffer == nullptr) return 0;
        return Base::ReadUpTo(m_fd, reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
    }
    uint64_t Write(const uint8_t* buffer, uint64_t length) override {
        if (m_fd < 0 || buffer == nullptr) return 0;
        uint64_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(m_fd, buffer + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<uint64_t>(n);
        }
        return done;
    }
    void Close(int32_t) override {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    int32_t Unused9() override { return E_NOTIMPL; }
    int32_t Unused10() override { return E_NOTIMPL; }
    int64_t GetSize() override {
        struct stat st {};
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
        return static_cast<int64_t>(st.st_size);
    }
    int64_t Seek(uint64_t offset, int32_t whence) override {
        if (m_fd < 0) return -1;
        return static_cast<int64_t>(::lseek(m_fd, static_cast<off_t>(offset), whence));
    }
    bool SetSize(uint64_t size) { return m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(size)) == 0; }

protected:
    HRESULT QueryMore(const GUID* iid, void** out) override {
        if (IsEqualGUID(*iid, IID_IBapiFileControl) && !(Missing() & kFileControl)) {
            *out = static_cast<IBapiFileControl*>(&m_control);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }

private:
    int m_fd = -1;
    CFileControl m_control;
};

uint32_t CFileControl::AddRef() { return m_owner->AddRef(); }
uint32_t CFileControl::Release() { return m_owner->Release(); }
HRESULT CFileControl::QueryInterface(const GUID* iid, void** out) { return m_owner->QueryInterface(iid, out); }
bool CFileControl::SetValue(uint32_t id, void* data, uint32_t size) {
    if (id != BAPI_FILE_VALUE_SIZE || data == nullptr || size != sizeof(uint64_t)) return false;
    uint64_t value = 0;
    std::memcpy(&value, data, sizeof(value));
    return m_owner->SetSize(value);
}

// ---------------------------------------------------------------------------

class CBaseUtility : public CObject<CBaseUtility, IBaseUtility> {
public:
    HRESULT Query(uint32_t command, void*, wchar_t* buffer, uint32_t capacity) override {
        if (command != BASE_UTILITY_QUERY_CONFIG_PATH || buffer == nullptr) return E_INVALIDARG;
        if (g_configPathFails.load()) return E_ZV_FAIL;
        const std::wstring path = g_configPathNoSlash.load() ? std::wstring(L"zvscan.cfg") : FixedTexts().configPath;
        if (path.size() + 1 > capacity) return E_INVALIDARG;
        std::wmemcpy(buffer, path.c_str(), path.size() + 1);
        return S_OK;
    }
    const wchar_t* GetText(uint32_t command, void* parameter) override {
        switch (command) {
            case BASE_UTILITY_MODULE_DIR:
                if (g_moduleDirNull.load()) return nullptr;
                return g_moduleDirEmpty.load() ? L"" : FixedTexts().moduleDir.c_str();
            case BASE_UTILITY_LOG_DIR:
                return g_logDirNull.load() ? nullptr : FixedTexts().logDir.c_str();
            case BASE_UTILITY_EXT_NAME: {
                thread_local std::wstring ext;
                ext.clear();
                const wchar_t* path = static_cast<const wchar_t*>(parameter);
                if (path == nullptr) return nullptr;
                const std::wstring p = path;
                const size_t slash = p.find_last_of(L"/\\");
                const size_t dot = p.rfind(L'.');
                if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash + 1)) {
                    ext = p.substr(dot + 1);
                }
                return ext.c_str();
            }
            default:
                return nullptr;
        }
    }
};

// ---------------------------------------------------------------------------

class CValueReader : public CObject<CValueReader, IValueReader> {
public:
    int32_t Unused3() override { return E_NOTIMPL; }
    int32_t Unused4() override { return E_NOTIMPL; }
    int32_t Unused5() override { return E_NOTIMPL; }
    HRESULT Read(const wchar_t* text, uint32_t length, ValueRecord* record) override {
        if (g_valueReaderFails.load()) return E_ZV_FAIL;
        if (text == nullptr || record == nullptr || length == 0 || length > sizeof(record->value)) return E_INVALIDARG;
        if (std::wcslen(text) != 2 * static_cast<size_t>(length)) return E_INVALIDARG;
        uint8_t bytes[sizeof(record->value)] = {};
        for (uint32_t i = 0; i < length; ++i) {
            const int hi = Digit(text[2 * i]);
            const int lo = Digit(text[2 * i + 1]);
            if (hi < 0 || lo < 0) return E_INVALIDARG;
            bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        std::memcpy(record->value, bytes, length);
        record->length = length;
        return S_OK;
    }

private:
    static int Digit(wchar_t c) {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        return -1;
    }
};

// ---------------------------------------------------------------------------

class CSafeFileLoader : public CObject<CSafeFileLoader, ISafeFileLoader> {
public:
    bool Load(const wchar_t* path, uint32_t, uint32_t) override {
        m_data.clear();
        if (path == nullptr || g_safeFileFails.load()) return false;
        return zvsdk::ReadRootFile(zvsdk::Narrow(path), &m_data, zvsdk::kMaxLoadedFileSize);
    }
    int32_t Unused4() override { return E_NOTIMPL; }
    int32_t Unused5() override { return E_NOTIMPL; }
    const uint8_t* GetData() override { return reinterpret_cast<const uint8_t*>(m_data.data()); }
    uint64_t GetSize() override { return m_data.size(); }

private:
    std::string m_data;
};

// ---------------------------------------------------------------------------

class LogJournal {
public:
    static LogJournal& Get() {
        static LogJournal* journal = new LogJournal();  // outlives every log service object
        return *journal;
    }
    void Add(const wchar_t* text, uint32_t level) {
        if (!capture.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({level, zvsdk::Narrow(text)});
        if (m_lines.size() > kKept) m_lines.pop_front();
        ++m_total;
        ++m_perLevel[level];
    }
    long Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<long>(m_lines.size());
    }
    long Total() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_total;
    }
    long LevelCount(long level) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_perLevel.find(static_cast<uint32_t>(level));
        return it == m_perLevel.end() ? 0 : it->second;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
        m_perLevel.clear();
        m_total = 0;
    }
    long Line(long index, char* buffer, long capacity) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const long size = static_cast<long>(m_lines.size());
        if (index < 0) index += size;
        if (index < 0 || index >= size) return -1;
        const Line_& line = m_lines[static_cast<size_t>(index)];
        if (buffer != nullptr && capacity > 0) {
            const size_t n = std::min(line.text.size(), static_cast<size_t>(capacity - 1));
            std::memcpy(buffer, line.text.data(), n);
            buffer[n] = '\0';
        }
        return static_cast<long>(line.level);
    }

    std::atomic<bool> capture{true};
    std::atomic<long> registered{0};
    std::atomic<long> setLevel{-1};
    std::atomic<long> configureCalls{0};
    std::atomic<long> options[4] = {{0}, {0}, {0}, {0}};

private:
    static constexpr size_t kKept = 10000;
    struct Line_ {
        uint32_t level;
        std::string text;
    };
    std::mutex m_mutex;
    std::deque<Line_> m_lines;
    std::map<uint32_t, long> m_perLevel;
    long m_total = 0;
};

class CLogService : public CObject<CLogService, ILogService> {
public:
    HRESULT Register(const wchar_t* moduleId, int32_t) override {
        if (moduleId == nullptr) return E_INVALIDARG;
        ++LogJournal::Get().registered;
        return S_OK;
    }
    int32_t Unused4() override { return E_NOTIMPL; }
    HRESULT SetLevel(int32_t level) override {
        LogJournal::Get().setLevel = level;
        return S_OK;
    }
    HRESULT Configure(LogServiceOptions* options) override {
        if (options == nullptr) return E_INVALIDARG;
        LogJournal& journal = LogJournal::Get();
        ++journal.configureCalls;
        journal.options[0] = options->field0;
        journal.options[1] = options->field1;
        journal.options[2] = options->field2;
        journal.options[3] = options->field3;
        return S_OK;
    }
    int32_t Write(const wchar_t* text, uint32_t level) override {
        if (text == nullptr) return E_INVALIDARG;
        LogJournal::Get().Add(text, level);
        return S_OK;
    }
};

// ---------------------------------------------------------------------------

class CPathService : public CObject<CPathService, IPathService> {
public:
    const wchar_t* GetModulePath(const wchar_t* moduleId) override {
        static const zvsdk::ModulesIni ini(Root());
        static zvsdk::WidePathCache paths;
        const std::string path = ini.FullPath(zvsdk::Narrow(moduleId));
        return path.empty() ? nullptr : paths.Intern(path);
    }
};

class CHeldUtils : public CObject<CHeldUtils, IUtils> {
public:
    int32_t Execute(uint32_t, void*) override { return E_NOTIMPL; }
};

class CSafeLoader : public CObject<CSafeLoader, ISafeLoader> {
public:
    // Modules stay loaded for the life of the process.
    void* LoadLibrary(const wchar_t* path, uint32_t, uint8_t flag) override {
        ++g_safeLoaderCalls;
        g_safeLoaderFlag = flag;
        if (path == nullptr) return nullptr;
        return dlopen(zvsdk::Narrow(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
};

template <class T>
HRESULT Make(long bit, const GUID* classId, void** out) {
    if (Missing() & bit) return E_NOINTERFACE;
    const HRESULT hr = zvsdk::MakeAndQuery<T>(classId, out);
    if (SUCCEEDED(hr)) ++g_created;
    return hr;
}

}  // namespace

ZVSDK_EXPORT HRESULT CreateZORObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_INVALIDARG;
    const GUID& id = *classId;
    if (IsEqualGUID(id, CLSID_MemoryPool)) return Make<CMemoryPool>(kMemoryPool, classId, out);
    if (IsEqualGUID(id, CLSID_BapiFile)) return Make<CBapiFileObject>(kFile, classId, out);
    if (IsEqualGUID(id, CLSID_BaseUtility)) return Make<CBaseUtility>(kBaseUtility, classId, out);
    if (IsEqualGUID(id, CLSID_ValueReader)) return Make<CValueReader>(kValueReader, classId, out);
    if (IsEqualGUID(id, CLSID_Utils)) return Make<CHeldUtils>(kUtils, classId, out);
    if (IsEqualGUID(id, CLSID_PathService)) return Make<CPathService>(kPathService, classId, out);
    if (IsEqualGUID(id, CLSID_SafeFileLoader)) return Make<CSafeFileLoader>(kSafeFileLoader, classId, out);
    if (IsEqualGUID(id, CLSID_LogService)) return Make<CLogService>(kLogService, classId, out);
    if (IsEqualGUID(id, CLSID_SafeLoader)) return Make<CSafeLoader>(kSafeLoader, classId, out);
    if (IsEqualGUID(id, CLSID_Cipher)) {
        if (Missing() & kCipher) return E_NOINTERFACE;
        const HRESULT hr = CreateCipherObject(classId, out);
        if (SUCCEEDED(hr)) ++g_created;
        return hr;
    }
    if (IsEqualGUID(id, CLSID_HeldBaseObject)) {
        if (Missing() & kHeld) return E_NOINTERFACE;
        const HRESULT hr = zvsdk::MakeAndQuery<zvsdk::CHeldObject>(classId, out, id);
        if (SUCCEEDED(hr)) ++g_created;
        return hr;
    }
    return E_NOINTERFACE;
}

ZVSDK_EXPORT long zvsdk_base_control(const char* key, long value) {
    if (key == nullptr) return -1;
    const std::string k = key;
    LogJournal& journal = LogJournal::Get();
    if (k == "live_blocks") return g_liveBlocks.Sum();
    if (k == "allocations") return g_allocations.Sum();
    if (k == "fail_alloc_at") return g_failAllocAt.exchange(value);
    if (k == "fail_alloc") return g_failAlloc.exchange(value != 0);
    if (k == "missing") {
        Missing();
        return g_missing.exchange(value);
    }
    if (k == "created") return g_created.load();
    if (k == "reset") return g_created.exchange(0);
    if (k == "config_path_fails") return g_configPathFails.exchange(value != 0);
    if (k == "config_path_noslash") return g_configPathNoSlash.exchange(value != 0);
    if (k == "module_dir_empty") return g_moduleDirEmpty.exchange(value != 0);
    if (k == "module_dir_null") return g_moduleDirNull.exchange(value != 0);
    if (k == "log_dir_null") return g_logDirNull.exchange(value != 0);
    if (k == "value_reader_fails") return g_valueReaderFails.exchange(value != 0);
    if (k == "safe_file_fails") return g_safeFileFails.exchange(value != 0);
    if (k == "safe_loader_calls") return g_safeLoaderCalls.load();
    if (k == "safe_loader_flag") return g_safeLoaderFlag.load();
    // The cipher's knobs live with it (Cipher.cpp); these names forward there.
    if (k == "cipher_init_fails") return zvsdk_cipher_control("init_fails", value);
    if (k == "cipher_transform_fails") return zvsdk_cipher_control("transform_fails", value);
    if (k == "cipher_short_output") return zvsdk_cipher_control("short_output", value);
    if (k == "cipher_calls") return zvsdk_cipher_control("transform_calls", value);
    if (k == "log_count") return journal.Count();
    if (k == "log_total") return journal.Total();
    if (k == "log_level_count") return journal.LevelCount(value);
    if (k == "log_clear") {
        journal.Clear();
        return 0;
    }
    if (k == "log_capture") return journal.capture.exchange(value != 0) ? 1 : 0;
    if (k == "log_registered") return journal.registered.load();
    if (k == "log_set_level") return journal.setLevel.load();
    if (k == "log_configure_calls") return journal.configureCalls.load();
    if (k == "log_option") return value >= 0 && value < 4 ? journal.options[value].load() : -1;
    return -1;
}

ZVSDK_EXPORT long zvsdk_base_log_line(long index, char* buffer, long capacity) {
    return LogJournal::Get().Line(index, buffer, capacity);
}

ZVSDK_EXPORT long zvsdk_base_cipher(uint32_t direction, const char* key, uint32_t keyLength, const uint8_t* in,
                                    uint8_t* out, uint64_t length) {
    if (key == nullptr || keyLength == 0 || direction > 1 || (length > 0 && (in == nullptr || out == nullptr)))
        return -1;
    zvsdk::CipherTransform(direction, key, keyLength, in, out, length);
    return 0;
}
