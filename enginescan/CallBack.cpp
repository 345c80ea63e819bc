/*
 * Receives the unpacking engine's callbacks and steers the engine through the codes it returns. In
 * single-file mode the callbacks fill one ScanResult with the file's type, threats, outcome and,
 * for packages, a record per infected member. In batch mode they walk a package in search of known
 * target sub-streams, keep a copy of each before it is handled, and record the outcome in that
 * target's own result. Detections and outcomes arrive in separate calls, so a queue of keys links
 * a member's record to the outcome that follows. Exceptions are caught inside the callbacks and do
 * not reach the engine.
 */
#include "enginescan/CallBack.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "IASBundle.h"
#include "IZvScanItem.h"
#include "foundation/Logging.h"
#include "foundation/ZvText.h"
#include "scandata/MemoryStream2.h"
#include "scandata/ScanItemKeys.h"

namespace {

constexpr int32_t kFileTypePe = 3;
constexpr int32_t kFileTypeMail = 31;
constexpr int32_t kFileTypeEmbedded = 77;
constexpr uint32_t kPartKindAttachment = 14;
// The value by which either host word, m_handleState or m_controlState, asks for a stop.
constexpr int kHostWordStop = 2;

// A name the engine gives: UTF-8, else code page 936; '/' becomes '\'.
std::wstring ReadObjectName(const char* name) {
    if (name == nullptr) return std::wstring();
    std::wstring wide = Utf8ToWide(name);
    // An empty result is taken as failed UTF-8 decoding, which is why code page 936 is tried only
    // then.
    if (wide.empty()) wide = GbkToWide(name);
    // Batch target names are looked up and prefix-tested with '\', so names must use that
    // separator before they are compared.
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide;
}

// Threat and part names: the library's own UTF-8 decoding.
std::wstring ReadUtf8Text(const char* text) {
    std::wstring wide;
    if (text == nullptr) return wide;
    // The decoder takes a 32-bit length, so a longer text is cut at INT32_MAX instead of wrapping
    // to a negative count.
    DecodeUtf8ToWString(reinterpret_cast<const uint8_t*>(text),
                        static_cast<int32_t>(MinSize(std::strlen(text), INT32_MAX)), &wide);
    return wide;
}

// Unlike ReadObjectName, this neither tries code page 936 nor changes the separators.
std::wstring StreamPath(ITStream* stream) {
    if (stream == nullptr) return std::wstring();
    return Utf8ToWide(stream->GetPath());
}

// False covers both a null stream and a property the stream does not have. The value is cleared
// before the call, so no content of an earlier read survives.
bool ReadProperty(ITStream* stream, uint32_t id, tagST_PROPVARIANT* value) {
    if (stream == nullptr) return false;
    *value = tagST_PROPVARIANT{};
    return stream->GetProperty(static_cast<tagE_PROPERTY>(id), value);
}

// The file type the engine attached to the stream's object; -1 when there is none.
int32_t StreamFileType(ITStream* stream) {
    tagST_PROPVARIANT value;
    return ReadProperty(stream, YAK_PROP_FILETYPE, &value) ? value.i32 : -1;
}

// One step up a sub-file's parent chain.
enum class ParentStep { kTop, kUp, kFailed };

// kTop means there is no parent property, the normal end of a walk. kFailed means a parent is
// announced but its stream cannot be had, so the place of the stream is unknown. The parent is
// stored only with kUp.
ParentStep ParentOf(ITStream* stream, bool touch, CTStreamHolder* parentStream) {
    tagST_PROPVARIANT value;
    if (!ReadProperty(stream, YAK_PROP_PARENT, &value)) return ParentStep::kTop;
    auto* parent = static_cast<IYAKParentObject*>(value.ptr);
    if (parent == nullptr) return ParentStep::kFailed;
    if (touch) parent->Touch();
    ITStream* up = nullptr;
    const uint8_t ok = parent->GetParentStream(&up);
    if (ok != 1 || up == nullptr) {
        // A stream handed out together with a failure code still holds a reference that must be
        // given back.
        if (up != nullptr) up->Release();
        return ParentStep::kFailed;
    }
    *parentStream = up;  // the holder adds its own reference
    up->Release();
    return ParentStep::kUp;
}

// The engine's QueryInterface returns 0 for failure, the reverse of COM's S_OK. The pointer
// returned carries a reference that the caller must release.
template <class T>
T* QueryInfo(IYAKInfoObject* info, const GUID& iid) {
    void* out = nullptr;
    if (info->QueryInterface(iid, &out) == 0 || out == nullptr) return nullptr;
    return static_cast<T*>(out);
}

}  // namespace

// Single-file mode. The handle flag decides whether VirusFound asks the engine to handle a threat
// or only records it.
COCallBack::COCallBack(ScanResult* result, uint8_t handle) : m_result(result), m_handle(handle) {}

// Batch mode. No overall result is given here; each target brings its own, and m_currentResult
// points to it while the walk is inside that target.
COCallBack::COCallBack(const SubStreamTargetMap& targets) : m_targets(targets), m_batch(1) {}

COCallBack::~COCallBack() = default;

// The atomic acquire load lets the host change the word from another thread during a scan. A null
// pointer means the host gave no word, which reads as "no stop".
bool COCallBack::HostWordIs(const int* word, int value) const {
    return word != nullptr && __atomic_load_n(word, __ATOMIC_ACQUIRE) == value;
}

// ---- ICallBack

int32_t COCallBack::OnFileName(const char* name, int32_t fileType, void*, ITStream* stream) {
    try {
        if (m_batch != 0 || m_result == nullptr) return YAK_CB_CONTINUE;
        m_result->fileType = fileType;
        m_result->stream = stream;
        m_result->fileName = ReadObjectName(name);
        // Only this match sets packageClass here. The value 1 marks a package, and the level
        // counting and sub-stream records depend on it.
        if (m_handleByPath != 0 && m_filter != nullptr) {
            m_result->packageClass = static_cast<uint32_t>(m_filter->Match(fileType, m_result->fileName.c_str()));
        }
        return YAK_CB_CONTINUE;
    } catch (...) {
        return YAK_CB_STOP;
    }
}

int32_t COCallBack::OnEnterSubFile(const char* name, const char* partName, int32_t fileType, void*, ITStream* stream,
                                   const YAKSubFileInfo* info) {
    try {
        // Outside the batch walk the name serves only to count package levels.
        const bool nameUsed =
            m_batch != 0 || (m_packageLevels == 1 && m_result != nullptr && m_result->packageClass == 1);
        return EnterSubFile(nameUsed ? ReadObjectName(name) : std::wstring(), partName, fileType, stream, info);
    } catch (...) {
        return YAK_CB_STOP;
    }
}

int32_t COCallBack::EnterSubFile(const std::wstring& name, const char* partName, int32_t fileType, ITStream* stream,
                                 const YAKSubFileInfo* info) {
    // Done before the stop checks, so the deepest level seen is recorded even for the member at
    // which the walk ends.
    if (m_packageLevels == 1 && m_result != nullptr && m_result->packageClass == 1) {
        m_result->packageLevels = std::max(m_result->packageLevels, CountPackLevels(stream, fileType, name));
    }
    if (HostWordIs(m_handleState, kHostWordStop)) {
        ZV_LOG_INFO << L"取消处置 需要终止解压操作";
        if (m_batch != 0) {
            // Goes through all targets, finished or not; whether a copy was kept decides which
            // code each item gets.
            for (auto& target : m_targets) {
                ReportCancelledSubStream(target.second.item, target.second.result.get(), target.first);
            }
        }
        return YAK_CB_STOP;
    }
    // Batch mode ends here in every branch, so the scan control word and the mail parts below
    // concern single-file mode only.
    if (m_batch != 0) {
        if (m_finished >= m_targets.size()) return YAK_CB_STOP;
        if (m_walkState == 0) return SeekTarget(name, stream);
        if (m_walkState == 1) return FollowTarget(name, stream);
        return YAK_CB_CONTINUE;
    }
    if (HostWordIs(m_controlState, kHostWordStop)) {
        ZV_LOG_DEBUG << L"终止扫描 需要终止解压操作";
        return YAK_CB_STOP;
    }
    // Only named attachments of a file that is itself a mail are listed; bodies and other parts
    // are passed over.
    if (m_mailParts != 0 && m_result != nullptr && m_result->fileType == kFileTypeMail && partName != nullptr &&
        info != nullptr && info->partKind == kPartKindAttachment) {
        m_result->mailParts.push_back(EMailSubStreamInfo{fileType, ReadUtf8Text(partName)});
    }
    return YAK_CB_CONTINUE;
}

void COCallBack::OnFileTypeInfo(int32_t infoKind, IYAKInfoObject* infoObject) {
    try {
        FileTypeInfo(infoKind, infoObject);
    } catch (...) {
        // Nothing more is learnt from this fact.
    }
}

// Needs a non-null m_result, which FileTypeInfo checks first. The question counts as asked even
// when the object offers no password interface, so it is not repeated for each later fact.
void COCallBack::AskPassword(IYAKInfoObject* infoObject, const GUID& iid) {
    if (auto* password = QueryInfo<IYAKPasswordInfo>(infoObject, iid)) {
        m_result->password = password->NeedsPassword();
        password->Release();
    }
    m_passwordAsked = 1;
}

void COCallBack::FileTypeInfo(int32_t infoKind, IYAKInfoObject* infoObject) {
    // Once the type is known, all later facts are dropped, the password question included.
    if (m_typeKnown != 0 || m_result == nullptr || infoObject == nullptr) return;
    // With m_firstTypeCall at 1, type 5 is asked on the first call. Types 4, 33 and 6 let that
    // call pass, and the flag is then cleared, so the second call asks. After that m_passwordAsked
    // is 1 and the block is skipped.
    if (m_passwordAsked != 1 || m_firstTypeCall != 0) {
        switch (m_result->fileType) {
            case 4:
            case 33:
                if (m_firstTypeCall != 1) AskPassword(infoObject, IID_YAKPasswordInfo4);
                break;
            case 5:
                AskPassword(infoObject, IID_YAKPasswordInfo5);
                break;
            case 6:
                if (m_firstTypeCall != 1) AskPassword(infoObject, IID_YAKPasswordInfo6);
                break;
            default:
                break;
        }
        m_firstTypeCall = 0;
    }
    if (infoKind == YAK_INFO_TYPEID) {
        if (auto* typeId = QueryInfo<IYAKFileTypeId>(infoObject, IID_YAKFileTypeId)) {
            uint32_t id = 0;
            // The offset keeps engine type ids apart from the small type numbers used elsewhere:
            // id 4 is stored as 1005 and is not mistaken for type 4.
            if (typeId->GetTypeId(&id) != 0) m_result->fileType = static_cast<int32_t>(id + 1001);
            typeId->Release();
            m_typeKnown = 1;
        }
    } else if (infoKind == YAK_INFO_TYPE77) {
        if (auto* check = QueryInfo<IYAKType77Check>(infoObject, IID_YAKType77Check)) {
            // Only a positive answer settles the type; after a negative one, later facts can still
            // decide it.
            if (check->IsType77() != 0) {
                m_result->fileType = kFileTypeEmbedded;
                m_typeKnown = 1;
            }
            check->Release();
        }
    }
}

int32_t COCallBack::OnMemoryStreamSize(int32_t, uint64_t* size) {
    try {
        // A limit of 0 means no limit, and a stream of exactly the limit size is still scanned.
        if (size == nullptr || m_memoryStreamLimit == 0 || *size <= m_memoryStreamLimit) return YAK_CB_CONTINUE;
        ZV_LOG_INFO << L"压缩包[" << (m_result != nullptr ? m_result->fileName : std::wstring()) << L"]的内存流大小["
                    << *size << L"]超过配置大小[" << m_memoryStreamLimit << L"]，跳过扫描";
        return YAK_CB_SKIP;
    } catch (...) {
        // Only the logging above can throw, and by then the size is known to be over the limit, so
        // skipping is still the right answer.
        return YAK_CB_SKIP;
    }
}

void COCallBack::OnVirusId(uint32_t virusId) {
    // Between two targets m_currentResult is null, so an id that arrives there is dropped.
    ScanResult* target = m_batch != 0 ? m_currentResult : m_result;
    if (target != nullptr) target->virusId = virusId;
}

void COCallBack::OnHandleResult(int32_t outcome) {
    try {
        if (m_batch != 0) {
            // Outside a target the current result is null: such outcomes are not ours to record.
            if (m_currentResult != nullptr) m_currentResult->handleResult = outcome;
            return;
        }
        if (m_result == nullptr) return;
        // In a package the outcome first goes to the member that waits longest in the queue. The
        // line below then overwrites the file's own outcome, which therefore holds the latest one.
        UpdateSubStreamResult(outcome);
        m_result->handleResult = outcome;
    } catch (...) {
        // The outcome stays unrecorded.
    }
}

int32_t COCallBack::OnVirusFound(ITStream* stream, uint32_t, const char* threatName, uint32_t threatId,
                                 int32_t threatInfo) {
    try {
        return VirusFound(stream, threatName, threatId, threatInfo);
    } catch (...) {
        return YAK_CB_STOP;
    }
}

// Fills m_result first, because the sub-stream records below are copied from it, and then chooses
// between handling, going on and stopping.
int32_t COCallBack::VirusFound(ITStream* stream, const char* threatName, uint32_t threatId, int32_t threatInfo) {
    const std::wstring streamPath = StreamPath(stream);
    if (m_batch != 0) {
        // Handle only inside a target that this scanner detected itself.
        return (m_keptOwn != 0 && m_walkState == 1 && m_currentResult != nullptr) ? YAK_CB_HANDLE : YAK_CB_CONTINUE;
    }
    if (m_result == nullptr) return YAK_CB_CONTINUE;
    ScanResult& r = *m_result;
    r.found = 1;
    r.threatId = threatId;
    r.threatType = static_cast<uint32_t>(threatInfo);
    // With bit 30 set, the low ten bits are the type and the next ten the rule hint. For example,
    // 0x40000C05 gives ruleHint 3 and threatType 5. Such a hit does not count as found.
    if ((static_cast<uint32_t>(threatInfo) & 0x40000000u) != 0) {
        r.bit30 = 1;
        r.ruleHint = static_cast<uint32_t>(threatInfo >> 10) & 0x3FFu;
        r.threatType = static_cast<uint32_t>(threatInfo) & 0x3FFu;
        r.found = 0;
    }
    // Bit 31 is the sign bit. It overrides bit 30, but if both are set, the ruleHint and
    // threatType split off above remain.
    if (threatInfo < 0) {
        r.bit31 = 1;
        r.bit30 = 0;
        r.found = 0;
    }
    r.virusName = ReadUtf8Text(threatName);

    if (m_handle != 0 || (m_packageScanWithHandle != 0 && r.packageClass == 1)) {
        bool embedded = false;
        RecordSubStreamVirus(stream, streamPath, &embedded);
        // In repair-only mode, types 1, 14 and 15 are still handled, and so is a threat inside an
        // executable. Other threats are left alone and recorded with outcome -4.
        if (m_onlyRepair != 0 && threatInfo != 1 && threatInfo != 14 && threatInfo != 15) {
            if (embedded) return YAK_CB_HANDLE;
            if (r.packageClass == 1) {
                // No handling is requested for this threat, so the front entry of the queue is
                // settled here instead of in OnHandleResult.
                UpdateSubStreamResult(-4);
                return m_packageContinue != 0 ? YAK_CB_CONTINUE : YAK_CB_STOP;
            }
            r.handleResult = -4;
            return YAK_CB_STOP;
        }
        return YAK_CB_HANDLE;
    }
    r.innerPath = streamPath;
    // A scan without handling stops at the first threat, unless the file is a package and the scan
    // is set to continue through it.
    return RecordSubStreamNote(stream) ? YAK_CB_CONTINUE : YAK_CB_STOP;
}

// ---- parent chains and sub-stream records

uint32_t COCallBack::CountPackLevels(ITStream* stream, int32_t fileType, const std::wstring& name) {
    // A member that is not a package counts as one level. For a package the result is one plus its
    // number of parents, so a package two steps below the top file gives 3.
    if (m_filter != nullptr && m_filter->Match(fileType, name.c_str()) != 1) return 1;
    uint32_t levels = 1;
    CTStreamHolder current(stream);
    for (uint32_t depth = 0;; ++depth) {
        if (!current) return levels;
        if (depth >= kMaxParentDepth) {
            // A deeper chain than the engine ever builds: do not follow it.
            tagST_PROPVARIANT value;
            // If the stream at the depth limit is the top one, the count is valid. Otherwise
            // UINT32_MAX is returned, as for a failed walk, and it outweighs any real count in the
            // caller's maximum.
            return ReadProperty(current.Get(), YAK_PROP_PARENT, &value) ? UINT32_MAX : levels;
        }
        CTStreamHolder parent;
        const ParentStep step = ParentOf(current.Get(), true, &parent);
        if (step == ParentStep::kTop) return levels;
        if (step == ParentStep::kFailed) return UINT32_MAX;
        StreamFileType(parent.Get());  // read as the engine expects; not used further
        current = parent;
        ++levels;
    }
}

int32_t COCallBack::GetPackageChain(ITStream* stream, CTStreamHolder* firstMember, std::wstring* chain) {
    std::vector<std::wstring> packages;  // innermost first
    CTStreamHolder current(stream);
    for (uint32_t depth = 0; current; ++depth) {
        CTStreamHolder parent;
        tagST_PROPVARIANT value;
        if (depth >= kMaxParentDepth && ReadProperty(current.Get(), YAK_PROP_PARENT, &value)) {
            chain->clear();
            return -1;
        }
        const ParentStep step = ParentOf(current.Get(), false, &parent);
        if (step == ParentStep::kTop) break;
        if (step == ParentStep::kFailed) {
            chain->clear();
            return -1;
        }
        const int32_t type = StreamFileType(parent.Get());
        std::wstring name = StreamPath(parent.Get());
        if (m_filter != nullptr && m_filter->Match(type, name.c_str()) == 1) {
            // The first package met is the innermost, so current is the member lying directly in
            // it. For a stream embedded in x.exe inside b.zip, that is x.exe, not the embedded
            // stream.
            if (!*firstMember) *firstMember = current.Get();
            packages.push_back(std::move(name));
        }
        current = parent;
    }
    chain->clear();
    // The walk collected the innermost package first, so the list is read backwards to put the
    // outermost in front.
    for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
        chain->append(*it);
        chain->append(L"=>");
    }
    return 0;
}

// A snapshot of m_result, so its threat fields must already be set. The outcome starts as 1 and
// stays so until UpdateSubStreamResult replaces it; both callers replace the path with the key.
SubStreamVirusRecord COCallBack::RecordFromResult() const {
    SubStreamVirusRecord record;
    record.found = m_result->found;
    record.threatId = m_result->threatId;
    record.reservedC = m_result->reservedC;
    record.bit30 = m_result->bit30;
    record.bit31 = m_result->bit31;
    record.ruleHint = m_result->ruleHint;
    record.threatType = m_result->threatType;
    record.handleResult = 1;
    record.virusName = m_result->virusName;
    record.path = m_result->innerPath;
    return record;
}

bool COCallBack::SubStreamKey(ITStream* stream, const std::wstring& streamPath, std::wstring* key, bool* embedded) {
    CTStreamHolder member;
    std::wstring chain;
    // A failed walk records nothing: its chain would name the wrong place.
    if (GetPackageChain(stream, &member, &chain) != 0 || !member) return false;
    // The key names the member, not the stream inside it, so several threats within one x.exe
    // share the key "a.zip=>b.zip=>x.exe".
    const std::wstring memberName = StreamPath(member.Get());
    *key = chain + memberName;
    if (embedded != nullptr) {
        // Embedded means that the member is an executable and the threat lies in another stream
        // below it.
        const int32_t type = StreamFileType(member.Get());
        *embedded = (type == kFileTypePe || type == kFileTypeEmbedded) && memberName != streamPath;
    }
    return true;
}

void COCallBack::RecordSubStreamVirus(ITStream* stream, const std::wstring& streamPath, bool* embedded) {
    if (m_result == nullptr) return;
    // Outside a package there is no member to record; only the embedded answer is worked out, from
    // the file itself.
    if (m_result->packageClass != 1) {
        *embedded = (m_result->fileType == kFileTypePe || m_result->fileType == kFileTypeEmbedded) &&
                    m_result->fileName != streamPath;
        return;
    }
    SubStreamVirusRecord record = RecordFromResult();
    std::wstring key;
    if (!SubStreamKey(stream, streamPath, &key, embedded)) return;
    record.path = key;
    // The first threat of a member wins. A second one with the same key neither replaces the
    // record nor enters the queue, so each queued key stands for one record.
    if (m_result->subStreams.emplace(key, std::move(record)).second) m_pending.push(key);
}

// The return value says whether the scan may go on, not whether a record was made: a member whose
// place cannot be found still gives true. Nothing is queued, since no handling was requested.
bool COCallBack::RecordSubStreamNote(ITStream* stream) {
    if (m_result == nullptr || m_packageContinue == 0 || m_result->packageClass != 1) return false;
    SubStreamVirusRecord record = RecordFromResult();
    std::wstring key;
    if (!SubStreamKey(stream, StreamPath(stream), &key, nullptr)) return true;
    record.path = key;
    m_result->subStreams.emplace(key, std::move(record));
    return true;
}

void COCallBack::UpdateSubStreamResult(int32_t outcome) {
    if (m_result == nullptr) return;
    std::wstring key;
    // Outcomes are matched to detections in order of arrival. With an empty queue the key stays
    // empty and finds none of the records made here, whose keys contain at least one "=>".
    if (!m_pending.empty()) {
        key = std::move(m_pending.front());
        m_pending.pop();
    }
    auto it = m_result->subStreams.find(key);
    if (it != m_result->subStreams.end()) it->second.handleResult = outcome;
}

// ---- the batch walk

int32_t COCallBack::SeekTarget(const std::wstring& name, ITStream* stream) {
    auto it = m_targets.find(name);
    if (it == m_targets.end()) return YAK_CB_CONTINUE;
    // Remembered so that FollowTarget can tell when the engine has left this target.
    m_currentTarget = name;
    return EnterTarget(stream, it->second.result.get(), it->second.ownDetection);
}

int32_t COCallBack::EnterTarget(ITStream* stream, ScanResult* result, bool own) {
    // The copy comes before anything else: if the target cannot be backed up, the engine is
    // stopped and not told to handle it.
    if (!KeepFileStream(stream, result)) return YAK_CB_STOP;
    m_currentResult = result;
    m_walkState = 1;
    if (own) {
        // The engine finds our own detection again inside the target and handles it there.
        m_keptOwn = 1;
        return YAK_CB_CONTINUE;
    }
    return YAK_CB_HANDLE;
}

// The added separator matters: with target a\b.exe, the name a\b.exe\1 is inside, but a\b.exe2 is
// not. Case is ignored.
bool COCallBack::IsOutsideTarget(const std::wstring& name) const {
    if (CompareWStrI(name.c_str(), m_currentTarget.c_str()) == 0) return false;
    return !StartsWithWStrI(name, m_currentTarget + L"\\");
}

int32_t COCallBack::FollowTarget(const std::wstring& name, ITStream* stream) {
    if (!IsOutsideTarget(name)) return YAK_CB_CONTINUE;
    // Leaving the target: nothing of it may steer or record what follows.
    m_currentTarget.clear();
    m_currentResult = nullptr;
    m_keptOwn = 0;
    m_walkState = 0;
    // A target counts as finished only when a name outside it arrives, not when its handling is
    // done.
    ++m_finished;
    if (m_finished >= m_targets.size()) return YAK_CB_STOP;
    // The name that ended the last target may itself be the next one; without this test it would
    // be passed over.
    if (m_targets.count(name) != 0) return SeekTarget(name, stream);
    return YAK_CB_CONTINUE;
}

// True means that a copy is stored in the result, even if reading ended early. On failure the
// target's outcome is set to 2.
bool COCallBack::KeepFileStream(ITStream* stream, ScanResult* result) {
    if (result == nullptr) return false;
    const std::wstring name = StreamPath(stream);
    const uint64_t size = stream != nullptr ? stream->GetSize() : 0;
    std::shared_ptr<uint8_t[]> buffer;
    // A keep limit of 0 means no limit; the second bound keeps the size within what an array can
    // span.
    if (stream != nullptr && (m_maxKeepSize == 0 || size <= m_maxKeepSize) && size <= PTRDIFF_MAX) {
        try {
            // An empty stream still gets one byte, so a null buffer can only mean failure. The
            // nothrow form covers the array, while the catch covers the shared pointer's own
            // allocation.
            buffer.reset(new (std::nothrow) uint8_t[size != 0 ? size : 1]);
        } catch (...) {
            buffer.reset();
        }
    }
    if (!buffer) {
        ZV_LOG_DEBUG << L"COCallBack::KeepFileStream,strStreamName is: " << name << L"new buffer 失败";
        result->handleResult = 2;
        return false;
    }

    uint64_t position = 0;
    // The position is noted so that the engine finds its stream where it left it once the copy is
    // made.
    const bool havePosition = stream->Seek(0, &position, 1);
    uint64_t done = 0;
    while (done < size) {
        const uint64_t want = MinUInt64(size - done, kKeepReadChunk);
        const uint64_t got = stream->ReadAt(done, buffer.get() + done, static_cast<int>(want));
        // A read may return less than asked, so the loop goes on from the bytes done so far; zero
        // bytes ends it and avoids an endless loop.
        if (got == 0) break;
        done += MinUInt64(got, want);  // never count more than the room asked for
    }
    if (havePosition) stream->Seek(static_cast<int64_t>(position), nullptr, 0);
    // A short read is logged but is not a failure; the shortened copy is still kept.
    if (done != size) ZV_LOG_ERROR << L"COCallBack::report_sub_stream_info 获取子流信息Read失败";

    CMemoryStream2* copy = new (std::nothrow) CMemoryStream2();
    if (copy == nullptr) {
        ZV_LOG_DEBUG << L"COCallBack::KeepFileStream,strStreamName is: " << name << L"new buffer 失败";
        result->handleResult = 2;
        return false;
    }
    // Only the bytes actually read are visible in the copy.
    copy->SetBuffer(buffer, done);
    result->keptStream = copy;
    copy->Release();  // the record holds the one reference now
    return true;
}

void COCallBack::ReportCancelledSubStream(IZvScanItem* item, ScanResult* result, const std::wstring& innerPath) {
    if (item == nullptr) return;
    IASBundle* raw = nullptr;
    if (FAILED(item->GetFileInfo(&raw)) || raw == nullptr) return;
    Base::CSmartPtr<IASBundle> fileInfo;
    // Attach takes over the reference that GetFileInfo handed out, so it is released when the
    // function ends.
    fileInfo.Attach(raw);
    if (result != nullptr && result->keptStream) {
        ZV_LOG_INFO << L"取消处置 子流 path[" << innerPath << L"] 已备份";
        // 100 tells the item's reader that a copy of the sub-stream was kept before the cancel,
        // 101 that there is none.
        fileInfo->SetInt32(ScanItemKey::kBatchHandleItemResult, 100);
    } else {
        ZV_LOG_INFO << L"取消处置 子流 path[" << innerPath << L"] ";
        fileInfo->SetInt32(ScanItemKey::kBatchHandleItemResult, 101);
    }
}
