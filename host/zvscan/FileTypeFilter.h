// The file-type filter the host program hands to every engine scan instance: entry 1 claims the tar and
// mail containers (engine file types 4 and 31), so the engine scanner records the members it finds inside.
#pragma once

#include <memory>

#include "FileTypeJudge.h"

namespace zvscan {

constexpr int kEngineTypeTar = 4;
constexpr int kEngineTypeMail = 31;

// Null when it cannot be made.
std::shared_ptr<FileTypeJudge> MakeContainerFilter();

}  // namespace zvscan
