// A hook that sees every log line of the rule engine with its level; tests
// use it to check the texts and levels.
#pragma once

#include <string>

#include "rules/RuleServices.h"

namespace rules {

typedef void (*RuleLogObserver)(RuleLogLevel level, const std::wstring& line);
void SetRuleLogObserver(RuleLogObserver observer);

}  // namespace rules
