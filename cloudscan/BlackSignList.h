// One black-signature list (signer names or certificate SHA-1 digests) read
// from a list file, and the two readers of those files: plain and deciphered.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace BlackSign {

// Largest list file read (100 MiB; exactly this size is accepted).
constexpr uint64_t kMaxListFileSize = 104857600;
// Zero bytes a reader puts after the data it hands out.
constexpr uint64_t kReadPadding = 16;
// Key of the console list's cipher when no setting gives another.
inline constexpr char kDefaultCipherKey[] = "pel_wu";

// Whole file through the safe file loader into *buffer (size + 16 bytes, the
// last 16 zero; a buffer already large enough is reused). Logs and answers
// false when the file cannot be read or is too large; an empty file is
// logged and read with size 0.
bool ReadPlain(const std::wstring& path, std::vector<uint8_t>* buffer, uint64_t* size);
// The file through the file object and the cipher of "module.base", then as
// ReadPlain; *size is the file size rounded up to a multiple of 8.
bool ReadDeciphered(const std::wstring& path, const std::string& key, std::vector<uint8_t>* buffer, uint64_t* size);

}  // namespace BlackSign

// The list: entries in wide-string order. Written only by a load (under the
// list's own lock) and read without a lock once its loaded flag is set.
class CBlackSignList {
   public:
    enum class Kind { Signer, Certificate };
    enum class Reader { Plain, Deciphered };

    CBlackSignList(Kind kind, Reader reader) : m_kind(kind), m_reader(reader) {}
    CBlackSignList(const CBlackSignList&) = delete;
    CBlackSignList& operator=(const CBlackSignList&) = delete;

    // Remembers the path, parses the bytes, sets the loaded flag; answers 1.
    int LoadBuffer(const std::wstring& path, const uint8_t* data, uint64_t size);
    // Console list: remembers the path, deciphered read and parse; loaded
    // either way; answers whether the read succeeded.
    bool LoadFile(const std::wstring& path, const std::string& key);
    // Exact lookup; a list not loaded yet is loaded from its remembered path
    // first (false when that fails).
    bool Contains(const std::wstring& text);

    // A flag that, once set, cuts a parse short (the lines read so far stay):
    // the owner's teardown sets it and destroys the list next.
    void SetStopFlag(const std::atomic<bool>* stop) { m_stop = stop; }

    bool IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    size_t Size() const { return IsLoaded() ? m_entries.size() : 0; }
    std::wstring GetPath() const;

   private:
    bool LoadFromPathLocked();
    void Parse(const uint8_t* data, uint64_t size);

    Kind m_kind;
    Reader m_reader;
    std::set<std::wstring> m_entries;
    std::vector<uint8_t> m_raw;  // the lists keep no copy of the file: always empty
    uint64_t m_rawSize = 0;
    std::atomic<bool> m_loaded{false};
    std::wstring m_path;
    std::string m_key = BlackSign::kDefaultCipherKey;
    const std::atomic<bool>* m_stop = nullptr;
    mutable std::mutex m_mutex;  // guards every write and the lazy load
};
