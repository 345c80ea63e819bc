// The cloud-service module's bundle and bundle array.
#include "CSBundle.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>

#include "CSControl.h"

namespace cloudsvc {

namespace {

// Lookups turn away a null or empty key here, before KeyProbe takes its strlen.
bool BadKey(const char* key) { return key == nullptr || key[0] == '\0'; }

// LoadSized reports a value's size through a uint32_t, so Store refuses anything that would not
// survive that cast.
constexpr size_t kMaxValueSize = std::numeric_limits<uint32_t>::max();

}  // namespace

// The constructor and destructor each move the "live_objects" reading by one, so bundles still
// held show up there.
CCSBundle::CCSBundle() { CControl::Get().ObjectMade(); }

CCSBundle::~CCSBundle() {
    Clear();
    CControl::Get().ObjectGone();
}

HRESULT CCSBundle::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    // Each branch casts to the interface asked for before the pointer becomes a void*, because the
    // object has several bases and their addresses can differ.
    if (IsEqualGUID(*iid, CLSID_CSBundle) || IsEqualGUID(*iid, IID_IASBundle)) {
        *out = static_cast<IASBundle*>(this);
    } else if (IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<ISmartUnknown*>(this);
    } else {
        return E_NOINTERFACE;
    }
    // Reached only when an interface was handed out; the caller owns this reference.
    AddRef();
    return S_OK;
}

// m_size alone tells which union member is in use: up to 24 bytes lie in m_inline, from 25 on
// m_heap owns a block. The move must therefore read the size before anything else.
CCSBundle::CBytes::CBytes(CBytes&& other) noexcept : m_size(other.m_size) {
    if (m_size > kInline) {
        m_heap = other.m_heap;
    } else {
        std::memcpy(m_inline, other.m_inline, m_size);
    }
    // Size 0 puts the source in the inline state, so its destructor does not delete the block that
    // now belongs here.
    other.m_size = 0;
}

CCSBundle::CBytes& CCSBundle::CBytes::operator=(CBytes&& other) noexcept {
    // Without this test a self-move would release the very bytes it is about to take.
    if (this == &other) return *this;
    // The old block has to go first: m_heap and m_inline share storage, so the copy below would
    // overwrite its pointer.
    Release();
    m_size = other.m_size;
    if (m_size > kInline) {
        m_heap = other.m_heap;
    } else {
        std::memcpy(m_inline, other.m_inline, m_size);
    }
    other.m_size = 0;
    return *this;
}

void CCSBundle::CBytes::Release() {
    if (m_size > kInline) delete[] m_heap;
    m_size = 0;
}

// The data must not point into this object's own bytes, since the short path releases them before
// copying. Store meets this by assigning to fresh objects.
bool CCSBundle::CBytes::Assign(const void* data, size_t size) {
    if (size <= kInline) {
        Release();
        std::memcpy(m_inline, data, size);
        m_size = size;
        return true;
    }
    // The new block is allocated and filled before the old bytes are released, so a failed
    // allocation leaves the object unchanged.
    unsigned char* heap = new (std::nothrow) unsigned char[size];
    if (heap == nullptr) return false;
    std::memcpy(heap, data, size);
    Release();
    m_heap = heap;
    m_size = size;
    return true;
}

// The key must not be null and must outlive the probe, which keeps only the pointer. For "abc" the
// size is 4 and the four unused prefix bytes stay zero; for an eight-letter key the size is 9 and
// the prefix holds the letters without the NUL.
CCSBundle::KeyProbe::KeyProbe(const char* key) : text(key), size(std::strlen(key) + 1) {
    std::memcpy(&prefix, key, size < sizeof(prefix) ? size : sizeof(prefix));
}

bool CCSBundle::Entry::Is(const KeyProbe& probe) const {
    // Equal sizes are required first, so the memcmp below cannot run past the end of either key.
    if (prefix != probe.prefix || key.Size() != probe.size) return false;
    // Up to eight bytes, NUL included, the prefix already holds the whole key. A twelve-letter key
    // has size 13, so its last five bytes are still compared.
    return probe.size <= sizeof(prefix) ||
           std::memcmp(key.Data() + sizeof(prefix), probe.text + sizeof(prefix), probe.size - sizeof(prefix)) == 0;
}

// A linear search in insertion order. The pointer returned is good only until m_entries grows or
// is cleared.
CCSBundle::Entry* CCSBundle::Find(const KeyProbe& probe) {
    for (Entry& entry : m_entries) {
        if (entry.Is(probe)) return &entry;
    }
    return nullptr;
}

// Sorts pointers and leaves the entries where they are. Store keeps keys unique, so there are no
// ties. The vector may throw on allocation, which both callers catch.
std::vector<const CCSBundle::Entry*> CCSBundle::InKeyOrder() const {
    std::vector<const Entry*> order;
    order.reserve(m_entries.size());
    for (const Entry& entry : m_entries) order.push_back(&entry);
    std::sort(order.begin(), order.end(),
              [](const Entry* a, const Entry* b) { return std::strcmp(a->Key(), b->Key()) < 0; });
    return order;
}

// The new value is built first: a value that cannot get storage answers
// E_PROP_NOTFOUND and leaves any stored value as it was.
HRESULT CCSBundle::Store(const char* key, int64_t type, const void* data, size_t size) {
    if (key == nullptr || size == 0 || size > kMaxValueSize) return E_INVALIDARG;
    try {
        // Copying into a separate value first also allows data to point at bytes this bundle
        // already stores under the same key.
        CBytes value;
        if (!value.Assign(data, size)) return E_PROP_NOTFOUND;
        const KeyProbe probe(key);
        // An existing key keeps its place and its share of m_keyBytes; only value and type change,
        // and the type may differ from the old one.
        if (Entry* entry = Find(probe)) {
            entry->data = std::move(value);
            entry->type = type;
            return S_OK;
        }
        Entry entry;
        if (!entry.key.Assign(key, probe.size)) return E_PROP_NOTFOUND;
        entry.data = std::move(value);
        entry.type = type;
        entry.prefix = probe.prefix;
        // A query bundle holds about a dozen keys: room for them at once.
        if (m_entries.capacity() == 0) m_entries.reserve(16);
        m_entries.push_back(std::move(entry));
        // Counted only after push_back has succeeded, so a throw leaves the total in step with the
        // entries.
        m_keyBytes += static_cast<int64_t>(probe.size);
        return S_OK;
    } catch (...) {
        return E_PROP_NOTFOUND;
    }
}

HRESULT CCSBundle::SetInt32(const char* key, int32_t value) {
    return Store(key, AS_VALUE_INT32, &value, sizeof(value));
}

HRESULT CCSBundle::SetInt64(const char* key, int64_t value) {
    return Store(key, AS_VALUE_INT64, &value, sizeof(value));
}

HRESULT CCSBundle::SetString(const char* key, const char* text) {
    if (text == nullptr) return E_INVALIDARG;
    // The terminator is stored too, so an empty text is one byte and passes Store's check for size
    // 0.
    return Store(key, AS_VALUE_STRING, text, std::strlen(text) + 1);
}

HRESULT CCSBundle::SetWString(const char* key, const wchar_t* text) {
    if (text == nullptr) return E_INVALIDARG;
    const size_t length = std::wcslen(text) + 1;
    // Checked by division before the multiplication below, so the byte count cannot wrap. With a
    // four-byte wchar_t the limit is 1073741823 characters, terminator included.
    if (length > kMaxValueSize / sizeof(wchar_t)) return E_INVALIDARG;
    return Store(key, AS_VALUE_WSTRING, text, length * sizeof(wchar_t));
}

HRESULT CCSBundle::SetBinary(const char* key, const unsigned char* data, int length) {
    // A negative length has to stop here, as the cast to size_t would make it enormous.
    if (data == nullptr || length <= 0) return E_INVALIDARG;
    return Store(key, AS_VALUE_BINARY, data, static_cast<size_t>(length));
}

// The types must match exactly: a value set as INT32 is not found when asked for as INT64. That
// match also guarantees that the stored bytes are as many as the caller's size. A missing key is
// reported ahead of a null out.
HRESULT CCSBundle::LoadNumber(const char* key, int64_t type, void* out, size_t size) {
    if (BadKey(key)) return E_INVALIDARG;
    const Entry* entry = Find(KeyProbe(key));
    if (entry == nullptr || entry->type != type) return E_PROP_NOTFOUND;
    if (out == nullptr) return E_INVALIDARG;
    std::memcpy(out, entry->data.Data(), size);
    return S_OK;
}

HRESULT CCSBundle::GetInt32(const char* key, int32_t* out) {
    return LoadNumber(key, AS_VALUE_INT32, out, sizeof(*out));
}

HRESULT CCSBundle::GetInt64(const char* key, int64_t* out) {
    return LoadNumber(key, AS_VALUE_INT64, out, sizeof(*out));
}

// Serves both the size query and the copy. With "abc" stored, a call with *size 0 sets it to 4 and
// answers S_MOREDATA; a second call with room for 4 copies the text and its NUL. When the key is
// missing or has another type, *size is left alone.
HRESULT CCSBundle::LoadSized(const char* key, int64_t type, void* buffer, uint32_t* size) {
    if (BadKey(key) || size == nullptr) return E_INVALIDARG;
    const Entry* entry = Find(KeyProbe(key));
    if (entry == nullptr || entry->type != type) return E_PROP_NOTFOUND;
    const uint32_t stored = static_cast<uint32_t>(entry->data.Size());
    if (*size < stored) {
        *size = stored;
        return S_MOREDATA;
    }
    *size = stored;
    // A null buffer is an error only when *size claimed enough room; *size has been set to the
    // stored size by then.
    if (buffer == nullptr) return E_INVALIDARG;
    std::memcpy(buffer, entry->data.Data(), stored);
    return S_OK;
}

HRESULT CCSBundle::GetBinary(const char* key, void* buffer, uint32_t* size) {
    return LoadSized(key, AS_VALUE_BINARY, buffer, size);
}

HRESULT CCSBundle::GetString(const char* key, char* buffer, uint32_t* size) {
    return LoadSized(key, AS_VALUE_STRING, buffer, size);
}

HRESULT CCSBundle::GetWString(const char* key, wchar_t* buffer, uint32_t* size) {
    return LoadSized(key, AS_VALUE_WSTRING, buffer, size);
}

HRESULT CCSBundle::GetCount(int* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = static_cast<int>(m_entries.size());
    return S_OK;
}

// Writes the keys in sorted order, each with its NUL, and one more NUL at the end. Keys "ab" and
// "c" make m_keyBytes 3 + 2 = 5, so the buffer needs 6 bytes and a *size of 5 is refused. Here a
// null buffer is a size query whatever *size says.
HRESULT CCSBundle::GetKeys(char* buffer, int* size) {
    if (size == nullptr) return E_INVALIDARG;
    if (buffer == nullptr || *size <= m_keyBytes) {
        *size = static_cast<int>(m_keyBytes + 1);
        return S_MOREDATA;
    }
    std::vector<const Entry*> order;
    try {
        order = InKeyOrder();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // *size is above the total, so every key fits with the final NUL.
    char* next = buffer;
    for (const Entry* entry : order) {
        std::memcpy(next, entry->key.Data(), entry->key.Size());
        next += entry->key.Size();
    }
    *next = '\0';
    *size = static_cast<int>(m_keyBytes + 1);
    return S_OK;
}

HRESULT CCSBundle::GetValueType(const char* key, int64_t* out) {
    if (out == nullptr || BadKey(key)) return E_INVALIDARG;
    const Entry* entry = Find(KeyProbe(key));
    if (entry == nullptr) return E_PROP_NOTFOUND;
    *out = entry->type;
    return S_OK;
}

// The visitor must not change this bundle.
void CCSBundle::Enumerate(IASBundleVisitor* visitor) {
    if (visitor == nullptr) return;
    // The list points into m_entries, so a visitor that added a key or cleared the bundle could
    // leave the remaining pointers dangling.
    std::vector<const Entry*> order;
    try {
        order = InKeyOrder();
    } catch (...) {
        return;
    }
    for (const Entry* entry : order) {
        const char* key = entry->Key();
        const unsigned char* data = entry->data.Data();
        switch (entry->type) {
            case AS_VALUE_INT32: {
                int32_t number = 0;
                std::memcpy(&number, data, sizeof(number));
                visitor->OnInt32(key, number);
                break;
            }
            case AS_VALUE_INT64: {
                int64_t number = 0;
                std::memcpy(&number, data, sizeof(number));
                visitor->OnInt64(key, number);
                break;
            }
            case AS_VALUE_STRING:
                visitor->OnString(key, reinterpret_cast<const char*>(data));
                break;
            case AS_VALUE_BINARY:
                visitor->OnBinary(key, data, static_cast<uint32_t>(entry->data.Size()));
                break;
            case AS_VALUE_WSTRING:
                visitor->OnWString(key, reinterpret_cast<const wchar_t*>(data));
                break;
            // The setters store only the five types above.
            default:
                break;
        }
    }
}

void CCSBundle::Clear() {
    m_entries.clear();
    // GetKeys sizes its answer from this total, so it has to drop to zero together with the
    // entries.
    m_keyBytes = 0;
}

CCSBundleArray::CCSBundleArray() { CControl::Get().ObjectMade(); }

CCSBundleArray::~CCSBundleArray() {
    for (IASBundle* bundle : m_items) bundle->Release();
    CControl::Get().ObjectGone();
}

HRESULT CCSBundleArray::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, CLSID_CSBundleArray) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IASBundleArray*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

uint32_t CCSBundleArray::GetCount() { return static_cast<uint32_t>(m_items.size()); }

HRESULT CCSBundleArray::Add(IASBundle* bundle) {
    if (bundle == nullptr) return E_INVALIDARG;
    try {
        // Room for a host's batch of 1000 at once.
        if (m_items.capacity() == 0) m_items.reserve(1024);
        m_items.push_back(bundle);
        // The reference is taken after push_back, so a failed insertion leaves the bundle's count
        // untouched.
        bundle->AddRef();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The pointer is borrowed: no reference is added, so a caller that keeps it beyond the array's
// life needs its own.
IASBundle* CCSBundleArray::GetItem(uint32_t index) { return index < m_items.size() ? m_items[index] : nullptr; }

void CCSBundleArray::Reverse() { std::reverse(m_items.begin(), m_items.end()); }

}  // namespace cloudsvc
