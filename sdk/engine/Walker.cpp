// The stand-in engine's walk over one request.
#include "Walker.h"

#include <algorithm>
#include <vector>

#include "EngineObjects.h"
#include "ITStream.h"

namespace zvengine {

namespace {

// Carries one request from the root stream down to its leaves and acts on what the callback
// answers. Run recognises the root and hands it to ScanBody, which either searches a plain object
// for signatures or lists a container and passes the members to WalkMembers, which calls ScanBody
// again for each member it enters. Flow::Stop travels back up through all levels, while Go ends
// only the current object or list. The count of entered members and the writable state belong to
// the whole request, so a walker serves a single Run.
constexpr size_t kMemberListLimit = 100000;

// Compares only the last path component, so "docs/.password" matches and "my.password" does not.
bool IsPasswordMember(const Member& m) {
    const size_t slash = m.path.find_last_of('/');
    return (slash == std::string::npos ? m.path : m.path.substr(slash + 1)) == ".password";
}

// Releases an engine stream on scope exit.
struct StreamRef {
    // One reference is owned here, so the `continue` and `return` paths in WalkMembers all release
    // the member.
    ITStream* p;
    ~StreamRef() {
        if (p != nullptr) p->Release();
    }
};

}  // namespace

bool CWalker::Run(const std::string& name) {
    const uint64_t size = m_root->GetSize();
    const ObjectFacts facts = Recognise(m_root, size);
    SetPlainProperty(m_root, YAK_PROP_FILETYPE, 19, static_cast<uint32_t>(facts.type));
    const int32_t code = m_callback->OnFileName(name.c_str(), facts.type, nullptr, m_root);
    if (code == YAK_CB_STOP || code == YAK_CB_SKIP) return true;
    if (code == YAK_CB_HANDLE) {
        m_callback->OnHandleResult(DeleteObject(m_root, size, true));
        return true;
    }
    ScanBody(m_root, name, facts, size, 0);
    return m_incomplete.empty();
}

void CWalker::LeftOut(const std::string& name, const char* why) {
    if (m_incomplete.empty()) m_incomplete = name + ": " + why;
}

CWalker::Flow CWalker::ScanBody(ITStream* stream, const std::string& name, const ObjectFacts& facts, uint64_t size,
                                uint32_t depth) {
    // Type facts describe the request's object: only the top-level object reports them.
    if (!facts.container()) {
        if (depth == 0) TypeFacts(facts, false);
        return ReportDetections(stream, facts.type, size, stream == m_root);
    }
    // With unpacking off the host asked not to look inside; the other limits leave members out.
    const bool deepEnough = depth + 1 <= m_limits.levels && depth + 1 <= kHardDepthLimit;
    const bool smallEnough = size <= m_limits.maxPackageSize;
    std::vector<Member> members;
    if (m_limits.unpack && !deepEnough) LeftOut(name, "nested deeper than the levels allowed");
    if (m_limits.unpack && deepEnough && !smallEnough) LeftOut(name, "container larger than the package size");
    if (m_limits.unpack && deepEnough && smallEnough) {
        bool truncated = false;
        members = ListMembers(stream, size, facts.type, kMemberListLimit, &truncated);
        if (truncated) LeftOut(name, "container broken off, too large or with too many members");
    }
    if (depth == 0) TypeFacts(facts, std::any_of(members.begin(), members.end(), IsPasswordMember));
    return WalkMembers(stream, name, members, depth + 1);
}

void CWalker::TypeFacts(const ObjectFacts& facts, bool needsPassword) {
    const int32_t second = facts.typeIdMarker   ? YAK_INFO_TYPEID
                           : facts.type77Marker ? YAK_INFO_TYPE77
                                                : YAK_INFO_CONTENT;
    for (int32_t kind : {YAK_INFO_FORMAT, second}) {
        CInfoObject* info = new CInfoObject(kind, needsPassword, facts.typeId);
        m_callback->OnFileTypeInfo(kind, info->AsInfoObject());
        info->Release();
    }
}

CWalker::Flow CWalker::WalkMembers(ITStream* stream, const std::string& name, const std::vector<Member>& members,
                                   uint32_t depth) {
    for (size_t i = 0; i < members.size(); ++i) {
        if (m_entered >= m_limits.files) {
            LeftOut(name, "more members than the files allowed");
            return Flow::Go;
        }
        const Member& m = members[i];
        uint64_t announced = m.size;
        int32_t code = m_callback->OnMemoryStreamSize(static_cast<int32_t>(depth), &announced);
        if (code == YAK_CB_STOP) return Flow::Stop;
        if (code == YAK_CB_SKIP) continue;
        ++m_entered;
        const std::string fullName = name + "/" + m.path;
        CSubStream* member = new CSubStream(stream, m.offset, m.size, fullName, kTypeData);
        StreamRef memberRef{member};
        const ObjectFacts facts = Recognise(member, m.size);
        SetPlainProperty(member, YAK_PROP_FILETYPE, 19, static_cast<uint32_t>(facts.type));
        YAKSubFileInfo info{m.offset, m.size, m.partKind, static_cast<uint32_t>(i)};
        code = m_callback->OnEnterSubFile(fullName.c_str(), m.path.c_str(), facts.type, nullptr, member, &info);
        if (code == YAK_CB_STOP) return Flow::Stop;
        if (code == YAK_CB_SKIP) continue;
        if (code == YAK_CB_HANDLE) {
            m_callback->OnHandleResult(DeleteObject(member, m.size, false));
            continue;
        }
        if (ScanBody(member, fullName, facts, m.size, depth) == Flow::Stop) return Flow::Stop;
    }
    return Flow::Go;
}

CWalker::Flow CWalker::ReportDetections(ITStream* stream, int32_t type, uint64_t size, bool top) {
    bool whole = true;
    const std::vector<Match> matches = FindSignatures(stream, size, m_defs, &whole);
    if (!whole) {
        const char* path = stream->GetPath();
        LeftOut(path != nullptr ? path : "", "read short of its size");
    }
    for (const Match& match : matches) {
        const Signature& sig = *match.signature;
        m_callback->OnVirusId(sig.number);
        const int32_t code = m_callback->OnVirusFound(stream, static_cast<uint32_t>(type), sig.name.c_str(),
                                                      sig.threatId, sig.threatInfo);
        if (code == YAK_CB_HANDLE) {
            bool deleted = false;
            m_callback->OnHandleResult(Apply(stream, size, sig, top, &deleted));
            if (deleted) return Flow::Go;
        } else if (code == YAK_CB_STOP) {
            return Flow::Stop;
        } else if (code == YAK_CB_SKIP) {
            return Flow::Go;
        }
    }
    return Flow::Go;
}

bool CWalker::EnsureWritable() {
    // The reopen is tried once per request and its outcome kept, so after a failure later repairs
    // and member deletions fail at once.
    if (m_writable < 0) {
        if (m_root->ReopenWritable()) {
            m_writable = 1;
        } else {
            // A failed reopen may have closed a file stream: open it again for reading.
            const char* path = m_root->GetPath();
            // Copied first, so the name does not depend on the stream that OpenA is about to
            // change.
            const std::string copy = path != nullptr ? path : "";
            if (!copy.empty()) m_root->OpenA(copy.c_str());
            m_writable = 0;
        }
    }
    return m_writable == 1;
}

int32_t CWalker::Apply(ITStream* stream, uint64_t size, const Signature& signature, bool top, bool* deleted) {
    switch (signature.action) {
        case Action::Fail:
            return kHandlingFailed;
        case Action::None:
            return kNoHandling;
        case Action::Delete: {
            const int32_t outcome = DeleteObject(stream, size, top);
            *deleted = outcome == kHandled;
            return outcome;
        }
        case Action::Repair:
            break;
    }
    // Searched afresh, as handling an earlier match may have changed the bytes. An empty result is
    // tested first, so the root is not reopened with nothing to write.
    const std::vector<uint64_t> offsets = FindAll(stream, size, signature.pattern);
    if (offsets.empty() || !EnsureWritable()) return kWriteFailed;
    const std::vector<uint8_t> zeros(signature.pattern.size(), 0);
    // Each occurrence is overwritten with zeros of the same length, so offsets and sizes stay
    // valid. A failed write leaves the earlier ones zeroed.
    for (uint64_t at : offsets) {
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(zeros.size(), size - at));
        if (stream->WriteAt(at, zeros.data(), length) != length) return kWriteFailed;
    }
    return kHandled;
}

// Only the root can really be removed. A member is blanked in place, which keeps the container's
// layout and the offsets of its siblings.
int32_t CWalker::DeleteObject(ITStream* stream, uint64_t size, bool top) {
    if (top) {
        if (!stream->Delete()) return kWriteFailed;
        SetPlainProperty(stream, YAK_PROP_DELETED, 11, 1);
        return kHandled;
    }
    if (!EnsureWritable()) return kWriteFailed;
    // The buffer is capped at 1 MiB: a member of 2.5 MiB takes writes of 1, 1 and 0.5 MiB. An
    // empty member needs no write and counts as handled.
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(size, 1u << 20)), 0);
    for (uint64_t at = 0; at < size;) {
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(zeros.size(), size - at));
        if (stream->WriteAt(at, zeros.data(), length) != length) return kWriteFailed;
        at += length;
    }
    SetPlainProperty(stream, YAK_PROP_DELETED, 11, 1);
    return kHandled;
}

}  // namespace zvengine
