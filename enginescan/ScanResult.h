// The record one engine request fills (ScanResult) with its sub-records, and the sub-stream batch
// records that the batch callback walks and the batch repair writes back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ITStream.h"
#include "foundation/ZORObject.h"

struct IASBundle;
struct IZvScanItem;

// Holds one reference on an engine or memory stream; released when replaced or destroyed.
using CTStreamHolder = Base::CMyUnknownPtr<ITStream>;

// One part of a mail container (engine file type 31).
struct EMailSubStreamInfo {
    int32_t fileType = 0;
    std::wstring name;
};

// One recorded sub-stream of a package, keyed by its inner path. Members of one package that bear the
// same name each have a record of their own.
struct SubStreamVirusRecord {
    uint8_t found = 0;
    uint32_t threatId = 0;
    uint8_t reservedC = 1;
    uint8_t bit30 = 0;
    uint8_t bit31 = 0;
    uint32_t ruleHint = 0;
    uint32_t threatType = 0;
    int32_t handleResult = 1;
    std::wstring virusName;
    std::wstring path;
};

// Recorded sub-streams by inner path, in key order; same-named members in the order they were met.
using SubStreamRecords = std::multimap<std::wstring, SubStreamVirusRecord>;

// Adds one handling outcome to what a record holds: 1 (nothing handled yet) and 0 (handled so far) take
// the new outcome, a failure stays. A later success never hides an earlier failure.
inline void MergeHandleResult(int32_t* into, int32_t outcome) {
    if (*into == 0 || *into == 1) *into = outcome;
}

// What the engine callback learns about one item while the engine works on its request. The detection
// fields (virus id, found, threat id, the bit-30 and bit-31 flags, rule hint, threat type, virus name,
// inner path) describe one detection: the first the engine reported, replaced once by the first that
// counts (found, and a threat type the security-level list keeps). A later detection never takes the
// place of one that counts, so the verdict does not hang on the order of a package's members.
struct ScanResult {
    uint32_t virusId = 0;
    uint8_t reservedA = 1;
    int32_t fileType = -1;
    uint32_t packageClass = 0;  // 1: a package
    uint8_t found = 0;
    uint32_t threatId = 0;
    uint32_t packageLevels = 0;  // "pack_levels"; -1 (all bits) after a failed level walk
    uint8_t reservedB = 0;
    uint8_t password = 0;  // "is_pack_with_pass"
    uint8_t reservedC = 1;
    uint8_t bit30 = 0;
    uint8_t bit31 = 0;
    uint32_t ruleHint = 0;
    uint32_t threatType = 0;
    // 1 not handled; -4 refused by the only-repair option; 2 a sub-stream that could not be kept;
    // otherwise the engine's handling outcome, the first failure when there were several.
    int32_t handleResult = 1;
    std::wstring virusName;
    std::wstring fileName;
    CTStreamHolder stream;  // the engine's stream of the scanned object
    // Batch repair: a CMemoryStream2 copy of the sub-stream made when the walk entered it, before the
    // engine handled it. It is the content as it was, not the repaired content.
    CTStreamHolder keptStream;
    std::vector<EMailSubStreamInfo> mailParts;
    SubStreamRecords subStreams;
    std::wstring innerPath;
};

// Sets every field to its start value, releases both streams, empties the parts, the map and the texts.
void ResetResult(ScanResult& result);

// The mail-part facts a high-threat rule check reads for one part: "file_name" (the name's file-name
// part) and "ext_name" (its extension with the dot) are always written, as empty texts when the part has
// none, so that one part's name never stays in the bundle for the next part; "file_type" is the part's
// type. Answers false when the bundle is null.
bool AddMailPartFacts(IASBundle* bundle, const EMailSubStreamInfo& part);

// One sub-stream item of a batch repair.
struct _PackExtaItem {
    uint32_t index = 0;
    uint32_t itemId = 0;
    IZvScanItem* item = nullptr;  // no reference: the host keeps its items alive during the call
    std::wstring innerPath;       // container path first, '\' separators
    std::shared_ptr<ScanResult> result;
    bool ownDetection = false;  // the item's current result was written by this scanner
};

// Container path -> its sub-stream items.
using PackExtaMap = std::map<std::wstring, std::vector<_PackExtaItem>>;
// Inner path -> item, the targets one batch callback walks.
using SubStreamTargetMap = std::map<std::wstring, _PackExtaItem>;
