// The file-backed ITStream over the base module's file object. The first
// 32 MiB (4 KiB with the small head) are cached block by block on demand;
// reads beyond go straight to the file.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ITStream.h"
#include "foundation/ModuleServices.h"
#include "scandata/StreamPropertyMap.h"

class CStreamByBapi final : public ITStream {
public:
    static constexpr uint32_t kLargeHeadLimit = 33554432;
    static constexpr uint32_t kLargeHeadBlock = 4096;
    static constexpr uint32_t kSmallHeadLimit = 4096;
    static constexpr uint32_t kSmallHeadBlock = 1024;

    // Closed, large head, one reference held by the maker.
    CStreamByBapi();

    // Chooses the head geometry of the next open.
    void SetLargeHead(bool large) { m_largeHead = large; }

    uint32_t AddRef() override { return ++m_refCount; }
    uint32_t Release() override;
    // Streams are reached only through ITStream: every id answers 0 (no).
    uint8_t QueryInterface(GUID iid, void** out) override;

    bool OpenA(const char* path) override;
    bool OpenW(const wchar_t* path) override;
    uint32_t ReadAt(uint64_t offset, uint8_t* buffer, int length) override;
    bool Seek(int64_t offset, uint64_t* newPosition, int origin) override;
    uint32_t WriteAt(uint64_t offset, const uint8_t* buffer, uint32_t length) override;
    uint64_t GetSize() override { return m_fileSize; }
    bool SetSize(uint64_t size) override;
    void Close() override;
    const char* GetPath() override { return m_path.c_str(); }
    void SetPath(const char*) override {}
    bool SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value) override;
    bool GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) override;
    bool DeleteProperty(tagE_PROPERTY id) override;
    bool ReopenWritable() override;
    bool Read(uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool Write(const uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool Delete() override;
    bool RenameA(const char* newName) override;
    bool RenameW(const wchar_t* newName) override;

    // Diagnostics for tests and benchmarks.
    uint64_t Position() const { return m_position; }
    uint32_t HeadSize() const { return m_headSize; }
    uint32_t HeadBlocks() const { return m_headBlocks; }
    bool IsBlockLoaded(uint32_t index) const;

private:
    struct PoolBytesDeleter {
        void operator()(uint8_t* p) const;
    };
    using PoolBytes = std::unique_ptr<uint8_t, PoolBytesDeleter>;
    struct HeapBytesDeleter {
        void operator()(uint8_t* p) const;
    };
    using HeapBytes = std::unique_ptr<uint8_t, HeapBytesDeleter>;

    ~CStreamByBapi();

    bool Open(const char* path, bool writable);
    // Head of `size` bytes: (re)allocated, every block unloaded.
    bool ResetHead(uint64_t size);
    void FreeHead();
    // Bytes of the head that are loaded, contiguously from `offset`, up to `end`.
    uint64_t LoadedRun(uint64_t offset, uint64_t end) const;
    // Loads `count` blocks from block `index` with one read; false when not
    // all of them came in (those that did are loaded). With `through`, the
    // read goes there (room for count blocks) and is copied into the head;
    // `read`, when given, receives the bytes read.
    bool LoadBlocks(uint32_t index, uint32_t count, uint8_t* through = nullptr, uint64_t* read = nullptr);

    std::atomic<uint32_t> m_refCount{1};
    bool m_largeHead = true;
    std::unique_ptr<CBapiFile> m_file;
    bool m_openFlag = false;
    std::string m_path;
    uint64_t m_fileSize = 0;
    uint32_t m_headSize = 0;
    uint32_t m_headBlocks = 0;
    HeapBytes m_head;             // C heap; a large one may come from a closed stream (StreamHeadCache.h)
    uint64_t m_headCapacity = 0;  // bytes allocated for the head, at least m_headSize
    bool m_open = false;      // a head is in place (OpenA succeeded and no Close since)
    bool m_writable = false;  // the file is open in "rb+"
    PoolBytes m_loaded;       // one byte per block of the head limit: 1 = loaded
    std::vector<uint32_t> m_blockBytes;  // bytes a loaded block actually holds
    uint64_t m_position = 0;
    uint32_t m_headLimit = kLargeHeadLimit;
    uint32_t m_blockSize = kLargeHeadBlock;
    CStreamPropertyMap m_properties;
};
