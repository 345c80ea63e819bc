// The logger and the "zvlog.dat" settings load.
#include "Logging.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ModuleLoader.h"
#include "ModuleServices.h"
#include "RegularFile.h"
#include "ZvText.h"

namespace {

const wchar_t kModuleId[] = L"module.ZvScanEngBase";
// The UTF-8 form of kModuleId followed by "_log_level".
const char kModuleLevelKey[] = "module.ZvScanEngBase_log_level";
constexpr int32_t kLargeLogBytes = 524288000;  // 500 MiB, asked for at DEBUG level
// Largest "zvlog.dat" read; its lines are read up to the first empty one, 254 characters each.
constexpr uint64_t kMaxLogSettingsSize = 1u << 20;

// A level value read as atoi reads it (leading blanks, a sign, the digits up to the first other byte, 0
// without digits), except that a number beyond the 32-bit range stands at the nearest limit: atoi leaves
// that case undefined, and glibc's answer for a huge level (-1) would let every line through.
int ReadLevel(const char* value) {
    const long long number = std::strtoll(value, nullptr, 10);
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

}  // namespace

namespace Logger {

std::wstring HexText(int32_t code) {
    std::wostringstream out;
    out << std::hex << std::nouppercase << static_cast<uint32_t>(code);
    return out.str();
}

}  // namespace Logger

namespace Base {
namespace detail {

void ParseLogSettings(std::istream& in, std::atomic<int>& level, std::atomic<bool>& debugView) {
    bool moduleKeySeen = false;
    char line[256];
    while (!in.eof()) {
        std::memset(line, 0, sizeof(line));
        in.getline(line, 255);
        if (line[0] == '\0') break;  // an empty line, or a read that failed
        char* eq = std::strchr(line, '=');
        if (eq == nullptr) continue;
        *eq = '\0';
        const char* key = line;
        const char* value = eq + 1;
        if (std::strcmp(key, "log_to_debugview") == 0) {
            debugView.store(std::strcmp(value, "1") == 0, std::memory_order_relaxed);
        } else if (std::strcmp(key, kModuleLevelKey) == 0) {
            level.store(ReadLevel(value), std::memory_order_relaxed);
            moduleKeySeen = true;
        } else if (std::strcmp(key, "log_level") == 0) {
            if (!moduleKeySeen) level.store(ReadLevel(value), std::memory_order_relaxed);
        }
    }
}

bool LoadLogSettings(const wchar_t* configFile, std::atomic<int>& level, std::atomic<bool>& debugView,
                     std::atomic<bool>& loaded) {
    Base::CSmartPtr<IBaseUtility> utility = CModuleObjectCreator(L"module.base").CreateObject<IBaseUtility>();
    if (!utility) return false;  // tried again by the next line of this level
    loaded.store(true, std::memory_order_release);

    const wchar_t* directory = BaseUtility::GetLogConfigDir(utility.Get());
    if (directory == nullptr) return false;  // thresholds stay as they are
    std::wstring path = directory;
    path += L"/../";
    path += configFile;
    // Only a regular file of a size a settings file has: anything else is a file that does not open.
    std::string text;
    if (ReadRegularFile(WideToUtf8(path.c_str()).c_str(), kMaxLogSettingsSize, &text) != FileCheck::Ok) return false;
    std::istringstream in(text);
    ParseLogSettings(in, level, debugView);
    return true;
}

void SubmitLine(const wchar_t* text, int level, int threshold) {
    if (level < threshold) return;
    // A line written while the library's services are torn down (or after
    // the library's own teardown) is dropped: the logger is one of them.
    ServiceUse use;
    if (!use.Admitted()) return;
    if (GlobalStreamLogger* logger = GetGlobalStreamLogger(threshold)) {
        logger->Write(text, static_cast<unsigned>(level));
    }
}

void WriteUtf8(std::wostream& stream, const char* text, size_t length) {
    std::wstring wide;
    DecodeUtf8ToWString(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(MinSize(length, INT32_MAX)),
                        &wide);
    stream << wide;
}

}  // namespace detail
}  // namespace Base

GlobalStreamLogger::GlobalStreamLogger(int level) : m_level(level) {
    CModuleObjectCreator(L"module.base").CreateObject(m_service);
    if (!m_service) return;
    m_service->Register(kModuleId, 0);
    m_service->SetLevel(m_level);
    LogServiceOptions options{0, 7, 0, m_level <= Logger::LOG_LEVEL_DEBUG ? kLargeLogBytes : 0};
    m_service->Configure(&options);
}

int32_t GlobalStreamLogger::Write(const wchar_t* text, unsigned level) {
    if (!m_service) return -1;
    return m_service->Write(text, level);
}

GlobalStreamLogger* GetGlobalStreamLogger(int level) {
    return Base::single_instance<GlobalStreamLogger>::Instance(level);
}
