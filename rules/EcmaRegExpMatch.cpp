// Running a compiled "like" pattern (rules/EcmaRegExp.h): a backtracking
// matcher with ECMAScript's semantics (each iteration of a repeat clears the
// groups inside it and may not match empty beyond its minimum; a look-around
// is not backtracked into; a back reference to a group without a capture
// matches empty), its choice points and register changes kept on one stack
// of its own, so it never recurses. Every instruction and every entry taken
// back counts as a step; a search stops at kMaxSteps steps or kMaxEntries
// entries.
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "foundation/ZvText.h"
#include "rules/EcmaProgram.h"
#include "rules/EcmaRegExp.h"

namespace {

inline bool IsWordUnit(uint32_t u) {
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

enum EntryKind : uint32_t {
    ENTRY_UNDO,       // x: register, y: its earlier value
    ENTRY_CHOICE,     // pc, x: position
    ENTRY_SPAN_BACK,  // pc: after the span, x: position, y: the position it may give back to
    ENTRY_LAZY_MORE,  // pc: the span, x: position, y: units taken
    ENTRY_LOOK,       // pc: look-around, x: position, y: the enclosing look-around's entry
};

struct Entry {
    EntryKind kind;
    uint32_t pc;
    int64_t x;
    int64_t y;
};

// A growable array that starts in place: most searches need a few entries
// and registers and take no memory from the heap.
template <class T, size_t N>
class CInlineArray {
public:
    CInlineArray() = default;
    CInlineArray(const CInlineArray&) = delete;
    CInlineArray& operator=(const CInlineArray&) = delete;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T& operator[](size_t i) { return m_data[i]; }
    T& back() { return m_data[m_size - 1]; }
    void pop_back() { --m_size; }
    void shrink(size_t n) { m_size = n; }
    void push_back(const T& value) {
        if (m_size == m_capacity) Grow(m_capacity * 2);
        m_data[m_size++] = value;
    }
    void assign(size_t n, const T& value) {
        if (n > m_capacity) Grow(n);
        for (size_t i = 0; i < n; ++i) m_data[i] = value;
        m_size = n;
    }

private:
    void Grow(size_t capacity) {
        if (m_data == m_inline) {
            m_heap.assign(m_inline, m_inline + m_size);
        }
        m_heap.resize(capacity);
        m_data = m_heap.data();
        m_capacity = capacity;
    }

    T m_inline[N];
    std::vector<T> m_heap;
    T* m_data = m_inline;
    size_t m_size = 0;
    size_t m_capacity = N;
};

template <class Unit>
class CMatcher {
public:
    CMatcher(const EcmaProgram& program, const Unit* text, int64_t length, uint64_t maxSteps)
        : m_program(program),
          m_text(text),
          m_length(length),
          m_maxSteps(maxSteps < CEcmaRegExp::kMaxSteps ? maxSteps : CEcmaRegExp::kMaxSteps) {
        m_registers.assign(program.RegisterCount(), -1);
    }

    CEcmaRegExp::Outcome Search() {
        const int64_t last = m_program.anchored ? 0 : m_length;
        for (int64_t start = 0; start <= last; ++start) {
            if (m_program.filter) {
                if (m_program.firstUnit >= 0) start = Find(start, static_cast<uint32_t>(m_program.firstUnit));
                if (start >= m_length) break;
                if (!m_program.MayBeginWith(static_cast<uint32_t>(m_text[start]))) continue;
            }
            const CEcmaRegExp::Outcome outcome = Run(start);
            if (outcome != CEcmaRegExp::kNoMatch) return outcome;
        }
        return CEcmaRegExp::kNoMatch;
    }

private:
    // The first position at or after `from` that holds `unit`, or the length.
    int64_t Find(int64_t from, uint32_t unit) const {
        const Unit* begin = m_text + from;
        const size_t count = static_cast<size_t>(m_length - from);
        const void* found = nullptr;
        if (sizeof(Unit) == 1) {
            found = std::memchr(begin, static_cast<int>(unit), count);
        } else {
            found = std::wmemchr(reinterpret_cast<const wchar_t*>(begin), static_cast<wchar_t>(unit), count);
        }
        return found == nullptr ? m_length : static_cast<const Unit*>(found) - m_text;
    }
    bool Tick(uint64_t steps = 1) {
        m_steps += steps;
        return m_steps <= m_maxSteps;
    }
    bool Push(EntryKind kind, uint32_t pc, int64_t x, int64_t y = 0) {
        if (m_stack.size() >= CEcmaRegExp::kMaxEntries) return false;
        m_stack.push_back(Entry{kind, pc, x, y});
        return true;
    }
    bool Set(size_t reg, int64_t value) {
        if (m_registers[reg] == value) return true;
        if (!Push(ENTRY_UNDO, 0, static_cast<int64_t>(reg), m_registers[reg])) return false;
        m_registers[reg] = value;
        return true;
    }
    bool Test(const EcmaLoop& loop, uint32_t unit) const {
        return loop.isClass ? m_program.classes[loop.test].Contains(unit) : unit == loop.test;
    }
    // The unit the next step reads in the given direction, or false at the end.
    bool UnitAt(int64_t pos, bool backward, uint32_t* unit) const {
        if (backward) {
            if (pos <= 0) return false;
            *unit = static_cast<uint32_t>(m_text[pos - 1]);
        } else {
            if (pos >= m_length) return false;
            *unit = static_cast<uint32_t>(m_text[pos]);
        }
        return true;
    }

    // How many units from pos on (before pos, backward), up to limit, pass
    // the span's test.
    int64_t Span(const EcmaLoop& loop, int64_t pos, bool backward, int64_t limit) const {
        const int64_t available = backward ? pos : m_length - pos;
        if (available < limit) limit = available;
        const int64_t first = backward ? pos - 1 : pos;
        const int64_t step = backward ? -1 : 1;
        int64_t n = 0;
        if (loop.isClass) {
            const EcmaClass& cls = m_program.classes[loop.test];
            while (n < limit && cls.Contains(static_cast<uint32_t>(m_text[first + n * step]))) ++n;
        } else {
            while (n < limit && static_cast<uint32_t>(m_text[first + n * step]) == loop.test) ++n;
        }
        return n;
    }

    CEcmaRegExp::Outcome Run(int64_t start);
    // Takes entries back until one resumes; false when none is left.
    bool Backtrack(uint32_t* pc, int64_t* pos, bool* overrun);

    const EcmaProgram& m_program;
    const Unit* m_text;
    int64_t m_length;
    uint64_t m_maxSteps;
    CInlineArray<int64_t, 48> m_registers;
    CInlineArray<Entry, 64> m_stack;
    uint64_t m_steps = 0;
    int64_t m_look = -1;  // the stack index of the innermost open look-around
};

template <class Unit>
bool CMatcher<Unit>::Backtrack(uint32_t* pc, int64_t* pos, bool* overrun) {
    while (!m_stack.empty()) {
        if (!Tick()) {
            *overrun = true;
            return false;
        }
        const Entry e = m_stack.back();
        m_stack.pop_back();
        switch (e.kind) {
            case ENTRY_UNDO:
                m_registers[static_cast<size_t>(e.x)] = e.y;
                break;
            case ENTRY_CHOICE:
                *pc = e.pc;
                *pos = e.x;
                return true;
            case ENTRY_SPAN_BACK: {
                // Gives back one unit towards the span's minimum.
                const int64_t at = e.x > e.y ? e.x - 1 : e.x + 1;
                if (at != e.y) Push(ENTRY_SPAN_BACK, e.pc, at, e.y);
                *pc = e.pc;
                *pos = at;
                return true;
            }
            case ENTRY_LAZY_MORE: {
                const EcmaInst& span = m_program.code[e.pc];
                const EcmaLoop& loop = m_program.loops[span.a];
                uint32_t unit = 0;
                if (!UnitAt(e.x, span.backward, &unit) || !Test(loop, unit)) break;
                const int64_t at = span.backward ? e.x - 1 : e.x + 1;
                const int64_t taken = e.y + 1;
                if (loop.max == kEcmaInfinite || taken < static_cast<int64_t>(loop.max)) {
                    if (!Push(ENTRY_LAZY_MORE, e.pc, at, taken)) {
                        *overrun = true;
                        return false;
                    }
                }
                *pc = e.pc + 1;
                *pos = at;
                return true;
            }
            case ENTRY_LOOK: {
                // The body found no match.
                m_look = e.y;
                const EcmaLook& look = m_program.looks[e.pc];
                if (look.negative) {
                    *pc = look.next;
                    *pos = e.x;
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

template <class Unit>
CEcmaRegExp::Outcome CMatcher<Unit>::Run(int64_t start) {
    const EcmaProgram& p = m_program;
    uint32_t pc = 0;
    int64_t pos = start;
    bool overrun = false;
    for (;;) {
        if (!Tick()) return CEcmaRegExp::kTooMuchWork;
        const EcmaInst& in = p.code[pc];
        bool ok = true;
        switch (in.op) {
            case ECMA_CHAR:
            case ECMA_CLASS: {
                uint32_t unit = 0;
                ok = UnitAt(pos, in.backward, &unit) &&
                     (in.op == ECMA_CHAR ? unit == in.a : p.classes[in.a].Contains(unit));
                if (ok) {
                    pos += in.backward ? -1 : 1;
                    ++pc;
                }
                break;
            }
            case ECMA_BOL:
                ok = pos == 0;
                ++pc;
                break;
            case ECMA_EOL:
                ok = pos == m_length;
                ++pc;
                break;
            case ECMA_WORD_B:
            case ECMA_NOT_WORD_B: {
                const bool before = pos > 0 && IsWordUnit(static_cast<uint32_t>(m_text[pos - 1]));
                const bool after = pos < m_length && IsWordUnit(static_cast<uint32_t>(m_text[pos]));
                ok = (before != after) == (in.op == ECMA_WORD_B);
                ++pc;
                break;
            }
            case ECMA_SPLIT:
                if (!Push(ENTRY_CHOICE, in.b, pos)) return CEcmaRegExp::kTooMuchWork;
                pc = in.a;
                break;
            case ECMA_JMP:
                pc = in.a;
                break;
            case ECMA_SAVE_START:
                if (!Set(p.Pending(in.a), pos)) return CEcmaRegExp::kTooMuchWork;
                ++pc;
                break;
            case ECMA_SAVE_END: {
                // Right to left, the group's match ends where it was entered.
                const int64_t entered = m_registers[p.Pending(in.a)];
                if (!Set(p.CaptureStart(in.a), in.backward ? pos : entered) ||
                    !Set(p.CaptureEnd(in.a), in.backward ? entered : pos)) {
                    return CEcmaRegExp::kTooMuchWork;
                }
                ++pc;
                break;
            }
            case ECMA_BACKREF: {
                const int64_t from = m_registers[p.CaptureStart(in.a)];
                const int64_t to = m_registers[p.CaptureEnd(in.a)];
                ++pc;
                if (from < 0 || to < 0) break;  // no capture: matches empty
                const int64_t length = to - from;
                const int64_t at = in.backward ? pos - length : pos;
                if (!Tick(static_cast<uint64_t>(length))) return CEcmaRegExp::kTooMuchWork;
                ok = at >= 0 && at + length <= m_length;
                for (int64_t k = 0; ok && k < length; ++k) ok = m_text[from + k] == m_text[at + k];
                if (ok) pos = in.backward ? at : at + length;
                break;
            }
            case ECMA_LOOP_ENTER:
                if (!Set(p.LoopCount(in.a), 0)) return CEcmaRegExp::kTooMuchWork;
                ++pc;
                break;
            case ECMA_LOOP_HEAD: {
                const EcmaLoop& loop = p.loops[in.a];
                const int64_t done = m_registers[p.LoopCount(in.a)];
                if (done < static_cast<int64_t>(loop.min)) {
                    ++pc;
                } else if (loop.max != kEcmaInfinite && done >= static_cast<int64_t>(loop.max)) {
                    pc = loop.exit;
                } else if (loop.greedy) {
                    if (!Push(ENTRY_CHOICE, loop.exit, pos)) return CEcmaRegExp::kTooMuchWork;
                    ++pc;
                } else {
                    if (!Push(ENTRY_CHOICE, pc + 1, pos)) return CEcmaRegExp::kTooMuchWork;
                    pc = loop.exit;
                }
                break;
            }
            case ECMA_LOOP_ITER: {
                const EcmaLoop& loop = p.loops[in.a];
                if (!Set(p.LoopStart(in.a), pos)) return CEcmaRegExp::kTooMuchWork;
                for (uint32_t g = loop.firstGroup; g < loop.firstGroup + loop.groupCount; ++g) {
                    if (!Set(p.CaptureStart(g), -1) || !Set(p.CaptureEnd(g), -1)) return CEcmaRegExp::kTooMuchWork;
                }
                ++pc;
                break;
            }
            case ECMA_LOOP_TAIL: {
                const EcmaLoop& loop = p.loops[in.a];
                const int64_t done = m_registers[p.LoopCount(in.a)];
                // Beyond the minimum an iteration must take at least one unit.
                ok = done < static_cast<int64_t>(loop.min) || pos != m_registers[p.LoopStart(in.a)];
                if (ok) {
                    if (!Set(p.LoopCount(in.a), done + 1)) return CEcmaRegExp::kTooMuchWork;
                    pc = loop.head;
                }
                break;
            }
            case ECMA_SPAN:
            case ECMA_LAZY_SPAN: {
                const EcmaLoop& loop = p.loops[in.a];
                const bool greedy = in.op == ECMA_SPAN;
                const int64_t limit = greedy ? (loop.max == kEcmaInfinite ? INT64_MAX : loop.max) : loop.min;
                const int64_t taken = Span(loop, pos, in.backward, limit);
                const int64_t at = in.backward ? pos - taken : pos + taken;
                if (!Tick(static_cast<uint64_t>(taken))) return CEcmaRegExp::kTooMuchWork;
                ok = taken >= static_cast<int64_t>(loop.min);
                if (!ok) break;
                const int64_t least = in.backward ? pos - loop.min : pos + loop.min;
                if (greedy && at != least) {
                    if (!Push(ENTRY_SPAN_BACK, pc + 1, at, least)) return CEcmaRegExp::kTooMuchWork;
                } else if (!greedy && (loop.max == kEcmaInfinite || loop.min < loop.max)) {
                    if (!Push(ENTRY_LAZY_MORE, pc, at, taken)) return CEcmaRegExp::kTooMuchWork;
                }
                pos = at;
                ++pc;
                break;
            }
            case ECMA_LOOK:
                if (!Push(ENTRY_LOOK, in.a, pos, m_look)) return CEcmaRegExp::kTooMuchWork;
                m_look = static_cast<int64_t>(m_stack.size() - 1);
                ++pc;
                break;
            case ECMA_LOOK_END: {
                const size_t mark = static_cast<size_t>(m_look);
                const Entry opened = m_stack[mark];
                const EcmaLook& look = p.looks[opened.pc];
                if (!Tick(m_stack.size() - mark)) return CEcmaRegExp::kTooMuchWork;
                m_look = opened.y;
                if (look.negative) {
                    // The body matched, so the look-around fails: its changes
                    // are taken back and matching backtracks past it.
                    while (m_stack.size() > mark + 1) {
                        const Entry e = m_stack.back();
                        m_stack.pop_back();
                        if (e.kind == ENTRY_UNDO) m_registers[static_cast<size_t>(e.x)] = e.y;
                    }
                    m_stack.pop_back();
                    ok = false;
                    break;
                }
                // The body's choices are dropped (no backtracking into it);
                // its register changes stay, to be taken back with what
                // came before.
                size_t kept = mark;
                for (size_t r = mark + 1; r < m_stack.size(); ++r) {
                    if (m_stack[r].kind == ENTRY_UNDO) m_stack[kept++] = m_stack[r];
                }
                m_stack.shrink(kept);
                pos = opened.x;
                pc = look.next;
                break;
            }
            case ECMA_MATCH:
                return CEcmaRegExp::kMatch;
        }
        if (!ok && !Backtrack(&pc, &pos, &overrun)) {
            return overrun ? CEcmaRegExp::kTooMuchWork : CEcmaRegExp::kNoMatch;
        }
    }
}

template <class Unit>
CEcmaRegExp::Outcome SearchUnits(const EcmaProgram& program, const Unit* text, size_t length, uint64_t maxSteps) {
    if (length > static_cast<size_t>(INT64_MAX / 2)) return CEcmaRegExp::kTooMuchWork;
    CMatcher<Unit> matcher(program, text, static_cast<int64_t>(length), maxSteps);
    return matcher.Search();
}

}  // namespace

CEcmaSubject::CEcmaSubject(const char* utf8, size_t length) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(utf8 != nullptr ? utf8 : "");
    if (utf8 == nullptr) length = 0;
    // Eight bytes at a time while no byte has its high bit set.
    size_t i = 0;
    for (uint64_t word = 0; i + 8 <= length; i += 8) {
        std::memcpy(&word, bytes + i, 8);
        if ((word & 0x8080808080808080ull) != 0) break;
    }
    while (i < length && bytes[i] < 0x80) ++i;
    if (i == length) {
        m_ascii = bytes;
        m_length = length;
        return;
    }
    // No text has more units than bytes: one pass fills a buffer of its length.
    wchar_t* units = m_inline;
    if (length > kInline) {
        m_heap.resize(length);
        units = m_heap.data();
    }
    // ASCII bytes are their units; each run of other bytes is decoded as a
    // whole (a sequence cut by an ASCII byte is a bad one either way).
    size_t count = 0;
    for (size_t j = 0; j < length;) {
        if (bytes[j] < 0x80) {
            units[count++] = bytes[j++];
            continue;
        }
        size_t k = j;
        while (k < length && bytes[k] >= 0x80) ++k;
        uint64_t decoded = 0;
        DecodeUtf8Units(units + count, &decoded, bytes + j, bytes + k);
        count += static_cast<size_t>(decoded);
        j = k;
    }
    m_units = units;
    m_length = count;
}

CEcmaRegExp::Outcome CEcmaRegExp::Search(const CEcmaSubject& subject, uint64_t maxSteps) const {
    if (!m_program) return kNoMatch;
    try {
        if (subject.Ascii() != nullptr) return SearchUnits(*m_program, subject.Ascii(), subject.Length(), maxSteps);
        if (subject.Units() == nullptr) return SearchUnits(*m_program, L"", 0, maxSteps);
        return SearchUnits(*m_program, subject.Units(), subject.Length(), maxSteps);
    } catch (...) {
        // Memory for the matcher's stack ran out.
        return kTooMuchWork;
    }
}

CEcmaRegExp::Outcome CEcmaRegExp::Search(const char* utf8, size_t length, uint64_t maxSteps) const {
    if (!m_program) return kNoMatch;
    try {
        const CEcmaSubject subject(utf8, length);
        return Search(subject, maxSteps);
    } catch (...) {
        return kTooMuchWork;
    }
}
