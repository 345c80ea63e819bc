// The engine scanner's scan worker: options, PreScan, Scan, the request builders and the high-threat rule.
// Handle and the sub-stream batches are in YAKBatchHandle.cpp.
#include "YAKScanInstance.h"

#include "IASBundle.h"
#include "IAVUtils.h"
#include "IYAKEngine.h"
#include "IZvFileContent.h"
#include "IZvScanItem.h"
#include "enginescan/CallBack.h"
#include "enginescan/YAKLoader.h"
#include "enginescan/YAKScanner.h"
#include "foundation/Logging.h"
#include "foundation/ModuleServices.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZvText.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"
#include "scandata/ScanItemKeys.h"
#include "scandata/ScannerRules.h"

namespace {

// The handling type that ScanOne gives to threat types 2 and 3; other types get kFixOptDisk. The
// choice also decides the risk order and risk class.
constexpr int32_t kFixOptEngine = 0x100;
constexpr int32_t kFixOptDisk = 0x2000;
// Written as owner_type into the rule's bundle when the scan result lists mail parts.
constexpr int32_t kOwnerTypeMail = 31;

using BundlePtr = Base::CSmartPtr<IASBundle>;

// Attach takes over the reference that GetFileInfo hands out, so it is released with the returned
// pointer. The result is empty when the call gives anything but S_OK or no bundle, and callers
// must allow for that.
BundlePtr FileInfoOf(IZvScanItem* item) {
    BundlePtr bundle;
    IASBundle* raw = nullptr;
    if (item->GetFileInfo(&raw) == S_OK && raw != nullptr) bundle.Attach(raw);
    return bundle;
}

// Hands the new bundle's single reference to the smart pointer. An empty result means creation
// failed; each caller tests it before writing.
BundlePtr NewBundle() {
    BundlePtr bundle;
    IASBundle* raw = nullptr;
    if (SUCCEEDED(CreateBundle(&raw)) && raw != nullptr) bundle.Attach(raw);
    return bundle;
}

// Decimal wide text kept in the low 32 bits; false leaves *out as it was.
bool ReadDecimalOption(const void* value, uint32_t* out) {
    uint64_t number = 0;
    if (!TryWStrToUInt64(static_cast<const wchar_t*>(value), &number)) return false;
    *out = static_cast<uint32_t>(number);
    return true;
}

}  // namespace

HRESULT CYAKScanInstance::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    // Both ids lead to the same interface pointer. AddRef gives the caller a reference of its own
    // to release.
    if (IsEqualGUID(*iid, IID_IZvScanInstance) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IZvScanInstance*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// dynamic_cast yields null both for a null argument and for a scan instance of another class, so
// either case returns no owner.
CYAKScanner* CYAKScanInstance::OwnerOf(IZvScanInstance* instance) {
    auto* own = dynamic_cast<CYAKScanInstance*>(instance);
    return own != nullptr ? own->m_owner : nullptr;
}

// ---- options

HRESULT CYAKScanInstance::SetOption(const wchar_t* key, void* value) {
    if (key == nullptr || value == nullptr) return E_INVALIDARG;
    try {
        if (CompareWStrI(key, L"ZvControlState") == 0) {
            m_controlState = *static_cast<const std::shared_ptr<ZvMainEngineKey::_ZvControlState>*>(value);
            return S_OK;
        }
        if (CompareWStrI(key, L"ZvControlHandleState") == 0) {
            m_handleState = *static_cast<const std::shared_ptr<int>*>(value);
            return S_OK;
        }
        if (CompareWStrI(key, L"ZvSetFileTypeJudgePtr") == 0) {
            m_fileTypeJudge = *static_cast<const std::shared_ptr<FileTypeJudge>*>(value);
            return S_OK;
        }
        struct WordOption {
            const wchar_t* key;
            uint32_t* word;
        };
        const WordOption words[] = {
            {L"ZvIsGetPackageLevels", &m_packageLevels},
            {L"ZvSetPackageContinue", &m_packageContinue},
            {L"ZvPackageScanWithHandle", &m_packageScanWithHandle},
            {L"ZvSetOnlyRepair", &m_onlyRepair},
            {L"ZvSetHandlleByPath", &m_handleByPath},
        };
        for (const WordOption& word : words) {
            if (CompareWStrI(key, word.key) == 0) return ReadDecimalOption(value, word.word) ? S_OK : E_INVALIDARG;
        }
        // The loader is shared: an instance kept across its scanner's Uninitialize holds no library
        // reference, and the lifecycle lock keeps another scanner's last Uninitialize from destroying
        // the loader under this call.
        Base::LifecycleLock lifecycle;
        return CYAKLoader::GetInstance()->SetConfig(key, static_cast<const wchar_t*>(value)) ? S_OK : E_NOTIMPL;
    } catch (...) {
        return E_ZV_FAIL;
    }
}

HRESULT CYAKScanInstance::PreScan(IZvScanItem* item, int* action) {
    try {
        // The decision is left to the shared scanner rules; the catch keeps exceptions from
        // crossing the interface.
        return ScannerRules::PreScanItem(item, action, 0);
    } catch (...) {
        return E_ZV_FAIL;
    }
}

// ---- request builders

const int* CYAKScanInstance::ControlWord() const { return m_controlState ? &m_controlState->state : nullptr; }

// Answers 0 when the loader has no helper object, so mail parts are then not asked for.
uint8_t CYAKScanInstance::MailPartsWanted() const {
    IAVUtils* avutils = CYAKLoader::GetInstance()->GetAVUtils();
    return avutils != nullptr && avutils->IsMailPartsWanted() ? 1 : 0;
}

namespace {

// Translates the engine's byte into a code that fits an HRESULT: nonzero becomes 0, and zero
// becomes -1, which FAILED treats as an error. ScanOne relies on this when it stores the result in
// requestResult.
int32_t Run(YAKScanRequest* request) { return CYAKLoader::GetInstance()->Dispatch(request) != 0 ? 0 : -1; }

// The host's filter asked as the scan road asks it: the extension comes from the base utility's
// extension service.
class CHostFileTypeMatcher final : public IFileTypeMatcher {
public:
    explicit CHostFileTypeMatcher(const FileTypeJudge* judge) : m_judge(judge) {}
    int Match(int fileType, const wchar_t* path) override {
        if (m_judge == nullptr || path == nullptr) return 0;
        // Without an extension service the file has no extension: only the types decide.
        const wchar_t* ext = CPublicHelper::Instance()->GetExtName(path);
        return m_judge->MatchExtension(fileType, ext != nullptr ? ext : L"");
    }

private:
    const FileTypeJudge* m_judge;
};

}  // namespace

int32_t CYAKScanInstance::ScanFile(const wchar_t* path, uint8_t handle, ScanResult* result) {
    COCallBack callback(result, handle);
    CHostFileTypeMatcher matcher(m_fileTypeJudge.get());
    CThreatTypeFilterOf<CYAKScanner> threats(m_owner);
    callback.SetControlState(ControlWord());
    callback.SetThreatTypeFilter(&threats);
    callback.SetMemoryStreamLimit(m_owner != nullptr ? m_owner->GetPackExtractMaxFileSize() : 0);
    callback.SetPackageLevels(m_packageLevels);
    callback.SetFileTypeFilter(m_fileTypeJudge ? &matcher : nullptr);
    callback.SetPackageContinue(m_packageContinue);
    callback.SetPackageScanWithHandle(m_packageScanWithHandle);
    callback.SetOnlyRepair(m_onlyRepair);
    callback.SetHandleByPath(m_handleByPath);
    callback.SetMailPartsFlag(MailPartsWanted() != 0);
    YAKScanRequest request;
    request.kind = YAK_REQ_FILE;
    request.path = path;
    request.streamMode = handle == 0 ? 1 : 0;
    request.callback = &callback;
    Base::scoped_locker<Base::empty_locker> guard(*this);
    return Run(&request);
}

int32_t CYAKScanInstance::ScanMemory(void* context, const void* buffer, uint64_t size, uint8_t handle,
                                     ScanResult* result) {
    COCallBack callback(result, handle);
    CHostFileTypeMatcher matcher(m_fileTypeJudge.get());
    CThreatTypeFilterOf<CYAKScanner> threats(m_owner);
    callback.SetControlState(ControlWord());
    callback.SetThreatTypeFilter(&threats);
    callback.SetMemoryStreamLimit(m_owner != nullptr ? m_owner->GetPackExtractMaxFileSize() : 0);
    callback.SetPackageLevels(m_packageLevels);
    callback.SetFileTypeFilter(m_fileTypeJudge ? &matcher : nullptr);
    callback.SetPackageContinue(m_packageContinue);
    YAKScanRequest request;
    request.kind = YAK_REQ_MEMORY;
    request.memoryContext = context;
    request.memoryBuffer = buffer;
    request.memorySize = size;
    request.callback = &callback;
    return Run(&request);
}

int32_t CYAKScanInstance::ScanStream(ITStream* stream, uint8_t handle, ScanResult* result) {
    COCallBack callback(result, handle);
    CThreatTypeFilterOf<CYAKScanner> threats(m_owner);
    callback.SetControlState(ControlWord());
    callback.SetThreatTypeFilter(&threats);
    YAKScanRequest request;
    request.kind = YAK_REQ_STREAM;
    request.stream = stream;
    request.callback = &callback;
    return Run(&request);
}

// Scans a stream whose file type the host already knows. The loader needs the second engine
// interface for this and answers 0 without it, which arrives here as -1.
int32_t CYAKScanInstance::ScanTyped(ITStream* stream, uint32_t fileType, ScanResult* result) {
    COCallBack callback(result, 0);
    callback.SetControlState(ControlWord());
    YAKScanRequest request;
    request.kind = YAK_REQ_TYPED;
    request.stream = stream;
    request.fileType = fileType;
    request.callback = &callback;
    return Run(&request);
}

int32_t CYAKScanInstance::ScanProcess(ITStream* stream, bool moduleMode, ScanResult* result) {
    COCallBack callback(result, 0);
    CThreatTypeFilterOf<CYAKScanner> threats(m_owner);
    callback.SetControlState(ControlWord());
    callback.SetThreatTypeFilter(&threats);
    YAKScanRequest request;
    request.kind = moduleMode ? YAK_REQ_PROCESS_MODULES : YAK_REQ_PROCESS;
    request.stream = stream;
    request.callback = &callback;
    return Run(&request);
}

int32_t CYAKScanInstance::ScanPackBatch(const std::wstring& containerPath, SubStreamTargetMap* targets) {
    if (targets == nullptr) return -1;
    COCallBack callback(*targets);
    callback.SetControlState(ControlWord());
    callback.SetHandleState(m_handleState.get());
    callback.SetMailPartsFlag(MailPartsWanted() != 0);
    callback.SetMaxKeepSize(CYAKLoader::GetInstance()->GetMaxPackageSize());
    YAKScanRequest request;
    request.kind = YAK_REQ_FILE;
    request.path = containerPath.c_str();
    request.streamMode = 0;
    request.callback = &callback;
    Base::scoped_locker<Base::empty_locker> guard(*this);
    return Run(&request);
}

// ---- the high-threat rule

void CYAKScanInstance::RunHighThreatRule(IZvScanItem* item, ScanResult& result, bool streamTarget,
                                         const wchar_t* path) {
    // Starts the rule with what the engine has found so far, so that it can build on that verdict.
    // For streams path is null, and the item is then the source of a path for the log.
    HighThreatRuleInput input;
    input.isStream = streamTarget ? 1 : 0;
    input.detected = result.found;
    input.identify = result.bit31;
    input.bit30 = result.bit30;
    input.ruleNumber = static_cast<int32_t>(result.ruleHint);
    input.threatType = result.threatType;
    input.item = item;
    input.path = path;

    IAVUtils* avutils = CYAKLoader::GetInstance()->GetAVUtils();
    // Without the helper object the engine's result stands unchanged.
    if (avutils == nullptr) return;
    IASBundle* raw = nullptr;
    // A refused start may still hand over a bundle, which has to be released here because nothing
    // owns it yet.
    if (!avutils->BeginHighThreatRule(&raw, &input)) {
        if (raw != nullptr) raw->Release();
        return;
    }
    BundlePtr bundle;
    bundle.Attach(raw);
    // The file type is added for path targets; a stream target goes to the rule without it.
    if (!streamTarget && bundle) bundle->SetInt32(ScanItemKey::kFileType, result.fileType);
    input.bundle = bundle.Get();
    // The first evaluation covers the item as a whole, before owner_type and any mail part facts
    // are in the bundle.
    avutils->EvaluateHighThreatRule(&input);
    if (!result.mailParts.empty() && bundle) bundle->SetInt32("owner_type", kOwnerTypeMail);

    // Each evaluation works on the same input and may overwrite its flags, so the hits are
    // gathered separately. With 0 for the item, 1 for the first part and 0 for the second, the
    // gathered value is 1, although input.detected ends at 0.
    uint8_t detected = input.detected;
    uint8_t identify = input.identify;
    for (const EMailSubStreamInfo& part : result.mailParts) {
        // Both names are written for every part, empty when it has none, so no name stays from the last.
        AddMailPartFacts(bundle.Get(), part);
        avutils->EvaluateHighThreatRule(&input);
        detected |= input.detected;
        identify |= input.identify;
    }
    // Puts the gathered flags back, as the log and IdentifyHighThreat below read them from input.
    input.detected = detected;
    input.identify = identify;

    // The rule can add a detection but cannot take away one that the engine made.
    result.found |= input.detected;
    // The rule's name is a fallback: a name from the engine is kept.
    if (result.found != 0 && result.virusName.empty()) {
        result.virusName = ReadBundleWString(bundle.Get(), "threatresult_virusname", L"");
    }
    if (input.ruleNumber > 0) {
        // Stream targets come without a path, so the log falls back to the path stored with the
        // item.
        const std::wstring where = path != nullptr ? std::wstring(path) : GetItemFilePath(item);
        ZV_LOG_DEBUG << L"文件[" << where << L"]命中规则[" << input.ruleNumber << L"],是否检出["
                     << (input.detected != 0 ? L"true" : L"false") << L"],是否鉴定["
                     << (input.identify != 0 ? L"true" : L"false") << L"]";
    }
    // input still refers to the bundle, so the smart pointer must not be released before this
    // call.
    if (input.identify != 0) avutils->IdentifyHighThreat(&input);
}

// ---- Scan

CYAKScanInstance::FileClass CYAKScanInstance::GetFileClass(IZvScanItem* item) {
    // Without file information the default value is returned. A typed item lacking a file type
    // gets -1, which ScanOne casts to an unsigned number.
    FileClass fileClass;
    BundlePtr info = FileInfoOf(item);
    if (!info) return fileClass;
    fileClass.typed = ReadBundleInt32(info.Get(), ScanItemKey::kFileClass, 0) == 1;
    if (fileClass.typed) fileClass.fileType = ReadBundleInt32(info.Get(), ScanItemKey::kFileType, -1);
    return fileClass;
}

HRESULT CYAKScanInstance::MemoryTarget(IZvFileContent* content, void** buffer, uint64_t* size) {
    *buffer = nullptr;
    *size = 0;
    const HRESULT hr = content->GetMemory(buffer);
    if (FAILED(hr)) return hr;
    const int32_t length = content->GetMemorySize();
    // A negative length must be stopped before the cast, where -1 would turn into
    // 18446744073709551615. A null buffer is accepted together with length 0, as an empty target.
    if (length < 0 || (*buffer == nullptr && length != 0)) return E_ZV_FAIL;
    *size = static_cast<uint64_t>(length);
    return hr;
}

std::wstring CYAKScanInstance::GetItemFilePath(IZvScanItem* item) {
    // A null item gives an empty string, which is also the default passed to the reader for a path
    // that is not recorded.
    if (item == nullptr) return std::wstring();
    BundlePtr info = FileInfoOf(item);
    return ReadBundleWString(info.Get(), ScanItemKey::kFilePath, L"");
}

namespace {

// Scan's answer for a batch in which at least one item was not scanned in full: not a scan outcome (0, 1
// or 2), so that no host takes the batch for scanned clean. The items that were scanned carry their
// "scanned" state (SetScanState(2)); those that were not carry none, and each is named in the log.
constexpr int kScanItemsNotScanned = E_ZV_FAIL;

void LogNotScanned(IZvScanItem* item) {
    ZV_LOG_ERROR << L"YAK引擎扫描失败, 该项未扫描完全 [" << CYAKScanInstance::GetItemFilePath(item) << L"]";
}

}  // namespace

bool CYAKScanInstance::OwnerReady(IZvScanItem** items, int count, const wchar_t* what) const {
    if (m_owner != nullptr && m_owner->IsInitialized()) return true;
    for (int i = 0; i < count && items[i] != nullptr; ++i) {
        ZV_LOG_ERROR << L"YAK扫描器未初始化, " << what << L" [" << GetItemFilePath(items[i]) << L"]";
    }
    return false;
}

bool CYAKScanInstance::ItemsLeftAfterNull(IZvScanItem** items, int at, int count, const wchar_t* head,
                                          const wchar_t* tail) {
    int left = 0;
    for (int later = at + 1; later < count; ++later) left += items[later] != nullptr ? 1 : 0;
    if (left == 0) return false;
    ZV_LOG_ERROR << head << left << tail;
    return true;
}

int CYAKScanInstance::Scan(IZvScanItem** items, int count) {
    if (items == nullptr || count <= 0) return 0;
    int reported = 0;
    bool notScanned = false;
    try {
        // An instance whose scanner is not initialised has no engine to ask: every item is answered as
        // not scanned, the engine untouched.
        if (!OwnerReady(items, count, L"该项未被扫描")) return kScanItemsNotScanned;
        for (int i = 0; i < count; ++i) {
            IZvScanItem* item = items[i];
            if (item == nullptr) {
                // The batch ends here; the items after it are not looked at, and not scanned.
                if (ItemsLeftAfterNull(items, i, count, L"YAK扫描项为空, 其后 ", L" 项未被扫描")) notScanned = true;
                break;
            }
            bool unscanned = false;
            try {
                if (ScanOne(item, &unscanned)) ++reported;
            } catch (...) {
                unscanned = true;
            }
            if (unscanned) {
                LogNotScanned(item);
                notScanned = true;
            }
        }
    } catch (...) {
        // Nothing more is scanned.
        notScanned = true;
    }
    if (notScanned) return kScanItemsNotScanned;
    return reported > 0 ? 2 : 1;
}

// True when the item received a detection bundle. *unscanned is set when the engine did not scan the item
// in full: no content to scan, a target the engine could not open, a request it refused or could not
// finish. Such an item gets no "scanned" state and no all-zero result; what the engine found before it
// stopped is still handed over.
bool CYAKScanInstance::ScanOne(IZvScanItem* item, bool* unscanned) {
    const FileClass fileClass = GetFileClass(item);
    IZvFileContent* rawContent = nullptr;
    HRESULT requestResult = item->GetContent(&rawContent);
    // A host that answers success without a content has given nothing to scan: the item fails.
    if (FAILED(requestResult) || rawContent == nullptr) {
        *unscanned = true;
        return false;
    }
    Base::CSmartPtr<IZvFileContent> content;
    content.Attach(rawContent);
    if (item->IsSkipped() == 1) return false;

    ScanResult record;
    ResetResult(record);
    {
        BundlePtr info = FileInfoOf(item);
        record.packageClass = static_cast<uint32_t>(ReadBundleInt32(info.Get(), ScanItemKey::kFileClassSdk, 0));
    }

    switch (content->GetKind()) {
        case ZV_CONTENT_PATH: {
            const wchar_t* path = nullptr;
            requestResult = content->GetFilePath(&path, 1);
            if (SUCCEEDED(requestResult) && path == nullptr) requestResult = E_ZV_FAIL;
            if (FAILED(requestResult)) break;
            if (fileClass.typed) {
                Base::scoped_locker<Base::empty_locker> guard(*this);
                std::shared_ptr<ITStream> stream = CYAKLoader::StreamByFile(path, true);
                requestResult = stream ? ScanTyped(stream.get(), static_cast<uint32_t>(fileClass.fileType), &record)
                                       : E_ZV_FAIL;
            } else {
                requestResult = ScanFile(path, 0, &record);
                RunHighThreatRule(item, record, false, path);
            }
            break;
        }
        case ZV_CONTENT_MEMORY: {
            void* buffer = nullptr;
            uint64_t size = 0;
            requestResult = MemoryTarget(content.Get(), &buffer, &size);
            if (FAILED(requestResult)) break;
            requestResult = ScanMemory(nullptr, buffer, size, 0, &record);
            break;
        }
        case ZV_CONTENT_STREAM: {
            BundlePtr info = FileInfoOf(item);
            const int32_t processMem = ReadBundleInt32(info.Get(), ScanItemKey::kScanProcessMem, 0);
            ITStream* rawStream = nullptr;
            requestResult = content->GetStream(&rawStream);
            if (SUCCEEDED(requestResult) && rawStream == nullptr) requestResult = E_ZV_FAIL;
            if (FAILED(requestResult)) break;
            CTStreamHolder stream(rawStream);
            rawStream->Release();  // the holder keeps its own reference
            if (fileClass.typed) {
                requestResult = ScanTyped(stream.Get(), static_cast<uint32_t>(fileClass.fileType), &record);
            } else if (processMem != 0) {
                const bool moduleMode = ReadBundleInt32(info.Get(), ScanItemKey::kProcessMemModule, 1) == 1;
                requestResult = ScanProcess(stream.Get(), moduleMode, &record);
            } else {
                requestResult = ScanStream(stream.Get(), 0, &record);
            }
            RunHighThreatRule(item, record, true, nullptr);
            break;
        }
        default:
            // A kind of target the engine cannot be given.
            requestResult = E_ZV_FAIL;
            break;
    }
    if (FAILED(requestResult)) {
        *unscanned = true;
        if (record.found == 0) return false;
    }
    const bool counts = Counts(record.found, record.threatType);
    const int32_t scannerId = m_owner != nullptr ? m_owner->GetScannerId() : 2;
    // The detection's bundle is made, and given what names the detection, before the item is marked
    // scanned: a detection that cannot be handed to the host leaves the item not scanned in full, never
    // scanned clean.
    BundlePtr bundle;
    if (counts) {
        bundle = NewBundle();
        if (!bundle) {
            ZV_LOG_ERROR << L"YAK 检测结果Bundle创建失败, 结果丢失 VirusName->[" << record.virusName << L"]";
            *unscanned = true;
            return false;
        }
        if (FAILED(bundle->SetInt32(ScanItemKey::kScannerId, scannerId)) ||
            FAILED(bundle->SetWString(ScanItemKey::kVirusName, record.virusName.c_str()))) {
            // Without its name the host takes the result for a clean one.
            ZV_LOG_ERROR << L"YAK 检测结果写入失败, 结果不完整 VirusName->[" << record.virusName << L"]";
            *unscanned = true;
            return false;
        }
    }
    if (!*unscanned) item->SetScanState(2);

    BundlePtr info;
    bool packExtract = false;
    // Read only where a result bundle is written: a clean file that gets none needs neither.
    auto readPackExtract = [&] {
        info = FileInfoOf(item);
        packExtract = ReadBundleInt32(info.Get(), ScanItemKey::kFileIsPackExtract, 0) != 0;
    };
    if (!counts) {
        if (!*unscanned && m_owner != nullptr && m_owner->NeedWriteSafeResult() && record.packageClass == 1) {
            readPackExtract();
            WriteSafeResult(item, record, packExtract);
        }
        return false;
    }
    readPackExtract();

    const int32_t fixopt = (record.threatType == 2 || record.threatType == 3) ? kFixOptEngine : kFixOptDisk;
    const bool disk = (fixopt & kFixOptDisk) != 0;
    ZV_LOG_DEBUG << L"YAK FindVirus->[" << record.virusName << L"],ThreatType->[" << record.threatType
                 << L"],fixopttype=" << fixopt;
    ReportSubStreamViruses(item, record);

    bundle->SetInt32(ScanItemKey::kFixOptType, fixopt);
    bundle->SetInt32(ScanItemKey::kRiskOrder, disk ? 90 : 100);
    bundle->SetInt32(ScanItemKey::kRiskClass, disk ? 2 : 1);
    bundle->SetInt32(ScanItemKey::kThreatVirus, record.threatType == 1 ? 1 : 0);
    bundle->SetInt32(ScanItemKey::kFileType, record.fileType);
    bundle->SetInt32(ScanItemKey::kIsPackWithPass, record.password);
    bundle->SetInt32(ScanItemKey::kPackLevels, static_cast<int32_t>(record.packageLevels));
    if (packExtract || fixopt == kFixOptDisk) bundle->SetWString(ScanItemKey::kHandleItem, L"diskfile");
    if (info && record.innerPath != ReadBundleWString(info.Get(), ScanItemKey::kFileSubPath, L"")) {
        info->SetWString(ScanItemKey::kFileInnerPath, record.innerPath.c_str());
    }
    item->AddScanResult(static_cast<uint32_t>(scannerId), bundle.Get());
    item->SetThreatResult(bundle.Get());
    return true;
}

bool CYAKScanInstance::Counts(uint8_t found, uint32_t threatType) const {
    return found != 0 && !(m_owner != nullptr && m_owner->IsThreatTypeFiltered(threatType));
}

// Writes the same keys as a detection, but with an empty name and zeros for fix type, risk and
// virus, so the host sees a scanned item without a threat. File type, password mark and package
// levels still come from the scan.
void CYAKScanInstance::WriteSafeResult(IZvScanItem* item, const ScanResult& record, bool packExtract) {
    BundlePtr bundle = NewBundle();
    // If no bundle can be made, the item simply gets no result.
    if (!bundle) return;
    const int32_t scannerId = m_owner != nullptr ? m_owner->GetScannerId() : 2;
    if (packExtract) bundle->SetWString(ScanItemKey::kHandleItem, L"diskfile");
    bundle->SetInt32(ScanItemKey::kScannerId, scannerId);
    bundle->SetWString(ScanItemKey::kVirusName, L"");
    bundle->SetInt32(ScanItemKey::kFixOptType, 0);
    bundle->SetInt32(ScanItemKey::kRiskOrder, 0);
    bundle->SetInt32(ScanItemKey::kRiskClass, 0);
    bundle->SetInt32(ScanItemKey::kThreatVirus, 0);
    bundle->SetInt32(ScanItemKey::kFileType, record.fileType);
    bundle->SetInt32(ScanItemKey::kIsPackWithPass, record.password);
    bundle->SetInt32(ScanItemKey::kPackLevels, static_cast<int32_t>(record.packageLevels));
    item->AddScanResult(static_cast<uint32_t>(scannerId), bundle.Get());
    item->SetThreatResult(bundle.Get());
}

void CYAKScanInstance::ReportSubStreamViruses(IZvScanItem* item, const ScanResult& record) {
    if (m_packageContinue == 0 || record.packageClass != 1 || record.subStreams.empty()) return;
    const int32_t scannerId = m_owner != nullptr ? m_owner->GetScannerId() : 2;
    for (const auto& entry : record.subStreams) {
        const SubStreamVirusRecord& sub = entry.second;
        // A member whose detection does not count (a rule hint, a dropped threat type) is no detection.
        if (!Counts(sub)) continue;
        BundlePtr bundle = NewBundle();
        if (!bundle) continue;
        bundle->SetInt32(ScanItemKey::kScannerId, scannerId);
        bundle->SetWString(ScanItemKey::kVirusName, sub.virusName.c_str());
        bundle->SetInt32(ScanItemKey::kThreatVirus, sub.threatType == 1 ? 1 : 0);
        bundle->SetInt32(ScanItemKey::kYakVirusId, static_cast<int32_t>(sub.threatId));
        bundle->SetInt32(ScanItemKey::kYakThreatType, static_cast<int32_t>(sub.threatType));
        bundle->SetWString(ScanItemKey::kFileName, sub.path.c_str());
        bundle->SetInt32(ScanItemKey::kIsSubStreamVirus, 1);
        bundle->SetInt32(ScanItemKey::kSubStreamHandleRet, sub.handleResult);
        item->AddScanResult(static_cast<uint32_t>(scannerId), bundle.Get());
    }
}
