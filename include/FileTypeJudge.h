// The file-type and extension filter that a host builds and hands to an engine
// scan instance: it sorts a reported sub-file into a numbered category. Every
// operation lives in this header, so that a host builds, fills and asks a
// filter without linking anything of the library.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IConfigNode.h"

// One category's rule. Only the presence of a key counts; the flags are true.
struct FileTypeJudgeEntry {
    std::map<int, bool> types;                        // "value"
    std::map<std::wstring, bool> includedExtensions;  // "extinclude"
    std::map<std::wstring, bool> excludedExtensions;  // "extexclude"

    // A listed type matches unless its extension is excluded; any other type
    // only by an included extension. `extension` is compared exactly.
    bool Matches(int type, const std::wstring& extension) const {
        if (types.count(type) != 0) return excludedExtensions.count(extension) == 0;
        return includedExtensions.count(extension) != 0;
    }
    void Clear() {
        types.clear();
        includedExtensions.clear();
        excludedExtensions.clear();
    }
};

namespace filetypejudge_detail {

// An attribute of a configuration node, asked of the node itself first, else
// of its element interface; null when there is none. The text belongs to the
// node, which the attribute interface keeps alive while it is held.
class CAttributes {
public:
    explicit CAttributes(IConfigNode* node) {
        if (node == nullptr) return;
        void* out = nullptr;
        if (SUCCEEDED(node->QueryInterface(&IID_IConfigAttributes, &out)) && out != nullptr) {
            m_attributes = static_cast<IConfigAttributes*>(out);
            return;
        }
        out = nullptr;
        if (FAILED(node->QueryInterface(&IID_IConfigElement, &out)) || out == nullptr) return;
        auto* element = static_cast<IConfigElement*>(out);
        out = nullptr;
        if (SUCCEEDED(element->QueryInterface(&IID_IConfigAttributes, &out)) && out != nullptr) {
            m_attributes = static_cast<IConfigAttributes*>(out);
        }
        element->Release();
    }
    ~CAttributes() {
        if (m_attributes != nullptr) m_attributes->Release();
    }
    CAttributes(const CAttributes&) = delete;
    CAttributes& operator=(const CAttributes&) = delete;

    const wchar_t* Get(const wchar_t* name) const {
        return m_attributes != nullptr ? m_attributes->GetAttribute(name) : nullptr;
    }

private:
    IConfigAttributes* m_attributes = nullptr;
};

// The pieces between the separators; empty pieces are dropped, nothing is trimmed.
inline std::vector<std::wstring> SplitList(const wchar_t* text, wchar_t separator) {
    std::vector<std::wstring> pieces;
    if (text == nullptr) return pieces;
    const std::wstring all = text;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(separator, start);
        if (end == std::wstring::npos) end = all.size();
        if (end > start) pieces.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// A decimal number as the standard string-to-int reading takes it (leading
// blanks, a sign, digits up to the first other character); false where that
// reading would fail: no digits, or a value beyond 32 bits.
inline bool ReadDecimal(const std::wstring& text, int* out) {
    const wchar_t* begin = text.c_str();
    wchar_t* end = nullptr;
    errno = 0;
    const long long value = std::wcstoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    *out = static_cast<int>(value);
    return true;
}

// The extension of a path as the base utility's extension service gives it:
// the text after the last '.' of the last path component, without the dot;
// empty when the component has no dot or only a leading one.
inline std::wstring ExtensionOf(const wchar_t* path) {
    const std::wstring p = path != nullptr ? path : L"";
    const size_t slash = p.find_last_of(L"/\\");
    const size_t dot = p.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot <= slash + 1)) return std::wstring();
    return p.substr(dot + 1);
}

}  // namespace filetypejudge_detail

// A new entry from a node's "value", "extinclude" and "extexclude" lists;
// null for a null node or when no memory can be had. Parts of "value" that
// are not numbers are skipped.
inline std::unique_ptr<FileTypeJudgeEntry> ParseFileTypeJudgeEntry(IConfigNode* node) {
    if (node == nullptr) return nullptr;
    try {
        auto entry = std::make_unique<FileTypeJudgeEntry>();
        const filetypejudge_detail::CAttributes attributes(node);
        for (const std::wstring& part : filetypejudge_detail::SplitList(attributes.Get(L"value"), L',')) {
            int type = 0;
            if (filetypejudge_detail::ReadDecimal(part, &type)) entry->types[type] = true;
        }
        for (const std::wstring& part : filetypejudge_detail::SplitList(attributes.Get(L"extinclude"), L',')) {
            entry->includedExtensions[part] = true;
        }
        for (const std::wstring& part : filetypejudge_detail::SplitList(attributes.Get(L"extexclude"), L',')) {
            entry->excludedExtensions[part] = true;
        }
        return entry;
    } catch (...) {
        return nullptr;
    }
}

class FileTypeJudge {
public:
    FileTypeJudge() = default;
    FileTypeJudge(const FileTypeJudge&) = delete;
    FileTypeJudge& operator=(const FileTypeJudge&) = delete;

    // The id of the first entry (ascending ids) that claims the file, or 0.
    // Takes no lock: the entries must not change while a scan matches. The
    // engine scanner asks with the extension its own extension service gives
    // (MatchExtension); this form takes the extension from the path itself.
    int Match(int type, const wchar_t* path) const {
        if (path == nullptr) return 0;
        try {
            return MatchExtension(type, filetypejudge_detail::ExtensionOf(path));
        } catch (...) {
            return 0;  // no category rather than an error
        }
    }
    // The same for a file whose extension is known; its letters 'A' to 'Z'
    // are folded to lower case first.
    int MatchExtension(int type, std::wstring extension) const {
        for (wchar_t& c : extension) {
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        for (const auto& entry : m_entries) {
            if (entry.second && entry.second->Matches(type, extension)) return entry.first;
        }
        return 0;
    }
    // True once every entry is present; an absent entry empties the filter.
    bool Load() {
        if (m_loaded) return true;
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_loaded) return true;
        bool complete = true;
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
    void Clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.clear();
    }
    // Places an entry under an id (replacing one there) and clears the loaded
    // flag, so that the next Load checks the entries again.
    void Add(int id, std::unique_ptr<FileTypeJudgeEntry> entry) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries[id] = std::move(entry);
        m_loaded = false;
    }

    bool IsLoaded() const { return m_loaded.load(); }
    size_t Size() const { return m_entries.size(); }

private:
    std::atomic<bool> m_loaded{false};
    std::mutex m_lock;
    std::map<int, std::unique_ptr<FileTypeJudgeEntry>> m_entries;
};
