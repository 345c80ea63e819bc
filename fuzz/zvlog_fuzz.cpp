// Fuzzes the "zvlog.dat" settings parser of the log with whole file contents.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "foundation/Logging.h"

namespace {

using zvfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    constexpr int kUnset = -12345;
    std::atomic<int> level{kUnset};
    std::atomic<bool> debugView{false};
    Base::detail::ParseLogSettings(in, level, debugView);

    // Only a level key can move the threshold, only the debug-view key can
    // switch that on.
    if (text.find("log_level=") == std::string::npos) Check(level.load() == kUnset);
    if (text.find("log_to_debugview=1") == std::string::npos) Check(!debugView.load());
    return 0;
}
