// The cloud scanner's process-wide settings with their defaults, and the row
// JSON that a cloud-rule query carries under "CS.UP_ROW_EXT".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IASBundle.h"
#include "foundation/SingleInstance.h"

struct IZvScanItem;

// The row JSON built for one item; owned by the caller.
struct RowJsonResult {
    bool has_value = false;
    std::string text;

    const char* CStr() const { return has_value ? text.c_str() : nullptr; }
};

// Written by the scanner's configuration reader inside Initialize and read by
// scan threads, possibly while a second scanner's Initialize writes again:
// every access takes the record's lock and getters hand out copies.
class CPLXSettings {
public:
    // UTF-8 source key to UTF-8 output key, in byte order of the source key.
    using KeyMap = std::map<std::string, std::string>;

    CPLXSettings() { SetDefaults(); }
    CPLXSettings(const CPLXSettings&) = delete;
    CPLXSettings& operator=(const CPLXSettings&) = delete;

    static CPLXSettings* GetInstance() { return Base::single_instance<CPLXSettings>::Instance(); }

    uint32_t GetTimeout() const;
    std::wstring GetCombo() const;
    std::wstring GetProduct() const;
    std::wstring GetEngPath() const;
    // UTF-8.
    std::string GetGroupId() const;
    // The module directory followed by the configured (or default) name, read
    // with '/' separators.
    std::wstring GetLocalRuleFile() const;
    std::wstring GetVirusNameGeneric() const;
    std::wstring GetVirusNameBlackSign() const;
    std::wstring GetRuleVirusNameGeneric() const;
    int32_t GetAutoApplyOfflineMode() const;
    KeyMap GetFileKeyMap() const;
    KeyMap GetEnumKeyMap() const;
    std::vector<std::wstring> GetThreatClasses() const;

    // Setters of the configuration reader. The two numeric ones parse without
    // throwing; a value that is not a decimal number is logged and refused.
    // "timeout": the larger of the value and 100.
    bool SetTimeout(const wchar_t* text);
    bool SetAutoApplyOfflineMode(const wchar_t* text);
    void SetCombo(const wchar_t* text);
    void SetProduct(const wchar_t* text);
    void SetEngPath(const wchar_t* text);
    // Stored in UTF-8.
    void SetGroupId(const wchar_t* text);
    void SetVirusNameGeneric(const wchar_t* text);
    void SetVirusNameBlackSign(const wchar_t* text);
    void SetRuleVirusNameGeneric(const wchar_t* text);
    // The directory that the local rule file name is relative to: the
    // scanner sets CPublicHelper's module directory once it is known, so that
    // the default name resolves there too. A '/' is added when it lacks one.
    void SetModuleDir(const wchar_t* dir);
    // "localrulefile": a name relative to the module directory; '\' is read
    // as '/'. A name with a ".." part would leave that directory and is
    // refused with a log line (false).
    bool SetLocalRuleFile(const wchar_t* name);
    // "transformkey" entries; a source key written again keeps the last output key.
    void SetFileKey(const std::string& source, const std::string& output);
    void SetEnumKey(const std::string& source, const std::string& output);
    // One piece of "threat_virus_class".
    void AddThreatClass(const wchar_t* name);

    // Adds every comma-separated decimal id; pieces that are not decimal
    // numbers are skipped with a log line. True when the set is not empty.
    bool AddAutorunIds(const wchar_t* text);
    bool IsAutorunId(int id) const;
    // Whether the malware class is in the threat class list, ignoring case.
    bool IsThreatClass(const wchar_t* name) const;

    // The row JSON of the item: "groupid", then the enum-map values of its
    // base-information bundle, then the file-map values of its file bundle.
    // False (out untouched) for a null item or when either bundle is missing.
    bool BuildRowJson(RowJsonResult& out, IZvScanItem* item) const;

private:
    void SetDefaults();

    mutable std::mutex m_mutex;
    uint32_t m_timeout;
    uint32_t m_reservedA;
    uint32_t m_reservedB;
    std::wstring m_combo;
    std::wstring m_product;
    std::wstring m_engPath;
    std::string m_groupId;
    std::wstring m_localRuleName;  // relative, '/' separators
    std::wstring m_moduleDir;
    std::wstring m_virusNameGeneric;
    std::wstring m_virusNameBlackSign;
    std::wstring m_ruleVirusNameGeneric;
    std::set<uint32_t> m_autorunIds;
    KeyMap m_fileKeyMap;
    KeyMap m_enumKeyMap;
    std::vector<std::wstring> m_threatClasses;
    int32_t m_autoApplyOfflineMode;
};

// "HKLM\", "HKCU\", "HKCR\", "HKU\", "HKCC\" for root keys 0 to 4, else empty.
const char* RegistryRootPrefix(int32_t rootKey);
const wchar_t* RegistryRootPrefixW(int32_t rootKey);
