// bsgnwrite: writes a black-signature list file, plain or enciphered with the
// stand-in cipher of "module.base".
//
//   bsgnwrite [--key KEY] [--lf] [--trailing-eol] OUTPUT ITEM...
//
// ITEM is one of (text in UTF-8):
//   signer=NAME   a signer entry, "1,NAME"
//   cert=HEX40    a certificate entry, "1,1,HEX40"
//   entry=TEXT    TEXT wrapped as it stands
//   line=TEXT     TEXT as a line of its own, not wrapped (for malformed fixtures)
// --key KEY      pads the text with zeros to a multiple of 8 bytes and
//                enciphers it with KEY (what "bsgn_ent2.dat" needs)
// --lf           lines end with LF (default CRLF)
// --trailing-eol the last line ends with a line break too
// Exit status 0 on success, 2 on a usage or write error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "IBaseModule.h"
#include "foundation/ZORObject.h"
#include "tools/BlackSignWriter.h"

HRESULT CreateCipherObject(const GUID* classId, void** out);

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: bsgnwrite [--key KEY] [--lf] [--trailing-eol] OUTPUT "
                 "(signer=NAME | cert=HEX40 | entry=TEXT | line=TEXT)...\n");
    return 2;
}

bool Encipher(const std::string& key, std::vector<uint8_t>* bytes) {
    Base::CSmartPtr<ICipher> cipher;
    if (FAILED(CreateCipherObject(&CLSID_Cipher, reinterpret_cast<void**>(&cipher))) || !cipher) return false;
    if (FAILED(cipher->Init(256, key.data(), static_cast<uint32_t>(key.size()), 1, 0, 256))) return false;
    std::vector<uint8_t> out(bytes->size());
    uint64_t length = 0;
    if (FAILED(cipher->Transform(bytes->data(), bytes->size(), out.data(), &length)) || length != out.size())
        return false;
    uint64_t zero = 0;
    cipher->Finish(0, &zero);
    bytes->swap(out);
    return true;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

}  // namespace

int main(int argc, char** argv) {
    std::string key;
    bool encipher = false;
    std::string eol = "\r\n";
    bool trailingEol = false;
    int i = 1;
    for (; i < argc && StartsWith(argv[i], "--"); ++i) {
        const std::string option = argv[i];
        if (option == "--key" && i + 1 < argc) {
            key = argv[++i];
            encipher = true;
        } else if (option == "--lf") {
            eol = "\n";
        } else if (option == "--trailing-eol") {
            trailingEol = true;
        } else {
            return Usage();
        }
    }
    if (i >= argc || (encipher && key.empty())) return Usage();
    const std::string output = argv[i++];
    std::vector<std::string> lines;
    for (; i < argc; ++i) {
        const std::string item = argv[i];
        if (StartsWith(item, "signer=")) {
            lines.push_back(bsgn::WrapLine(bsgn::SignerEntry(item.substr(7))));
        } else if (StartsWith(item, "cert=")) {
            lines.push_back(bsgn::WrapLine(bsgn::CertEntry(item.substr(5))));
        } else if (StartsWith(item, "entry=")) {
            lines.push_back(bsgn::WrapLine(item.substr(6)));
        } else if (StartsWith(item, "line=")) {
            lines.push_back(item.substr(5));
        } else {
            return Usage();
        }
    }
    std::vector<uint8_t> bytes = bsgn::ListFileBytes(lines, eol, trailingEol);
    if (encipher) {
        bsgn::PadForCipher(&bytes);
        if (!Encipher(key, &bytes)) {
            std::fprintf(stderr, "bsgnwrite: enciphering failed\n");
            return 2;
        }
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "bsgnwrite: cannot write %s\n", output.c_str());
        return 2;
    }
    return 0;
}
