// The host's file-type filter. The filter's class is published by the library (include/FileTypeJudge.h);
// the library answers Match on it with its own code. The host program does not link the library, so it
// carries its own copy of the one operation it uses to fill the filter, Add, written as the header states
// it: place the entry under its id and clear the loaded flag.
#include "host/zvscan/FileTypeFilter.h"

#include <new>
#include <utility>

void FileTypeJudge::Add(int id, std::unique_ptr<FileTypeJudgeEntry> entry) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries[id] = std::move(entry);
    m_loaded = false;
}

namespace zvscan {

std::shared_ptr<FileTypeJudge> MakeContainerFilter() {
    try {
        auto judge = std::make_shared<FileTypeJudge>();
        auto containers = std::make_unique<FileTypeJudgeEntry>();
        containers->types[kEngineTypeTar] = true;
        containers->types[kEngineTypeMail] = true;
        judge->Add(1, std::move(containers));
        return judge;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace zvscan
