// Fuzzes the engine scanner's threat-type list of a security level ("*",
// "a-b" ranges and single numbers, comma-separated) against a plain model
// built on the throwing standard conversion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "enginescan/YAKScanner.h"
#include "foundation/ZvText.h"

namespace {

using zvfuzz::Check;

// Plain picture of a list: inclusive number ranges, overridden by the `all` flag that a "*" token
// sets. "3,5-7" becomes {3,3} and {5,7}, so 6 matches and 4 does not.
struct Model {
    bool all = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;

    bool Matches(uint32_t type) const {
        if (all) return true;
        for (const auto& r : ranges) {
            if (r.first <= type && type <= r.second) return true;
        }
        return false;
    }
};

// Turns the converter's exception into false, so that a bad token is dropped by the caller instead
// of ending the run. A negative result would wrap to a large unsigned number in the cast.
bool Number(const std::wstring& text, uint32_t* out) {
    try {
        *out = static_cast<uint32_t>(WStrToInt(text.c_str()));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Model Build(const std::wstring& list) {
    Model m;
    std::wstring token;
    auto take = [&m](const std::wstring& t) {
        if (t == L"*") {
            m.all = true;
            return;
        }
        const size_t dash = t.find(L'-');
        uint32_t low = 0;
        uint32_t high = 0;
        if (dash == std::wstring::npos) {
            // Splitting happens at the first dash. A reversed range such as "7-5" is kept but
            // matches nothing, since no number is both at least 7 and at most 5.
            if (Number(t, &low)) m.ranges.push_back({low, low});
        } else if (Number(t.substr(0, dash), &low) && Number(t.substr(dash + 1), &high)) {
            m.ranges.push_back({low, high});
        }
    };
    for (wchar_t c : list) {
        if (c == L',') {
            take(token);
            token.clear();
        } else {
            token += c;
        }
    }
    // The last token has no comma after it, so it is taken here; after a trailing comma there is
    // nothing left to take.
    if (!token.empty()) take(token);
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring list;
    for (size_t i = 0; i < size; ++i) list += static_cast<wchar_t>(data[i]);
    const CThreatTypeFilter filter(list);
    const Model model = Build(list);
    std::vector<uint32_t> probes = {0, 1, 2, 3, 5, 7, 100, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (const auto& r : model.ranges) {
        for (uint32_t edge : {r.first, r.second}) {
            probes.push_back(edge);
            // Unsigned arithmetic wraps at the ends: an edge of 0 also probes 0xFFFFFFFF here, and
            // an edge of 0xFFFFFFFF probes 0 below.
            probes.push_back(edge - 1);
            probes.push_back(edge + 1);
        }
    }
    for (uint32_t type : probes) Check(filter.Matches(type) == model.Matches(type));
    return 0;
}
