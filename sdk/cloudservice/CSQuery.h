// The hash and rule query objects of the cloud-service module. Both answer
// from the verdict fixture; one object serves any number of threads at once.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "CSControl.h"
#include "ICloudService.h"
#include "foundation/ZORObject.h"

namespace cloudsvc {

struct CSVerdicts;

// What the two query objects share: Init, single and batch queries.
class CCSQueryCore {
public:
    explicit CCSQueryCore(QueryKind kind);

    HRESULT Init(IASBundle* config);
    HRESULT Query(IASBundle* query);
    HRESULT QueryBatch(IASBundleArray* queries);
    HRESULT SetOption(const char* key, const char* value);

private:
    const char* KindName() const { return m_kind == kHashQuery ? "hash" : "rule"; }
    // The code of a query call before any answer: a knob failure, not ready, or 0.
    HRESULT Gate(CControl& control) const;
    void Answer(IASBundle* query, const CSVerdicts& verdicts, CControl& control) const;

    QueryKind m_kind;
    std::atomic<bool> m_ready{false};
    std::mutex m_optionsMutex;
    std::map<std::string, std::string> m_options;
};

class CCSHashQuery
    : public Base::CZORObjectImpl<CCSHashQuery, Base::empty_locker, Base::default_object_creator<CCSHashQuery>>,
      public ICSHashQuery {
public:
    CCSHashQuery();
    ~CCSHashQuery() override;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    HRESULT Init(IASBundle* config) override { return m_core.Init(config); }
    HRESULT Query(IASBundle* query) override { return m_core.Query(query); }
    HRESULT QueryBatch(IASBundleArray* queries) override { return m_core.QueryBatch(queries); }
    HRESULT Unused6() override { return E_NOTIMPL; }
    HRESULT SetOption(const char* key, const char* value) override { return m_core.SetOption(key, value); }

private:
    CCSQueryCore m_core{kHashQuery};
};

class CCSRuleQuery
    : public Base::CZORObjectImpl<CCSRuleQuery, Base::empty_locker, Base::default_object_creator<CCSRuleQuery>>,
      public ICSRuleQuery {
public:
    CCSRuleQuery();
    ~CCSRuleQuery() override;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    HRESULT Init(IASBundle* config) override { return m_core.Init(config); }
    HRESULT Query(IASBundle* query) override { return m_core.Query(query); }
    HRESULT Unused5() override { return E_NOTIMPL; }
    HRESULT Unused6() override { return E_NOTIMPL; }
    HRESULT QueryBatch(IASBundleArray* queries) override { return m_core.QueryBatch(queries); }

private:
    CCSQueryCore m_core{kRuleQuery};
};

}  // namespace cloudsvc
