// Facades over the objects of the sibling modules.
#include "ModuleServices.h"

#include <cstring>

#include "Logging.h"
#include "ZvText.h"

namespace {

// Wraps objects of the sibling modules so that a missing module or interface shows as false, 0, -1
// or null. CBapiFile takes its object from one shared creator, found once per library lifetime,
// and forwards each call to it. CPublicHelper has a creator of its own and fills its members in
// Initial, which has to succeed before the helper is fully usable. The free functions turn failed
// HRESULTs into null or 0, and LoadAVUtilsObject chains path service, safe loader and exported
// factory function.
constexpr uint32_t kConfigPathCapacity = 1024;

// The creator of "module.base" objects, found once and kept until the library's teardown, so that opening
// a file does not look the module up again. A lookup that finds nothing is tried again at the next use.
class CBaseModuleCreator {
public:
    CBaseModuleCreator() = default;
    CBaseModuleCreator(const CBaseModuleCreator&) = delete;
    CBaseModuleCreator& operator=(const CBaseModuleCreator&) = delete;

    // Destroyed with the other singletons at the library's teardown; a later call builds a new one
    // that looks the module up again.
    static CBaseModuleCreator* Instance() { return Base::single_instance<CBaseModuleCreator>::Instance(); }

    template <class Q>
    void CreateObject(Base::CSmartPtr<Q>& out) {
        // Pairs with the release store below: a thread that reads true also sees the finished
        // m_creator and can use it without the mutex.
        if (m_found.load(std::memory_order_acquire)) return m_creator.CreateObject(out);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Another thread may have stored the creator while this one waited. Relaxed order is
        // enough here, as the mutex already orders the two threads.
        if (!m_found.load(std::memory_order_relaxed)) {
            const CModuleObjectCreator creator(L"module.base");
            if (!creator.IsValid()) {
                out = nullptr;
                return;
            }
            m_creator = creator;
            m_found.store(true, std::memory_order_release);
        }
        m_creator.CreateObject(out);
    }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_found{false};
    CModuleObjectCreator m_creator{nullptr};  // written once, under the mutex, before m_found
};

}  // namespace

// ---------------------------------------------------------------------------
// CBapiFile
// ---------------------------------------------------------------------------

CBapiFile::~CBapiFile() {
    // Closes while the reference is still held; the control interface, which came from the file
    // object, is released before it.
    if (m_file && m_file->IsOpen(0)) m_file->Close(0);
    m_control = nullptr;
    m_file = nullptr;
}

// IsOpen and Close come through here too, so even they make the object on a fresh CBapiFile.
// SetSize does not.
bool CBapiFile::EnsureFile() {
    if (!m_file) CBaseModuleCreator::Instance()->CreateObject(m_file);
    return static_cast<bool>(m_file);
}

bool CBapiFile::OpenW(const wchar_t* path, const wchar_t* mode, bool flag) {
    return EnsureFile() ? m_file->OpenW(path, mode, flag) : false;
}

bool CBapiFile::Open(const char* path, const char* mode, bool flag) {
    return EnsureFile() ? m_file->Open(path, mode, flag) : false;
}

bool CBapiFile::IsOpen() { return EnsureFile() ? m_file->IsOpen(0) : false; }

// 0 also stands for a missing file object; HasFileObject tells that case from a read that gave
// nothing.
uint64_t CBapiFile::Read(uint8_t* buffer, uint64_t length) { return EnsureFile() ? m_file->Read(buffer, length) : 0; }

uint64_t CBapiFile::Write(const uint8_t* buffer, uint64_t length) {
    return EnsureFile() ? m_file->Write(buffer, length) : 0;
}

void CBapiFile::Close() {
    if (EnsureFile()) m_file->Close(0);
}

// Test for -1 before using the result as an unsigned length, where it would become
// 18446744073709551615.
int64_t CBapiFile::GetSize() { return EnsureFile() ? m_file->GetSize() : -1; }

int64_t CBapiFile::Seek(uint64_t offset, int32_t whence) { return EnsureFile() ? m_file->Seek(offset, whence) : -1; }

bool CBapiFile::SetSize(uint64_t size) {
    // The control interface is asked for once and then kept; after a failed query the next call
    // asks again.
    if (!m_control && m_file) {
        IBapiFileControl* control = nullptr;
        if (SUCCEEDED(m_file->QueryInterface(&IID_IBapiFileControl, reinterpret_cast<void**>(&control)))) {
            // QueryInterface already handed over a reference, so Attach takes it without adding
            // another. Plain assignment would AddRef once more and leak the object.
            m_control.Attach(control);
        }
    }
    if (!m_control) return false;
    return m_control->SetValue(BAPI_FILE_VALUE_SIZE, &size, sizeof(size));
}

// ---------------------------------------------------------------------------
// Configuration nodes
// ---------------------------------------------------------------------------

namespace ConfigNode {

Base::CSmartPtr<IConfigNodeList> GetChildList(IConfigNode* node, const wchar_t* name) {
    Base::CSmartPtr<IConfigNodeList> list;
    // The HRESULT is folded into the pointer: callers need one null test, but cannot tell a
    // missing child from a failed call.
    if (node != nullptr && name != nullptr && FAILED(node->GetChildList(name, &list))) list = nullptr;
    return list;
}

Base::CSmartPtr<IConfigNode> GetChild(IConfigNode* node, const wchar_t* name) {
    Base::CSmartPtr<IConfigNode> child;
    if (node != nullptr && name != nullptr && FAILED(node->GetChild(name, &child))) child = nullptr;
    return child;
}

int32_t GetCount(IConfigNodeList* list) {
    int32_t count = 0;
    // A negative count also gives 0, so the result can bound a loop over GetItem, whose index is
    // unsigned: -1 would turn into 4294967295 there.
    if (list == nullptr || FAILED(list->GetCount(&count)) || count < 0) return 0;
    return count;
}

Base::CSmartPtr<IConfigNode> GetItem(IConfigNodeList* list, uint32_t index) {
    Base::CSmartPtr<IConfigNode> item;
    if (list != nullptr && FAILED(list->GetItem(index, &item))) item = nullptr;
    return item;
}

}  // namespace ConfigNode

// Settles once which interface serves the attributes. If neither route works, m_attributes stays
// null and GetAttribute answers null.
CConfigAttributeReader::CConfigAttributeReader(const Base::CSmartPtr<IConfigNode>& node) : m_node(node) {
    if (!m_node) return;
    IConfigAttributes* attributes = nullptr;
    if (SUCCEEDED(m_node->QueryInterface(&IID_IConfigAttributes, reinterpret_cast<void**>(&attributes))) &&
        attributes != nullptr) {
        m_attributes.Attach(attributes);
        return;
    }
    IConfigElement* element = nullptr;
    if (SUCCEEDED(m_node->QueryInterface(&IID_IConfigElement, reinterpret_cast<void**>(&element))) &&
        element != nullptr) {
        Base::CSmartPtr<IConfigElement> holder;
        // The holder owns the element's reference and gives it back at the end of the block,
        // whether or not the second query succeeds.
        holder.Attach(element);
        // Reset so that the null test after the second query cannot pass on a value left by the
        // first.
        attributes = nullptr;
        if (SUCCEEDED(holder->QueryInterface(&IID_IConfigAttributes, reinterpret_cast<void**>(&attributes))) &&
            attributes != nullptr) {
            m_attributes.Attach(attributes);
        }
    }
}

CConfigAttributeReader::~CConfigAttributeReader() { m_attributes = nullptr; }

const wchar_t* CConfigAttributeReader::GetAttribute(const wchar_t* name) const {
    if (!m_node || !m_attributes || IsEmptyWText(name)) return nullptr;
    return m_attributes->GetAttribute(name);
}

// ---------------------------------------------------------------------------
// Base utility
// ---------------------------------------------------------------------------

namespace BaseUtility {

const wchar_t* GetModuleDirectory(IBaseUtility* utility) {
    return utility != nullptr ? utility->GetText(BASE_UTILITY_MODULE_DIR, nullptr) : nullptr;
}

bool QueryConfigPath(IBaseUtility* utility, void* handle, wchar_t* buffer) {
    if (utility == nullptr || buffer == nullptr) return false;
    // The capacity is stated as 1024 characters whatever the caller passes, so a smaller buffer
    // could be overrun.
    return SUCCEEDED(utility->Query(BASE_UTILITY_QUERY_CONFIG_PATH, handle, buffer, kConfigPathCapacity));
}

const wchar_t* GetLogConfigDir(IBaseUtility* utility) {
    if (utility == nullptr) return nullptr;
    bool flag = true;
    return utility->GetText(BASE_UTILITY_LOG_DIR, &flag);
}

const wchar_t* GetExtName(IBaseUtility* utility, const wchar_t* path) {
    if (utility == nullptr) return nullptr;
    return utility->GetText(BASE_UTILITY_EXT_NAME, const_cast<wchar_t*>(path));
}

}  // namespace BaseUtility

// ---------------------------------------------------------------------------
// CPublicHelper
// ---------------------------------------------------------------------------

CPublicHelper::CPublicHelper() : m_baseCreator(L"module.base") {}

// Members go in reverse order: held object, creator, texts, value reader,
// memory pool, base utility, safe loader, utilities.
CPublicHelper::~CPublicHelper() = default;

// Called from Initial with m_mutex held. It drops the four interfaces, so their getters answer
// null again; path texts already stored remain.
int32_t CPublicHelper::Fail() {
    m_utilities = nullptr;
    m_memoryPool = nullptr;
    m_safeLoader = nullptr;
    m_baseUtility = nullptr;
    return -1;
}

int32_t CPublicHelper::Initial(void* handle) {
    if (m_initialized.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Callers that waited for the mutex while another thread finished the work leave here instead
    // of making the objects again.
    if (m_initialized.load(std::memory_order_acquire)) return 0;

    CModuleObjectCreator(L"module.corvex").CreateObject(m_safeLoader);
    if (!m_safeLoader) return Fail();
    m_baseCreator.CreateObject(m_baseUtility);
    m_baseCreator.CreateObject(m_utilities);
    m_baseCreator.CreateObject(m_memoryPool);
    if (!m_baseUtility || !m_utilities || !m_memoryPool) return Fail();

    const wchar_t* moduleDirText = BaseUtility::GetModuleDirectory(m_baseUtility.Get());
    m_moduleDirText = moduleDirText != nullptr ? moduleDirText : L"";
    // One zeroed character more than the capacity given to Query, so a path that fills all 1024 is
    // still followed by a terminator.
    std::vector<wchar_t> buffer(kConfigPathCapacity + 1, 0);
    if (!BaseUtility::QueryConfigPath(m_baseUtility.Get(), handle, buffer.data()) || m_moduleDirText.empty()) {
        return Fail();
    }
    size_t length = 0;
    while (length < kConfigPathCapacity && buffer[length] != 0) ++length;
    m_configPath.assign(buffer.data(), length);
    const size_t slash = m_configPath.rfind(L'/');
    if (slash == std::wstring::npos) return -1;  // objects stay held, flag stays clear
    // Keeps the slash: for "/opt/app/main.cfg" the last one is at 8, and the first 9 characters
    // give "/opt/app/".
    m_moduleDir = m_configPath.substr(0, slash + 1);

    m_heldObject = nullptr;
    if (FAILED(m_baseCreator.Create(&CLSID_HeldBaseObject, reinterpret_cast<void**>(&m_heldObject)))) return Fail();
    m_valueReader = nullptr;
    if (FAILED(m_baseCreator.Create(&CLSID_ValueReader, reinterpret_cast<void**>(&m_valueReader))) || !m_valueReader) {
        return Fail();
    }
    // Set last, with release order, so that a thread reading true also sees the members written
    // above.
    m_initialized.store(true, std::memory_order_release);
    return 0;
}

void* CPublicHelper::BaseGetProcAddress(void* library, const char* name) const {
    if (library == nullptr || name == nullptr) return nullptr;
    return Base::GetLibrarySymbol(library, name);
}

void* CPublicHelper::BaseLoadLibrary(const wchar_t* path) const {
    // Null until Initial has made the safe loader, so a library cannot be loaded through the
    // helper before that.
    if (!m_safeLoader) return nullptr;
    return m_safeLoader->LoadLibrary(path, 0, m_loadFlag);
}

// Unloads nothing, so addresses taken with BaseGetProcAddress remain usable after this call.
void CPublicHelper::BaseFreeLibrary(void*) const {}

// Reports no failure: the caller's buffer is written in the last step alone and otherwise keeps
// its content, so preset it to tell the cases apart.
void CPublicHelper::ReadValue(const wchar_t* text, uint8_t* buffer, int32_t length) const {
    if (!m_valueReader || IsEmptyWText(text) || buffer == nullptr) return;
    // The record holds 256 bytes of value; nothing else can be asked for.
    if (length <= 0 || length > static_cast<int32_t>(sizeof(ValueRecord::value))) return;
    ValueRecord record;
    // If the reader fills fewer bytes than asked for, the rest reach the caller as zeros rather
    // than stack content.
    std::memset(&record, 0, sizeof(record));
    if (FAILED(m_valueReader->Read(text, static_cast<uint32_t>(length), &record))) return;
    std::memcpy(buffer, record.value, static_cast<size_t>(length));
}

// Empty pieces are dropped: L",a,,b" split at ',' appends "a" and "b". The answer counts earlier
// entries too, so with one already in out it is 3.
size_t CPublicHelper::SplitList(const wchar_t* text, std::vector<std::wstring>* out, wchar_t separator) const {
    if (out == nullptr) return 0;
    if (text == nullptr) return out->size();
    const wchar_t* p = text;
    while (*p != 0) {
        if (*p == separator) {
            ++p;
            continue;
        }
        const wchar_t* start = p;
        while (*p != 0 && *p != separator) ++p;
        out->emplace_back(start, static_cast<size_t>(p - start));
    }
    return out->size();
}

const wchar_t* CPublicHelper::GetExtName(const wchar_t* path) const {
    if (!m_baseUtility) return nullptr;
    return BaseUtility::GetExtName(m_baseUtility.Get(), path);
}

// ---------------------------------------------------------------------------
// ISafeFileLoaderPtr
// ---------------------------------------------------------------------------

bool ISafeFileLoaderPtr::LoadFile(const wchar_t* path) {
    // The class is itself the smart pointer, so the new loader lands in this object. Do not use
    // pointers from an earlier GetData after this call.
    CModuleObjectCreator(L"module.base").CreateObject(*this);
    if (Get() == nullptr) {
        Base::CLogStream<Logger::LOG_LEVEL_ERROR>() << L"获取 ISafeFileLoaderPtr 接口失败" << std::endl;
        return false;
    }
    // A failed Load leaves the loader in place, so a non-null Get() does not prove that a file was
    // read; go by the answer.
    return Get()->Load(path, SAFE_FILE_LOAD_FLAGS, 0);
}

uint64_t ISafeFileLoaderPtr::GetSize() const { return Get() != nullptr ? Get()->GetSize() : 0; }

const uint8_t* ISafeFileLoaderPtr::GetData() const { return Get() != nullptr ? Get()->GetData() : nullptr; }

// ---------------------------------------------------------------------------
// AVUtils
// ---------------------------------------------------------------------------

bool LoadAVUtilsObject(Base::CSmartPtr<IAVUtils>& out) {
    Base::CSmartPtr<IPathService> paths = CModuleObjectCreator(L"module.base").CreateObject<IPathService>();
    if (!paths) return false;
    const wchar_t* path = paths->GetModulePath(L"module.AVUtils");
    if (path == nullptr || !PathExists(path)) return false;
    Base::CSmartPtr<ISafeLoader> loader = CModuleObjectCreator(L"module.corvex").CreateObject<ISafeLoader>();
    if (!loader) return false;
    // The handle is neither kept nor closed: the object's code lives in this library, which must
    // stay loaded while the object is in use.
    void* handle = loader->LoadLibrary(path, 0, 0);
    if (handle == nullptr) return false;
    PFN_CreateZORObject create = nullptr;
    if (!Base::GetLibrarySymbol(handle, "CreateZORObject", &create)) return false;
    // Cleared this late so that the earlier failures leave the caller's object as it was; if
    // create fails, the old object is already gone.
    out = nullptr;
    return SUCCEEDED(create(&CLSID_AVUtils, reinterpret_cast<void**>(&out)));
}
