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
// file type and name (1: a package; 0: none). A scan instance wraps its filter in CFileTypeMatcherOf.
struct IFileTypeMatcher {
    virtual int Match(int fileType, const wchar_t* path) = 0;

protected:
    ~IFileTypeMatcher() = default;
};

// Asks any filter object with a Match(int, wide path) operation; a null filter matches nothing.
template <class Judge>
class CFileTypeMatcherOf final : public IFileTypeMatcher {
public:
    explicit CFileTypeMatcherOf(Judge* judge) : m_judge(judge) {}
    int Match(int fileType, const wchar_t* path) override {
        return m_judge != nullptr ? static_cast<int>(m_judge->Match(fileType, path)) : 0;
    }

private:
    Judge* m_judge;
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

    // ---- the walk and the records; public so that the scan instance and tests reach them
    // Nesting level of a sub-file: 1 plus one per container above it; -1 (all bits) for a failed walk.
    uint32_t CountPackLevels(ITStream* stream, int32_t fileType, const std::wstring& name);
    // Names of the packages above the stream, outermost first, each followed by "=>", and the stream
    // directly inside the innermost package. 0, or -1 with an empty chain for a failed walk.
    int32_t GetPackageChain(ITStream* stream, CTStreamHolder* firstMember, std::wstring* chain);
    void RecordSubStreamVirus(ITStream* stream, const std::wstring& streamPath, bool* embedded);
    bool RecordSubStreamNote(ITStream* stream);
    void UpdateSubStreamResult(int32_t outcome);

    int32_t SeekTarget(const std::wstring& name, ITStream* stream);
    int32_t FollowTarget(const std::wstring& name, ITStream* stream);
    int32_t EnterTarget(ITStream* stream, ScanResult* result, bool own);
    bool IsOutsideTarget(const std::wstring& name) const;
    // Copies the sub-stream as it is now, before the engine handles it, into the result's kept stream.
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
    int32_t EnterSubFile(const std::wstring& name, const char* partName, int32_t fileType, ITStream* stream,
                         const YAKSubFileInfo* info);
    int32_t VirusFound(ITStream* stream, const char* threatName, uint32_t threatId, int32_t threatInfo);
    void FileTypeInfo(int32_t infoKind, IYAKInfoObject* infoObject);
    void AskPassword(IYAKInfoObject* infoObject, const GUID& iid);
    SubStreamVirusRecord RecordFromResult() const;
    // Inner path under which the stream's sub-stream record goes; false when there is none.
    bool SubStreamKey(ITStream* stream, const std::wstring& streamPath, std::wstring* key, bool* embedded);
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
    std::queue<std::wstring, std::list<std::wstring>> m_pending;
    uint64_t m_maxKeepSize = YAKEngineConfig().maxPackageSize;
};
