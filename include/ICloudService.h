// Interfaces of the cloud-service module "module.cloudservice": its bundle
// array and the hash and rule query objects. Bundles in and out are IASBundle
// (bundle operations first, ISmartUnknown second).
#pragma once

#include "IASBundle.h"
#include "ISmartUnknown.h"

struct IASBundleArray : ISmartUnknown {
    virtual uint32_t GetCount() = 0;
    // The array keeps its own reference to the bundle.
    virtual HRESULT Add(IASBundle* bundle) = 0;
    // Borrowed; null for a position out of range.
    virtual IASBundle* GetItem(uint32_t index) = 0;
};
ZV_DECLARE_IID(IASBundleArray, CLSID_CSBundleArray)

struct ICSHashQuery : ISmartUnknown {
    virtual HRESULT Init(IASBundle* config) = 0;
    virtual HRESULT Query(IASBundle* query) = 0;
    virtual HRESULT QueryBatch(IASBundleArray* queries) = 0;
    virtual HRESULT Unused6() = 0;
    // value is UTF-8 text; the result is not used
    virtual HRESULT SetOption(const char* key, const char* value) = 0;
};
ZV_DECLARE_IID(ICSHashQuery, CLSID_CSHashQuery)

struct ICSRuleQuery : ISmartUnknown {
    virtual HRESULT Init(IASBundle* config) = 0;
    virtual HRESULT Query(IASBundle* query) = 0;
    virtual HRESULT Unused5() = 0;
    virtual HRESULT Unused6() = 0;
    virtual HRESULT QueryBatch(IASBundleArray* queries) = 0;
};
ZV_DECLARE_IID(ICSRuleQuery, CLSID_CSRuleQuery)
