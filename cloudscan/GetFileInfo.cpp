// The file-fact collector.
#include "GetFileInfo.h"

#include <cstring>
#include <exception>
#include <vector>

#include "ISiblingLibs.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ModuleServices.h"
#include "foundation/ZvText.h"
#include "scandata/ASCommonBundle.h"

namespace {

// Collects facts about one file from an IFileCache object and writes them under "file_" keys into
// the caller's bundle. The constructor either brings up the cache, which also tries to resolve the
// file-type entry points, or resolves those entry points alone. FillFileInfo needs a ready cache:
// it makes a result and an options bundle, runs the query and copies the answer over value by
// value. Both load paths share one mutex and publish their results through atomics, so the ready
// checks run without the lock.
constexpr uint32_t kDigestBufferBytes = 4096;
constexpr uint32_t kDigestReadSize = 1024;

// A null bundle and any result other than S_OK both give the default, so callers can't tell a
// missing key from a stored value equal to the default.
int32_t ReadInt32(IASBundleBase* bundle, const char* key, int32_t defaultValue) {
    int32_t value = 0;
    return bundle != nullptr && bundle->GetInt32(key, &value) == S_OK ? value : defaultValue;
}

int64_t ReadInt64(IASBundleBase* bundle, const char* key, int64_t defaultValue) {
    int64_t value = 0;
    return bundle != nullptr && bundle->GetInt64(key, &value) == S_OK ? value : defaultValue;
}

}  // namespace

// The load results are dropped here; a caller learns of a failure from IsCacheReady or from null
// entry points, and may call the load method again.
CGetFileInfo::CGetFileInfo(bool typeOnly) : m_bundleMaker(&CreateBundle) {
    if (typeOnly) {
        LoadFileTypeLibrary();
    } else {
        InitFileCache();
    }
}

CGetFileInfo::~CGetFileInfo() {
    // Shutdown has to come before the reference is dropped, while the object is still held.
    if (m_fileCache) m_fileCache->Shutdown();
    m_fileCache = nullptr;
    // The file-type library stays loaded.
}

std::string CGetFileInfo::GetFileTypeLibraryPath() const {
    std::lock_guard<std::mutex> lock(m_loadMutex);
    return m_fileTypeLibraryPath;
}

bool CGetFileInfo::TypeEntriesReady() const {
    // Either the one wide extended entry is enough, or the pair of GetTypeW and GetTypeEx
    // together; one of the pair alone does not count.
    return GetTypeExWEntry() != nullptr || (GetTypeWEntry() != nullptr && GetTypeExEntry() != nullptr);
}

HRESULT CGetFileInfo::InitFileCache() {
    if (IsCacheReady()) return 0;
    try {
        std::lock_guard<std::mutex> lock(m_loadMutex);
        // Second check under the lock: another thread may have finished the load while this one
        // waited.
        if (IsCacheReady()) return 0;
        // Drops an object left by an attempt whose Init failed, before its address is handed out
        // to be filled again.
        m_fileCache = nullptr;
        const HRESULT hr = CModuleObjectCreator(L"module.filecachecom")
                               .Create(&CLSID_FileCache, reinterpret_cast<void**>(&m_fileCache));
        if (FAILED(hr)) {
            m_fileCache = nullptr;
            return hr;
        }
        if (!m_fileCache) return E_ZV_FAIL;
        const HRESULT init = m_fileCache->Init(0);
        if (FAILED(init)) return init;
        // The Locked variant, because m_loadMutex is already held and is not recursive. Its result
        // is not looked at, so the cache becomes ready even when the file-type library can't be
        // loaded.
        LoadFileTypeLibraryLocked();
        m_largeFileThreshold.store(kLargeFileThreshold, std::memory_order_relaxed);
        // Stored last, with release order: a thread that sees true without the lock also sees the
        // m_fileCache pointer set above.
        m_cacheReady.store(true, std::memory_order_release);
        return 0;
    } catch (const std::exception&) {
        return E_ZV_FAIL;
    }
}

HRESULT CGetFileInfo::LoadFileTypeLibrary() {
    if (TypeEntriesReady()) return 0;
    try {
        std::lock_guard<std::mutex> lock(m_loadMutex);
        return LoadFileTypeLibraryLocked();
    } catch (const std::exception&) {
        return E_ZV_FAIL;
    }
}

// Call with m_loadMutex held. It writes the path and library fields, which are plain members, and
// checks readiness again for a thread that waited on the lock.
HRESULT CGetFileInfo::LoadFileTypeLibraryLocked() {
    if (TypeEntriesReady()) return 0;
    Base::CSmartPtr<IPathService> paths = CModuleObjectCreator(L"module.base").CreateObject<IPathService>();
    const wchar_t* path = paths ? paths->GetModulePath(L"module.filetype") : nullptr;
    if (path == nullptr) return E_ZV_FAIL;
    m_fileTypeLibraryPath = WideToLocalNarrow(path);

    m_fileTypeLibrary = Base::GetModuleLibrary(L"module.filetype");
    if (m_fileTypeLibrary == nullptr) return E_ZV_FAIL;

    CPublicHelper* helper = CPublicHelper::Instance();
    auto resolve = [&](const char* name) { return helper->BaseGetProcAddress(m_fileTypeLibrary, name); };
    // The lookups run from GetTypeEx down. With GetTypeEx found, GetTypeExW is not asked for and
    // GetTypeW must complete the pair; without it, only GetTypeExW can make the library usable.
    m_getTypeEx.store(reinterpret_cast<PFN_GetTypeEx>(resolve("GetTypeEx")), std::memory_order_release);
    if (GetTypeExEntry() == nullptr) {
        m_getTypeExW.store(reinterpret_cast<PFN_GetTypeExW>(resolve("GetTypeExW")), std::memory_order_release);
    }
    if (GetTypeExWEntry() == nullptr) {
        m_getTypeW.store(reinterpret_cast<PFN_GetTypeW>(resolve("GetTypeW")), std::memory_order_release);
    }
    m_getTypeBufferEx.store(reinterpret_cast<PFN_GetTypeBufferEx>(resolve("GetTypeBufferEx")),
                            std::memory_order_release);
    // The buffer entries are optional: the plain one is looked up only as a fallback, and neither
    // affects the result below.
    if (GetTypeBufferExEntry() == nullptr) {
        m_getTypeBuffer.store(reinterpret_cast<PFN_GetTypeBuffer>(resolve("GetTypeBuffer")), std::memory_order_release);
    }
    return TypeEntriesReady() ? 0 : E_ZV_FAIL;
}

void CGetFileInfo::CopyWideText(IASBundle* source, const char* sourceKey, IASBundle* destination,
                                const char* destinationKey) {
    // Reads in one call with a fixed buffer instead of asking for the size first. The size passed
    // in is 1024 while the buffer has 4096 bytes, and the last element is zeroed, so the text
    // ends. On any result but S_OK the destination key is left as it was.
    std::vector<wchar_t> buffer(kDigestBufferBytes / sizeof(wchar_t), 0);
    uint32_t size = kDigestReadSize;
    if (source->GetWString(sourceKey, buffer.data(), &size) == S_OK) {
        buffer.back() = 0;
        destination->SetWString(destinationKey, buffer.data());
    }
}

HRESULT CGetFileInfo::FillFileInfo(const wchar_t* path, IASBundle* destination, IASBundle* fileBundle) {
    try {
        // A null file bundle or a missing flag counts as not PE, which means an empty request
        // mask, the ignore_cache option and no signature facts.
        const bool pe = ReadInt32(fileBundle, "file_is_pe", 0) != 0;
        const uint64_t mask = pe ? kPeRequestMask : 0;
        if (!IsCacheReady()) return E_ZV_FAIL;
        if (path == nullptr || destination == nullptr) return E_INVALIDARG;

        BundleMaker maker = m_bundleMaker.load(std::memory_order_acquire);
        if (maker == nullptr) return E_ZV_FAIL;
        Base::CSmartPtr<IASBundle> result;
        Base::CSmartPtr<IASBundle> options;
        if (FAILED(maker(&result)) || !result || FAILED(maker(&options)) || !options) return E_ZV_FAIL;
        if (!pe) options->SetInt32("ignore_cache", 1);

        uint64_t kind = FILE_CACHE_KIND_NORMAL;
        // Strictly greater: a file of exactly 419430400 bytes is still queried as normal, one byte
        // more as large.
        if (ReadInt64(fileBundle, "file_size", 0) > GetLargeFileThreshold()) kind = FILE_CACHE_KIND_LARGE;
        if (FAILED(m_fileCache->Query(path, result.Get(), mask, kind, 1, options.Get()))) return E_ZV_FAIL;

        CopyWideText(result.Get(), "md5", destination, "file_md5");
        CopyWideText(result.Get(), "sha1", destination, "file_sha1");
        // The copy results from here on are ignored, so a fact the cache didn't give simply stays
        // out of the destination and the call still answers 0.
        CopyBundleValue(result.Get(), "pmd5", destination, "file_pmd5");
        CopyBundleValue(result.Get(), "company", destination, "file_company");
        CopyBundleValue(result.Get(), "desc", destination, "file_desc");
        CopyBundleValue(result.Get(), "fileversion", destination, "file_version");
        CopyBundleValue(result.Get(), "original_name", destination, "file_original_name");

        if (pe) {
            // -1 stands for a missing sign_type, and then no signature key is written. With 0 only
            // the type, signer and certificate digest are copied; other positive values add the
            // root certificate, issuer and state.
            const int32_t signType = ReadInt32(result.Get(), "sign_type", -1);
            if (signType >= 0) {
                destination->SetInt32("file_sign_type", signType);
                CopyBundleValue(result.Get(), "signer", destination, "file_signer");
                CopyBundleValue(result.Get(), "certsha1", destination, "file_certsha1");
                if (signType != 0) {
                    CopyBundleValue(result.Get(), "root_cert", destination, "file_rootcertsha1");
                    CopyBundleValue(result.Get(), "issuer", destination, "file_issuer");
                    CopyBundleValue(result.Get(), "sign_type", destination, "file_sign_type");
                    CopyBundleValue(result.Get(), "sign_state", destination, "file_sign_state");
                }
            }
        }
        return 0;
    } catch (const std::exception&) {
        return E_ZV_FAIL;
    }
}

HRESULT CGetFileInfo::CopyBundleValue(IASBundleBase* source, const char* sourceKey, IASBundleBase* destination,
                                      const char* destinationKey) {
    if (source == nullptr || sourceKey == nullptr || destination == nullptr) return E_INVALIDARG;
    if (destinationKey == nullptr) destinationKey = sourceKey;
    int64_t type = AS_VALUE_NONE;
    const HRESULT typeResult = source->GetValueType(sourceKey, &type);
    // A missing key ends here with the source's own code, and the destination is not touched.
    if (typeResult != S_OK) return typeResult;
    try {
        switch (type) {
            case AS_VALUE_INT32: {
                int32_t value = 0;
                const HRESULT hr = source->GetInt32(sourceKey, &value);
                return hr == S_OK ? destination->SetInt32(destinationKey, value) : hr;
            }
            case AS_VALUE_INT64: {
                int64_t value = 0;
                const HRESULT hr = source->GetInt64(sourceKey, &value);
                return hr == S_OK ? destination->SetInt64(destinationKey, value) : hr;
            }
            case AS_VALUE_STRING: {
                uint32_t size = 0;
                const HRESULT query = source->GetString(sourceKey, nullptr, &size);
                // The size query must answer S_MOREDATA with a size above zero; anything else is
                // written as a null string, so the key is still set.
                if (query != S_MOREDATA || size == 0) return destination->SetString(destinationKey, nullptr);
                // One more character than asked for, so the text always ends.
                std::vector<char> buffer(static_cast<size_t>(size) + 1, 0);
                const HRESULT hr = source->GetString(sourceKey, buffer.data(), &size);
                return hr == S_OK ? destination->SetString(destinationKey, buffer.data()) : hr;
            }
            case AS_VALUE_WSTRING: {
                uint32_t size = 0;  // bytes
                const HRESULT query = source->GetWString(sourceKey, nullptr, &size);
                if (query != S_MOREDATA || size == 0) return destination->SetWString(destinationKey, nullptr);
                // The size is in bytes. One extra element makes up for the division rounding down,
                // the other holds the terminator: 10 bytes with a 4-byte wchar_t give 2 + 2 = 4
                // elements, 16 bytes.
                std::vector<wchar_t> buffer(static_cast<size_t>(size) / sizeof(wchar_t) + 2, 0);
                const HRESULT hr = source->GetWString(sourceKey, buffer.data(), &size);
                return hr == S_OK ? destination->SetWString(destinationKey, buffer.data()) : hr;
            }
            case AS_VALUE_BINARY: {
                uint32_t size = 0;
                const HRESULT query = source->GetBinary(sourceKey, nullptr, &size);
                if (query != S_MOREDATA || size == 0) return destination->SetBinary(destinationKey, nullptr, 0);
                std::vector<unsigned char> buffer(size, 0);
                // The size goes in as the buffer's capacity, and its value after the call is the
                // length written to the destination.
                const HRESULT hr = source->GetBinary(sourceKey, buffer.data(), &size);
                return hr == S_OK ? destination->SetBinary(destinationKey, buffer.data(), static_cast<int>(size)) : hr;
            }
            default:
                // Also reached when the type is still AS_VALUE_NONE.
                return E_INVALIDARG;
        }
    } catch (const std::exception&) {
        return E_OUTOFMEMORY;
    }
}
