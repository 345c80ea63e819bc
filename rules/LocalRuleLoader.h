// The local cloud rules: the rules of one rule file, read once, kept in file
// order and matched against query bundles, first hit winning.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IASBundle.h"
#include "ICloudService.h"
#include "rules/LocalRuleItem.h"

class CLocalRuleLoader {
public:
    CLocalRuleLoader() = default;
    CLocalRuleLoader(const CLocalRuleLoader&) = delete;
    CLocalRuleLoader& operator=(const CLocalRuleLoader&) = delete;

    static CLocalRuleLoader* GetInstance();

    bool Load(const wchar_t* path);
    HRESULT MatchOne(IASBundle* bundle);
    HRESULT MatchBatch(IASBundleArray* array);
    void AddRuleLine(const std::string& line);
    HRESULT MatchRules(IASBundle* bundle);

    bool IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    // Only while loaded: the rules are complete and no longer change.
    size_t RuleCount() const { return IsLoaded() ? m_rules.size() : 0; }

private:
    bool HasRules() const { return IsLoaded() && !m_rules.empty(); }

    // Set only once the rule list is complete; matchers read it before the list.
    std::atomic<bool> m_loaded{false};
    std::mutex m_lock;
    std::vector<std::unique_ptr<CLocalRuleItem>> m_rules;
};
