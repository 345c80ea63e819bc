// Test harness for the stand-in scanning engine: loads engine/libengine.so from the SDK root, and
// provides a recording callback, a file-backed stream and builders for tar and mail fixtures.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ITStream.h"
#include "IYAKEngine.h"
#include "sdk/engine/FixtureWriter.h"
#include "support/TestSupport.h"

namespace enginetest {

// ---- the engine library

struct EngineLibrary {
    // Stays null when dlopen fails, and the three pointers below then stay null with it. The
    // struct has no destructor that closes the library, so pointers taken from it remain usable
    // until the process ends.
    void* handle = nullptr;
    PFN_CreateEngineObject create = nullptr;
    long (*control)(const char*, long) = nullptr;
    // Answers the length of the text when asked with a null buffer and a size of 0; JournalText
    // relies on that.
    size_t (*journal)(char*, size_t) = nullptr;

    // Loads the library on the first call and hands out the same object afterwards. The
    // initialisation of a local static is thread-safe, which matters because tests reach the
    // engine from several threads at once.
    static EngineLibrary& Get() {
        static EngineLibrary lib = [] {
            EngineLibrary l;
            // RTLD_NOW resolves every function symbol at load time, so a library with an
            // unresolved function fails here and not in the middle of a test.
            l.handle = dlopen((zvtest::SdkDir() + "/engine/libengine.so").c_str(), RTLD_NOW);
            if (l.handle != nullptr) {
                l.create = reinterpret_cast<PFN_CreateEngineObject>(dlsym(l.handle, "CreateEngineObject"));
                l.control = reinterpret_cast<long (*)(const char*, long)>(dlsym(l.handle, "zvsdk_engine_control"));
                l.journal = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(l.handle, "zvsdk_engine_journal"));
            }
            return l;
        }();
        return lib;
    }
};

// Calls through the pointer without a check, so the library must be loaded; EngineTest::SetUp
// asserts that before its first call. The answer depends on the key: a counter for keys such as
// "scans", the value held before the call for a switch such as "journal".
inline long Control(const char* key, long value = 0) { return EngineLibrary::Get().control(key, value); }

// Asks twice: first for the length, then for the text. The buffer has one byte more than the
// length for the terminator, and the final resize cuts that byte off again.
inline std::string JournalText() {
    const size_t n = EngineLibrary::Get().journal(nullptr, 0);
    std::string text(n + 1, '\0');
    EngineLibrary::Get().journal(&text[0], text.size());
    text.resize(n);
    return text;
}

// Splits at line feeds and keeps what a line feed ends: "a\nb\nc" gives "a" and "b", while the
// unfinished "c" is dropped.
inline std::vector<std::string> JournalLines() {
    std::vector<std::string> lines;
    const std::string text = JournalText();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

inline std::string EngineDir() { return zvtest::SdkDir() + "/engine"; }

// Owns one reference to an engine interface.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over the caller's reference and adds none of its own.
    explicit Ref(T* p) : m_p(p) {}
    // Copying is ruled out because two owners of one reference would release it twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Reset(); }
    void Reset() {
        if (m_p != nullptr) m_p->Release();
        // Cleared so that a second Reset, or the destructor after a Reset, releases nothing.
        m_p = nullptr;
    }
    // For calls that return an interface through a pointer. The old reference is released first,
    // so one Ref can serve several queries without a leak, and it reads as empty when the call
    // fails without writing.
    T** Out() {
        Reset();
        return &m_p;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

// ---- streams

inline bool GetProp(ITStream* s, uint32_t id, uint32_t* type, uint64_t* payload) {
    // Starts all zero, so bytes that a narrow value leaves unwritten cannot show up as noise in
    // the 64-bit payload.
    tagST_PROPVARIANT v{};
    // Type and payload keep the caller's values when the property is missing; callers must look at
    // the result first.
    if (!s->GetProperty(static_cast<tagE_PROPERTY>(id), &v)) return false;
    *type = v.type;
    *payload = v.u64;
    return true;
}

// A host-side stream over a file, read-only until ReopenWritable, as the library's file stream is.
class FileStream final : public ITStream {
public:
    // The caller owns the one reference of the new stream and must Release it. A file that does
    // not open gives null.
    static FileStream* Open(const std::string& path) {
        FileStream* s = new FileStream();
        if (!s->OpenA(path.c_str())) {
            s->Release();
            return nullptr;
        }
        return s;
    }
    // The count is a plain integer, so one stream must not be shared between threads.
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override {
        // The new count is copied first because m_refs is gone once the object has deleted itself.
        const uint32_t n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    uint8_t QueryInterface(GUID, void**) override { return 0; }
    bool OpenA(const char* path) override {
        Close();
        m_path = path;
        m_fd = ::open(path, O_RDONLY);
        if (m_fd < 0) return false;
        struct stat st {};
        fstat(m_fd, &st);
        // Taken once at opening. Later writes or truncation do not change it, and ReadAt and
        // GetSize go on using this value.
        m_size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    bool OpenW(const wchar_t*) override { return false; }
    uint32_t ReadAt(uint64_t offset, uint8_t* buffer, int length) override {
        if (m_fd < 0 || buffer == nullptr || length <= 0 || offset >= m_size) return 0;
        // pread takes its own offset and moves no file position, so reads at scattered offsets do
        // not disturb each other. A short read is passed on as it is, an error as 0.
        const ssize_t n = pread(m_fd, buffer, static_cast<size_t>(length), static_cast<off_t>(offset));
        return n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    bool Seek(int64_t, uint64_t*, int) override { return false; }
    uint32_t WriteAt(uint64_t offset, const uint8_t* buffer, uint32_t length) override {
        if (m_fd < 0 || buffer == nullptr) return 0;
        // Before ReopenWritable the descriptor is read-only, so pwrite fails and the answer is 0
        // bytes.
        const ssize_t n = pwrite(m_fd, buffer, length, static_cast<off_t>(offset));
        return n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    uint64_t GetSize() override { return m_size; }
    bool SetSize(uint64_t) override { return false; }
    void Close() override {
        if (m_fd >= 0) ::close(m_fd);
        // Marks the stream as closed: a second Close does nothing, and ReadAt and WriteAt answer
        // 0.
        m_fd = -1;
    }
    const char* GetPath() override { return m_path.c_str(); }
    void SetPath(const char*) override {}
    bool SetProperty(tagE_PROPERTY id, const tagST_PROPVARIANT* value) override {
        if (value == nullptr) return false;
        // Copies the variant only. An object it points to gets no reference here and is not
        // released later, so its owner must keep it alive.
        m_props[static_cast<uint32_t>(id)] = *value;
        return true;
    }
    bool GetProperty(tagE_PROPERTY id, tagST_PROPVARIANT* out) override {
        auto it = m_props.find(static_cast<uint32_t>(id));
        if (it == m_props.end() || out == nullptr) return false;
        *out = it->second;
        return true;
    }
    bool DeleteProperty(tagE_PROPERTY id) override { return m_props.erase(static_cast<uint32_t>(id)) > 0; }
    bool ReopenWritable() override {
        // Counted before the attempt, so failed reopenings show up in the tests too.
        ++reopenCalls;
        Close();
        m_fd = ::open(m_path.c_str(), readOnlyFile ? O_RDONLY : O_RDWR);
        // With readOnlyFile set, the descriptor is open again for reading although the answer is
        // false, so a scan can carry on after the refusal.
        return m_fd >= 0 && !readOnlyFile;
    }
    bool Read(uint8_t*, uint32_t, uint32_t*) override { return false; }
    bool Write(const uint8_t*, uint32_t, uint32_t*) override { return false; }
    bool Delete() override {
        // The path and the properties outlive the file, so a test can still ask this stream
        // whether it was marked as deleted.
        Close();
        return ::unlink(m_path.c_str()) == 0;
    }
    bool RenameA(const char*) override { return false; }
    bool RenameW(const wchar_t*) override { return false; }

    int reopenCalls = 0;
    bool readOnlyFile = false;  // ReopenWritable fails (and reopens read-only)

private:
    FileStream() = default;
    // Private, so that a stream can live only on the heap and end only through Release.
    ~FileStream() { Close(); }
    uint32_t m_refs = 1;
    int m_fd = -1;
    uint64_t m_size = 0;
    std::string m_path;
    std::map<uint32_t, tagST_PROPVARIANT> m_props;
};

// ---- the recording callback

// Records every call as one line of text and answers from rules: the first rule whose prefix starts
// the line gives the code; -1 otherwise.
class RecordingCallBack : public ICallBack {
public:
    std::vector<std::string> events;
    // Order matters, since a broad prefix hides narrower ones after it. A prefix also matches
    // longer numbers: "size 14" would catch "size 140".
    std::vector<std::pair<std::string, int32_t>> rules;
    // Set by a test to look at the info objects further (e.g. through raw slots).
    std::function<void(int32_t, IYAKInfoObject*)> onInfo;

    // Fixed answers without a count: the tests keep these objects on the stack, and no Release may
    // delete them.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    uint8_t QueryInterface(GUID, void**) override { return 0; }

    int32_t OnFileName(const char* name, int32_t type, void*, ITStream* stream) override {
        // Remembered for OnHandleResult, which is not told which stream it is about.
        m_current = stream;
        return Record("name " + std::string(name) + " " + std::to_string(type));
    }
    int32_t OnEnterSubFile(const char* name, const char* part, int32_t type, void*, ITStream* stream,
                           const YAKSubFileInfo* info) override {
        m_current = stream;
        std::string line = "enter " + std::string(name) + " part=" + (part != nullptr ? part : "(null)") +
                           " type=" + std::to_string(type) + " kind=" + std::to_string(info->partKind);
        uint32_t t = 0;
        uint64_t payload = 0;
        if (GetProp(stream, YAK_PROP_PARENT, &t, &payload)) {
            // The payload of this property is a pointer to the parent object. A top-level stream
            // does not have the property, and the line then gets no "parent=" part.
            auto* parent = reinterpret_cast<IYAKParentObject*>(static_cast<uintptr_t>(payload));
            ITStream* container = nullptr;
            if (parent->GetParentStream(&container) == 1 && container != nullptr) {
                line += " parent=" + std::string(container->GetPath());
                // GetParentStream hands over a reference; keeping it would leave an engine stream
                // alive and fail the check in TearDown.
                container->Release();
            }
        }
        if (GetProp(stream, YAK_PROP_FILETYPE, &t, &payload)) line += " p33=" + std::to_string(payload);
        return Record(line);
    }
    void OnFileTypeInfo(int32_t kind, IYAKInfoObject* info) override {
        std::string line = "info " + std::to_string(kind);
        void* p = nullptr;
        // Each query that succeeds gives a reference, which is released as soon as its answer is
        // in the line. Refused queries add nothing, so the line shows which questions this object
        // takes.
        if (info->QueryInterface(IID_YAKPasswordInfo4, &p) == 1) {
            line += " pw=" + std::to_string(static_cast<IYAKPasswordInfo*>(p)->NeedsPassword());
            static_cast<IYAKPasswordInfo*>(p)->Release();
        }
        p = nullptr;
        if (info->QueryInterface(IID_YAKFileTypeId, &p) == 1) {
            uint32_t id = 0;
            static_cast<IYAKFileTypeId*>(p)->GetTypeId(&id);
            line += " typeid=" + std::to_string(id);
            static_cast<IYAKFileTypeId*>(p)->Release();
        }
        p = nullptr;
        if (info->QueryInterface(IID_YAKType77Check, &p) == 1) {
            line += " t77=" + std::to_string(static_cast<IYAKType77Check*>(p)->IsType77());
            static_cast<IYAKType77Check*>(p)->Release();
        }
        // Runs before the line is recorded, so the hook does not yet see this event in `events`.
        if (onInfo) onInfo(kind, info);
        // The code from a matching rule is dropped here, because this callback has no answer to
        // give.
        Record(line);
    }
    int32_t OnMemoryStreamSize(int32_t, uint64_t* size) override { return Record("size " + std::to_string(*size)); }
    void OnReserved7() override { Record("reserved7"); }
    void OnVirusId(uint32_t id) override { Record("virusid " + std::to_string(id)); }
    void OnHandleResult(int32_t outcome) override {
        uint32_t t = 0;
        uint64_t payload = 0;
        // What counts is that the property exists on the last stream seen, not its value.
        const bool deleted = m_current != nullptr && GetProp(m_current, YAK_PROP_DELETED, &t, &payload);
        Record("handled " + std::to_string(outcome) + (deleted ? " deleted" : ""));
    }
    void OnReserved10() override { Record("reserved10"); }
    void OnReserved11() override { Record("reserved11"); }
    int32_t OnVirusFound(ITStream* stream, uint32_t type, const char* name, uint32_t id, int32_t info) override {
        m_current = stream;
        return Record("found " + std::string(stream->GetPath()) + " " + name + " type=" + std::to_string(type) +
                      " id=" + std::to_string(id) + " info=" + std::to_string(info));
    }

    // Events that start with `prefix`.
    std::vector<std::string> With(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& e : events) {
            // An event shorter than the prefix compares unequal, so it is left out without a
            // length check.
            if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
        }
        return out;
    }

private:
    int32_t Record(const std::string& line) {
        // Recorded before the rules are tried, so an event whose answer stops the scan is still in
        // the list.
        events.push_back(line);
        for (const auto& rule : rules) {
            if (line.compare(0, rule.first.size(), rule.first) == 0) return rule.second;
        }
        // The engine goes on after this code, as the "all go on" row of HonoursEveryAnswerCode
        // shows.
        return -1;
    }
    // Borrowed, without a reference: good only while the engine is inside the scan that passed it
    // in.
    ITStream* m_current = nullptr;
};

// ---- fixtures

using zvengine::MailPart;
using zvengine::TarEntry;

inline std::string Tar(const std::vector<TarEntry>& entries) { return zvengine::WriteTar(entries); }
inline std::string Mail(const std::vector<MailPart>& parts) { return zvengine::WriteMail(parts); }

}  // namespace enginetest
