#include "rules/RuleServices.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "rules/RuleLogObserver.h"
#include "foundation/ZvText.h"

namespace rules {

namespace {

std::mutex s_observerLock;
RuleLogObserver s_observer = nullptr;

}  // namespace

void SetRuleLogObserver(RuleLogObserver observer) {
    std::lock_guard<std::mutex> guard(s_observerLock);
    s_observer = observer;
}

void WriteRuleLog(RuleLogLevel level, const std::wstring& line) {
    std::lock_guard<std::mutex> guard(s_observerLock);
    if (s_observer != nullptr) s_observer(level, line);
}

std::wstring RuleUtf8ToWide(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        const int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? (b < 0xF0 ? 2 : 0) : b >= 0xC0 ? 1 : 0;
        uint32_t c = b;
        bool ok = extra > 0 && i + static_cast<size_t>(extra) < text.size();
        if (ok) {
            c = b & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k) {
                const unsigned char cb = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
                if ((cb & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                c = (c << 6) | (cb & 0x3F);
            }
        }
        if (ok) {
            out.push_back(static_cast<wchar_t>(c));
            i += static_cast<size_t>(extra) + 1;
        } else {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
        }
    }
    return out;
}

std::string RuleWideToUtf8(const std::wstring& text) { return zvtext_detail::WideToUtf8Fallback(text); }

RuleFileStatus ReadRuleFile(const wchar_t* path, std::string* data) {
    data->clear();
    if (path == nullptr) return RULE_FILE_OPEN_FAILED;
    FILE* file = std::fopen(RuleWideToUtf8(path).c_str(), "rb");
    if (file == nullptr) return RULE_FILE_OPEN_FAILED;
    struct stat st {};
    RuleFileStatus status = RULE_FILE_OK;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxRuleFileSize) {
        status = RULE_FILE_OPEN_FAILED;
    } else if (st.st_size <= 0) {
        status = RULE_FILE_EMPTY;
    } else {
        try {
            data->resize(static_cast<size_t>(st.st_size));
            const size_t got = std::fread(&(*data)[0], 1, data->size(), file);
            if (got != data->size()) status = RULE_FILE_OPEN_FAILED;
        } catch (...) {
            status = RULE_FILE_OPEN_FAILED;
        }
    }
    std::fclose(file);
    if (status != RULE_FILE_OK) data->clear();
    return status;
}

}  // namespace rules
