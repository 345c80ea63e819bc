// A "module.base" for the black-signature and file-fact tests: the base
// utility with a module directory the test sets (null included), the safe
// file loader, the file object, the path service, the log service with a
// journal, a malloc-backed memory pool (for the program's bundles), and the
// stand-in cipher (sdk/base/Cipher.cpp, its knobs through
// zvsdk_cipher_control). The root is the environment variable ZVBS_ROOT.
//
// zvbs_control(key, value):
//   "missing"        bit mask of refused classes: 1 cipher, 2 base utility,
//                    4 path service, 8 safe file loader, 16 file object
//   "load_delay_ms"  the safe file loader sleeps this long before reading
//   "short_read"     1: the file object reads one byte less than asked
//   "plain_loads"    safe file loader Load calls (read only)
//   "reset"          clears knobs, counts, the journal and the cipher's Init calls
// zvbs_set_module_dir(text): the module directory; null makes GetText answer null.
// zvbs_cipher_init(index, buffer, capacity) -> the number of cipher Init calls
//   since the last reset; entry `index` ("bits,key text,key length,direction,
//   reserved,state bits") is copied when it exists.
// zvbs_log_count(), zvbs_log_line(index, buffer, capacity) -> level, zvbs_log_clear().
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IBaseModule.h"
#include "ISiblingLibs.h"
#include "common/SdkCommon.h"

// Builds the objects of a test "module.base" and gives the tests exports to steer and inspect
// them. The program asks CreateZORObject for a class id and gets a small object, unless the
// refusal mask covers that class. Knobs are atomics, while the module directory, log journal and
// cipher Init calls sit in one State under one mutex, because loader threads use them while the
// test thread sets or reads them. What the objects record comes back through the zvbs_ functions,
// which copy text into buffers of the caller.
HRESULT CreateCipherObject(const GUID* classId, void** out);

namespace {

// Atomic and outside State, so the objects can read the knobs from a loader thread without taking
// the mutex.
std::atomic<long> g_missing{0};
std::atomic<long> g_loadDelayMs{0};
std::atomic<bool> g_shortRead{false};
std::atomic<long> g_plainLoads{0};

// Read anew on each call; without the variable the current directory serves as root.
std::string Root() {
    const char* root = std::getenv("ZVBS_ROOT");
    return root != nullptr ? root : ".";
}

// The mutex guards every other member, so each access takes it first.
struct State {
    std::mutex mutex;
    // Kept apart from the text because a null directory and an empty one are different answers.
    bool moduleDirNull = false;
    std::wstring moduleDir;
    // Text and level of each log line, in the order of writing.
    std::vector<std::pair<std::string, long>> lines;
    std::vector<std::string> cipherInits;
};
State& GetState() {
    // Not destroyed at exit, so a thread that still logs while statics are torn down finds a valid
    // mutex and journal.
    static State* state = new State();  // lives as long as the process
    return *state;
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
            // The pointer handed out carries a reference of its own, which the caller has to
            // release.
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
};

// The stand-in cipher, with the arguments of every Init call kept.
class CRecordingCipher : public CObject<CRecordingCipher, ICipher> {
   public:
    // The result isn't checked here; if no inner cipher was made, Init, Transform and Finish
    // answer E_ZV_FAIL.
    CRecordingCipher() { CreateCipherObject(&CLSID_Cipher, reinterpret_cast<void**>(&m_inner)); }
    // Records first and forwards second, so an Init that the inner cipher rejects is in the
    // journal as well.
    HRESULT Init(uint32_t blockBits, const char* key, uint32_t keyLength, uint32_t direction, uint32_t reserved,
                 uint32_t stateBits) override {
        {
            std::ostringstream text;
            // The key text runs to its terminator, or 256 bytes at most, and not to keyLength.
            // Text and stated length are thus independent, and a wrong length shows: a right one
            // gives "256,pel_wu,6,0,0,256".
            text << blockBits << ',' << (key != nullptr ? std::string(key, strnlen(key, 256)) : "(null)") << ','
                 << keyLength << ',' << direction << ',' << reserved << ',' << stateBits;
            State& s = GetState();
            // Held to the end of this block only, so the inner cipher runs without the lock.
            std::lock_guard<std::mutex> lock(s.mutex);
            s.cipherInits.push_back(text.str());
        }
        return m_inner ? m_inner->Init(blockBits, key, keyLength, direction, reserved, stateBits) : E_ZV_FAIL;
    }
    HRESULT Transform(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t* outputLength) override {
        return m_inner ? m_inner->Transform(input, inputLength, output, outputLength) : E_ZV_FAIL;
    }
    HRESULT Finish(uint32_t reserved, uint64_t* length) override {
        return m_inner ? m_inner->Finish(reserved, length) : E_ZV_FAIL;
    }

   private:
    Base::CSmartPtr<ICipher> m_inner;
};

// Malloc-backed, for the program's bundles.
class CMemoryPool : public CObject<CMemoryPool, IMemoryPool> {
public:
    // malloc(0) may return null, which would look like a failed allocation, so an empty request
    // gets one byte.
    void* Alloc(uint64_t size) override { return std::malloc(size == 0 ? 1 : static_cast<size_t>(size)); }
    bool Free(void* p) override {
        if (p == nullptr) return false;
        std::free(p);
        return true;
    }
};

class CBaseUtility : public CObject<CBaseUtility, IBaseUtility> {
   public:
    HRESULT Query(uint32_t command, void*, wchar_t* buffer, uint32_t capacity) override {
        if (command != BASE_UTILITY_QUERY_CONFIG_PATH || buffer == nullptr || capacity == 0) return E_INVALIDARG;
        const std::wstring path = zvsdk::Widen(Root() + "/zvscan.cfg");
        // Capacity counts wide characters including the terminator: a path of 20 needs 21. A path
        // that doesn't fit is refused, not cut.
        if (path.size() >= capacity) return E_INVALIDARG;
        std::wmemcpy(buffer, path.c_str(), path.size() + 1);
        return S_OK;
    }
    const wchar_t* GetText(uint32_t command, void*) override {
        if (command == BASE_UTILITY_MODULE_DIR) {
            State& s = GetState();
            std::lock_guard<std::mutex> lock(s.mutex);
            // Null comes from the flag, not from an empty string, which would be returned as valid
            // text.
            if (s.moduleDirNull) return nullptr;
            // Copied into the object so that the returned pointer survives a later
            // zvbs_set_module_dir. The next GetText on the same object may overwrite it.
            m_text = s.moduleDir;
            return m_text.c_str();
        }
        if (command == BASE_UTILITY_LOG_DIR) {
            m_text = zvsdk::Widen(Root() + "/log");
            return m_text.c_str();
        }
        return nullptr;
    }

   private:
    std::wstring m_text;  // valid while the object lives
};

class CSafeFileLoader : public CObject<CSafeFileLoader, ISafeFileLoader> {
   public:
    bool Load(const wchar_t* path, uint32_t, uint32_t) override {
        // Counted before anything can fail, so null paths and missing files count as loads too.
        ++g_plainLoads;
        // Sleeps on the calling thread with no lock held, so tests can set knobs and read the
        // journal meanwhile.
        if (const long delay = g_loadDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // Emptied before the first failure return, so a failed Load can't leave the previous
        // file's bytes behind.
        m_data.clear();
        if (path == nullptr) return false;
        std::ifstream in(zvsdk::Narrow(path), std::ios::binary);
        if (!in.is_open()) return false;
        std::ostringstream s;
        // An empty file copies nothing, and Load still answers true with a size of 0.
        s << in.rdbuf();
        m_data = s.str();
        return true;
    }
    int32_t Unused4() override { return 0; }
    int32_t Unused5() override { return 0; }
    // Points into the object's own buffer: good until the next Load or the last release.
    const uint8_t* GetData() override { return reinterpret_cast<const uint8_t*>(m_data.data()); }
    uint64_t GetSize() override { return m_data.size(); }

   private:
    std::string m_data;
};

// File object over a plain descriptor; m_fd is -1 whenever nothing is open, and the other methods
// test for that.
class CFile : public CObject<CFile, IBapiFile> {
   public:
    ~CFile() override { Close(0); }
    // The narrowed path is a temporary that lives until Open returns, which is long enough as Open
    // doesn't keep it.
    bool OpenW(const wchar_t* path, const wchar_t*, bool) override {
        return path != nullptr && Open(zvsdk::Narrow(path).c_str(), "rb", false);
    }
    bool Open(const char* path, const char*, bool) override {
        // Reusing the object closes the former file first, or its descriptor would leak. The mode
        // argument is ignored and files open read-only.
        Close(0);
        if (path == nullptr) return false;
        m_fd = ::open(path, O_RDONLY);
        return m_fd >= 0;
    }
    bool IsOpen(int32_t) override { return m_fd >= 0; }
    uint64_t Read(uint8_t* buffer, uint64_t length) override {
        if (m_fd < 0 || buffer == nullptr) return 0;
        // Asked for 100 bytes, it reads 99. The length test keeps 0 from wrapping round to a huge
        // unsigned count.
        if (g_shortRead.load() && length > 0) --length;
        uint64_t done = 0;
        while (done < length) {
            const ssize_t n = ::read(m_fd, buffer + done, static_cast<size_t>(length - done));
            // Zero is the end of the file and a negative result an error; both end the loop, and
            // the bytes read so far are returned.
            if (n <= 0) break;
            done += static_cast<uint64_t>(n);
        }
        return done;
    }
    uint64_t Write(const uint8_t*, uint64_t) override { return 0; }
    void Close(int32_t) override {
        if (m_fd >= 0) ::close(m_fd);
        // Marked closed, so a second Close, as from the destructor, does nothing.
        m_fd = -1;
    }
    int32_t Unused9() override { return 0; }
    int32_t Unused10() override { return 0; }
    int64_t GetSize() override {
        struct stat st {};
        // -1 stands for not open or a failed fstat, which keeps it apart from the 0 of an empty
        // file.
        return m_fd >= 0 && fstat(m_fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    // whence goes to lseek unchanged, so callers pass the system's SEEK_ values.
    int64_t Seek(uint64_t offset, int32_t whence) override {
        return m_fd >= 0 ? static_cast<int64_t>(lseek(m_fd, static_cast<off_t>(offset), whence)) : -1;
    }

   private:
    int m_fd = -1;
};

class CPathService : public CObject<CPathService, IPathService> {
   public:
    const wchar_t* GetModulePath(const wchar_t* moduleId) override {
        // The result must outlive the local path string, so the text is kept in a cache that is
        // shared by all instances and not freed.
        static zvsdk::WidePathCache* cache = new zvsdk::WidePathCache();
        // modules.ini is consulted on each call; an id without a path gives null.
        const std::string path = zvsdk::ModulesIni(Root()).FullPath(zvsdk::Narrow(moduleId));
        return path.empty() ? nullptr : cache->Intern(path);
    }
};

class CLogService : public CObject<CLogService, ILogService> {
   public:
    HRESULT Register(const wchar_t*, int32_t) override { return S_OK; }
    int32_t Unused4() override { return 0; }
    HRESULT SetLevel(int32_t) override { return S_OK; }
    HRESULT Configure(LogServiceOptions*) override { return S_OK; }
    // Called from loader threads as well as the test thread, hence the lock. SetLevel and
    // Configure have no effect, so lines of every level are kept.
    int32_t Write(const wchar_t* text, uint32_t level) override {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.lines.emplace_back(zvsdk::Narrow(text), static_cast<long>(level));
        return 0;
    }
};

template <class T>
HRESULT Make(long bit, const GUID* classId, void** out) {
    // The mask is tested bit by bit: a value of 6 refuses the base utility (2) and the path
    // service (4). A class made with bit 0 can't be refused, since anything & 0 is 0.
    if (g_missing.load() & bit) return E_NOINTERFACE;
    return zvsdk::MakeAndQuery<T>(classId, out);
}

}  // namespace

// The module's entry point. Class ids it doesn't know get E_NOINTERFACE, the same answer as a
// refused class, so callers can't tell the two apart.
ZVSDK_EXPORT HRESULT CreateZORObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_INVALIDARG;
    const GUID& id = *classId;
    if (IsEqualGUID(id, CLSID_Cipher)) {
        if (g_missing.load() & 1) return E_NOINTERFACE;
        // Hands out the recording wrapper, not the bare cipher; otherwise zvbs_cipher_init would
        // have nothing to report.
        return zvsdk::MakeAndQuery<CRecordingCipher>(classId, out);
    }
    if (IsEqualGUID(id, CLSID_BaseUtility)) return Make<CBaseUtility>(2, classId, out);
    if (IsEqualGUID(id, CLSID_PathService)) return Make<CPathService>(4, classId, out);
    if (IsEqualGUID(id, CLSID_SafeFileLoader)) return Make<CSafeFileLoader>(8, classId, out);
    if (IsEqualGUID(id, CLSID_BapiFile)) return Make<CFile>(16, classId, out);
    // Log service and memory pool pass bit 0, so they stay available whatever the mask says.
    if (IsEqualGUID(id, CLSID_LogService)) return Make<CLogService>(0, classId, out);
    if (IsEqualGUID(id, CLSID_MemoryPool)) return Make<CMemoryPool>(0, classId, out);
    return E_NOINTERFACE;
}

ZVSDK_EXPORT long zvbs_control(const char* key, long value) {
    if (key == nullptr) return -1;
    const std::string k = key;
    // Setting a knob returns its former value, so a test can restore it; "plain_loads" only reads
    // and ignores the value.
    if (k == "missing") return g_missing.exchange(value);
    if (k == "load_delay_ms") return g_loadDelayMs.exchange(value);
    if (k == "short_read") return g_shortRead.exchange(value != 0);
    if (k == "plain_loads") return g_plainLoads.load();
    // The module directory is left as it is, so a test can reset in mid-run and still find its
    // lists.
    if (k == "reset") {
        g_missing = 0;
        g_loadDelayMs = 0;
        g_shortRead = false;
        g_plainLoads = 0;
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.lines.clear();
        s.cipherInits.clear();
        return 0;
    }
    return -1;
}

ZVSDK_EXPORT void zvbs_set_module_dir(const char* dir) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Flag and text change under one lock, so GetText can't see the new one with the old other.
    s.moduleDirNull = dir == nullptr;
    s.moduleDir = dir != nullptr ? zvsdk::Widen(dir) : std::wstring();
}

ZVSDK_EXPORT long zvbs_log_count() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<long>(s.lines.size());
}

// Returns the line's level, or -1 for a bad index or buffer. The copy is made under the lock,
// since a new line may move the stored strings.
ZVSDK_EXPORT long zvbs_log_line(long index, char* buffer, long capacity) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (index < 0 || static_cast<size_t>(index) >= s.lines.size() || buffer == nullptr || capacity <= 0) return -1;
    const std::string& text = s.lines[static_cast<size_t>(index)].first;
    // Cuts long text to leave room for the terminator: a capacity of 10 takes at most 9 bytes.
    const size_t n = text.size() < static_cast<size_t>(capacity - 1) ? text.size() : static_cast<size_t>(capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return s.lines[static_cast<size_t>(index)].second;
}

// Clears the log lines alone; knobs, counts and recorded Init calls stay.
ZVSDK_EXPORT void zvbs_log_clear() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lines.clear();
}

// The count is returned even when nothing was copied, so a caller can pass a null buffer to learn
// how many entries there are and then fetch them one by one.
ZVSDK_EXPORT long zvbs_cipher_init(long index, char* buffer, long capacity) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (index >= 0 && static_cast<size_t>(index) < s.cipherInits.size() && buffer != nullptr && capacity > 0) {
        const std::string& text = s.cipherInits[static_cast<size_t>(index)];
        const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<long>(s.cipherInits.size());
}
