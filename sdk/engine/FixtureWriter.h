// Writers for the containers the stand-in engine walks: uncompressed ustar archives and multipart mail.
// Used by the fixture tool (zv_engine_fixture) and by tests to build samples.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zvengine {

// How a member's name is stored: in the ustar header alone (cut to 99 bytes), or in full in a GNU long
// name record ('L') or a pax extended header ('x', "path" record) before the member's own header.
enum class TarName { Ustar, GnuLong, Pax };

struct TarEntry {
    std::string name;  // at most 99 bytes are stored in the member's own header
    std::string content;
    char type = '0';  // '0' regular file, '5' directory, ...
    TarName nameForm = TarName::Ustar;
};

// Recomputes the checksum of the 512-byte header at `at`, after its fields were changed.
inline void SealTarHeader(std::string* tar, size_t at) {
    char* header = &(*tar)[at];
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(header[i]);
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';
}

// One ustar header block for a member of `size` bytes.
inline std::string TarHeader(const std::string& name, unsigned long long size, char type) {
    std::string header(512, '\0');
    std::memcpy(&header[0], name.data(), std::min<size_t>(name.size(), 99));
    std::snprintf(&header[100], 8, "%07o", 0644u);
    std::snprintf(&header[108], 8, "%07o", 0u);
    std::snprintf(&header[116], 8, "%07o", 0u);
    std::snprintf(&header[124], 12, "%011llo", size);
    std::snprintf(&header[136], 12, "%011o", 0u);
    header[156] = type;
    std::memcpy(&header[257], "ustar", 6);
    std::memcpy(&header[263], "00", 2);
    SealTarHeader(&header, 0);
    return header;
}

// A pax record "<length> key=value\n", its length counting itself.
inline std::string PaxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

inline void AppendTarMember(std::string* out, const std::string& name, const std::string& content, char type) {
    *out += TarHeader(name, content.size(), type);
    *out += content;
    out->append((512 - content.size() % 512) % 512, '\0');
}

// A ustar archive of the entries in order, ended by two zero blocks.
inline std::string WriteTar(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const TarEntry& e : entries) {
        if (e.nameForm == TarName::GnuLong) AppendTarMember(&out, "././@LongLink", e.name + std::string(1, '\0'), 'L');
        if (e.nameForm == TarName::Pax) AppendTarMember(&out, "PaxHeaders/entry", PaxRecord("path", e.name), 'x');
        AppendTarMember(&out, e.name, e.content, e.type);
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
