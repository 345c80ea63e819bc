// The host's scan target: a file by path, a memory buffer or a stream, behind
// IZvFileContent.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ITStream.h"
#include "IZvFileContent.h"
#include "foundation/ZORObject.h"

namespace hostkit {

// Declares a reference-counted content object that keeps its kind, path, bytes and stream side by
// side, with a mutex among the same members. The three static From functions return it as an
// IZvFileContent smart pointer, so their callers work through the interface, while SetMemory and
// SetStream belong to the class alone. A new object starts with kind ZV_CONTENT_NONE, no path and
// no stream.
class CHostFileContent : public Base::CZORObjectImpl<CHostFileContent, Base::empty_locker,
                                                     Base::default_object_creator<CHostFileContent>>,
                         public IZvFileContent {
public:
    CHostFileContent() = default;
    ~CHostFileContent() override;

    static Base::CSmartPtr<IZvFileContent> FromPath(const std::wstring& path);
    static Base::CSmartPtr<IZvFileContent> FromMemory(std::vector<uint8_t> bytes);
    // Holds one reference on the stream.
    static Base::CSmartPtr<IZvFileContent> FromStream(ITStream* stream);

    // Both bases take part in reference counting; forwarding to CZORObjectBase keeps one count
    // whichever base the caller uses.
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    HRESULT SetFilePath(const wchar_t* path) override;
    int32_t GetKind() override;
    HRESULT GetStream(ITStream** out) override;
    HRESULT ClearStream() override;
    HRESULT GetMemory(void** out) override;
    int32_t GetMemorySize() override;
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT GetFilePath(const wchar_t** out, int32_t raw) override;
    HRESULT Reserved11() override { return 0; }

    void SetMemory(std::vector<uint8_t> bytes);
    void SetStream(ITStream* stream);

private:
    static Base::CSmartPtr<IZvFileContent> Make();

    std::mutex m_mutex;
    int32_t m_kind = ZV_CONTENT_NONE;
    std::wstring m_path;
    bool m_hasPath = false;
    std::vector<uint8_t> m_memory;
    // A raw pointer, so its reference is not dropped automatically as a CSmartPtr member's would
    // be.
    ITStream* m_stream = nullptr;
};

}  // namespace hostkit
