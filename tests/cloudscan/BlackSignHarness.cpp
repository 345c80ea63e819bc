// The test SDK root and the access to the test base module.
#include "BlackSignHarness.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "IBaseModule.h"
#include "foundation/ZORObject.h"

// Gives the tests a temporary SDK root, control over the test base module and writers for list
// files. The root is built during static initialization, and its modules.ini names the test base
// library, which the wrappers here also open to look up C functions by name. Each wrapper keeps
// the pointer it found in a static and checks it for null before calling. List files go through
// wrapping, serializing and, when a key is given, padding and enciphering before they are written.
// The fixture resets the module's state around each test.
HRESULT CreateCipherObject(const GUID* classId, void** out);

namespace bstest {
namespace {

struct RootSetup {
    zvtest::TempDir dir;
    RootSetup() {
        // A child process that checks the build's own SDK root keeps it.
        if (std::getenv("ZVBS_REAL_ROOT") != nullptr) return;
        const std::string& root = dir.Path();
        const std::string sdk = zvtest::SdkDir();
        symlink((sdk + "/libzorbase.so").c_str(), (root + "/libzorbase.so").c_str());
        symlink((sdk + "/libcorvex.so").c_str(), (root + "/libcorvex.so").c_str());
        mkdir((root + "/log").c_str(), 0755);
        zvtest::WriteFile(root + "/zvlog.dat", "log_level=25\n");
        // A child process of the file-type tests may ask for another build
        // of the library, or for none ("absent").
        std::string fileType = "module.filetype = " + sdk + "/modules/libfiletype.so\n";
        // The value becomes part of the file name: "abc" gives libfiletype_abc.so under
        // sdk-variants. "absent" leaves the module.filetype line out of modules.ini altogether.
        if (const char* variant = std::getenv("ZVBS_FILETYPE_VARIANT")) {
            fileType = std::string(variant) == "absent"
                           ? std::string()
                           : "module.filetype = " + sdk + "/../sdk-variants/libfiletype_" + variant + ".so\n";
        }
        zvtest::WriteFile(root + "/modules.ini", "module.base = " ZVBS_TESTBASE_PATH
                                                 "\n"
                                                 "module.corvex = " ZVBS_TESTBASE_PATH
                                                 "\n"
                                                 "module.cloudservice = " +
                                                     sdk +
                                                     "/modules/libcloudservice.so\n"
                                                     "module.filecachecom = " +
                                                     sdk + "/modules/libfilecache.so\n" + fileType);
        // The last argument 1 replaces a value inherited from a parent process, so a child that
        // builds its own root also uses it.
        setenv("ZOR_SDKROOTPATH", root.c_str(), 1);
        setenv("ZVBS_ROOT", root.c_str(), 1);
    }
};

RootSetup& Setup() {
    // A function-local static is built on first use, so a static initializer in another source
    // file may call Root() before s_rootMade is set.
    static RootSetup setup;
    return setup;
}
// Made while the program starts, before anything reads the root.
[[maybe_unused]] const bool s_rootMade = !Setup().dir.Path().empty();

void* TestBase() {
    // This is the path modules.ini gives for module.base, and dlopen hands back the copy already
    // loaded, so the controls act on the same globals as the code under test. The handle is never
    // closed, which keeps the cached function pointers valid.
    static void* handle = dlopen(ZVBS_TESTBASE_PATH, RTLD_NOW);
    return handle;
}

template <class F>
F Symbol(const char* name) {
    void* handle = TestBase();
    return handle != nullptr ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}

}  // namespace

const std::string& Root() { return Setup().dir.Path(); }

long Control(const char* key, long value) {
    static auto f = Symbol<long (*)(const char*, long)>("zvbs_control");
    // A missing library or symbol also gives -1, so the zero that SetUp expects from "reset"
    // proves that the module is there.
    return f != nullptr ? f(key, value) : -1;
}

long CipherControl(const char* key, long value) {
    static auto f = Symbol<long (*)(const char*, long)>("zvsdk_cipher_control");
    return f != nullptr ? f(key, value) : -1;
}

std::vector<std::string> CipherInits() {
    static auto f = Symbol<long (*)(long, char*, long)>("zvbs_cipher_init");
    std::vector<std::string> inits;
    std::vector<char> buffer(1024);
    // Index -1 asks for the bound of the loop. The null check must come first, because the
    // condition itself calls f.
    for (long i = 0; f != nullptr && i < f(-1, nullptr, 0); ++i) {
        f(i, buffer.data(), static_cast<long>(buffer.size()));
        inits.emplace_back(buffer.data());
    }
    return inits;
}

void SetModuleDir(const char* dir) {
    static auto f = Symbol<void (*)(const char*)>("zvbs_set_module_dir");
    if (f != nullptr) f(dir);
}

void ClearLog() {
    static auto f = Symbol<void (*)()>("zvbs_log_clear");
    if (f != nullptr) f();
}

std::vector<std::string> LogLines() {
    static auto count = Symbol<long (*)()>("zvbs_log_count");
    static auto line = Symbol<long (*)(long, char*, long)>("zvbs_log_line");
    std::vector<std::string> lines;
    if (count == nullptr || line == nullptr) return lines;
    std::vector<char> buffer(1 << 16);
    const long n = count();
    for (long i = 0; i < n; ++i) {
        // A negative result skips that entry, so fewer lines than the count may come back.
        if (line(i, buffer.data(), static_cast<long>(buffer.size())) >= 0) lines.emplace_back(buffer.data());
    }
    return lines;
}

size_t CountLog(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : LogLines()) {
        // Counts lines, not occurrences: a line holding the text twice adds one.
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

std::vector<uint8_t> Encipher(const std::string& key, std::vector<uint8_t> bytes) {
    Base::CSmartPtr<ICipher> cipher;
    EXPECT_EQ(S_OK, CreateCipherObject(&CLSID_Cipher, reinterpret_cast<void**>(&cipher)));
    // EXPECT_EQ records the failure but does not return, so this check keeps the null pointer from
    // being used; the caller gets its bytes back unenciphered.
    if (!cipher) return bytes;
    EXPECT_EQ(S_OK, cipher->Init(256, key.data(), static_cast<uint32_t>(key.size()), 1, 0, 256));
    std::vector<uint8_t> out(bytes.size());
    uint64_t length = 0;
    EXPECT_EQ(S_OK, cipher->Transform(bytes.data(), bytes.size(), out.data(), &length));
    EXPECT_EQ(bytes.size(), length);
    return out;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    zvtest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

void WriteList(const std::string& path, const std::vector<std::string>& entries, const std::string& key) {
    std::vector<std::string> lines;
    for (const std::string& entry : entries) lines.push_back(bsgn::WrapLine(entry));
    std::vector<uint8_t> bytes = bsgn::ListFileBytes(lines);
    if (!key.empty()) {
        // Padding changes the length, so it must come before Encipher, which sizes its output from
        // the input and expects the same length back. Without a key the list is written plain and
        // unpadded.
        bsgn::PadForCipher(&bytes);
        bytes = Encipher(key, bytes);
    }
    WriteBytes(path, bytes);
}

void BlackSignTest::SetUp() {
    // A failed ASSERT leaves SetUp at once and the test body is skipped, though TearDown still
    // runs.
    ASSERT_FALSE(m_dir.Path().empty());
    ASSERT_EQ(0, Control("reset"));
    ASSERT_EQ(0, CipherControl("reset"));
    mkdir(ScanDir().c_str(), 0755);
    SetModuleDir(ModuleDir().c_str());
}

void BlackSignTest::TearDown() {
    Control("reset");
    CipherControl("reset");
}

}  // namespace bstest
