// Stand-in for libzorbase.so: the module loader, the path service, the
// utility service (code pages 65001 and 936 through iconv, sleep) and two
// objects that are only made and held. Module ids are answered from
// modules.ini beside this library.
//
// Test control: zvsdk_zorbase_control(key, value)
//   "fail_class"        bit mask of classes CreateZORObject refuses:
//                       1 module loader, 2 second object, 4 path service,
//                       8 fifth object, 16 utils (also read once from the
//                       environment variable ZVSDK_ZORBASE_FAIL_CLASS)
//   "created"           number of objects made so far (read only)
//   "execute_calls"     number of IUtils::Execute calls (read only)
//   "no_terminator"     1: conversions write no terminating NUL
//   "sleep_fails"       1: the sleep command reports that it did not sleep
//   "reset"             clears the counters
#include <iconv.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ISiblingLibs.h"
#include "common/SdkCommon.h"

namespace {

std::atomic<long> g_failClass{-1};
std::atomic<long> g_created{0};
std::atomic<long> g_executeCalls{0};
std::atomic<bool> g_noTerminator{false};
std::atomic<bool> g_sleepFails{false};

long FailMask() { return zvsdk::EnvKnob(g_failClass, "ZVSDK_ZORBASE_FAIL_CLASS"); }

const zvsdk::ModulesIni& Modules() {
    static const zvsdk::ModulesIni ini(zvsdk::DirectoryOf(reinterpret_cast<const void*>(&Modules)));
    return ini;
}

zvsdk::WidePathCache& Paths() {
    static zvsdk::WidePathCache cache;
    return cache;
}

class CModuleLoader : public Base::CZORObjectImpl<CModuleLoader, Base::empty_locker, Base::default_object_creator<CModuleLoader>>,
                      public IModuleLoader {
public:
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (IsEqualGUID(*iid, CLSID_ModuleLoader) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<IModuleLoader*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // Modules stay loaded for the life of the process.
    void* LoadModule(const wchar_t* moduleId) override {
        const std::string path = Modules().FullPath(zvsdk::Narrow(moduleId));
        if (path.empty()) return nullptr;
        return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
};

class CPathService : public Base::CZORObjectImpl<CPathService, Base::empty_locker, Base::default_object_creator<CPathService>>,
                     public IPathService {
public:
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (IsEqualGUID(*iid, CLSID_PathService) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<IPathService*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    const wchar_t* GetModulePath(const wchar_t* moduleId) override {
        const std::string path = Modules().FullPath(zvsdk::Narrow(moduleId));
        return path.empty() ? nullptr : Paths().Intern(path);
    }
};

// Joins UTF-16 surrogate pairs held in 32-bit units into code points.
std::vector<uint32_t> CodePoints(const wchar_t* text, int32_t length) {
    std::vector<uint32_t> points;
    points.reserve(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
        uint32_t u = static_cast<uint32_t>(text[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length) {
            const uint32_t v = static_cast<uint32_t>(text[i + 1]);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
                ++i;
            }
        }
        if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) u = '?';
        points.push_back(u);
    }
    return points;
}

// Descriptors of one conversion, kept for the next call: opening one takes
// glibc's converter-table lock, which every converting thread would
// otherwise wait on. The kept descriptors are spread over stripes, each
// thread taking from and giving back to its own, so that threads converting
// at once seldom share a lock. At most one descriptor per thread converting
// at once is kept; all are closed when the library is unloaded.
class CIconvPool {
public:
    CIconvPool(const char* to, const char* from) : m_to(to), m_from(from) {}
    ~CIconvPool() {
        for (Stripe& stripe : m_stripes) {
            for (iconv_t cd : stripe.free) iconv_close(cd);
        }
    }
    CIconvPool(const CIconvPool&) = delete;
    CIconvPool& operator=(const CIconvPool&) = delete;

    // A descriptor in its initial state, or (iconv_t)-1.
    iconv_t Take() {
        Stripe& stripe = m_stripes[ThreadStripe()];
        iconv_t cd = reinterpret_cast<iconv_t>(-1);
        {
            std::lock_guard<std::mutex> lock(stripe.mutex);
            if (!stripe.free.empty()) {
                cd = stripe.free.back();
                stripe.free.pop_back();
            }
        }
        if (cd == reinterpret_cast<iconv_t>(-1)) return iconv_open(m_to, m_from);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // no state of an earlier conversion
        return cd;
    }
    void Give(iconv_t cd) {
        Stripe& stripe = m_stripes[ThreadStripe()];
        try {
            std::lock_guard<std::mutex> lock(stripe.mutex);
            stripe.free.push_back(cd);
            return;
        } catch (...) {
        }
        iconv_close(cd);
    }

private:
    static constexpr unsigned kStripes = 16;
    struct alignas(64) Stripe {
        std::mutex mutex;
        std::vector<iconv_t> free;
    };
    // Threads are given stripes in turn at their first conversion.
    static unsigned ThreadStripe() {
        static std::atomic<unsigned> s_next{0};
        thread_local const unsigned t_stripe = s_next.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return t_stripe;
    }

    const char* m_to;
    const char* m_from;
    Stripe m_stripes[kStripes];
};

CIconvPool g_utf32ToUtf8("UTF-8", "UTF-32LE");
CIconvPool g_utf32ToGbk("GBK", "UTF-32LE");
CIconvPool g_utf8ToUtf32("UTF-32LE", "UTF-8");
CIconvPool g_gbkToUtf32("UTF-32LE", "GBK");

// The pools of the code page to and from UTF-32LE; null for other pages.
CIconvPool* FromUtf32Pool(int32_t codePage) {
    if (codePage == 65001) return &g_utf32ToUtf8;
    if (codePage == 936) return &g_utf32ToGbk;
    return nullptr;
}

CIconvPool* ToUtf32Pool(int32_t codePage) {
    if (codePage == 65001) return &g_utf8ToUtf32;
    if (codePage == 936) return &g_gbkToUtf32;
    return nullptr;
}

// Converts with iconv; a character or byte that cannot be converted is
// replaced (by '?' or U+FFFD) and the conversion goes on.
size_t Convert(CIconvPool& pool, const char* in, size_t inBytes, char* out, size_t outBytes, const char* replacement,
               size_t replacementBytes, size_t inUnit) {
    iconv_t cd = pool.Take();
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    char* inPtr = const_cast<char*>(in);
    char* outPtr = out;
    size_t inLeft = inBytes;
    size_t outLeft = outBytes;
    while (inLeft > 0) {
        if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) break;
        // EILSEQ or EINVAL: skip one unit and put in the replacement.
        const size_t skip = inLeft < inUnit ? inLeft : inUnit;
        inPtr += skip;
        inLeft -= skip;
        if (outLeft < replacementBytes) break;
        std::memcpy(outPtr, replacement, replacementBytes);
        outPtr += replacementBytes;
        outLeft -= replacementBytes;
    }
    pool.Give(cd);
    return outBytes - outLeft;
}

int32_t WideToCodePage(CodePageRequest* r) {
    CIconvPool* pool = FromUtf32Pool(r->codePage);
    if (pool == nullptr || r->source == nullptr || r->destination == nullptr || r->capacity <= 0 || r->sourceLength < 0)
        return -1;
    const std::vector<uint32_t> points = CodePoints(static_cast<const wchar_t*>(r->source), r->sourceLength);
    const bool terminate = !g_noTerminator.load();
    const size_t room = static_cast<size_t>(r->capacity) - (terminate ? 1 : 0);
    char* dst = static_cast<char*>(r->destination);
    const size_t n =
        Convert(*pool, reinterpret_cast<const char*>(points.data()), points.size() * 4, dst, room, "?", 1, 4);
    if (terminate) dst[n] = '\0';
    r->written = static_cast<int32_t>(n);
    return 0;
}

int32_t CodePageToWide(CodePageRequest* r) {
    CIconvPool* pool = ToUtf32Pool(r->codePage);
    if (pool == nullptr || r->source == nullptr || r->destination == nullptr || r->capacity <= 0 || r->sourceLength < 0)
        return -1;
    const bool terminate = !g_noTerminator.load();
    const size_t room = static_cast<size_t>(r->capacity) - (terminate ? 1 : 0);
    std::vector<uint32_t> points(room + 1);
    const uint32_t replacement = 0xFFFD;
    const size_t bytes =
        Convert(*pool, static_cast<const char*>(r->source), static_cast<size_t>(r->sourceLength),
                reinterpret_cast<char*>(points.data()), room * 4, reinterpret_cast<const char*>(&replacement), 4, 1);
    const size_t n = bytes / 4;
    wchar_t* dst = static_cast<wchar_t*>(r->destination);
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<wchar_t>(points[i]);
    if (terminate) dst[n] = 0;
    r->written = static_cast<int32_t>(n);
    return 0;
}

class CUtils : public Base::CZORObjectImpl<CUtils, Base::empty_locker, Base::default_object_creator<CUtils>>,
               public IUtils {
public:
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (IsEqualGUID(*iid, CLSID_Utils) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<IUtils*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    int32_t Execute(uint32_t command, void* block) override {
        ++g_executeCalls;
        if (block == nullptr) return -1;
        switch (command) {
            case UTILS_CMD_WIDE_TO_CODEPAGE:
                return WideToCodePage(static_cast<CodePageRequest*>(block));
            case UTILS_CMD_CODEPAGE_TO_WIDE:
                return CodePageToWide(static_cast<CodePageRequest*>(block));
            case UTILS_CMD_SLEEP: {
                auto* r = static_cast<SleepRequest*>(block);
                if (g_sleepFails.load()) return -1;
                timespec ts{static_cast<time_t>(r->milliseconds / 1000),
                            static_cast<long>((r->milliseconds % 1000) * 1000000)};
                while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
                }
                r->done = 1;
                return 0;
            }
            default:
                return -1;
        }
    }
};

}  // namespace

ZVSDK_EXPORT HRESULT CreateZORObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_INVALIDARG;
    const long fail = FailMask();
    HRESULT hr = E_NOINTERFACE;
    if (IsEqualGUID(*classId, CLSID_ModuleLoader)) {
        if (!(fail & 1)) hr = zvsdk::MakeAndQuery<CModuleLoader>(classId, out);
    } else if (IsEqualGUID(*classId, CLSID_ZorbaseObject2)) {
        if (!(fail & 2)) hr = zvsdk::MakeAndQuery<zvsdk::CHeldObject>(classId, out, *classId);
    } else if (IsEqualGUID(*classId, CLSID_PathService)) {
        if (!(fail & 4)) hr = zvsdk::MakeAndQuery<CPathService>(classId, out);
    } else if (IsEqualGUID(*classId, CLSID_ZorbaseObject5)) {
        if (!(fail & 8)) hr = zvsdk::MakeAndQuery<zvsdk::CHeldObject>(classId, out, *classId);
    } else if (IsEqualGUID(*classId, CLSID_Utils)) {
        if (!(fail & 16)) hr = zvsdk::MakeAndQuery<CUtils>(classId, out);
    }
    if (SUCCEEDED(hr)) ++g_created;
    return hr;
}

ZVSDK_EXPORT long zvsdk_zorbase_control(const char* key, long value) {
    if (key == nullptr) return -1;
    const std::string k = key;
    if (k == "fail_class") {
        FailMask();
        return g_failClass.exchange(value);
    }
    if (k == "created") return g_created.load();
    if (k == "execute_calls") return g_executeCalls.load();
    if (k == "no_terminator") return g_noTerminator.exchange(value != 0);
    if (k == "sleep_fails") return g_sleepFails.exchange(value != 0);
    if (k == "reset") {
        g_created = 0;
        g_executeCalls = 0;
        return 0;
    }
    return -1;
}
