// Writers for the containers the stand-in engine walks: uncompressed ustar archives and multipart mail.
// Used by the fixture tool (zv_engine_fixture) and by tests to build samples.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zvengine {

struct TarEntry {
    std::string name;  // at most 99 bytes are stored
    std::string content;
    char type = '0';  // '0' regular file, '5' directory, ...
};

// A ustar archive of the entries in order, ended by two zero blocks.
inline std::string WriteTar(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const TarEntry& e : entries) {
        std::string header(512, '\0');
        std::memcpy(&header[0], e.name.data(), std::min<size_t>(e.name.size(), 99));
        std::snprintf(&header[100], 8, "%07o", 0644u);
        std::snprintf(&header[108], 8, "%07o", 0u);
        std::snprintf(&header[116], 8, "%07o", 0u);
        std::snprintf(&header[124], 12, "%011llo", static_cast<unsigned long long>(e.content.size()));
        std::snprintf(&header[136], 12, "%011o", 0u);
        header[156] = e.type;
        std::memcpy(&header[257], "ustar", 6);
        std::memcpy(&header[263], "00", 2);
        std::memset(&header[148], ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header) sum += c;
        std::snprintf(&header[148], 8, "%06o", sum);
        header[155] = ' ';
        out += header;
        out += e.content;
        out.append((512 - e.content.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

struct MailPart {
    std::string filename;  // empty: a body part
    std::string content;
};

// A multipart/mixed mail with boundary "ZVB"; attachments carry their name in Content-Disposition.
inline std::string WriteMail(const std::vector<MailPart>& parts) {
    std::string out =
        "From: sender@example.test\r\nSubject: fixture\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"ZVB\"\r\n\r\npreamble\r\n";
    for (const MailPart& p : parts) {
        out += "--ZVB\r\n";
        if (p.filename.empty()) {
            out += "Content-Type: text/plain\r\n\r\n";
        } else {
            out += "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
                   p.filename + "\"\r\n\r\n";
        }
        out += p.content + "\r\n";
    }
    out += "--ZVB--\r\n";
    return out;
}

}  // namespace zvengine
