/*
 * Splits a rule file into lines, keeps the rules that parse in file order, and runs query bundles
 * against them until one rule matches. Load has to succeed before any matching: it builds the list
 * under the lock and then sets an atomic flag, and the matchers check that flag and read the list
 * without locking. MatchOne and MatchBatch add argument and empty-list checks, and both leave the
 * matching itself to MatchRules.
 */
#include "rules/LocalRuleLoader.h"

#include "foundation/SingleInstance.h"
#include "rules/RuleServices.h"

CLocalRuleLoader* CLocalRuleLoader::GetInstance() { return Base::single_instance<CLocalRuleLoader>::Instance(); }

// Once a load has succeeded, later calls return true without looking at their path. A failed load
// leaves the flag unset, so a later call may try again.
bool CLocalRuleLoader::Load(const wchar_t* path) {
    if (IsLoaded()) return true;
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        // Another thread may have finished loading while this one waited for the lock.
        if (IsLoaded()) return true;
        // A wstring must not be built from a null pointer; ReadRuleFile gets the original path and
        // reports null as an open failure.
        const std::wstring shownPath = path != nullptr ? path : L"";
        std::string data;
        switch (rules::ReadRuleFile(path, &data)) {
            case rules::RULE_FILE_OK:
                break;
            case rules::RULE_FILE_EMPTY:
                rules::WriteRuleLog(rules::RULE_LOG_INFO, L"[CloudEngine] 打开本地规则文件大小为0 [" + shownPath +
                                                              L"], 本地云规则将得不到执行\n");
                return false;
            case rules::RULE_FILE_NO_DATA:
                rules::WriteRuleLog(rules::RULE_LOG_INFO, L"[CloudEngine] 打开本地规则文件内容为空 [" + shownPath +
                                                              L"], 本地云规则将得不到执行\n");
                return false;
            default:
                rules::WriteRuleLog(rules::RULE_LOG_INFO, L"[CloudEngine] 打开本地规则文件失败 [" + shownPath +
                                                              L"], 本地云规则将得不到执行\n");
                return false;
        }
        // A load that kept nothing before (the loader is not loaded) starts
        // from an empty list.
        m_rules.clear();
        std::string line;
        for (const char c : data) {
            if (c == '\n') {
                AddRuleLine(line);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        // Text after the last line feed is a line too: "a\nb" yields "a" in the loop and "b" here.
        if (!line.empty()) AddRuleLine(line);
        rules::WriteRuleLog(rules::RULE_LOG_INFO,
                            L"本地云规则加载完成， 共有 [" + std::to_wstring(m_rules.size()) + L"],条内容参与检出\n");
        // The release store pairs with the acquire load in IsLoaded, so a thread that sees true
        // also sees the finished list. A file without one accepted rule counts as not loaded.
        m_loaded.store(!m_rules.empty(), std::memory_order_release);
        return IsLoaded();
    } catch (...) {
        return false;
    }
}

void CLocalRuleLoader::AddRuleLine(const std::string& line) {
    std::unique_ptr<CLocalRuleItem> rule(new CLocalRuleItem());
    if (rule->Parse(line)) m_rules.push_back(std::move(rule));
}

// Returns S_OK for a hit, a miss, an unusable row and a caught exception alike, so the result does
// not tell whether a rule matched.
HRESULT CLocalRuleLoader::MatchRules(IASBundle* bundle) {
    if (bundle == nullptr || !HasRules()) return S_OK;
    try {
        // The row is read and parsed once for all rules; a bundle without a
        // usable row can match no rule.
        std::string rowText;
        // The row values point into this document, so it has to outlive the matching loop.
        RuleJsonDocument row;
        const rapidjson::Value* rowValue = nullptr;
        if (ReadQueryRow(bundle, &rowText)) {
            if (ParseRuleJson(&row, rowText.data(), rowText.size()) && row.IsObject()) rowValue = &row;
        }
        if (rowValue == nullptr) return S_OK;
        // Each member a condition reads is looked up once for all rules.
        CRowValues values(*rowValue);
        for (const std::unique_ptr<CLocalRuleItem>& rule : m_rules) {
            if (rule->MatchValues(&values, bundle)) break;
        }
    } catch (...) {
    }
    return S_OK;
}

HRESULT CLocalRuleLoader::MatchOne(IASBundle* bundle) {
    if (bundle == nullptr) return E_INVALIDARG;
    if (!HasRules()) {
        rules::WriteRuleLog(rules::RULE_LOG_DEBUG,
                            L"[CloudEngine] 本地云规则单个匹配时，规则列表为空，将不能命中任何本地规则\n");
        return E_ZV_FAIL;
    }
    return MatchRules(bundle);
}

HRESULT CLocalRuleLoader::MatchBatch(IASBundleArray* array) {
    if (array == nullptr) return E_INVALIDARG;
    if (!HasRules()) {
        rules::WriteRuleLog(rules::RULE_LOG_DEBUG,
                            L"[CloudEngine] 本地云规则批量匹配时，规则列表为空，将不能命中任何本地规则\n");
        return E_ZV_FAIL;
    }
    // MatchRules catches whatever a rule throws; a bundle that fails is left
    // as it was and the batch goes on.
    const uint32_t count = array->GetCount();
    for (uint32_t i = 0; i < count; ++i) {
        IASBundle* bundle = array->GetItem(i);
        if (bundle != nullptr) MatchRules(bundle);
    }
    return S_OK;
}
