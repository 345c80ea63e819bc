// The scan itself: the files of the given paths, scanned in batches on a pool
// of threads, each batch by every chosen scanner through a scan instance of
// its own, with detections and repairs reported as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FileTypeJudge.h"
#include "IZvScanner.h"
#include "host/zvscan/FactsFile.h"
#include "host/zvscan/TreeWalk.h"

namespace zvscan {

class CConsole;

// A scanner as the scan uses it; the scanner is initialised and its pool filled.
struct ScanUser {
    std::string name;
    IZvScanner* scanner = nullptr;
    uint32_t scannerId = 0;  // the id its results carry
    bool isCloud = false;
    bool repairs = false;  // Handle is run on its detections when repair is asked for
};

struct ScanTotals {
    size_t files = 0;       // files handed to the scanners
    size_t infected = 0;    // files with at least one detection
    size_t detections = 0;  // "FOUND" lines
    size_t errors = 0;      // paths and files that could not be scanned, scans and repairs that failed
    size_t tooLarge = 0;    // files over the maximum size, not read (also counted in errors)
    size_t repaired = 0;
    size_t repairFailed = 0;
};

// A cloud level bundle at or above this level counts as a detection even
// when no named result came with it (the cloud scanner reports level 70).
constexpr int32_t kCloudDetectionLevel = 70;
// The scan state the engine scanner gives an item it scanned in full.
constexpr int kScannedState = 2;
// Items handed to one Scan call at most.
constexpr size_t kMaxBatchSize = 16;

// How the scan runs besides its files and scanners.
struct ScanSetup {
    int threads = 1;
    bool repair = false;
    int64_t maxFileSize = 0;  // larger files are not read; 0: no maximum
    // Handed to every engine scan instance ("ZvSetFileTypeJudgePtr"); without it no archive member is
    // recorded.
    std::shared_ptr<FileTypeJudge> fileTypes;
    // With repair: true for a file the engine scanner may change (one of the repair copy's own).
    std::function<bool(const std::string&)> mayChange;
    // Scan type, autorun id, signer and certificate digest of the files named there, found by the shown name.
    std::shared_ptr<const CFactsTable> facts;
};

ScanTotals ScanFiles(const std::vector<ScanUser>& users, const std::vector<TreeFile>& files, const ScanSetup& setup,
                     CConsole& console);

// The path of a container's member as the engine scanner names it: the container's path, then for each
// package on the way down "=>" and that package's path, then "=>" and the member's path, each of these paths
// being the one before it, '/' and more. Answers the member's path inside the container, cut where that
// form says, whatever "=>" the names themselves hold; empty when the name is not of that form.
std::string MemberName(const std::string& container, const std::string& name);

}  // namespace zvscan
