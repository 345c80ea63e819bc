/*
 * Forwards reads, writes, seeks and resizing to the inner stream and turns its bool answers into
 * S_OK or kFailed. The adapter holds one reference on the inner stream from construction to
 * destruction; without an inner stream these calls fail.
 */
#include "scandata/ZvStream.h"

#include <new>

CZvStream::CZvStream() = default;

CZvStream::CZvStream(ITStream* inner) : m_inner(inner) {
    if (m_inner != nullptr) m_inner->AddRef();
}

CZvStream::~CZvStream() {
    if (m_inner != nullptr) m_inner->Release();
}

HRESULT CZvStream::CreateInstance(ITStream* inner, IStream** out) {
    if (out == nullptr) return E_INVALIDARG;
    auto* stream = new (std::nothrow) CZvStream(inner);
    if (stream == nullptr) return E_OUTOFMEMORY;
    // The flag lets Release delete the adapter, and the AddRef below raises the count from 0 to
    // the caller's 1.
    stream->m_ownedByCount = true;
    stream->AddRef();
    *out = stream;
    return S_OK;
}

uint32_t CZvStream::AddRef() { return static_cast<uint32_t>(++m_refCount); }

uint32_t CZvStream::Release() {
    // Kept in a local because the member is gone after the delete.
    const int64_t count = --m_refCount;
    if (count == 0 && m_ownedByCount) delete this;
    return static_cast<uint32_t>(count);
}

HRESULT CZvStream::QueryInterface(const GUID*, void**) { return E_NOTIMPL; }

HRESULT CZvStream::Read(void* buffer, uint32_t count, uint64_t* done) {
    if (m_inner == nullptr) return kFailed;
    // Starts from the caller's value, so an inner stream that succeeds without writing a count, as
    // for length 0, hands its low 32 bits back.
    uint32_t moved = done != nullptr ? static_cast<uint32_t>(*done) : 0;
    if (!m_inner->Read(static_cast<uint8_t*>(buffer), count, &moved)) return kFailed;
    if (done != nullptr) *done = moved;
    return S_OK;
}

HRESULT CZvStream::Write(const void* buffer, uint32_t count, uint64_t* done) {
    if (m_inner == nullptr) return kFailed;
    uint32_t moved = done != nullptr ? static_cast<uint32_t>(*done) : 0;
    if (!m_inner->Write(static_cast<const uint8_t*>(buffer), count, &moved)) return kFailed;
    if (done != nullptr) *done = moved;
    return S_OK;
}

HRESULT CZvStream::Seek(int64_t move, uint32_t origin, uint64_t* newPosition) {
    if (m_inner == nullptr) return kFailed;
    uint64_t position = newPosition != nullptr ? *newPosition : 0;
    // The inner Seek takes the position before the origin, the reverse of this method.
    if (!m_inner->Seek(move, &position, static_cast<int>(origin))) return kFailed;
    if (newPosition != nullptr) *newPosition = position;
    return S_OK;
}

HRESULT CZvStream::SetSize(uint64_t size) {
    if (m_inner == nullptr) return kFailed;
    return m_inner->SetSize(size) ? S_OK : kFailed;
}
