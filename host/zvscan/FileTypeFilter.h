// The file-type filter the host program hands to every engine scan instance: entry 1 claims the tar
// containers (engine file type 4), so the engine scanner records the members it finds inside them.
#pragma once

#include <memory>

#include "FileTypeJudge.h"

namespace zvscan {

constexpr int kEngineTypeTar = 4;

// Null when it cannot be made.
std::shared_ptr<FileTypeJudge> MakeContainerFilter();

}  // namespace zvscan
