/*
 * Keeps a path and a stream side by side, and the setter that ran last decides which kind is
 * reported. Neither setter drops the other's value. ClearStream leaves the kind alone, so the kind
 * may still say stream when GetStream has none to give and answers 0xFFFFFFFF.
 */
#include "enginescan/ZvFileContent.h"

#include "foundation/ZvText.h"

namespace {

const wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr size_t kLongPathPrefixLength = 4;

}  // namespace

HRESULT COZvFileContent::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (!IsEqualGUID(*iid, IID_IZvFileContent) && !IsEqualGUID(*iid, IID_ISmartUnknown)) return E_NOINTERFACE;
    *out = static_cast<IZvFileContent*>(this);
    AddRef();
    return S_OK;
}

HRESULT COZvFileContent::SetFilePath(const wchar_t* path) {
    if (path == nullptr) return E_INVALIDARG;
    try {
        m_path = path;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    m_kind = ZV_CONTENT_PATH;
    m_longPath = StartsWithWStrI(m_path, kLongPathPrefix) ? 1 : 0;
    return S_OK;
}

HRESULT COZvFileContent::GetStream(ITStream** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = m_stream.Get();
    if (*out == nullptr) return static_cast<HRESULT>(0xFFFFFFFF);
    (*out)->AddRef();
    return S_OK;
}

HRESULT COZvFileContent::ClearStream() {
    m_stream.Release();
    return S_OK;
}

HRESULT COZvFileContent::GetFilePath(const wchar_t** out, int32_t raw) {
    if (out == nullptr) return E_INVALIDARG;
    *out = (raw != 1 && m_longPath != 0) ? m_path.c_str() + kLongPathPrefixLength : m_path.c_str();
    return S_OK;
}

HRESULT COZvFileContent::SetFileStream(ITStream* stream) {
    if (stream == nullptr) return E_INVALIDARG;
    m_stream = stream;
    m_kind = ZV_CONTENT_STREAM;
    return S_OK;
}
