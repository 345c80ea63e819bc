// CGetFileInfo: the facts copied from the file cache, the request it makes,
// the typed copy, the cache and file-type library loads.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "BlackSignHarness.h"
#include "cloudscan/GetFileInfo.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ZvText.h"

namespace {

using bstest::BlackSignTest;

// Reads or sets a knob or counter of the file cache module. The library and symbol are looked up
// on the first call only. -1000 means that either was not found, which the fixture's check of
// "reset" against 0 turns into a failure.
long CacheControl(const char* key, long value = 0) {
    // The handle is never closed. dlopen returns the same copy for a file that is already loaded,
    // so code that opens this same file shares the state changed here.
    static void* handle = dlopen((zvtest::SdkDir() + "/modules/libfilecache.so").c_str(), RTLD_NOW);
    static auto f = handle != nullptr
                        ? reinterpret_cast<long (*)(const char*, long)>(dlsym(handle, "zvsdk_filecache_control"))
                        : nullptr;
    return f != nullptr ? f(key, value) : -1000;
}

// Has the signature SetBundleMaker takes, so tests can both call it and hand it to CGetFileInfo.
HRESULT MakeBundle(IASBundle** out) {
    return CModuleObjectCreator(L"module.cloudservice").Create(&CLSID_CSBundle, reinterpret_cast<void**>(out));
}
// Leaves the output untouched, as a maker that ran out of memory would.
HRESULT FailingMaker(IASBundle**) { return E_OUTOFMEMORY; }

// Drops the HRESULT, so a failed creation shows only as an empty pointer. Tests that depend on the
// bundle must check it themselves.
Base::CSmartPtr<IASBundle> NewBundle() {
    Base::CSmartPtr<IASBundle> b;
    MakeBundle(&b);
    return b;
}

std::wstring WText(IASBundleBase* b, const char* key) {
    uint32_t size = 0;
    if (b->GetWString(key, nullptr, &size) != S_MOREDATA) return L"<absent>";
    // The size is in bytes and the buffer gets one zeroed character more. The returned text
    // therefore ends properly even when a bundle reports its size without the terminator.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, 0);
    if (b->GetWString(key, buffer.data(), &size) != S_OK) return L"<absent>";
    return buffer.data();
}

int32_t Int(IASBundleBase* b, const char* key) {
    // -999 stands for a key that is missing or not readable as an int32, so no fixture or expected
    // value may use it.
    int32_t v = -999;
    return b->GetInt32(key, &v) == S_OK ? v : -999;
}

bool Has(IASBundleBase* b, const char* key) {
    int64_t type = 0;
    // Asks for the type and not the value, so the answer does not depend on how the value was
    // stored.
    return b->GetValueType(key, &type) == S_OK;
}

// Each section describes one file, found by the last part of the path: "/t/signed.exe" reads
// [signed.exe]. The letter before the colon gives the stored type, w for wide text, s for narrow
// text and i for an integer. The root_cert of [selfsigned.exe] is there to show that it is left
// behind when sign_type is 0, and [unsigned.exe] has no sign_type at all.
const char kFixture[] =
    "# test fixture\n"
    "[signed.exe]\n"
    "md5 = w:0123456789abcdef0123456789abcdef\n"
    "sha1 = w:00112233445566778899aabbccddeeff00112233\n"
    "pmd5 = s:pmd5-text\n"
    "company = w:ZV 公司\n"
    "desc = w:A tool\n"
    "fileversion = w:1.2.3.4\n"
    "original_name = w:orig.exe\n"
    "sign_type = i:2\n"
    "signer = w:ZV Signer\n"
    "certsha1 = w:cccccccccccccccccccccccccccccccccccccccc\n"
    "root_cert = w:rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr\n"
    "issuer = w:ZV CA\n"
    "sign_state = i:1\n"
    "[selfsigned.exe]\n"
    "md5 = w:11111111111111111111111111111111\n"
    "sign_type = i:0\n"
    "signer = w:Myself\n"
    "certsha1 = w:dddddddddddddddddddddddddddddddddddddddd\n"
    "root_cert = w:should-not-be-copied\n"
    "[unsigned.exe]\n"
    "md5 = w:22222222222222222222222222222222\n";

class FileInfo : public BlackSignTest {
   protected:
    void SetUp() override {
        BlackSignTest::SetUp();
        // Clears knobs and counters left by an earlier test, since the module keeps them for the
        // whole process. The tests that compare call counts with 0 or 1 depend on this.
        ASSERT_EQ(0, CacheControl("reset"));
        m_fixture = m_dir.Path() + "/filecache.dat";
        zvtest::WriteFile(m_fixture, kFixture);
        // The variable is set once the file is written and before any test body builds a
        // CGetFileInfo, so a cache that starts up finds a complete fixture.
        setenv("ZVSDK_FILECACHE_FIXTURE", m_fixture.c_str(), 1);
    }
    // Undoes the setup in reverse, with the base class last, so that neither knobs nor the
    // variable reach the next test.
    void TearDown() override {
        CacheControl("reset");
        unsetenv("ZVSDK_FILECACHE_FIXTURE");
        BlackSignTest::TearDown();
    }
    // A negative argument leaves its key out, which is not the same as storing 0. FileBundle(-1,
    // -1) is an empty bundle, while FileBundle(0, 0) says plainly that the file is not a PE and
    // has size 0.
    static Base::CSmartPtr<IASBundle> FileBundle(int32_t pe, int64_t size) {
        Base::CSmartPtr<IASBundle> b = NewBundle();
        if (pe >= 0) b->SetInt32("file_is_pe", pe);
        if (size >= 0) b->SetInt64("file_size", size);
        return b;
    }

    std::string m_fixture;
};

// One row of the table: the file and its bundle, the request the cache should receive, and what
// should then be in the destination.
struct FillCase {
    const char* name;
    const wchar_t* path;
    int32_t pe;  // -1: no "file_is_pe"
    int64_t size;
    // Together with the masks and ignoreCache, this is compared with what the module recorded
    // about its last query.
    long kind;
    long maskLow, maskHigh, ignoreCache;
    // The keys are the destination's names, not the fixture's. Only listed keys are checked, so an
    // empty map means the row makes no statement about texts.
    std::map<std::string, std::wstring> texts;  // expected wide texts
    std::map<std::string, int32_t> ints;
    // Keys that must not exist in the destination, whatever their type.
    std::vector<const char*> absent;
};
// Found by gtest through argument-dependent lookup, so it must stay in the namespace of FillCase.
// Without it a failure would print the row as raw bytes.
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

// The rows cover three choices. A PE asks with masks 0x1ff and 0x1ff0 and ignoreCache -1, while a
// file that is not a PE, or not known to be one, asks with 0, 0 and 1. The sign type decides how
// much of the signature is copied. The size decides the kind: 419430400 bytes, which is 400 * 1024
// * 1024, still gives 3, and one byte more gives 8, so the comparison is strictly "greater than".
std::vector<FillCase> FillCases() {
    // Shared by the rows that expect no signature facts at all. For "not_pe" this matters most:
    // signed.exe has every one of them in the fixture, yet none may be copied.
    const std::vector<const char*> signatureKeys = {"file_sign_type",    "file_signer", "file_certsha1",
                                                    "file_rootcertsha1", "file_issuer", "file_sign_state"};
    // With sign type 2 all signature facts are expected. With sign type 0 the signer and certsha1
    // are still copied, but the root certificate, issuer and state are not. Without a sign type
    // nothing about the signature is.
    return {
        {"pe_signed",
         L"/t/signed.exe",
         1,
         100,
         3,
         0x1ff,
         0x1ff0,
         -1,
         {{"file_md5", L"0123456789abcdef0123456789abcdef"},
          {"file_sha1", L"00112233445566778899aabbccddeeff00112233"},
          {"file_company", L"ZV 公司"},
          {"file_desc", L"A tool"},
          {"file_version", L"1.2.3.4"},
          {"file_original_name", L"orig.exe"},
          {"file_signer", L"ZV Signer"},
          {"file_certsha1", L"cccccccccccccccccccccccccccccccccccccccc"},
          {"file_rootcertsha1", L"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr"},
          {"file_issuer", L"ZV CA"}},
         {{"file_sign_type", 2}, {"file_sign_state", 1}},
         {}},
        {"pe_sign_type_zero",
         L"/t/selfsigned.exe",
         1,
         0,
         3,
         0x1ff,
         0x1ff0,
         -1,
         {{"file_md5", L"11111111111111111111111111111111"},
          {"file_signer", L"Myself"},
          {"file_certsha1", L"dddddddddddddddddddddddddddddddddddddddd"}},
         {{"file_sign_type", 0}},
         {"file_rootcertsha1", "file_issuer", "file_sign_state"}},
        {"pe_unsigned",
         L"/t/unsigned.exe",
         1,
         0,
         3,
         0x1ff,
         0x1ff0,
         -1,
         {{"file_md5", L"22222222222222222222222222222222"}},
         {},
         signatureKeys},
        {"not_pe",
         L"/t/signed.exe",
         0,
         0,
         3,
         0,
         0,
         1,
         {{"file_md5", L"0123456789abcdef0123456789abcdef"}, {"file_company", L"ZV 公司"}},
         {},
         signatureKeys},
        {"no_pe_key_counts_as_not_pe", L"/t/signed.exe", -1, -1, 3, 0, 0, 1, {}, {}, signatureKeys},
        {"size_at_threshold", L"/t/unsigned.exe", 1, 419430400, 3, 0x1ff, 0x1ff0, -1, {}, {}, {}},
        {"size_above_threshold", L"/t/unsigned.exe", 1, 419430401, 8, 0x1ff, 0x1ff0, -1, {}, {}, {}},
    };
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one FileInfo already has.
class FillFileInfoCases : public FileInfo, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillFileInfoCases, CopiesTheFactsTheRequestAsksFor) {
    const FillCase& c = GetParam();
    CGetFileInfo info(false);
    info.SetBundleMaker(&MakeBundle);
    ASSERT_TRUE(info.IsCacheReady());
    Base::CSmartPtr<IASBundle> destination = NewBundle();
    Base::CSmartPtr<IASBundle> file = FileBundle(c.pe, c.size);
    // Fatal on failure, because the "last_" values read below describe this query only if it took
    // place.
    ASSERT_EQ(0, info.FillFileInfo(c.path, destination.Get(), file.Get()));
    EXPECT_EQ(c.kind, CacheControl("last_kind"));
    EXPECT_EQ(c.maskLow, CacheControl("last_mask_low"));
    EXPECT_EQ(c.maskHigh, CacheControl("last_mask_high"));
    EXPECT_EQ(c.ignoreCache, CacheControl("last_ignore_cache"));
    // The flags are the same for every row, so they have no column in the table.
    EXPECT_EQ(1, CacheControl("last_flags"));
    for (const auto& t : c.texts) EXPECT_EQ(t.second, WText(destination.Get(), t.first.c_str())) << t.first;
    for (const auto& i : c.ints) EXPECT_EQ(i.second, Int(destination.Get(), i.first.c_str())) << i.first;
    for (const char* key : c.absent) EXPECT_FALSE(Has(destination.Get(), key)) << key;
    // Only the rows that expect a company do this check. They all read signed.exe, the one section
    // of the fixture with a "pmd5" entry.
    if (c.texts.count("file_company") != 0) {
        // "pmd5" keeps its narrow type through the typed copy.
        int64_t type = -1;
        EXPECT_EQ(S_OK, destination->GetValueType("file_pmd5", &type));
        EXPECT_EQ(AS_VALUE_STRING, type);
    }
}

// The row's name becomes the end of the test's name, as in
// CopiesTheFactsTheRequestAsksFor/pe_signed. gtest needs these names to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, FillFileInfoCases, ::testing::ValuesIn(FillCases()),
                         [](const ::testing::TestParamInfo<FillCase>& info) { return info.param.name; });

TEST_F(FileInfo, FailuresAnswerMinusOneOrInvalidArgument) {
    Base::CSmartPtr<IASBundle> destination = NewBundle();
    Base::CSmartPtr<IASBundle> file = FileBundle(1, 0);
    {
        // Set before the object is built, because the constructor already tries to bring the cache
        // up.
        CacheControl("missing", 1);
        CGetFileInfo info(false);
        EXPECT_FALSE(info.IsCacheReady());
        // The explicit call reports why the cache is not there, which the constructor could not
        // return.
        EXPECT_EQ(E_NOINTERFACE, info.InitFileCache());
        EXPECT_EQ(-1, info.FillFileInfo(L"/t/signed.exe", destination.Get(), file.Get()));
        EXPECT_EQ(-1, info.FillFileInfo(nullptr, nullptr, nullptr));  // not ready comes first
        CacheControl("missing", 0);
        // A failed start is not remembered: the same object becomes ready once the module can be
        // had.
        EXPECT_EQ(0, info.InitFileCache());  // tried again
        EXPECT_TRUE(info.IsCacheReady());
    }
    {
        CacheControl("init_fails", 1);
        CGetFileInfo info(false);
        // A cache that exists but fails to start hands its own error code through, unlike the
        // E_NOINTERFACE of a missing one.
        EXPECT_EQ(static_cast<HRESULT>(0x80004005u), info.InitFileCache());
        EXPECT_FALSE(info.IsCacheReady());
        CacheControl("init_fails", 0);
    }
    // The objects above are gone by now, as each lived in its own block. This one starts with the
    // failure knobs back at 0.
    CGetFileInfo info(false);
    info.SetBundleMaker(&MakeBundle);
    ASSERT_TRUE(info.IsCacheReady());
    // Once the cache is ready, a null path or destination answers E_INVALIDARG. The same arguments
    // answered -1 above, where readiness was tested first.
    EXPECT_EQ(E_INVALIDARG, info.FillFileInfo(nullptr, destination.Get(), file.Get()));
    EXPECT_EQ(E_INVALIDARG, info.FillFileInfo(L"/t/signed.exe", nullptr, file.Get()));
    // A file the cache does not know and a query that fails both give -1, so the caller cannot
    // tell them apart.
    EXPECT_EQ(-1, info.FillFileInfo(L"/t/not-in-fixture.exe", destination.Get(), file.Get()));
    CacheControl("query_fails", 1);
    EXPECT_EQ(-1, info.FillFileInfo(L"/t/signed.exe", destination.Get(), file.Get()));
    CacheControl("query_fails", 0);

    // Taken before the two calls with an unusable maker. The equal count afterwards shows that
    // FillFileInfo needs its bundle first and does not ask the cache without one.
    const long queries = CacheControl("query_calls");
    info.SetBundleMaker(&FailingMaker);
    EXPECT_EQ(-1, info.FillFileInfo(L"/t/signed.exe", destination.Get(), file.Get()));
    // Null does not bring back the default maker: the call fails, while an object whose maker was
    // never set works, as DefaultBundlesAreTheProgramsOwn shows.
    info.SetBundleMaker(nullptr);
    EXPECT_EQ(-1, info.FillFileInfo(L"/t/signed.exe", destination.Get(), file.Get()));
    EXPECT_EQ(queries, CacheControl("query_calls"));
    // Starts at -1 so that a GetCount that writes nothing cannot pass for an empty bundle. The 0
    // covers all the failed calls above, since they share this destination.
    int count = -1;
    destination->GetCount(&count);
    EXPECT_EQ(0, count);
}

// The destination still comes from the module, so the facts pass between bundles of two different
// makers through the interface alone.
TEST_F(FileInfo, DefaultBundlesAreTheProgramsOwn) {
    CGetFileInfo info(false);  // no SetBundleMaker: CreateBundle
    Base::CSmartPtr<IASBundle> destination = NewBundle();
    Base::CSmartPtr<IASBundle> file = FileBundle(1, 0);
    ASSERT_EQ(0, info.FillFileInfo(L"/t/signed.exe", destination.Get(), file.Get()));
    EXPECT_EQ(L"ZV Signer", WText(destination.Get(), "file_signer"));
}

TEST_F(FileInfo, DestructionShutsTheCacheDown) {
    { CGetFileInfo info(false); }
    // The braces above end the object's life before the counters are read, so its shutdown has
    // already been counted.
    EXPECT_EQ(1, CacheControl("init_calls"));
    EXPECT_EQ(1, CacheControl("shutdown_calls"));
    { CGetFileInfo typeOnly(true); }
    // Both counters stay at 1 because an object built with true neither starts the cache nor shuts
    // it down.
    EXPECT_EQ(1, CacheControl("init_calls"));
    EXPECT_EQ(1, CacheControl("shutdown_calls"));
}

// InitFileCache loads the file-type library while it holds the load lock; it
// must not take that lock a second time.
TEST_F(FileInfo, CacheInitLoadsTheTypeLibraryWithoutDeadlock) {
    // A thread of its own, left behind if it hangs, so that a deadlock fails
    // the test instead of blocking it.
    auto done = std::make_shared<std::promise<bool>>();
    // The future is taken before the thread starts. The lambda holds its own copy of the shared
    // pointer, so the promise stays valid even if this test has given up and returned.
    std::future<bool> made = done->get_future();
    std::thread([done] {
        CGetFileInfo info(false);
        // True only if the constructor brought up both the cache and the type library, with no
        // explicit LoadFileTypeLibrary call.
        done->set_value(info.IsCacheReady() && info.GetTypeExEntry() != nullptr);
    }).detach();
    // Must be fatal: made.get() below waits without limit, so it may be reached only when the
    // value is there.
    ASSERT_EQ(std::future_status::ready, made.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(made.get());
}

// The first call builds the object with its flag, and the flag of a later call is ignored. An
// earlier test that left an instance behind would break this, so users of the singleton must
// destroy it.
TEST_F(FileInfo, SingletonKeepsTheFlagOfItsFirstCall) {
    CGetFileInfo* first = CGetFileInfo::GetInstance(true);
    EXPECT_EQ(first, CGetFileInfo::GetInstance(false));
    EXPECT_FALSE(first->IsCacheReady());
    EXPECT_EQ(0, CacheControl("init_calls"));
    // Removes the instance so that a later test in this process does not inherit one without a
    // cache.
    Base::single_instance<CGetFileInfo>::Destroy();
}

// --- the file-type library -------------------------------------------------------

// Which entry points each build of the stand-in leads to.
void ExpectEntriesOf(const std::string& variant, CGetFileInfo& info) {
    if (variant == "noex") {  // GetTypeExW, GetTypeW, GetTypeBuffer
        // GetTypeExW is enough for success when GetTypeEx is missing.
        EXPECT_EQ(0, info.LoadFileTypeLibrary());
        EXPECT_EQ(nullptr, info.GetTypeExEntry());
        EXPECT_NE(nullptr, info.GetTypeExWEntry());
        EXPECT_EQ(nullptr, info.GetTypeWEntry());  // not asked once GetTypeExW is there
        EXPECT_EQ(nullptr, info.GetTypeBufferExEntry());
        EXPECT_NE(nullptr, info.GetTypeBufferEntry());
    } else if (variant == "absent") {  // no "module.filetype" in the root
        // With no library to load, the call fails, the path stays empty and no entry point is set.
        EXPECT_EQ(-1, info.LoadFileTypeLibrary());
        EXPECT_EQ("", info.GetFileTypeLibraryPath());
        EXPECT_EQ(nullptr, info.GetTypeWEntry());
        EXPECT_EQ(nullptr, info.GetTypeExEntry());
        EXPECT_EQ(nullptr, info.GetTypeExWEntry());
        CGetFileInfo cache(false);  // the cache comes up without the type library
        EXPECT_TRUE(cache.IsCacheReady());
    } else if (variant == "none") {  // GetTypeW and GetTypeBuffer only
        // GetTypeW alone does not count as success, yet its pointer is kept and can be read after
        // the failure.
        EXPECT_EQ(-1, info.LoadFileTypeLibrary());
        EXPECT_NE(nullptr, info.GetTypeWEntry());
        EXPECT_EQ(nullptr, info.GetTypeExEntry());
        EXPECT_EQ(nullptr, info.GetTypeExWEntry());
    } else {  // every entry point
        EXPECT_EQ(0, info.LoadFileTypeLibrary());
        EXPECT_NE(nullptr, info.GetTypeExEntry());
        // This build exports GetTypeExW as well, so null here shows that it is looked up only as a
        // fallback for GetTypeEx. GetTypeBuffer below stands in the same relation to
        // GetTypeBufferEx.
        EXPECT_EQ(nullptr, info.GetTypeExWEntry());
        EXPECT_NE(nullptr, info.GetTypeWEntry());
        EXPECT_NE(nullptr, info.GetTypeBufferExEntry());
        EXPECT_EQ(nullptr, info.GetTypeBufferEntry());
        const std::string path = info.GetFileTypeLibraryPath();
        // Compares the file name only, as the directory depends on the SDK root. A path without a
        // slash also works, because npos + 1 wraps to 0 and substr then keeps the whole text.
        EXPECT_EQ("libfiletype.so", path.substr(path.find_last_of('/') + 1));
        const uint8_t pe[] = {'M', 'Z', 0x90, 0};
        // Starts at 7 so that the 0 expected below must have been written by the call.
        uint32_t subType = 7;
        EXPECT_EQ(1, info.GetTypeBufferExEntry()(pe, sizeof(pe), &subType));
        EXPECT_EQ(0u, subType);
    }
}

TEST_F(FileInfo, ResolvesTheTypeEntryPoints) {
    // Unset in a normal run, which leads to the branch for the complete library. Only the children
    // started by FallsBackWhenEntryPointsAreMissing have it set.
    const char* variant = std::getenv("ZVBS_FILETYPE_VARIANT");
    CGetFileInfo info(true);
    ExpectEntriesOf(variant != nullptr ? variant : "", info);
    // Loading the type library by hand does not start the cache of an object built with true.
    EXPECT_FALSE(info.IsCacheReady());
}

// The fallbacks need another build of the library under "module.filetype":
// each runs in a child process whose root names it.
TEST(FileTypeLibrary, FallsBackWhenEntryPointsAreMissing) {
    // Keeps a child from starting children of its own if it is run without the filter.
    if (std::getenv("ZVBS_FILETYPE_VARIANT") != nullptr) GTEST_SKIP() << "inside a child";
    char self[4096] = {};
    // readlink adds no terminator, so the zeroed buffer with its last byte held back supplies one.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    for (const char* variant : {"noex", "none", "absent"}) {
        // The assignment in front of the command sets the variable for the child only. The quotes
        // keep a path with spaces in one piece.
        const zvtest::CommandResult r =
            zvtest::RunCommand(std::string("ZVBS_FILETYPE_VARIANT=") + variant + " '" + self +
                               "' --gtest_filter=FileInfo.ResolvesTheTypeEntryPoints");
        EXPECT_EQ(0, r.exitCode) << variant << "\n" << r.output;
        // The exit code is not enough: gtest also returns 0 when the filter matches nothing, for
        // instance after the test was renamed. The summary proves that the one test ran and
        // passed.
        EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 1 test")) << r.output;
    }
}

// --- the typed copy ----------------------------------------------------------------

// A foreign bundle whose texts are stored and reported without their
// terminator: the copy must add room for one.
class BareTextBundle : public IASBundleBase {
   public:
    // Key to type and bytes. Wide texts are kept as UTF-8 and converted when read, and the type is
    // free to be one the copy does not know.
    std::map<std::string, std::pair<int64_t, std::string>> values;
    std::map<std::string, std::string> setTexts;  // what Set* received
    // Keys that were set with a null pointer, kept apart from setTexts so that a test can tell
    // "set to nothing" from "set to an empty text".
    std::vector<std::string> nullSets;

    void Clear() override {}
    void Enumerate(IASBundleVisitor*) override {}
    // The integer setters accept a value without recording it, so this class cannot show whether
    // an integer was copied.
    HRESULT SetInt32(const char*, int32_t) override { return S_OK; }
    HRESULT SetInt64(const char*, int64_t) override { return S_OK; }
    HRESULT SetString(const char* key, const char* text) override {
        if (text == nullptr)
            nullSets.push_back(key);
        else
            setTexts[key] = text;
        return S_OK;
    }
    HRESULT SetWString(const char* key, const wchar_t* text) override {
        if (text == nullptr)
            nullSets.push_back(key);
        else
            setTexts[key] = WideToUtf8(text);
        return S_OK;
    }
    HRESULT SetBinary(const char* key, const unsigned char* data, int length) override {
        if (data == nullptr)
            nullSets.push_back(key);
        else
            setTexts[key] = std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        // Binary data is recorded by its length, so zero bytes inside it survive, while the text
        // setters above read up to the terminator.
        return S_OK;
    }
    HRESULT GetInt32(const char*, int32_t*) override { return E_PROP_NOTFOUND; }
    HRESULT GetInt64(const char*, int64_t*) override { return E_PROP_NOTFOUND; }
    HRESULT GetBinary(const char* key, void* buffer, uint32_t* size) override { return Bytes(key, buffer, size, 1); }
    HRESULT GetString(const char* key, char* buffer, uint32_t* size) override { return Bytes(key, buffer, size, 1); }
    HRESULT GetWString(const char* key, wchar_t* buffer, uint32_t* size) override {
        auto it = values.find(key);
        if (it == values.end()) return E_PROP_NOTFOUND;
        const std::wstring wide = Utf8ToWide(it->second.second.c_str());
        // The size is in bytes and leaves the terminator out. With a 4-byte wchar_t, "wide 文本" has
        // 7 characters and reports 28.
        const uint32_t bytes = static_cast<uint32_t>(wide.size() * sizeof(wchar_t));
        if (buffer == nullptr || *size < bytes) {
            *size = bytes;
            // An empty text answers S_OK with size 0, so a caller waiting for S_MOREDATA takes its
            // other path.
            return bytes == 0 ? S_OK : S_MOREDATA;
        }
        std::memcpy(buffer, wide.data(), bytes);
        return S_OK;
    }
    HRESULT GetCount(int*) override { return E_NOTIMPL; }
    HRESULT GetKeys(char*, int*) override { return E_NOTIMPL; }
    HRESULT GetValueType(const char* key, int64_t* out) override {
        auto it = values.find(key);
        if (it == values.end()) return E_PROP_NOTFOUND;
        *out = it->second.first;
        return S_OK;
    }

   private:
    // Serves narrow texts and binary data alike. "narrow text" reports 11 with S_MOREDATA, and the
    // second call copies exactly those 11 bytes. A caller that trusts the buffer to be terminated
    // would read past them.
    HRESULT Bytes(const char* key, void* buffer, uint32_t* size, int) {
        auto it = values.find(key);
        if (it == values.end()) return E_PROP_NOTFOUND;
        const std::string& data = it->second.second;
        if (buffer == nullptr || *size < data.size()) {
            *size = static_cast<uint32_t>(data.size());
            return data.empty() ? S_OK : S_MOREDATA;
        }
        std::memcpy(buffer, data.data(), data.size());
        return S_OK;
    }
};

TEST(CopyBundleValue, TextsWithoutTerminatorAreCopiedWhole) {
    BareTextBundle source;
    BareTextBundle destination;
    source.values["s"] = {AS_VALUE_STRING, "narrow text"};
    source.values["w"] = {AS_VALUE_WSTRING, "wide 文本"};
    // The length is given because the data holds a zero byte; built from the literal alone, the
    // string would end after the first byte.
    source.values["b"] = {AS_VALUE_BINARY, std::string("\x01\x00\x02", 3)};
    source.values["empty"] = {AS_VALUE_STRING, ""};
    source.values["emptyw"] = {AS_VALUE_WSTRING, ""};
    source.values["odd"] = {77, "x"};
    EXPECT_EQ(S_OK, CGetFileInfo::CopyBundleValue(&source, "s", &destination, "s2"));
    // A null destination key means the value keeps the name it has in the source.
    EXPECT_EQ(S_OK, CGetFileInfo::CopyBundleValue(&source, "w", &destination, nullptr));
    EXPECT_EQ(S_OK, CGetFileInfo::CopyBundleValue(&source, "b", &destination, "b"));
    // setTexts was filled by reading up to a terminator, so an exact match shows that the copy had
    // added one.
    EXPECT_EQ("narrow text", destination.setTexts["s2"]);
    EXPECT_EQ("wide 文本", destination.setTexts["w"]);
    EXPECT_EQ(std::string("\x01\x00\x02", 3), destination.setTexts["b"]);
    // A size query that answers anything but "more data" sets an empty value.
    EXPECT_EQ(S_OK, CGetFileInfo::CopyBundleValue(&source, "empty", &destination, "e"));
    EXPECT_EQ(S_OK, CGetFileInfo::CopyBundleValue(&source, "emptyw", &destination, "ew"));
    // The extra parentheses keep the macro from splitting the list at its comma. The vector also
    // checks that each key was set to null once and in order.
    EXPECT_EQ((std::vector<std::string>{"e", "ew"}), destination.nullSets);
    // Type 77 is none the copy handles. It is refused although the key exists, and nothing is set
    // under the new name.
    EXPECT_EQ(E_INVALIDARG, CGetFileInfo::CopyBundleValue(&source, "odd", &destination, "o"));
    EXPECT_EQ(0u, destination.setTexts.count("o"));
}

TEST(CopyBundleValue, KeepsTheTypeAndRefusesWhatItCannotRead) {
    Base::CSmartPtr<IASBundle> source = NewBundle();
    Base::CSmartPtr<IASBundle> destination = NewBundle();
    // NewBundle hides a failed creation, so both pointers are tested before they are used.
    ASSERT_TRUE(source && destination);
    source->SetInt32("i", -5);
    // 1 << 40 does not fit in 32 bits, so a copy that went through an int32 would lose it.
    source->SetInt64("l", 1LL << 40);
    source->SetString("s", "text");
    source->SetWString("w", L"宽");
    const unsigned char bytes[] = {9, 8, 7};
    source->SetBinary("b", bytes, 3);
    for (const char* key : {"i", "l", "s", "w", "b"}) {
        EXPECT_EQ(S_OK, CGetFileInfo::CopyBundleValue(source.Get(), key, destination.Get(), nullptr)) << key;
        // The two start with different values, so if neither bundle reports a type the comparison
        // fails instead of passing by chance.
        int64_t from = -1, to = -2;
        source->GetValueType(key, &from);
        destination->GetValueType(key, &to);
        EXPECT_EQ(from, to) << key;
    }
    int32_t i = 0;
    int64_t l = 0;
    destination->GetInt32("i", &i);
    destination->GetInt64("l", &l);
    EXPECT_EQ(-5, i);
    EXPECT_EQ(1LL << 40, l);
    EXPECT_EQ(L"宽", WText(destination.Get(), "w"));
    unsigned char back[3] = {};
    // Passed in as the buffer's capacity, which here matches the three bytes stored.
    uint32_t size = 3;
    ASSERT_EQ(S_OK, destination->GetBinary("b", back, &size));
    EXPECT_EQ(0, std::memcmp(bytes, back, 3));

    // The source's own error comes back for a key it does not have, and the destination is left
    // without the new key.
    EXPECT_EQ(E_PROP_NOTFOUND, CGetFileInfo::CopyBundleValue(source.Get(), "none", destination.Get(), "n"));
    EXPECT_FALSE(Has(destination.Get(), "n"));
    // The source, its key and the destination are required. Only the destination key may be null,
    // as the loop above uses it.
    EXPECT_EQ(E_INVALIDARG, CGetFileInfo::CopyBundleValue(nullptr, "i", destination.Get(), "x"));
    EXPECT_EQ(E_INVALIDARG, CGetFileInfo::CopyBundleValue(source.Get(), nullptr, destination.Get(), "x"));
    EXPECT_EQ(E_INVALIDARG, CGetFileInfo::CopyBundleValue(source.Get(), "i", nullptr, "x"));
}

}  // namespace
