// Fuzzes one whole rule line through Parse and Match. The input's first line
// is the rule; the rest, when there is any, replaces the row of the query
// bundle, which also holds a value of every type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rules/LocalRuleItem.h"
#include "rules/TestBundle.h"

namespace {

const char kRow[] = R"({"groupid":"zvid:1","imagepath":"/tmp/run.sh","signer":"","size":"12kb"})";

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t lf = input.find('\n');
    const std::string line = input.substr(0, lf);

    CLocalRuleItem rule;
    if (!rule.Parse(line)) return 0;
    auto& expression = const_cast<CConditionExpression&>(rule.GetExpression());
    Check(expression.IsCompiled());
    Check(!expression.Compile());

    zvtest::BundleRef bundle;
    const std::string row = lf == std::string::npos ? std::string(kRow) : input.substr(lf + 1);
    bundle->SetRawString("CS.UP_ROW_EXT", row);
    bundle->SetInt32("CS.I32", -7);
    bundle->SetInt64("CS.FILE_SIZE", 2048);
    bundle->SetString("CS.STR", "/tmp/x");
    bundle->SetWString("CS.WSTR", L"\u4e2d\u6587");
    const unsigned char bytes[] = {'1', '2'};
    bundle->SetBinary("CS.BIN", bytes, 2);

    bool matched = true;
    const bool ran = expression.Evaluate(row.c_str(), bundle.Get(), &matched);
    Check(ran || !matched);
    const bool hit = rule.Match(bundle.Get());
    Check(hit == (rule.IsEnabled() && ran && matched));
    Check(hit == bundle->Has("CS.MALWARE_NAME"));
    return 0;
}
