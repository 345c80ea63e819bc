// The regular expressions of "like" conditions, read and matched the way an
// ECMAScript engine reads and runs RegExp(pattern) without flags.
//
// Edition: the pattern grammar and matching of ECMA-262 15th edition
// (ECMAScript 2024). The operator's pattern is case-sensitive and carries no
// flags, so it is read in non-Unicode mode: `.` is any code unit but \n, \r,
// U+2028 and U+2029; classes, `\d` `\w` `\s` `\b` are ECMAScript's own (ASCII
// digits and word characters, the white space and line terminators of the
// language); `^` and `$` stand only at the ends of the text. The grammar is
// that of Annex B.1.2, which every ECMAScript engine implements: identity
// escapes (`\h`, `\A`, `\z`, `\e`, `\Q` are the letters themselves), `\cX`,
// `\xHH`, `\uHHHH`, `\0` and legacy octal escapes, `{` `}` `]` standing for
// themselves where they form no quantifier, quantified look-ahead. Groups
// `(...)`, `(?:...)`, named groups `(?<name>...)` with `\k<name>`, back
// references, look-ahead `(?=` `(?!` and look-behind `(?<=` `(?<!`. The 2024
// edition is the last in which a flagless pattern is case-sensitive
// throughout (the 2025 edition adds `(?i:...)`, which stays a syntax error
// here, as do `(?i)`, possessive quantifiers, atomic groups and the other
// Perl forms). One restriction: a group name is made of ASCII identifier
// characters ($, _, letters, digits, also written as \u escapes); a pattern
// naming a group with other characters is refused.
//
// A pattern that ECMAScript refuses with a SyntaxError is not valid and never
// matches. Matching runs over UTF-16 code units, the units an ECMAScript
// string holds: UTF-8 text is decoded as the library's own UTF-8 functions
// decode it (a bad sequence gives U+FFFD). A search takes a bounded number of
// steps and a bounded amount of memory and runs without recursion; a search
// that would need more answers kTooMuchWork, which the operator takes as no
// match. A compiled pattern is immutable and may be searched by several
// threads at once.
//
// The engine is the library's own because a Perl-flavoured one cannot be
// made to answer as ECMAScript does by rewriting the pattern: it keeps a
// group's capture from an earlier iteration of a repeat and lets iterations
// match empty, so back references decide otherwise (^(?:(a)?b)+\1$ matches
// "abb" and not "abba" in ECMAScript, the other way round in Boost.Regex),
// and it refuses a reference to a group not yet opened (\1(a)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct EcmaProgram;

// A text as the UTF-16 code units an ECMAScript engine sees; ASCII text is
// read in place, other text is decoded once for all patterns it meets.
class CEcmaSubject {
public:
    CEcmaSubject(const char* utf8, size_t length);
    // Text already held as UTF-16 units, one per element (the library's
    // wide text).
    CEcmaSubject(const wchar_t* units, size_t count) : m_units(units), m_length(units != nullptr ? count : 0) {}
    CEcmaSubject(const CEcmaSubject&) = delete;
    CEcmaSubject& operator=(const CEcmaSubject&) = delete;

    // Non-null for ASCII text: the units are the bytes.
    const uint8_t* Ascii() const { return m_ascii; }
    // The decoded units when the text is not ASCII.
    const wchar_t* Units() const { return m_units; }
    size_t Length() const { return m_length; }

private:
    static constexpr size_t kInline = 256;
    const uint8_t* m_ascii = nullptr;
    const wchar_t* m_units = nullptr;
    size_t m_length = 0;
    wchar_t m_inline[kInline];
    std::vector<wchar_t> m_heap;
};

class CEcmaRegExp {
public:
    enum Outcome { kNoMatch = 0, kMatch = 1, kTooMuchWork = 2 };

    // Steps one search may take and backtracking entries it may hold.
    static constexpr uint64_t kMaxSteps = 10000000;
    static constexpr size_t kMaxEntries = 1u << 20;

    // No pattern: never matches.
    CEcmaRegExp() = default;

    // Reads UTF-8 pattern text; false, leaving the object not valid, for a
    // pattern that ECMAScript refuses. Never throws.
    bool Compile(const std::string& pattern);
    bool IsValid() const { return m_program != nullptr; }

    // Whether the pattern matches somewhere in the text (a search, as
    // RegExp.prototype.test does from position 0), within maxSteps steps
    // (at most kMaxSteps). Never throws.
    Outcome Search(const CEcmaSubject& subject, uint64_t maxSteps = kMaxSteps) const;
    Outcome Search(const char* utf8, size_t length, uint64_t maxSteps = kMaxSteps) const;

private:
    std::shared_ptr<const EcmaProgram> m_program;
};
