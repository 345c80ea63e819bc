// Black-signature list files: readers, line format and the two parsers.
//
// A list file is a 2-byte byte-order mark and UTF-16LE text up to its first
// zero unit; lines end with U+000A. A line is
//   "|-zor_begin" (any ASCII case) + 10 unchecked characters + hex body + "|-zor_end-|"
// where the body starts at character 21 and holds four hex digits per UTF-16
// unit, low byte first. The decoded entry "1,<name>" is a signer, and
// "1,1,<40 hex digits>" (44 characters) a certificate SHA-1 digest.
#include "BlackSignList.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <exception>

#include "IBaseModule.h"
#include "foundation/Logging.h"
#include "foundation/ModuleServices.h"
#include "foundation/RegularFile.h"
#include "foundation/ZvText.h"

namespace {

constexpr size_t kBeginLength = 11;
constexpr size_t kBodyStart = 21;
const wchar_t kBeginMarker[] = L"|-zor_begin";
const wchar_t kEndMarker[] = L"|-zor_end-|";
constexpr size_t kCertEntryLength = 44;

wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// One hex pair read as a base-16 number; never throws.
uint8_t HexPair(wchar_t high, wchar_t low) {
    const wchar_t text[3] = {high, low, 0};
    return static_cast<uint8_t>(std::wcstol(text, nullptr, 16));
}

void LogOpenFailed(const std::wstring& path) { ZV_LOG_ERROR << L"打开文件[" << path << L"] 失败"; }

// The decoded entry of a line; empty when the line holds none.
std::wstring Unwrap(const std::wstring& line) {
    if (line.size() < kBodyStart) return std::wstring();
    for (size_t i = 0; i < kBeginLength; ++i) {
        if (AsciiLower(line[i]) != kBeginMarker[i]) return std::wstring();
    }
    const size_t end = line.find(kEndMarker, kBodyStart);
    if (end == std::wstring::npos) return std::wstring();
    const size_t length = end - kBodyStart;
    if (length % 4 != 0) return std::wstring();
    std::wstring entry;
    entry.reserve(length / 4);
    for (size_t i = kBodyStart; i < end; i += 4) {
        const uint8_t lowByte = HexPair(line[i], line[i + 1]);
        const uint8_t highByte = HexPair(line[i + 2], line[i + 3]);
        const wchar_t unit = static_cast<wchar_t>(lowByte | (highByte << 8));
        if (unit == 0) break;  // the entry ends at a NUL
        entry += unit;
    }
    return entry;
}

bool IsCertEntry(const std::wstring& entry) {
    return entry.size() == kCertEntryLength && entry.compare(0, 4, L"1,1,") == 0;
}

bool IsSignerEntry(const std::wstring& entry) { return entry.size() > 2 && entry.compare(0, 2, L"1,") == 0; }

// Copies size bytes into buffer, followed by the zero padding.
bool CopyPadded(const uint8_t* data, uint64_t size, std::vector<uint8_t>* buffer) {
    try {
        const size_t needed = static_cast<size_t>(size + BlackSign::kReadPadding);
        if (buffer->size() < needed) buffer->resize(needed);
        if (size > 0) std::memcpy(buffer->data(), data, static_cast<size_t>(size));
        std::memset(buffer->data() + size, 0, static_cast<size_t>(BlackSign::kReadPadding));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Steps shared by both readers once the bytes are at hand.
bool CheckSizeAndCopy(const std::wstring& path, const uint8_t* data, uint64_t size, std::vector<uint8_t>* buffer,
                      uint64_t* outSize) {
    if (size == 0) ZV_LOG_ERROR << L"文件大小获取失败[" << path << L"]";
    if (size > BlackSign::kMaxListFileSize) {
        ZV_LOG_ERROR << L"文件太大了[" << path << L"]size[" << size << L"]";
        return false;
    }
    if (!CopyPadded(data, size, buffer)) return false;
    *outSize = size;
    return true;
}

// Looks at a list file before a reader opens it: false when it is not a regular file (a FIFO or a
// device would hang the read or feed it without end); *size is its size, nothing read.
bool ProbeListFile(const std::wstring& path, uint64_t* size) {
    std::string utf8;  // the library's own encoder: the list thread makes no service object for it
    EncodeWideToUtf8String(path.data(), static_cast<int32_t>(MinSize(path.size(), INT32_MAX)), &utf8);
    return Base::ProbeRegularFile(utf8.c_str(), size) == Base::FileCheck::Ok;
}

// Deciphers the file into *plain (padded length); false on any failure.
bool Decipher(const std::wstring& path, const std::string& key, std::vector<uint8_t>* plain) {
    uint64_t seen = 0;
    if (!ProbeListFile(path, &seen) || seen == 0 || seen > BlackSign::kMaxListFileSize) return false;
    CBapiFile file;
    if (!file.OpenW(path.c_str(), L"rb", false)) return false;
    const int64_t size = file.GetSize();
    if (size <= 0 || static_cast<uint64_t>(size) > BlackSign::kMaxListFileSize) return false;
    const uint64_t padded = (static_cast<uint64_t>(size) + 7) & ~static_cast<uint64_t>(7);
    std::vector<uint8_t> input(static_cast<size_t>(padded), 0);
    if (file.Read(input.data(), static_cast<uint64_t>(size)) != static_cast<uint64_t>(size)) return false;
    file.Close();

    Base::CSmartPtr<ICipher> cipher = CModuleObjectCreator(L"module.base").CreateObject<ICipher>();
    if (!cipher || key.empty()) return false;
    if (FAILED(cipher->Init(256, key.data(), static_cast<uint32_t>(key.size()), 0, 0, 256))) return false;
    plain->assign(static_cast<size_t>(padded), 0);
    uint64_t outputLength = 0;
    const HRESULT hr = cipher->Transform(input.data(), padded, plain->data(), &outputLength);
    if (FAILED(hr) || outputLength != padded) return false;
    uint64_t zero = 0;
    cipher->Finish(0, &zero);
    return true;
}

}  // namespace

namespace BlackSign {

bool ReadPlain(const std::wstring& path, std::vector<uint8_t>* buffer, uint64_t* size) {
    if (buffer == nullptr || size == nullptr) return false;
    // The size limit holds before the loader reads a byte.
    uint64_t seen = 0;
    if (!ProbeListFile(path, &seen)) {
        LogOpenFailed(path);
        return false;
    }
    if (seen > BlackSign::kMaxListFileSize) {
        ZV_LOG_ERROR << L"文件太大了[" << path << L"]size[" << seen << L"]";
        return false;
    }
    ISafeFileLoaderPtr loader;
    if (!loader.LoadFile(path.c_str())) {
        LogOpenFailed(path);
        return false;
    }
    const uint64_t length = loader.GetSize();
    const uint8_t* data = loader.GetData();
    if (length > 0 && data == nullptr) {
        LogOpenFailed(path);
        return false;
    }
    return CheckSizeAndCopy(path, data, length, buffer, size);
}

bool ReadDeciphered(const std::wstring& path, const std::string& key, std::vector<uint8_t>* buffer, uint64_t* size) {
    if (buffer == nullptr || size == nullptr) return false;
    std::vector<uint8_t> plain;
    bool ok = false;
    try {
        ok = Decipher(path, key, &plain);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        LogOpenFailed(path);
        return false;
    }
    return CheckSizeAndCopy(path, plain.data(), plain.size(), buffer, size);
}

}  // namespace BlackSign

std::wstring CBlackSignList::GetPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_path;
}

int CBlackSignList::LoadBuffer(const std::wstring& path, const uint8_t* data, uint64_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = path;
    Parse(data, size);
    m_raw.clear();
    m_rawSize = 0;
    m_loaded.store(true, std::memory_order_release);
    return 1;
}

bool CBlackSignList::LoadFile(const std::wstring& path, const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = path;
    m_key = key;
    std::vector<uint8_t> buffer;
    uint64_t size = 0;
    const bool ok = BlackSign::ReadDeciphered(path, key, &buffer, &size);
    if (ok) {
        Parse(buffer.data(), size);
        m_raw.clear();
        m_rawSize = 0;
    } else {
        LogOpenFailed(path);
    }
    m_loaded.store(true, std::memory_order_release);
    return ok;
}

bool CBlackSignList::LoadFromPathLocked() {
    std::vector<uint8_t> buffer;
    uint64_t size = 0;
    const bool ok = m_reader == Reader::Plain ? BlackSign::ReadPlain(m_path, &buffer, &size)
                                              : BlackSign::ReadDeciphered(m_path, m_key, &buffer, &size);
    if (!ok) {
        LogOpenFailed(m_path);
        return false;
    }
    Parse(buffer.data(), size);
    m_raw.clear();
    m_rawSize = 0;
    m_loaded.store(true, std::memory_order_release);
    return true;
}

bool CBlackSignList::Contains(const std::wstring& text) {
    if (!m_loaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_loaded.load(std::memory_order_relaxed) && !LoadFromPathLocked()) return false;
    }
    return m_entries.count(text) != 0;
}

void CBlackSignList::Parse(const uint8_t* data, uint64_t size) {
    m_entries.clear();
    // The text after the byte-order mark, up to its first zero unit, one line
    // at a time; an odd last byte pairs with the zero padding every reader
    // appends.
    std::wstring line;
    auto finishLine = [this, &line] {
        const std::wstring entry = Unwrap(line);
        if (entry.empty()) {
            ZV_LOG_DEBUG << L"error str[" << line << L"]";
        } else if (m_kind == Kind::Certificate) {
            if (IsCertEntry(entry)) {
                std::wstring digest = entry.substr(4);
                for (wchar_t& c : digest) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
                m_entries.insert(std::move(digest));
            }
        } else if (IsSignerEntry(entry) && !IsCertEntry(entry)) {
            m_entries.insert(entry.substr(2));
        }
        line.clear();
    };
    if (data != nullptr) {
        for (uint64_t i = 2; i < size; i += 2) {
            const uint32_t high = i + 1 < size ? data[i + 1] : 0;
            const wchar_t unit = static_cast<wchar_t>(data[i] | (high << 8));
            if (unit == 0) break;
            if (unit == L'\n') {
                finishLine();
                if (m_stop != nullptr && m_stop->load(std::memory_order_relaxed)) return;
            } else {
                line += unit;
            }
        }
    }
    finishLine();
    if (m_kind == Kind::Certificate) {
        ZV_LOG_DEBUG << L"BlackHash EndLoad count: [" << m_entries.size() << L"]" << std::endl;
    } else {
        ZV_LOG_DEBUG << L"BlackSign EndLoad count: [" << m_entries.size() << L"]" << std::endl;
    }
}
