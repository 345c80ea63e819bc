// The file-type and extension filter that a host builds and hands to an engine
// scan instance: it sorts a reported sub-file into a numbered category.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct IConfigNode;

// One category's rule. Only the presence of a key counts; the flags are true.
struct FileTypeJudgeEntry {
    std::map<int, bool> types;                        // "value"
    std::map<std::wstring, bool> includedExtensions;  // "extinclude"
    std::map<std::wstring, bool> excludedExtensions;  // "extexclude"

    // A listed type matches unless its extension is excluded; any other type
    // only by an included extension. `extension` is compared exactly.
    bool Matches(int type, const std::wstring& extension) const;
    void Clear();
};

// A new entry from a node's "value", "extinclude" and "extexclude" lists;
// null for a null node. Parts of "value" that are not numbers are skipped.
std::unique_ptr<FileTypeJudgeEntry> ParseFileTypeJudgeEntry(IConfigNode* node);

class FileTypeJudge {
public:
    FileTypeJudge() = default;
    FileTypeJudge(const FileTypeJudge&) = delete;
    FileTypeJudge& operator=(const FileTypeJudge&) = delete;

    // The id of the first entry (ascending ids) that claims the file, or 0.
    // Takes no lock: the entries must not change while a scan matches.
    int Match(int type, const wchar_t* path) const;
    // True once every entry is present; an absent entry empties the filter.
    bool Load();
    void Clear();
    // Places an entry under an id (replacing one there) and clears the loaded
    // flag, so that the next Load checks the entries again; for the host.
    void Add(int id, std::unique_ptr<FileTypeJudgeEntry> entry);

    bool IsLoaded() const { return m_loaded.load(); }
    size_t Size() const { return m_entries.size(); }

private:
    std::atomic<bool> m_loaded{false};
    std::mutex m_lock;
    std::map<int, std::unique_ptr<FileTypeJudgeEntry>> m_entries;
};
