// The file-type and extension filter.
#include "FileTypeJudge.h"

#include <new>
#include <vector>

#include "foundation/ModuleServices.h"
#include "foundation/ZvText.h"

// A listed type decides first and the extension can then only veto it; a type that is not listed
// can still match through its extension. With types {7}, included {"doc"} and excluded {"tmp"},
// type 7 matches with "exe" but not with "tmp", and type 9 matches only with "doc".
bool FileTypeJudgeEntry::Matches(int type, const std::wstring& extension) const {
    if (types.count(type) != 0) return excludedExtensions.count(extension) == 0;
    return includedExtensions.count(extension) != 0;
}

void FileTypeJudgeEntry::Clear() {
    types.clear();
    includedExtensions.clear();
    excludedExtensions.clear();
}

// Extensions are kept in the case the attribute gives them, while Match looks them up in ASCII
// lower case, so configured extensions must be lower case. A missing attribute leaves its list
// empty.
std::unique_ptr<FileTypeJudgeEntry> ParseFileTypeJudgeEntry(IConfigNode* node) {
    if (node == nullptr) return nullptr;
    try {
        std::unique_ptr<FileTypeJudgeEntry> entry(new FileTypeJudgeEntry());
        Base::CSmartPtr<IConfigNode> held;
        held = node;
        CConfigAttributeReader reader(held);
        if (const wchar_t* value = reader.GetAttribute(L"value")) {
            for (const std::wstring& part : SplitWStr(value, L',')) {
                int32_t type = 0;
                // A part that is not a number is skipped and the other parts still count.
                if (TryWStrToInt(part.c_str(), &type)) entry->types[type] = true;
            }
        }
        if (const wchar_t* include = reader.GetAttribute(L"extinclude")) {
            for (const std::wstring& part : SplitWStr(include, L',')) entry->includedExtensions[part] = true;
        }
        if (const wchar_t* exclude = reader.GetAttribute(L"extexclude")) {
            for (const std::wstring& part : SplitWStr(exclude, L',')) entry->excludedExtensions[part] = true;
        }
        return entry;
    } catch (...) {
        return nullptr;
    }
}

int FileTypeJudge::Match(int type, const wchar_t* path) const {
    if (path == nullptr) return 0;
    try {
        // Without an extension service the file has no extension: only the
        // types decide (and an included empty extension).
        const wchar_t* ext = CPublicHelper::Instance()->GetExtName(path);
        std::wstring extension = ext != nullptr ? ext : L"";
        for (wchar_t& c : extension) {
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        // The first matching entry wins and its key is the answer, so a key of 0 could not be told
        // from no match.
        for (const auto& entry : m_entries) {
            if (entry.second && entry.second->Matches(type, extension)) return entry.first;
        }
    } catch (...) {
        // No category rather than an error across the callback.
    }
    return 0;
}

bool FileTypeJudge::Load() {
    if (m_loaded) return true;
    std::lock_guard<std::mutex> guard(m_lock);
    // Another thread may have finished loading while this one waited for the lock.
    if (m_loaded) return true;
    CPublicHelper::Instance()->Initial(nullptr);
    bool complete = true;
    // All or nothing: a single null entry, which is what a failed parse yields, drops the whole
    // set.
    for (const auto& entry : m_entries) {
        if (!entry.second) complete = false;
    }
    if (complete) {
        m_loaded = true;
    } else {
        m_entries.clear();
    }
    return m_loaded;
}

void FileTypeJudge::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.clear();
}

void FileTypeJudge::Add(int id, std::unique_ptr<FileTypeJudgeEntry> entry) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries[id] = std::move(entry);
    // The set has changed, so the next Load must check it again.
    m_loaded = false;
}
