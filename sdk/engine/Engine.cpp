// Stand-in for the scanning engine "module.zyak.libengine" (engine/libengine.so). It is test and demo
// scaffolding: a small, real engine that recognises its own signatures, walks uncompressed tar and
// multipart mail containers, repairs and deletes in place, and reports through ICallBack in one fixed
// order. It makes no claim to detect real malware.
//
// Entry: CreateEngineObject(IYAKEngine** out) answers 1 with one reference-counted object behind
// IYAKEngine, IYAKEngine2 (IID_YAKEngine2) and IYAKProcessEngine (IID_YAKProcessEngine); QueryInterface
// answers either id from any of the three interfaces.
//
// ---- Definitions
// Init(engine directory, config) reads <engine directory>/../defs/zyak.sig and takes the 48-byte
// configuration; Init2(engine directory, definition directory) reads <definition directory>/zyak.sig
// and starts from the engine defaults (the YAKEngineConfig defaults: levels 10, files 1000, package
// 100 MiB, unpack 1). Directories are GBK text (code page 936), as the engine interface has them; they
// are read in the file system's encoding, UTF-8, and bytes that are not GBK text are taken as they
// are. The file is read as defs/zyak.sig of the SDK root is: a regular file of at most 64 MiB, opened
// without blocking (sdk/common/SdkFiles.h). Init and Init2 answer 0 when the file
// cannot be read or holds no valid signature (empty, cut before its first signature, not a signature
// file at all). UnloadVirusLibrary drops the signatures; ReloadVirusLibrary reads the file again (a
// failed read, or a file without a valid signature, keeps what was there, which after an unload is
// nothing). Scans without signatures answer 0 and make no callbacks.
//
// zyak.sig is UTF-8 text, one signature per line; blank lines and lines starting with '#' are skipped:
//     name|threat id|threat information|action|pattern
//   name                 the threat name reported (no '|')
//   threat id            unsigned 32-bit, decimal or 0x-hexadecimal
//   threat information   all 32 bits, decimal (may be negative) or 0x-hexadecimal, reported unchanged
//   action               repair | delete | fail | none: what handling the detection does
//   pattern              text:<bytes to the end of the line, '|' allowed> or hex:<pairs of hex digits,
//                        blanks allowed>; 1 to 4096 bytes
// A line that does not parse is skipped and counted ("skipped_lines"). Signatures are numbered from 1 in
// file order; the number is the virus id of OnVirusId.
//
// ---- What it recognises (engine file type in callbacks and in stream property 33)
//   3   PE-like: the object starts with "MZ"
//   4   tar: a ustar header (magic "ustar" at 257, valid checksum); regular members ('0', NUL, '7') are
//       walked in order, named prefix/name as stored, or by the GNU long name record ('L') or the pax
//       extended header ('x': its "path" and "size" records) just before them; global pax headers
//       ('g') and other entries are passed over
//   31  mail: a header block (first line "Name: value", ended by an empty line) with
//       "Content-Type: multipart/...; boundary=B"; each part between "--B" lines is a member, named by
//       its filename= (Content-Disposition) or name= (Content-Type) parameter, part kind 14
//       (attachment), else "part<N>" (N counts parts from 1), part kind 1. Parts are taken raw (no
//       transfer decoding), so each is a contiguous range of the mail.
//   0   anything else, including the marker files: an object starting with "ZVTYPEID:<digits>" gets
//       info kind 2 with IYAKFileTypeId answering that number; one starting with "ZVTYPE77" gets info
//       kind 5 with IYAKType77Check answering 1.
// Containers are never matched against signatures themselves; their members are. A container with a
// member whose last path component is ".password" answers 1 to the password interfaces (4, 5, 6) of
// its info objects, every other object 0. Member streams carry property 1 (type 13, the
// IYAKParentObject* of the container; GetParentStream at slot 5 gives the container's stream, Touch at
// slot 9 is counted as "parent_touch") and property 33 (type 19, the member's file type); the top-level
// stream gets property 33 only. Sub-file names are the container's name + '/' + the member path, so
// the container comes first. The top-level name is the stream's GetPath() ("memory" for ScanMemory).
// The stream ScanMemory hands out reads the caller's buffer: a callback that keeps it may read its
// properties after the request, its bytes only while the buffer lives.
//
// ---- Callback order of one request (ScanMemory, ScanStream, ScanStream2, ScanProcess,
//      ScanProcessModules; ScanTyped makes no callbacks)
// 1. OnFileName(name, type, null, stream). 1: the request ends. 0: the object is passed over and the
//    request ends. 5: the object is deleted without a detection, one OnHandleResult(outcome), end.
// 2. The top-level object's type facts: OnFileTypeInfo(1, info), then OnFileTypeInfo(k, info), k = 2
//    for a ZVTYPEID marker, 5 for a ZVTYPE77 marker, else 3. Members report no type facts.
// 3. A container whose walk the limits allow (below): per member, in order, depth first:
//      OnMemoryStreamSize(depth, &member size)  1: request ends; 0: member passed over; else go on
//      OnEnterSubFile(full name, member path, type, null, member stream, &YAKSubFileInfo)
//          1: request ends; 0: member passed over; 5: the member is deleted (zero-filled, property 13)
//          without a detection, one OnHandleResult(outcome), not scanned further; else the member goes
//          through step 3 or 4 at once.
// 4. Any other object: for every signature found in it, in file order:
//      OnVirusId(signature number), OnVirusFound(stream, type, threat name, threat id, threat info)
//          5: handled by the signature's action, then exactly one OnHandleResult(outcome); after a
//             delete no further detection of that object is reported
//          1: the request ends; 0: no further detection of this object; else go on.
// The request answers 1 once it ran and looked at everything it met (also when the callback stopped it or
// passed members over), and 0 when it could not run (null stream or callback, not initialised, no
// signatures) or could not look at everything: a container nested deeper than the levels allow, larger
// than the package size, with more members than the files allow (the 1001st by default) or than 100 000,
// a mail over 64 MiB, a tar that breaks off (a header with a bad checksum, a size that is not octal, such
// as a base-256 one, a size beyond the container, an extended header that does not parse or has no
// member after it), or a read that comes back short. Everything met before is reported through the
// callback as usual. Codes other than 0, 1 and 5 mean go on.
// ScanProcess and ScanProcessModules walk their stream as ScanStream does; the mode is journaled.
//
// ---- Handling (outcome of OnHandleResult)
//   repair   every occurrence of the pattern in the object is overwritten in place with zero bytes: 0
//   delete   a top-level object: ITStream::Delete(); a member: its range is zero-filled; then property
//            13 (type 11, value 1) is set on the object's stream: 0
//   fail     nothing is written: -3
//   none     nothing is written: -2
//   a write or removal that does not happen (read-only stream, memory buffer): -1
// Before its first write a request calls ReopenWritable() on the top-level stream; when that fails the
// stream is opened again for reading with OpenA(its path) and nothing is written.
//
// ---- Limits (from Init's configuration, ModifyConfig, or SetConfig option numbers)
//   levels (2)         a member at depth n (members of the top-level object are at depth 1) is entered
//                      only while n <= levels; never deeper than 64
//   files (3)          at most this many OnEnterSubFile calls per request; later members are passed
//                      over without callbacks
//   package size (4)   a container larger than this is not walked
//   unpack (7)         0: no container is walked
// A container that is not walked is still named (and, at the top, reports its type facts); unless
// unpacking is off, the request then answers 0, as it does when the files limit leaves members out. SetConfig
// takes type codes 11, 19, 21 and 22 for any option number (others answer 0): options 2, 3, 4, 7, 5, 6,
// 8, 9, 10 and 24 change the configuration fields of the same name; every option is recorded.
// ScanTyped searches the whole stream; the first signature found in file order fills the name buffer
// (NUL-terminated, cut to fit), threat id and threat information, and the answer is 1; else 0.
//
// ---- Test control: long zvsdk_engine_control(const char* key, long value)
// Knobs (answer the previous value; also read once, at first use, from ZVSDK_ENGINE="key=value,..."):
//   "no_engine2" 1          QueryInterface refuses IID_YAKEngine2
//   "no_process_engine" 1   QueryInterface refuses IID_YAKProcessEngine
//   "fail_create" 1 | 2     CreateEngineObject answers 0 and no object | 1 and a null object
//   "fail_init" 1           Init and Init2 answer 0
//   "fail_reload" 1         ReloadVirusLibrary answers 0 and reads nothing
//   "fail_options" 1        SetConfig and ModifyConfig answer 0 and change nothing
//   "refuse_option" n       SetConfig of option n answers 0 (0: none)
//   "scan_delay_ms" n       every admitted scan call waits n ms inside the engine (after it took the
//                           definitions) before it works
//   "unterminated_name" 1   ScanTyped fills the whole name buffer with name bytes, without a NUL
//   "member_read_cut" n     a member stream's ReadAt gives nothing at or past byte n of the member, as
//                           if its container ended there (0: off); writes are not cut
// Read only: "objects" live engine objects, "scans" scan calls, "active" scan calls inside now, "peak"
// highest concurrency, "violations", "options" SetConfig calls, "parent_touch", "signatures" of the
// definitions last read (-1 none), "skipped_lines", "streams_alive" engine streams not yet released;
// "option_value" / "option_type" / "option_times" with value = option number: the last value taken (-1
// also when none arrived; "option_times" tells), its type code, how often it was taken; "cfg_levels",
// "cfg_files", "cfg_package", "cfg_unpack": the configuration of the engine object that changed it last.
// "journal" 0 | 1 turns the journal off or on (on at start; answers the previous state); the journal
// keeps at most 4 MiB, "journal_dropped" counts the lines left out. "reset" clears the journal, the
// counters (not the live ones), the option records and every knob, and turns the journal on.
// Violations (counted, and journaled as "violation <text>"): a scan while the definitions are unloaded
// and no reload was attempted since; an unload with scans in flight; a scan before Init.
//
// Scans run in parallel, on one engine object too: a scan takes the object's definitions and limits
// without a lock and, with the journal off, takes no lock at all; the counters stay exact.
//
// Journal: size_t zvsdk_engine_journal(char* buffer, size_t size) copies the journal (one event per
// line, '\n' after each) NUL-terminated and cut to fit, and answers its full length. Lines:
//   create | create refused
//   init engine=<dir> defs=<file> config=<96 hex digits>    init2 engine=<dir> defs=<dir>
//   init failed <why> | init2 failed <why>                  definitions <file>: <problem>
//   option <n> type=<t> value=<v>[ refused]                 modify config=<hex>[ refused]
//   unload | reload | reload failed <why>
//   scan <kind> <name> (kind memory, stream, stream2, process, modules, typed) | scan <kind> refused <why>
//   scan <kind> incomplete <object>: <why>                  scan-end <kind> <answer>
//   violation <text>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Definitions.h"
#include "EngineObjects.h"
#include "ITStream.h"
#include "IYAKEngine.h"
#include "Journal.h"
#include "Walker.h"
#include "common/SdkCommon.h"
#include "common/SdkText.h"

namespace zvengine {

namespace {

struct OptionRecord {
    uint32_t type = 0;
    int64_t value = 0;
    long times = 0;
};

constexpr size_t kJournalLimit = 4u << 20;  // bytes kept; later lines are counted as dropped

struct JournalState {
    std::atomic<bool> on{true};  // changed under the mutex, read without it first
    std::mutex mutex;
    std::string text;
    long dropped = 0;
    std::map<uint32_t, OptionRecord> options;
    YAKEngineConfig config;
};

JournalState& State() {
    static JournalState* state = new JournalState();  // lives for the process
    return *state;
}

void NoteConfig(const YAKEngineConfig& config) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().config = config;
}

void NoteOption(uint32_t number, uint32_t type, int64_t value) {
    std::lock_guard<std::mutex> lock(State().mutex);
    OptionRecord& r = State().options[number];
    r.type = type;
    r.value = value;
    ++r.times;
}

bool SetKnob(const std::string& key, long value, long* previous) {
    Knobs& k = GetKnobs();
    long old = 0;
    if (key == "no_engine2") {
        old = k.noEngine2.exchange(value != 0);
    } else if (key == "no_process_engine") {
        old = k.noProcessEngine.exchange(value != 0);
    } else if (key == "fail_create") {
        old = k.failCreate.exchange(value);
    } else if (key == "fail_init") {
        old = k.failInit.exchange(value != 0);
    } else if (key == "fail_reload") {
        old = k.failReload.exchange(value != 0);
    } else if (key == "fail_options") {
        old = k.failOptions.exchange(value != 0);
    } else if (key == "refuse_option") {
        old = k.refuseOption.exchange(value);
    } else if (key == "scan_delay_ms") {
        old = k.scanDelayMs.exchange(value);
    } else if (key == "unterminated_name") {
        old = k.unterminatedName.exchange(value != 0);
    } else if (key == "member_read_cut") {
        old = k.memberReadCut.exchange(value);
    } else {
        return false;
    }
    if (previous != nullptr) *previous = old;
    return true;
}

void ApplyEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* env = std::getenv("ZVSDK_ENGINE");
        if (env == nullptr) return;
        std::string text = env;
        size_t start = 0;
        while (start <= text.size()) {
            size_t comma = text.find(',', start);
            if (comma == std::string::npos) comma = text.size();
            const std::string piece = text.substr(start, comma - start);
            const size_t eq = piece.find('=');
            if (eq != std::string::npos) {
                SetKnob(piece.substr(0, eq), std::strtol(piece.c_str() + eq + 1, nullptr, 10), nullptr);
            }
            start = comma + 1;
        }
    });
}

WalkLimits LimitsOf(const YAKEngineConfig& c) {
    WalkLimits limits;
    limits.levels = c.scanLevels;
    limits.files = c.scanFiles;
    limits.maxPackageSize = c.maxPackageSize;
    limits.unpack = c.unpack != 0;
    return limits;
}

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// A directory as the engine interface hands it over, GBK text, in the file system's encoding (UTF-8).
// Text that is not GBK (bytes no GBK text holds) is taken as it is.
std::string FromGbk(const char* text) {
    const std::string bytes = Text(text);
    std::string utf8;
    return zvsdk::ConvertText("GBK", "UTF-8", bytes, &utf8) ? utf8 : bytes;
}

class CEngine final : public IYAKEngine, public IYAKEngine2, public IYAKProcessEngine {
public:
    CEngine() {
        auto first = std::make_unique<ScanState>();
        first->limits = LimitsOf(m_config);
        m_state.store(first.release());
        ++GetCounters().objects;
    }

    // ---- IYAKUnknown
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override {
        const uint32_t count = --m_refs;
        if (count == 0) delete this;
        return count;
    }
    uint8_t QueryInterface(GUID iid, void** out) override {
        if (out == nullptr) return 0;
        void* answer = nullptr;
        if (iid == IID_YAKEngine2 && !GetKnobs().noEngine2.load()) {
            answer = static_cast<IYAKEngine2*>(this);
        } else if (iid == IID_YAKProcessEngine && !GetKnobs().noProcessEngine.load()) {
            answer = static_cast<IYAKProcessEngine*>(this);
        }
        if (answer == nullptr) return 0;
        AddRef();
        *out = answer;
        return 1;
    }

    // ---- IYAKEngine
    uint8_t Init(const char* engineDirectory, YAKEngineConfig* config) override {
        try {
            if (engineDirectory == nullptr || config == nullptr) {
                Journal("init failed null argument");
                return 0;
            }
            const std::string engine = FromGbk(engineDirectory);
            return Initialise("init", engine + "/../defs/zyak.sig", config, "engine=" + engine);
        } catch (...) {
            return 0;
        }
    }
    uint8_t Reserved4() override { return 0; }
    uint8_t Reserved5() override { return 0; }
    uint8_t ScanMemory(void* context, const void* buffer, uint64_t size, ICallBack* callback) override {
        (void)context;
        try {
            if (buffer == nullptr && size > 0) {
                Journal("scan memory refused null buffer");
                return 0;
            }
            CMemoryView* view = new CMemoryView(buffer, size, "memory");
            const uint8_t result = RunScan("memory", view, callback);
            view->Release();
            return result;
        } catch (...) {
            return 0;
        }
    }
    uint8_t ScanStream(ITStream* stream, ICallBack* callback) override { return RunScan("stream", stream, callback); }
    uint8_t ModifyConfig(YAKEngineConfig* config) override {
        try {
            if (config == nullptr) {
                Journal("modify refused null argument");
                return 0;
            }
            const bool refused = GetKnobs().failOptions.load();
            Journal("modify config=" + Hex(config, sizeof(*config)) + (refused ? " refused" : ""));
            if (refused) return 0;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_config = *config;
            Publish();
            NoteConfig(m_config);
            return 1;
        } catch (...) {
            return 0;
        }
    }
    uint8_t ReloadVirusLibrary() override {
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_unloadedNoReload = false;  // a reload was attempted
            Publish();
            if (GetKnobs().failReload.load()) {
                Journal("reload failed knob");
                return 0;
            }
            if (!m_initialised) {
                Journal("reload failed not initialised");
                return 0;
            }
            std::vector<std::string> problems;
            auto defs = LoadDefinitions(m_definitionFile, &problems);
            if (!defs) {
                Journal("reload failed cannot read " + m_definitionFile);
                return 0;
            }
            NoteDefinitions(*defs, problems);
            if (defs->signatures.empty()) {
                Journal("reload failed no signature in " + m_definitionFile);
                return 0;
            }
            m_defs = defs;
            Publish();
            Journal("reload");
            return 1;
        } catch (...) {
            return 0;
        }
    }

    // ---- IYAKEngine2
    uint8_t Init2(const char* engineDirectory, const char* definitionDirectory) override {
        try {
            if (engineDirectory == nullptr || definitionDirectory == nullptr) {
                Journal("init2 failed null argument");
                return 0;
            }
            YAKEngineConfig defaults;
            const std::string definitions = FromGbk(definitionDirectory);
            return Initialise("init2", definitions + "/zyak.sig", &defaults,
                              "engine=" + FromGbk(engineDirectory) + " defs=" + definitions);
        } catch (...) {
            return 0;
        }
    }
    uint8_t Reserved7() override { return 0; }
    uint8_t ScanStream2(ITStream* stream, ICallBack* callback) override { return RunScan("stream2", stream, callback); }
    uint8_t SetConfig(uint32_t option, YAKEngineOptionValue* value) override {
        try {
            ++GetCounters().options;
            if (value == nullptr) {
                Journal("option " + std::to_string(option) + " refused null value");
                return 0;
            }
            int64_t number = 0;
            bool typeOk = true;
            switch (value->type) {
                case YAK_VT_BOOL:
                    number = value->value[0] != 0 ? 1 : 0;
                    break;
                case YAK_VT_UI4: {
                    uint32_t v;
                    std::memcpy(&v, value->value, 4);
                    number = v;
                    break;
                }
                case YAK_VT_INT: {
                    int32_t v;
                    std::memcpy(&v, value->value, 4);
                    number = v;
                    break;
                }
                case YAK_VT_UI8: {
                    uint64_t v;
                    std::memcpy(&v, value->value, 8);
                    number = static_cast<int64_t>(v);
                    break;
                }
                default:
                    typeOk = false;
            }
            const Knobs& k = GetKnobs();
            const bool refused = !typeOk || k.failOptions.load() ||
                                 (k.refuseOption.load() != 0 && static_cast<uint32_t>(k.refuseOption.load()) == option);
            const std::string shown =
                value->type == YAK_VT_UI8 ? std::to_string(static_cast<uint64_t>(number)) : std::to_string(number);
            Journal("option " + std::to_string(option) + " type=" + std::to_string(value->type) + " value=" + shown +
                    (refused ? " refused" : ""));
            if (refused) return 0;
            NoteOption(option, value->type, number);
            std::lock_guard<std::mutex> lock(m_mutex);
            const uint32_t low = static_cast<uint32_t>(number);
            const uint8_t flag = number != 0 ? 1 : 0;
            switch (option) {
                case YAK_OPT_SCANLEVELS:
                    m_config.scanLevels = low;
                    break;
                case YAK_OPT_SCANFILES:
                    m_config.scanFiles = low;
                    break;
                case YAK_OPT_MAXPACKAGESIZE:
                    m_config.maxPackageSize = value->type == YAK_VT_UI8 ? static_cast<uint64_t>(number) : low;
                    break;
                case YAK_OPT_USEEMULATORPE:
                    m_config.useEmulatorPe = flag;
                    break;
                case YAK_OPT_USEEMULATORSCRIPT:
                    m_config.useEmulatorScript = flag;
                    break;
                case YAK_OPT_UNPACK:
                    m_config.unpack = flag;
                    break;
                case YAK_OPT_SCANMACRO:
                    m_config.scanMacro = flag;
                    break;
                case YAK_OPT_SCANEXPLOIT:
                    m_config.scanExploit = flag;
                    break;
                case YAK_OPT_SCANSCRIPT:
                    m_config.scanScript = flag;
                    break;
                case YAK_OPT_MAXPDFSIZE:
                    m_config.maxPdfSize = low;
                    break;
                default:
                    break;  // recorded only
            }
            Publish();
            NoteConfig(m_config);
            return 1;
        } catch (...) {
            return 0;
        }
    }
    uint8_t Reserved10() override { return 0; }
    uint8_t Reserved11() override { return 0; }
    uint8_t Reserved12() override { return 0; }
    uint8_t UnloadVirusLibrary() override {
        try {
            const long inFlight = m_active.load();
            if (inFlight > 0) Violation("unload with " + std::to_string(inFlight) + " scans in flight");
            std::lock_guard<std::mutex> lock(m_mutex);
            m_defs.reset();
            m_unloadedNoReload = true;
            Publish();
            Journal("unload");
            return 1;
        } catch (...) {
            return 0;
        }
    }
    uint8_t ScanTyped(ITStream* stream, uint32_t fileType, char* name, uint32_t nameSize, uint32_t* threatId,
                      int32_t* threatInfo) override {
        try {
            if (stream == nullptr || name == nullptr || nameSize == 0 || threatId == nullptr || threatInfo == nullptr) {
                Journal("scan typed refused null argument");
                return 0;
            }
            ScanScope scope(*this, "typed",
                            [&] { return Text(stream->GetPath()) + " type=" + std::to_string(fileType); });
            const Definitions* defs = nullptr;
            if (Admit("typed", &defs) == nullptr) return scope.Finish(0);
            scope.Delay();
            const std::vector<Match> matches = FindSignatures(stream, stream->GetSize(), *defs);
            if (matches.empty()) return scope.Finish(0);
            const Signature& sig = *matches.front().signature;
            if (GetKnobs().unterminatedName.load()) {
                for (uint32_t i = 0; i < nameSize; ++i) name[i] = sig.name[i % sig.name.size()];
            } else {
                const size_t n = std::min<size_t>(sig.name.size(), nameSize - 1);
                std::memcpy(name, sig.name.data(), n);
                name[n] = 0;
            }
            *threatId = sig.threatId;
            *threatInfo = sig.threatInfo;
            return scope.Finish(1);
        } catch (...) {
            return 0;
        }
    }

    // ---- IYAKProcessEngine
    uint8_t ScanProcess(ITStream* stream, ICallBack* callback) override { return RunScan("process", stream, callback); }
    uint8_t ScanProcessModules(ITStream* stream, uint32_t mode, ICallBack* callback) override {
        return RunScan("modules", stream, callback, " mode=" + std::to_string(mode));
    }

private:
    ~CEngine() {
        delete m_state.load();
        for (const ScanState* s : m_retired) delete s;
        --GetCounters().objects;
    }

    // What a scan reads of the object, published whole after every change (under m_mutex), so that a scan
    // takes it without a lock. A replaced state is kept until no scan of this object is in flight: a scan
    // counts itself in m_active before it loads m_state, and Publish reads m_active after the exchange
    // (both sequentially consistent), so a state freed there is one no scan can still hold.
    struct ScanState {
        bool initialised = false;
        bool unloadedNoReload = false;
        std::shared_ptr<const Definitions> defs;
        WalkLimits limits;
    };

    // Publishes the fields below m_mutex to scans; the caller holds m_mutex.
    void Publish() {
        auto next = std::make_unique<ScanState>();
        next->initialised = m_initialised;
        next->unloadedNoReload = m_unloadedNoReload;
        next->defs = m_defs;
        next->limits = LimitsOf(m_config);
        m_retired.push_back(nullptr);  // room first: nothing is lost if it throws
        m_retired.back() = m_state.exchange(next.release());
        if (m_active.load() == 0) {
            for (const ScanState* s : m_retired) delete s;
            m_retired.clear();
        }
    }

    // Counts a scan call in and out, and journals it when the journal is on.
    class ScanScope {
    public:
        template <typename Describe>
        ScanScope(CEngine& engine, const char* kind, Describe describe) : m_engine(engine), m_kind(kind) {
            // Keeps the object alive while the call runs, even if its caller lets go meanwhile.
            m_engine.AddRef();
            ++m_engine.m_active;
            Counters& c = GetCounters();
            c.scans.Add(1);
            const long now = ++c.now.active;
            long peak = c.now.peak.load();
            while (now > peak && !c.now.peak.compare_exchange_weak(peak, now)) {
            }
            if (JournalOn()) Journal(std::string("scan ") + kind + " " + describe());
        }
        ~ScanScope() {
            --GetCounters().now.active;
            --m_engine.m_active;
            m_engine.Release();
        }
        // The "scan_delay_ms" knob: work inside the engine that takes time, after admission.
        void Delay() {
            const long delay = GetKnobs().scanDelayMs.load();
            if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        uint8_t Finish(uint8_t result) {
            if (JournalOn()) Journal(std::string("scan-end ") + m_kind + " " + std::to_string(result));
            return result;
        }

    private:
        CEngine& m_engine;
        const char* m_kind;
    };

    // Takes the state for a scan and its signatures, or says why there are none (null). Only inside a
    // ScanScope: the state and the signatures stay valid until the scope ends.
    const ScanState* Admit(const char* kind, const Definitions** defs) {
        const ScanState* state = m_state.load();
        if (!state->initialised) {
            Violation(std::string("scan ") + kind + " before init");
            return nullptr;
        }
        if (!state->defs) {
            if (state->unloadedNoReload) {
                Violation(std::string("scan ") + kind + " while the definitions are unloaded");
            } else {
                Journal(std::string("scan ") + kind + " refused no definitions");
            }
            return nullptr;
        }
        *defs = state->defs.get();
        return state;
    }

    uint8_t RunScan(const char* kind, ITStream* stream, ICallBack* callback, const std::string& extra = "") {
        try {
            if (stream == nullptr || callback == nullptr) {
                Journal(std::string("scan ") + kind + " refused null argument");
                return 0;
            }
            const std::string name = Text(stream->GetPath());
            ScanScope scope(*this, kind, [&] { return name + extra; });
            const Definitions* defs = nullptr;
            const ScanState* state = Admit(kind, &defs);
            if (state == nullptr) return scope.Finish(0);
            scope.Delay();
            CWalker walker(callback, state->limits, *defs, stream);
            if (walker.Run(name)) return scope.Finish(1);
            if (JournalOn()) Journal(std::string("scan ") + kind + " incomplete " + walker.Incomplete());
            return scope.Finish(0);
        } catch (...) {
            return 0;
        }
    }

    uint8_t Initialise(const char* what, const std::string& file, const YAKEngineConfig* config,
                       const std::string& shown) {
        if (GetKnobs().failInit.load()) {
            Journal(std::string(what) + " failed knob");
            return 0;
        }
        std::vector<std::string> problems;
        auto defs = LoadDefinitions(file, &problems);
        if (!defs) {
            Journal(std::string(what) + " failed cannot read " + file);
            return 0;
        }
        NoteDefinitions(*defs, problems);
        if (defs->signatures.empty()) {
            Journal(std::string(what) + " failed no signature in " + file);
            return 0;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_config = *config;
        m_definitionFile = file;
        m_defs = defs;
        m_initialised = true;
        m_unloadedNoReload = false;
        Publish();
        NoteConfig(m_config);
        if (std::strcmp(what, "init") == 0) {
            Journal("init " + shown + " defs=" + file + " config=" + Hex(config, sizeof(*config)));
        } else {
            Journal("init2 " + shown);
        }
        return 1;
    }

    static void NoteDefinitions(const Definitions& defs, const std::vector<std::string>& problems) {
        for (const std::string& p : problems) Journal("definitions " + defs.path + ": " + p);
        GetCounters().signatures = static_cast<long>(defs.signatures.size());
        GetCounters().skippedLines = static_cast<long>(defs.skippedLines);
    }

    std::atomic<uint32_t> m_refs{1};
    std::atomic<long> m_active{0};
    std::atomic<const ScanState*> m_state{nullptr};
    std::mutex m_mutex;  // guards everything below
    std::vector<const ScanState*> m_retired;  // replaced states a scan may still hold
    YAKEngineConfig m_config;
    std::string m_definitionFile;
    std::shared_ptr<const Definitions> m_defs;
    bool m_initialised = false;
    bool m_unloadedNoReload = false;
};

}  // namespace

Knobs& GetKnobs() {
    static Knobs* knobs = new Knobs();
    return *knobs;
}

Counters& GetCounters() {
    static Counters* counters = new Counters();
    return *counters;
}

size_t ShardedCounter::Slot() {
    static std::atomic<size_t> next{0};
    static thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return slot;
}

bool JournalOn() { return State().on.load(std::memory_order_acquire); }

void Journal(const std::string& line) {
    if (!JournalOn()) return;
    std::lock_guard<std::mutex> lock(State().mutex);
    if (!State().on.load(std::memory_order_relaxed)) return;  // turned off meanwhile
    if (State().text.size() + line.size() + 1 > kJournalLimit) {
        ++State().dropped;
        return;
    }
    State().text += line;
    State().text += '\n';
}

void Violation(const std::string& text) {
    ++GetCounters().violations;
    Journal("violation " + text);
}

std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace zvengine

using namespace zvengine;

ZVSDK_EXPORT uint8_t CreateEngineObject(IYAKEngine** out) {
    try {
        ApplyEnvironment();
        if (out == nullptr) return 0;
        const long fail = GetKnobs().failCreate.load();
        if (fail == 1 || fail == 2) {
            Journal("create refused");
            *out = nullptr;
            return fail == 2 ? 1 : 0;
        }
        CEngine* engine = new CEngine();
        *out = static_cast<IYAKEngine*>(engine);
        Journal("create");
        return 1;
    } catch (...) {
        return 0;
    }
}

ZVSDK_EXPORT long zvsdk_engine_control(const char* key, long value) {
    try {
        ApplyEnvironment();
        if (key == nullptr) return -1;
        const std::string k = key;
        long previous = 0;
        if (SetKnob(k, value, &previous)) return previous;
        Counters& c = GetCounters();
        if (k == "objects") return c.objects.load();
        if (k == "scans") return c.scans.Sum();
        if (k == "active") return c.now.active.load();
        if (k == "peak") return c.now.peak.load();
        if (k == "violations") return c.violations.load();
        if (k == "options") return c.options.load();
        if (k == "parent_touch") return c.parentTouch.Sum();
        if (k == "signatures") return c.signatures.load();
        if (k == "skipped_lines") return c.skippedLines.load();
        if (k == "streams_alive") return c.streamsAlive.Sum();
        std::lock_guard<std::mutex> lock(State().mutex);
        if (k == "option_value" || k == "option_type" || k == "option_times") {
            auto it = State().options.find(static_cast<uint32_t>(value));
            if (it == State().options.end()) return k == "option_times" ? 0 : -1;
            if (k == "option_value") return static_cast<long>(it->second.value);
            return k == "option_type" ? static_cast<long>(it->second.type) : it->second.times;
        }
        const YAKEngineConfig& cfg = State().config;
        if (k == "cfg_levels") return cfg.scanLevels;
        if (k == "cfg_files") return cfg.scanFiles;
        if (k == "cfg_package") return static_cast<long>(cfg.maxPackageSize);
        if (k == "cfg_unpack") return cfg.unpack;
        if (k == "journal") return State().on.exchange(value != 0) ? 1 : 0;
        if (k == "journal_dropped") return State().dropped;
        if (k == "reset") {
            State().text.clear();
            State().dropped = 0;
            State().on.store(true);
            State().options.clear();
            State().config = YAKEngineConfig();
            c.scans.Clear();
            c.now.peak = 0;
            c.violations = 0;
            c.options = 0;
            c.parentTouch.Clear();
            c.signatures = -1;
            c.skippedLines = 0;
            for (const char* knob : {"no_engine2", "no_process_engine", "fail_create", "fail_init", "fail_reload",
                                     "fail_options", "refuse_option", "scan_delay_ms", "unterminated_name",
                                     "member_read_cut"}) {
                SetKnob(knob, 0, nullptr);
            }
            return 0;
        }
        return -1;
    } catch (...) {
        return -1;
    }
}

ZVSDK_EXPORT size_t zvsdk_engine_journal(char* buffer, size_t size) {
    try {
        std::lock_guard<std::mutex> lock(State().mutex);
        const std::string& text = State().text;
        if (buffer != nullptr && size > 0) {
            const size_t n = std::min(text.size(), size - 1);
            std::memcpy(buffer, text.data(), n);
            buffer[n] = 0;
        }
        return text.size();
    } catch (...) {
        return 0;
    }
}
