/*
 * Holds the content of one file as a path, a block of memory or a stream, and answers for it
 * through IZvFileContent. The From functions create an object through Make and then call the
 * matching setter, which records the kind. A setter does not clear what an earlier one stored, so
 * the kind names the latest source set. One mutex guards the fields, and the stream's reference is
 * counted by hand.
 */
#include "host/kit/HostFileContent.h"

namespace hostkit {

namespace {

// "\\?\" at the start, without regard to case.
bool IsLongPath(const std::wstring& path) { return path.size() >= 4 && path.compare(0, 4, L"\\\\?\\") == 0; }

}  // namespace

CHostFileContent::~CHostFileContent() {
    if (m_stream != nullptr) m_stream->Release();
}

// Returns null when creation or the query fails; the From functions test for that before they call
// a setter.
Base::CSmartPtr<IZvFileContent> CHostFileContent::Make() {
    Base::CSmartPtr<ISmartUnknown> unknown;
    CreateInstance(&unknown);
    Base::CSmartPtr<IZvFileContent> content;
    if (unknown) unknown->QueryInterface(&IID_IZvFileContent, reinterpret_cast<void**>(&content));
    return content;
}

Base::CSmartPtr<IZvFileContent> CHostFileContent::FromPath(const std::wstring& path) {
    Base::CSmartPtr<IZvFileContent> content = Make();
    if (content) content->SetFilePath(path.c_str());
    return content;
}

Base::CSmartPtr<IZvFileContent> CHostFileContent::FromMemory(std::vector<uint8_t> bytes) {
    Base::CSmartPtr<IZvFileContent> content = Make();
    // The downcast holds because Make has just created this very class.
    if (content) static_cast<CHostFileContent*>(content.Get())->SetMemory(std::move(bytes));
    return content;
}

Base::CSmartPtr<IZvFileContent> CHostFileContent::FromStream(ITStream* stream) {
    Base::CSmartPtr<IZvFileContent> content = Make();
    if (content) static_cast<CHostFileContent*>(content.Get())->SetStream(stream);
    return content;
}

HRESULT CHostFileContent::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (!IsEqualGUID(*iid, IID_IZvFileContent) && !IsEqualGUID(*iid, IID_ISmartUnknown)) return E_NOINTERFACE;
    *out = static_cast<IZvFileContent*>(this);
    AddRef();
    return S_OK;
}

HRESULT CHostFileContent::SetFilePath(const wchar_t* path) {
    if (path == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_path = path;
    m_hasPath = true;
    m_kind = ZV_CONTENT_PATH;
    return S_OK;
}

int32_t CHostFileContent::GetKind() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_kind;
}

HRESULT CHostFileContent::GetStream(ITStream** out) {
    if (out == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    *out = m_stream;
    if (m_stream == nullptr) return -1;
    // Taken while the lock is held; otherwise another thread could clear the stream and drop the
    // last reference between the read and the AddRef.
    m_stream->AddRef();
    return S_OK;
}

HRESULT CHostFileContent::ClearStream() {
    ITStream* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        old = m_stream;
        m_stream = nullptr;
    }
    // Released after the lock is gone, because the last Release can run the stream's own cleanup.
    // The kind stays as it was, so a cleared stream content still reports ZV_CONTENT_STREAM.
    if (old != nullptr) old->Release();
    return S_OK;
}

HRESULT CHostFileContent::GetMemory(void** out) {
    if (out == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    // The pointer handed out below is borrowed and ends with this object or with the next
    // SetMemory.
    if (m_kind != ZV_CONTENT_MEMORY) {
        *out = nullptr;
        return -1;
    }
    *out = m_memory.data();
    return S_OK;
}

int32_t CHostFileContent::GetMemorySize() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_kind == ZV_CONTENT_MEMORY ? static_cast<int32_t>(m_memory.size()) : 0;
}

// With `raw` equal to 1 the path comes back as stored; otherwise a leading "\\?\" is skipped, so
// "\\?\C:\a" gives "C:\a". The pointer leads into m_path and is good until the next SetFilePath or
// the end of this object.
HRESULT CHostFileContent::GetFilePath(const wchar_t** out, int32_t raw) {
    if (out == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_hasPath) {
        *out = nullptr;  // a memory or stream content names no path
        return S_OK;
    }
    *out = raw != 1 && IsLongPath(m_path) ? m_path.c_str() + 4 : m_path.c_str();
    return S_OK;
}

void CHostFileContent::SetMemory(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_memory = std::move(bytes);
    m_kind = ZV_CONTENT_MEMORY;
}

void CHostFileContent::SetStream(ITStream* stream) {
    // The new reference is taken before the old one is dropped, so setting the same stream again
    // cannot bring its count to zero in between.
    if (stream != nullptr) stream->AddRef();
    ITStream* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        old = m_stream;
        m_stream = stream;
        m_kind = ZV_CONTENT_STREAM;
    }
    if (old != nullptr) old->Release();
}

}  // namespace hostkit
