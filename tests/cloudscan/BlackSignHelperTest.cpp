// CBlackSignHelper: loading both list files, the lookups, the cipher key
// setting, the loader thread and its teardown.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "BlackSignHarness.h"
#include "cloudscan/BlackSignHelper.h"
#include "foundation/SingleInstance.h"
#include "foundation/ZvText.h"

namespace {

using bstest::BlackSignTest;
using bstest::CountLog;

// Checks the black-signature helper from outside: tests write a local and an enciphered console
// list under a fresh scan/ directory, load them, then look at lookup answers, loader-thread state
// and journal line counts. The fixture's knobs refuse classes, delay the file loader or withhold
// the module directory, so failure paths and thread overlaps can be reproduced. Knobs and the
// cipher key must be set before Load, since the load reads them. The SdkBaseModule tests at the
// end use no fixture; one compares two builds of the cipher and the other reruns this binary as a
// child process on the SDK's own root.
const std::string kDigest = "0123456789ABCDEF0123456789ABCDEF01234567";

// Adds one writer for the pair of lists, so tests share the same names and their expected counts
// agree.
class Helper : public BlackSignTest {
   protected:
    // "Both Ltd" is in both files to show which list wins, and the other two names each prove one
    // list. The certificate entry goes into both so that its absence from the console result can
    // be seen. Only the console list is enciphered, and the default key here has to equal the
    // helper's own default, or tests that set no key would read noise.
    void WriteBothLists(const std::string& key = "pel_wu") {
        bstest::WriteList(ScanDir() + "bsgn.dat", {"1,Both Ltd", "1,Local Only", bsgn::CertEntry(kDigest)});
        bstest::WriteList(ScanDir() + "bsgn_ent2.dat", {"1,Both Ltd", "1,Console Only", bsgn::CertEntry(kDigest)}, key);
    }
};

TEST_F(Helper, SignerPrecedenceAndCase) {
    WriteBothLists();
    CBlackSignHelper helper;
    EXPECT_EQ(1, helper.Load(false));
    EXPECT_TRUE(helper.IsLoaded());
    struct Row {
        const wchar_t* name;
        bool found;
        bool fromConsole;
    };
    // "local only" differs from a listed name only in case, so its row pins signer names as
    // case-sensitive, unlike certificate digests.
    for (const Row& row :
         {Row{L"Both Ltd", true, true}, Row{L"Console Only", true, true}, Row{L"Local Only", true, false},
          Row{L"local only", false, false}, Row{L"Nobody", false, false}}) {
        SCOPED_TRACE(WideToUtf8(row.name));
        // Starts as the opposite of the expected answer, so a hit that forgets to write the flag
        // fails. "Both Ltd" starts false and must turn true; "Nobody" starts true and must stay
        // true.
        bool fromConsole = !row.fromConsole;  // left alone when not found
        const bool before = fromConsole;
        EXPECT_EQ(row.found, helper.IsBlackSigner(row.name, &fromConsole));
        EXPECT_EQ(row.found ? row.fromConsole : before, fromConsole);
    }
    // The origin flag is optional: a null pointer must still give the plain answer.
    EXPECT_TRUE(helper.IsBlackSigner(L"Local Only", nullptr));
    // The certificate entry of the console list is ignored; the local one counts.
    EXPECT_EQ(2u, helper.SignerList().Size());
    EXPECT_EQ(2u, helper.ConsoleSignerList().Size());
    EXPECT_EQ(1u, helper.CertificateList().Size());
}

TEST_F(Helper, CertificateDigestIsLowerCasedInPlace) {
    WriteBothLists();
    CBlackSignHelper helper;
    helper.Load(false);
    // A mutable copy is needed because the lookup rewrites its argument.
    std::wstring digest = Utf8ToWide(kDigest.c_str());
    EXPECT_TRUE(helper.IsBlackCertSha1(digest));
    EXPECT_EQ(L"0123456789abcdef0123456789abcdef01234567", digest);
    // A miss rewrites the argument too, so callers can't count on the original spelling
    // afterwards, whatever the answer.
    std::wstring other = L"FFFF";
    EXPECT_FALSE(helper.IsBlackCertSha1(other));
    EXPECT_EQ(L"ffff", other);
}

TEST_F(Helper, EmptyDigestAnswersFalseWithoutTouchingTheLists) {
    CBlackSignHelper helper;  // never loaded: a lookup would log its failed load
    std::wstring empty;
    EXPECT_FALSE(helper.IsBlackCertSha1(empty));
    // The empty digest must be answered before the list is asked, as asking an unloaded list sets
    // off a load attempt.
    EXPECT_FALSE(helper.CertificateList().IsLoaded());
    EXPECT_EQ(0u, CountLog("打开文件["));
}

TEST_F(Helper, CipherKeyComesFromTheSetting) {
    WriteBothLists("k3y-from-settings");
    {
        CBlackSignHelper helper;
        EXPECT_EQ("pel_wu", helper.GetCipherKey());
        // An empty key is refused and the key in force stays, which the next line confirms.
        EXPECT_FALSE(helper.SetCipherKey(""));
        EXPECT_EQ("pel_wu", helper.GetCipherKey());
        EXPECT_TRUE(helper.SetCipherKey("k3y-from-settings"));
        // Loads on the thread without a WaitLoad; the lookup below has to wait for it by itself.
        helper.Load(true);
        bool fromConsole = false;
        EXPECT_TRUE(helper.IsBlackSigner(L"Console Only", &fromConsole));
        EXPECT_TRUE(fromConsole);
    }
    CBlackSignHelper withDefault;  // the default key deciphers to noise
    withDefault.Load(false);
    EXPECT_FALSE(withDefault.IsBlackSigner(L"Console Only", nullptr));
    EXPECT_EQ(0u, withDefault.ConsoleSignerList().Size());
}

// The console list is deciphered with Init(256, key, key length, 0, 0, 256),
// the key being the setting's, "pel_wu" when none is set.
TEST_F(Helper, CipherGetsTheListArguments) {
    // The third field is the key's length in characters: 6 for "pel_wu", 17 for
    // "k3y-from-settings". It has to follow the setting and not stay at the default's length.
    const struct {
        const char* setting;  // nullptr: the default key
        const char* key;
        const char* init;
    } rows[] = {{nullptr, "pel_wu", "256,pel_wu,6,0,0,256"},
                {"k3y-from-settings", "k3y-from-settings", "256,k3y-from-settings,17,0,0,256"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.init);
        WriteBothLists(row.key);
        // Drops the Init calls of the row before, otherwise the second row would compare two
        // entries with one. The module directory survives a reset, so the lists just written are
        // still found.
        bstest::Control("reset");
        CBlackSignHelper helper;
        if (row.setting != nullptr) {
            ASSERT_TRUE(helper.SetCipherKey(row.setting));
        }
        helper.Load(false);
        bool fromConsole = false;
        EXPECT_TRUE(helper.IsBlackSigner(L"Console Only", &fromConsole));
        EXPECT_TRUE(fromConsole);
        // Comparing the whole vector also pins the number of calls: one Init per load, as the
        // local list is not enciphered.
        EXPECT_EQ(std::vector<std::string>{row.init}, bstest::CipherInits());
    }
}

TEST_F(Helper, MissingLocalListLeavesItsListsUnloaded) {
    bstest::WriteList(ScanDir() + "bsgn_ent2.dat", {"1,Console Only"}, "pel_wu");
    CBlackSignHelper helper;
    helper.Load(false);
    // IsLoaded tells that a load has run, not that every list was filled; the signer list itself
    // still answers false below.
    EXPECT_TRUE(helper.IsLoaded());
    const std::string local = ScanDir() + "bsgn.dat";
    EXPECT_EQ(2u, CountLog("打开文件[" + local + "] 失败"));
    EXPECT_FALSE(helper.SignerList().IsLoaded());
    EXPECT_TRUE(helper.IsBlackSigner(L"Console Only", nullptr));
    // Cleared so that the count below comes from the next lookup alone.
    bstest::ClearLog();
    EXPECT_FALSE(helper.IsBlackSigner(L"Local Only", nullptr));  // the signer list tries the empty path
    EXPECT_EQ(2u, CountLog("打开文件[] 失败"));
}

TEST_F(Helper, EmptyLocalListIsNotParsed) {
    // The file exists but has zero bytes, so opening works and taking its size is what fails. The
    // list then stays unloaded instead of counting as loaded with no entries.
    zvtest::WriteFile(ScanDir() + "bsgn.dat", "");
    CBlackSignHelper helper;
    helper.Load(false);
    EXPECT_EQ(1u, CountLog("文件大小获取失败["));
    EXPECT_FALSE(helper.SignerList().IsLoaded());
    EXPECT_EQ(0u, CountLog("BlackSign EndLoad"));  // only the console list's parse would log; it failed
}

TEST_F(Helper, ModuleDirectoryWithoutTrailingSlashGetsOne) {
    WriteBothLists();
    std::string dir = ModuleDir();
    // Turns "/x/" into "/x". Joined without a separator that would give "/xscan/bsgn.dat", so the
    // path checked below shows that the slash was put back.
    dir.pop_back();
    bstest::SetModuleDir(dir.c_str());
    CBlackSignHelper helper;
    helper.Load(false);
    EXPECT_TRUE(helper.IsBlackSigner(L"Local Only", nullptr));
    EXPECT_EQ(Utf8ToWide((ScanDir() + "bsgn.dat").c_str()), helper.SignerList().GetPath());
}

TEST_F(Helper, NullModuleDirectoryLoadsNothingAndIsRetried) {
    WriteBothLists();
    bstest::SetModuleDir(nullptr);
    CBlackSignHelper helper;
    // Asks for the threaded load, so WaitLoad has to cope with a load that gave up early.
    helper.Load(true);
    helper.WaitLoad();
    EXPECT_FALSE(helper.IsLoaded());
    EXPECT_FALSE(helper.HasLoaderThread());
    EXPECT_EQ(1u, CountLog("获取模块目录失败, 黑签名列表未加载"));
    // No file was read: the directory is settled before the loader is used.
    EXPECT_EQ(0, bstest::Control("plain_loads"));

    // A failed load must not be remembered as done, or this second Load would return without
    // reading anything.
    bstest::SetModuleDir(ModuleDir().c_str());
    helper.Load(false);
    EXPECT_TRUE(helper.IsLoaded());
    EXPECT_TRUE(helper.IsBlackSigner(L"Local Only", nullptr));
}

TEST_F(Helper, MissingBaseUtilityLoadsNothingSilently) {
    WriteBothLists();
    // Bit 2 of the mask refuses the base utility class, so the helper can't even ask for a module
    // directory.
    bstest::Control("missing", 2);
    CBlackSignHelper helper;
    helper.Load(true);
    // Asked without WaitLoad, so the failure has to be settled by the time Load returns. Unlike a
    // null directory, it writes no log line.
    EXPECT_FALSE(helper.HasLoaderThread());
    EXPECT_FALSE(helper.IsLoaded());
    EXPECT_EQ(0u, bstest::LogLines().size());
    bstest::Control("missing", 0);
    helper.Load(false);
    EXPECT_TRUE(helper.IsLoaded());
}

// --- the loader thread -------------------------------------------------------------

TEST_F(Helper, LoadTwiceStartsOneThreadAndOneLoad) {
    WriteBothLists();
    // Holds the first load open for 200 ms, so the next two calls arrive while it is still
    // running.
    bstest::Control("load_delay_ms", 200);
    CBlackSignHelper helper;
    EXPECT_EQ(1, helper.Load(true));
    EXPECT_TRUE(helper.HasLoaderThread());
    EXPECT_EQ(1, helper.Load(true));
    // A synchronous request during a threaded load must not start a second one; the counts at the
    // end would show it.
    EXPECT_EQ(1, helper.Load(false));
    helper.WaitLoad();
    EXPECT_FALSE(helper.HasLoaderThread());
    EXPECT_TRUE(helper.IsLoaded());
    // Once loaded, Load still answers 1 but starts no thread.
    EXPECT_EQ(1, helper.Load(true));
    EXPECT_FALSE(helper.HasLoaderThread());
    // One file loader call and one cipher transform are the cost of a single full load of both
    // lists.
    EXPECT_EQ(1, bstest::Control("plain_loads"));
    EXPECT_EQ(1, bstest::CipherControl("transform_calls"));
}

TEST_F(Helper, LookupsDuringTheLoadWaitForIt) {
    WriteBothLists();
    bstest::Control("load_delay_ms", 300);
    CBlackSignHelper helper;
    helper.Load(true);
    // Several scan threads test and join the holder at once.
    std::vector<std::future<bool>> lookups;
    for (int i = 0; i < 6; ++i) {
        // Even tasks look up a signer and odd ones a certificate, so both entry points compete for
        // the same join. Each task has its own digest, because the lookup lower-cases it in place
        // and a shared string would be a data race.
        lookups.push_back(std::async(std::launch::async, [&helper, i] {
            std::wstring digest = Utf8ToWide(kDigest.c_str());
            return i % 2 == 0 ? helper.IsBlackSigner(L"Local Only", nullptr) : helper.IsBlackCertSha1(digest);
        }));
    }
    for (auto& lookup : lookups) EXPECT_TRUE(lookup.get());
    // No WaitLoad was called, so it was the lookups that joined the thread and let go of it.
    EXPECT_FALSE(helper.HasLoaderThread());
    EXPECT_EQ(1, bstest::Control("plain_loads"));
}

TEST_F(Helper, DestroyedWhileTheThreadStillRuns) {
    WriteBothLists();
    bstest::Control("load_delay_ms", 200);
    {
        CBlackSignHelper helper;
        helper.Load(true);
    }  // joins instead of terminating the process
    // The load was waited for and not abandoned, and the count lines below show that parsing
    // finished too.
    EXPECT_EQ(1, bstest::Control("plain_loads"));
    EXPECT_EQ(2u, CountLog("BlackSign EndLoad count: [2]"));  // signer and console lists
}

TEST_F(Helper, LastLibraryReleaseJoinsTheListThreadFirst) {
    WriteBothLists();
    // Peek only reports the singleton; GetInstance would create it and defeat the check.
    EXPECT_EQ(nullptr, Base::single_instance<CBlackSignHelper>::Peek());
    Base::LibraryAddRef();
    Base::LibraryRelease();  // the hook finds no helper and makes none
    EXPECT_EQ(nullptr, Base::single_instance<CBlackSignHelper>::Peek());

    bstest::Control("load_delay_ms", 300);
    // Takes the count from zero to one, so the release below is the last one and triggers the
    // teardown.
    Base::LibraryAddRef();
    CBlackSignHelper* helper = CBlackSignHelper::GetInstance();
    helper->Load(true);
    ASSERT_TRUE(helper->HasLoaderThread());
    // Destroys the helper, so the pointer above must not be used from here on; only Peek and the
    // journal are.
    Base::LibraryRelease();
    EXPECT_EQ(nullptr, Base::single_instance<CBlackSignHelper>::Peek());
    // The load ran to its end before the singletons went.
    EXPECT_EQ(2u, CountLog("BlackSign EndLoad count: [2]"));  // signer and console lists
    EXPECT_EQ(1u, CountLog("BlackHash EndLoad count: [1]"));
}

// --- the pre-teardown hook of the library lifetime -----------------------------------

struct Marker {};
int g_hookRuns = 0;
bool g_markerAliveInHook = false;
void CountingHook() {
    ++g_hookRuns;
    // Records whether singletons still exist at the time of the call, which a check after the
    // release could not tell.
    g_markerAliveInHook = Base::single_instance<Marker>::Peek() != nullptr;
}

TEST(PreTeardownHook, RunsOnceAtTheLastReleaseBeforeSingletonsGo) {
    EXPECT_FALSE(Base::AddPreTeardownHook(nullptr));
    EXPECT_TRUE(Base::AddPreTeardownHook(&CountingHook));
    // A repeated hook is accepted but not added again; kept twice, it would make the run count
    // below 2.
    EXPECT_TRUE(Base::AddPreTeardownHook(&CountingHook));  // kept once
    g_hookRuns = 0;
    Base::LibraryAddRef();
    // The second reference makes the first release an ordinary one, which must not run the hook.
    Base::LibraryAddRef();
    Base::single_instance<Marker>::Instance();
    Base::LibraryRelease();
    EXPECT_EQ(0, g_hookRuns);
    Base::LibraryRelease();
    EXPECT_EQ(1, g_hookRuns);
    EXPECT_TRUE(g_markerAliveInHook);
    EXPECT_EQ(nullptr, Base::single_instance<Marker>::Peek());
}

}  // namespace

// --- the sample lists of the SDK root and the tool that writes them ------------------

namespace {

TEST_F(Helper, SampleListsOfTheSdkRootLoad) {
    // Moves the module directory from the fresh one to the SDK root. No key is set, so the sample
    // console list has to be enciphered with the default key.
    bstest::SetModuleDir((zvtest::SdkDir() + "/").c_str());
    CBlackSignHelper helper;
    helper.Load(false);
    bool fromConsole = false;
    EXPECT_TRUE(helper.IsBlackSigner(L"ZV Sample Console Signer", &fromConsole));
    EXPECT_TRUE(fromConsole);
    EXPECT_TRUE(helper.IsBlackSigner(L"ZV Sample Risky Publisher", &fromConsole));
    EXPECT_FALSE(fromConsole);
    std::wstring digest = L"0123456789ABCDEF0123456789ABCDEF01234567";
    EXPECT_TRUE(helper.IsBlackCertSha1(digest));
    EXPECT_EQ(0u, CountLog("error str["));
}

TEST_F(Helper, ToolWritesPlainAndEncipheredLists) {
    const std::string tool = BSGNWRITE_PATH;
    const std::string plain = ScanDir() + "bsgn.dat";
    const std::string sealed = ScanDir() + "bsgn_ent2.dat";
    // Quoted for the shell, since paths and signer names can hold spaces. The last argument goes
    // in without wrapping, to give the parsers a line they must reject.
    auto r = zvtest::RunCommand(
        "'" + tool + "' --lf --trailing-eol '" + plain +
        "' 'signer=Tool Signer' cert=ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD 'line=not a list line'");
    ASSERT_EQ(0, r.exitCode) << r.output;
    r = zvtest::RunCommand("'" + tool + "' --key k3y '" + sealed + "' 'signer=Tool Console' entry=2,other");
    ASSERT_EQ(0, r.exitCode) << r.output;
    // The enciphered file is padded to whole 8-byte blocks.
    EXPECT_EQ(0u, zvtest::ReadFile(sealed).size() % 8);
    // Wrong arguments exit with 2. This call names the plain list written above, so it must also
    // leave that file as it was, or the signer lookup below would fail.
    EXPECT_EQ(2, zvtest::RunCommand("'" + tool + "' '" + plain + "' bogus=1").exitCode);
    EXPECT_EQ(2, zvtest::RunCommand("'" + tool + "' --key").exitCode);

    CBlackSignHelper helper;
    helper.SetCipherKey("k3y");
    helper.Load(false);
    bool fromConsole = false;
    EXPECT_TRUE(helper.IsBlackSigner(L"Tool Console", &fromConsole));
    EXPECT_TRUE(fromConsole);
    EXPECT_TRUE(helper.IsBlackSigner(L"Tool Signer", &fromConsole));
    EXPECT_FALSE(fromConsole);
    // Lower case, while the tool was given upper case: the two still have to match.
    std::wstring digest = L"abcdefabcdefabcdefabcdefabcdefabcdefabcd";
    EXPECT_TRUE(helper.IsBlackCertSha1(digest));
    // The unwrapped line and the empty line after the trailing break, twice
    // each (both parsers of the local list).
    EXPECT_EQ(2u, CountLog("error str[not a list line]"));
    EXPECT_EQ(2u, CountLog("error str[]"));
}

}  // namespace

// --- against the build's own SDK root and its base module ----------------------------

namespace {

// The tool's cipher and the base module's are one transform, so the lists it
// writes decipher in the product's SDK root.
TEST(SdkBaseModule, CipherMatchesTheToolsCipher) {
    using Transform = long (*)(uint32_t, const char*, uint32_t, const uint8_t*, uint8_t*, uint64_t);
    void* base = dlopen((zvtest::SdkDir() + "/modules/libbase.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, base);
    // Judging by the call below, the arguments are direction, key, key length, input, output and
    // byte count; direction 1 enciphers, while the list load uses 0 to decipher.
    auto transform = reinterpret_cast<Transform>(dlsym(base, "zvsdk_base_cipher"));
    ASSERT_NE(nullptr, transform);
    std::vector<uint8_t> plain = bsgn::ListFileBytes({bsgn::WrapLine("1,Same Transform")});
    // Both transforms work on whole blocks, so the text is padded before its size is taken for the
    // output buffer.
    bsgn::PadForCipher(&plain);
    const std::vector<uint8_t> ours = bstest::Encipher("pel_wu", plain);
    std::vector<uint8_t> theirs(plain.size());
    ASSERT_EQ(0, transform(1, "pel_wu", 6, plain.data(), theirs.data(), plain.size()));
    EXPECT_EQ(ours, theirs);
}

TEST(SdkBaseModule, SampleListsLoadThroughTheBaseModule) {
    // The root is fixed before any test runs, so it can't be switched here. The parent starts this
    // binary again with another root and only judges the result; the variable sends the child past
    // this branch and stops it from starting a child of its own.
    if (std::getenv("ZVBS_REAL_ROOT") == nullptr) {
        char self[4096] = {};
        // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        const zvtest::CommandResult r =
            zvtest::RunCommand("ZVBS_REAL_ROOT=1 ZOR_SDKROOTPATH='" + zvtest::SdkDir() + "' '" + self +
                               "' --gtest_filter=SdkBaseModule.SampleListsLoadThroughTheBaseModule");
        EXPECT_EQ(0, r.exitCode) << r.output;
        // A filter that matches nothing also exits with 0, so the passed count is checked as well.
        // Renaming this test means changing the filter too.
        EXPECT_NE(std::string::npos, r.output.find("[  PASSED  ] 1 test")) << r.output;
        return;
    }
    CBlackSignHelper helper;
    helper.Load(true);
    bool fromConsole = false;
    EXPECT_TRUE(helper.IsBlackSigner(L"ZV Sample Console Signer", &fromConsole));
    EXPECT_TRUE(fromConsole);
    EXPECT_TRUE(helper.IsBlackSigner(L"ZV Sample Adware Maker", &fromConsole));
    EXPECT_FALSE(fromConsole);
    std::wstring digest = L"0123456789abcdef0123456789abcdef01234567";
    EXPECT_TRUE(helper.IsBlackCertSha1(digest));
}

}  // namespace
