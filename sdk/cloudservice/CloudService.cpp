// Stand-in for "module.cloudservice": bundles, bundle arrays and the hash and
// rule query objects, answering from a verdict fixture instead of a network.
//
// Classes made by CreateZORObject (the out pointer is the interface named):
//   CLSID_CSBundle       IASBundle: IASBundleBase operations first, ISmartUnknown
//                        second, the fifteen operations with the library's
//                        bundle semantics (strict types, the 201 size query,
//                        E_PROP_NOTFOUND for a missing key or another type)
//   CLSID_CSBundleArray  IASBundleArray, one reference kept per bundle
//   CLSID_CSHashQuery    ICSHashQuery
//   CLSID_CSRuleQuery    ICSRuleQuery
//
// Queries. Init(config) makes an object ready (a null bundle answers
// E_INVALIDARG; a failed Init leaves it not ready); Query and QueryBatch on an
// object that is not ready answer 0x8000ffff and write nothing (a "fail_batch"
// knob answers first). SetOption keeps the text it is given. A batch answers every bundle of the array (a
// null item is passed over); each answer only adds keys, so every key the
// caller put there stays. Hash queries answer by the 16 bytes of "CS.MD5",
// rule queries by the row JSON object in "CS.UP_ROW_EXT". Any number of
// threads may query one object at once. Bundles and bundle arrays take no
// lock: one thread at a time changes one, any number may read one that no
// thread changes (a query bundle belongs to the batch that fills it).
//
// Verdict fixture: ZVSDK_CLOUD_VERDICTS, else <SDK root>/cloudverdicts.json
// (the parent of this module's directory), read at the first query; a JSON
// object:
//   {
//     "hash": [ {"md5": "<32 hex digits, any case>", ANSWER...}, ... ],
//     "rule": [ {"member": "<row member>", "equals": "<its string value>", ANSWER...}, ... ],
//     "hash_default": {ANSWER...},   answer for an MD5 not listed or missing (optional)
//     "rule_default": {ANSWER...}    answer for a row no entry matches (optional)
//   }
// ANSWER members, each optional, and the answer key each writes:
//   "match_status" int      "CS.MATCH_STATUS" int32 (14: the rule service is "Unavailable")
//   "level"        int      "CS.LEVEL" int32
//   "sub_level"    int      "CS.SUB_LEVEL" int32
//   "malware_name" string   "CS.MALWARE_NAME" wide string
//   "malware_class" string  "CS.MALWARE_CLASS" wide string
//   "down_ext"     any      "CS.DOWN_EXT" UTF-8 string: a string as it stands,
//                           any other JSON value as its compact JSON text
//   "grpc_code"    int      "CS.GRPC_STATUS_CODE" int32, written with every answer (default 0)
// The first hash entry of an MD5 wins; rule entries are tried in file order
// and the first whose member the row holds with exactly that string value
// wins. No entry and no default: nothing is written. An entry with a missing
// or mistyped field is skipped. When the default file cannot be read or
// parsed at the first query the module has no verdicts and answers nothing.
// The "hash" and "rule" lists of the root's own file are samples; tests put
// their own fixture in use with zvsdk_cloud_load_verdicts.
//
// Test control (C entry points; the module is reached with dlopen RTLD_NOLOAD):
//   long zvsdk_cloud_control(const char* key, long value)
//     setting a knob answers its previous value; -1 for an unknown key
//     "fail_class"       bit mask, CreateZORObject answers the fail code for:
//                        1 bundle, 2 bundle array, 4 hash query, 8 rule query
//     "fail_init"        bit mask, Init answers the fail code: 1 hash, 2 rule
//                        (the object is then not ready)
//     "fail_batch"       bit mask, Query and QueryBatch answer the fail code and
//                        write nothing: 1 hash, 2 rule
//     "answer_nothing"   bit mask, Query and QueryBatch answer 0 and write nothing
//     "rule_unavailable" 1: every rule answer is "CS.MATCH_STATUS" 14 and
//                        "CS.GRPC_STATUS_CODE" 14, nothing else
//     "reverse_answers"  bit mask, 1 hash, 2 rule: QueryBatch hands its answers
//                        back out of order, the bundles of an array of this
//                        module in reverse order (arrays of other makers stay)
//     "latency_ms"       sleep before every Query and QueryBatch answers
//     "fail_code"        the code of knob failures (default 0x80004005)
//     "journal"          0: record nothing (for benchmarks); 1 (default): record
//     readings (value ignored): "live_objects" (objects of this module alive),
//     "inits", "batches", "queries" (calls so far), "max_in_flight" (most Query
//     and QueryBatch calls running at once), "journal_size", "journal_dropped",
//     "verdicts" (fixture entries in use; loads the fixture if not yet),
//     "verdicts_skipped" (entries of that fixture refused)
//     actions: "reset" (knobs, counters and journal), "journal_clear",
//     "reload" (re-reads the default fixture: entries, or -1)
//   long zvsdk_cloud_load_verdicts(const char* path)
//     puts a fixture file in use (null: the default one); its number of
//     entries, or -1 when it cannot be read or parsed (the verdicts in use stay)
//   long zvsdk_cloud_journal_count(void)
//   long zvsdk_cloud_journal_entry(long index, char* buffer, long size)
//     the entry's length without its NUL (-1 out of range); entry and NUL are
//     copied when buffer is not null and size is above that length
// Knobs are also read once, at the module's first use, from
// ZVSDK_CLOUD_CONTROL="key=value,key=value" (numbers in C notation).
//
// Journal: one entry per call, fields separated by tabs (tab, line feed,
// carriage return and backslash inside a field written as \t \n \r \\),
// appended when the call ends; at most 65536 entries and 16 MiB, later
// entries are counted in "journal_dropped":
//   init   <hash|rule> <code> <key>:<type>=<value> ...   every configuration key;
//          types i32, i64, s (UTF-8), w (as UTF-8), b (hex)
//   option <key> <value>                                ICSHashQuery::SetOption
//   query  <hash|rule> <code> <keys>                    single query
//   batch  <hash|rule> <code> <count> <keys> ...        one field per array item
// <keys> are the bundle's keys in byte order, comma-separated, as the caller
// sent them (before any answer); "-" for a null item. <code> is "0x" and
// lower-case hexadecimal digits.
#include <string>

#include "CSBundle.h"
#include "CSControl.h"
#include "CSQuery.h"
#include "CSVerdicts.h"
#include "common/SdkCommon.h"

using namespace cloudsvc;

ZVSDK_EXPORT HRESULT CreateZORObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_INVALIDARG;
    try {
        CControl& control = CControl::Get();
        struct Entry {
            const GUID& id;
            long bit;
            HRESULT (*make)(const GUID*, void**);
        };
        static const Entry entries[] = {
            {CLSID_CSBundle, kClassBundle,
             [](const GUID* id, void** o) { return zvsdk::MakeAndQuery<CCSBundle>(id, o); }},
            {CLSID_CSBundleArray, kClassBundleArray,
             [](const GUID* id, void** o) { return zvsdk::MakeAndQuery<CCSBundleArray>(id, o); }},
            {CLSID_CSHashQuery, kClassHashQuery,
             [](const GUID* id, void** o) { return zvsdk::MakeAndQuery<CCSHashQuery>(id, o); }},
            {CLSID_CSRuleQuery, kClassRuleQuery,
             [](const GUID* id, void** o) { return zvsdk::MakeAndQuery<CCSRuleQuery>(id, o); }},
        };
        for (const Entry& entry : entries) {
            if (!IsEqualGUID(*classId, entry.id)) continue;
            if (control.ClassFails(entry.bit)) return control.FailCode();
            return entry.make(classId, out);
        }
        return E_NOINTERFACE;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

ZVSDK_EXPORT long zvsdk_cloud_control(const char* key, long value) {
    if (key == nullptr) return -1;
    try {
        const std::string k = key;
        if (k == "verdicts") return CVerdictStore::Get().Current()->Entries();
        if (k == "verdicts_skipped") return CVerdictStore::Get().Current()->skipped;
        if (k == "reload") return CVerdictStore::Get().Load(nullptr);
        return CControl::Get().Control(k, value);
    } catch (...) {
        return -1;
    }
}

ZVSDK_EXPORT long zvsdk_cloud_load_verdicts(const char* path) { return CVerdictStore::Get().Load(path); }

ZVSDK_EXPORT long zvsdk_cloud_journal_count(void) { return CControl::Get().JournalCount(); }

ZVSDK_EXPORT long zvsdk_cloud_journal_entry(long index, char* buffer, long size) {
    return CControl::Get().JournalEntry(index, buffer, size);
}
