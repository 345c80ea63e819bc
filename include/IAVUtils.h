// The AVUtils object of "module.AVUtils": high-threat rules, settings and the
// item checks of the engine scanner.
#pragma once

#include "IASBundle.h"
#include "ISmartUnknown.h"

// Input record of the high-threat rule calls; its layout is declared with
// the engine scanner's records.
struct HighThreatRuleInput;

struct IAVUtils : ISmartUnknown {
    // The lowest byte of the answer is 1 on success.
    virtual int32_t InitRule(const wchar_t* path) = 0;
    virtual bool IsMailPartsWanted() = 0;
    virtual int32_t Unused5() = 0;
    // With a null buffer sets *length to the value's length in wide
    // characters; with a buffer of *length + 1 characters copies the value.
    virtual HRESULT GetSetting(const wchar_t* name, wchar_t* buffer, uint32_t* length) = 0;
    virtual bool BeginHighThreatRule(IASBundle** out, HighThreatRuleInput* input) = 0;
    virtual HRESULT EvaluateHighThreatRule(HighThreatRuleInput* input) = 0;
    virtual HRESULT IdentifyHighThreat(HighThreatRuleInput* input) = 0;
};
ZV_DECLARE_IID(IAVUtils, CLSID_AVUtils)
