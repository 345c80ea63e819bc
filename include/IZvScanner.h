// The host-facing scanner interfaces, in slot order: IZvObejct (options),
// IZvScanner (the scanner and its pool) and IZvScanInstance (a worker).
#pragma once

#include "ISmartUnknown.h"

struct IConfigNode;
struct IZvScanItem;
struct IZvScanInstance;

struct IZvObejct : ISmartUnknown {
    virtual HRESULT SetOption(const wchar_t* key, void* value) = 0;
    virtual HRESULT Reserved4(void* a, void* b, void* c) = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6(void* a, void* b) = 0;
    virtual HRESULT Reserved7() = 0;
};

// No interface id of its own: each scanner answers its class id with it.
struct IZvScanner : IZvObejct {
    virtual HRESULT Initialize(IConfigNode* config) = 0;
    virtual HRESULT Uninitialize() = 0;
    virtual int SetSecurityLevel(int level) = 0;
    virtual int SetScannerId(int id) = 0;
    virtual HRESULT Reserved12(bool flag) = 0;
    virtual HRESULT Reserved13(int a, int b) = 0;
    virtual int PreCreateInstances(int count) = 0;
    virtual int AcquireInstance(IZvScanInstance** out) = 0;
    virtual int ReleaseInstance(IZvScanInstance* instance) = 0;
    virtual HRESULT ReloadVirusLibrary() = 0;
    virtual HRESULT SetHostObject1(void* object) = 0;
    virtual HRESULT SetHostObject2(void* object) = 0;
    virtual int GetScannerId() = 0;
    virtual int GetSecurityLevel() = 0;
    virtual HRESULT GetClassIdString(wchar_t* buffer, uint32_t* length) = 0;
    virtual HRESULT Reserved23(void* p) = 0;
    virtual HRESULT Reserved24(void* p) = 0;
};

struct IZvScanInstance : IZvObejct {
    virtual HRESULT PreScan(IZvScanItem* item, int* action) = 0;
    virtual int Scan(IZvScanItem** items, int count) = 0;
    virtual int Handle(IZvScanItem** items, int count) = 0;
};
ZV_DECLARE_IID(IZvScanInstance, IID_IZvScanInstance)
