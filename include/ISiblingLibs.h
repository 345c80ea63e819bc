// Interfaces of the objects made by the sibling libraries libzorbase.so and
// libcorvex.so, and the exported entry every sibling library and module has.
#pragma once

#include <cstddef>

#include "ISmartUnknown.h"

// Exported with C linkage by this library and by every sibling.
typedef HRESULT (*PFN_CreateZORObject)(const GUID* classId, void** out);

struct IModuleLoader : ISmartUnknown {
    // Library handle of the module, null when not configured or not loadable.
    virtual void* LoadModule(const wchar_t* moduleId) = 0;
};
ZV_DECLARE_IID(IModuleLoader, CLSID_ModuleLoader)

struct IPathService : ISmartUnknown {
    // Full path of the module's file, null when the id is not configured.
    virtual const wchar_t* GetModulePath(const wchar_t* moduleId) = 0;
};
ZV_DECLARE_IID(IPathService, CLSID_PathService)

// Utility service commands and their request blocks (wire formats).
constexpr uint32_t UTILS_CMD_WIDE_TO_CODEPAGE = 0x10100;
constexpr uint32_t UTILS_CMD_CODEPAGE_TO_WIDE = 0x10101;
constexpr uint32_t UTILS_CMD_SLEEP = 0x10500;

struct CodePageRequest {
    int32_t codePage;     // 65001 (UTF-8) or 936 (GBK)
    int32_t sourceLength; // wide characters (0x10100) or bytes (0x10101)
    int32_t capacity;     // bytes (0x10100) or wide characters (0x10101)
    int32_t written;      // 0 on entry, set by the service
    const void* source;
    void* destination;
};
static_assert(sizeof(CodePageRequest) == 32, "code-page block is 32 bytes");
static_assert(offsetof(CodePageRequest, written) == 12, "layout");
static_assert(offsetof(CodePageRequest, source) == 16, "layout");
static_assert(offsetof(CodePageRequest, destination) == 24, "layout");

struct SleepRequest {
    uint32_t done;        // 0 on entry, non-zero when the service slept
    uint32_t padding;
    uint64_t milliseconds;
};
static_assert(sizeof(SleepRequest) == 16, "sleep block is 16 bytes");
static_assert(offsetof(SleepRequest, milliseconds) == 8, "layout");

struct IUtils : ISmartUnknown {
    virtual int32_t Execute(uint32_t command, void* block) = 0;
};
ZV_DECLARE_IID(IUtils, CLSID_Utils)
