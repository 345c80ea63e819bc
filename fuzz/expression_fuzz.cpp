// Fuzzes the expression lexer and the postfix build, and evaluates every
// expression that compiles over three fixed conditions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "rules/ConditionExpression.h"
#include "rules/ExpressionLexer.h"

namespace {

const char kConds[] =
    R"([{"key":"a","op":"=","val":"yes"},{"key":"b","op":"like","val":"^n.|x+y"},{"key":"c","op":"in","val":"1~9"}])";
const char kRow[] = R"({"a":"yes","b":"no","c":"5"})";

using zvfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The lexer alone: it ends, on an error or at the end token.
    CExpCharReader reader(text.data(), text.size());
    for (size_t steps = 0;; ++steps) {
        Check(steps <= text.size() + 1);
        _EXP_TOKEN token;
        int error = -1;
        const bool ok = ReadExpToken(&token, &reader, &error);
        Check(ok ? error == 0 : error == 1);
        if (!ok || token.type == EXP_TOKEN_END) break;
    }

    CConditionExpression exp;
    Check(exp.SetConds(kConds));
    if (!text.empty() && text[0] != 0) Check(exp.SetExpression(text.c_str()));
    if (!exp.Compile()) {
        Check(!exp.IsCompiled());
        return 0;
    }
    Check(!exp.Compile());
    Check(!exp.SetExpression("1"));
    bool matched = true;
    const bool ran = exp.Evaluate(kRow, nullptr, &matched);
    Check(ran || !matched);
    return 0;
}
