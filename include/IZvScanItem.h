// The host's scan item as the scanners call it. Slots the scanners never call
// keep their places as Unused<slot>; like every interface here it has no
// virtual destructor.
#pragma once

#include "ISmartUnknown.h"

struct IASBundle;
struct IZvFileContent;

struct IZvScanItem : ISmartUnknown {
    // The scan-type text, NUL-terminated, into the caller's buffer of *length + 1 wide characters.
    virtual HRESULT GetScanType(wchar_t* buffer, int* length) = 0;
    virtual HRESULT Unused4() = 0;
    // Base-information bundle (writable), one reference for the caller.
    virtual HRESULT GetBaseInfo(IASBundle** out) = 0;
    // File-facts bundle, one reference for the caller.
    virtual HRESULT GetFileInfo(IASBundle** out) = 0;
    virtual HRESULT Unused7() = 0;
    virtual HRESULT Unused8() = 0;
    // Results already on the item, one reference for the caller.
    virtual HRESULT GetResultInfo(IASBundle** out) = 0;
    virtual HRESULT Unused10() = 0;
    // Called once after the item's cloud-rule answer was handled.
    virtual HRESULT OnRuleQueryDone() = 0;
    virtual HRESULT Unused12() = 0;
    virtual uint32_t GetItemId() = 0;
    virtual HRESULT Unused14() = 0;
    virtual HRESULT Unused15() = 0;
    virtual HRESULT Unused16() = 0;
    // 1: the item is not to be scanned.
    virtual int IsSkipped() = 0;
    virtual HRESULT Unused18() = 0;
    virtual HRESULT Unused19() = 0;
    // The scan target, one reference for the caller.
    virtual HRESULT GetContent(IZvFileContent** out) = 0;
    // Hands the item the repaired content of its file; the item takes its own reference.
    virtual HRESULT SetContent(IZvFileContent* content) = 0;
    virtual HRESULT Unused22() = 0;
    virtual HRESULT SetScanState(int state) = 0;
    virtual HRESULT SetLevelInfo(IASBundle* levels) = 0;
    virtual HRESULT Unused25() = 0;
    virtual HRESULT Unused26() = 0;
    virtual HRESULT Unused27() = 0;
    virtual HRESULT SetThreatResult(IASBundle* result) = 0;
    virtual HRESULT AddScanResult(uint32_t scannerId, IASBundle* result) = 0;
    virtual HRESULT AddSubStreamResult(IASBundle* result) = 0;
};
