// The scan target a scan item names: a file by path, a memory buffer or a
// stream. Kinds: 0 none, 1 path, 2 memory buffer, 3 stream.
#pragma once

#include "ISmartUnknown.h"

struct ITStream;

enum ZvFileContentKind : int32_t {
    ZV_CONTENT_NONE = 0,
    ZV_CONTENT_PATH = 1,
    ZV_CONTENT_MEMORY = 2,
    ZV_CONTENT_STREAM = 3,
};

struct IZvFileContent : ISmartUnknown {
    virtual HRESULT SetFilePath(const wchar_t* path) = 0;
    virtual int32_t GetKind() = 0;
    // The stream with one reference for the caller; 0xFFFFFFFF without one.
    virtual HRESULT GetStream(ITStream** out) = 0;
    virtual HRESULT ClearStream() = 0;
    // The memory buffer (kind 2).
    virtual HRESULT GetMemory(void** out) = 0;
    virtual int32_t GetMemorySize() = 0;
    virtual HRESULT Reserved9() = 0;
    // raw 1: the path as stored; otherwise without a leading "\\?\".
    virtual HRESULT GetFilePath(const wchar_t** out, int32_t raw) = 0;
    virtual HRESULT Reserved11() = 0;
};
ZV_DECLARE_IID(IZvFileContent, IID_IZvFileContent)
