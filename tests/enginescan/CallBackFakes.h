// Hand-made engine objects for the callback tests: a plain stream base, a stream that copies in small or
// failing pieces, hostile parent chains, an info object that counts its questions, and a package filter.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ITStream.h"
#include "IYAKEngine.h"
#include "enginescan/CallBack.h"

namespace cbtest {

// A heap stream with a reference count; every operation does nothing unless a test class says otherwise.
class FakeStream : public ITStream {
public:
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override {
        const uint32_t n = --refs;
        if (n == 0) delete this;
        return n;
    }
    uint8_t QueryInterface(GUID, void**) override { return 0; }
    bool OpenA(const char*) override { return false; }
    bool OpenW(const wchar_t*) override { return false; }
    uint32_t ReadAt(uint64_t, uint8_t*, int) override { return 0; }
    bool Seek(int64_t offset, uint64_t* newPosition, int origin) override {
        if (origin == 0) position = static_cast<uint64_t>(offset);
        if (origin == 1) position += static_cast<uint64_t>(offset);
        if (newPosition != nullptr) *newPosition = position;
        return true;
    }
    uint32_t WriteAt(uint64_t, const uint8_t*, uint32_t) override { return 0; }
    uint64_t GetSize() override { return 0; }
    bool SetSize(uint64_t) override { return false; }
    void Close() override {}
    const char* GetPath() override { return path.c_str(); }
    void SetPath(const char* p) override { path = p != nullptr ? p : ""; }
    bool SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value) override {
        props[static_cast<uint32_t>(id)] = *value;
        return true;
    }
    bool GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) override {
        auto it = props.find(static_cast<uint32_t>(id));
        if (it == props.end()) return false;
        *out = it->second;
        return true;
    }
    bool DeleteProperty(tagE_PROPERTY id) override { return props.erase(static_cast<uint32_t>(id)) > 0; }
    bool ReopenWritable() override { return false; }
    bool Read(uint8_t*, uint32_t, uint32_t*) override { return false; }
    bool Write(const uint8_t*, uint32_t, uint32_t*) override { return false; }
    bool Delete() override { return false; }
    bool RenameA(const char*) override { return false; }
    bool RenameW(const wchar_t*) override { return false; }

    void SetType(int32_t type) {
        tagST_PROPVARIANT v{};
        v.type = 19;
        v.i32 = type;
        props[YAK_PROP_FILETYPE] = v;
    }

    uint32_t refs = 1;
    uint64_t position = 0;
    std::string path;
    std::map<uint32_t, tagST_PROPVARIANT> props;

protected:
    virtual ~FakeStream() = default;
};

// `size` bytes of a pattern, at most `piece` per ReadAt, nothing from `failAt` on. ReadAt moves the
// position, as some streams do.
class PieceStream final : public FakeStream {
public:
    PieceStream(uint64_t size, uint64_t piece, uint64_t failAt) : m_size(size), m_piece(piece), m_failAt(failAt) {}
    static uint8_t ByteAt(uint64_t i) { return static_cast<uint8_t>(i * 7 + 3); }
    uint64_t GetSize() override { return m_size; }
    uint32_t ReadAt(uint64_t offset, uint8_t* buffer, int length) override {
        if (reads++ == 0) firstAsk = length;
        if (length > largestAsk) largestAsk = length;
        if (offset >= m_size || offset >= m_failAt || length <= 0) return 0;
        uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(length), m_piece, m_size - offset, m_failAt - offset});
        for (uint64_t i = 0; i < n; ++i) buffer[i] = ByteAt(offset + i);
        position = offset + n;
        return static_cast<uint32_t>(n);
    }
    int reads = 0;
    int firstAsk = 0;
    int largestAsk = 0;

private:
    uint64_t m_size, m_piece, m_failAt;
};

// The parent object of one link of a hand-made chain.
class FakeParent final : public IYAKParentObject {
public:
    explicit FakeParent(ITStream* up, bool fail) : m_up(up), m_fail(fail) {}
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    uint8_t QueryInterface(GUID, void**) override { return 0; }
    uint8_t Reserved3() override { return 0; }
    uint8_t Reserved4() override { return 0; }
    uint8_t GetParentStream(ITStream** out) override {
        if (m_fail) return 0;
        m_up->AddRef();
        *out = m_up;
        return 1;
    }
    uint8_t Reserved6() override { return 0; }
    uint8_t Reserved7() override { return 0; }
    uint8_t Reserved8() override { return 0; }
    uint8_t Touch() override {
        ++touches;
        return 1;
    }
    int touches = 0;

private:
    ITStream* m_up;
    bool m_fail;
};

// A chain of streams, index 0 at the top: every link is a package (type 4) but the innermost one, which
// is a plain member (type 0). Link n has n parents.
class Chain {
public:
    // failLink: the link whose parent lookup fails (-1 none); nullLink: the link whose parent property
    // holds a null object (-1 none).
    Chain(int parents, int failLink = -1, int nullLink = -1) {
        for (int i = 0; i <= parents; ++i) {
            auto* s = new FakeStream();
            s->path = i == 0 ? "top.tar" : "level" + std::to_string(i);
            s->SetType(i == parents ? 0 : 4);
            m_streams.push_back(s);
        }
        for (int i = 1; i <= parents; ++i) {
            m_parents.push_back(std::make_unique<FakeParent>(m_streams[i - 1], i == failLink));
            tagST_PROPVARIANT v{};
            v.type = 13;
            v.ptr = i == nullLink ? nullptr : static_cast<IYAKParentObject*>(m_parents.back().get());
            m_streams[i]->props[YAK_PROP_PARENT] = v;
        }
    }
    ~Chain() {
        for (FakeStream* s : m_streams) s->Release();
    }
    FakeStream* Innermost() const { return m_streams.back(); }
    FakeStream* Link(size_t i) const { return m_streams[i]; }
    size_t Links() const { return m_streams.size(); }

private:
    std::vector<FakeStream*> m_streams;
    std::vector<std::unique_ptr<FakeParent>> m_parents;
};

// Sorts engine type 4 (tar) into category 1, everything else into 0.
class TarFilter final : public IFileTypeMatcher {
public:
    int Match(int fileType, const wchar_t*) override {
        ++calls;
        return fileType == 4 ? 1 : 0;
    }
    int calls = 0;
};

// An info object that counts the password questions and answers them with `needsPassword`.
class CountingInfo final : public IYAKInfoObject, public IYAKPasswordInfo {
public:
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    uint8_t QueryInterface(GUID iid, void** out) override {
        for (const GUID* id : {&IID_YAKPasswordInfo4, &IID_YAKPasswordInfo5, &IID_YAKPasswordInfo6}) {
            if (IsEqualGUID(iid, *id)) {
                ++asked;
                *out = static_cast<IYAKPasswordInfo*>(this);
                return 1;
            }
        }
        return 0;
    }
    uint8_t NeedsPassword() override { return needsPassword; }
    int asked = 0;
    uint8_t needsPassword = 1;
};

}  // namespace cbtest
