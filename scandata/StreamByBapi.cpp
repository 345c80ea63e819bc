#include "scandata/StreamByBapi.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/MemoryPool.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZvText.h"
#include "scandata/StreamCommon.h"
#include "scandata/StreamHeadCache.h"

namespace {

uint64_t AlignUp(uint64_t value, uint64_t block) { return (value + block - 1) / block * block; }

constexpr int kSeekSet = 0;

// Renames without replacing an existing target.
bool RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) return false;
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool IsPlainName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr;
}

}  // namespace

void CStreamByBapi::PoolBytesDeleter::operator()(uint8_t* p) const {
    ZORBase::memory_pool::FreeStorage(p);
}

void CStreamByBapi::HeapBytesDeleter::operator()(uint8_t* p) const { std::free(p); }

CStreamByBapi::CStreamByBapi() : m_file(new CBapiFile()) {}

CStreamByBapi::~CStreamByBapi() {
    Close();
    m_properties.Clear();
}

uint32_t CStreamByBapi::Release() {
    const uint32_t count = --m_refCount;
    if (count == 0) delete this;
    return count;
}

uint8_t CStreamByBapi::QueryInterface(GUID, void**) { return 0; }

bool CStreamByBapi::IsBlockLoaded(uint32_t index) const {
    return m_loaded && index < m_headLimit / m_blockSize && m_loaded.get()[index] != 0;
}

void CStreamByBapi::FreeHead() {
    CStreamHeadCache* cache = Base::single_instance<CStreamHeadCache>::Peek();
    if (m_head && m_headCapacity >= CStreamHeadCache::kMinBytes && cache != nullptr) {
        cache->Give(m_head.release(), m_headCapacity);
    }
    m_head.reset();
    m_headCapacity = 0;
}

bool CStreamByBapi::ResetHead(uint64_t size) {
    const uint64_t headSize = size > m_headLimit ? m_headLimit : AlignUp(size, m_blockSize);
    FreeHead();
    m_headSize = 0;
    m_headBlocks = 0;
    // A large head may be one a closed stream let go of, holding that file's
    // bytes: ReadAt hands out only bytes of blocks this stream has loaded
    // (LoadedRun), never what a head held before. A new head is zeroed all the same.
    uint64_t capacity = headSize > 0 ? headSize : 1;
    uint8_t* head = nullptr;
    if (headSize >= CStreamHeadCache::kMinBytes) {
        try {
            head = Base::single_instance<CStreamHeadCache>::Instance()->Take(headSize, &capacity);
        } catch (...) {
            head = nullptr;
        }
    } else {
        head = static_cast<uint8_t*>(std::calloc(capacity, 1));
    }
    m_head.reset(head);
    if (!m_head) return false;
    m_headCapacity = capacity;
    try {
        m_blockBytes.assign(static_cast<size_t>(headSize / m_blockSize), 0);
    } catch (...) {
        FreeHead();
        return false;
    }
    m_headSize = static_cast<uint32_t>(headSize);
    m_headBlocks = static_cast<uint32_t>(headSize / m_blockSize);
    std::memset(m_loaded.get(), 0, m_headLimit / m_blockSize);
    return true;
}

bool CStreamByBapi::Open(const char* path, bool writable) {
    if (path == nullptr) return false;
    try {
        const uint32_t limit = m_largeHead ? kLargeHeadLimit : kSmallHeadLimit;
        const uint32_t block = m_largeHead ? kLargeHeadBlock : kSmallHeadBlock;
        PoolBytes loaded(static_cast<uint8_t*>(ZORBase::memory_pool::Instance()->Alloc(limit / block)));
        if (!loaded) return false;
        const std::string opened = path;
        // An open stream lets go of its old file first.
        Close();
        m_writable = false;
        m_headLimit = limit;
        m_blockSize = block;
        m_loaded = std::move(loaded);
        if (!m_file->Open(opened.c_str(), writable ? "rb+" : "rb", m_openFlag)) return false;
        const int64_t size = m_file->GetSize();
        if (size == -1 || !ResetHead(static_cast<uint64_t>(size))) {
            m_file->Close();
            FreeHead();
            return false;
        }
        m_fileSize = static_cast<uint64_t>(size);
        m_path = opened;
        m_open = true;
        m_writable = writable;
        return true;
    } catch (...) {
        return false;
    }
}

bool CStreamByBapi::OpenA(const char* path) { return Open(path, false); }

bool CStreamByBapi::OpenW(const wchar_t* path) {
    if (path == nullptr) return false;
    try {
        const std::string narrow = WideToUtf8(path);
        return OpenA(narrow.c_str());
    } catch (...) {
        return false;
    }
}

bool CStreamByBapi::LoadBlocks(uint32_t index, uint32_t count, uint8_t* through, uint64_t* read) {
    const uint64_t at = static_cast<uint64_t>(index) * m_blockSize;
    const uint64_t wanted = static_cast<uint64_t>(count) * m_blockSize;
    if (read != nullptr) *read = 0;
    if (m_file->Seek(at, kSeekSet) < 0) return false;
    uint64_t got = 0;
    if (through != nullptr) {
        got = m_file->Read(through, wanted);
        std::memcpy(m_head.get() + at, through, got);
    } else {
        got = m_file->Read(m_head.get() + at, wanted);
    }
    if (read != nullptr) *read = got;
    // Every block the read reached is loaded with the bytes it holds; a read
    // that stopped short ends the run there, as a block read of 0 bytes would.
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t start = static_cast<uint64_t>(i) * m_blockSize;
        if (start >= got) return false;
        const uint64_t bytes = got - start;
        m_blockBytes[index + i] = static_cast<uint32_t>(bytes < m_blockSize ? bytes : m_blockSize);
        m_loaded.get()[index + i] = 1;
    }
    return got == wanted;
}

uint64_t CStreamByBapi::LoadedRun(uint64_t offset, uint64_t end) const {
    uint64_t position = offset;
    while (position < end) {
        const uint64_t index = position / m_blockSize;
        if (index >= m_headBlocks || m_loaded.get()[index] == 0) break;
        const uint64_t blockStart = index * m_blockSize;
        const uint64_t blockEnd = blockStart + m_blockBytes[index];
        if (position >= blockEnd) break;
        position = blockEnd < end ? blockEnd : end;
        if (m_blockBytes[index] < m_blockSize) break;  // a short block ends what the head holds
    }
    return position - offset;
}

uint32_t CStreamByBapi::ReadAt(uint64_t offset, uint8_t* buffer, int length) {
    if (buffer == nullptr || !m_open || offset >= m_fileSize || length <= 0) return 0;
    if (offset >= m_headSize) {
        if (m_file->Seek(offset, kSeekSet) < 0) return 0;
        const uint64_t got = m_file->Read(buffer, static_cast<uint64_t>(length));
        m_position = offset + got;
        return static_cast<uint32_t>(got);
    }
    uint64_t n = static_cast<uint64_t>(length);
    if (n > m_fileSize - offset) n = m_fileSize - offset;
    const uint64_t first = offset / m_blockSize;
    const uint64_t last = AlignUp(offset + static_cast<uint64_t>(length), m_blockSize) / m_blockSize - 1;
    // Bytes at the start of the buffer that already hold what the head holds.
    uint64_t inBuffer = 0;
    for (uint64_t index = first; index <= last && index < m_headBlocks;) {
        if (m_loaded.get()[index] != 0) {
            ++index;
            continue;
        }
        // Each run of blocks not yet loaded comes in with one read. A block
        // that cannot be read stays unloaded; the read ends before it.
        uint64_t end = index + 1;
        while (end <= last && end < m_headBlocks && m_loaded.get()[end] == 0) ++end;
        // A run that starts the read and lies inside what the read returns
        // is read into the caller's buffer, as a plain read would, and copied
        // into the head from there: the same file reads and the same number
        // of copies, the second one from memory the first has just warmed.
        const bool intoBuffer = index == first && offset == first * m_blockSize && (end - index) * m_blockSize <= n;
        uint64_t read = 0;
        const bool loaded = LoadBlocks(static_cast<uint32_t>(index), static_cast<uint32_t>(end - index),
                                       intoBuffer ? buffer : nullptr, &read);
        if (intoBuffer) inBuffer = read;
        if (!loaded) break;
        index = end;
    }
    const uint64_t headEnd = offset + n < m_headLimit ? offset + n : m_headLimit;
    const uint64_t fromHead = LoadedRun(offset, headEnd);
    if (inBuffer > fromHead) inBuffer = fromHead;
    std::memcpy(buffer + inBuffer, m_head.get() + offset + inBuffer, fromHead - inBuffer);
    if (offset + fromHead < headEnd || offset + n <= m_headLimit) {
        m_position = offset + fromHead;
        return static_cast<uint32_t>(fromHead);
    }
    // The read runs past the head: the rest comes straight from the file.
    if (m_file->Seek(m_headLimit, kSeekSet) < 0) return 0;
    const uint64_t got = m_file->Read(buffer + fromHead, offset + n - m_headLimit);
    m_position = m_headLimit + got;
    return static_cast<uint32_t>(fromHead + got);
}

bool CStreamByBapi::Seek(int64_t offset, uint64_t* newPosition, int origin) {
    return StreamCommon::Seek(m_position, m_fileSize, offset, newPosition, origin);
}

uint32_t CStreamByBapi::WriteAt(uint64_t offset, const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr) return 0;
    if (offset < m_headLimit && m_loaded) {
        const uint64_t first = offset / m_blockSize;
        const uint64_t last = AlignUp(offset + length, m_blockSize) / m_blockSize;
        for (uint64_t index = first; index < last && index < m_headBlocks; ++index) m_loaded.get()[index] = 0;
    }
    if (m_file->Seek(offset, kSeekSet) < 0) return 0;
    const uint64_t written = m_file->Write(buffer, length);
    m_position = offset + written;
    return static_cast<uint32_t>(written);
}

bool CStreamByBapi::SetSize(uint64_t size) {
    if (!m_file->SetSize(size)) return false;
    m_fileSize = size;
    if (!m_loaded) return false;
    if (ResetHead(size)) return true;
    m_open = false;  // no head: reads answer 0 until the stream is opened again
    return false;
}

void CStreamByBapi::Close() {
    if (m_file->HasFileObject() && m_file->IsOpen()) m_file->Close();
    FreeHead();
    m_open = false;
}

bool CStreamByBapi::SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value) {
    return m_properties.SetProperty(id, value);
}

bool CStreamByBapi::GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) { return m_properties.GetProperty(id, out); }

bool CStreamByBapi::DeleteProperty(tagE_PROPERTY id) { return m_properties.DeleteProperty(id); }

bool CStreamByBapi::ReopenWritable() {
    try {
        // The writable file is opened before the old one is let go, so a
        // refusal leaves the stream as it was.
        std::unique_ptr<CBapiFile> writable(new CBapiFile());
        if (!writable->Open(m_path.c_str(), "rb+", m_openFlag)) return false;
        if (m_file->HasFileObject() && m_file->IsOpen()) m_file->Close();
        m_file = std::move(writable);
        m_writable = true;
        return true;
    } catch (...) {
        return false;
    }
}

bool CStreamByBapi::Read(uint8_t* buffer, uint32_t length, uint32_t* done) {
    return StreamCommon::ReadAtPosition(*this, m_position, buffer, length, done);
}

bool CStreamByBapi::Write(const uint8_t* buffer, uint32_t length, uint32_t* done) {
    return StreamCommon::WriteAtPosition(*this, m_position, buffer, length, done);
}

bool CStreamByBapi::Delete() {
    Close();
    boost::system::error_code ec;
    const bool removed = boost::filesystem::remove(boost::filesystem::path(m_path), ec);
    return removed && !ec;
}

bool CStreamByBapi::RenameA(const char* newName) {
    // Only a plain name within the directory; refused before anything closes.
    if (!IsPlainName(newName)) return false;
    try {
        const size_t slash = m_path.rfind('/');
        if (slash == std::string::npos) return false;
        const std::string oldPath = m_path;
        const std::string newPath = m_path.substr(0, slash) + "/" + newName;
        const bool writable = m_writable;
        Close();
        const bool renamed = RenameNoReplace(oldPath, newPath);
        // Reopened on the new path, or on the old one when the rename failed,
        // in the mode the stream had.
        Open(renamed ? newPath.c_str() : oldPath.c_str(), writable);
        return renamed;
    } catch (...) {
        return false;
    }
}

bool CStreamByBapi::RenameW(const wchar_t* newName) {
    if (newName == nullptr) return false;
    try {
        const std::string narrow = WideToGbk(newName);
        return RenameA(narrow.c_str());
    } catch (...) {
        return false;
    }
}
