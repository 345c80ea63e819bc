// The verdict fixture of the cloud-service module.
#include "CSVerdicts.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <sstream>

#include "common/SdkCommon.h"

namespace cloudsvc {

namespace {

// Iterative parsing keeps rapidjson's parser state on the heap, so deeply nested input does not
// use up the thread's call stack while it is parsed.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// -1 marks a character that is no hex digit; callers must test for it before combining digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, high digit first: "a0" gives 10 * 16 + 0 = 160. On false, out may
// already hold some leading bytes, so callers drop it.
bool ParseMd5(const std::string& text, Md5& out) {
    if (text.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

// An absent member counts as success and leaves out empty; false means present but not a 32-bit
// integer, so 3.0 and 2147483648 are both refused.
bool ReadInt(const rapidjson::Value& object, const char* name, std::optional<int32_t>& out) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) return true;
    if (!it->value.IsInt()) return false;
    out = it->value.GetInt();
    return true;
}

bool ReadWide(const rapidjson::Value& object, const char* name, std::optional<std::wstring>& out) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) return true;
    if (!it->value.IsString()) return false;
    // The explicit length keeps a NUL inside the JSON string from cutting the text short.
    out = zvsdk::Widen(std::string(it->value.GetString(), it->value.GetStringLength()));
    return true;
}

// "down_ext" given as a string is written as it stands; any other JSON value
// is written as its compact text, so fixtures need not escape objects.
bool ReadDownExt(const rapidjson::Value& object, std::optional<std::string>& out) {
    auto it = object.FindMember("down_ext");
    if (it == object.MemberEnd()) return true;
    if (it->value.IsString()) {
        out = std::string(it->value.GetString(), it->value.GetStringLength());
        return true;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!it->value.Accept(writer)) return false;
    out = std::string(buffer.GetString(), buffer.GetSize());
    return true;
}

// Also rejects a value that is not an object, which the two default answers rely on. On false the
// answer may be partly filled, as reading stops at the first mistyped member.
bool ReadAnswer(const rapidjson::Value& object, CSAnswer& answer) {
    if (!object.IsObject()) return false;
    // Read through an optional because grpcCode is a plain integer: when the member is absent its
    // default of 0 stays.
    std::optional<int32_t> grpc;
    const bool ok = ReadInt(object, "match_status", answer.matchStatus) && ReadInt(object, "level", answer.level) &&
                    ReadInt(object, "sub_level", answer.subLevel) && ReadInt(object, "grpc_code", grpc) &&
                    ReadWide(object, "malware_name", answer.malwareName) &&
                    ReadWide(object, "malware_class", answer.malwareClass) && ReadDownExt(object, answer.downExt);
    if (grpc) answer.grpcCode = *grpc;
    return ok;
}

bool ReadText(const rapidjson::Value& object, const char* name, std::string& out) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) return false;
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

// Holds its own address merely to have one inside this shared object, from which SdkRootOf finds
// the module's directory.
const void* const g_anchor = &g_anchor;

}  // namespace

void CSAnswer::WriteTo(IASBundle* bundle) const {
    if (bundle == nullptr) return;
    if (matchStatus) bundle->SetInt32("CS.MATCH_STATUS", *matchStatus);
    if (level) bundle->SetInt32("CS.LEVEL", *level);
    if (subLevel) bundle->SetInt32("CS.SUB_LEVEL", *subLevel);
    if (malwareName) bundle->SetWString("CS.MALWARE_NAME", malwareName->c_str());
    if (malwareClass) bundle->SetWString("CS.MALWARE_CLASS", malwareClass->c_str());
    if (downExt) bundle->SetString("CS.DOWN_EXT", downExt->c_str());
    bundle->SetInt32("CS.GRPC_STATUS_CODE", grpcCode);
}

// The result points into this object, so the caller must keep its snapshot alive while using it.
const CSAnswer* CSVerdicts::FindHash(const Md5& md5) const {
    auto it = hash.find(md5);
    if (it != hash.end()) return &it->second;
    return hashDefault ? &*hashDefault : nullptr;
}

// A row that is not JSON, or not an object, is no error: it gets the rule default like a row
// without a match.
const CSAnswer* CSVerdicts::FindRule(const std::string& rowJson) const {
    rapidjson::Document row;
    row.Parse<kParseFlags>(rowJson.c_str(), rowJson.size());
    if (!row.HasParseError() && row.IsObject()) {
        // Entries form the outer loop so that fixture order decides, not row order: with entries
        // for "a" then "b", a row listing a matching "b" before a matching "a" still gets the
        // answer for "a".
        for (const CSRuleEntry& entry : rules) {
            // Walking every member, instead of looking the name up, also tries the later ones when
            // a row repeats a name.
            for (auto m = row.MemberBegin(); m != row.MemberEnd(); ++m) {
                if (!m->name.IsString() || !m->value.IsString()) continue;
                if (entry.member.compare(0, std::string::npos, m->name.GetString(), m->name.GetStringLength()) != 0)
                    continue;
                if (entry.equals.compare(0, std::string::npos, m->value.GetString(), m->value.GetStringLength()) == 0)
                    return &entry.answer;
            }
        }
    }
    return ruleDefault ? &*ruleDefault : nullptr;
}

// On failure out is left untouched and reason is set. Unknown members, and a "hash" or "rule" that
// is not an array, are ignored without counting as skipped.
bool ParseVerdicts(const std::string& text, CSVerdicts& out, std::string& reason) {
    rapidjson::Document doc;
    doc.Parse<kParseFlags>(text.c_str(), text.size());
    if (doc.HasParseError()) {
        reason = "not JSON";
        return false;
    }
    if (!doc.IsObject()) {
        reason = "not a JSON object";
        return false;
    }
    CSVerdicts verdicts;
    auto hash = doc.FindMember("hash");
    if (hash != doc.MemberEnd() && hash->value.IsArray()) {
        for (const auto& item : hash->value.GetArray()) {
            std::string md5Text;
            Md5 md5{};
            CSAnswer answer;
            if (!item.IsObject() || !ReadText(item, "md5", md5Text) || !ParseMd5(md5Text, md5) ||
                !ReadAnswer(item, answer)) {
                ++verdicts.skipped;
                continue;
            }
            // emplace does nothing when the MD5 is already present, which keeps the first entry.
            // The duplicate counts neither as skipped nor in Entries().
            verdicts.hash.emplace(md5, std::move(answer));
        }
    }
    auto rule = doc.FindMember("rule");
    if (rule != doc.MemberEnd() && rule->value.IsArray()) {
        for (const auto& item : rule->value.GetArray()) {
            CSRuleEntry entry;
            if (!item.IsObject() || !ReadText(item, "member", entry.member) ||
                !ReadText(item, "equals", entry.equals) || !ReadAnswer(item, entry.answer)) {
                ++verdicts.skipped;
                continue;
            }
            verdicts.rules.push_back(std::move(entry));
        }
    }
    // The first letter of the name picks the target below. A refused default stays empty and adds
    // one to skipped.
    for (const char* name : {"hash_default", "rule_default"}) {
        auto it = doc.FindMember(name);
        if (it == doc.MemberEnd()) continue;
        CSAnswer answer;
        if (!ReadAnswer(it->value, answer)) {
            ++verdicts.skipped;
            continue;
        }
        (name[0] == 'h' ? verdicts.hashDefault : verdicts.ruleDefault) = std::move(answer);
    }
    out = std::move(verdicts);
    return true;
}

// Never destroyed, like the control state: queries may run during teardown.
CVerdictStore& CVerdictStore::Get() {
    static CVerdictStore* const store = new CVerdictStore();
    return *store;
}

std::string CVerdictStore::DefaultPath() {
    // A variable set to empty text counts as unset.
    const char* env = std::getenv("ZVSDK_CLOUD_VERDICTS");
    if (env != nullptr && env[0] != '\0') return env;
    return zvsdk::SdkRootOf(g_anchor) + "/cloudverdicts.json";
}

std::shared_ptr<const CSVerdicts> CVerdictStore::Current() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once a load was tried, callers only copy the shared pointer under the lock; their copy
        // keeps those verdicts alive even if a later Load replaces them.
        if (m_tried) return m_current;
    }
    // Called with the lock released, because Load takes the same non-recursive mutex. Threads
    // arriving together at first use may each load the file.
    Load(nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set even after a failed load, so an unreadable file is not read again at each query; the
    // empty initial verdicts then stay in use.
    m_tried = true;
    return m_current;
}

// Reads and parses before taking the lock, so queries wait only for the pointer swap. Exceptions
// end here as -1, since an exported C function calls this directly.
long CVerdictStore::Load(const char* path) {
    try {
        const std::string file = path != nullptr ? std::string(path) : DefaultPath();
        std::string text;
        if (!zvsdk::ReadRootFile(file, &text)) return -1;
        auto verdicts = std::make_shared<CSVerdicts>();
        std::string reason;
        if (!ParseVerdicts(text, *verdicts, reason)) return -1;
        // Counted before the move below, which leaves verdicts null.
        const long entries = verdicts->Entries();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current = std::move(verdicts);
        // Keeps the first query from replacing an explicitly loaded fixture with the default one.
        m_tried = true;
        return entries;
    } catch (...) {
        return -1;
    }
}

}  // namespace cloudsvc
