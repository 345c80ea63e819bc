// The cloud scanner's worker: query bundles, the two batches and the local
// rule fallback.
#include "PLXScanInstance.h"

#include <ctime>
#include <cwchar>
#include <cwctype>
#include <exception>
#include <memory>
#include <new>

#include "IZvFileContent.h"
#include "cloudscan/PLXLoader.h"
#include "cloudscan/PLXScanner.h"
#include "cloudscan/PLXSettings.h"
#include "foundation/Logging.h"
#include "foundation/ModuleServices.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZvText.h"
#include "rules/LocalRuleLoader.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"
#include "scandata/ScanItemAccess.h"
#include "scandata/ScanItemKeys.h"
#include "scandata/ScannerRules.h"
#include "scandata/ZvStream.h"

namespace {

// What the host's bundle readers answer for a value that is not there.
constexpr int32_t kAbsent = -312321;
// Raw digest sizes. The hex texts are twice as long, 32 and 40 digits, and the text buffers in
// BuildQueryBundle add one more character for the terminator.
constexpr size_t kMd5Bytes = 16;
constexpr size_t kSha1Bytes = 20;

// A digest text that the query can carry: exactly twice as many hex digits as bytes.
bool IsHexDigest(const wchar_t* text, size_t length, size_t bytes) {
    if (length != bytes * 2) return false;
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        // Setting bit 0x20 folds A-F onto a-f, so the case of a digest does not matter: 'F' (0x46)
        // becomes 'f' (0x66). Digits are tested on the unfolded character.
        if (!((c >= L'0' && c <= L'9') || ((c | 0x20) >= L'a' && (c | 0x20) <= L'f'))) return false;
    }
    return true;
}

// One wide text of a file bundle, the size query first, read into a zeroed
// buffer one character larger than asked for and taken up to its first
// terminator; use(text, length) sees it while the buffer lives. S_OK, else the
// code of the step that failed.
template <class Use>
HRESULT WithFileWString(IASBundle* file, const char* key, Use use) {
    uint32_t size = 0;
    const HRESULT sizeHr = file->GetWString(key, nullptr, &size);
    if (sizeHr != S_MOREDATA && sizeHr != S_OK) return sizeHr;
    // Refused before anything is allocated: an empty value, or a size that would be negative as a
    // signed number. The size query's own code is passed on unless it was S_OK, which the caller
    // would take for a text that was read.
    if (size == 0 || static_cast<int32_t>(size) < 0) return sizeHr != S_OK ? sizeHr : E_PROP_NOTFOUND;
    // The size counts bytes, so with a two-byte wchar_t 64 bytes give 32 + 1 = 33 characters. The
    // spare one keeps the text terminated when the bundle stores none, and makes room for the last
    // byte of an odd size.
    const size_t characters = size / sizeof(wchar_t) + 1;
    bundle_readers::CZeroedBuffer<wchar_t> buffer(characters);
    if (buffer.Get() == nullptr) return E_OUTOFMEMORY;
    // The second call is told the original size, not the larger buffer, so that the spare
    // character stays zero.
    uint32_t asked = size;
    const HRESULT hr = file->GetWString(key, buffer.Get(), &asked);
    if (hr != S_OK) return hr;
    use(buffer.Get(), wcsnlen(buffer.Get(), characters - 1));
    return S_OK;
}

// A digest of `bytes` bytes as hex text into `text` (room for 2 x bytes + 1);
// false when it is missing or not hex text of its full length.
bool ReadHexDigest(IASBundle* file, const char* key, size_t bytes, wchar_t* text) {
    // Stays false if the callback never runs. The caller's buffer is written only after the check
    // has passed, so it must not be read when the answer is false.
    bool ok = false;
    const HRESULT hr = WithFileWString(file, key, [&](const wchar_t* value, size_t length) {
        ok = IsHexDigest(value, length, bytes);
        if (!ok) return;
        std::wmemcpy(text, value, length);
        text[length] = L'\0';
    });
    return hr == S_OK && ok;
}

// What was thrown inside Scan, at error level; the line itself never throws.
void LogScanAbandoned(const char* what) noexcept {
    // Building the log line can itself throw, and an exception that leaves a noexcept function
    // ends the process.
    try {
        ZV_LOG_ERROR << L"[CloudEngine] 扫描时发生异常，本批余下的扫描项将没有结果: " << what << std::endl;
    } catch (...) {
    }
}

}  // namespace

// A host call that answers success but hands out no bundle counts as failed.
HRESULT GetItemBundle(IZvScanItem* item, HRESULT (IZvScanItem::*get)(IASBundle**), Base::CSmartPtr<IASBundle>& out) {
    // Emptied first: if the host answers success without writing, a bundle left from an earlier
    // call would otherwise pass the test at the end.
    out = nullptr;
    if (item == nullptr) return E_INVALIDARG;
    const HRESULT hr = (item->*get)(&out);
    if (FAILED(hr)) return hr;
    return out ? hr : E_PROP_NOTFOUND;
}

HRESULT GetItemFileWString(IZvScanItem* item, const char* key, std::wstring& out) {
    Base::CSmartPtr<IASBundle> file;
    // Every failure to get the bundle, a null item included, becomes the same code. The output
    // text is assigned only after a successful read and otherwise keeps what it held.
    if (FAILED(GetItemBundle(item, &IZvScanItem::GetFileInfo, file))) return E_PROP_NOTFOUND;
    return WithFileWString(file.Get(), key, [&](const wchar_t* value, size_t length) { out.assign(value, length); });
}

HRESULT FillFileInfoFromStream(IStream* stream, IASBundle* out) {
    return stream != nullptr && out != nullptr ? E_ZV_FAIL : E_INVALIDARG;
}

HRESULT CollectStreamContentInfo(void*, IZvScanItem* item, IASBundle* out) {
    if (item == nullptr) return E_INVALIDARG;
    try {
        Base::CSmartPtr<IZvFileContent> content;
        const HRESULT hr = item->GetContent(&content);
        if (FAILED(hr)) return hr;
        if (!content) return E_PROP_NOTFOUND;
        if (content->GetKind() != ZV_CONTENT_STREAM) return E_ZV_FAIL;
        ITStream* stream = nullptr;
        // A missing stream goes on as null, so that FillFileInfoFromStream gives the E_INVALIDARG
        // answer for it.
        if (FAILED(content->GetStream(&stream)) || stream == nullptr) return FillFileInfoFromStream(nullptr, out);
        CZvStream adapter(stream);  // holds a reference of its own while it lives
        // Gives back the reference that GetStream handed out. This has to follow the adapter's
        // construction: released earlier, the stream could be gone before the adapter took its own
        // reference.
        stream->Release();
        return FillFileInfoFromStream(&adapter, out);
    } catch (...) {
        return E_ZV_FAIL;
    }
}

HRESULT CPLXScanInstance::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    // Both ids get the same pointer. The class has two bases, so the cast to the interface must
    // come before the pointer turns into void*, or callers could use the wrong part of the object.
    if (IsEqualGUID(*iid, IID_IZvScanInstance) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IZvScanInstance*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT CPLXScanInstance::PreScan(IZvScanItem* item, int* action) {
    try {
        const HRESULT hr = ScannerRules::PreScanItem(item, action, 1);
        // The shared rules decide first. Only a plain S_OK with an action other than "leave alone"
        // goes on to the cloud-rule mark.
        if (hr != S_OK || *action == ScannerRules::kActionLeaveAlone) return hr;
        // The cloud-rule settings are a shared service: not for an instance whose scanner holds none.
        if (!m_owner->IsReady()) return S_OK;
        if (IsCloudRuleItem(item)) {
            Base::CSmartPtr<IASBundle> base;
            // -1 is both the default for a missing key and the value for "not decided", so a mark
            // that is already there is kept. BuildQueryBundle does not rely on this mark; it runs
            // the gate again.
            if (SUCCEEDED(GetItemBundle(item, &IZvScanItem::GetBaseInfo, base)) &&
                ReadBundleInt32(base.Get(), ScanItemKey::kCloudRuleItem, -1) == -1) {
                base->SetInt32(ScanItemKey::kCloudRuleItem, 1);
            }
        }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The tests run in order: the scanner's switch, the scan type, the autorun id, the scan mode, and
// last the ids held in the settings. The first that fails ends the gate, and a failure to read
// something counts as "no", which leaves the item to the hash query unless cloud rules are forced.
bool CPLXScanInstance::IsCloudRuleItem(IZvScanItem* item, int32_t* autorunId) {
    if (!m_owner->IsNeedCloudRule()) {
        ZV_LOG_DEBUG << L"[CloudEngine] 调用者禁用cloudrule,该扫描项将不使用云规则进行查询 " << std::endl;
        return false;
    }
    wchar_t scanType[ScanType::kBufferChars] = {};
    // One character less than the buffer is offered, and the last one is set to zero after the
    // call, so the comparison below finds an end whatever length was written.
    int length = ScanType::kBufferChars - 1;
    const HRESULT typeHr = item->GetScanType(scanType, &length);
    if (FAILED(typeHr)) {
        ZV_LOG_ERROR << L"[CloudEngine] 获取扫描类型时失败,该扫描项将不使用云规则进行查询， zor.error = 0x"
                     << Logger::Hex(typeHr) << std::endl;
        return false;
    }
    scanType[ScanType::kBufferChars - 1] = 0;
    if (CompareWStrI(scanType, ScanType::kAutoruns) != 0) {
        ZV_LOG_DEBUG << L"[CloudEngine] 云规则不支持的扫描类型,该扫描项将不使用云规则进行查询 = " << scanType
                     << std::endl;
        return false;
    }
    Base::CSmartPtr<IASBundle> base;
    const HRESULT baseHr = GetItemBundle(item, &IZvScanItem::GetBaseInfo, base);
    if (FAILED(baseHr)) {
        ZV_LOG_INFO << L"[CloudEngine]  获取ScanItemBaseInfo时失败,该扫描项将不使用云规则进行查询， zor.error = 0x"
                    << Logger::Hex(baseHr) << std::endl;
        return false;
    }
    const int32_t id = ReadBundleInt32(base.Get(), ScanItemKey::kAutorunId, -1);
    // Written as soon as the base bundle has been read, so a caller can get an id together with
    // the answer false. On the earlier exits the variable is left untouched.
    if (autorunId != nullptr) *autorunId = id;
    if (id == -1) return false;
    const int32_t mode = m_owner->GetScanMode();
    // The modes are numbers from kScanModes in PLXScanner.cpp. Id 24 in mode 4 or 512 stops here,
    // while the same id in mode 16, or with no mode set (-1), is left to the settings to decide.
    if ((mode == 4 || mode == 8 || mode == 256 || mode == 512) && (id == 24 || id == 25)) return false;
    return CPLXSettings::GetInstance()->IsAutorunId(id);
}

// Fills the bundle step by step, so after a failure it may hold a half-built query; Scan drops it
// and marks the item as not queried. The last argument tells Scan which of its two arrays the
// bundle belongs to.
HRESULT CPLXScanInstance::BuildQueryBundle(IZvScanItem* item, Base::CSmartPtr<IASBundle>& query, bool& toRuleQuery) {
    toRuleQuery = false;
    Base::CSmartPtr<IASBundle> file;
    HRESULT hr = GetItemBundle(item, &IZvScanItem::GetFileInfo, file);
    if (FAILED(hr)) return hr;
    hr = CPLXLoader::GetInstance()->CreateBundle(&query);
    if (FAILED(hr)) return hr;
    if (!query) return E_ZV_FAIL;

    // A digest that is not hex text of its full length counts as missing:
    // the item would otherwise be asked about with a zero-filled digest.
    wchar_t md5[kMd5Bytes * 2 + 1];
    if (!ReadHexDigest(file.Get(), ScanItemKey::kFileMd5, kMd5Bytes, md5)) {
        ZV_LOG_DEBUG << L"[CloudEngine] 文件[" << GetItemContentPath(item) << L"] md5缺失,将不参与云查" << std::endl;
        return E_ZV_FAIL;
    }
    wchar_t sha1[kSha1Bytes * 2 + 1];
    if (!ReadHexDigest(file.Get(), ScanItemKey::kFileSha1, kSha1Bytes, sha1)) return E_ZV_FAIL;
    CPublicHelper* helper = CPublicHelper::Instance();
    uint8_t md5Bytes[kMd5Bytes] = {};
    uint8_t sha1Bytes[kSha1Bytes] = {};
    // ReadHexDigest has already made sure of 32 and 40 hex digits, which is why the results of
    // these two conversions are not looked at.
    helper->ReadValue(md5, md5Bytes, static_cast<int32_t>(kMd5Bytes));
    helper->ReadValue(sha1, sha1Bytes, static_cast<int32_t>(kSha1Bytes));
    query->SetBinary("CS.MD5", md5Bytes, static_cast<int>(kMd5Bytes));
    query->SetBinary("CS.SHA1", sha1Bytes, static_cast<int>(kSha1Bytes));

    Base::CSmartPtr<IASBundle> base;
    GetItemBundle(item, &IZvScanItem::GetBaseInfo, base);  // a missing bundle reads as empty
    // For this content type the query carries only the two digests and the PE mark. Returning here
    // also passes by the autorun gate and the forced cloud rule, so such an item goes to the hash
    // batch.
    if (ReadBundleWString(base.Get(), "ScanContentType", L"") == L"ContentMD5") {
        query->SetInt32("CS.IS_PE", 1);
        return S_OK;
    }

    const std::wstring path = ReadBundleWString(file.Get(), ScanItemKey::kFilePath, L"");
    if (!path.empty()) query->SetWString("CS.PATH", path.c_str());
    const struct {
        const char* from;
        const char* to;
    } flags[] = {{ScanItemKey::kFileIsPe, "CS.IS_PE"},
                 {ScanItemKey::kFileIsX64Pe, "CS.IS_X64_PE"},
                 {ScanItemKey::kFileType, "CS.FILE_TYPE"}};
    for (const auto& flag : flags) {
        // A fact the file bundle lacks is left out of the query instead of being sent as a made-up
        // number. A real 0 differs from the absent value and is sent.
        const int32_t value = ReadBundleInt32(file.Get(), flag.from, kAbsent);
        if (value != kAbsent) query->SetInt32(flag.to, value);
    }
    const int64_t size = ReadBundleInt64(file.Get(), ScanItemKey::kFileSize, kAbsent);
    if (size != kAbsent) query->SetInt64("CS.FILE_SIZE", size);
    // Both signs are needed: a sub-path with the extract flag at 0 still allows upload, while a
    // sub-path with the flag at 1 sends CS.ALLOW_UPLOAD = 0.
    const bool extracted = !ReadBundleWString(file.Get(), ScanItemKey::kFileSubPath, L"").empty() &&
                           ReadBundleInt32(file.Get(), ScanItemKey::kFileIsPackExtract, 0) != 0;
    query->SetInt32("CS.ALLOW_UPLOAD", extracted ? 0 : 1);
    const int32_t mode = m_owner->GetScanMode();
    if (mode != -1) query->SetInt32("CS.QUERY_FLAG", mode);

    if (IsCloudRuleItem(item)) {
        RowJsonResult row;
        // Without its row the item fails as a whole. It does not fall back to the hash batch.
        if (!CPLXSettings::GetInstance()->BuildRowJson(row, item) || row.CStr() == nullptr) return E_ZV_FAIL;
        query->SetString("CS.UP_ROW_EXT", row.CStr());
        toRuleQuery = true;
        return S_OK;
    }
    // Reached only by items the gate turned down, so an autorun item keeps its own row, while the
    // others share the one JSON text from the configuration. GetCloudRuleJson returns a copy,
    // which lives until SetString has returned.
    if (m_owner->IsForceCloudRule()) {
        query->SetString("CS.UP_ROW_EXT", m_owner->GetCloudRuleJson().c_str());
        toRuleQuery = true;
    }
    return S_OK;
}

void CPLXScanInstance::SetNotQueried(IZvScanItem* item) {
    Base::CSmartPtr<IASBundle> levels;
    // This is not the loader's CreateBundle, so an item can be marked even when the cloud module
    // is not loaded. If no bundle can be had, the item keeps the levels it had.
    if (FAILED(CreateBundle(&levels)) || !levels) return;
    levels->SetInt32(ScanItemKey::kFileLevel, -1);
    levels->SetInt32(ScanItemKey::kFileExtendLevel, 0);
    item->SetLevelInfo(levels.Get());
}

int CPLXScanInstance::ScanWithoutServices(IZvScanItem** items, int count) {
    try {
        // The level bundles come from the memory pool, a shared service: the lifecycle lock keeps
        // another scanner's last Uninitialize from destroying it meanwhile.
        Base::LifecycleLock lifecycle;
        for (int i = 0; i < count; ++i) {
            if (items[i] == nullptr) continue;
            ZV_LOG_ERROR << L"[CloudEngine] 云查扫描器未初始化，该项将不参与云查 [" << GetItemContentPath(items[i]) << L"]"
                         << std::endl;
            SetNotQueried(items[i]);
        }
    } catch (...) {
        // What is left of the batch keeps no verdict.
    }
    return ScannerRules::ScanAnswer(false);
}

int CPLXScanInstance::Scan(IZvScanItem** items, int count) {
    if (ScannerRules::IsEmptyBatch(items, count)) return ScannerRules::kScanNothingToDo;
    // An instance whose scanner is not initialised holds no library reference: it asks no service.
    if (!m_owner->IsReady()) return ScanWithoutServices(items, count);
    // Declared outside the try block so that the count survives an exception: if the hash batch
    // reported an item and the rule batch then throws, the final answer still counts that item.
    uint32_t reportCount = 0;
    try {
        CPLXLoader* loader = CPLXLoader::GetInstance();
        Base::CSmartPtr<IASBundleArray> hashArray;
        Base::CSmartPtr<IASBundleArray> ruleArray;
        for (int i = 0; i < count; ++i) {
            IZvScanItem* item = items[i];
            if (item == nullptr) {
                ZV_LOG_ERROR << L"[CloudEngine] 获取scanitem扫描时内容为空，该项内容将不参与云查" << std::endl;
                continue;
            }
            Base::CSmartPtr<IASBundle> query;
            bool toRuleQuery = false;
            const HRESULT built = BuildQueryBundle(item, query, toRuleQuery);
            if (FAILED(built) || item->IsSkipped() == 1) {
                SetNotQueried(item);
                continue;
            }
            // A reference, so the array made below lands in hashArray or ruleArray itself. Each
            // array is made when its first item arrives; a batch of hash items alone never makes a
            // rule array.
            Base::CSmartPtr<IASBundleArray>& array = toRuleQuery ? ruleArray : hashArray;
            if (!array) {
                HRESULT hr = loader->CreateBundleArray(&array);
                if (SUCCEEDED(hr) && !array) hr = E_ZV_FAIL;
                if (FAILED(hr)) {
                    // Left empty, so that the next item of this kind tries to make the array
                    // again.
                    array = nullptr;
                    ZV_LOG_ERROR << L"[CloudEngine] 创建CreateBundleArray失败，当前scanitem将不参与扫描" << hr
                                 << std::endl;
                    continue;
                }
            }
            if (FAILED(array->Add(query.Get()))) {
                SetNotQueried(item);
                continue;
            }
            // Links the answer to its item, since items left out shift the positions: if item 0 is
            // null, item 1 sits at position 0 of its array but carries index 1.
            query->SetInt32("scan_item_index", i);
        }
        // An array can exist and still be empty when each Add failed, hence the count test. The
        // hash batch runs before the rule batch, and both add to the same report count.
        if (hashArray && hashArray->GetCount() > 0) RunBatchQuery(items, count, hashArray.Get(), false, reportCount);
        if (ruleArray && ruleArray->GetCount() > 0) RunBatchQuery(items, count, ruleArray.Get(), true, reportCount);
        return ScannerRules::ScanAnswer(reportCount != 0);
    } catch (const std::exception& e) {
        LogScanAbandoned(e.what());
    } catch (...) {
        LogScanAbandoned("未知异常");
    }
    // The batch ends as one whose queries failed: the items not reached keep
    // no verdict, and the answer is never that of an empty batch.
    return ScannerRules::ScanAnswer(reportCount != 0);
}

HRESULT CPLXScanInstance::RunBatchQuery(IZvScanItem** items, int count, IASBundleArray* array, bool isRuleQuery,
                                        uint32_t& reportCount) {
    const uint32_t n = array->GetCount();
    if (n == 0) return S_OK;
    clock_t t0 = clock();
    bool local = false;
    HRESULT code = S_OK;
    if (isRuleQuery) {
        code = CPLXLoader::GetInstance()->QueryRuleBatch(array);
        const int64_t ticks = static_cast<int64_t>(clock() - t0);
        // Running totals of this instance for the log. They cover the network rule query, failed
        // calls included, and not the local fallback. The unit is clock() ticks, so seconds need a
        // division by CLOCKS_PER_SEC.
        m_ruleQueryTicks += ticks;
        m_ruleQueryFiles += n;
        ZV_LOG_DEBUG << L"[CloudEngine] 云规则查询完成，查询数量 = " << n << L", 用时 = " << ticks
                     << L", zor.error = 0x" << Logger::Hex(code) << L" 累计耗时=" << m_ruleQueryTicks << L" 累计文件="
                     << m_ruleQueryFiles << std::endl;
        // Only rule queries have a fallback. The local rules work on the same array, the clock
        // starts anew so that their time is logged apart, and the returned code becomes theirs.
        // The flag tells HandleQueryResult where the answer came from.
        if (FAILED(code)) {
            t0 = clock();
            local = true;
            code = CLocalRuleLoader::GetInstance()->MatchBatch(array);
            ZV_LOG_DEBUG << L"[CloudEngine] 网络云规则查询失败，转本地云规则查询完成，查询数量 = " << n << L", 用时 = "
                         << static_cast<int64_t>(clock() - t0) << L", zor.error = 0x" << Logger::Hex(code) << std::endl;
        }
    } else {
        code = CPLXLoader::GetInstance()->QueryHashBatch(array);
        ZV_LOG_DEBUG << L"[CloudEngine] md5查询完成，查询数量 = " << n << L", 用时 = "
                     << static_cast<int64_t>(clock() - t0) << L", zor.error = 0x" << Logger::Hex(code) << std::endl;
    }
    // Runs even when the query failed, so each item whose index can be read back still gets to
    // HandleQueryResult.
    for (uint32_t k = 0; k < n; ++k) {
        IASBundle* answer = array->GetItem(k);
        if (answer == nullptr) continue;
        int32_t index = -1;
        if (answer->GetInt32("scan_item_index", &index) != S_OK) continue;
        // The index comes back out of a bundle that went through a query, so it is checked against
        // the batch before it is used. An answer that fits no item is passed over.
        if (index < 0 || index >= count || items[index] == nullptr) continue;
        bool reported = false;
        HandleQueryResult(items[index], answer, isRuleQuery, local, reported);
        if (reported) ++reportCount;
    }
    return code;
}
