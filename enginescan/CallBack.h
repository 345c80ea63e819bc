// The engine callback: fills one item's ScanResult while the engine works on its request (single mode),
// or steers the engine to the wanted sub-streams of one container and keeps a copy of each (batch mode).
#pragma once

#include <cstdint>
#include <list>
#include <queue>
#include <string>

#include "IYAKEngine.h"
#include "enginescan/ScanResult.h"

// The question the callback asks of the host's file-type filter: the category of a sub-file by its engine
// file type and name (1: a package; 0: none). A scan instance answers it with the host's FileTypeJudge.
struct IFileTypeMatcher {
    virtual int Match(int fileType, const wchar_t* path) = 0;

protected:
    ~IFileTypeMatcher() = default;
};

// The question the callback asks of its scanner for every detection: whether the security-level list
// drops detections of this threat type. A scan instance wraps its owner in CThreatTypeFilterOf.
struct IThreatTypeFilter {
    virtual bool IsThreatTypeFiltered(uint32_t threatType) = 0;

protected:
    ~IThreatTypeFilter() = default;
};

// Asks any owner with an IsThreatTypeFiltered(u32) operation; a null owner drops nothing.
template <class Owner>
class CThreatTypeFilterOf final : public IThreatTypeFilter {
public:
    explicit CThreatTypeFilterOf(const Owner* owner) : m_owner(owner) {}
    bool IsThreatTypeFiltered(uint32_t threatType) override {
        return m_owner != nullptr && m_owner->IsThreatTypeFiltered(threatType);
    }

private:
    const Owner* m_owner;
};

class COCallBack : public ICallBack {
public:
    // Single mode: fills `result`; `handle` 1 makes the request handle (repair) what it finds.
    COCallBack(ScanResult* result, uint8_t handle);
    // Batch mode over a copy of the targets, keyed by full inner path (container path first).
    explicit COCallBack(const SubStreamTargetMap& targets);
    COCallBack(const COCallBack&) = delete;
    COCallBack& operator=(const COCallBack&) = delete;

    // Not reference-counted: the object lives on its request's stack. Each answers 0.
    uint32_t AddRef() override { return 0; }
    uint32_t Release() override { return 0; }
    uint8_t QueryInterface(GUID, void**) override { return 0; }

    int32_t OnFileName(const char* name, int32_t fileType, void* reserved, ITStream* stream) override;
    int32_t OnEnterSubFile(const char* name, const char* partName, int32_t fileType, void* reserved, ITStream* stream,
                           const YAKSubFileInfo* info) override;
    void OnFileTypeInfo(int32_t infoKind, IYAKInfoObject* infoObject) override;
    int32_t OnMemoryStreamSize(int32_t reserved, uint64_t* size) override;
    void OnReserved7() override {}
    void OnVirusId(uint32_t virusId) override;
    void OnHandleResult(int32_t outcome) override;
    void OnReserved10() override {}
    void OnReserved11() override {}
    int32_t OnVirusFound(ITStream* stream, uint32_t fileType, const char* threatName, uint32_t threatId,
                         int32_t threatInfo) override;

    virtual ~COCallBack();

    // ---- options, set by the request builder before the request starts
    void SetMailPartsFlag(bool on) { m_mailParts = on ? 1 : 0; }
    // Host words read at each call; 2 means stop scanning / cancel the handling of the container.
    void SetControlState(const int* word) { m_controlState = word; }
    void SetHandleState(const int* word) { m_handleState = word; }
    // The filter must outlive the request; null: no filter.
    void SetFileTypeFilter(IFileTypeMatcher* filter) { m_filter = filter; }
    void SetPackageLevels(uint32_t value) { m_packageLevels = value; }
    void SetPackageContinue(uint32_t value) { m_packageContinue = value; }
    void SetPackageScanWithHandle(uint32_t value) { m_packageScanWithHandle = value; }
    void SetOnlyRepair(uint32_t value) { m_onlyRepair = value; }
    void SetHandleByPath(uint32_t value) { m_handleByPath = value; }
    // Largest memory stream the engine may unpack, bytes; 0 no limit.
    void SetMemoryStreamLimit(uint32_t bytes) { m_memoryStreamLimit = bytes; }
    // Largest sub-stream the batch walk copies ("yak_maxpackagesize"), bytes; 0 no limit.
    void SetMaxKeepSize(uint64_t bytes) { m_maxKeepSize = bytes; }
    // The filter must outlive the request; null: every found detection counts.
    void SetThreatTypeFilter(IThreatTypeFilter* filter) { m_threatFilter = filter; }

    // ---- the walk and the records; public so that the scan instance and tests reach them
    // Nesting level of a sub-file: 1 plus one per container above it; -1 (all bits) for a failed walk.
    uint32_t CountPackLevels(ITStream* stream, int32_t fileType, const std::wstring& name);
    // Names of the packages above the stream, outermost first, each followed by "=>", and the stream
    // directly inside the innermost package. 0, or -1 with an empty chain for a failed walk.
    int32_t GetPackageChain(ITStream* stream, CTStreamHolder* firstMember, std::wstring* chain);
    // Records the detection last reported (OnVirusFound) under the stream's sub-stream record; a second
    // detection in the same member goes to that member's record.
    void RecordSubStreamVirus(ITStream* stream, const std::wstring& streamPath, bool* embedded);
    bool RecordSubStreamNote(ITStream* stream);
    void UpdateSubStreamResult(int32_t outcome);
    // Whether a detection with these facts counts: found, and a threat type the filter keeps.
    bool Counts(uint8_t found, uint32_t threatType) const;

    int32_t SeekTarget(const std::wstring& name, ITStream* stream);
    int32_t FollowTarget(const std::wstring& name, ITStream* stream);
    int32_t EnterTarget(ITStream* stream, ScanResult* result, bool own);
    bool IsOutsideTarget(const std::wstring& name) const;
    // Copies the sub-stream as it is now, before the engine handles it, into the result's kept stream.
    // A copy that cannot be had whole (no memory, too large, a short read) is refused: handle result 2.
    bool KeepFileStream(ITStream* stream, ScanResult* result);
    void ReportCancelledSubStream(IZvScanItem* item, ScanResult* result, const std::wstring& innerPath);

    // ---- state, for the batch repair's checks and tests
    uint32_t WalkState() const { return m_walkState; }
    uint32_t Finished() const { return m_finished; }
    const std::wstring& CurrentTarget() const { return m_currentTarget; }
    ScanResult* CurrentResult() const { return m_currentResult; }
    bool KeptOwn() const { return m_keptOwn != 0; }

    // Deepest parent chain the walks follow; a deeper one counts as a failed walk.
    static constexpr uint32_t kMaxParentDepth = 64;
    // Largest single read while a sub-stream is copied (ReadAt takes an int length).
    static constexpr uint64_t kKeepReadChunk = 1u << 30;

private:
    // One detection as the engine reported it.
    struct Threat {
        uint32_t virusId = 0;
        uint8_t found = 0;
        uint32_t threatId = 0;
        uint8_t bit30 = 0;
        uint8_t bit31 = 0;
        uint32_t ruleHint = 0;
        uint32_t threatType = 0;
        std::wstring virusName;
        bool counts = false;
    };
    // A detection handed to the engine for handling, waiting for its outcome.
    struct PendingOutcome {
        SubStreamRecords::iterator record;
        bool counts;
    };

    int32_t EnterSubFile(const std::wstring& name, const char* partName, int32_t fileType, ITStream* stream,
                         const YAKSubFileInfo* info);
    int32_t VirusFound(ITStream* stream, const char* threatName, uint32_t threatId, int32_t threatInfo);
    void FileTypeInfo(int32_t infoKind, IYAKInfoObject* infoObject);
    void AskPassword(IYAKInfoObject* infoObject, const GUID& iid);
    Threat ReadThreat(const char* threatName, uint32_t threatId, int32_t threatInfo) const;
    // Takes the detection into the item's record when the record holds none yet, or none that counts
    // while this one does; answers whether it was taken.
    bool TakeThreat(const Threat& threat);
    // The same rule for a sub-stream record.
    void TakeThreat(SubStreamVirusRecord* record, const Threat& threat) const;
    // An outcome of a detection that counts (or not) into a handle result whose detection counts (or
    // not): outcomes of detections that do not count never change the result of one that does.
    static void ApplyOutcome(int32_t* into, bool intoCounts, bool outcomeCounts, int32_t outcome);
    // The record of the member the stream lies in: the last one made when the stream lies in the same
    // member, else a new one.
    SubStreamRecords::iterator MemberRecord(const std::wstring& key, const CTStreamHolder& member,
                                            const Threat& threat);
    // Inner path under which the stream's sub-stream record goes, and the member directly inside the
    // innermost package; false when there is none.
    bool SubStreamKey(ITStream* stream, const std::wstring& streamPath, std::wstring* key, CTStreamHolder* member,
                      bool* embedded);
    bool HostWordIs(const int* word, int value) const;

    ScanResult* m_result = nullptr;
    uint8_t m_handle = 0;
    SubStreamTargetMap m_targets;
    uint8_t m_batch = 0;
    std::wstring m_currentTarget;
    uint32_t m_walkState = 0;  // 0 seeking a target, 1 inside one
    ScanResult* m_currentResult = nullptr;
    uint8_t m_keptOwn = 0;
    uint32_t m_finished = 0;
    uint8_t m_mailParts = 0;
    const int* m_controlState = nullptr;
    uint8_t m_typeKnown = 0;
    const int* m_handleState = nullptr;
    IFileTypeMatcher* m_filter = nullptr;
    uint32_t m_packageLevels = 0;
    uint32_t m_packageContinue = 0;
    uint32_t m_packageScanWithHandle = 0;
    uint32_t m_onlyRepair = 0;
    uint32_t m_handleByPath = 0;
    uint32_t m_memoryStreamLimit = 0;
    uint8_t m_passwordAsked = 0;
    uint8_t m_firstTypeCall = 1;
    // A list, not the default deque, which allocates even while empty: most requests find nothing.
    std::queue<PendingOutcome, std::list<PendingOutcome>> m_pending;
    uint64_t m_maxKeepSize = YAKEngineConfig().maxPackageSize;
    IThreatTypeFilter* m_threatFilter = nullptr;
    uint32_t m_lastVirusId = 0;         // the id of the detection about to be reported
    Threat m_threat;                    // the detection last reported
    bool m_recordHasThreat = false;     // the item's record holds a detection
    bool m_recordCounts = false;        // ... and it counts
    bool m_handledCounts = true;        // the detection last handed to the engine for handling counts
    // The member of the last sub-stream record made, held so that its address stays its own.
    CTStreamHolder m_lastMember;
    bool m_haveLastRecord = false;
    SubStreamRecords::iterator m_lastRecord;
};
