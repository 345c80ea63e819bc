// Recognising objects and listing the members of tar and mail containers.
#include "Formats.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "Definitions.h"
#include "ITStream.h"

namespace zvengine {

namespace {

// Turns raw object bytes into a type and, for tar and mail, into a flat list of member ranges.
// Recognise looks only at the head of an object, while ListMembers goes through the container
// again under the type it is given. Members are offsets and sizes into the container's own stream,
// so no content is copied out and a nested container is left for the caller to open. Tar is read
// header by header, while mail is loaded whole and split at its boundary lines. Both listers keep
// what they found before a problem and set the truncated flag.
constexpr size_t kTarBlock = 512;
// Recognise reads no further than this, so a mail is recognised only when the empty line ending
// its header block lies within these bytes.
constexpr size_t kMailHead = 64 * 1024;
constexpr uint64_t kMailMax = 64ull * 1024 * 1024;  // larger mail is not taken apart

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads leading spaces, then octal digits, then nothing but spaces or NULs. "00000001750" gives
// 1*512 + 7*64 + 5*8 = 1000. A field without digits fails, and so does a binary size whose first
// byte is 0x80.
bool ParseOctal(const uint8_t* field, size_t width, uint64_t* out) {
    uint64_t value = 0;
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    bool any = false;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Checked before the shift, so the three top bits about to be pushed out are known to be
        // zero.
        if (value > (UINT64_MAX >> 3)) return false;
        value = (value << 3) | static_cast<uint64_t>(field[i] - '0');
        any = true;
    }
    for (; i < width; ++i) {
        if (field[i] != ' ' && field[i] != 0) return false;
    }
    *out = value;
    return any;
}

bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The sum is taken with the eight checksum bytes counted as spaces, because the writer could not
// know their final value while summing.
bool TarChecksumOk(const uint8_t* header) {
    uint64_t stored = 0;
    if (!ParseOctal(header + 148, 8, &stored)) return false;
    uint64_t sum = 0;
    for (size_t i = 0; i < kTarBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
    return sum == stored;
}

// Stops at the width as well as at a NUL, since a tar name that fills its field has no terminator.
std::string Field(const uint8_t* p, size_t width) {
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Five bytes are compared, not six, so the magic matches whether a NUL or a space follows it.
bool IsTarHead(const uint8_t* header) { return std::memcmp(header + 257, "ustar", 5) == 0 && TarChecksumOk(header); }

// What a GNU long name record ('L') or a pax extended header ('x') says of the member after it.
struct NextMember {
    bool hasPath = false;
    std::string path;
    bool hasSize = false;
    uint64_t size = 0;
    bool pending() const { return hasPath || hasSize; }
};

// Longest long name record or extended header read; a larger one counts as malformed.
constexpr uint64_t kMaxExtensionRecord = 1u << 20;

bool ParseDecimal(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = value;
    return true;
}

// Pax records, each "<length> <key>=<value>\n" with the length counting the whole record. "path" and
// "size" are taken; other keys are passed over. False when a record does not parse.
bool ParsePaxRecords(const std::string& records, NextMember* next) {
    size_t at = 0;
    while (at < records.size()) {
        const size_t space = records.find(' ', at);
        uint64_t length = 0;
        if (space == std::string::npos || !ParseDecimal(records.substr(at, space - at), &length)) return false;
        if (length < space - at + 3 || length > records.size() - at || records[at + length - 1] != '\n') return false;
        const std::string record = records.substr(space + 1, at + length - 1 - (space + 1));
        const size_t eq = record.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        const std::string key = record.substr(0, eq);
        const std::string value = record.substr(eq + 1);
        if (key == "path") {
            next->hasPath = true;
            next->path = value;
        } else if (key == "size") {
            if (!ParseDecimal(value, &next->size)) return false;
            next->hasSize = true;
        }
        at += static_cast<size_t>(length);
    }
    return true;
}

// The record of a GNU long name ('L') or an extended header ('x', 'g') of `length` bytes at `data`, taken
// into *next for the member after it; false when it is too large, cannot be read or does not parse.
bool ReadExtension(ITStream* stream, uint64_t data, uint64_t length, char flag, NextMember* next) {
    if (length > kMaxExtensionRecord) return false;
    std::string record(static_cast<size_t>(length), '\0');
    if (length > 0 && !ReadExact(stream, data, reinterpret_cast<uint8_t*>(&record[0]), record.size())) return false;
    if (flag == 'L') {
        next->hasPath = true;
        next->path = record.substr(0, record.find('\0'));
        return true;
    }
    // 'g' (global records) says nothing of one member.
    return flag != 'x' || ParsePaxRecords(record, next);
}

// A member's name: the long name or pax path just before it, else prefix/name as stored; without
// trailing '/'.
std::string TarMemberName(const uint8_t* header, const NextMember& next) {
    std::string name = Field(header, 100);
    if (std::memcmp(header + 257, "ustar", 5) == 0) {
        const std::string prefix = Field(header + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (next.hasPath) name = next.path;
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

std::vector<Member> ListTar(ITStream* stream, uint64_t size, size_t limit, bool* truncated) {
    std::vector<Member> members;
    uint8_t header[kTarBlock];
    uint64_t at = 0;
    NextMember next;
    while (at + kTarBlock <= size) {
        if (!ReadExact(stream, at, header, kTarBlock)) {
            *truncated = true;
            break;
        }
        if (AllZero(header, kTarBlock)) break;
        uint64_t length = 0;
        if (!TarChecksumOk(header) || !ParseOctal(header + 124, 12, &length)) {
            *truncated = true;
            break;
        }
        const uint64_t data = at + kTarBlock;
        const char flag = static_cast<char>(header[156]);
        const bool extension = flag == 'L' || flag == 'x' || flag == 'g';
        // An extended header's size names the data of the member after it, not of itself.
        if (!extension && next.hasSize) length = next.size;
        if (length > size - data) {
            *truncated = true;
            break;
        }
        if (extension) {
            if (!ReadExtension(stream, data, length, flag, &next)) {
                *truncated = true;
                break;
            }
        } else {
            const std::string name = TarMemberName(header, next);
            next = NextMember();
            if ((flag == '0' || flag == 0 || flag == '7') && !name.empty()) {
                if (members.size() >= limit) {
                    *truncated = true;
                    break;
                }
                members.push_back(Member{name, data, length, kPartTarMember});
            }
        }
        const uint64_t padded = (length + kTarBlock - 1) / kTarBlock * kTarBlock;
        if (padded > size - data) break;
        at = data + padded;
    }
    // A long name or extended header whose member never came: the archive was cut there.
    if (next.pending()) *truncated = true;
    return members;
}

struct Header {
    std::string name;  // lower case
    std::string value;
};

// Header lines from `from` up to the first empty line; continuation lines are joined. `strict` asks
// that the first line is a header and that the empty line is found. Answers where the body starts.
bool ParseHeaders(const std::string& text, size_t from, size_t end, bool strict, std::vector<Header>* headers,
                  size_t* bodyStart) {
    size_t pos = from;
    bool first = true;
    while (pos < end) {
        size_t eol = text.find('\n', pos);
        // A line break beyond the range belongs to later text, so the line is cut at `end`.
        if (eol == std::string::npos || eol > end) eol = end;
        std::string line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t next = eol < end ? eol + 1 : end;
        if (line.empty()) {
            *bodyStart = next;
            return true;
        }
        // An indented line extends the previous header, joined by one space. With no header yet it
        // falls through to the name test, where the leading blank makes it fail.
        if ((line[0] == ' ' || line[0] == '\t') && !headers->empty()) {
            const size_t b = line.find_first_not_of(" \t");
            if (b != std::string::npos) headers->back().value += " " + line.substr(b);
        } else {
            const size_t colon = line.find(':');
            bool token = colon != std::string::npos && colon > 0;
            for (size_t i = 0; token && i < colon; ++i) {
                const unsigned char c = static_cast<unsigned char>(line[i]);
                token = std::isalnum(c) || c == '-' || c == '_';
            }
            if (!token) {
                // Only the first line can reject the text; later lines that are not headers are
                // passed over.
                if (strict && first) return false;
            } else {
                std::string value = line.substr(colon + 1);
                const size_t b = value.find_first_not_of(" \t");
                headers->push_back(Header{Lower(line.substr(0, colon)), b == std::string::npos ? "" : value.substr(b)});
            }
        }
        first = false;
        pos = next;
    }
    if (strict) return false;
    // No empty line: the whole range is content without headers.
    headers->clear();
    *bodyStart = from;
    return true;
}

// The value of `key=` (quoted or bare) inside a header value; empty when absent.
std::string Parameter(const std::string& value, const std::string& key) {
    // The search runs on the lowered copy and the result is cut from the original at the same
    // index, so `filename="A.txt"` keeps its capitals. `key` must be given in lower case.
    const std::string lower = Lower(value);
    size_t at = 0;
    while ((at = lower.find(key + "=", at)) != std::string::npos) {
        // Keeps "name" from matching inside "filename=": the character before the key must be a
        // separator or the start of the value.
        const bool boundaryOk = at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t';
        if (!boundaryOk) {
            at += key.size();
            continue;
        }
        size_t v = at + key.size() + 1;
        if (v < value.size() && value[v] == '"') {
            const size_t close = value.find('"', v + 1);
            // With no closing quote, the rest of the value is taken.
            return value.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
        }
        size_t e = v;
        while (e < value.size() && value[e] != ';' && value[e] != ' ' && value[e] != '\t') ++e;
        return value.substr(v, e - v);
    }
    return std::string();
}

const Header* Find(const std::vector<Header>& headers, const char* name) {
    for (const Header& h : headers) {
        if (h.name == name) return &h;
    }
    return nullptr;
}

// The boundary of a multipart mail whose header block lies in `text`, empty when it is not one.
std::string MailBoundary(const std::string& text, size_t* bodyStart) {
    std::vector<Header> headers;
    if (!ParseHeaders(text, 0, text.size(), true, &headers, bodyStart)) return std::string();
    const Header* type = Find(headers, "content-type");
    if (type == nullptr || Lower(type->value).compare(0, 10, "multipart/") != 0) return std::string();
    return Parameter(type->value, "boundary");
}

std::vector<Member> ListMail(ITStream* stream, uint64_t size, size_t limit, bool* truncated) {
    std::vector<Member> members;
    if (size > kMailMax) {
        *truncated = true;
        return members;
    }
    std::string text(static_cast<size_t>(size), '\0');
    if (size > 0 && !ReadExact(stream, 0, reinterpret_cast<uint8_t*>(&text[0]), text.size())) {
        *truncated = true;
        return members;
    }
    size_t pos = 0;
    const std::string boundary = MailBoundary(text, &pos);
    if (boundary.empty()) return members;
    const std::string open = "--" + boundary;
    const std::string close = open + "--";
    size_t partStart = std::string::npos;  // content start of the part being read
    uint32_t partNumber = 0;
    // Closes the open part at the delimiter line starting at `lineStart`. It does nothing before
    // the first delimiter, which is how the preamble is dropped.
    auto finishPart = [&](size_t lineStart) {
        if (partStart == std::string::npos) return;
        size_t end = lineStart;  // the line break before the delimiter belongs to the delimiter
        // For "abc\r\n--ZVB" both break characters are removed, leaving three bytes. The tests
        // against `partStart` protect an empty part.
        if (end > partStart && text[end - 1] == '\n') --end;
        if (end > partStart && text[end - 1] == '\r') --end;
        std::vector<Header> headers;
        size_t body = partStart;
        // Not strict: a part without an empty line is kept whole as content, with no headers.
        ParseHeaders(text, partStart, end, false, &headers, &body);
        if (body > end) body = end;
        // Counts named parts too, so an unnamed part after one attachment is called "part2".
        ++partNumber;
        std::string name;
        if (const Header* d = Find(headers, "content-disposition")) name = Parameter(d->value, "filename");
        if (name.empty()) {
            if (const Header* t = Find(headers, "content-type")) name = Parameter(t->value, "name");
        }
        const uint32_t kind = name.empty() ? kPartMailBody : kPartMailAttachment;
        if (name.empty()) name = "part" + std::to_string(partNumber);
        if (members.size() >= limit) {
            *truncated = true;
            return;
        }
        members.push_back(Member{name, body, end - body, kind});
    };
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        const size_t next = eol == std::string::npos ? text.size() : eol + 1;
        if (eol == std::string::npos) eol = text.size();
        // Trailing blanks are trimmed before an exact comparison, so "--ZVB \r" is a delimiter and
        // "--ZVBx" is content.
        std::string line = text.substr(pos, eol - pos);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line == close) {
            finishPart(pos);
            // Marks the part as finished, or the check after the loop would add it a second time.
            partStart = std::string::npos;
            break;
        }
        if (line == open) {
            finishPart(pos);
            partStart = next;
        }
        pos = next;
    }
    // The closing delimiter is missing: the last part runs to the end of the text.
    if (partStart != std::string::npos) finishPart(text.size());
    return members;
}

}  // namespace

ObjectFacts Recognise(ITStream* stream, uint64_t size) {
    ObjectFacts facts;
    const size_t headSize = static_cast<size_t>(std::min<uint64_t>(size, kMailHead));
    std::string head(headSize, '\0');
    if (headSize == 0) return facts;
    size_t got = 0;
    // ReadAt may answer fewer bytes than asked, so reading goes on until the head is full or
    // nothing more comes.
    while (got < headSize) {
        const uint32_t n =
            stream->ReadAt(got, reinterpret_cast<uint8_t*>(&head[got]), static_cast<int>(headSize - got));
        if (n == 0) break;
        got += n;
    }
    // Cuts off the zero filler after a short read, so the tests below see only bytes that were
    // read.
    head.resize(got);
    if (head.compare(0, 2, "MZ") == 0) {
        facts.type = kTypePE;
    } else if (head.size() >= kTarBlock && IsTarHead(reinterpret_cast<const uint8_t*>(head.data()))) {
        facts.type = kTypeTar;
    } else if (head.compare(0, 9, "ZVTYPEID:") == 0) {
        uint32_t id = 0;
        size_t i = 9;
        bool any = false;
        // Stops at index 18, which allows nine digits: at most 999999999, which fits 32 bits.
        // "ZVTYPEID:42" gives 42, and without a digit the marker stays unset.
        for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && i < 18; ++i) {
            id = id * 10 + static_cast<uint32_t>(head[i] - '0');
            any = true;
        }
        facts.typeIdMarker = any;
        facts.typeId = id;
    } else if (head.compare(0, 8, "ZVTYPE77") == 0) {
        facts.type77Marker = true;
    } else {
        size_t body = 0;
        if (!MailBoundary(head, &body).empty()) facts.type = kTypeMail;
    }
    return facts;
}

// Types other than tar and mail have no members and give an empty list.
std::vector<Member> ListMembers(ITStream* stream, uint64_t size, int32_t type, size_t limit, bool* truncated) {
    *truncated = false;
    if (type == kTypeTar) return ListTar(stream, size, limit, truncated);
    if (type == kTypeMail) return ListMail(stream, size, limit, truncated);
    return std::vector<Member>();
}

}  // namespace zvengine
