// Readers that take one value out of a bundle with a default, never failing:
// ReadBundle* over IASBundle, GetBundle* over any type that offers the
// bundle operations (the host's and the cloud-service module's bundles).
#pragma once

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "IASBundle.h"

template <class B>
int32_t GetBundleInt32(B* bundle, const char* key, int32_t defaultValue) {
    if (bundle == nullptr || key == nullptr) return defaultValue;
    int32_t value = 0;
    return bundle->GetInt32(key, &value) == S_OK ? value : defaultValue;
}

template <class B>
int64_t GetBundleInt64(B* bundle, const char* key, int32_t defaultValue) {
    if (bundle == nullptr || key == nullptr) return defaultValue;
    int64_t value = 0;
    return bundle->GetInt64(key, &value) == S_OK ? value : static_cast<int64_t>(defaultValue);
}

namespace bundle_readers {

// Elements of a value that a reader takes on its stack; a longer value gets a
// heap buffer.
constexpr size_t kStackElements = 264;

// A zeroed buffer of `count` elements: on the stack up to kStackElements,
// else on the heap (null when there is none).
template <class C>
class CZeroedBuffer {
public:
    explicit CZeroedBuffer(size_t count) {
        if (count <= kStackElements) {
            m_data = m_stack;
        } else {
            m_heap.reset(new (std::nothrow) C[count]);
            m_data = m_heap.get();
        }
        if (m_data != nullptr) std::memset(m_data, 0, count * sizeof(C));
    }
    CZeroedBuffer(const CZeroedBuffer&) = delete;
    CZeroedBuffer& operator=(const CZeroedBuffer&) = delete;
    C* Get() const { return m_data; }

private:
    C m_stack[kStackElements];
    std::unique_ptr<C[]> m_heap;
    C* m_data = nullptr;
};

}  // namespace bundle_readers

// The size query first; the value is read into a zeroed buffer one element
// larger than asked for and taken up to its first terminator, so a peer that
// stores no terminator cannot make the reader run past its buffer.
template <class B>
std::string GetBundleString(B* bundle, const char* key, const char* defaultText) {
    std::string result = defaultText != nullptr ? defaultText : "";
    if (bundle == nullptr || key == nullptr || key[0] == '\0') return result;
    uint32_t size = 0;
    if (bundle->GetString(key, nullptr, &size) != S_MOREDATA || size == 0) return result;
    const size_t capacity = static_cast<size_t>(size) + 1;
    bundle_readers::CZeroedBuffer<char> buffer(capacity);
    if (buffer.Get() == nullptr) return result;
    uint32_t asked = size;
    if (bundle->GetString(key, buffer.Get(), &asked) != S_OK) return result;
    return std::string(buffer.Get(), strnlen(buffer.Get(), size));
}

template <class B>
std::wstring GetBundleWString(B* bundle, const char* key, const wchar_t* defaultText) {
    std::wstring result = defaultText != nullptr ? defaultText : L"";
    if (bundle == nullptr || key == nullptr || key[0] == '\0') return result;
    uint32_t size = 0;
    if (bundle->GetWString(key, nullptr, &size) != S_MOREDATA || size == 0) return result;
    const size_t characters = static_cast<size_t>(size) / sizeof(wchar_t) + 1;
    bundle_readers::CZeroedBuffer<wchar_t> buffer(characters);
    if (buffer.Get() == nullptr) return result;
    uint32_t asked = size;
    if (bundle->GetWString(key, buffer.Get(), &asked) != S_OK) return result;
    return std::wstring(buffer.Get(), wcsnlen(buffer.Get(), characters - 1));
}

inline int32_t ReadBundleInt32(IASBundle* bundle, const char* key, int32_t defaultValue) {
    return GetBundleInt32(bundle, key, defaultValue);
}
inline int64_t ReadBundleInt64(IASBundle* bundle, const char* key, int32_t defaultValue) {
    return GetBundleInt64(bundle, key, defaultValue);
}
inline std::string ReadBundleString(IASBundle* bundle, const char* key, const char* defaultText) {
    return GetBundleString(bundle, key, defaultText);
}
inline std::wstring ReadBundleWString(IASBundle* bundle, const char* key, const wchar_t* defaultText) {
    return GetBundleWString(bundle, key, defaultText);
}
