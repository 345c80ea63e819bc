// One request of the stand-in engine: the walk over an object and its members, depth first, with the
// callbacks in the documented order and the handling of detections.
#pragma once

#include <cstdint>
#include <string>

#include "Definitions.h"
#include "Formats.h"
#include "IYAKEngine.h"

namespace zvengine {

// The limits a request works under, taken from the engine configuration when the request starts.
struct WalkLimits {
    uint32_t levels = 10;
    uint32_t files = 1000;
    uint64_t maxPackageSize = 0x6400000;
    bool unpack = true;
};

// Containers deeper than this are never walked, whatever the configured levels say.
constexpr uint32_t kHardDepthLimit = 64;

class CWalker {
public:
    CWalker(ICallBack* callback, const WalkLimits& limits, const Definitions& defs, ITStream* root)
        : m_callback(callback), m_limits(limits), m_defs(defs), m_root(root) {}

    // Runs the request over the top-level stream `m_root`, named `name`. False when the walk could not
    // look at everything (a limit left members out, a container broke off, a read came back short);
    // what it met before is reported all the same. A member the callback passed over or a request the
    // callback stopped is the callback's choice and leaves the walk complete.
    bool Run(const std::string& name);
    // Why the walk was not complete (the first reason met); empty when it was.
    const std::string& Incomplete() const { return m_incomplete; }

private:
    enum class Flow { Go, Stop };

    Flow ScanBody(ITStream* stream, const std::string& name, const ObjectFacts& facts, uint64_t size, uint32_t depth);
    Flow WalkMembers(ITStream* stream, const std::string& name, const std::vector<Member>& members, uint32_t depth);
    Flow ReportDetections(ITStream* stream, int32_t type, uint64_t size, bool top);
    void TypeFacts(const ObjectFacts& facts, bool needsPassword);
    int32_t Apply(ITStream* stream, uint64_t size, const Signature& signature, bool top, bool* deleted);
    int32_t DeleteObject(ITStream* stream, uint64_t size, bool top);
    bool EnsureWritable();
    void LeftOut(const std::string& name, const char* why);

    ICallBack* m_callback;
    WalkLimits m_limits;
    const Definitions& m_defs;
    ITStream* m_root;
    uint32_t m_entered = 0;
    int m_writable = -1;  // -1 not tried yet, 0 the root cannot be written, 1 it can
    std::string m_incomplete;
};

// Outcomes reported through OnHandleResult.
constexpr int32_t kHandled = 0;          // repaired or deleted
constexpr int32_t kWriteFailed = -1;     // the bytes could not be written or the file not removed
constexpr int32_t kNoHandling = -2;      // the signature's action is "none"
constexpr int32_t kHandlingFailed = -3;  // the signature's action is "fail"

}  // namespace zvengine
