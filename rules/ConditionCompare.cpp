/*
 * Matches a value's text against the compiled conditions of the cloud rules. One static table
 * pairs each operator name with a text or a number function, and the registry copies it into a map
 * when it is constructed. Compare takes the row already resolved in the condition or looks it up
 * by operator name, then passes the condition's list and the value to that row's function. Number
 * operators first turn the text into a 64-bit integer. The splitting, pattern compiling and key
 * numbering helpers work without the registry.
 */
#include "rules/ConditionCompare.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "foundation/SingleInstance.h"

namespace {

// Folds only A to Z, whatever the locale, so bytes of 0x80 and above must match exactly even in
// the NoCase operators.
inline unsigned char AsciiLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool EqualsNoCase(const char* a, size_t alen, const char* b, size_t blen) {
    if (alen != blen) return false;
    for (size_t i = 0; i < alen; ++i) {
        if (AsciiLower(static_cast<unsigned char>(a[i])) != AsciiLower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// An empty needle is found in any haystack, as with string_view::find in CompareSubstring.
bool ContainsNoCase(std::string_view haystack, const std::string& needle) {
    if (needle.empty()) return true;
    // Must come before the subtraction below, which would wrap around for a needle longer than the
    // haystack.
    if (needle.size() > haystack.size()) return false;
    const size_t last = haystack.size() - needle.size();
    const unsigned char first = AsciiLower(static_cast<unsigned char>(needle[0]));
    for (size_t i = 0; i <= last; ++i) {
        // The first byte decides most places before the whole comparison.
        if (AsciiLower(static_cast<unsigned char>(haystack[i])) != first) continue;
        if (EqualsNoCase(haystack.data() + i, needle.size(), needle.data(), needle.size())) return true;
    }
    return false;
}

// Searches with the compiled patterns over the value's UTF-16 units, decoded
// once for all of them. A search that would take too much work counts as no
// match; the other patterns are still tried.
bool SearchPatterns(const std::vector<CEcmaRegExp>& patterns, const char* value) {
    const CEcmaSubject subject(value, std::strlen(value));
    for (const CEcmaRegExp& re : patterns) {
        if (re.Search(subject) == CEcmaRegExp::kMatch) return true;
    }
    return false;
}

bool CompareLike(const std::vector<std::string>& list, const char* value) {
    return SearchPatterns(CompileLikePatterns(list), value);
}

// An empty list matches nothing, but an empty element matches every value, because find reports
// position 0 for it.
bool CompareSubstring(const std::vector<std::string>& list, const char* value) {
    const std::string_view v(value);
    for (const std::string& e : list) {
        if (v.find(std::string_view(e)) != std::string_view::npos) return true;
    }
    return false;
}

bool CompareEqual(const std::vector<std::string>& list, const char* value) {
    for (const std::string& e : list) {
        if (e == value) return true;
    }
    return false;
}

bool CompareEqualNoCase(const std::vector<std::string>& list, const char* value) {
    const size_t vlen = std::strlen(value);
    for (const std::string& e : list) {
        if (EqualsNoCase(e.data(), e.size(), value, vlen)) return true;
    }
    return false;
}

// Inclusion with repetitions: every item of the value needs its own element
// of the (sorted) list.
bool CompareHas(const std::vector<std::string>& list, const char* value) {
    // An empty value, or one of only spaces and commas, gives no items and so counts as included
    // in any list.
    std::vector<std::string> items = SplitTrimmed(value, ',');
    if (items.size() > list.size()) return false;
    // The single pass below relies on both sides having the same byte order; the list must already
    // be sorted.
    if (items.size() > 1) std::sort(items.begin(), items.end());
    size_t i = 0;
    for (size_t j = 0; i < items.size() && j < list.size(); ++j) {
        // Each list element is used up at most once. Value "b,a" sorts to a, b and fits the list
        // a, a, b; value "a,a" against a, b stops with i at 1 of 2 and fails.
        if (list[j] == items[i]) ++i;
    }
    return i == items.size();
}

bool CompareNoHas(const std::vector<std::string>& list, const char* value) { return !CompareHas(list, value); }

bool CompareContainNoCase(const std::vector<std::string>& list, const char* value) {
    const std::string_view v(value);
    for (const std::string& e : list) {
        if (ContainsNoCase(v, e)) return true;
    }
    return false;
}

template <bool NoCase>
bool CompareStartWith(const std::vector<std::string>& list, const char* value) {
    const size_t vlen = std::strlen(value);
    for (const std::string& e : list) {
        // Keeps the comparison inside the value, since both branches read e.size() bytes from its
        // start.
        if (e.size() > vlen) continue;
        if (NoCase ? EqualsNoCase(value, e.size(), e.data(), e.size()) : std::memcmp(value, e.data(), e.size()) == 0) {
            return true;
        }
    }
    return false;
}

template <bool NoCase>
bool CompareEndWith(const std::vector<std::string>& list, const char* value) {
    const size_t vlen = std::strlen(value);
    for (const std::string& e : list) {
        if (e.size() > vlen) continue;
        // For value "setup.exe" (9 bytes) and element ".exe" (4 bytes) the tail starts at offset
        // 5.
        const char* tail = value + (vlen - e.size());
        if (NoCase ? EqualsNoCase(tail, e.size(), e.data(), e.size()) : std::memcmp(tail, e.data(), e.size()) == 0) {
            return true;
        }
    }
    return false;
}

// An empty list answers false here and in the other number functions.
bool NumEq(const std::vector<int64_t>& l, int64_t v) {
    return std::any_of(l.begin(), l.end(), [v](int64_t e) { return v == e; });
}
bool NumNe(const std::vector<int64_t>& l, int64_t v) {
    return std::any_of(l.begin(), l.end(), [v](int64_t e) { return v != e; });
}
// The value is the left operand: with the list 10, the value 12 is tested as 12 > 10.
bool NumGt(const std::vector<int64_t>& l, int64_t v) {
    return std::any_of(l.begin(), l.end(), [v](int64_t e) { return v > e; });
}
bool NumLt(const std::vector<int64_t>& l, int64_t v) {
    return std::any_of(l.begin(), l.end(), [v](int64_t e) { return v < e; });
}
bool NumGe(const std::vector<int64_t>& l, int64_t v) {
    return std::any_of(l.begin(), l.end(), [v](int64_t e) { return v >= e; });
}
bool NumLe(const std::vector<int64_t>& l, int64_t v) {
    return std::any_of(l.begin(), l.end(), [v](int64_t e) { return v <= e; });
}
// The first two elements are the inclusive bounds, lower one first: with 10 and 20, the value 20
// matches and 21 does not. Further elements are ignored.
bool NumIn(const std::vector<int64_t>& l, int64_t v) { return l.size() >= 2 && l[0] <= v && v <= l[1]; }

// The array size must equal the number of rows. A spare zeroed row would have a null name, which
// LoadCompareItems and FindCompareItem would use as a string.
const CompareItem s_compareItems[20] = {
    {1, "like", CompareLike, nullptr},
    {1, "sin", CompareSubstring, nullptr},
    {1, "s=", CompareEqual, nullptr},
    {1, "=", CompareEqual, nullptr},
    {1, "is=", CompareEqualNoCase, nullptr},
    {1, "has", CompareHas, nullptr},
    {1, "nohas", CompareNoHas, nullptr},
    {1, "contain", CompareSubstring, nullptr},
    {1, "icontain", CompareContainNoCase, nullptr},
    {1, "startwith", CompareStartWith<false>, nullptr},
    {1, "istartwith", CompareStartWith<true>, nullptr},
    {1, "endwith", CompareEndWith<false>, nullptr},
    {1, "iendwith", CompareEndWith<true>, nullptr},
    {2, "==", nullptr, NumEq},
    {2, "!=", nullptr, NumNe},
    {2, ">", nullptr, NumGt},
    {2, "<", nullptr, NumLt},
    {2, ">=", nullptr, NumGe},
    {2, "<=", nullptr, NumLe},
    {2, "in", nullptr, NumIn},
};

}  // namespace

// Reads the leading number and ignores what follows: "12abc" gives 12, while text without a
// leading number gives 0.
int64_t ReadDecimalInt64(const char* text) {
    if (text == nullptr) return 0;
    // strtoll sets errno to ERANGE on overflow; restoring it hides that from the caller.
    const int saved = errno;
    // strtoll saturates at the limits on overflow, as the rule values expect.
    const long long value = std::strtoll(text, nullptr, 10);
    errno = saved;
    return static_cast<int64_t>(value);
}

// A refused pattern still keeps its place, so the result has one entry per string. Compare relies
// on equal sizes to recognise precompiled patterns.
std::vector<CEcmaRegExp> CompileLikePatterns(const std::vector<std::string>& patterns) {
    std::vector<CEcmaRegExp> compiled(patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) compiled[i].Compile(patterns[i]);
    return compiled;
}

// For " a , ,b" and a comma, the first piece is cut from "a " to "a", the blank one between the
// commas is dropped, and "b" ends the loop because no separator follows.
std::vector<std::string> SplitTrimmed(const std::string& text, char sep) {
    std::vector<std::string> pieces;
    // Signed positions: a text that begins with the separator must not make
    // the trimming step look before its start.
    const ptrdiff_t length = static_cast<ptrdiff_t>(text.size());
    ptrdiff_t p = 0;
    while (p < length) {
        if (text[p] == ' ') {
            ++p;
            continue;
        }
        const size_t found = text.find(sep, static_cast<size_t>(p));
        const bool hasSep = found != std::string::npos;
        ptrdiff_t end = hasSep ? static_cast<ptrdiff_t>(found) : length;
        // Remembers the separator's position before end moves back over trailing spaces, so that
        // the next piece starts just after it.
        const ptrdiff_t r = end;
        while (end - 1 > p && text[end - 1] == ' ') --end;
        if (end > p) pieces.emplace_back(text, static_cast<size_t>(p), static_cast<size_t>(end - p));
        if (!hasSep) break;
        p = r + 1;
    }
    return pieces;
}

CConditionCompare::CConditionCompare() { LoadCompareItems(); }

// Keyed by name, so loading again overwrites the same entries and adds none.
bool CConditionCompare::LoadCompareItems() {
    for (const CompareItem& row : s_compareItems) m_items[row.name] = row;
    return true;
}

int CConditionCompare::GetKind(const char* name) const {
    // The map lookup would build a std::string from the pointer, which is undefined for null.
    if (name == nullptr) return 0;
    const auto it = m_items.find(name);
    return it == m_items.end() ? 0 : it->second.kind;
}

// Exact and case-sensitive. The pointer leads into the static table, so a condition may keep it
// without owning it.
const CompareItem* FindCompareItem(const std::string& name) {
    for (const CompareItem& row : s_compareItems) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

uint32_t ConditionKeyId(const std::string& key) {
    // Process-wide and freed with the library: nothing compiles a rule while
    // the library is being unloaded.
    static std::mutex lock;
    static std::unordered_map<std::string, uint32_t> ids;
    // Held across both lookup and insertion, so that two threads bringing the same new key get one
    // number.
    std::lock_guard<std::mutex> guard(lock);
    const auto found = ids.find(key);
    if (found != ids.end()) return found->second;
    // Entries are never erased, so the size grows with each new key and numbers do not repeat; the
    // first key gets 1.
    const uint32_t id = static_cast<uint32_t>(ids.size() + 1);
    ids.emplace(key, id);
    return id;
}

bool CConditionCompare::Compare(const Condition_item& item, const char* value) const {
    // A null value is compared as empty text, which the number operators read as 0.
    if (value == nullptr) value = "";
    const CompareItem* found = item.compare;
    if (found == nullptr) {
        // An operator name that is not in the map makes the condition false.
        const auto it = m_items.find(item.op);
        if (it == m_items.end()) return false;
        found = &it->second;
    }
    const CompareItem& row = *found;
    if (row.kind == 1 && row.stringCompare != nullptr) {
        // A compiled "like" condition searches with the patterns made once
        // at compile time.
        if (row.stringCompare == CompareLike && item.patterns.size() == item.strings.size()) {
            return SearchPatterns(item.patterns, value);
        }
        // A "like" condition without its compiled patterns also ends up here, and CompareLike then
        // compiles them on every comparison.
        return row.stringCompare(item.strings, value);
    }
    // For example, ">=" with the number 5 and the value "7" tests 7 >= 5 and answers true.
    if (row.kind == 2 && row.numberCompare != nullptr) return row.numberCompare(item.numbers, ReadDecimalInt64(value));
    return false;
}

CConditionCompare* GetConditionCompare() { return Base::single_instance<CConditionCompare>::Instance(); }
