// Fuzzes one whole rule line through Parse and Match. The input's first line
// is the rule; the rest, when there is any, replaces the row of the query
// bundle, which also holds a value of every type. The query bundle is the
// cloud-service module's own, as on the scan road.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "foundation/ModuleLoader.h"
#include "rules/LocalRuleItem.h"

namespace {

const char kRow[] = R"({"groupid":"zvid:1","imagepath":"/tmp/run.sh","signer":"","size":"12kb"})";

using zvfuzz::Check;

Base::CSmartPtr<IASBundle> MakeBundle() {
    static CModuleObjectCreator* cloud = new CModuleObjectCreator(L"module.cloudservice");
    IASBundle* raw = nullptr;
    Check(cloud->IsValid() && cloud->Create(&CLSID_CSBundle, reinterpret_cast<void**>(&raw)) == S_OK);
    Base::CSmartPtr<IASBundle> bundle;
    bundle.Attach(raw);
    return bundle;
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

    Base::CSmartPtr<IASBundle> bundle = MakeBundle();
    const std::string row = lf == std::string::npos ? std::string(kRow) : input.substr(lf + 1);
    bundle->SetString("CS.UP_ROW_EXT", row.c_str());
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
    int64_t type = -1;
    Check(hit == (bundle->GetValueType("CS.MALWARE_NAME", &type) == S_OK && type == AS_VALUE_WSTRING));
    return 0;
}
