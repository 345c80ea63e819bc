// zv_engine_fixture: builds sample containers for the stand-in engine.
//
//   zv_engine_fixture tar  OUT ITEM...
//   zv_engine_fixture mail OUT ITEM...
// ITEM is NAME=TEXT (the member's content is TEXT) or NAME=@FILE (the content of FILE, which may itself
// be a container built before). In a mail an empty NAME makes a body part. Exit code 0 on success, 2 on
// a usage error, 1 when a file cannot be read or written.
#include <fstream>
#include <iostream>
#include <sstream>

#include "FixtureWriter.h"

namespace {

bool Content(const std::string& value, std::string* out) {
    if (value.empty() || value[0] != '@') {
        *out = value;
        return true;
    }
    std::ifstream in(value.substr(1), std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: zv_engine_fixture tar|mail OUT NAME=TEXT|NAME=@FILE...\n";
        return 2;
    }
    const std::string kind = argv[1];
    if (kind != "tar" && kind != "mail") {
        std::cerr << "unknown container kind " << kind << "\n";
        return 2;
    }
    std::vector<zvengine::TarEntry> entries;
    std::vector<zvengine::MailPart> parts;
    for (int i = 3; i < argc; ++i) {
        const std::string item = argv[i];
        const size_t eq = item.find('=');
        if (eq == std::string::npos || (kind == "tar" && eq == 0)) {
            std::cerr << "bad item " << item << "\n";
            return 2;
        }
        std::string content;
        if (!Content(item.substr(eq + 1), &content)) {
            std::cerr << "cannot read " << item.substr(eq + 2) << "\n";
            return 1;
        }
        if (kind == "tar") {
            entries.push_back(zvengine::TarEntry{item.substr(0, eq), content, '0'});
        } else {
            parts.push_back(zvengine::MailPart{item.substr(0, eq), content});
        }
    }
    const std::string bytes = kind == "tar" ? zvengine::WriteTar(entries) : zvengine::WriteMail(parts);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
