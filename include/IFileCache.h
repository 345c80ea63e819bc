// File-information cache of "module.filecachecom": digests, version
// information and signature facts of a file, answered into a bundle.
#pragma once

#include "IASBundle.h"
#include "ISmartUnknown.h"

// Kinds of IFileCache::Query used by the library.
constexpr uint64_t FILE_CACHE_KIND_NORMAL = 3;
constexpr uint64_t FILE_CACHE_KIND_LARGE = 8;  // files above the large-file threshold

struct IFileCache : ISmartUnknown {
    virtual HRESULT Init(int32_t flags) = 0;
    virtual HRESULT Shutdown() = 0;
    // Writes the facts asked for by mask into result; options may carry
    // "ignore_cache" = 1 (int32).
    virtual HRESULT Query(const wchar_t* path, IASBundle* result, uint64_t mask, uint64_t kind, uint32_t flags,
                          IASBundle* options) = 0;
};
ZV_DECLARE_IID(IFileCache, CLSID_FileCache)

// Entry points of the file-type library "module.filetype", resolved by name.
// Each answers a file type code (0 unknown); the Ex forms also give a sub-type.
typedef int32_t (*PFN_GetTypeW)(const wchar_t* path);
typedef int32_t (*PFN_GetTypeExW)(const wchar_t* path, uint32_t* subType);
typedef int32_t (*PFN_GetTypeEx)(const char* path, uint32_t* subType);
typedef int32_t (*PFN_GetTypeBuffer)(const uint8_t* data, uint64_t size);
typedef int32_t (*PFN_GetTypeBufferEx)(const uint8_t* data, uint64_t size, uint32_t* subType);
