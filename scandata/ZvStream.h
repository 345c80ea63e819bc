// Presents an ITStream as an IStream. An adapter made with CreateInstance
// lives by its count; one placed on a caller's stack is never deleted by it.
#pragma once

#include <atomic>

#include "IStream.h"
#include "ITStream.h"

class CZvStream final : public IStream {
public:
    // A stack adapter: the count starts at 0 and never destroys it.
    CZvStream();
    explicit CZvStream(ITStream* inner);
    ~CZvStream();
    CZvStream(const CZvStream&) = delete;
    CZvStream& operator=(const CZvStream&) = delete;

    // A heap adapter over `inner` with one reference in *out.
    static HRESULT CreateInstance(ITStream* inner, IStream** out);

    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    HRESULT Read(void* buffer, uint32_t count, uint64_t* done) override;
    HRESULT Write(const void* buffer, uint32_t count, uint64_t* done) override;
    HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) override;
    HRESULT SetSize(uint64_t size) override;
    HRESULT CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) override { return E_NOTIMPL; }
    HRESULT Commit(uint32_t) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
    HRESULT Stat(void*, uint32_t) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

private:
    static constexpr HRESULT kFailed = -1;  // 0xFFFFFFFF

    ITStream* m_inner = nullptr;
    std::atomic<int64_t> m_refCount{0};
    bool m_ownedByCount = false;
};
