// The library's own file content: a path or a stream, handed back to a host scan item (the batch repair
// gives each repaired sub-stream item its kept copy this way). Objects live in the memory pool.
#pragma once

#include <string>

#include "ITStream.h"
#include "IZvFileContent.h"
#include "foundation/MemoryPool.h"
#include "foundation/ZORObject.h"

class COZvFileContent : public Base::CZORObjectImpl<COZvFileContent, Base::empty_locker,
                                                    ZORBase::memmory_pool_object_creator<COZvFileContent>>,
                        public IZvFileContent {
public:
    COZvFileContent() = default;
    ~COZvFileContent() override = default;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    // Null path: E_INVALIDARG.
    HRESULT SetFilePath(const wchar_t* path) override;
    int32_t GetKind() override { return static_cast<int32_t>(m_kind); }
    HRESULT GetStream(ITStream** out) override;
    HRESULT ClearStream() override;
    HRESULT GetMemory(void**) override { return E_NOTIMPL; }
    int32_t GetMemorySize() override { return 0; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    // Null out: E_INVALIDARG. The text stays valid while the object lives and the path is not set again.
    HRESULT GetFilePath(const wchar_t** out, int32_t raw) override;
    HRESULT Reserved11() override { return 0; }

    // Holds the stream (one reference), kind 3; the path stays. Null: E_INVALIDARG.
    virtual HRESULT SetFileStream(ITStream* stream);
    virtual HRESULT Reserved13() { return E_NOTIMPL; }

private:
    uint8_t m_longPath = 0;  // the path begins with "\\?\"
    std::wstring m_path;
    uint32_t m_kind = ZV_CONTENT_NONE;
    Base::CMyUnknownPtr<ITStream> m_stream;
};
