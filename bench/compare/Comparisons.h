// The comparisons that bench/compare runs, one function each.
#pragma once

#include "Harness.h"

namespace compare {

void CompareRulesWithYara(Context& context);
void CompareStreamsWithPread(Context& context);
void CompareLogging(Context& context);
void CompareCloudRoad(Context& context);
void CompareEngineRoad(Context& context);
void CompareMemory(Context& context);

}  // namespace compare
