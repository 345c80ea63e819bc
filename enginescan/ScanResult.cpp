/*
 * Puts a scan record back to its start state before a request fills it, and separately turns one
 * mail part's name and type into bundle facts for a rule check.
 */
#include "enginescan/ScanResult.h"

#include <boost/filesystem/path.hpp>

#include "IASBundle.h"
#include "foundation/ZvText.h"

void ResetResult(ScanResult& result) {
    result.virusId = 0;
    result.reservedA = 1;
    result.fileType = -1;
    result.packageClass = 0;
    result.found = 0;
    result.threatId = 0;
    result.packageLevels = 0;
    result.reservedB = 0;
    result.password = 0;
    result.reservedC = 1;
    result.bit30 = 0;
    result.bit31 = 0;
    result.ruleHint = 0;
    result.threatType = 0;
    // Starts at 1, not 0, because 0 means handled: a record that no outcome reaches must read as
    // not handled.
    result.handleResult = 1;
    result.virusName.clear();
    result.fileName.clear();
    result.stream.Release();
    result.keptStream.Release();
    result.mailParts.clear();
    result.subStreams.clear();
    result.innerPath.clear();
}

bool AddMailPartFacts(IASBundle* bundle, const EMailSubStreamInfo& part) {
    if (bundle == nullptr) return false;
    std::wstring fileName;
    std::wstring extName;
    if (!part.name.empty()) {
        try {
            // Only the last component and its last extension are kept: "in/report.tar.gz" gives
            // "report.tar.gz" and ".gz".
            const boost::filesystem::path path(WideToLocalNarrow(part.name));
            fileName = path.filename().wstring();
            if (path.has_extension()) extName = path.extension().wstring();
        } catch (...) {
            // A name the locale cannot convert back counts as a part without a name.
            fileName.clear();
            extName.clear();
        }
    }
    bundle->SetWString("file_name", fileName.c_str());
    bundle->SetWString("ext_name", extName.c_str());
    bundle->SetInt32("file_type", part.fileType);
    return true;
}
