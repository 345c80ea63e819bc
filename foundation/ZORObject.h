// The COM-like object framework: reference-counted implementation base,
// creators, smart interface pointers and the no-op lock policy.
// Header-only, so the stand-in modules build their objects on it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "ISmartUnknown.h"

namespace Base {

// Lock policy of every CZORObjectImpl: locks nothing.
struct empty_locker {
    int lock() { return 0; }
    void unlock() {}
};

template <class Locker>
class scoped_locker {
public:
    explicit scoped_locker(Locker& locker) : m_locker(locker) { m_locker.lock(); }
    ~scoped_locker() { m_locker.unlock(); }
    scoped_locker(const scoped_locker&) = delete;
    scoped_locker& operator=(const scoped_locker&) = delete;

private:
    Locker& m_locker;
};

// Root of every reference-counted object. The object is born with count 0 and
// destroys itself through its creator when the count returns to 0.
class CZORObjectBase {
public:
    virtual void OnFinalRelease() {}
    virtual void DestroyThis() = 0;

    uint32_t AddRef() { return ++m_refCount; }
    uint32_t Release() {
        const uint32_t count = --m_refCount;
        if (count == 0) {
            OnFinalRelease();
            DestroyThis();
        }
        return count;
    }
    uint32_t RefCount() const { return m_refCount.load(); }

protected:
    CZORObjectBase() = default;
    // Virtual so that a creator may delete through any level of a class
    // family; this base is not an interface, so no slot table changes.
    virtual ~CZORObjectBase() = default;
    CZORObjectBase(const CZORObjectBase&) = delete;
    CZORObjectBase& operator=(const CZORObjectBase&) = delete;

private:
    std::atomic<uint32_t> m_refCount{0};
};

// Heap creator. Allocation does not throw; a constructor may (callers at the
// library boundary catch). Classes whose storage the system describes as
// zero-filled before construction give every member a default initialiser,
// so they read 0 without relying on a memset the compiler could drop.
template <class T>
struct default_object_creator {
    template <class... Args>
    static T* Create(Args&&... args) {
        return new (std::nothrow) T(std::forward<Args>(args)...);
    }
    static void Destroy(T* p) { delete p; }
};

template <class T, class Locker, class Creator>
class CZORObjectImpl : public CZORObjectBase, public Locker {
public:
    using creator_type = Creator;

    // Makes a T with the creator and hands out its ISmartUnknown with one
    // reference. A failed query destroys the new object instead of leaking it.
    template <class... Args>
    static HRESULT CreateInstance(ISmartUnknown** out, Args&&... args) {
        if (out == nullptr) return E_INVALIDARG;
        T* object = Creator::Create(std::forward<Args>(args)...);
        if (object == nullptr) return E_OUTOFMEMORY;
        ISmartUnknown* unknown = nullptr;
        const HRESULT hr = object->QueryInterface(&IID_ISmartUnknown, reinterpret_cast<void**>(&unknown));
        if (FAILED(hr) || unknown == nullptr) {
            Creator::Destroy(object);
            return FAILED(hr) ? hr : E_NOINTERFACE;
        }
        *out = unknown;
        return S_OK;
    }

    void DestroyThis() override { Creator::Destroy(static_cast<T*>(this)); }

protected:
    CZORObjectImpl() = default;
    ~CZORObjectImpl() override = default;
};

// Owning smart pointer over any interface whose first three operations are
// those of ISmartUnknown. Not synchronised: one thread owns a value at a time.
template <class T>
class CSmartPtr {
public:
    CSmartPtr() = default;
    CSmartPtr(std::nullptr_t) {}
    CSmartPtr(const CSmartPtr& other) : m_p(other.m_p) { InternalAddRef(); }
    CSmartPtr(CSmartPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    template <class U>
    CSmartPtr(const CSmartPtr<U>& other) {
        QueryFrom(other);
    }
    ~CSmartPtr() { InternalRelease(); }

    // Stores and AddRefs the new pointer, then releases the old one.
    CSmartPtr& operator=(T* p) {
        if (p != m_p) {
            T* old = m_p;
            m_p = p;
            InternalAddRef();
            if (old != nullptr) old->Release();
        }
        return *this;
    }
    CSmartPtr& operator=(const CSmartPtr& other) { return *this = other.m_p; }
    CSmartPtr& operator=(CSmartPtr&& other) noexcept {
        if (other.m_p != m_p) {
            T* old = m_p;
            m_p = other.m_p;
            other.m_p = nullptr;
            if (old != nullptr) old->Release();
        }
        return *this;
    }
    template <class U>
    CSmartPtr& operator=(const CSmartPtr<U>& other) {
        QueryFrom(other);
        return *this;
    }
    CSmartPtr& operator=(std::nullptr_t) {
        InternalRelease();
        m_p = nullptr;
        return *this;
    }

    // Out argument for a call that fills in a new reference.
    T** operator&() {
        InternalRelease();
        m_p = nullptr;
        return &m_p;
    }

    void Attach(T* p) {
        InternalRelease();
        m_p = p;
    }
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(std::nullptr_t) const { return m_p == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_p != nullptr; }
    friend bool operator==(std::nullptr_t, const CSmartPtr& p) { return p.m_p == nullptr; }
    friend bool operator!=(std::nullptr_t, const CSmartPtr& p) { return p.m_p != nullptr; }

    void InternalAddRef() {
        if (m_p != nullptr) m_p->AddRef();
    }
    // Releases the held reference; the field keeps its value.
    void InternalRelease() {
        if (m_p != nullptr) m_p->Release();
    }

    template <class U>
    HRESULT QueryFrom(const CSmartPtr<U>& source) {
        if (source.Get() == nullptr) {
            *this = nullptr;
            return E_NOINTERFACE;
        }
        CSmartPtr<U> copy(source);  // keeps the source alive if it is this
        T* raw = nullptr;
        const HRESULT hr = copy->QueryInterface(&uuidof<T>(), reinterpret_cast<void**>(&raw));
        Attach(SUCCEEDED(hr) ? raw : nullptr);
        return hr;
    }

private:
    T* m_p = nullptr;
};

// Owning pointer over IMyUnknown-rooted objects (streams, callbacks).
template <class T>
class CMyUnknownPtr {
public:
    CMyUnknownPtr() = default;
    explicit CMyUnknownPtr(T* p) : m_p(p) {
        if (m_p != nullptr) m_p->AddRef();
    }
    CMyUnknownPtr(const CMyUnknownPtr& other) : CMyUnknownPtr(other.m_p) {}
    CMyUnknownPtr(CMyUnknownPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~CMyUnknownPtr() { Release(); }

    CMyUnknownPtr& operator=(T* p) {
        if (p != nullptr) p->AddRef();
        T* old = m_p;
        m_p = p;
        if (old != nullptr) old->Release();
        return *this;
    }
    CMyUnknownPtr& operator=(const CMyUnknownPtr& other) { return *this = other.m_p; }
    CMyUnknownPtr& operator=(CMyUnknownPtr&& other) noexcept {
        if (this != &other) {
            T* old = m_p;
            m_p = other.m_p;
            other.m_p = nullptr;
            if (old != nullptr) old->Release();
        }
        return *this;
    }

    void Release() {
        if (m_p != nullptr) {
            T* p = m_p;
            m_p = nullptr;
            p->Release();
        }
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

}  // namespace Base
