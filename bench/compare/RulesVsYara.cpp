// Local rules against YARA: the same 500 rules over item properties, once as
// a local rule file matched with CLocalRuleLoader::MatchBatch over the
// cloud-service stand-in's query bundles, once as YARA rules over external
// variables, both stopping at the first rule that holds.
#include <unistd.h>
#include <yara.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Comparisons.h"
#include "foundation/ModuleLoader.h"
#include "rules/LocalRuleLoader.h"

namespace compare {

namespace {

// With hits on, one item in ten targets a rule, so it takes 5000 items to hit every rule once.
constexpr int kRules = 500;
constexpr uint32_t kBatch = 1000;

// The field names are also the keys in RowJson, the condition keys in MakeRule and the YARA
// external variables. A new property has to be added in all of these places.
struct Item {
    std::string imagepath;
    std::string name;
    std::string signer;
    std::string md5;
    std::string cmdline;
    int64_t size = 0;
};

// "feed" plus 28 digits has the 32 characters of an MD5 in hex. Ordinary items get values starting
// with "aa", so they cannot equal one of these.
std::string RuleMd5(int rule) {
    char text[40];
    std::snprintf(text, sizeof(text), "feed%028d", rule);
    return text;
}

// One rule as its conditions (key, op, val), its expression and the same
// rule as a YARA condition.
struct RuleText {
    std::vector<std::vector<std::string>> conds;
    // Numbers refer to the conditions by position, starting at 1. When empty, it is left out of
    // the rule line, and the YARA text joins the conditions with "and".
    std::string expression;
    std::string yara;
};

// Ten shapes chosen by i % 10, fifty rules of each, with the rule number in the text so that each
// rule has its own target. The local conditions and the YARA text must mean the same, or the
// verdict check in CompareAtHitRate fails the whole comparison.
RuleText MakeRule(int i) {
    const std::string n = std::to_string(i);
    switch (i % 10) {
        case 0:
            return {{{"md5", "=", RuleMd5(i)}}, "", "md5 == \"" + RuleMd5(i) + "\""};
        case 1:
            // The slash after the number keeps rule 1 from also matching a path made for rule 11.
            // The brackets, semicolon and other delimiters in the shapes below do the same.
            return {{{"imagepath", "istartwith", "/opt/vendor_" + n + "/"}, {"size", "in", "1000~500000"}},
                    "",
                    "imagepath istartswith \"/opt/vendor_" + n + "/\" and size >= 1000 and size <= 500000"};
        case 2:
            return {{{"cmdline", "icontain", "[tok-" + n + "]"}}, "", "cmdline icontains \"[tok-" + n + "]\""};
        case 3:
            // Condition 1 must hold and condition 2 must not: the signer matches while the path
            // lies outside /usr/.
            return {{{"signer", "is=", "Signer " + n + " Ltd"}, {"imagepath", "istartwith", "/usr/"}},
                    "1&&!2",
                    "signer iequals \"Signer " + n + " Ltd\" and not (imagepath istartswith \"/usr/\")"};
        case 4:
            return {{{"name", "iendwith", ".x" + n}, {"signer", "=", "Vendor " + n}, {"size", ">", "1048576"}},
                    "1||(2&&3)",
                    "name iendswith \".x" + n + "\" or (signer == \"Vendor " + n + "\" and size > 1048576)"};
        case 5:
            // Within this shape it holds for 5, 55, 105 and so on up to 455, so ten rules use a
            // regular expression and the other forty an exact path.
            if (i % 25 == 5) {
                // Both sides get the same pattern, but YARA writes it between slashes, so the
                // slashes inside it need escaping there.
                return {{{"imagepath", "like", "^/tmp/[a-z]+_" + n + "\\.sh$"}},
                        "",
                        "imagepath matches /^\\/tmp\\/[a-z]+_" + n + "\\.sh$/"};
            }
            return {{{"imagepath", "=", "/srv/app" + n + "/bin/run"}},
                    "",
                    "imagepath == \"/srv/app" + n + "/bin/run\""};
        case 6:
            return {{{"cmdline", "contain", "--mode=" + n + ";"}, {"size", "<", "4096"}},
                    "",
                    "cmdline contains \"--mode=" + n + ";\" and size < 4096"};
        case 7:
            return {{{"signer", "=", "Signer " + n}}, "", "signer == \"Signer " + n + "\""};
        case 8:
            return {{{"name", "is=", "tool" + n + ".bin"}}, "", "name iequals \"tool" + n + ".bin\""};
        default:
            return {{{"imagepath", "icontain", "/cache/" + n + "/"},
                     {"signer", "=", "Trusted Corp"},
                     {"size", "in", "0~1000000"}},
                    "1&&!2&&3",
                    "imagepath icontains \"/cache/" + n + "/\" and not (signer == \"Trusted Corp\") and size >= 0 and "
                    "size <= 1000000"};
    }
}

// Item j; with `hits`, every tenth item is made to hit exactly rule
// (j / 10) % 500 and no other.
Item MakeItem(uint32_t j, bool hits, int* expected) {
    Item item;
    const std::string n = std::to_string(j);
    item.imagepath = "/home/user" + std::to_string(j % 97) + "/app/file" + n + ".bin";
    item.name = "file" + n + ".bin";
    item.signer = "Ordinary Signer";
    char md5[40];
    // The multiplier is odd, so multiplying modulo 2^32 maps different j to different numbers and
    // no two items share an MD5.
    std::snprintf(md5, sizeof(md5), "aa%030u", j * 2654435761u);
    item.md5 = md5;
    item.cmdline = "run --quiet --id=" + n;
    // Sizes run from 1000 to 99999, below the 1048576 that the size part of shape 4 asks for. For
    // j = 13, 102947 % 99000 is 3947, giving 4947.
    item.size = 1000 + static_cast<int64_t>((j * 7919u) % 99000u);
    *expected = -1;
    if (!hits || j % 10 != 3) return item;
    // Item 3 targets rule 0, item 13 rule 1, and item 5003 starts again at rule 0.
    const int r = static_cast<int>((j / 10) % kRules);
    const std::string rn = std::to_string(r);
    *expected = r;
    switch (r % 10) {
        case 0: item.md5 = RuleMd5(r); break;
        // The changed letter case checks that both sides ignore case here, and the size is set
        // inside the rule's range.
        case 1: item.imagepath = "/OPT/Vendor_" + rn + "/bin/app"; item.size = 5000; break;
        case 2: item.cmdline = "run [TOK-" + rn + "] --x"; break;
        // The path is left under /home, which satisfies the negated /usr/ condition.
        case 3: item.signer = "signer " + rn + " ltd"; break;
        // The name alone satisfies the first arm of the "or", so signer and size can stay as they
        // are.
        case 4: item.name = "file.X" + rn; break;
        case 5: item.imagepath = r % 25 == 5 ? "/tmp/abc_" + rn + ".sh" : "/srv/app" + rn + "/bin/run"; break;
        case 6: item.cmdline = "x --mode=" + rn + "; y"; item.size = 100; break;
        case 7: item.signer = "Signer " + rn; break;
        case 8: item.name = "TOOL" + rn + ".BIN"; break;
        // Signer and size keep their ordinary values, which already meet the "not Trusted Corp"
        // and 0 to 1000000 parts.
        default: item.imagepath = "/home/u/Cache/" + rn + "/f"; break;
    }
    return item;
}

// JSON string escaping for the few characters the texts above can hold.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The conditions and the result are JSON held inside JSON strings, so condition values are quoted
// twice. The single backslash in rule 5's pattern becomes two in the conditions and four in the
// finished line.
std::string LocalRuleLine(int i, const RuleText& rule) {
    std::string conds = "[";
    for (size_t c = 0; c < rule.conds.size(); ++c) {
        if (c != 0) conds += ",";
        conds += "{\"key\":" + Quote(rule.conds[c][0]) + ",\"op\":" + Quote(rule.conds[c][1]) +
                 ",\"val\":" + Quote(rule.conds[c][2]) + "}";
    }
    conds += "]";
    // The rule number goes into the malware name because that is where Verdicts reads it back
    // from.
    const std::string result =
        "{\"return_levelsublevel\":\"50.3\",\"return_malware\":\"Bench.R" + std::to_string(i) + "\"}";
    std::string line = "{\"id\":" + std::to_string(i) + ",\"level\":5,\"conds\":" + Quote(conds) +
                       ",\"result\":" + Quote(result);
    if (!rule.expression.empty()) line += ",\"expression\":" + Quote(rule.expression);
    return line + "}";
}

std::string RowJson(const Item& item) {
    return "{\"imagepath\":" + Quote(item.imagepath) + ",\"name\":" + Quote(item.name) + ",\"signer\":" +
           Quote(item.signer) + ",\"md5\":" + Quote(item.md5) + ",\"cmdline\":" + Quote(item.cmdline) +
           ",\"size\":\"" + std::to_string(item.size) + "\"}";
}

// The local side: the loader and the items as query bundles in arrays of 1000.
class LocalSide {
public:
    // Returns false with the reason in *why; the comma expressions below assign the text first and
    // then return false. Rules are loaded before any bundle is built.
    bool Setup(const std::vector<Item>& items, std::string* why) {
        char path[] = "/tmp/zvcompare-rules.XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return *why = "no temp file", false;
        std::string content;
        for (int i = 0; i < kRules; ++i) content += LocalRuleLine(i, MakeRule(i)) + "\n";
        // A short write counts as a failure, so a cut-off rule file is not loaded.
        const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        close(fd);
        const std::string narrow = path;
        // Widening byte by byte is enough because the path is plain ASCII.
        const std::wstring wide(narrow.begin(), narrow.end());
        const bool loaded = written && m_loader.Load(wide.c_str());
        // The file goes away whether or not loading worked, so no return below has to remove it.
        unlink(path);
        // A partly loaded set is refused, since the two sides would then not be matching the same
        // rules.
        if (!loaded || m_loader.RuleCount() != kRules) {
            *why = "local rules: " + std::to_string(m_loader.RuleCount()) + " of 500 loaded";
            return false;
        }
        CModuleObjectCreator cloud(L"module.cloudservice");
        for (size_t j = 0; j < items.size(); ++j) {
            // A new array starts at items 0, 1000, 2000 and so on, so 2000 items make two arrays.
            if (j % kBatch == 0) {
                Base::CSmartPtr<IASBundleArray> array = cloud.CreateObject<IASBundleArray>();
                if (!array) return *why = "no bundle array from module.cloudservice", false;
                m_arrays.push_back(array);
            }
            IASBundle* raw = nullptr;
            if (FAILED(cloud.Create(&CLSID_CSBundle, reinterpret_cast<void**>(&raw))) || raw == nullptr) {
                return *why = "no bundle from module.cloudservice", false;
            }
            raw->SetString("CS.UP_ROW_EXT", RowJson(items[j]).c_str());
            m_arrays.back()->Add(raw);
            // Drops the reference that Create handed out; from here on the bundle is reached
            // through the array.
            raw->Release();
        }
        return true;
    }

    void Run(int threads) {
        RunThreads(threads, [&](int t) {
            // Thread t takes arrays t, t + threads and so on, so no array is matched by two
            // threads. With 100 arrays and 8 threads, the first four threads get 13 and the rest
            // 12. The loader is shared by all of them.
            for (size_t a = static_cast<size_t>(t); a < m_arrays.size(); a += static_cast<size_t>(threads)) {
                m_loader.MatchBatch(m_arrays[a].Get());
            }
        });
    }

    // The rule each item hit, -1 for none.
    std::vector<int> Verdicts() {
        // Arrays and bundles are walked in the order Setup filled them, so entry j belongs to item
        // j.
        std::vector<int> verdicts;
        for (auto& array : m_arrays) {
            for (uint32_t i = 0; i < array->GetCount(); ++i) {
                wchar_t name[64] = {};
                uint32_t size = sizeof(name);
                IASBundle* bundle = array->GetItem(i);
                if (bundle->GetWString("CS.MALWARE_NAME", name, &size) == S_OK &&
                    std::wcsncmp(name, L"Bench.R", 7) == 0) {
                    // Skips the seven characters of "Bench.R", so "Bench.R42" gives 42. A missing
                    // name or another prefix counts as no hit.
                    verdicts.push_back(static_cast<int>(std::wcstol(name + 7, nullptr, 10)));
                } else {
                    verdicts.push_back(-1);
                }
            }
        }
        return verdicts;
    }

private:
    CLocalRuleLoader m_loader;
    std::vector<Base::CSmartPtr<IASBundleArray>> m_arrays;
};

// The YARA side: compiled rules and one scanner per thread.
class YaraSide {
public:
    // Scanners go before the rules they were created from, and the library is finalized last, only
    // if it was initialized. This also cleans up after a Setup that stopped halfway.
    ~YaraSide() {
        for (YR_SCANNER* scanner : m_scanners) yr_scanner_destroy(scanner);
        if (m_rules != nullptr) yr_rules_destroy(m_rules);
        if (m_initialised) yr_finalize();
    }

    bool Setup(const std::vector<Item>& items, int threads, std::string* why) {
        // Only the address is kept, so the caller's vector must outlive this object.
        m_items = &items;
        m_verdicts.assign(items.size(), -1);
        if (yr_initialize() != ERROR_SUCCESS) return *why = "yr_initialize failed", false;
        m_initialised = true;
        YR_COMPILER* compiler = nullptr;
        if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return *why = "yr_compiler_create failed", false;
        // The variables have to be declared before the rules are added, because the conditions
        // name them and would not compile otherwise.
        for (const char* name : {"imagepath", "name", "signer", "md5", "cmdline"}) {
            yr_compiler_define_string_variable(compiler, name, "");
        }
        yr_compiler_define_integer_variable(compiler, "size", 0);
        std::string source;
        for (int i = 0; i < kRules; ++i) {
            // The name "r" plus the number is how OnMessage learns which rule matched.
            source += "rule r" + std::to_string(i) + " { condition: " + MakeRule(i).yara + " }\n";
        }
        const int errors = yr_compiler_add_string(compiler, source.c_str(), nullptr);
        if (errors == 0) yr_compiler_get_rules(compiler, &m_rules);
        yr_compiler_destroy(compiler);
        if (errors != 0 || m_rules == nullptr) return *why = "the YARA rules do not compile", false;
        // Sized before any scanner is created, since each scanner's callback keeps the address of
        // its slot and a later resize could move it.
        m_slots.resize(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            YR_SCANNER* scanner = nullptr;
            if (yr_scanner_create(m_rules, &scanner) != ERROR_SUCCESS) return *why = "yr_scanner_create failed", false;
            // Limits the rule messages to matching rules; without it the callback would also be
            // called for rules that do not match.
            yr_scanner_set_flags(scanner, SCAN_FLAGS_REPORT_RULES_MATCHING);
            yr_scanner_set_callback(scanner, OnMessage, &m_slots[static_cast<size_t>(t)]);
            m_scanners.push_back(scanner);
        }
        return true;
    }

    // The thread count must not exceed the one given to Setup, which made one scanner and one slot
    // per thread.
    void Run(int threads) {
        const size_t count = m_items->size();
        RunThreads(threads, [&](int t) {
            YR_SCANNER* scanner = m_scanners[static_cast<size_t>(t)];
            int*& slot = m_slots[static_cast<size_t>(t)];
            // Multiplying before dividing makes the ranges meet without gaps: 100000 items over 8
            // threads are 0 to 12499, 12500 to 24999 and so on. Threads therefore write separate
            // verdicts and need no lock.
            const size_t begin = count * static_cast<size_t>(t) / static_cast<size_t>(threads);
            const size_t end = count * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
            static const uint8_t kNoData[1] = {0};
            for (size_t j = begin; j < end; ++j) {
                const Item& item = (*m_items)[j];
                // A scanner keeps its variables between scans, so all six are set again for each
                // item.
                yr_scanner_define_string_variable(scanner, "imagepath", item.imagepath.c_str());
                yr_scanner_define_string_variable(scanner, "name", item.name.c_str());
                yr_scanner_define_string_variable(scanner, "signer", item.signer.c_str());
                yr_scanner_define_string_variable(scanner, "md5", item.md5.c_str());
                yr_scanner_define_string_variable(scanner, "cmdline", item.cmdline.c_str());
                yr_scanner_define_integer_variable(scanner, "size", item.size);
                // Points the callback's slot at this item before the scan. The reset to -1 then
                // stands if no rule matches, and clears the verdict of an earlier run.
                slot = &m_verdicts[j];
                *slot = -1;
                // The rules look only at external variables, so an empty buffer is enough to have
                // them evaluated.
                yr_scanner_scan_mem(scanner, kNoData, 0);
            }
        });
    }

    const std::vector<int>& Verdicts() const { return m_verdicts; }

private:
    // The first matching rule ends the scan, as the first local rule that
    // holds ends the match.
    static int OnMessage(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
        if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
        // The user pointer is the address of the thread's slot, not of a verdict, so one
        // registration serves every item. Skipping the leading "r" turns "r42" into 42.
        int* slot = *static_cast<int**>(user);
        *slot = std::atoi(static_cast<YR_RULE*>(data)->identifier + 1);
        return CALLBACK_ABORT;
    }

    bool m_initialised = false;
    YR_RULES* m_rules = nullptr;
    std::vector<YR_SCANNER*> m_scanners;
    std::vector<int*> m_slots;
    const std::vector<Item>* m_items = nullptr;
    std::vector<int> m_verdicts;
};

// Builds the items, sets up both sides, checks their verdicts and only then measures. Setup stays
// outside the timed runs, and one pair is recorded for 1 thread and one for 8.
void CompareAtHitRate(Context& context, bool hits) {
    const uint32_t count = static_cast<uint32_t>(context.Size(100000, 2000));
    const std::string rate = hits ? "10 %" : "none";
    const std::string idRate = hits ? "hit10" : "hit0";
    std::vector<PairSpec> specs;
    for (const int threads : {1, 8}) {
        PairSpec spec;
        spec.id = "rules-" + idRate + "-t" + std::to_string(threads);
        spec.what = "500 rules, " + std::to_string(count) + " items, hits " + rate + ", " + std::to_string(threads) +
                    (threads == 1 ? " thread" : " threads");
        spec.nameA = "local rules (MatchBatch)";
        spec.nameB = "libyara " YR_VERSION;
        spec.unit = "items/s";
        spec.units = count;
        spec.threads = threads;
        spec.goal = {GoalKind::RatioAtLeast, 1.0};
        specs.push_back(spec);
    }
    std::vector<Item> items;
    // Has its full size from the start, so MakeItem can be given the address of each element.
    std::vector<int> expected(count, -1);
    items.reserve(count);
    for (uint32_t j = 0; j < count; ++j) items.push_back(MakeItem(j, hits, &expected[j]));

    std::string why;
    LocalSide local;
    YaraSide yara;
    // YARA is not set up if the local side failed, so why holds the reason of the first failure.
    // Eight scanners cover both thread counts.
    if (!local.Setup(items, &why) || !yara.Setup(items, 8, &why)) {
        for (const PairSpec& spec : specs) context.Fail(spec, why);
        return;
    }
    // Both sides must give every item the same verdict, the one it was made for.
    local.Run(1);
    // One thread already visits every item, which fills all the verdicts compared below.
    yara.Run(1);
    const std::vector<int> localVerdicts = local.Verdicts();
    for (uint32_t j = 0; j < count; ++j) {
        if (localVerdicts[j] != expected[j] || yara.Verdicts()[j] != expected[j]) {
            why = "verdicts differ at item " + std::to_string(j) + ": expected " + std::to_string(expected[j]) +
                  ", local " + std::to_string(localVerdicts[j]) + ", yara " + std::to_string(yara.Verdicts()[j]);
            // A single wrong verdict fails every pair at this hit rate, as speeds mean little when
            // the two sides give different answers.
            for (const PairSpec& spec : specs) context.Fail(spec, why);
            return;
        }
    }
    for (const PairSpec& spec : specs) {
        context.Pair(spec, [&] { local.Run(spec.threads); }, [&] { yara.Run(spec.threads); });
    }
}

}  // namespace

void CompareRulesWithYara(Context& context) {
    // Without hits no rule ends the search early; the second call lets one item in ten stop at its
    // rule.
    CompareAtHitRate(context, false);
    CompareAtHitRate(context, true);
}

}  // namespace compare
