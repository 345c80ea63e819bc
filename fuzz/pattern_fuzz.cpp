// Fuzzes the "like" patterns' engine: the input's first line is a pattern,
// the rest the text it is searched in. Checks what must hold for any
// pattern: reading it is deterministic; a search answers one of its three
// outcomes, the same for a copy of the compiled pattern and for the text
// given as UTF-16 units; and a valid pattern P searches as (?:P), (?=P) and
// ^[^]*?(?:P) do (a group, a look-ahead and an explicit scan from position
// 0 change no verdict), whenever neither search ran out of steps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "rules/EcmaRegExp.h"

namespace {

using zvfuzz::Check;

// Small enough that hostile patterns stay cheap under the sanitizers.
constexpr uint64_t kSteps = 20000;

bool Decided(CEcmaRegExp::Outcome outcome) { return outcome != CEcmaRegExp::kTooMuchWork; }

void CheckSame(const std::string& pattern, const std::string& text, CEcmaRegExp::Outcome expected) {
    CEcmaRegExp re;
    Check(re.Compile(pattern));
    const CEcmaRegExp::Outcome outcome = re.Search(text.data(), text.size(), kSteps);
    if (Decided(outcome) && Decided(expected)) Check(outcome == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t lf = input.find('\n');
    const std::string pattern = input.substr(0, lf);
    const std::string text = lf == std::string::npos ? std::string() : input.substr(lf + 1);

    CEcmaRegExp re;
    const bool valid = re.Compile(pattern);
    Check(valid == re.IsValid());
    CEcmaRegExp again;
    Check(again.Compile(pattern) == valid);
    const CEcmaRegExp::Outcome outcome = re.Search(text.data(), text.size(), kSteps);
    Check(outcome == CEcmaRegExp::kNoMatch || outcome == CEcmaRegExp::kMatch || outcome == CEcmaRegExp::kTooMuchWork);
    if (!valid) {
        Check(outcome == CEcmaRegExp::kNoMatch);
        return 0;
    }
    const CEcmaRegExp copy = re;
    Check(copy.Search(text.data(), text.size(), kSteps) == outcome);

    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        const std::vector<wchar_t> units(text.begin(), text.end());
        Check(re.Search(CEcmaSubject(units.data(), units.size()), kSteps) == outcome);
    }
    CheckSame("(?:" + pattern + ")", text, outcome);
    CheckSame("(?=" + pattern + ")", text, outcome);
    CheckSame("^[^]*?(?:" + pattern + ")", text, outcome);
    return 0;
}
