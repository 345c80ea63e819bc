// Interfaces of the objects that "module.base" and "module.corvex" make.
// Operations follow AddRef, Release and QueryInterface in slot order;
// slots the library never calls keep their place as Unused*.
#pragma once

#include <cstddef>

#include "ISiblingLibs.h"
#include "ISmartUnknown.h"

struct IMemoryPool : ISmartUnknown {
    virtual void* Alloc(uint64_t size) = 0;
    virtual bool Free(void* p) = 0;
};
ZV_DECLARE_IID(IMemoryPool, CLSID_MemoryPool)

// File object over the file system. Slots 9 and 10 are not called.
struct IBapiFile : ISmartUnknown {
    virtual bool OpenW(const wchar_t* path, const wchar_t* mode, bool flag) = 0;
    virtual bool Open(const char* path, const char* mode, bool flag) = 0;
    virtual bool IsOpen(int32_t reserved) = 0;
    virtual uint64_t Read(uint8_t* buffer, uint64_t length) = 0;
    virtual uint64_t Write(const uint8_t* buffer, uint64_t length) = 0;
    virtual void Close(int32_t reserved) = 0;
    virtual int32_t Unused9() = 0;
    virtual int32_t Unused10() = 0;
    virtual int64_t GetSize() = 0;
    // Answers the new position, -1 on failure.
    virtual int64_t Seek(uint64_t offset, int32_t whence) = 0;
};
ZV_DECLARE_IID(IBapiFile, CLSID_BapiFile)

// Id of IBapiFileControl::SetValue that sets the file size (8-byte value).
constexpr uint32_t BAPI_FILE_VALUE_SIZE = 10001;

struct IBapiFileControl : ISmartUnknown {
    virtual bool SetValue(uint32_t id, void* data, uint32_t size) = 0;
};
ZV_DECLARE_IID(IBapiFileControl, IID_IBapiFileControl)

// Commands of IBaseUtility.
constexpr uint32_t BASE_UTILITY_QUERY_CONFIG_PATH = 0x100003;  // Query: handle, buffer, 1024
constexpr uint32_t BASE_UTILITY_MODULE_DIR = 0x200002;         // GetText: null
constexpr uint32_t BASE_UTILITY_LOG_DIR = 0x200005;            // GetText: pointer to a bool true
constexpr uint32_t BASE_UTILITY_EXT_NAME = 0x20000a;           // GetText: a wide file path

struct IBaseUtility : ISmartUnknown {
    virtual HRESULT Query(uint32_t command, void* argument, wchar_t* buffer, uint32_t capacity) = 0;
    // Null when there is no answer; the text belongs to the utility object.
    virtual const wchar_t* GetText(uint32_t command, void* parameter) = 0;
};
ZV_DECLARE_IID(IBaseUtility, CLSID_BaseUtility)

// Filled by IValueReader::Read: the value's length, then its bytes.
struct ValueRecord {
    uint32_t length;
    uint32_t reserved;
    uint8_t value[256];
};
static_assert(sizeof(ValueRecord) == 264, "value record is 264 bytes");
static_assert(offsetof(ValueRecord, value) == 8, "layout");

struct IValueReader : ISmartUnknown {
    virtual int32_t Unused3() = 0;
    virtual int32_t Unused4() = 0;
    virtual int32_t Unused5() = 0;
    virtual HRESULT Read(const wchar_t* text, uint32_t length, ValueRecord* record) = 0;
};
ZV_DECLARE_IID(IValueReader, CLSID_ValueReader)

struct ISafeLoader : ISmartUnknown {
    virtual void* LoadLibrary(const wchar_t* path, uint32_t reserved, uint8_t flag) = 0;
};
ZV_DECLARE_IID(ISafeLoader, CLSID_SafeLoader)

// Flag of ISafeFileLoader::Load used by the library.
constexpr uint32_t SAFE_FILE_LOAD_FLAGS = 0x10000;

// Whole-file reader; the data stays valid while the object lives.
struct ISafeFileLoader : ISmartUnknown {
    virtual bool Load(const wchar_t* path, uint32_t flags, uint32_t reserved) = 0;
    virtual int32_t Unused4() = 0;
    virtual int32_t Unused5() = 0;
    virtual const uint8_t* GetData() = 0;
    virtual uint64_t GetSize() = 0;
};
ZV_DECLARE_IID(ISafeFileLoader, CLSID_SafeFileLoader)

// Options record handed to ILogService::Configure; the fields are the
// service's business.
struct LogServiceOptions {
    int32_t field0;
    int32_t field1;
    int32_t field2;
    int32_t field3;
};
static_assert(sizeof(LogServiceOptions) == 16, "four 32-bit fields");

struct ILogService : ISmartUnknown {
    virtual HRESULT Register(const wchar_t* moduleId, int32_t reserved) = 0;
    virtual int32_t Unused4() = 0;
    virtual HRESULT SetLevel(int32_t level) = 0;
    virtual HRESULT Configure(LogServiceOptions* options) = 0;
    virtual int32_t Write(const wchar_t* text, uint32_t level) = 0;
};
ZV_DECLARE_IID(ILogService, CLSID_LogService)

// Cipher service. The library deciphers with Init(256, key, key length, 0, 0,
// 256), one Transform whose output is as long as its input, then Finish.
struct ICipher : ISmartUnknown {
    virtual HRESULT Init(uint32_t blockBits, const char* key, uint32_t keyLength, uint32_t direction, uint32_t reserved,
                         uint32_t stateBits) = 0;
    virtual HRESULT Transform(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t* outputLength) = 0;
    virtual HRESULT Finish(uint32_t reserved, uint64_t* length) = 0;
};
ZV_DECLARE_IID(ICipher, CLSID_Cipher)
