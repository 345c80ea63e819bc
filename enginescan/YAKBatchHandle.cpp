// Handle of the engine scan instance: plain items one by one, and the sub-streams of one package together
// in one batch pass over the container that keeps a copy of each wanted sub-stream.
#include <algorithm>

#include "IASBundle.h"
#include "IYAKEngine.h"
#include "IZvFileContent.h"
#include "IZvScanItem.h"
#include "enginescan/YAKScanInstance.h"
#include "enginescan/YAKScanner.h"
#include "enginescan/ZvFileContent.h"
#include "foundation/Logging.h"
#include "foundation/ZvText.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"
#include "scandata/ScanItemKeys.h"

namespace {

using BundlePtr = Base::CSmartPtr<IASBundle>;

constexpr int32_t kFixOptDisk = 0x2000;
// Used as the reporting scanner id when the instance has no owner, and compared with an item's
// stored scanner id to tell this scanner's own detections in a batch.
constexpr int32_t kOwnScannerId = 2;

// Takes over the reference the getter hands out, so callers release nothing. The raw code in
// `answer` can be S_OK while the bundle is empty, which is why the batch code tests both.
BundlePtr FileInfoOf(IZvScanItem* item, HRESULT* answer = nullptr) {
    BundlePtr bundle;
    IASBundle* raw = nullptr;
    const HRESULT hr = item->GetFileInfo(&raw);
    if (answer != nullptr) *answer = hr;
    if (hr == S_OK && raw != nullptr) bundle.Attach(raw);
    return bundle;
}

BundlePtr ResultInfoOf(IZvScanItem* item) {
    BundlePtr bundle;
    IASBundle* raw = nullptr;
    if (item->GetResultInfo(&raw) == S_OK && raw != nullptr) bundle.Attach(raw);
    return bundle;
}

BundlePtr NewBundle() {
    BundlePtr bundle;
    IASBundle* raw = nullptr;
    if (SUCCEEDED(CreateBundle(&raw)) && raw != nullptr) bundle.Attach(raw);
    return bundle;
}

}  // namespace

int CYAKScanInstance::Handle(IZvScanItem** items, int count) {
    if (items == nullptr || count <= 0) return 1;
    try {
        // Without an initialised scanner there is no engine to handle anything with (the loader may be
        // another scanner's, and go with its teardown): nothing is handled.
        if (!OwnerReady(items, count, L"该项未被处置")) return 0;
        if (items[0] != nullptr && IsBatchHandle(items[0])) return BatchHandle(items, count);
        bool allOk = true;
        for (int i = 0; i < count; ++i) {
            IZvScanItem* item = items[i];
            if (item == nullptr) {
                // The batch ends here; the items after it are not handled.
                if (ItemsLeftAfterNull(items, i, count, L"YAK处置项为空, 其后 ", L" 项未被处置")) allOk = false;
                break;
            }
            try {
                if (FAILED(HandleOne(item))) allOk = false;
            } catch (...) {
                allOk = false;
            }
        }
        return allOk ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The request result of one plain item: high bit set for a failure. An item whose content cannot be had
// was not handled: it fails.
int32_t CYAKScanInstance::HandleOne(IZvScanItem* item) {
    IZvFileContent* rawContent = nullptr;
    const HRESULT got = item->GetContent(&rawContent);
    if (FAILED(got) || rawContent == nullptr) {
        ZV_LOG_ERROR << L"YAK处置获取扫描内容失败, 该项未被处置 [" << GetItemFilePath(item) << L"]";
        return E_ZV_FAIL;
    }
    Base::CSmartPtr<IZvFileContent> content;
    content.Attach(rawContent);

    int32_t requestResult = -1;
    ScanResult record;
    ResetResult(record);
    {
        BundlePtr info = FileInfoOf(item);
        record.packageClass = static_cast<uint32_t>(ReadBundleInt32(info.Get(), ScanItemKey::kFileClassSdk, 0));
    }
    const uint32_t scannerId = static_cast<uint32_t>(m_owner != nullptr ? m_owner->GetScannerId() : kOwnScannerId);

    switch (content->GetKind()) {
        case ZV_CONTENT_PATH: {
            const wchar_t* path = nullptr;
            requestResult = content->GetFilePath(&path, 1);
            if (SUCCEEDED(requestResult) && path == nullptr) requestResult = E_ZV_FAIL;
            if (FAILED(requestResult)) break;
            requestResult = ScanFile(path, 1, &record);
            if (FAILED(requestResult)) break;
            if (record.found == 0) {
                if (ReportedButUnhandled(item, record, false, path)) requestResult = -1;
                break;
            }
            if (m_handleByPath != 0) {
                ReportSubStreamResults(item, record);
                BundlePtr fresh = NewBundle();
                if (fresh) {
                    BundlePtr info = FileInfoOf(item);
                    if (info) {
                        info->SetInt32(ScanItemKey::kFileClassSdk, static_cast<int32_t>(record.packageClass));
                        info->SetInt32(ScanItemKey::kFileType, record.fileType);
                    }
                    item->AddScanResult(scannerId, fresh.Get());
                }
            }
            if (!record.subStreams.empty()) {
                bool taken = false;
                for (const auto& entry : record.subStreams) {
                    const SubStreamVirusRecord& sub = entry.second;
                    // A member whose detection does not count was no detection to handle.
                    if (!Counts(sub)) continue;
                    if (!taken && sub.handleResult != 0) {
                        record.handleResult = sub.handleResult;
                        taken = true;
                    }
                    BundlePtr bundle = NewBundle();
                    if (!bundle) continue;
                    bundle->SetWString(ScanItemKey::kFileName, sub.path.c_str());
                    bundle->SetInt32(ScanItemKey::kSubStreamHandleRet, sub.handleResult);
                    item->AddSubStreamResult(bundle.Get());
                }
            }
            if (record.handleResult != 0) {
                ZV_LOG_ERROR << L"修复[" << path << L"] 失败[" << record.handleResult << L"]";
                requestResult = -1;
            }
            CheckRepairedSample(item, record, path);
            break;
        }
        case ZV_CONTENT_MEMORY: {
            void* buffer = nullptr;
            uint64_t size = 0;
            requestResult = MemoryTarget(content.Get(), &buffer, &size);
            if (FAILED(requestResult)) break;
            requestResult = ScanMemory(nullptr, buffer, size, 1, &record);
            if (SUCCEEDED(requestResult) && record.found == 0 && HoldsOwnDetection(item)) {
                ZV_LOG_ERROR << L"修复[" << record.fileName << L"] 失败[" << record.handleResult << L"]";
                requestResult = -1;
            }
            break;
        }
        case ZV_CONTENT_STREAM: {
            ITStream* rawStream = nullptr;
            requestResult = content->GetStream(&rawStream);
            if (SUCCEEDED(requestResult) && rawStream == nullptr) requestResult = E_ZV_FAIL;
            if (FAILED(requestResult)) break;
            CTStreamHolder stream(rawStream);
            rawStream->Release();
            requestResult = ScanStream(stream.Get(), 1, &record);
            if (SUCCEEDED(requestResult) && record.found == 0 && ReportedButUnhandled(item, record, true, nullptr)) {
                requestResult = -1;
            }
            break;
        }
        default:
            break;
    }
    // A memory or stream item whose detection was not handled has failed, as a file has.
    const uint32_t kind = static_cast<uint32_t>(content->GetKind());
    if ((kind == ZV_CONTENT_MEMORY || kind == ZV_CONTENT_STREAM) && SUCCEEDED(requestResult) && record.found != 0 &&
        record.handleResult != 0) {
        ZV_LOG_ERROR << L"修复[" << record.fileName << L"] 失败[" << record.handleResult << L"]";
        requestResult = -1;
    }
    return requestResult;
}

bool CYAKScanInstance::ReportedButUnhandled(IZvScanItem* item, ScanResult& record, bool streamTarget,
                                            const wchar_t* path) {
    // What Scan reports of the item is the engine's verdict with the high-threat rule over it; the rule
    // alone can make a detection that the engine has nothing to handle for.
    if (!HoldsOwnDetection(item)) {
        RunHighThreatRule(item, record, streamTarget, path);
        if (!Counts(record.found, record.threatType)) return false;
    }
    const std::wstring where = path != nullptr ? std::wstring(path) : record.fileName;
    ZV_LOG_ERROR << L"修复[" << where << L"] 失败[" << record.handleResult << L"]";
    return true;
}

bool CYAKScanInstance::HoldsOwnDetection(IZvScanItem* item) const {
    BundlePtr result = ResultInfoOf(item);
    if (!result) return false;
    const int32_t scannerId = m_owner != nullptr ? m_owner->GetScannerId() : kOwnScannerId;
    return ReadBundleInt32(result.Get(), ScanItemKey::kScannerId, 0) == scannerId &&
           !ReadBundleWString(result.Get(), ScanItemKey::kVirusName, L"").empty();
}

void CYAKScanInstance::ReportSubStreamResults(IZvScanItem* item, ScanResult& record) {
    if (m_packageContinue == 0 || record.packageClass != 1 || record.subStreams.empty()) return;
    const uint32_t scannerId = static_cast<uint32_t>(m_owner != nullptr ? m_owner->GetScannerId() : kOwnScannerId);
    for (const auto& entry : record.subStreams) {
        if (!Counts(entry.second)) continue;
        BundlePtr bundle = NewBundle();
        if (!bundle) continue;
        bundle->SetWString(ScanItemKey::kFileName, entry.second.path.c_str());
        bundle->SetInt32(ScanItemKey::kIsSubStreamVirus, 1);
        bundle->SetInt32(ScanItemKey::kSubStreamHandleRet, entry.second.handleResult);
        item->AddScanResult(scannerId, bundle.Get());
    }
}

// Answers true only when the item's result asks for the disk fix option and the record's stream
// reports the deleted property. A missing result, another option or a missing stream all answer
// false.
bool CYAKScanInstance::CheckRepairedSample(IZvScanItem* item, ScanResult& record, const wchar_t* path) {
    BundlePtr result = ResultInfoOf(item);
    if (!result) return false;
    if (ReadBundleInt32(result.Get(), ScanItemKey::kFixOptType, 0) != kFixOptDisk) return false;
    if (!record.stream) {
        ZV_LOG_ERROR << L"流对象为空";
        return false;
    }
    tagST_PROPVARIANT value{};
    const bool deleted = record.stream->GetProperty(static_cast<tagE_PROPERTY>(YAK_PROP_DELETED), &value);
    if (deleted && path != nullptr) ZV_LOG_INFO << L"文件[" << path << L"]需要被修复的样本被yak删除了";
    return deleted;
}

// ---- batches

bool CYAKScanInstance::IsBatchHandle(IZvScanItem* item) {
    if (item == nullptr) return false;
    BundlePtr info = FileInfoOf(item);
    return ReadBundleInt32(info.Get(), ScanItemKey::kBatchHandleBatchNum, 0) != 0;
}

// Collects the facts of all items before the container is touched, so a batch with one unusable
// item is refused as a whole and nothing in it is repaired.
int CYAKScanInstance::BatchHandle(IZvScanItem** items, int count) {
    std::wstring containerPath;
    PackExtaMap map;
    if (GetAllPackExtaData(items, count, &containerPath, &map) != 1) return 0;
    return BatchHandlePackSubStream(containerPath, &map);
}

// Builds the full inner path that serves as the key of a target. File path C:\a.zip, nested
// package "in/b.zip" and sub-path "d/e.txt" give C:\a.zip\in\b.zip\d\e.txt; without a nested
// package the middle part drops out. Fails when the file path or the sub-path is empty.
bool CYAKScanInstance::GetPathInfo(IASBundle* fileInfo, std::wstring* out) {
    if (out == nullptr) return false;
    const std::wstring filePath = ReadBundleWString(fileInfo, ScanItemKey::kFilePath, L"");
    if (filePath.empty()) {
        ZV_LOG_ERROR << L"CHandleTaskMgr::GetPathInfo 获取文件路径信息失败";
        return false;
    }
    const std::wstring subZipPath = ReadBundleWString(fileInfo, ScanItemKey::kFileSubZipPath, L"");
    const std::wstring subPath = ReadBundleWString(fileInfo, ScanItemKey::kFileSubPath, L"");
    if (subPath.empty()) return false;
    const std::wstring inner = subZipPath.empty() ? subPath : subZipPath + L"\\" + subPath;
    *out = filePath + L"\\" + inner;
    // Runs over the whole text, container path included, so that a key has one spelling whichever
    // separator the item used.
    std::replace(out->begin(), out->end(), L'/', L'\\');
    return true;
}

int CYAKScanInstance::GetAllPackExtaData(IZvScanItem** items, int count, std::wstring* containerPath,
                                         PackExtaMap* map) {
    if (items == nullptr || containerPath == nullptr || map == nullptr) return 0;
    containerPath->clear();
    std::vector<_PackExtaItem> extracted;
    uint32_t index = 0;
    for (int i = 0; i < count; ++i) {
        IZvScanItem* item = items[i];
        HRESULT answer = E_ZV_FAIL;
        // A null entry inside a batch has no file facts: the batch fails as for any item without them.
        BundlePtr info = item != nullptr ? FileInfoOf(item, &answer) : BundlePtr();
        if (answer != S_OK || !info) {
            ZV_LOG_ERROR << L"CHandleTaskMgr::GetAllPackExtaData 获取扫描文件信息失败";
            return 0;
        }
        *containerPath = ReadBundleWString(info.Get(), ScanItemKey::kFilePath, L"");
        if (ReadBundleInt32(info.Get(), ScanItemKey::kFileIsPackExtract, 0) == 0) {
            ZV_LOG_ERROR << L"CYAKScanInstance::GetAllPackExtaData失败 不是压缩包子流文件[" << *containerPath << L"]";
            return 0;
        }
        _PackExtaItem entry;
        if (!GetPathInfo(info.Get(), &entry.innerPath)) {
            ZV_LOG_ERROR << L"CHandleTaskMgr::GetAllPackExtaData 获取路径信息失败";
            return 0;
        }
        entry.index = index++;
        entry.itemId = item->GetItemId();
        entry.item = item;
        BundlePtr result = ResultInfoOf(item);
        entry.ownDetection = ReadBundleInt32(result.Get(), ScanItemKey::kScannerId, 0) == kOwnScannerId;
        // Held by shared pointer because entries are copied into the target map later: the copy
        // and the original must see the same record.
        entry.result = std::make_shared<ScanResult>();
        ResetResult(*entry.result);
        extracted.push_back(std::move(entry));
    }
    // The path was overwritten by each item in turn, so all items are filed under the last one's
    // path. A batch must therefore hold sub-streams of a single container.
    map->emplace(*containerPath, std::move(extracted));
    return 1;
}

int CYAKScanInstance::BatchHandlePackSubStream(const std::wstring& containerPath, PackExtaMap* map) {
    if (map == nullptr) return 0;
    auto found = map->find(containerPath);
    if (found == map->end() || found->second.empty()) return 0;
    std::vector<_PackExtaItem>& extracted = found->second;

    SubStreamTargetMap targets;
    // The targets are copies, yet each shares its ScanResult with the entry in `extracted`. That
    // is how outcomes and kept streams written during the pass reach the loop below.
    for (const _PackExtaItem& entry : extracted) targets.emplace(entry.innerPath, entry);  // the first one stays

    // If the pass itself fails, no item result is written and the call answers 0.
    if (FAILED(ScanPackBatch(containerPath, &targets))) {
        ZV_LOG_ERROR << L"CYAKScanInstance::BatchHandlePackSubStream 处置文件[" << containerPath;
        return 0;
    }

    for (_PackExtaItem& entry : extracted) {
        HRESULT answer = E_ZV_FAIL;
        BundlePtr info = FileInfoOf(entry.item, &answer);
        if (answer != S_OK || !info) {
            ZV_LOG_ERROR << L"CYAKScanInstance::BatchHandlePackSubStream 获取扫描结果失败，zor_result = ["
                         << static_cast<uint32_t>(answer) << L"]";
            // Only this item goes without a result; the others are still written back.
            continue;
        }
        ScanResult& result = *entry.result;
        const int32_t current = ReadBundleInt32(info.Get(), ScanItemKey::kBatchHandleItemResult, 1);
        if (result.handleResult != 0) {
            // A stored 101 survives a failure, and further down a stored 100 survives a success;
            // other values are replaced. With 100 stored and outcome 2 the item gets 2, with 101
            // stored it stays 101.
            if (current != 101) info->SetInt32(ScanItemKey::kBatchHandleItemResult, result.handleResult);
            // 1 is the value ResetResult gave, so no outcome was recorded for this target. It is
            // logged as not present, at info level, while other nonzero outcomes are logged as
            // errors.
            if (result.handleResult == 1) {
                ZV_LOG_INFO << L"DispBatchPackExtract处置子流[" << entry.innerPath << L"] 不存在"
                            << result.handleResult;
            } else {
                ZV_LOG_ERROR << L"DispBatchPackExtract处置子流[" << entry.innerPath << L"]失败[" << result.handleResult
                             << L"]#";
            }
            continue;
        }
        // Written before the content is replaced, so a failure in the steps below costs the item
        // its new content but not its successful result.
        if (current != 100) info->SetInt32(ScanItemKey::kBatchHandleItemResult, 0);
        // Without a kept copy the item simply keeps the content it had.
        if (!result.keptStream) continue;
        // The kept stream is the copy the walk made when it entered the sub-stream, before the engine
        // handled it: the content as it was, not the repaired content. The repaired bytes are in the
        // container itself.
        ISmartUnknown* unknown = nullptr;
        if (FAILED(COZvFileContent::CreateInstance(&unknown)) || unknown == nullptr) {
            ZV_LOG_ERROR << L"yak处置文件子流 COZvFileContent实例化失败 wsFileFullPath[" << entry.innerPath << L"]";
            continue;
        }
        Base::CSmartPtr<IZvFileContent> content;
        content.Attach(static_cast<IZvFileContent*>(unknown));
        // This downcast holds because the object was created by COZvFileContent itself a few lines
        // above; it would not hold for a content obtained from the host.
        auto* own = static_cast<COZvFileContent*>(content.Get());
        if (own->SetFileStream(result.keptStream.Get()) != 0) {
            ZV_LOG_ERROR << L"yak处置文件子流 SetFileStream失败 wsFileFullPath[" << entry.innerPath << L"]";
            continue;
        }
        entry.item->SetContent(content.Get());
        // Gives up the record's reference as soon as the item has its content, rather than when
        // the last copy of the entry goes away.
        result.keptStream.Release();
    }
    // Destroys the entries that `extracted` refers to, so nothing may use it from here on. The
    // answer is 1 even when single items failed; their outcomes are in their file info.
    map->clear();
    return 1;
}
