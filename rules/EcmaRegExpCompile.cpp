// Reading a "like" pattern (rules/EcmaRegExp.h): the pattern's UTF-16 units
// are parsed without recursion into a tree whose nodes always follow their
// children, checked as ECMAScript checks a pattern, and the tree is laid out
// as an EcmaProgram.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "foundation/ZvText.h"
#include "rules/EcmaProgram.h"
#include "rules/EcmaRegExp.h"

namespace {

typedef std::vector<std::pair<uint32_t, uint32_t>> Ranges;

constexpr uint32_t kMaxUnit = 0xFFFF;

enum NodeKind : uint8_t { N_EMPTY, N_CHAR, N_CLASS, N_SEQ, N_ALT, N_GROUP, N_REPEAT, N_ASSERT, N_LOOK, N_BACKREF };

struct Node {
    NodeKind kind = N_EMPTY;
    uint32_t a = 0;  // unit, class index, group number, assertion op
    uint32_t min = 0;
    uint32_t max = 0;
    bool greedy = true;
    bool negative = false;  // look-around
    bool behind = false;    // look-behind
    uint32_t firstGroup = 0;
    uint32_t groupCount = 0;
    std::vector<uint32_t> kids;
};

bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }
bool IsOctal(uint32_t c) { return c >= '0' && c <= '7'; }
bool IsAsciiLetter(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int HexValue(uint32_t c) {
    if (IsDigit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}
bool IsLead(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsTrail(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Group names: ASCII identifier characters, and the joiners a name may hold
// after its first character.
bool IsNameChar(uint32_t c, bool first) {
    if (IsAsciiLetter(c) || c == '$' || c == '_') return true;
    if (first) return false;
    return IsDigit(c) || c == 0x200C || c == 0x200D;
}

Ranges Normalize(Ranges ranges) {
    std::sort(ranges.begin(), ranges.end());
    Ranges merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

Ranges Complement(const Ranges& normalized) {
    Ranges out;
    uint32_t next = 0;
    for (const auto& r : normalized) {
        if (r.first > next) out.emplace_back(next, r.first - 1);
        next = r.second + 1;
    }
    if (next <= kMaxUnit) out.emplace_back(next, kMaxUnit);
    return out;
}

// The class escapes of ECMAScript: \d, \w and \s (white space and line
// terminators), and their complements.
Ranges EscapeClass(uint32_t letter) {
    Ranges r;
    switch (letter | 0x20) {
        case 'd':
            r = {{'0', '9'}};
            break;
        case 'w':
            r = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
            break;
        default:
            r = {{0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
                 {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
            break;
    }
    return (letter >= 'A' && letter <= 'Z') ? Complement(r) : r;
}

bool IsClassEscape(uint32_t c) { return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W'; }

int CompareDecimal(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    size_t i = 0;
    size_t j = 0;
    while (i + 1 < a.size() && a[i] == '0') ++i;
    while (j + 1 < b.size() && b[j] == '0') ++j;
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j ? -1 : 1;
    for (; i < a.size(); ++i, ++j) {
        if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    }
    return 0;
}

uint64_t SaturatedDecimal(const std::vector<uint32_t>& digits) {
    uint64_t value = 0;
    for (const uint32_t d : digits) {
        if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::numeric_limits<uint64_t>::max();
        value = value * 10 + (d - '0');
    }
    return value;
}

// One class atom: a unit or a set (a class escape).
struct ClassAtom {
    bool isSet = false;
    uint32_t unit = 0;
    Ranges set;
};

class CPatternParser {
public:
    explicit CPatternParser(std::vector<uint32_t> units) : m_p(std::move(units)), m_n(m_p.size()) {}

    bool Parse(EcmaProgram* program);

private:
    struct Frame {
        enum Kind { ROOT, CAPTURE, NONCAPTURE, LOOK } kind = ROOT;
        uint32_t group = 0;
        bool negative = false;
        bool behind = false;
        uint32_t groupsBefore = 0;
        std::vector<uint32_t> alternatives;
        std::vector<uint32_t> terms;
    };

    void CountGroups();
    uint32_t Add(Node node) {
        m_nodes.push_back(std::move(node));
        return static_cast<uint32_t>(m_nodes.size() - 1);
    }
    uint32_t AddChar(uint32_t unit) {
        Node n;
        n.kind = N_CHAR;
        n.a = unit;
        return Add(std::move(n));
    }
    uint32_t AddClass(const Ranges& ranges) {
        Node n;
        n.kind = N_CLASS;
        n.a = static_cast<uint32_t>(m_classes.size());
        m_classes.push_back(Normalize(ranges));
        return Add(std::move(n));
    }
    uint32_t AddAssert(EcmaOp op) {
        Node n;
        n.kind = N_ASSERT;
        n.a = op;
        return Add(std::move(n));
    }
    uint32_t CloseTerms(std::vector<uint32_t>* terms);
    uint32_t CloseFrame(Frame* frame);
    bool OpenGroup();
    bool CloseGroup();
    bool AddAtom(uint32_t atom, uint32_t groupsBefore, bool quantifiable);
    int ParseQuantifier(uint32_t* min, uint32_t* max, bool* greedy);
    bool IsBracedQuantifier(size_t at) const;
    bool ParseEscape();
    bool ParseClass();
    bool ParseClassAtom(ClassAtom* atom);
    bool ParseControlOrHexEscape(uint32_t* unit);
    uint32_t ParseLegacyOctal();
    bool ParseGroupName(std::vector<uint32_t>* name);
    bool ParseNameEscape(uint32_t* codePoint);
    bool ResolveNamedReferences();
    void Emit(uint32_t root, EcmaProgram* program) const;
    void FindFirstUnits(uint32_t root, EcmaProgram* program) const;

    std::vector<uint32_t> m_p;
    size_t m_n;
    size_t m_i = 0;
    uint32_t m_totalGroups = 0;
    bool m_hasNames = false;
    uint32_t m_nextGroup = 1;
    std::vector<std::vector<uint32_t>> m_names;  // by group number; empty: unnamed
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> m_namedRefs;  // node, name
    std::vector<Node> m_nodes;
    std::vector<Ranges> m_classes;
    std::vector<Frame> m_frames;
};

// The capturing groups of the whole pattern, which decide whether \N is a
// back reference, and whether it names groups, which decides what \k is.
void CPatternParser::CountGroups() {
    bool inClass = false;
    for (size_t i = 0; i < m_n; ++i) {
        const uint32_t c = m_p[i];
        if (c == '\\') {
            ++i;
        } else if (inClass) {
            if (c == ']') inClass = false;
        } else if (c == '[') {
            inClass = true;
        } else if (c == '(') {
            if (i + 1 < m_n && m_p[i + 1] == '?') {
                if (i + 3 < m_n && m_p[i + 2] == '<' && m_p[i + 3] != '=' && m_p[i + 3] != '!') {
                    ++m_totalGroups;
                    m_hasNames = true;
                }
            } else {
                ++m_totalGroups;
            }
        }
    }
}

uint32_t CPatternParser::CloseTerms(std::vector<uint32_t>* terms) {
    if (terms->empty()) return Add(Node());
    if (terms->size() == 1) {
        const uint32_t only = terms->front();
        terms->clear();
        return only;
    }
    Node seq;
    seq.kind = N_SEQ;
    seq.kids.swap(*terms);
    return Add(std::move(seq));
}

uint32_t CPatternParser::CloseFrame(Frame* frame) {
    frame->alternatives.push_back(CloseTerms(&frame->terms));
    if (frame->alternatives.size() == 1) return frame->alternatives.front();
    Node alt;
    alt.kind = N_ALT;
    alt.kids.swap(frame->alternatives);
    return Add(std::move(alt));
}

bool CPatternParser::OpenGroup() {
    Frame frame;
    frame.groupsBefore = m_nextGroup - 1;
    if (m_i + 1 < m_n && m_p[m_i + 1] == '?') {
        const uint32_t c = m_i + 2 < m_n ? m_p[m_i + 2] : 0;
        const uint32_t d = m_i + 3 < m_n ? m_p[m_i + 3] : 0;
        if (c == ':') {
            frame.kind = Frame::NONCAPTURE;
            m_i += 3;
        } else if (c == '=' || c == '!') {
            frame.kind = Frame::LOOK;
            frame.negative = c == '!';
            m_i += 3;
        } else if (c == '<' && (d == '=' || d == '!')) {
            frame.kind = Frame::LOOK;
            frame.negative = d == '!';
            frame.behind = true;
            m_i += 4;
        } else if (c == '<') {
            m_i += 3;
            std::vector<uint32_t> name;
            if (!ParseGroupName(&name)) return false;
            if (std::find(m_names.begin(), m_names.end(), name) != m_names.end()) return false;
            frame.kind = Frame::CAPTURE;
            frame.group = m_nextGroup++;
            m_names.resize(frame.group + 1);
            m_names[frame.group] = std::move(name);
        } else {
            return false;
        }
    } else {
        frame.kind = Frame::CAPTURE;
        frame.group = m_nextGroup++;
        ++m_i;
    }
    m_frames.push_back(std::move(frame));
    return true;
}

bool CPatternParser::CloseGroup() {
    if (m_frames.size() == 1) return false;
    ++m_i;
    Frame frame = std::move(m_frames.back());
    m_frames.pop_back();
    const uint32_t body = CloseFrame(&frame);
    uint32_t atom = body;
    if (frame.kind == Frame::CAPTURE) {
        Node group;
        group.kind = N_GROUP;
        group.a = frame.group;
        group.kids = {body};
        atom = Add(std::move(group));
    } else if (frame.kind == Frame::LOOK) {
        Node look;
        look.kind = N_LOOK;
        look.negative = frame.negative;
        look.behind = frame.behind;
        look.kids = {body};
        atom = Add(std::move(look));
    }
    // Look-ahead may be quantified (the web grammar); look-behind may not.
    return AddAtom(atom, frame.groupsBefore, !(frame.kind == Frame::LOOK && frame.behind));
}

bool CPatternParser::AddAtom(uint32_t atom, uint32_t groupsBefore, bool quantifiable) {
    std::vector<uint32_t>& terms = m_frames.back().terms;
    if (!quantifiable) {
        terms.push_back(atom);
        return true;
    }
    uint32_t min = 1;
    uint32_t max = 1;
    bool greedy = true;
    const int quantifier = ParseQuantifier(&min, &max, &greedy);
    if (quantifier < 0) return false;
    if (quantifier == 0 || (min == 1 && max == 1)) {
        terms.push_back(atom);
        return true;
    }
    Node repeat;
    repeat.kind = N_REPEAT;
    repeat.min = min;
    repeat.max = max;
    repeat.greedy = greedy;
    repeat.firstGroup = groupsBefore + 1;
    repeat.groupCount = (m_nextGroup - 1) - groupsBefore;
    repeat.kids = {atom};
    terms.push_back(Add(std::move(repeat)));
    return true;
}

// { digits } or { digits , } or { digits , digits } at `at`.
bool CPatternParser::IsBracedQuantifier(size_t at) const {
    if (at >= m_n || m_p[at] != '{') return false;
    size_t i = at + 1;
    const size_t first = i;
    while (i < m_n && IsDigit(m_p[i])) ++i;
    if (i == first || i >= m_n) return false;
    if (m_p[i] == ',') {
        ++i;
        while (i < m_n && IsDigit(m_p[i])) ++i;
    }
    return i < m_n && m_p[i] == '}';
}

// 1 with the quantifier read, 0 when none follows, -1 for a syntax error.
int CPatternParser::ParseQuantifier(uint32_t* min, uint32_t* max, bool* greedy) {
    if (m_i >= m_n) return 0;
    const uint32_t c = m_p[m_i];
    if (c == '*' || c == '+' || c == '?') {
        *min = c == '+' ? 1 : 0;
        *max = c == '?' ? 1 : kEcmaInfinite;
        ++m_i;
    } else if (IsBracedQuantifier(m_i)) {
        ++m_i;
        std::vector<uint32_t> low;
        std::vector<uint32_t> high;
        while (IsDigit(m_p[m_i])) low.push_back(m_p[m_i++]);
        const bool comma = m_p[m_i] == ',';
        if (comma) {
            ++m_i;
            while (IsDigit(m_p[m_i])) high.push_back(m_p[m_i++]);
        }
        ++m_i;  // '}'
        if (comma && !high.empty() && CompareDecimal(low, high) > 0) return -1;
        // Counts beyond what any text can need stay in order when saturated.
        const uint64_t lowValue = SaturatedDecimal(low);
        *min = lowValue >= kEcmaInfinite ? kEcmaInfinite - 1 : static_cast<uint32_t>(lowValue);
        if (!comma) {
            *max = lowValue >= kEcmaInfinite ? kEcmaInfinite : *min;
        } else if (high.empty()) {
            *max = kEcmaInfinite;
        } else {
            const uint64_t highValue = SaturatedDecimal(high);
            *max = highValue >= kEcmaInfinite ? kEcmaInfinite : static_cast<uint32_t>(highValue);
        }
    } else {
        return 0;
    }
    *greedy = true;
    if (m_i < m_n && m_p[m_i] == '?') {
        *greedy = false;
        ++m_i;
    }
    return 1;
}

uint32_t CPatternParser::ParseLegacyOctal() {
    const uint32_t d0 = m_p[m_i++] - '0';
    if (m_i >= m_n || !IsOctal(m_p[m_i])) return d0;
    const uint32_t d1 = m_p[m_i++] - '0';
    if (d0 <= 3 && m_i < m_n && IsOctal(m_p[m_i])) return d0 * 64 + d1 * 8 + (m_p[m_i++] - '0');
    return d0 * 8 + d1;
}

// \f \n \r \t \v, \xHH, \uHHHH and the identity escapes of 'x' and 'u'
// without their digits, at the letter after the backslash; false when the
// letter starts none of these.
bool CPatternParser::ParseControlOrHexEscape(uint32_t* unit) {
    const uint32_t c = m_p[m_i];
    switch (c) {
        case 'f':
            *unit = 0x0C;
            break;
        case 'n':
            *unit = 0x0A;
            break;
        case 'r':
            *unit = 0x0D;
            break;
        case 't':
            *unit = 0x09;
            break;
        case 'v':
            *unit = 0x0B;
            break;
        case 'x':
        case 'u': {
            const size_t digits = c == 'x' ? 2 : 4;
            uint32_t value = 0;
            size_t k = 0;
            for (; k < digits && m_i + 1 + k < m_n; ++k) {
                const int h = HexValue(m_p[m_i + 1 + k]);
                if (h < 0) break;
                value = value * 16 + static_cast<uint32_t>(h);
            }
            if (k == digits) {
                m_i += digits;
                *unit = value;
            } else {
                *unit = c;
            }
            break;
        }
        default:
            return false;
    }
    ++m_i;
    return true;
}

bool CPatternParser::ParseNameEscape(uint32_t* codePoint) {
    // At the 'u' of \u: \uHHHH (a pair of surrogate escapes joins) or \u{H...}.
    if (m_i >= m_n || m_p[m_i] != 'u') return false;
    ++m_i;
    auto hex4 = [this](uint32_t* out) {
        if (m_i + 4 > m_n) return false;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int h = HexValue(m_p[m_i + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
        }
        m_i += 4;
        *out = v;
        return true;
    };
    if (m_i < m_n && m_p[m_i] == '{') {
        ++m_i;
        uint32_t v = 0;
        size_t count = 0;
        while (m_i < m_n && HexValue(m_p[m_i]) >= 0) {
            v = v * 16 + static_cast<uint32_t>(HexValue(m_p[m_i++]));
            if (v > 0x10FFFF) return false;
            ++count;
        }
        if (count == 0 || m_i >= m_n || m_p[m_i] != '}') return false;
        ++m_i;
        *codePoint = v;
        return true;
    }
    uint32_t v = 0;
    if (!hex4(&v)) return false;
    if (IsLead(v) && m_i + 1 < m_n && m_p[m_i] == '\\' && m_p[m_i + 1] == 'u') {
        const size_t saved = m_i;
        m_i += 2;
        uint32_t trail = 0;
        if (hex4(&trail) && IsTrail(trail)) {
            v = 0x10000 + ((v - 0xD800) << 10) + (trail - 0xDC00);
        } else {
            m_i = saved;
        }
    }
    *codePoint = v;
    return true;
}

// After "(?<" or "\k<": the name and its '>'.
bool CPatternParser::ParseGroupName(std::vector<uint32_t>* name) {
    name->clear();
    while (m_i < m_n) {
        uint32_t c = m_p[m_i];
        if (c == '>') {
            ++m_i;
            return !name->empty();
        }
        if (c == '\\') {
            ++m_i;
            if (!ParseNameEscape(&c)) return false;
        } else if (IsLead(c) && m_i + 1 < m_n && IsTrail(m_p[m_i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (m_p[m_i + 1] - 0xDC00);
            m_i += 2;
        } else {
            ++m_i;
        }
        if (!IsNameChar(c, name->empty())) return false;
        name->push_back(c);
    }
    return false;
}

bool CPatternParser::ParseEscape() {
    ++m_i;  // the backslash
    if (m_i >= m_n) return false;
    const uint32_t c = m_p[m_i];
    const uint32_t groupsBefore = m_nextGroup - 1;
    if (c == 'b' || c == 'B') {
        ++m_i;
        m_frames.back().terms.push_back(AddAssert(c == 'b' ? ECMA_WORD_B : ECMA_NOT_WORD_B));
        return true;
    }
    uint32_t atom = 0;
    uint32_t unit = 0;
    if (c >= '1' && c <= '9') {
        // A back reference when the number names a group of the pattern;
        // else (the web grammar) a legacy octal escape, or 8 and 9 themselves.
        size_t end = m_i;
        std::vector<uint32_t> digits;
        while (end < m_n && IsDigit(m_p[end])) digits.push_back(m_p[end++]);
        const uint64_t number = SaturatedDecimal(digits);
        if (number <= m_totalGroups) {
            m_i = end;
            Node ref;
            ref.kind = N_BACKREF;
            ref.a = static_cast<uint32_t>(number);
            atom = Add(std::move(ref));
        } else if (c >= '8') {
            ++m_i;
            atom = AddChar(c);
        } else {
            atom = AddChar(ParseLegacyOctal());
        }
    } else if (c == '0') {
        if (m_i + 1 < m_n && IsDigit(m_p[m_i + 1])) {
            atom = AddChar(ParseLegacyOctal());
        } else {
            ++m_i;
            atom = AddChar(0);
        }
    } else if (IsClassEscape(c)) {
        ++m_i;
        atom = AddClass(EscapeClass(c));
    } else if (c == 'k' && m_hasNames) {
        ++m_i;
        if (m_i >= m_n || m_p[m_i] != '<') return false;
        ++m_i;
        std::vector<uint32_t> name;
        if (!ParseGroupName(&name)) return false;
        Node ref;
        ref.kind = N_BACKREF;
        atom = Add(std::move(ref));
        m_namedRefs.emplace_back(atom, std::move(name));
    } else if (c == 'c') {
        if (m_i + 1 < m_n && IsAsciiLetter(m_p[m_i + 1])) {
            atom = AddChar(m_p[m_i + 1] % 32);
            m_i += 2;
        } else {
            // The backslash itself; the 'c' is read next.
            atom = AddChar('\\');
        }
    } else if (ParseControlOrHexEscape(&unit)) {
        atom = AddChar(unit);
    } else {
        ++m_i;
        atom = AddChar(c);
    }
    return AddAtom(atom, groupsBefore, true);
}

bool CPatternParser::ParseClassAtom(ClassAtom* atom) {
    atom->isSet = false;
    const uint32_t c = m_p[m_i];
    if (c != '\\') {
        atom->unit = c;
        ++m_i;
        return true;
    }
    ++m_i;
    if (m_i >= m_n) return false;
    const uint32_t e = m_p[m_i];
    if (e == 'b') {
        atom->unit = 0x08;
        ++m_i;
    } else if (IsClassEscape(e)) {
        atom->isSet = true;
        atom->set = EscapeClass(e);
        ++m_i;
    } else if (e == 'c') {
        const uint32_t next = m_i + 1 < m_n ? m_p[m_i + 1] : 0;
        if (IsAsciiLetter(next) || IsDigit(next) || next == '_') {
            atom->unit = next % 32;
            m_i += 2;
        } else {
            atom->unit = '\\';
        }
    } else if (IsOctal(e)) {
        atom->unit = ParseLegacyOctal();
    } else if (e == 'k' && m_hasNames) {
        return false;
    } else if (!ParseControlOrHexEscape(&atom->unit)) {
        atom->unit = e;
        ++m_i;
    }
    return true;
}

bool CPatternParser::ParseClass() {
    const uint32_t groupsBefore = m_nextGroup - 1;
    ++m_i;  // '['
    bool negate = false;
    if (m_i < m_n && m_p[m_i] == '^') {
        negate = true;
        ++m_i;
    }
    Ranges set;
    for (;;) {
        if (m_i >= m_n) return false;
        if (m_p[m_i] == ']') {
            ++m_i;
            break;
        }
        ClassAtom first;
        if (!ParseClassAtom(&first)) return false;
        if (m_i + 1 < m_n && m_p[m_i] == '-' && m_p[m_i + 1] != ']') {
            ++m_i;
            ClassAtom second;
            if (!ParseClassAtom(&second)) return false;
            if (first.isSet || second.isSet) {
                // The web grammar: a range with a class escape at either end
                // is its two ends and the '-'.
                for (const ClassAtom* end : {&first, &second}) {
                    if (end->isSet) {
                        set.insert(set.end(), end->set.begin(), end->set.end());
                    } else {
                        set.emplace_back(end->unit, end->unit);
                    }
                }
                set.emplace_back('-', '-');
            } else {
                if (first.unit > second.unit) return false;
                set.emplace_back(first.unit, second.unit);
            }
        } else if (first.isSet) {
            set.insert(set.end(), first.set.begin(), first.set.end());
        } else {
            set.emplace_back(first.unit, first.unit);
        }
    }
    Ranges normalized = Normalize(std::move(set));
    const uint32_t atom = AddClass(negate ? Complement(normalized) : normalized);
    return AddAtom(atom, groupsBefore, true);
}

bool CPatternParser::ResolveNamedReferences() {
    for (const auto& ref : m_namedRefs) {
        const auto found = std::find(m_names.begin(), m_names.end(), ref.second);
        if (found == m_names.end()) return false;
        m_nodes[ref.first].a = static_cast<uint32_t>(found - m_names.begin());
    }
    return true;
}

bool CPatternParser::Parse(EcmaProgram* program) {
    CountGroups();
    m_names.resize(1);
    m_frames.emplace_back();
    while (m_i < m_n) {
        const uint32_t c = m_p[m_i];
        const uint32_t groupsBefore = m_nextGroup - 1;
        bool ok = true;
        switch (c) {
            case '|': {
                ++m_i;
                Frame& frame = m_frames.back();
                frame.alternatives.push_back(CloseTerms(&frame.terms));
                break;
            }
            case '(':
                ok = OpenGroup();
                break;
            case ')':
                ok = CloseGroup();
                break;
            case '^':
            case '$':
                ++m_i;
                m_frames.back().terms.push_back(AddAssert(c == '^' ? ECMA_BOL : ECMA_EOL));
                break;
            case '*':
            case '+':
            case '?':
                ok = false;  // nothing to repeat
                break;
            case '{':
                if (IsBracedQuantifier(m_i)) {
                    ok = false;
                } else {
                    ++m_i;
                    ok = AddAtom(AddChar(c), groupsBefore, true);
                }
                break;
            case '.':
                ++m_i;
                ok = AddAtom(AddClass(Complement(Normalize({{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}}))),
                             groupsBefore, true);
                break;
            case '[':
                ok = ParseClass();
                break;
            case '\\':
                ok = ParseEscape();
                break;
            default:
                ++m_i;
                ok = AddAtom(AddChar(c), groupsBefore, true);
                break;
        }
        if (!ok) return false;
    }
    if (m_frames.size() != 1 || !ResolveNamedReferences()) return false;
    const uint32_t root = CloseFrame(&m_frames.back());
    program->groups = m_nextGroup - 1;
    for (const Ranges& ranges : m_classes) {
        EcmaClass cls;
        cls.ranges = ranges;
        for (const auto& r : ranges) {
            for (uint32_t u = r.first; u <= r.second && u < 256; ++u) cls.low[u >> 6] |= uint64_t(1) << (u & 63);
        }
        program->classes.push_back(std::move(cls));
    }
    Emit(root, program);
    FindFirstUnits(root, program);
    return true;
}

// Lays the tree out as instructions, parents around their children, with a
// stack of its own instead of recursion.
void CPatternParser::Emit(uint32_t root, EcmaProgram* program) const {
    struct Step {
        uint32_t node;
        bool backward;
        uint32_t stage;  // children started so far
        uint32_t mark;   // a pc to patch, or the loop or look-around index
        std::vector<uint32_t> jumps;
    };
    std::vector<EcmaInst>& code = program->code;
    auto emit = [&code](EcmaOp op, bool backward, uint32_t a = 0, uint32_t b = 0) {
        code.push_back(EcmaInst{op, backward, a, b});
        return static_cast<uint32_t>(code.size() - 1);
    };
    auto pc = [&code] { return static_cast<uint32_t>(code.size()); };
    std::vector<Step> stack;
    stack.push_back(Step{root, false, 0, 0, {}});
    while (!stack.empty()) {
        const size_t top = stack.size() - 1;
        const Node& n = m_nodes[stack[top].node];
        const bool back = stack[top].backward;
        const uint32_t stage = stack[top].stage++;
        uint32_t child = UINT32_MAX;
        bool childBackward = back;
        switch (n.kind) {
            case N_EMPTY:
                break;
            case N_CHAR:
                emit(ECMA_CHAR, back, n.a);
                break;
            case N_CLASS:
                emit(ECMA_CLASS, back, n.a);
                break;
            case N_ASSERT:
                emit(static_cast<EcmaOp>(n.a), back);
                break;
            case N_BACKREF:
                emit(ECMA_BACKREF, back, n.a);
                break;
            case N_SEQ:
                // Right to left inside a look-behind.
                if (stage < n.kids.size()) child = back ? n.kids[n.kids.size() - 1 - stage] : n.kids[stage];
                break;
            case N_ALT:
                if (stage > 0 && stage < n.kids.size()) {
                    stack[top].jumps.push_back(emit(ECMA_JMP, back));
                    code[stack[top].mark].b = pc();
                }
                if (stage + 1 < n.kids.size()) stack[top].mark = emit(ECMA_SPLIT, back, pc() + 1);
                if (stage < n.kids.size()) {
                    child = n.kids[stage];
                } else {
                    for (const uint32_t jump : stack[top].jumps) code[jump].a = pc();
                }
                break;
            case N_GROUP:
                if (stage == 0) {
                    emit(ECMA_SAVE_START, back, n.a);
                    child = n.kids[0];
                } else {
                    emit(ECMA_SAVE_END, back, n.a);
                }
                break;
            case N_LOOK:
                if (stage == 0) {
                    const uint32_t look = static_cast<uint32_t>(program->looks.size());
                    program->looks.push_back(EcmaLook{n.negative, 0});
                    stack[top].mark = look;
                    emit(ECMA_LOOK, back, look);
                    child = n.kids[0];
                    childBackward = n.behind;
                } else {
                    emit(ECMA_LOOK_END, back, stack[top].mark);
                    program->looks[stack[top].mark].next = pc();
                }
                break;
            case N_REPEAT: {
                if (n.max == 0) break;
                const Node& body = m_nodes[n.kids[0]];
                if (stage == 0) {
                    EcmaLoop loop;
                    loop.min = n.min;
                    loop.max = n.max;
                    loop.greedy = n.greedy;
                    loop.firstGroup = n.firstGroup;
                    loop.groupCount = n.groupCount;
                    const uint32_t index = static_cast<uint32_t>(program->loops.size());
                    if (body.kind == N_CHAR || body.kind == N_CLASS) {
                        // One unit per iteration: no empty iteration, no group.
                        loop.isClass = body.kind == N_CLASS;
                        loop.test = body.a;
                        program->loops.push_back(loop);
                        emit(n.greedy ? ECMA_SPAN : ECMA_LAZY_SPAN, back, index);
                        break;
                    }
                    emit(ECMA_LOOP_ENTER, back, index);
                    loop.head = emit(ECMA_LOOP_HEAD, back, index);
                    emit(ECMA_LOOP_ITER, back, index);
                    program->loops.push_back(loop);
                    stack[top].mark = index;
                    child = n.kids[0];
                } else {
                    emit(ECMA_LOOP_TAIL, back, stack[top].mark);
                    program->loops[stack[top].mark].exit = pc();
                }
                break;
            }
        }
        if (child != UINT32_MAX) {
            stack.push_back(Step{child, childBackward, 0, 0, {}});
        } else {
            stack.pop_back();
        }
    }
    emit(ECMA_MATCH, false);
}

// Where a match can begin: nodes follow their children, so one pass in node
// order sees every child before its parent.
void CPatternParser::FindFirstUnits(uint32_t root, EcmaProgram* program) const {
    struct First {
        uint64_t low[4] = {0, 0, 0, 0};
        bool high = false;
        bool any = false;       // no filter possible
        bool nullable = false;  // may match without taking a unit
        bool anchored = false;  // matches only at position 0
        void Add(const First& o) {
            for (int k = 0; k < 4; ++k) low[k] |= o.low[k];
            high = high || o.high;
            any = any || o.any;
        }
    };
    std::vector<First> firsts(m_nodes.size());
    for (size_t i = 0; i <= root; ++i) {
        const Node& n = m_nodes[i];
        First& f = firsts[i];
        switch (n.kind) {
            case N_CHAR:
                if (n.a < 256) {
                    f.low[n.a >> 6] |= uint64_t(1) << (n.a & 63);
                } else {
                    f.high = true;
                }
                break;
            case N_CLASS: {
                const EcmaClass& cls = program->classes[n.a];
                for (int k = 0; k < 4; ++k) f.low[k] = cls.low[k];
                f.high = cls.HasHighUnits();
                break;
            }
            case N_BACKREF:
                f.any = true;
                f.nullable = true;
                break;
            case N_ASSERT:
                f.nullable = true;
                f.anchored = n.a == ECMA_BOL;
                break;
            case N_GROUP:
                f = firsts[n.kids[0]];
                break;
            case N_REPEAT:
                if (n.max != 0) f = firsts[n.kids[0]];
                f.nullable = f.nullable || n.min == 0 || n.max == 0;
                f.anchored = f.anchored && n.min > 0 && n.max != 0;
                break;
            case N_SEQ:
                f.nullable = true;
                f.anchored = firsts[n.kids[0]].anchored;
                for (const uint32_t kid : n.kids) {
                    f.Add(firsts[kid]);
                    if (!firsts[kid].nullable) {
                        f.nullable = false;
                        break;
                    }
                }
                break;
            case N_ALT:
                f.anchored = true;
                for (const uint32_t kid : n.kids) {
                    f.Add(firsts[kid]);
                    f.nullable = f.nullable || firsts[kid].nullable;
                    f.anchored = f.anchored && firsts[kid].anchored;
                }
                break;
            default:  // empty, look-around: take no unit
                f.nullable = true;
                break;
        }
    }
    const First& top = firsts[root];
    program->anchored = top.anchored;
    program->filter = !top.any && !top.nullable;
    int count = 0;
    for (int k = 0; k < 4; ++k) {
        program->firstLow[k] = top.low[k];
        count += __builtin_popcountll(top.low[k]);
        if (top.low[k] != 0) program->firstUnit = 64 * k + __builtin_ctzll(top.low[k]);
    }
    program->firstHigh = top.high;
    if (count != 1 || top.high || !program->filter) program->firstUnit = -1;
}

}  // namespace

bool CEcmaRegExp::Compile(const std::string& pattern) {
    m_program.reset();
    try {
        std::vector<uint32_t> units;
        if (!pattern.empty()) {
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pattern.data());
            uint64_t count = 0;
            DecodeUtf8Units(nullptr, &count, bytes, bytes + pattern.size());
            std::vector<wchar_t> wide(count);
            DecodeUtf8Units(wide.data(), &count, bytes, bytes + pattern.size());
            units.assign(wide.begin(), wide.end());
        }
        std::shared_ptr<EcmaProgram> program = std::make_shared<EcmaProgram>();
        CPatternParser parser(std::move(units));
        if (!parser.Parse(program.get())) return false;
        m_program = std::move(program);
        return true;
    } catch (...) {
        m_program.reset();
        return false;
    }
}
