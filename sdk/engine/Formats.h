// What the stand-in engine recognises in an object's bytes: PE-like files, type markers, uncompressed tar
// containers and multipart mail containers, with the members of a container.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ITStream;

namespace zvengine {

// Engine file types reported in callbacks and in stream property 33.
constexpr int32_t kTypeData = 0;  // nothing recognised (type markers are data too)
constexpr int32_t kTypePE = 3;
constexpr int32_t kTypeTar = 4;
constexpr int32_t kTypeMail = 31;

// Part kinds of a member (YAKSubFileInfo::partKind).
constexpr uint32_t kPartTarMember = 0;
constexpr uint32_t kPartMailBody = 1;
constexpr uint32_t kPartMailAttachment = 14;

struct Member {
    std::string path;  // member path inside its container (tar name or mail part name)
    uint64_t offset;   // first byte of the member's content in its container
    uint64_t size;
    uint32_t partKind;
};

struct ObjectFacts {
    int32_t type = kTypeData;
    bool typeIdMarker = false;  // "ZVTYPEID:<n>" head: IYAKFileTypeId answers n
    uint32_t typeId = 0;
    bool type77Marker = false;  // "ZVTYPE77" head: IYAKType77Check answers 1
    bool container() const { return type == kTypeTar || type == kTypeMail; }
};

// Looks at the head of an object of `size` bytes.
ObjectFacts Recognise(ITStream* stream, uint64_t size);

// Members of a container, in the order they lie in it; at most `limit` of them. A malformed tail ends
// the list where it starts. `truncated` is set when members were left out.
std::vector<Member> ListMembers(ITStream* stream, uint64_t size, int32_t type, size_t limit, bool* truncated);

}  // namespace zvengine
