// What the cloud verdict steps read from an answer's "CS.DOWN_EXT" object,
// and the scanner's calls into the black-signature lists.
#pragma once

#include <string>

#include "IASBundle.h"

// The string members of the answer's "CS.DOWN_EXT" JSON object that the
// verdict uses, parsed once per answer. A text that is not a JSON object, or
// a member that is not a string, counts as absent.
struct CDownExt {
    bool hasSkipEng = false;
    std::string skipEng;
    bool hasSkipBlackSign = false;
    std::string skipBlackSign;

    static CDownExt Parse(const std::string& text);
    static CDownExt FromAnswer(IASBundle* answer);
};

// The black-signature lists as the cloud scanner uses them.
namespace PLXBlackSign {
// Hands the cipher key of the console list over, then starts the background
// load; false when the lists had started loading with another key, which
// they keep.
bool StartLoad(const std::string& key);
// Whether the lists have started loading with a key other than this one (they
// keep the key they are read with); never makes the lists.
bool LoadedWithOtherKey(const std::string& key);
// Joins a running load.
void WaitLoad();
// Exact lookups; they wait for a running load first.
bool IsBlackSigner(const std::wstring& signer, bool* fromConsoleList);
bool IsBlackCertSha1(std::wstring& digest);
}  // namespace PLXBlackSign
