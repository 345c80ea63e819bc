/*
 * Serves the engine's callbacks for one request in one of two modes, which the constructor fixes
 * through m_batch. In single mode OnFileName stores the file type and package class that later
 * calls read, OnVirusId leaves the id that the following OnVirusFound takes up, and OnHandleResult
 * merges outcomes into the item's record and the queued sub-stream records. In batch mode
 * OnEnterSubFile drives the walk from seeking a target to leaving it, and m_currentResult receives
 * ids and outcomes while the walk is inside one. The walks up a parent chain serve single mode
 * alone, to count levels and to build the key of a sub-stream record.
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
// Besides coming from the engine, this type is set by FileTypeInfo after a positive type-77 check.
// The embedded tests treat it like kFileTypePe.
constexpr int32_t kFileTypeEmbedded = 77;
constexpr uint32_t kPartKindAttachment = 14;
constexpr int kHostWordStop = 2;

// Narrow text of the engine: UTF-8, else code page 936. Text that is not valid UTF-8 is read as code
// page 936 at once: a converter that replaces what it cannot read never answers empty.
std::wstring ReadEngineText(const char* text) {
    if (text == nullptr) return std::wstring();
    if (IsValidUtf8(reinterpret_cast<const uint8_t*>(text), false)) {
        std::wstring wide = Utf8ToWide(text);
        // An empty text passes the UTF-8 check but converts to nothing, so it goes on to the
        // second converter too.
        if (!wide.empty()) return wide;
    }
    return GbkToWide(text);
}

// A path in the form the callback gives names: '/' becomes '\'.
std::wstring NameForm(std::wstring path) {
    // The batch walk depends on this form: IsOutsideTarget appends a backslash to the target, so a
    // name that kept '/' would look as if it lay outside.
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

// A name the engine gives, in name form.
std::wstring ReadObjectName(const char* name) { return NameForm(ReadEngineText(name)); }

// Threat and part names: the library's own UTF-8 decoding.
std::wstring ReadUtf8Text(const char* text) {
    std::wstring wide;
    if (text == nullptr) return wide;
    // The decoder takes a signed 32-bit length. Capping it cuts an overlong text short instead of
    // passing a negative length.
    DecodeUtf8ToWString(reinterpret_cast<const uint8_t*>(text),
                        static_cast<int32_t>(MinSize(std::strlen(text), INT32_MAX)), &wide);
    return wide;
}

// The stream's path as the engine gives it, '/' kept.
std::wstring StreamPath(ITStream* stream) {
    if (stream == nullptr) return std::wstring();
    return ReadEngineText(stream->GetPath());
}

// False for a null stream, with the value left untouched. Otherwise the value is zeroed before the
// engine fills it, so callers may declare it without an initializer but must test the answer
// before reading it.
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

// A missing parent property is the normal end of the chain (kTop). A property that is there but
// leads to no stream is kFailed, and the walks must not take that for the top, or they would give
// a level or a chain that is too short. The output holder is set for kUp alone.
ParentStep ParentOf(ITStream* stream, bool touch, CTStreamHolder* parentStream) {
    tagST_PROPVARIANT value;
    if (!ReadProperty(stream, YAK_PROP_PARENT, &value)) return ParentStep::kTop;
    auto* parent = static_cast<IYAKParentObject*>(value.ptr);
    if (parent == nullptr) return ParentStep::kFailed;
    if (touch) parent->Touch();
    ITStream* up = nullptr;
    const uint8_t ok = parent->GetParentStream(&up);
    if (ok != 1 || up == nullptr) {
        // A call that did not answer 1 may still have filled the pointer, so that reference is
        // dropped here too.
        if (up != nullptr) up->Release();
        return ParentStep::kFailed;
    }
    *parentStream = up;  // the holder adds its own reference
    up->Release();
    return ParentStep::kUp;
}

// Zero from this QueryInterface means failure, the opposite of COM's S_OK. The caller must pass
// the id that belongs to T, since the cast from void* checks nothing, and must release what it
// gets.
template <class T>
T* QueryInfo(IYAKInfoObject* info, const GUID& iid) {
    void* out = nullptr;
    if (info->QueryInterface(iid, &out) == 0 || out == nullptr) return nullptr;
    return static_cast<T*>(out);
}

}  // namespace

COCallBack::COCallBack(ScanResult* result, uint8_t handle) : m_result(result), m_handle(handle) {}

// m_result stays null in this mode, so single-mode code has to test m_batch or m_result before it
// touches the item's record.
COCallBack::COCallBack(const SubStreamTargetMap& targets) : m_targets(targets), m_batch(1) {}

COCallBack::~COCallBack() = default;

// The host may change the word from another thread while the request runs, hence the atomic read.
// A null word matches no value, so a host word that was not set stops nothing.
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
        // The match needs the file name stored just above. Without the option or the filter,
        // packageClass keeps the value the record came with, and the package branches of later
        // callbacks go by that.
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
        // Converting the name is skipped where EnterSubFile has no use for it. Any new use of the
        // name there must widen the condition above, or it will see an empty string.
        return EnterSubFile(nameUsed ? ReadObjectName(name) : std::wstring(), partName, fileType, stream, info);
    } catch (...) {
        return YAK_CB_STOP;
    }
}

int32_t COCallBack::EnterSubFile(const std::wstring& name, const char* partName, int32_t fileType, ITStream* stream,
                                 const YAKSubFileInfo* info) {
    if (m_packageLevels == 1 && m_result != nullptr && m_result->packageClass == 1) {
        // The deepest level seen wins: 1, 3, 2 leaves 3. A failed walk answers UINT32_MAX, which
        // then stays whatever later sub-files give.
        m_result->packageLevels = std::max(m_result->packageLevels, CountPackLevels(stream, fileType, name));
    }
    if (HostWordIs(m_handleState, kHostWordStop)) {
        ZV_LOG_INFO << L"取消处置 需要终止解压操作";
        if (m_batch != 0) {
            // Finished targets are reported along with the waiting ones. ReportCancelledSubStream
            // tells those already copied from the rest by their kept stream.
            for (auto& target : m_targets) {
                ReportCancelledSubStream(target.second.item, target.second.result.get(), target.first);
            }
        }
        return YAK_CB_STOP;
    }
    if (m_batch != 0) {
        // This also ends a walk with an empty target map at its first sub-file, since 0 >= 0.
        if (m_finished >= m_targets.size()) return YAK_CB_STOP;
        if (m_walkState == 0) return SeekTarget(name, stream);
        if (m_walkState == 1) return FollowTarget(name, stream);
        return YAK_CB_CONTINUE;
    }
    // Batch mode has returned by now, so this word ends a single-mode scan but not a batch walk.
    if (HostWordIs(m_controlState, kHostWordStop)) {
        ZV_LOG_DEBUG << L"终止扫描 需要终止解压操作";
        return YAK_CB_STOP;
    }
    // The type tested here is that of the whole item, while the one stored with the part name is
    // the part's own.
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

void COCallBack::AskPassword(IYAKInfoObject* infoObject, const GUID& iid) {
    if (auto* password = QueryInfo<IYAKPasswordInfo>(infoObject, iid)) {
        m_result->password = password->NeedsPassword();
        password->Release();
    }
    // Set even when the object lacks the interface, so that the question is not repeated with
    // every later fact.
    m_passwordAsked = 1;
}

void COCallBack::FileTypeInfo(int32_t infoKind, IYAKInfoObject* infoObject) {
    if (m_typeKnown != 0 || m_result == nullptr || infoObject == nullptr) return;
    // Types 4 and 33 and type 6 ask at the second call, type 5 at the first. For type 4, the first
    // call only clears m_firstTypeCall, the second asks and sets m_passwordAsked, and the third
    // skips the block. Other types enter on every call without effect, as nothing sets
    // m_passwordAsked for them.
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
    // This has to follow the password switch, which selects on the file type that the branches
    // below overwrite.
    if (infoKind == YAK_INFO_TYPEID) {
        if (auto* typeId = QueryInfo<IYAKFileTypeId>(infoObject, IID_YAKFileTypeId)) {
            uint32_t id = 0;
            // An id of 5 becomes file type 1006. If GetTypeId fails, the type from OnFileName
            // stays, yet it counts as known from here on and later facts are ignored. A negative
            // type-77 check, by contrast, leaves the question open.
            if (typeId->GetTypeId(&id) != 0) m_result->fileType = static_cast<int32_t>(id + 1001);
            typeId->Release();
            m_typeKnown = 1;
        }
    } else if (infoKind == YAK_INFO_TYPE77) {
        if (auto* check = QueryInfo<IYAKType77Check>(infoObject, IID_YAKType77Check)) {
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
        // The limit itself is allowed: with a limit of 1000, a size of 1000 goes on and 1001 is
        // skipped.
        if (size == nullptr || m_memoryStreamLimit == 0 || *size <= m_memoryStreamLimit) return YAK_CB_CONTINUE;
        ZV_LOG_INFO << L"压缩包[" << (m_result != nullptr ? m_result->fileName : std::wstring()) << L"]的内存流大小["
                    << *size << L"]超过配置大小[" << m_memoryStreamLimit << L"]，跳过扫描";
        return YAK_CB_SKIP;
    } catch (...) {
        // What can throw here is the logging, which is reached after the size was found too large,
        // so the answer is still to skip.
        return YAK_CB_SKIP;
    }
}

void COCallBack::OnVirusId(uint32_t virusId) {
    if (m_batch != 0) {
        if (m_currentResult != nullptr) m_currentResult->virusId = virusId;
        return;
    }
    // The id goes into the record with the detection it belongs to (OnVirusFound follows).
    m_lastVirusId = virusId;
}

void COCallBack::OnHandleResult(int32_t outcome) {
    try {
        if (m_batch != 0) {
            // Outside a target the current result is null: such outcomes are not ours to record.
            if (m_currentResult != nullptr) MergeHandleResult(&m_currentResult->handleResult, outcome);
            return;
        }
        if (m_result == nullptr) return;
        UpdateSubStreamResult(outcome);
        // The item's result weighs the outcome by the detection last handed over, whereas the
        // sub-stream record weighs it by the flag queued with its own detection.
        ApplyOutcome(&m_result->handleResult, m_recordCounts, m_handledCounts, outcome);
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

// A detection with found 0 does not count, and the filter is not asked about it.
bool COCallBack::Counts(uint8_t found, uint32_t threatType) const {
    return found != 0 && !(m_threatFilter != nullptr && m_threatFilter->IsThreatTypeFiltered(threatType));
}

COCallBack::Threat COCallBack::ReadThreat(const char* threatName, uint32_t threatId, int32_t threatInfo) const {
    Threat t;
    t.virusId = m_lastVirusId;
    t.found = 1;
    t.threatId = threatId;
    t.threatType = static_cast<uint32_t>(threatInfo);
    // With bit 30 set, the low 20 bits hold two 10-bit fields. 0x40000C05 gives ruleHint 3 and
    // threatType 5, and found becomes 0, so such a detection does not count.
    if ((static_cast<uint32_t>(threatInfo) & 0x40000000u) != 0) {
        t.bit30 = 1;
        t.ruleHint = static_cast<uint32_t>(threatInfo >> 10) & 0x3FFu;
        t.threatType = static_cast<uint32_t>(threatInfo) & 0x3FFu;
        t.found = 0;
    }
    // A negative value has bit 31 set, which overrides bit 30 but keeps the fields split above:
    // 0xC0000C05 still has ruleHint 3 and threatType 5. With bit 31 alone, threatType keeps the
    // whole value, top bit included.
    if (threatInfo < 0) {
        t.bit31 = 1;
        t.bit30 = 0;
        t.found = 0;
    }
    t.virusName = ReadUtf8Text(threatName);
    // This must come last, because both blocks above can change found, and the first also changes
    // threatType.
    t.counts = Counts(t.found, t.threatType);
    return t;
}

bool COCallBack::TakeThreat(const Threat& threat) {
    // Of four detections that count no, no, yes, yes, the first and the third are taken. The
    // second adds nothing better, and the fourth meets a record that already counts.
    if (m_recordCounts || (m_recordHasThreat && !threat.counts)) return false;
    ScanResult& r = *m_result;
    // Outcomes of detections that did not count say nothing about one that does.
    if (m_recordHasThreat) r.handleResult = 1;
    r.virusId = threat.virusId;
    r.found = threat.found;
    r.threatId = threat.threatId;
    r.bit30 = threat.bit30;
    r.bit31 = threat.bit31;
    r.ruleHint = threat.ruleHint;
    r.threatType = threat.threatType;
    r.virusName = threat.virusName;
    m_recordHasThreat = true;
    m_recordCounts = threat.counts;
    return true;
}

// Overwrites without asking whether it should and leaves handleResult alone; MemberRecord decides
// on the first and resets the second. reservedC comes from the item's record, not from the
// detection.
void COCallBack::TakeThreat(SubStreamVirusRecord* record, const Threat& threat) const {
    record->found = threat.found;
    record->threatId = threat.threatId;
    record->reservedC = m_result->reservedC;
    record->bit30 = threat.bit30;
    record->bit31 = threat.bit31;
    record->ruleHint = threat.ruleHint;
    record->threatType = threat.threatType;
    record->virusName = threat.virusName;
}

void COCallBack::ApplyOutcome(int32_t* into, bool intoCounts, bool outcomeCounts, int32_t outcome) {
    if (outcomeCounts || !intoCounts) MergeHandleResult(into, outcome);
}

int32_t COCallBack::VirusFound(ITStream* stream, const char* threatName, uint32_t threatId, int32_t threatInfo) {
    const std::wstring streamPath = StreamPath(stream);
    if (m_batch != 0) {
        // Handle only inside a target that this scanner detected itself.
        return (m_keptOwn != 0 && m_walkState == 1 && m_currentResult != nullptr) ? YAK_CB_HANDLE : YAK_CB_CONTINUE;
    }
    if (m_result == nullptr) return YAK_CB_CONTINUE;
    ScanResult& r = *m_result;
    // Kept in the member because RecordSubStreamVirus and RecordSubStreamNote read the detection
    // from there, so it must be set before either is called.
    m_threat = ReadThreat(threatName, threatId, threatInfo);
    const Threat& threat = m_threat;
    const bool taken = TakeThreat(threat);

    if (m_handle != 0 || (m_packageScanWithHandle != 0 && r.packageClass == 1)) {
        // Set before the engine is told to handle, since OnHandleResult reads it when the outcome
        // arrives.
        m_handledCounts = threat.counts;
        bool embedded = false;
        RecordSubStreamVirus(stream, streamPath, &embedded);
        // The raw value is compared, flag bits included, so 0x4000000E is refused although its low
        // bits are 14. A refused type is still handed over when it lies embedded inside a program
        // file, as the return below shows.
        if (m_onlyRepair != 0 && threatInfo != 1 && threatInfo != 14 && threatInfo != 15) {
            if (embedded) return YAK_CB_HANDLE;
            // A refused detection that does not count never ends the handling of those that do.
            // The item's own result learns of the refusal too: a member left as it was is a failure of
            // the item, whatever its record-keeping.
            ApplyOutcome(&r.handleResult, m_recordCounts, threat.counts, -4);
            if (r.packageClass == 1) {
                // No handling is asked for here, so a pending entry is settled with -4 now instead
                // of in OnHandleResult.
                UpdateSubStreamResult(-4);
                return (m_packageContinue != 0 || !threat.counts) ? YAK_CB_CONTINUE : YAK_CB_STOP;
            }
            return threat.counts ? YAK_CB_STOP : YAK_CB_CONTINUE;
        }
        return YAK_CB_HANDLE;
    }
    // Written only for a detection the record took, so that the path and the threat in the record
    // belong together.
    if (taken) r.innerPath = streamPath;
    // A plain scan ends at the first detection that counts; one that does not count lets the engine go
    // on to the others.
    return (RecordSubStreamNote(stream) || !threat.counts) ? YAK_CB_CONTINUE : YAK_CB_STOP;
}

// ---- parent chains and sub-stream records

uint32_t COCallBack::CountPackLevels(ITStream* stream, int32_t fileType, const std::wstring& name) {
    // A sub-file that the filter does not class as a package is level 1 without any walk. With no
    // filter, every sub-file is walked.
    if (m_filter != nullptr && m_filter->Match(fileType, name.c_str()) != 1) return 1;
    uint32_t levels = 1;
    CTStreamHolder current(stream);
    for (uint32_t depth = 0;; ++depth) {
        if (!current) return levels;
        // A chain of exactly 64 parents still passes: depth is 64 and levels 65 here, and with no
        // further parent 65 is returned. One more parent makes it a failed walk.
        if (depth >= kMaxParentDepth) {
            // A deeper chain than the engine ever builds: do not follow it.
            tagST_PROPVARIANT value;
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
            // firstMember may already be set when a walk fails higher up, so callers must look at
            // the return value before they use it.
            chain->clear();
            return -1;
        }
        const int32_t type = StreamFileType(parent.Get());
        std::wstring name = StreamPath(parent.Get());
        if (m_filter != nullptr && m_filter->Match(type, name.c_str()) == 1) {
            // The first package met going up is the innermost, so the stream just below it is the
            // member. For a resource in a.exe in inner.zip in outer.zip, the member is a.exe and
            // the chain becomes "outer.zip=>inner.zip=>". With no filter there is no package and
            // the member stays empty.
            if (!*firstMember) *firstMember = current.Get();
            packages.push_back(std::move(name));
        }
        current = parent;
    }
    chain->clear();
    for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
        chain->append(*it);
        chain->append(L"=>");
    }
    return 0;
}

bool COCallBack::SubStreamKey(ITStream* stream, const std::wstring& streamPath, std::wstring* key,
                              CTStreamHolder* member, bool* embedded) {
    std::wstring chain;
    // A failed walk records nothing: its chain would name the wrong place.
    if (GetPackageChain(stream, member, &chain) != 0 || !*member) return false;
    const std::wstring memberName = StreamPath(member->Get());
    *key = chain + memberName;
    // Embedded means that the detection lies deeper than the member itself. Both paths come from
    // StreamPath, with '/' kept, so they compare directly. A caller that passes null has no use
    // for the answer.
    if (embedded != nullptr) {
        const int32_t type = StreamFileType(member->Get());
        *embedded = (type == kFileTypePe || type == kFileTypeEmbedded) && memberName != streamPath;
    }
    return true;
}

SubStreamRecords::iterator COCallBack::MemberRecord(const std::wstring& key, const CTStreamHolder& member,
                                                    const Threat& threat) {
    // The last member is held, so no other member can have its address: the same address and key is
    // the same member, reported again. Two members that only share a name have a record each.
    if (m_haveLastRecord && member.Get() == m_lastMember.Get() && m_lastRecord->first == key) {
        SubStreamVirusRecord& record = m_lastRecord->second;
        if (!Counts(record.found, record.threatType) && threat.counts) {
            TakeThreat(&record, threat);
            record.handleResult = 1;  // outcomes of what did not count say nothing about this one
        }
        return m_lastRecord;
    }
    SubStreamVirusRecord record;
    TakeThreat(&record, threat);
    record.handleResult = 1;
    record.path = key;
    // m_lastRecord and the entries in m_pending hold on to this iterator, so the record must not
    // be erased while the request runs.
    m_lastRecord = m_result->subStreams.emplace(key, std::move(record));
    m_lastMember = member.Get();
    m_haveLastRecord = true;
    return m_lastRecord;
}

void COCallBack::RecordSubStreamVirus(ITStream* stream, const std::wstring& streamPath, bool* embedded) {
    if (m_result == nullptr) return;
    // An item that is not a package gets no sub-stream record and no pending entry; just the
    // embedded question is answered.
    if (m_result->packageClass != 1) {
        // Both paths in name form: only an object other than the scanned file itself is embedded.
        *embedded = (m_result->fileType == kFileTypePe || m_result->fileType == kFileTypeEmbedded) &&
                    m_result->fileName != NameForm(streamPath);
        return;
    }
    std::wstring key;
    CTStreamHolder member;
    if (!SubStreamKey(stream, streamPath, &key, &member, embedded)) return;
    // A second detection in the same member queues a second entry for the same record, because the
    // engine is asked to handle both.
    m_pending.push(PendingOutcome{MemberRecord(key, member, m_threat), m_threat.counts});
}

bool COCallBack::RecordSubStreamNote(ITStream* stream) {
    // False tells VirusFound that a counting detection may end the scan. True means go on, even
    // when the walk below fails and no record is made. Nothing is queued, as a plain scan asks for
    // no handling.
    if (m_result == nullptr || m_packageContinue == 0 || m_result->packageClass != 1) return false;
    std::wstring key;
    CTStreamHolder member;
    if (!SubStreamKey(stream, StreamPath(stream), &key, &member, nullptr)) return true;
    MemberRecord(key, member, m_threat);
    return true;
}

void COCallBack::UpdateSubStreamResult(int32_t outcome) {
    if (m_result == nullptr || m_pending.empty()) return;
    const PendingOutcome pending = m_pending.front();
    m_pending.pop();
    SubStreamVirusRecord& record = pending.record->second;
    // Whether the record counts is worked out now, not when the entry was queued. Say a detection
    // that does not count is queued, then one that counts takes over the same record: the first
    // outcome is ignored and the second is merged.
    ApplyOutcome(&record.handleResult, Counts(record.found, record.threatType), pending.counts, outcome);
}

// ---- the batch walk

int32_t COCallBack::SeekTarget(const std::wstring& name, ITStream* stream) {
    auto it = m_targets.find(name);
    if (it == m_targets.end()) return YAK_CB_CONTINUE;
    m_currentTarget = name;
    return EnterTarget(stream, it->second.result.get(), it->second.ownDetection);
}

int32_t COCallBack::EnterTarget(ITStream* stream, ScanResult* result, bool own) {
    // The copy comes before any state changes. If it fails, the whole walk stops with
    // m_currentResult still null, and the engine is not told to handle a sub-stream that has no
    // backup.
    if (!KeepFileStream(stream, result)) return YAK_CB_STOP;
    m_currentResult = result;
    m_walkState = 1;
    if (own) {
        // The engine finds our own detection again inside the target and handles it there.
        m_keptOwn = 1;
        return YAK_CB_CONTINUE;
    }
    // Other targets are handed over whole at once, without waiting for VirusFound to answer for
    // them.
    return YAK_CB_HANDLE;
}

bool COCallBack::IsOutsideTarget(const std::wstring& name) const {
    if (CompareWStrI(name.c_str(), m_currentTarget.c_str()) == 0) return false;
    // The appended backslash keeps siblings apart: for target a.zip\b.doc, the name a.zip\b.doc\c
    // is inside and a.zip\b.docx is outside.
    return !StartsWithWStrI(name, m_currentTarget + L"\\");
}

int32_t COCallBack::FollowTarget(const std::wstring& name, ITStream* stream) {
    if (!IsOutsideTarget(name)) return YAK_CB_CONTINUE;
    // Leaving the target: nothing of it may steer or record what follows.
    m_currentTarget.clear();
    m_currentResult = nullptr;
    m_keptOwn = 0;
    m_walkState = 0;
    // Counts targets left, not entered, so the walk stops at the first sub-file beyond the last
    // target.
    ++m_finished;
    if (m_finished >= m_targets.size()) return YAK_CB_STOP;
    // The sub-file that ends one target may itself be the next one, so it is looked up in the same
    // call; waiting for the next callback would pass it by.
    if (m_targets.count(name) != 0) return SeekTarget(name, stream);
    return YAK_CB_CONTINUE;
}

bool COCallBack::KeepFileStream(ITStream* stream, ScanResult* result) {
    if (result == nullptr) return false;
    const std::wstring name = StreamPath(stream);
    const uint64_t size = stream != nullptr ? stream->GetSize() : 0;
    std::shared_ptr<uint8_t[]> buffer;
    // The last test keeps the array size within what new[] can express when no limit is set.
    if (stream != nullptr && (m_maxKeepSize == 0 || size <= m_maxKeepSize) && size <= PTRDIFF_MAX) {
        try {
            // One byte is allocated for an empty sub-stream, so that a null buffer means failure
            // alone. The try is needed despite nothrow, because shared_ptr allocates its control
            // block too and that may throw; it then frees the array itself.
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
    // The stream is not null here, since a buffer was made. Its position is noted and put back
    // after the copy, so that the engine finds the stream where it left it.
    const bool havePosition = stream->Seek(0, &position, 1);
    uint64_t done = 0;
    while (done < size) {
        // The cap keeps the length within an int: 2.5 GiB is read as 1, 1 and 0.5 GiB. A read of
        // nothing ends the loop, which would otherwise not advance.
        const uint64_t want = MinUInt64(size - done, kKeepReadChunk);
        const uint64_t got = stream->ReadAt(done, buffer.get() + done, static_cast<int>(want));
        if (got == 0) break;
        done += MinUInt64(got, want);  // never count more than the room asked for
    }
    if (havePosition) stream->Seek(static_cast<int64_t>(position), nullptr, 0);

    // A copy shorter than the sub-stream is no backup: the sub-stream is refused and stays as it is.
    CMemoryStream2* copy = done == size ? new (std::nothrow) CMemoryStream2() : nullptr;
    // Null stands for a short read as well as for lack of memory; both are refused alike, and just
    // the short read logs an error.
    if (copy == nullptr) {
        if (done != size) ZV_LOG_ERROR << L"COCallBack::report_sub_stream_info 获取子流信息Read失败";
        ZV_LOG_DEBUG << L"COCallBack::KeepFileStream,strStreamName is: " << name << L"new buffer 失败";
        result->handleResult = 2;
        return false;
    }
    copy->SetBuffer(buffer, size);
    result->keptStream = copy;
    copy->Release();  // the record holds the one reference now
    return true;
}

void COCallBack::ReportCancelledSubStream(IZvScanItem* item, ScanResult* result, const std::wstring& innerPath) {
    if (item == nullptr) return;
    IASBundle* raw = nullptr;
    if (FAILED(item->GetFileInfo(&raw)) || raw == nullptr) return;
    Base::CSmartPtr<IASBundle> fileInfo;
    // Attach takes over the reference GetFileInfo handed out, so it is released on every way out.
    fileInfo.Attach(raw);
    // 100 says that a copy was kept before the cancel, 101 that there is none, which includes a
    // target without a result.
    if (result != nullptr && result->keptStream) {
        ZV_LOG_INFO << L"取消处置 子流 path[" << innerPath << L"] 已备份";
        fileInfo->SetInt32(ScanItemKey::kBatchHandleItemResult, 100);
    } else {
        ZV_LOG_INFO << L"取消处置 子流 path[" << innerPath << L"] ";
        fileInfo->SetInt32(ScanItemKey::kBatchHandleItemResult, 101);
    }
}
