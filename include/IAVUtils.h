// The AVUtils object of "module.AVUtils": high-threat rules, settings and the
// item checks of the engine scanner, with the record its rule calls share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "IASBundle.h"
#include "ISmartUnknown.h"

struct IZvScanItem;

// What a scan instance hands to the high-threat rule calls, 40 bytes as it
// lies in memory; bytes that no field covers are zero.
struct HighThreatRuleInput {
    uint8_t isStream = 0;     // in: 1 for a stream target, 0 for a path
    uint8_t detected = 0;     // in: the engine found something; out: the rule detects
    uint8_t identify = 0;     // in: bit-31 flag of the threat information; out: identify
    uint8_t bit30 = 0;        // in: bit-30 flag of the threat information
    int32_t ruleNumber = 0;   // in: rule hint; out: number of the rule that hit (0 none)
    uint32_t threatType = 0;  // in
    uint8_t zero12[4] = {0, 0, 0, 0};
    const wchar_t* path = nullptr;  // in: null for a stream
    IZvScanItem* item = nullptr;    // in
    IASBundle* bundle = nullptr;    // in: the rule bundle of BeginHighThreatRule
};
static_assert(sizeof(HighThreatRuleInput) == 40, "HighThreatRuleInput is 40 bytes");
static_assert(offsetof(HighThreatRuleInput, detected) == 1, "layout");
static_assert(offsetof(HighThreatRuleInput, identify) == 2, "layout");
static_assert(offsetof(HighThreatRuleInput, bit30) == 3, "layout");
static_assert(offsetof(HighThreatRuleInput, ruleNumber) == 4, "layout");
static_assert(offsetof(HighThreatRuleInput, threatType) == 8, "layout");
static_assert(offsetof(HighThreatRuleInput, path) == 16, "layout");
static_assert(offsetof(HighThreatRuleInput, item) == 24, "layout");
static_assert(offsetof(HighThreatRuleInput, bundle) == 32, "layout");

struct IAVUtils : ISmartUnknown {
    // The lowest byte of the answer is 1 on success.
    virtual int32_t InitRule(const wchar_t* path) = 0;
    virtual bool IsMailPartsWanted() = 0;
    virtual int32_t Unused5() = 0;
    // With a null buffer sets *length to the value's length in wide
    // characters; with a buffer of *length + 1 characters copies the value.
    virtual HRESULT GetSetting(const wchar_t* name, wchar_t* buffer, uint32_t* length) = 0;
    // First step of an item's high-threat check: a new rule bundle in *out;
    // false ends the check.
    virtual bool BeginHighThreatRule(IASBundle** out, HighThreatRuleInput* input) = 0;
    // Fills the input's detected, identify and rule-number fields.
    virtual HRESULT EvaluateHighThreatRule(HighThreatRuleInput* input) = 0;
    virtual HRESULT IdentifyHighThreat(HighThreatRuleInput* input) = 0;
};
ZV_DECLARE_IID(IAVUtils, CLSID_AVUtils)
