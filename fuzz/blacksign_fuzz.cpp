// Fuzzes the black-signature list parser with plain list files, as both the
// signer list and the certificate list read them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <string>

#include "FuzzSupport.h"
#include "cloudscan/BlackSignList.h"

namespace {

using zvfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The readers hand out the data followed by zero padding.
    std::basic_string<uint8_t> padded(data, size);
    padded.append(BlackSign::kReadPadding, 0);

    CBlackSignList signers(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Plain);
    Check(signers.LoadBuffer(L"fuzz.dat", padded.data(), size) == 1);
    Check(signers.IsLoaded());
    // Every entry is a UTF-16 unit string of at least one unit; at most one
    // entry per line.
    Check(signers.Size() <= size / 2 + 1);

    CBlackSignList certs(CBlackSignList::Kind::Certificate, CBlackSignList::Reader::Plain);
    Check(certs.LoadBuffer(L"fuzz.dat", padded.data(), size) == 1);
    Check(certs.Size() <= size / 2 + 1);
    Check(!certs.Contains(L""));
    Check(!signers.Contains(L""));
    return 0;
}
