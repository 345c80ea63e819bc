// The process-wide owner of the scanning engine.
#include "YAKLoader.h"

#include <dlfcn.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <new>
#include <vector>

#include "ISiblingLibs.h"
#include "foundation/Logging.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ModuleServices.h"
#include "foundation/ZvText.h"
#include "scandata/StreamByBapi.h"

namespace {

// Says where SetConfig keeps an option in m_config. None means that no field holds it, so the
// option can reach an engine just through the second interface; without that interface it is
// refused.
enum class Kept { None, ScanLevels, ScanFiles, MaxPackageSize, MaxPdfSize, Byte };

// Ties the host's text key to the engine's option number, the value type sent with it and the
// place in m_config. byteField is read when kept is Byte and is null in the other rows, so a new
// Byte row must name a field.
struct OptionRow {
    const wchar_t* key;
    uint32_t number;
    uint32_t type;
    Kept kept;
    uint8_t YAKEngineConfig::*byteField;
};

// SetConfig and SendPendingOptions both look keys up here. A key that is missing from the table is
// rejected before its value is parsed.
const OptionRow kOptionTable[] = {
    {L"yak_scanlevels", YAK_OPT_SCANLEVELS, YAK_VT_INT, Kept::ScanLevels, nullptr},
    {L"yak_scanfiles", YAK_OPT_SCANFILES, YAK_VT_INT, Kept::ScanFiles, nullptr},
    {L"yak_maxpackagesize", YAK_OPT_MAXPACKAGESIZE, YAK_VT_UI8, Kept::MaxPackageSize, nullptr},
    {L"yak_useemulatorpe", YAK_OPT_USEEMULATORPE, YAK_VT_BOOL, Kept::Byte, &YAKEngineConfig::useEmulatorPe},
    {L"yak_useemulatorscript", YAK_OPT_USEEMULATORSCRIPT, YAK_VT_BOOL, Kept::Byte, &YAKEngineConfig::useEmulatorScript},
    {L"yak_unpack", YAK_OPT_UNPACK, YAK_VT_BOOL, Kept::Byte, &YAKEngineConfig::unpack},
    {L"yak_scanmacro", YAK_OPT_SCANMACRO, YAK_VT_BOOL, Kept::Byte, &YAKEngineConfig::scanMacro},
    {L"yak_scanexploit", YAK_OPT_SCANEXPLOIT, YAK_VT_BOOL, Kept::Byte, &YAKEngineConfig::scanExploit},
    {L"yak_scanscript", YAK_OPT_SCANSCRIPT, YAK_VT_BOOL, Kept::Byte, &YAKEngineConfig::scanScript},
    {L"yak_pe_record_pua", YAK_OPT_PE_RECORD_PUA, YAK_VT_BOOL, Kept::None, nullptr},
    {L"yak_pe_heuristic", YAK_OPT_PE_HEURISTIC, YAK_VT_BOOL, Kept::None, nullptr},
    {L"yak_pe_dll_sildloading", YAK_OPT_PE_DLL_SIDELOADING, YAK_VT_BOOL, Kept::None, nullptr},
    {L"yak_mpscan", YAK_OPT_MPSCAN, YAK_VT_BOOL, Kept::None, nullptr},
    {L"yak_maxpdfsize", YAK_OPT_MAXPDFSIZE, YAK_VT_UI4, Kept::MaxPdfSize, nullptr},
};

// Walks the table and returns the first row that CompareWStrI calls equal. The pointer refers to a
// static row, so callers may keep it. Null means an unknown key.
const OptionRow* FindOption(const wchar_t* key) {
    for (const OptionRow& row : kOptionTable) {
        if (CompareWStrI(row.key, key) == 0) return &row;
    }
    return nullptr;
}


// Writes the number into the value bytes in the width its type calls for. For the number 5,
// YAK_VT_BOOL stores the single byte 1, while YAK_VT_UI8 copies eight bytes holding 5. The
// assignment of a new value first means that nothing from an earlier use of *v remains.
void SetValue(YAKEngineOptionValue* v, uint32_t type, uint64_t value) {
    *v = YAKEngineOptionValue();
    v->type = type;
    switch (type) {
        case YAK_VT_BOOL:
            v->value[0] = value != 0 ? 1 : 0;
            break;
        case YAK_VT_UI8:
            std::memcpy(v->value, &value, sizeof(value));
            break;
        default: {
            // The remaining types carry 32 bits, so the upper half is dropped: 4294967297 is
            // stored as 1.
            const uint32_t low = static_cast<uint32_t>(value);
            std::memcpy(v->value, &low, sizeof(low));
            break;
        }
    }
}

// Logs "[label] span:<ms>ms" at DEBUG when it goes out of scope.
class ScopedSpanLog {
public:
    // Whether to log is decided once here, after LoadConfig, and the destructor follows that
    // decision. The label is kept as a bare pointer, so it must outlive the object; the callers
    // pass string literals.
    explicit ScopedSpanLog(const wchar_t* label) : m_label(label) {
        CLogStreamDebug::LoadConfig();
        m_enabled = CLogStreamDebug::Enabled();
        if (m_enabled) m_start = std::chrono::steady_clock::now();
    }
    ~ScopedSpanLog() {
        // When logging was off at construction, m_start was not set, so no span can be computed.
        if (!m_enabled) return;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
        ZV_LOG_DEBUG << L"[" << m_label << L"] span:" << static_cast<long long>(ms.count()) << L"ms";
    }
    // A copy would log the same span a second time when it is destroyed.
    ScopedSpanLog(const ScopedSpanLog&) = delete;
    ScopedSpanLog& operator=(const ScopedSpanLog&) = delete;

private:
    const wchar_t* m_label;
    bool m_enabled = false;
    std::chrono::steady_clock::time_point m_start;
};

// The parent directory of a module path, through the locale's narrow form;
// empty when it cannot be had.
std::wstring ParentDirectory(const wchar_t* path) {
    try {
        // boost::filesystem can throw here, as can the string allocations. The catch turns this
        // into an empty string, so callers have one failure value to test. For /opt/a/lib.so the
        // result is /opt/a.
        const std::string narrow = WideToLocalNarrow(path);
        return boost::filesystem::path(boost::filesystem::path(narrow).parent_path().string()).wstring();
    } catch (...) {
        return std::wstring();
    }
}

// Returns false when there is no path service or it has no path for the module. A path whose
// parent cannot be worked out still gives true with *out empty, which the caller has to notice
// itself.
bool ModuleDirectory(IPathService* paths, const wchar_t* moduleId, std::wstring* out) {
    const wchar_t* path = paths != nullptr ? paths->GetModulePath(moduleId) : nullptr;
    if (path == nullptr) {
        ZV_LOG_ERROR << L"获取模块 " << moduleId << L" 路径失败" << L"]";
        return false;
    }
    *out = ParentDirectory(path);
    return true;
}

void LogOptionRefused(const std::wstring& key) { ZV_LOG_ERROR << L"YAK引擎 SetConfig 动态修改引擎配置失败, " << key; }

}  // namespace

// The other interface pointers go before m_engine, the object that the engine interfaces were
// queried from.
CYAKLoader::~CYAKLoader() {
    m_avutils = nullptr;
    m_processEngine = nullptr;
    m_engine2 = nullptr;
    m_engine = nullptr;
}

// The first successful call does the real work; later ones just add a user. After two calls
// m_users is 2, so the first Release lowers it to 1 and the second takes the engine down.
bool CYAKLoader::Load() {
    try {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_loaded.load()) {
            ++m_users;
            return true;
        }
        // A failed load leaves m_loaded false and m_users unchanged, so a later call starts the
        // work again.
        if (!LoadLocked()) return false;
        // Stored after LoadLocked has filled the engine pointers. Requests do not take m_mutex, so
        // a request that reads true here must find those pointers complete.
        m_loaded.store(true);
        m_users = 1;
        return true;
    } catch (...) {
        return false;
    }
}

// Runs with m_mutex held by Load. The order is module paths, library, engine object, optional
// second interface, engine initialisation, host options, helper object. From the moment the
// library is open, each failing exit goes through FailLoad.
bool CYAKLoader::LoadLocked() {
    CPublicHelper* helper = CPublicHelper::Instance();
    if (helper->Initial(nullptr) != 0) return false;

    Base::CSmartPtr<IPathService> paths = CModuleObjectCreator(L"module.base").CreateObject<IPathService>();
    if (!ModuleDirectory(paths.Get(), L"module.zyak.libengine", &m_engineDir)) return false;
    // paths is not null here: ModuleDirectory has already returned false for a null service.
    const std::wstring enginePath = paths->GetModulePath(L"module.zyak.libengine");
    if (!ModuleDirectory(paths.Get(), L"module.zyak.defbase", &m_defDir)) return false;

    m_library = helper->BaseLoadLibrary(enginePath.c_str());
    if (m_library == nullptr) {
        ZV_LOG_ERROR << L"m_hModLoader.BaseLoadLibrary 加载模块失败, 文件路径=[" << enginePath << L"]";
        return false;
    }
    // The factory is looked up by its plain exported name, and the cast is unchecked, so
    // PFN_CreateEngineObject must match the signature in the library.
    auto create = reinterpret_cast<PFN_CreateEngineObject>(helper->BaseGetProcAddress(m_library, "CreateEngineObject"));
    if (create == nullptr) {
        ZV_LOG_ERROR << L"YAK引擎查找导出函数 CreateEngineObject 失败";
        FailLoad();
        return false;
    }
    // Both the return code and the pointer are tested, since a code of 1 with no object would
    // leave nothing to call.
    if (create(&m_engine) != 1 || !m_engine) {
        ZV_LOG_ERROR << L"YAK引擎 CreateEngineObject 创建对象失败";
        FailLoad();
        return false;
    }
    // Failure is not fatal. m_engine2 stays null, and the rest of the class tests it to choose
    // between the two interfaces.
    if (m_engine->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(&m_engine2)) != 1) {
        ZV_LOG_ERROR << L"YAK QueryInterface 引擎2 对象失败, 将沿用老接口";
    }

    const std::string engineDir = WideToGbk(m_engineDir.c_str());
    const std::string defDir = WideToGbk(m_defDir.c_str());
    // The engine takes narrow paths, and an empty one counts as a failed conversion, so the engine
    // is not started without a directory.
    if (engineDir.empty() || defDir.empty()) {
        ZV_LOG_ERROR << L"YAK引擎目录转换失败，EnginePath=[" << m_engineDir << L"], DefPath=[" << m_defDir << L"]";
        FailLoad();
        return false;
    }

    // The two interfaces start differently. Init2 takes both directories and gets its options
    // afterwards one at a time, while Init takes the engine directory and the whole of m_config.
    if (m_engine2) {
        if (m_engine2->Init2(engineDir.c_str(), defDir.c_str()) != 1) {
            ZV_LOG_ERROR << L"YAK引擎 Init2 初始化失败，EnginePath=[" << m_engineDir << L"]";
            FailLoad();
            return false;
        }
        // Also optional. Without this interface the engine still loads, and Run answers 0 to both
        // kinds of process request.
        if (m_engine2->QueryInterface(IID_YAKProcessEngine, reinterpret_cast<void**>(&m_processEngine)) != 1) {
            ZV_LOG_ERROR << L"yak queryinterface processengine failed";
        }
        // Sent after Init2 has succeeded and ahead of the host's own options.
        YAKEngineOptionValue ready;
        SetValue(&ready, YAK_VT_BOOL, 1);
        m_engine2->SetConfig(YAK_OPT_LOADER_READY, &ready);
        SendPendingOptions();
    } else {
        if (m_engine->Init(engineDir.c_str(), &m_config) != 1) {
            ZV_LOG_ERROR << L"YAK引擎 Init 初始化失败，EnginePath=[" << m_engineDir << L"]";
            FailLoad();
            return false;
        }
        SendPendingOptions();
    }

    // The result is not checked, so m_avutils may be null after a successful load.
    // InitHighThreatRule tests for that, and so do the scan instances.
    LoadAVUtilsObject(m_avutils);
    return true;
}

// Undoes a load that broke off after the library was opened, so m_library is not null here.
// m_avutils needs no reset, because LoadLocked fills it after its last failing exit.
void CYAKLoader::FailLoad() {
    // The engine's objects go before the library that made them.
    m_processEngine = nullptr;
    m_engine2 = nullptr;
    m_engine = nullptr;
    CPublicHelper::Instance()->BaseFreeLibrary(m_library);
    m_library = nullptr;
}

// With the second interface, every option the host set goes to the engine one
// by one (the engine keeps its own defaults for the rest). Without it, Init
// has carried the kept fields; the options that no field keeps cannot reach
// the engine and are reported as refused.
void CYAKLoader::SendPendingOptions() {
    // The map holds one entry per option number and is walked in ascending order, not in the order
    // the host set them. Entries stay in place, so a load after a full Release sends them again.
    for (auto& entry : m_hostOptions) {
        const OptionRow* row = FindOption(entry.second.key.c_str());
        if (m_engine2) {
            if (m_engine2->SetConfig(entry.first, &entry.second.value) != 1) LogOptionRefused(entry.second.key);
        } else if (row != nullptr && row->kept == Kept::None) {
            LogOptionRefused(entry.second.key);
        }
    }
}

bool CYAKLoader::SetConfig(const wchar_t* key, const wchar_t* value) {
    try {
        if (key == nullptr || value == nullptr) return false;
        std::lock_guard<std::mutex> guard(m_mutex);
        ZV_LOG_INFO << L"[ZYAKEngine] 设置: Key[ " << key << L"], value=> " << value;
        const OptionRow* row = FindOption(key);
        if (row == nullptr) return false;
        uint64_t number = 0;
        if (!TryWStrToUInt64(value, &number)) {
            ZV_LOG_ERROR << L"[ZYAKEngine] 设置值不是数字: Key[ " << key << L"], value=> " << value;
            return false;
        }
        switch (row->kept) {
            case Kept::ScanLevels:
                m_config.scanLevels = static_cast<uint32_t>(number);
                break;
            case Kept::ScanFiles:
                m_config.scanFiles = static_cast<uint32_t>(number);
                break;
            case Kept::MaxPackageSize:
                m_config.maxPackageSize = number;
                m_maxPackageSize.store(number, std::memory_order_relaxed);
                break;
            case Kept::MaxPdfSize:
                m_config.maxPdfSize = static_cast<uint32_t>(number);
                break;
            case Kept::Byte:
                m_config.*(row->byteField) = number != 0 ? 1 : 0;
                break;
            case Kept::None:
                break;
        }
        PendingOption option{row->key, YAKEngineOptionValue()};
        SetValue(&option.value, row->type, number);
        m_hostOptions[row->number] = option;

        if (!m_loaded.load()) return true;
        if (m_engine2) {
            if (m_engine2->SetConfig(row->number, &option.value) != 1) LogOptionRefused(key);
            return true;
        }
        if (row->kept == Kept::None) {
            LogOptionRefused(key);
            return false;
        }
        if (m_engine->ModifyConfig(&m_config) != 1) {
            ZV_LOG_ERROR << L"YAK引擎 ModifyConfig 动态修改引擎配置失败";
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool CYAKLoader::HasHostOption(const wchar_t* key) {
    try {
        std::lock_guard<std::mutex> guard(m_mutex);
        const OptionRow* row = key != nullptr ? FindOption(key) : nullptr;
        return row != nullptr && m_hostOptions.count(row->number) != 0;
    } catch (...) {
        return false;
    }
}

// Loads the rule file into the helper object, then reads its yak_settings text and switches on the
// engine options listed there. It needs m_avutils, so it has an effect only after a Load that
// obtained it.
void CYAKLoader::InitHighThreatRule(const wchar_t* ruleFile) {
    try {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_avutils) {
            ZV_LOG_ERROR << L"高威胁接口创建失败";
            return;
        }
        // The low byte alone carries the answer; the mask keeps the upper bits out of the
        // comparison.
        if ((m_avutils->InitRule(ruleFile) & 0xFF) != 1) {
            ZV_LOG_ERROR << L"初始化HighThreatRule失败";
            return;
        }
        uint32_t length = 0;
        // Called with a null buffer to learn the length, then again with a buffer that has one
        // extra element for the terminator.
        m_avutils->GetSetting(L"yak_settings", nullptr, &length);
        std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, 0);
        m_avutils->GetSetting(L"yak_settings", buffer.data(), &length);
        // Ends the text whatever the second call wrote, as SplitWStr needs a terminated string.
        buffer.back() = 0;
        if (!m_engine2) return;
        for (const std::wstring& part : SplitWStr(buffer.data(), L',')) {
            // An empty part starts as not numeric, so doubled or trailing commas are skipped. From
            // "12,,x7,30" just 12 and 30 are used.
            bool digits = !part.empty();
            for (wchar_t c : part) digits = digits && c >= L'0' && c <= L'9';
            uint64_t n = 0;
            // Values above INT32_MAX are dropped because the number is sent as YAK_VT_INT.
            if (!digits || !TryWStrToUInt64(part.c_str(), &n) || n > INT32_MAX) continue;
            YAKEngineOptionValue value;
            SetValue(&value, YAK_VT_INT, n);
            // The number serves as both option and value: the part 12 sends option 12 with the
            // value 12.
            if (m_engine2->SetConfig(static_cast<uint32_t>(n), &value) != 1) {
                ZV_LOG_ERROR << L"yak 动态设置配置失败[" << n << L"],value[" << n << L"]";
            }
        }
    } catch (...) {
        // The rule set-up reports nothing to Initialize.
    }
}

uint8_t CYAKLoader::Dispatch(YAKScanRequest* request) {
    if (request == nullptr) return 0;
    // Counted before m_unloading is read, while the unloader sets the flag before it reads the
    // count. One of the two must therefore see the other. With the order reversed, a request could
    // pass the test, the unloader could still read 0, and the definitions would go while the scan
    // ran.
    m_active.fetch_add(1);
    if (m_unloading.load()) {
        ZV_LOG_ERROR << L"yak病毒库卸载中，不能进行扫描";
        m_active.fetch_sub(1);
        return 0;
    }
    uint8_t result = 0;
    // Whatever is thrown ends here, so the decrement below is reached. A lost decrement would keep
    // WaitForRequests looping for good.
    try {
        result = Run(request);
    } catch (...) {
        result = 0;
    }
    m_active.fetch_sub(1);
    return result;
}

// Chooses the engine call by request kind and prefers the second interface where it exists.
// m_loaded is read before the pointers, matching the order in which Load publishes them.
uint8_t CYAKLoader::Run(YAKScanRequest* r) {
    const bool loaded = m_loaded.load();
    IYAKEngine* engine = m_engine.Get();
    IYAKEngine2* engine2 = m_engine2.Get();
    switch (r->kind) {
        case YAK_REQ_FILE:
            // ScanFileW makes its own m_loaded test, after it has opened the stream.
            return ScanFileW(r->path, r->callback, r->streamMode);
        case YAK_REQ_MEMORY:
            if (!loaded) return 0;
            if (engine2 != nullptr)
                return engine2->ScanMemory(r->memoryContext, r->memoryBuffer, r->memorySize, r->callback);
            return engine != nullptr ? engine->ScanMemory(r->memoryContext, r->memoryBuffer, r->memorySize, r->callback)
                                     : 0;
        case YAK_REQ_STREAM:
            if (!loaded) return 0;
            if (engine2 != nullptr) return engine2->ScanStream2(r->stream, r->callback);
            return engine != nullptr ? engine->ScanStream(r->stream, r->callback) : 0;
        case YAK_REQ_TYPED: {
            // This kind exists just on the second interface, and the callback is required because
            // the detection is reported from here and not by the engine.
            if (!loaded || engine2 == nullptr || r->callback == nullptr) return 0;
            char name[128];
            std::memset(name, 0, sizeof(name));
            uint32_t a = 0;
            int32_t b = 0;
            // Nonzero means a detection. Both outcomes return 1, so a clean file counts as a
            // finished scan and the callback alone tells them apart.
            if (engine2->ScanTyped(r->stream, r->fileType, name, sizeof(name), &a, &b) != 0) {
                name[sizeof(name) - 1] = 0;  // the engine may fill the whole buffer
                r->callback->OnVirusFound(r->stream, r->fileType, name, a, b);
            }
            return 1;
        }
        case YAK_REQ_PROCESS_MODULES: {
            IYAKProcessEngine* process = m_processEngine.Get();
            if (process == nullptr || r->stream == nullptr) return 0;
            return process->ScanProcessModules(r->stream, 1, r->callback);
        }
        case YAK_REQ_PROCESS: {
            IYAKProcessEngine* process = m_processEngine.Get();
            if (process == nullptr || r->stream == nullptr) return 0;
            return process->ScanProcess(r->stream, r->callback);
        }
        default:
            return 0;
    }
}

// Opens the path as a stream and scans that, so the engine is not given a file name. streamMode
// changes nothing but the label in the timing log.
uint8_t CYAKLoader::ScanFileW(const wchar_t* path, ICallBack* callback, uint8_t streamMode) {
    ScopedSpanLog span(streamMode != 0 ? L"YAKLoader::ScanFileW::StreamMode" : L"YAKLoader::ScanFileW::FileMode");
    uint8_t result = 0;
    std::shared_ptr<ITStream> stream = StreamByFile(path, true);
    if (!stream) {
        ZV_LOG_ERROR << L"YAK引擎 StreamByFile 失败," << path;
    } else {
        const bool loaded = m_loaded.load();
        IYAKEngine2* engine2 = m_engine2.Get();
        if (engine2 != nullptr) {
            // Times the engine call alone, while the outer span also covers opening the file.
            ScopedSpanLog inner(L"m_yakEngine2->ScanStream2");
            // The engine gets a bare pointer; the local shared_ptr keeps the stream alive until
            // the call returns.
            result = loaded ? engine2->ScanStream2(stream.get(), callback) : 0;
        } else {
            IYAKEngine* engine = m_engine.Get();
            result = loaded && engine != nullptr ? engine->ScanStream(stream.get(), callback) : 0;
        }
    }
    if (result != 1) ZV_LOG_ERROR << L"YAKLoader::ScanFileW_Stream_Faild :" << path;
    return result;
}

// Turns the reference count of a new stream into shared_ptr ownership: the deleter calls Release
// in place of delete. Null is returned for a null path, a failed allocation or a file that does
// not open.
std::shared_ptr<ITStream> CYAKLoader::StreamByFile(const wchar_t* path, bool largeCache) {
    if (path == nullptr) return nullptr;
    CStreamByBapi* stream = new (std::nothrow) CStreamByBapi();
    if (stream == nullptr) return nullptr;
    stream->SetLargeHead(largeCache);
    if (!stream->OpenW(path)) {
        // No shared_ptr exists yet, so the reference from construction has to be given back by
        // hand.
        stream->Release();
        return nullptr;
    }
    try {
        return std::shared_ptr<ITStream>(stream, [](ITStream* p) { p->Release(); });
    } catch (...) {
        return nullptr;  // the deleter has released the stream
    }
}

// Both callers hold m_mutex while this polls. That cannot block the scans being waited for, since
// Dispatch does not take the mutex. Each caller changes its flag first, m_unloading or m_loaded.
void CYAKLoader::WaitForRequests() {
    while (m_active.load() != 0) {
        wardkit::time::SafeSleep(100);
        ZV_LOG_DEBUG << L"yak等待卸载中...";
    }
}

int CYAKLoader::UnloadVirusLibrary() {
    try {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_loaded.load()) return -1;
        // Must come before the wait, or new requests could keep the count above zero. The flag
        // stays set after a successful return, and Dispatch refuses requests until
        // ReloadVirusLibrary clears it.
        m_unloading.store(true);
        ZV_LOG_INFO << L"yak病毒库卸载";
        WaitForRequests();
        // With the first interface alone, the call stops new requests and waits, but no
        // definitions are unloaded.
        if (m_engine2) m_engine2->UnloadVirusLibrary();
        return 0;
    } catch (...) {
        return -1;
    }
}

bool CYAKLoader::ReloadVirusLibrary() {
    bool result = false;
    try {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_loaded.load()) {
            result = m_engine2 ? m_engine2->ReloadVirusLibrary() == 1 : m_engine->ReloadVirusLibrary() == 1;
        }
        if (result) ZV_LOG_INFO << L"yak病毒库重新加载完成";
    } catch (...) {
        result = false;
    }
    // Placed after the try block so that it also runs when nothing is loaded or the reload fails;
    // otherwise Dispatch would go on refusing requests.
    m_unloading.store(false);
    return result;
}

void CYAKLoader::Release() {
    try {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_loaded.load()) return;
        // Other users remain, so just the count drops and the engine stays loaded.
        if (m_users > 1) {
            --m_users;
            return;
        }
        m_users = 0;
        // Cleared before the wait, so that file, memory, stream and typed requests arriving from
        // now on return 0 without entering the engine.
        m_loaded.store(false);
        WaitForRequests();
        m_engine2 = nullptr;
        m_engine = nullptr;
        CPublicHelper::Instance()->BaseFreeLibrary(m_library);
        m_library = nullptr;
    } catch (...) {
        // Nothing here throws; the guard keeps the interface clean anyway.
    }
}

void CYAKLoader::ForceUnloadLibraries() {
    std::wstring directory;
    {
        // The lock covers just the copy of the directory name; the walk over the files runs
        // without holding up the other users of m_mutex.
        std::lock_guard<std::mutex> guard(m_mutex);
        directory = m_engineDir;
    }
    ForceUnloadDirectory(directory);
}

void CYAKLoader::ForceUnloadDirectory(const std::wstring& directory) {
    try {
        if (directory.empty()) return;
        namespace fs = boost::filesystem;
        boost::system::error_code ec;
        // The error_code forms make an unreadable directory end the loop quietly instead of
        // throwing.
        fs::directory_iterator it(fs::path(WideToLocalNarrow(directory)), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& path = it->path();
            boost::system::error_code statusError;
            // Skips directories, names without an extension and the engine library itself, which
            // belongs to Load and Release.
            if (fs::is_directory(path, statusError) || !path.has_extension() || path.filename() == "libengine.so")
                continue;
            // Only a library that is loaded already; the reference this opens
            // is the only one closed.
            void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
            // RTLD_NOLOAD gives null for a library that is not in the process, so nothing gets
            // loaded by the probe.
            if (handle == nullptr) continue;
            dlclose(handle);
            uint32_t count = 1;
            // A second probe shows whether the library is still loaded after that close. If so,
            // its own reference is returned and the fact is logged.
            void* again = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
            if (again != nullptr) {
                dlclose(again);
                ZV_LOG_ERROR << L"dylib[" << path.filename().wstring() << L"],refCnt over [0x" << Logger::HexCode{count}
                             << L"]";
            }
        }
    } catch (...) {
        // A directory that cannot be walked is left alone.
    }
}

// Several ids share a name: 2, 3 and 4 all give aspack2x. Id 47 gives fsg20, and 48 or more gives
// unk. The strings are static, so callers must not free them.
const char* CYAKLoader::PackerName(uint32_t id) {
    static const char* const kNames[] = {
        "upx",     "upx30",     "aspack2x",  "aspack2x",    "aspack2x", "pecompact1x", "pecompact2x", "pecompact2x",
        "upack",   "upack",     "upack",     "upack",       "nspack",   "nspack",      "nspack",      "nspack",
        "nspack",  "nspack",    "nspack",    "mew11",       "npack",    "asprotect2x", "upx_64",      "upx30_64",
        "mpress",  "mpress",    "mpress64",  "expressor14", "xprot",    "wibux86",     "themida",     "hasp",
        "hasp",    "petite231", "petite221", "petite22",    "petite22", "petite23",    "petite23",    "petite24",
        "wibux64", "dxpack",    "packman",   "packman",     "packman",  "fsg131",      "fsg133",      "fsg20",
    };
    // Stops the build when a name is added or removed without adapting the bound in the return
    // line.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == 48, "packer ids 0 to 47");
    return id < 48 ? kNames[id] : "unk";
}
