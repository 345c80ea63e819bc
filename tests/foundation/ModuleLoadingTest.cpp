// Finding the SDK root, the library registry and module object creation.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>

#include "foundation/ModuleLoader.h"
#include "support/TestSupport.h"

namespace fs = boost::filesystem;

namespace {

std::string Probe() { return ZVTEST_MODULE_PROBE; }

// An empty directory is enough: the variable is taken as it is, for the root and for the library
// directory, without any module files in it.
TEST(SdkRoot, FromEnvironment) {
    zvtest::TempDir dir;
    auto r = zvtest::RunCommand("ZOR_SDKROOTPATH='" + dir.Path() + "' " + Probe() + " root");
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("root=" + dir.Path() + "\n")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("libdir=" + dir.Path() + "\n")) << r.output;
}

// The variable is removed for the child, so the root has to come from where the program lies. The
// copy in opt/x/bin shows that it is that directory itself and not one of its parents.
TEST(SdkRoot, FromTheExecutablesDirectory) {
    zvtest::TempDir dir;
    const std::string bin = dir.Path() + "/opt/x/bin";
    fs::create_directories(bin);
    fs::copy_file(Probe(), bin + "/prog");
    auto r = zvtest::RunCommand("env -u ZOR_SDKROOTPATH " + bin + "/prog root");
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("root=" + bin + "\n")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("libdir=" + bin + "\n")) << r.output;
}

// 80004002 is E_NOINTERFACE. The last case has the module's library and its entry in modules.ini,
// yet without libzorbase.so under the root the module is not found.
TEST(SdkRoot, ModulesAreFoundUnderTheRoot) {
    struct Case {
        const char* what;
        bool withZorbase;
        const char* expected;
    } cases[] = {
        {"configured module", true, "valid=1 hr=00000000"},
        {"unknown module id", true, "valid=0 hr=80004002"},
        {"root without libzorbase.so", false, "valid=0 hr=80004002"},
    };
    for (const Case& c : cases) {
        zvtest::TempDir root;
        fs::copy_file(zvtest::SdkDir() + "/libcorvex.so", root.Path() + "/libcorvex.so");
        if (c.withZorbase) fs::copy_file(zvtest::SdkDir() + "/libzorbase.so", root.Path() + "/libzorbase.so");
        zvtest::WriteFile(root.Path() + "/modules.ini", "module.test = libcorvex.so\n");
        // The case is recognised by its text, so a change to "unknown module id" in the table has
        // to be made here as well; otherwise it would ask for module.test and get valid=1.
        const std::string id = std::string(c.what) == "unknown module id" ? "module.nothere" : "module.test";
        auto r = zvtest::RunCommand("ZOR_SDKROOTPATH='" + root.Path() + "' " + Probe() + " creator " + id);
        // The probe exits with 0 for an invalid creator too; the outcome is in its output.
        EXPECT_EQ(0, r.exitCode) << c.what << ": " << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.expected)) << c.what << ": " << r.output;
    }
}

TEST(ModuleObjectCreator, UnknownModuleIsInvalid) {
    CModuleObjectCreator creator(L"module.nothere");
    EXPECT_FALSE(creator.IsValid());
    // A marker that is never dereferenced. Finding it unchanged below shows that a failed Create
    // does not write to out, so callers have to set their pointer to null themselves.
    void* out = reinterpret_cast<void*>(0x77);
    EXPECT_EQ(E_INVALIDARG, creator.Create(&CLSID_CorvexObject, nullptr));
    EXPECT_EQ(E_NOINTERFACE, creator.Create(&CLSID_CorvexObject, &out));
    EXPECT_EQ(reinterpret_cast<void*>(0x77), out);
    Base::CSmartPtr<IUtils> utils = creator.CreateObject<IUtils>();
    EXPECT_FALSE(utils);
    Base::DestroyAllInstances();
}

// The count is of handles, not libraries: A once and B twice make 3. Closing goes B, B, A, but the
// dynamic linker unloads a library only with its last handle, so B appears once in the journal.
TEST(LibraryRegistry, ClosesNewestFirst) {
    zvtest::TempDir dir;
    const std::string journal = dir.Path() + "/journal";
    setenv("ZVTEST_ORDER_JOURNAL", journal.c_str(), 1);
    // Libraries left open by earlier tests would raise the count of 3.
    Base::CloseAllLibraries();
    ASSERT_NE(nullptr, Base::OpenLibrary(ZVTEST_ORDER_LIB_A));
    ASSERT_NE(nullptr, Base::OpenLibrary(ZVTEST_ORDER_LIB_B));
    ASSERT_NE(nullptr, Base::OpenLibrary(ZVTEST_ORDER_LIB_B));  // a second handle
    EXPECT_EQ(3u, Base::OpenLibraryCount());
    Base::CloseAllLibraries();
    EXPECT_EQ(0u, Base::OpenLibraryCount());
    EXPECT_EQ("B A ", zvtest::ReadFile(journal));
    EXPECT_EQ(nullptr, Base::OpenLibrary("/nonexistent/libnothing.so"));
    EXPECT_EQ(0u, Base::OpenLibraryCount());
    unsetenv("ZVTEST_ORDER_JOURNAL");
}

// dlerror keeps an error until it is read, so a lookup that trusts it without clearing it first
// can take an older failure for its own. The symbol that does exist must still be found after the
// failed open and the failed lookup.
TEST(LibrarySymbol, MissingSymbolIsNullEvenWithAStaleError) {
    void* handle = Base::OpenLibrary((zvtest::SdkDir() + "/libcorvex.so").c_str());
    ASSERT_NE(nullptr, handle);
    dlopen("/nonexistent/libstale.so", RTLD_NOW);  // leaves an error pending
    EXPECT_EQ(nullptr, Base::GetLibrarySymbol(handle, "NoSuchSymbol"));
    PFN_CreateZORObject create = nullptr;
    EXPECT_TRUE(Base::GetLibrarySymbol(handle, "CreateZORObject", &create));
    EXPECT_NE(nullptr, create);
    Base::CloseAllLibraries();
}

TEST(PathExists, Cases) {
    zvtest::TempDir dir;
    // Widens byte by byte, which is right for ASCII paths only.
    const std::wstring wdir(dir.Path().begin(), dir.Path().end());
    EXPECT_TRUE(PathExists(wdir.c_str()));
    EXPECT_FALSE(PathExists((wdir + L"/missing").c_str()));
    EXPECT_FALSE(PathExists(nullptr));
    EXPECT_FALSE(PathExists(L""));
}

TEST(SafeLoader, MakesOnlyTheMissingObjectsAndHandsOutReferences) {
    Base::DestroyAllInstances();
    Base::CSafeLoaderInstance* loader = Base::CSafeLoaderInstance::Instance();
    auto control = zvtest::SdkControl<long (*)(const char*, long)>("libzorbase.so", "zvsdk_zorbase_control");
    ASSERT_NE(nullptr, control);
    Base::CSmartPtr<IModuleLoader> first = loader->GetModuleLoader();
    ASSERT_TRUE(first);
    // Set to zero after the first fetch, so that "created" counts only what the second
    // GetModuleLoader makes.
    control("reset", 0);
    Base::CSmartPtr<IModuleLoader> second = loader->GetModuleLoader();
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(0, control("created", 0)) << "nothing is made again once all objects exist";
    first->AddRef();
    EXPECT_EQ(3u, first->Release()) << "the holder and both copies own a reference";
    // Both references have to go before the libraries are closed, since a Release after that would
    // call code that is no longer loaded.
    first = nullptr;
    second = nullptr;
    Base::DestroyAllInstances();
    Base::CloseAllLibraries();
}

}  // namespace
