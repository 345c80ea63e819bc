// The cloud scanner's settings.
#include "PLXSettings.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <strings.h>

#include <cwchar>

#include "IZvScanItem.h"
#include "foundation/Logging.h"
#include "foundation/ZvText.h"
#include "scandata/BundleReaders.h"

namespace {

// Holds the cloud scanner's settings behind one mutex and uses them to turn a scan item into a
// JSON row. The text setters prepare their value first and lock only to swap it in, and the
// getters hand out copies, so no caller keeps a reference into guarded data. SetDefaults
// overwrites earlier settings, so it has to run before the configured values are applied.
// BuildRowJson copies the group id and both key maps under the lock, then reads the item's bundles
// without it.
const wchar_t kDefaultLocalRuleFile[] = L".\\localrule.dat";
// The lower bound that SetTimeout enforces; the default of 1000 lies well above it.
constexpr uint32_t kMinTimeout = 100;

// '\' read as '/'.
std::wstring WithSlashes(const wchar_t* text) {
    // A null text becomes an empty path, since building a wstring from a null pointer is
    // undefined.
    std::wstring path = text != nullptr ? text : L"";
    for (wchar_t& c : path) {
        if (c == L'\\') c = L'/';
    }
    return path;
}

bool HasParentPart(const std::wstring& path) {
    // Whole parts are compared, so "../a.dat" is caught while "a..b.dat" passes. Only '/'
    // separates parts, so the path must go through WithSlashes first; otherwise "..\a.dat" would
    // count as a single harmless part.
    for (const std::wstring& part : SplitWStr(path, L'/')) {
        if (part == L"..") return true;
    }
    return false;
}

// On false the caller must leave its setting alone, and the rejected text is already logged.
bool ParseNumber(const wchar_t* name, const wchar_t* text, int32_t* out) {
    if (TryWStrToInt(text, out)) return true;
    ZV_LOG_ERROR << L"[CloudEngine] 参数值不是十进制整数，已忽略 key[" << name << L"], value["
                 << (text != nullptr ? text : L"(null)") << L"]" << std::endl;
    return false;
}

using RowWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteMember(RowWriter& writer, const std::string& key, const std::string& value) {
    // The lengths are passed explicitly, so a text with an embedded zero character is written
    // whole.
    writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// At most one member: the bundle's value under the source key, as text.
// Missing keys, -1 numbers, empty texts and binary values write nothing.
void WriteRowValue(RowWriter& writer, IASBundle* bundle, const std::string& source, const std::string& output) {
    int64_t type = -1;
    // Leaves before anything is written, because a key without a value would break the JSON
    // object.
    if (bundle->GetValueType(source.c_str(), &type) != S_OK) return;
    // This one key needs a second field, root_key, to form a full registry path.
    const bool isValuePath = strcasecmp(source.c_str(), "value_path") == 0;
    switch (type) {
        case AS_VALUE_INT32: {
            const int32_t value = ReadBundleInt32(bundle, source.c_str(), -1);
            // Numbers go out as JSON strings, so 7 becomes "7". As -1 is also the fallback of the
            // read, a stored -1 cannot be told from a missing value and is left out.
            if (value != -1) WriteMember(writer, output, std::to_string(value));
            break;
        }
        case AS_VALUE_INT64: {
            const int64_t value = ReadBundleInt64(bundle, source.c_str(), -1);
            if (value != -1) WriteMember(writer, output, std::to_string(value));
            break;
        }
        case AS_VALUE_STRING: {
            std::string text = ReadBundleString(bundle, source.c_str(), "");
            if (isValuePath) {
                // With root_key 1, the text "Software\Run" becomes "HKCU\Software\Run". The
                // fallback 0 selects "HKLM\".
                const int32_t root = static_cast<int32_t>(ReadBundleInt64(bundle, "root_key", 0));
                text.insert(0, RegistryRootPrefix(root));
            }
            if (!text.empty()) WriteMember(writer, output, text);
            break;
        }
        case AS_VALUE_WSTRING: {
            std::wstring text = ReadBundleWString(bundle, source.c_str(), L"");
            if (isValuePath) {
                const int32_t root = static_cast<int32_t>(ReadBundleInt64(bundle, "root_key", 0));
                text.insert(0, RegistryRootPrefixW(root));
            }
            // The writer expects UTF-8, so the wide text is converted only here, after the prefix
            // is in place.
            if (!text.empty()) WriteMember(writer, output, WideToUtf8(text.c_str()));
            break;
        }
        default:
            break;
    }
}

}  // namespace

void CPLXSettings::SetDefaults() {
    // One lock spans the whole reset, so a reader never meets a mix of old and default values.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeout = 1000;
    m_reservedA = 20;
    m_reservedB = 1800;
    m_combo = L"scan";
    m_product = L"morvalen";
    m_engPath = L".";
    m_groupId = "zvid:1";
    // Stored as "./localrule.dat", the form whose leading "./" GetLocalRuleFile strips.
    m_localRuleName = WithSlashes(kDefaultLocalRuleFile);
    m_moduleDir.clear();
    m_virusNameGeneric = L"Trojan.Generic.B";
    m_virusNameBlackSign = L"PUA.Signature.Risk";
    m_ruleVirusNameGeneric = L"Trojan.Generic.R";
    // Lists and maps have to be emptied here, because their setters only add or replace single
    // entries.
    m_autorunIds.clear();
    m_fileKeyMap.clear();
    m_enumKeyMap.clear();
    m_threatClasses.clear();
    m_autoApplyOfflineMode = -1;
}

uint32_t CPLXSettings::GetTimeout() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timeout;
}

std::wstring CPLXSettings::GetCombo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_combo;
}

std::wstring CPLXSettings::GetProduct() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_product;
}

std::wstring CPLXSettings::GetEngPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_engPath;
}

std::string CPLXSettings::GetGroupId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_groupId;
}

std::wstring CPLXSettings::GetLocalRuleFile() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Skips each leading "./": for "././a.dat" it stops at 4, leaving "a.dat". It moves only past
    // matched characters, so it cannot run beyond the end of the name.
    size_t start = 0;
    while (m_localRuleName.compare(start, 2, L"./") == 0) start += 2;
    // No separator is added, as SetModuleDir has already ended the directory with '/'. With no
    // directory set, the result is a relative path.
    return m_moduleDir + m_localRuleName.substr(start);
}

std::wstring CPLXSettings::GetVirusNameGeneric() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_virusNameGeneric;
}

std::wstring CPLXSettings::GetVirusNameBlackSign() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_virusNameBlackSign;
}

std::wstring CPLXSettings::GetRuleVirusNameGeneric() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ruleVirusNameGeneric;
}

int32_t CPLXSettings::GetAutoApplyOfflineMode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_autoApplyOfflineMode;
}

// The caller can walk its copy while another thread changes the map.
CPLXSettings::KeyMap CPLXSettings::GetFileKeyMap() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fileKeyMap;
}

CPLXSettings::KeyMap CPLXSettings::GetEnumKeyMap() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enumKeyMap;
}

std::vector<std::wstring> CPLXSettings::GetThreatClasses() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threatClasses;
}

bool CPLXSettings::SetTimeout(const wchar_t* text) {
    int32_t value = 0;
    // Parsing comes before the lock, and a bad text returns here with the previous timeout kept.
    if (!ParseNumber(L"timeout", text, &value)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // "50" and "-5" both give 100, while "1500" is kept. The comparison is signed on purpose: as
    // unsigned, -5 would be a huge number and pass the minimum.
    m_timeout = value < static_cast<int32_t>(kMinTimeout) ? kMinTimeout : static_cast<uint32_t>(value);
    return true;
}

bool CPLXSettings::SetAutoApplyOfflineMode(const wchar_t* text) {
    int32_t value = 0;
    if (!ParseNumber(L"autoapplyofflinemode", text, &value)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any integer is accepted; no range is checked.
    m_autoApplyOfflineMode = value;
    return true;
}

void CPLXSettings::SetCombo(const wchar_t* text) {
    // Null stores an empty text; it does not bring back the default. The other text setters of
    // this form do the same.
    std::wstring value = text != nullptr ? text : L"";
    std::lock_guard<std::mutex> lock(m_mutex);
    // After the swap, value holds the old text. It was declared before the lock, so it is
    // destroyed after the mutex is released and the memory is freed outside the lock.
    m_combo.swap(value);
}

void CPLXSettings::SetProduct(const wchar_t* text) {
    std::wstring value = text != nullptr ? text : L"";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_product.swap(value);
}

void CPLXSettings::SetEngPath(const wchar_t* text) {
    std::wstring value = text != nullptr ? text : L"";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_engPath.swap(value);
}

void CPLXSettings::SetGroupId(const wchar_t* text) {
    // Kept as UTF-8 because BuildRowJson writes it into the row as it stands.
    std::string value = ConvertWideToUtf8(text);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_groupId.swap(value);
}

void CPLXSettings::SetVirusNameGeneric(const wchar_t* text) {
    std::wstring value = text != nullptr ? text : L"";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_virusNameGeneric.swap(value);
}

void CPLXSettings::SetVirusNameBlackSign(const wchar_t* text) {
    std::wstring value = text != nullptr ? text : L"";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_virusNameBlackSign.swap(value);
}

void CPLXSettings::SetRuleVirusNameGeneric(const wchar_t* text) {
    std::wstring value = text != nullptr ? text : L"";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ruleVirusNameGeneric.swap(value);
}

void CPLXSettings::SetModuleDir(const wchar_t* dir) {
    std::wstring value = dir != nullptr ? dir : L"";
    // "/opt/m" becomes "/opt/m/". An empty directory stays empty, since a lone '/' would move the
    // rule file to the file system root.
    if (!value.empty() && value.back() != L'/') value += L'/';
    std::lock_guard<std::mutex> lock(m_mutex);
    m_moduleDir.swap(value);
}

bool CPLXSettings::SetLocalRuleFile(const wchar_t* name) {
    if (name == nullptr) return false;
    // Slashes are unified before the parent check, which splits on '/' only.
    std::wstring value = WithSlashes(name);
    // GetLocalRuleFile puts the module directory in front of this name, so a ".." part could lead
    // out of it. A refused name leaves the previous one in force.
    if (HasParentPart(value)) {
        ZV_LOG_ERROR << L"[CloudEngine] 本地云规则文件不能在模块目录之外，已忽略 localrulefile[" << name << L"]"
                     << std::endl;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_localRuleName.swap(value);
    return true;
}

void CPLXSettings::SetFileKey(const std::string& source, const std::string& output) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting the same source key again replaces its output name.
    m_fileKeyMap[source] = output;
}

void CPLXSettings::SetEnumKey(const std::string& source, const std::string& output) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_enumKeyMap[source] = output;
}

void CPLXSettings::AddThreatClass(const wchar_t* name) {
    if (name == nullptr) return;
    std::wstring value = name;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Duplicates are not filtered; they only lengthen the search in IsThreatClass.
    m_threatClasses.push_back(std::move(value));
}

bool CPLXSettings::AddAutorunIds(const wchar_t* text) {
    if (text == nullptr) return false;
    const std::vector<std::wstring> pieces = SplitWStr(text, L',');
    if (pieces.empty()) return false;
    std::vector<uint32_t> ids;
    for (const std::wstring& piece : pieces) {
        int32_t id = 0;
        // A piece that is no number is logged and skipped while the rest still count: "3,x,7" adds
        // 3 and 7.
        if (ParseNumber(L"autorunid", piece.c_str(), &id)) ids.push_back(static_cast<uint32_t>(id));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids add to those of earlier calls, and the set absorbs repeats.
    m_autorunIds.insert(ids.begin(), ids.end());
    return !m_autorunIds.empty();
}

bool CPLXSettings::IsAutorunId(int id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The cast mirrors the one in AddAutorunIds, so a negative id still matches: -1 is 4294967295
    // on both sides.
    return m_autorunIds.count(static_cast<uint32_t>(id)) != 0;
}

bool CPLXSettings::IsThreatClass(const wchar_t* name) const {
    if (name == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::wstring& threatClass : m_threatClasses) {
        // Upper and lower case are treated alike, so the configured spelling need not match
        // exactly.
        if (wcscasecmp(threatClass.c_str(), name) == 0) return true;
    }
    return false;
}

// Fills out only when the whole row is built; on false it is left as the caller passed it.
// Exceptions, such as a failed allocation, also end as false.
bool CPLXSettings::BuildRowJson(RowJsonResult& out, IZvScanItem* item) const {
    if (item == nullptr) return false;
    try {
        Base::CSmartPtr<IASBundle> file;
        if (FAILED(item->GetFileInfo(&file)) || !file) return false;
        Base::CSmartPtr<IASBundle> base;
        // Both bundles are required, so an item with only one of them gives no row at all.
        if (FAILED(item->GetBaseInfo(&base)) || !base) return false;

        std::string groupId;
        KeyMap enumKeys;
        KeyMap fileKeys;
        {
            // The group id and maps are taken at one moment, so they belong together. The lock
            // ends with this block, so calls into the item's bundles neither hold up the setters
            // nor deadlock if they come back to these settings.
            std::lock_guard<std::mutex> lock(m_mutex);
            groupId = m_groupId;
            enumKeys = m_enumKeyMap;
            fileKeys = m_fileKeyMap;
        }
        rapidjson::StringBuffer buffer;
        RowWriter writer(buffer);
        writer.StartObject();
        WriteMember(writer, "groupid", groupId);
        // Enum keys read the base bundle and file keys the file bundle. The writer does not check
        // for repeated names, so two entries with the same output name would both appear in the
        // row.
        for (const auto& entry : enumKeys) WriteRowValue(writer, base.Get(), entry.first, entry.second);
        for (const auto& entry : fileKeys) WriteRowValue(writer, file.Get(), entry.first, entry.second);
        writer.EndObject();
        std::string text(buffer.GetString(), buffer.GetSize());
        // The text is complete by now and a swap does not throw, so out cannot be left half
        // filled.
        out.text.swap(text);
        out.has_value = true;
        return true;
    } catch (...) {
        return false;
    }
}

const char* RegistryRootPrefix(int32_t rootKey) {
    static const char* const kPrefixes[] = {"HKLM\\", "HKCU\\", "HKCR\\", "HKU\\", "HKCC\\"};
    // The root is an index into the table: 2 gives "HKCR\". Any value outside 0 to 4 gives an
    // empty prefix, leaving the path unchanged. The bound must follow the table's size.
    return rootKey >= 0 && rootKey < 5 ? kPrefixes[rootKey] : "";
}

const wchar_t* RegistryRootPrefixW(int32_t rootKey) {
    // Must keep the same order as the narrow table, or the same root_key would name different
    // hives depending on the text type.
    static const wchar_t* const kPrefixes[] = {L"HKLM\\", L"HKCU\\", L"HKCR\\", L"HKU\\", L"HKCC\\"};
    return rootKey >= 0 && rootKey < 5 ? kPrefixes[rootKey] : L"";
}
