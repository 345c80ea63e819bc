// The file-fact collector: asks the file-information cache of
// "module.filecachecom" for a file's digests, version and signature facts and
// copies them under the item keys into a bundle; also resolves the entry
// points of the file-type library "module.filetype".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "IASBundle.h"
#include "IFileCache.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZORObject.h"

class CGetFileInfo {
   public:
    // Makes a bundle for the cache's answer and options (the program's bundle).
    using BundleMaker = HRESULT (*)(IASBundle** out);

    static constexpr int64_t kLargeFileThreshold = 419430400;  // 400 MiB
    static constexpr uint64_t kPeRequestMask = 0x1ff0000001ffull;

    // typeOnly: load only the file-type library; else bring up the cache.
    explicit CGetFileInfo(bool typeOnly);
    ~CGetFileInfo();
    CGetFileInfo(const CGetFileInfo&) = delete;
    CGetFileInfo& operator=(const CGetFileInfo&) = delete;

    // The flag counts only on the call that makes the singleton.
    static CGetFileInfo* GetInstance(bool typeOnly) { return Base::single_instance<CGetFileInfo>::Instance(typeOnly); }

    // 0, -1 (cache not ready, no bundle, failed query) or E_INVALIDARG.
    HRESULT FillFileInfo(const wchar_t* path, IASBundle* destination, IASBundle* fileBundle);
    // 0, -1 without a cache object, or the failing code.
    HRESULT InitFileCache();
    // 0 when the needed entry points are resolved, else -1.
    HRESULT LoadFileTypeLibrary();

    // Copies one value, keeping its type; destinationKey null means sourceKey.
    static HRESULT CopyBundleValue(IASBundleBase* source, const char* sourceKey, IASBundleBase* destination,
                                   const char* destinationKey);

    // Replaces the bundle maker (tests; the default is the program's CreateBundle).
    void SetBundleMaker(BundleMaker maker) { m_bundleMaker.store(maker, std::memory_order_release); }

    bool IsCacheReady() const { return m_cacheReady.load(std::memory_order_acquire); }
    int64_t GetLargeFileThreshold() const { return m_largeFileThreshold.load(std::memory_order_relaxed); }
    std::string GetFileTypeLibraryPath() const;
    PFN_GetTypeW GetTypeWEntry() const { return m_getTypeW.load(std::memory_order_acquire); }
    PFN_GetTypeExW GetTypeExWEntry() const { return m_getTypeExW.load(std::memory_order_acquire); }
    PFN_GetTypeEx GetTypeExEntry() const { return m_getTypeEx.load(std::memory_order_acquire); }
    PFN_GetTypeBuffer GetTypeBufferEntry() const { return m_getTypeBuffer.load(std::memory_order_acquire); }
    PFN_GetTypeBufferEx GetTypeBufferExEntry() const { return m_getTypeBufferEx.load(std::memory_order_acquire); }

   private:
    bool TypeEntriesReady() const;
    HRESULT LoadFileTypeLibraryLocked();
    void CopyWideText(IASBundle* source, const char* sourceKey, IASBundle* destination, const char* destinationKey);

    // Read by the double-checked loads without the lock, hence atomics.
    std::atomic<PFN_GetTypeW> m_getTypeW{nullptr};
    std::atomic<PFN_GetTypeExW> m_getTypeExW{nullptr};
    std::atomic<PFN_GetTypeEx> m_getTypeEx{nullptr};
    std::atomic<PFN_GetTypeBuffer> m_getTypeBuffer{nullptr};
    std::atomic<PFN_GetTypeBufferEx> m_getTypeBufferEx{nullptr};
    std::atomic<int64_t> m_largeFileThreshold{kLargeFileThreshold};
    mutable std::mutex m_loadMutex;  // not recursive: the locked paths never take it again
    std::atomic<bool> m_cacheReady{false};
    void* m_fileTypeLibrary = nullptr;
    Base::CSmartPtr<IFileCache> m_fileCache;
    std::string m_fileTypeLibraryPath;
    std::atomic<BundleMaker> m_bundleMaker;
};
