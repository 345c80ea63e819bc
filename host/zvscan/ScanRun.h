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
#include "host/zvscan/FactsFile.h"
#include "IZvScanner.h"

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
    size_t repaired = 0;
    size_t repairFailed = 0;
};

// A cloud level bundle at or above this level counts as a detection even
// when no named result came with it (the cloud scanner reports level 70).
constexpr int32_t kCloudDetectionLevel = 70;
// Items handed to one Scan call at most.
constexpr size_t kMaxBatchSize = 16;

// Regular files under the paths (directories walked without following
// symbolic links), sorted; paths that cannot be read are reported and counted.
std::vector<std::string> CollectFiles(const std::vector<std::string>& paths, CConsole& console, size_t& errors);

// How the scan runs besides its files and scanners.
struct ScanSetup {
    int threads = 1;
    bool repair = false;
    // Handed to every engine scan instance ("ZvSetFileTypeJudgePtr"); without it no archive member is
    // recorded.
    std::shared_ptr<FileTypeJudge> fileTypes;
    // The name a file is reported under (the original path of a repair copy); empty: the path itself.
    std::function<std::string(const std::string&)> shown;
    // Scan type, autorun id, signer and certificate digest of the files named there, found by the shown name.
    std::shared_ptr<const CFactsTable> facts;
};

ScanTotals ScanFiles(const std::vector<ScanUser>& users, const std::vector<std::string>& files, const ScanSetup& setup,
                     CConsole& console);

}  // namespace zvscan
