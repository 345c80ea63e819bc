// A host that builds the engine scanner's file-type filter from its own configuration with the
// filter's operations from include/FileTypeJudge.h, linking nothing of the library, and hands it to a
// scan instance made through CreateZORObject.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FileTypeJudge.h"
#include "ISiblingLibs.h"
#include "IZvScanner.h"
#include "host/kit/HostConfig.h"
#include "host/kit/HostScanItem.h"
#include "sdk/engine/FixtureWriter.h"
#include "support/TestSupport.h"

namespace {

// Category 1, packages: tars by type, and anything named .tar; a mail named .eml stays out.
const char kFilterConfig[] =
    "<filter><entry id=\"1\" value=\"4,,31, x\" extinclude=\"tar\" extexclude=\"eml\"/>"
    "<entry id=\"2\" extinclude=\"txt\"/></filter>";

// Gives a loaded filter or null: a configuration that does not parse, a missing entry list, an
// unreadable entry and a failed Load all end in null, so callers need a single check.
std::shared_ptr<FileTypeJudge> FilterFromConfig() {
    auto judge = std::make_shared<FileTypeJudge>();
    Base::CSmartPtr<IConfigNode> root = hostkit::LoadXmlConfigText(kFilterConfig);
    Base::CSmartPtr<IConfigNodeList> list;
    if (!root || FAILED(root->GetChildList(L"entry", &list)) || !list) return nullptr;
    int32_t count = 0;
    list->GetCount(&count);
    for (int32_t i = 0; i < count; ++i) {
        Base::CSmartPtr<IConfigNode> node;
        if (FAILED(list->GetItem(static_cast<uint32_t>(i), &node))) return nullptr;
        // The category is the entry's place in the list, counted from 1, and the id attribute is
        // not read here. In the first entry's list "4,,31, x" the empty and the non-numeric field
        // must not stop 4 and 31 from being taken.
        judge->Add(i + 1, ParseFileTypeJudgeEntry(node.Get()));
    }
    return judge->Load() ? judge : nullptr;
}

TEST(FileTypeJudgeHost, BuildsMatchesAndClearsWithTheHeaderAlone) {
    std::shared_ptr<FileTypeJudge> judge = FilterFromConfig();
    ASSERT_TRUE(judge);
    EXPECT_EQ(2u, judge->Size());
    struct Case {
        int type;
        const wchar_t* path;
        int category;
    } cases[] = {
        {4, L"/d/a.tar", 1},      {4, L"/d/a.bin", 1},  // the type claims it, whatever the extension
        {31, L"/d/m.eml", 0},     // an excluded extension keeps a listed type out
        {0, L"/d/x.TAR", 1},      // any type by an included extension, folded to lower case
        {0, L"/d/notes.txt", 2},  {0, L"/d.tar/noext", 0}, {0, nullptr, 0},
    };
    // In "/d.tar/noext" the dot belongs to the directory, so the file has no extension and gets 0,
    // the answer for no match.
    for (const Case& c : cases) EXPECT_EQ(c.category, judge->Match(c.type, c.path)) << c.type;
    // An entry without extension lists goes by type alone: 7 matches and 8 does not, with the same
    // "zip".
    FileTypeJudgeEntry entry;
    entry.types[7] = true;
    EXPECT_TRUE(entry.Matches(7, L"zip"));
    EXPECT_FALSE(entry.Matches(8, L"zip"));
    // Add takes the null entry without complaint; it is Load that refuses it and drops the two
    // good entries as well.
    judge->Add(3, nullptr);
    EXPECT_FALSE(judge->Load()) << "an absent entry empties the filter";
    EXPECT_EQ(0u, judge->Size());
    judge->Add(1, std::make_unique<FileTypeJudgeEntry>());
    judge->Clear();
    EXPECT_EQ(0, judge->Match(4, L"/d/a.tar"));
}

TEST(FileTypeJudgeHost, TheLibraryRecordsMembersOfWhatTheHostsFilterClaims) {
    // The handle is not closed here, so the library's code is still mapped when the smart pointer
    // lets go of the scanner at the end of the test.
    void* handle = dlopen((zvtest::SdkDir() + "/libzvscanengbase.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto create = reinterpret_cast<PFN_CreateZORObject>(dlsym(handle, "CreateZORObject"));
    ASSERT_NE(nullptr, create);
    Base::CSmartPtr<IZvScanner> scanner;
    ASSERT_EQ(S_OK, create(&CLSID_YAKScanner, reinterpret_cast<void**>(&scanner)));
    auto config = hostkit::LoadXmlConfigText("<engine/>");
    ASSERT_EQ(S_OK, scanner->Initialize(config.Get()));
    ASSERT_EQ(0, scanner->PreCreateInstances(1));
    IZvScanInstance* instance = nullptr;
    ASSERT_EQ(1, scanner->AcquireInstance(&instance));
    {
        std::shared_ptr<FileTypeJudge> judge = FilterFromConfig();
        ASSERT_TRUE(judge);
        // The option's value is the address of the shared_ptr itself, not of the filter it holds.
        ASSERT_EQ(S_OK, instance->SetOption(L"ZvSetFileTypeJudgePtr", &judge));
        ASSERT_EQ(S_OK, instance->SetOption(L"ZvSetPackageContinue", const_cast<wchar_t*>(L"1")));
        zvtest::TempDir dir;
        const std::string path = dir.Path() + "/pack.tar";
        zvtest::WriteFile(path, zvengine::WriteTar({{"a.bin", "ZV-TEST-DELETABLE-PAYLOAD", '0'}}));
        auto item = hostkit::CHostScanItem::ForFile(std::wstring(path.begin(), path.end()));
        // Without this mark the item is no package and its members are not recorded, whatever the
        // filter claims.
        item->FileInfo()->SetInt32("file_class_sdk", 1);
        IZvScanItem* raw = item.Get();
        EXPECT_EQ(2, instance->Scan(&raw, 1));
        int members = 0;
        for (const auto& result : item->ScanResults()) {
            // Reset for each result, so one that lacks the key is not counted with the value of
            // the one before.
            int32_t flag = 0;
            if (result.bundle->GetInt32("is_substream_virus", &flag) == S_OK && flag == 1) ++members;
        }
        EXPECT_EQ(1, members);
    }
    // The instance goes back to the scanner before its own reference is dropped, and both come
    // before Uninitialize.
    EXPECT_EQ(0, scanner->ReleaseInstance(instance));
    instance->Release();
    EXPECT_EQ(S_OK, scanner->Uninitialize());
}

}  // namespace
