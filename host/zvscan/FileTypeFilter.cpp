// The host's file-type filter, built with the filter's own operations from include/FileTypeJudge.h.
#include "host/zvscan/FileTypeFilter.h"

#include <utility>

namespace zvscan {

std::shared_ptr<FileTypeJudge> MakeContainerFilter() {
    try {
        auto judge = std::make_shared<FileTypeJudge>();
        auto containers = std::make_unique<FileTypeJudgeEntry>();
        containers->types[kEngineTypeTar] = true;
        containers->types[kEngineTypeMail] = true;
        judge->Add(1, std::move(containers));
        if (!judge->Load()) return nullptr;
        return judge;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace zvscan
