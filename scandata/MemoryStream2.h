// The read-only, memory-backed ITStream: a shared byte array that stands in
// for a sub-stream kept beyond the engine's request.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ITStream.h"
#include "scandata/StreamPropertyMap.h"

class CMemoryStream2 final : public ITStream {
public:
    // One reference, held by the maker.
    CMemoryStream2() = default;

    // Ignored for an empty array or size 0; the position is not reset.
    void SetBuffer(const std::shared_ptr<uint8_t[]>& buffer, uint64_t size);

    uint32_t AddRef() override { return ++m_refCount; }
    uint32_t Release() override;
    // Streams are reached only through ITStream: every id answers 0 (no).
    uint8_t QueryInterface(GUID iid, void** out) override;

    bool OpenA(const char* path) override;
    bool OpenW(const wchar_t* path) override;
    uint32_t ReadAt(uint64_t offset, uint8_t* buffer, int length) override;
    bool Seek(int64_t offset, uint64_t* newPosition, int origin) override;
    uint32_t WriteAt(uint64_t, const uint8_t*, uint32_t) override { return 0; }
    uint64_t GetSize() override { return m_size; }
    bool SetSize(uint64_t) override { return false; }
    // Gives up only this stream's share of the array, which lives on while another holder keeps
    // it. Later reads return 0 bytes, while GetSize still reports the old m_size.
    void Close() override { m_buffer.reset(); }
    // The pointer refers to m_name's own storage, so copy the text before OpenA, SetPath or the
    // last Release.
    const char* GetPath() override { return m_name.c_str(); }
    void SetPath(const char* name) override;
    bool SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value) override;
    bool GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) override;
    bool DeleteProperty(tagE_PROPERTY id) override;
    bool ReopenWritable() override { return false; }
    bool Read(uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool Write(const uint8_t*, uint32_t, uint32_t*) override { return false; }
    bool Delete() override { return false; }
    bool RenameA(const char*) override { return false; }
    bool RenameW(const wchar_t*) override { return false; }

    uint64_t Position() const { return m_position; }

private:
    ~CMemoryStream2() = default;

    // Starts at 1, so the maker calls Release once without a matching AddRef.
    std::atomic<uint32_t> m_refCount{1};
    std::shared_ptr<uint8_t[]> m_buffer;
    uint64_t m_size = 0;
    // Start of the next Read; a ReadAt that copies bytes moves it as well, while one that returns
    // 0 leaves it alone.
    uint64_t m_position = 0;
    std::string m_name;
    std::wstring m_wideName;
    CStreamPropertyMap m_properties;
};
