// The "like" patterns' engine on its own: which patterns ECMAScript refuses,
// the UTF-16 units it matches over, and the bounds on its work.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EcmaPatternCases.h"
#include "rules/EcmaRegExp.h"

namespace {

using zvtest::EcmaCase;

CEcmaRegExp::Outcome SearchOnce(const std::string& pattern, const std::string& subject) {
    CEcmaRegExp re;
    if (!re.Compile(pattern)) return CEcmaRegExp::kNoMatch;
    return re.Search(subject.data(), subject.size());
}

template <size_t N>
void ExpectAnswers(const EcmaCase (&cases)[N]) {
    for (const EcmaCase& c : cases) {
        CEcmaRegExp re;
        EXPECT_EQ(re.Compile(c.pattern), c.answer != zvtest::kBad) << "pattern '" << c.pattern << "'";
        EXPECT_EQ(re.IsValid(), c.answer != zvtest::kBad) << "pattern '" << c.pattern << "'";
        const CEcmaRegExp::Outcome expected = c.answer == zvtest::kYes ? CEcmaRegExp::kMatch : CEcmaRegExp::kNoMatch;
        EXPECT_EQ(re.Search(c.subject, std::strlen(c.subject)), expected)
            << "pattern '" << c.pattern << "' on '" << c.subject << "'";
    }
}

TEST(EcmaRegExp, RefusesAndMatchesAsEcmaScriptDoes) {
    ExpectAnswers(zvtest::kPerlDifferences);
    ExpectAnswers(zvtest::kTextAndAnchors);
    ExpectAnswers(zvtest::kEscapes);
    ExpectAnswers(zvtest::kQuantifiers);
    ExpectAnswers(zvtest::kGroups);
    ExpectAnswers(zvtest::kLookaround);
    ExpectAnswers(zvtest::kClasses);
}

// Texts given by their length, with NUL and bytes that are not UTF-8, and
// texts already held as UTF-16 units.
TEST(EcmaRegExp, MatchesTheUnitsOfTheText) {
    struct Case {
        const char* pattern;
        std::string subject;
        bool matched;
    };
    const Case cases[] = {
        {R"(a\0b)", std::string("a\0b", 3), true},
        {R"(a\x00b)", std::string("a\0b", 3), true},
        {R"(^[\0]$)", std::string("\0", 1), true},
        {R"(^.$)", std::string("\0", 1), true},
        {R"(a\0b)", "a0b", false},
        {"a\\u0000", std::string("xa\0", 3), true},
        // Bytes that are not UTF-8 read as U+FFFD, one per bad sequence.
        {R"(^\ufffd$)", "\xff", true},
        {R"(^.$)", "\xe4\xb8", true},
        {R"(^\ufffd\ufffdx$)", "\xc3\xc3x", true},
        // A surrogate written in its three-byte form is that unit.
        {R"(^\ud83d$)", "\xed\xa0\xbd", true},
        {R"(^\ud83d\ude00$)", "\xed\xa0\xbd\xed\xb8\x80", true},
        {R"(^\ud83d\ude00$)", "\xf0\x9f\x98\x80", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SearchOnce(c.pattern, c.subject) == CEcmaRegExp::kMatch, c.matched) << c.pattern;
    }
    CEcmaRegExp pair;
    ASSERT_TRUE(pair.Compile(R"(^\ud83d.$)"));
    const wchar_t units[] = {0xD83D, 0xDE00};
    EXPECT_EQ(pair.Search(CEcmaSubject(units, 2)), CEcmaRegExp::kMatch);
    EXPECT_EQ(pair.Search(CEcmaSubject(units, 1)), CEcmaRegExp::kNoMatch);
    EXPECT_EQ(pair.Search(CEcmaSubject(static_cast<const wchar_t*>(nullptr), 5)), CEcmaRegExp::kNoMatch);
    CEcmaRegExp none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.Search("", 0), CEcmaRegExp::kNoMatch);
    EXPECT_EQ(none.Search(nullptr, 3), CEcmaRegExp::kNoMatch);
    CEcmaRegExp empty;
    ASSERT_TRUE(empty.Compile(""));
    EXPECT_EQ(empty.Search(nullptr, 3), CEcmaRegExp::kMatch);
}

// Nesting as deep as the text allows, without recursion: the pattern is
// read, compiled and matched on a stack of the engine's own.
TEST(EcmaRegExp, DeepNestingNeedsNoRecursion) {
    const size_t depth = 100000;
    const std::string groups = std::string(depth, '(') + "a" + std::string(depth, ')');
    const std::string lookahead = [&] {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += "(?=";
        return s + "a" + std::string(depth, ')') + "a";
    }();
    const std::string repeats = [&] {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += "(?:";
        for (size_t i = 0; i < depth; ++i) s += ")?";
        return s + "b";
    }();
    EXPECT_EQ(SearchOnce(groups, "xa"), CEcmaRegExp::kMatch);
    EXPECT_EQ(SearchOnce(lookahead, "xa"), CEcmaRegExp::kMatch);
    EXPECT_EQ(SearchOnce(repeats, "ab"), CEcmaRegExp::kMatch);
    CEcmaRegExp unclosed;
    EXPECT_FALSE(unclosed.Compile(std::string(depth, '(')));
    CEcmaRegExp alternatives;
    std::string many = "x";
    for (size_t i = 0; i < depth / 5; ++i) many += "|x" + std::to_string(i);
    ASSERT_TRUE(alternatives.Compile(many + "|y"));
    EXPECT_EQ(alternatives.Search("y", 1), CEcmaRegExp::kMatch);
}

// Work that grows beyond the bounds stops with kTooMuchWork, soon.
TEST(EcmaRegExp, HostileInputsStopAtTheBounds) {
    struct Case {
        std::string pattern;
        std::string subject;
    };
    const Case cases[] = {
        {"(a+)+b", std::string(40, 'a')},
        {"(?:a|a)*b", std::string(60, 'a')},
        {"(.*)*x", std::string(100000, 'a')},
        {"^(?:(a)|a\\1)*c", std::string(64, 'a')},
        {"(?<=c(?:a+)+)b", "d" + std::string(40, 'a') + "b"},
        // Each iteration keeps entries for giving it back: memory is bounded.
        {"^(?:ab)*$", [] {
             std::string s;
             for (int i = 0; i < 400000; ++i) s += "ab";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SearchOnce(c.pattern, c.subject), CEcmaRegExp::kTooMuchWork) << c.pattern;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 2.0) << c.pattern;
    }
    // Long texts stay cheap where the work does not grow: a literal and a
    // span over 10^6 units.
    const std::string longText = std::string(1000000, 'x') + "needle";
    EXPECT_EQ(SearchOnce("needle", longText), CEcmaRegExp::kMatch);
    EXPECT_EQ(SearchOnce("^x*needle$", longText), CEcmaRegExp::kMatch);
    EXPECT_EQ(SearchOnce("^x*y", longText), CEcmaRegExp::kNoMatch);
}

// One compiled pattern, and copies of it, searched by several threads.
TEST(EcmaRegExp, OnePatternSearchedByManyThreads) {
    CEcmaRegExp re;
    ASSERT_TRUE(re.Compile(R"((?<=\u4e2d)(\w+)-\1\b)"));
    struct Case {
        std::string subject;
        CEcmaRegExp::Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"\u4e2dab-ab", CEcmaRegExp::kMatch},
        {"\u4e2dab-abc", CEcmaRegExp::kNoMatch},
        {"xab-ab", CEcmaRegExp::kNoMatch},
        {std::string(200, 'q') + "\u4e2d_1-_1 tail", CEcmaRegExp::kMatch},
    };
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            const CEcmaRegExp copy = re;
            for (int round = 0; round < 500; ++round) {
                const Case& c = cases[(t + static_cast<size_t>(round)) % cases.size()];
                const CEcmaRegExp& used = round % 2 == 0 ? re : copy;
                if (used.Search(c.subject.data(), c.subject.size()) != c.outcome) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
