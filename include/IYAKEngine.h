// Interfaces of the scanning-engine module "module.zyak.libengine" in slot order, the callback the engine
// reports to, the engine objects the callback reads, and the binary records that cross the boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ISmartUnknown.h"
#include "ITStream.h"
#include "zvids.h"
#include "zvtypes.h"

struct ICallBack;

// Root of every engine object. The interface id travels by value; the answer is 1 when `out` was filled.
struct IYAKUnknown {
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual uint8_t QueryInterface(GUID iid, void** out) = 0;
};

// Engine configuration handed to IYAKEngine::Init and ModifyConfig as it lies in memory. Bytes that no
// field covers are zero; the fields at 0 to 11 are kept at 0 by the library.
struct YAKEngineConfig {
    uint8_t reserved0 = 0;
    uint8_t reserved1 = 0;
    uint8_t zero2[2] = {0, 0};
    uint32_t reserved4 = 0;
    uint8_t reserved8 = 0;
    uint8_t reserved9 = 0;
    uint8_t zero10[2] = {0, 0};
    uint32_t scanLevels = 10;   // "yak_scanlevels"
    uint32_t scanFiles = 1000;  // "yak_scanfiles"
    uint8_t zero20[4] = {0, 0, 0, 0};
    uint64_t maxPackageSize = 0x6400000;  // "yak_maxpackagesize", bytes
    uint32_t maxPdfSize = 0xA00000;       // "yak_maxpdfsize", bytes
    uint8_t useEmulatorPe = 1;            // "yak_useemulatorpe"
    uint8_t useEmulatorScript = 1;        // "yak_useemulatorscript"
    uint8_t scanMacro = 1;                // "yak_scanmacro"
    uint8_t scanExploit = 1;              // "yak_scanexploit"
    uint8_t scanScript = 1;               // "yak_scanscript"
    uint8_t unpack = 1;                   // "yak_unpack"
    uint8_t zero42[6] = {0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(YAKEngineConfig) == 48, "YAKEngineConfig is 48 bytes");
static_assert(offsetof(YAKEngineConfig, reserved4) == 4, "layout");
static_assert(offsetof(YAKEngineConfig, reserved8) == 8, "layout");
static_assert(offsetof(YAKEngineConfig, scanLevels) == 12, "layout");
static_assert(offsetof(YAKEngineConfig, scanFiles) == 16, "layout");
static_assert(offsetof(YAKEngineConfig, maxPackageSize) == 24, "layout");
static_assert(offsetof(YAKEngineConfig, maxPdfSize) == 32, "layout");
static_assert(offsetof(YAKEngineConfig, useEmulatorPe) == 36, "layout");
static_assert(offsetof(YAKEngineConfig, useEmulatorScript) == 37, "layout");
static_assert(offsetof(YAKEngineConfig, scanMacro) == 38, "layout");
static_assert(offsetof(YAKEngineConfig, scanExploit) == 39, "layout");
static_assert(offsetof(YAKEngineConfig, scanScript) == 40, "layout");
static_assert(offsetof(YAKEngineConfig, unpack) == 41, "layout");

// Type codes of a YAKEngineOptionValue, numbered as OLE VARIANT types.
constexpr uint32_t YAK_VT_BOOL = 11;
constexpr uint32_t YAK_VT_UI4 = 19;
constexpr uint32_t YAK_VT_UI8 = 21;
constexpr uint32_t YAK_VT_INT = 22;

// One numbered option for IYAKEngine2::SetConfig; all zero before filling. A boolean is one byte (1 or
// 0), a 32-bit value the first four bytes of `value`, a 64-bit value all eight.
struct YAKEngineOptionValue {
    uint32_t type = 0;
    uint8_t zero4[4] = {0, 0, 0, 0};
    uint8_t value[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(YAKEngineOptionValue) == 16, "YAKEngineOptionValue is 16 bytes");
static_assert(offsetof(YAKEngineOptionValue, type) == 0, "layout");
static_assert(offsetof(YAKEngineOptionValue, value) == 8, "layout");

// Option numbers of IYAKEngine2::SetConfig.
constexpr uint32_t YAK_OPT_SCANLEVELS = 2;
constexpr uint32_t YAK_OPT_SCANFILES = 3;
constexpr uint32_t YAK_OPT_MAXPACKAGESIZE = 4;
constexpr uint32_t YAK_OPT_USEEMULATORPE = 5;
constexpr uint32_t YAK_OPT_USEEMULATORSCRIPT = 6;
constexpr uint32_t YAK_OPT_UNPACK = 7;
constexpr uint32_t YAK_OPT_SCANMACRO = 8;
constexpr uint32_t YAK_OPT_SCANEXPLOIT = 9;
constexpr uint32_t YAK_OPT_SCANSCRIPT = 10;
constexpr uint32_t YAK_OPT_PE_RECORD_PUA = 11;
constexpr uint32_t YAK_OPT_PE_HEURISTIC = 12;
constexpr uint32_t YAK_OPT_PE_DLL_SIDELOADING = 13;
constexpr uint32_t YAK_OPT_MPSCAN = 14;
constexpr uint32_t YAK_OPT_MAXPDFSIZE = 24;
constexpr uint32_t YAK_OPT_LOADER_READY = 26;  // set to true by the loader after Init2

struct IYAKEngine : IYAKUnknown {
    virtual uint8_t Init(const char* engineDirectory, YAKEngineConfig* config) = 0;
    virtual uint8_t Reserved4() = 0;
    virtual uint8_t Reserved5() = 0;
    virtual uint8_t ScanMemory(void* context, const void* buffer, uint64_t size, ICallBack* callback) = 0;
    virtual uint8_t ScanStream(ITStream* stream, ICallBack* callback) = 0;
    virtual uint8_t ModifyConfig(YAKEngineConfig* config) = 0;
    virtual uint8_t ReloadVirusLibrary() = 0;
};

struct IYAKEngine2 : IYAKUnknown {
    virtual uint8_t Init2(const char* engineDirectory, const char* definitionDirectory) = 0;
    virtual uint8_t Reserved4() = 0;
    virtual uint8_t Reserved5() = 0;
    virtual uint8_t ScanMemory(void* context, const void* buffer, uint64_t size, ICallBack* callback) = 0;
    virtual uint8_t Reserved7() = 0;
    virtual uint8_t ScanStream2(ITStream* stream, ICallBack* callback) = 0;
    virtual uint8_t SetConfig(uint32_t option, YAKEngineOptionValue* value) = 0;
    virtual uint8_t Reserved10() = 0;
    virtual uint8_t Reserved11() = 0;
    virtual uint8_t Reserved12() = 0;
    virtual uint8_t UnloadVirusLibrary() = 0;
    virtual uint8_t ReloadVirusLibrary() = 0;
    // Scans a stream of a known type without callbacks. Answers 0 when nothing was found; otherwise a
    // NUL-terminated threat name is in `name` (at most `nameSize` bytes), `threatId` and `threatInfo`
    // hold what a detection report would carry.
    virtual uint8_t ScanTyped(ITStream* stream, uint32_t fileType, char* name, uint32_t nameSize, uint32_t* threatId,
                              int32_t* threatInfo) = 0;
};

struct IYAKProcessEngine : IYAKUnknown {
    virtual uint8_t ScanProcess(ITStream* stream, ICallBack* callback) = 0;
    virtual uint8_t ScanProcessModules(ITStream* stream, uint32_t mode, ICallBack* callback) = 0;
};

// Exported by the engine library as "CreateEngineObject"; 1 together with a non-null object is success.
typedef uint8_t (*PFN_CreateEngineObject)(IYAKEngine** out);

// Answers of the callback operations that steer the engine.
constexpr int32_t YAK_CB_CONTINUE = -1;  // go on
constexpr int32_t YAK_CB_SKIP = 0;       // skip the announced memory stream
constexpr int32_t YAK_CB_STOP = 1;       // stop this request
constexpr int32_t YAK_CB_HANDLE = 5;     // handle the current object

// Stream properties the engine attaches (ITStream::GetProperty, payload at byte 8 of the value).
constexpr uint32_t YAK_PROP_PARENT = 1;     // IYAKParentObject* of a sub-file's stream; absent at top level
constexpr uint32_t YAK_PROP_DELETED = 13;   // present once the engine has deleted the object
constexpr uint32_t YAK_PROP_FILETYPE = 33;  // 32-bit engine file type of the stream's object

// Engine memory handed to ICallBack::OnEnterSubFile; the library reads only `partKind`.
struct YAKSubFileInfo {
    uint64_t offset;    // where the member starts in its container
    uint64_t size;      // member size in bytes
    uint32_t partKind;  // 14: an attachment of a mail container
    uint32_t index;     // position of the member in its container, from 0
};
static_assert(sizeof(YAKSubFileInfo) == 24, "YAKSubFileInfo is 24 bytes");
static_assert(offsetof(YAKSubFileInfo, partKind) == 16, "layout");

// The object handed to ICallBack::OnFileTypeInfo: it answers QueryInterface only (the type-id, type-77
// and password interfaces below).
struct IYAKInfoObject : IYAKUnknown {};

// What the engine reports to while it works on a request. AddRef, Release and QueryInterface first.
struct ICallBack : IMyUnknown {
    virtual int32_t OnFileName(const char* name, int32_t fileType, void* reserved, ITStream* stream) = 0;
    virtual int32_t OnEnterSubFile(const char* name, const char* partName, int32_t fileType, void* reserved,
                                   ITStream* stream, const YAKSubFileInfo* info) = 0;
    virtual void OnFileTypeInfo(int32_t infoKind, IYAKInfoObject* infoObject) = 0;
    virtual int32_t OnMemoryStreamSize(int32_t reserved, uint64_t* size) = 0;
    virtual void OnReserved7() = 0;
    virtual void OnVirusId(uint32_t virusId) = 0;
    virtual void OnHandleResult(int32_t outcome) = 0;
    virtual void OnReserved10() = 0;
    virtual void OnReserved11() = 0;
    virtual int32_t OnVirusFound(ITStream* stream, uint32_t fileType, const char* threatName, uint32_t threatId,
                                 int32_t threatInfo) = 0;
};

// Payload of stream property 1: the container a sub-file's stream lies in.
struct IYAKParentObject : IYAKUnknown {
    virtual uint8_t Reserved3() = 0;
    virtual uint8_t Reserved4() = 0;
    // The container's stream with one reference added; 1 on success.
    virtual uint8_t GetParentStream(ITStream** out) = 0;
    virtual uint8_t Reserved6() = 0;
    virtual uint8_t Reserved7() = 0;
    virtual uint8_t Reserved8() = 0;
    // Called once per level by the library's level count; the answer is not used.
    virtual uint8_t Touch() = 0;
};

// Info kinds of ICallBack::OnFileTypeInfo.
constexpr int32_t YAK_INFO_FORMAT = 1;   // first fact of every object
constexpr int32_t YAK_INFO_TYPEID = 2;   // the object has a type id (IYAKFileTypeId)
constexpr int32_t YAK_INFO_CONTENT = 3;  // second fact of an object without a special type
constexpr int32_t YAK_INFO_TYPE77 = 5;   // the object may be of type 77 (IYAKType77Check)

// The 96 placeholder slots (3 to 98) ahead of IYAKFileTypeId::GetTypeId, as an X-macro list so that an
// implementation can fill them in the same order.
// clang-format off
#define ZV_YAK_TYPEID_RESERVED_SLOTS(X)                                       \
    X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14)          \
    X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26)  \
    X(27) X(28) X(29) X(30) X(31) X(32) X(33) X(34) X(35) X(36) X(37) X(38)  \
    X(39) X(40) X(41) X(42) X(43) X(44) X(45) X(46) X(47) X(48) X(49) X(50)  \
    X(51) X(52) X(53) X(54) X(55) X(56) X(57) X(58) X(59) X(60) X(61) X(62)  \
    X(63) X(64) X(65) X(66) X(67) X(68) X(69) X(70) X(71) X(72) X(73) X(74)  \
    X(75) X(76) X(77) X(78) X(79) X(80) X(81) X(82) X(83) X(84) X(85) X(86)  \
    X(87) X(88) X(89) X(90) X(91) X(92) X(93) X(94) X(95) X(96) X(97) X(98)
// clang-format on

#define ZV_YAK_DECLARE_RESERVED_SLOT(n) virtual uint8_t Reserved##n() = 0;

// Asked of an info object with IID_YAKFileTypeId; its one operation sits at slot 99.
struct IYAKFileTypeId : IYAKUnknown {
    ZV_YAK_TYPEID_RESERVED_SLOTS(ZV_YAK_DECLARE_RESERVED_SLOT)
    virtual uint8_t GetTypeId(uint32_t* typeId) = 0;
};

#undef ZV_YAK_DECLARE_RESERVED_SLOT

// Asked of an info object with IID_YAKType77Check: non-zero when the object is of type 77.
struct IYAKType77Check : IYAKUnknown {
    virtual uint8_t IsType77() = 0;
};

// Asked of an info object with IID_YAKPasswordInfo4, 5 or 6: non-zero when the package needs a password.
struct IYAKPasswordInfo : IYAKUnknown {
    virtual uint8_t NeedsPassword() = 0;
};

// Request kinds of YAKScanRequest.
constexpr uint32_t YAK_REQ_FILE = 0;             // a file by path
constexpr uint32_t YAK_REQ_MEMORY = 1;           // a memory buffer
constexpr uint32_t YAK_REQ_STREAM = 2;           // a stream
constexpr uint32_t YAK_REQ_TYPED = 3;            // a stream of a known file type
constexpr uint32_t YAK_REQ_PROCESS_MODULES = 4;  // process memory, module mode
constexpr uint32_t YAK_REQ_PROCESS = 5;          // process memory

// One engine request as a scan instance builds it for the loader; it starts all zero.
struct YAKScanRequest {
    uint8_t streamMode = 0;  // kind 0: only picks the timing label
    uint32_t fileType = 0;   // kind 3
    uint32_t kind = 0;
    const wchar_t* path = nullptr;       // kind 0
    void* memoryContext = nullptr;       // kind 1
    ITStream* stream = nullptr;          // kinds 2 to 5
    ICallBack* callback = nullptr;       // every kind
    const void* memoryBuffer = nullptr;  // kind 1
    uint64_t memorySize = 0;             // kind 1
};
static_assert(sizeof(YAKScanRequest) == 64, "YAKScanRequest is 64 bytes");
static_assert(offsetof(YAKScanRequest, fileType) == 4, "layout");
static_assert(offsetof(YAKScanRequest, kind) == 8, "layout");
static_assert(offsetof(YAKScanRequest, path) == 16, "layout");
static_assert(offsetof(YAKScanRequest, memoryContext) == 24, "layout");
static_assert(offsetof(YAKScanRequest, stream) == 32, "layout");
static_assert(offsetof(YAKScanRequest, callback) == 40, "layout");
static_assert(offsetof(YAKScanRequest, memoryBuffer) == 48, "layout");
static_assert(offsetof(YAKScanRequest, memorySize) == 56, "layout");
