// The file-type and extension filter: its operations from include/FileTypeJudge.h.
#include <gtest/gtest.h>

#include "FileTypeJudge.h"
#include "YakSupport.h"

namespace {

// Fills the three maps of an entry with the given keys, each set to true. Extensions go in exactly
// as written, so a test decides the letter case that the filter has to compare.
std::unique_ptr<FileTypeJudgeEntry> Entry(std::initializer_list<int> types,
                                          std::initializer_list<const wchar_t*> include,
                                          std::initializer_list<const wchar_t*> exclude) {
    auto entry = std::make_unique<FileTypeJudgeEntry>();
    for (int t : types) entry->types[t] = true;
    for (const wchar_t* e : include) entry->includedExtensions[e] = true;
    for (const wchar_t* e : exclude) entry->excludedExtensions[e] = true;
    return entry;
}

class FileTypeFilter : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(judge.Load()); }
    FileTypeJudge judge;
};

TEST_F(FileTypeFilter, FirstMatchingEntryInIdOrder) {
    // For type 4 and a.zip, entry 1 lists the type but excludes the extension, so the answer falls
    // to entry 2. With a.rar, entry 1 matches by type alone. An id of 0 means that no entry
    // matched.
    judge.Add(2, Entry({}, {L"zip"}, {}));
    judge.Add(1, Entry({4}, {}, {L"zip"}));
    EXPECT_TRUE(judge.Load());
    struct Case {
        int type;
        const wchar_t* path;
        int id;
    } cases[] = {
        {4, L"/d/a.zip", 2}, {4, L"/d/a.rar", 1}, {7, L"/d/a.zip", 2},
        {7, L"/d/a.rar", 0}, {7, L"/d/A.ZIP", 2},  // the extension is folded to lower case
        {4, L"/d/noext", 1}, {7, L"/d/noext", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.id, judge.Match(c.type, c.path)) << c.type << " " << c.path[3];
    // A null path gives 0 even for type 4, while a path without an extension can still match entry
    // 1 by its type.
    EXPECT_EQ(0, judge.Match(4, nullptr));
}

TEST_F(FileTypeFilter, ListsMatchOnlyInLowerCase) {
    // Match folds the path's extension but compares the stored keys as they are, so a key with
    // capitals equals nothing that a path can yield.
    judge.Add(1, Entry({}, {L"ZIP"}, {}));
    EXPECT_EQ(0, judge.Match(7, L"/d/a.ZIP"));
    judge.Add(2, Entry({}, {L"zip"}, {}));
    EXPECT_EQ(2, judge.Match(7, L"/d/a.ZIP"));
}

TEST_F(FileTypeFilter, EmptyFilterAndClear) {
    EXPECT_EQ(0, judge.Match(4, L"/d/a.zip"));
    judge.Add(3, Entry({4}, {}, {}));
    EXPECT_EQ(3, judge.Match(4, L"/d/a.zip"));
    judge.Clear();
    EXPECT_EQ(0u, judge.Size());
    EXPECT_EQ(0, judge.Match(4, L"/d/a.zip"));
}

TEST_F(FileTypeFilter, LoadWithAnAbsentEntryEmptiesTheFilter) {
    judge.Add(1, Entry({4}, {}, {}));
    // One absent entry spoils the whole set: Load fails and also drops the good entry 1. The
    // emptied filter then loads again.
    judge.Add(2, nullptr);
    EXPECT_FALSE(judge.IsLoaded());
    EXPECT_FALSE(judge.Load());
    EXPECT_EQ(0u, judge.Size());
    EXPECT_EQ(0, judge.Match(4, L"/d/a.zip"));
    EXPECT_TRUE(judge.Load());
}

TEST(FileTypeJudgeEntryParse, FromConfigurationNodes) {
    auto root = yaktest::Config(
        "<filter><entry value=\"4,,7, 9,x\" extinclude=\"zip,,RAR\" extexclude=\"exe\"/><entry/></filter>");
    ASSERT_TRUE(root);
    Base::CSmartPtr<IConfigNodeList> list;
    ASSERT_EQ(S_OK, root->GetChildList(L"entry", &list));
    Base::CSmartPtr<IConfigNode> first;
    Base::CSmartPtr<IConfigNode> second;
    ASSERT_EQ(S_OK, list->GetItem(0, &first));
    ASSERT_EQ(S_OK, list->GetItem(1, &second));

    auto entry = ParseFileTypeJudgeEntry(first.Get());
    ASSERT_TRUE(entry);
    EXPECT_EQ((std::map<int, bool>{{4, true}, {7, true}, {9, true}}), entry->types);  // " 9" reads as 9, "x" skipped
    EXPECT_EQ((std::map<std::wstring, bool>{{L"RAR", true}, {L"zip", true}}), entry->includedExtensions);
    EXPECT_EQ((std::map<std::wstring, bool>{{L"exe", true}}), entry->excludedExtensions);
    EXPECT_TRUE(entry->Matches(4, L"zip"));
    EXPECT_FALSE(entry->Matches(4, L"exe"));
    // Type 1 is not listed, so the included extension alone makes the match. Matches compares
    // letter case exactly; the folding is done by the judge.
    EXPECT_TRUE(entry->Matches(1, L"RAR"));
    EXPECT_FALSE(entry->Matches(1, L"rar"));
    entry->Clear();
    EXPECT_TRUE(entry->types.empty() && entry->includedExtensions.empty() && entry->excludedExtensions.empty());

    // An element without attributes still yields an entry, with nothing in it; a null node yields
    // none.
    auto empty = ParseFileTypeJudgeEntry(second.Get());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->types.empty());
    EXPECT_EQ(nullptr, ParseFileTypeJudgeEntry(nullptr));
}

}  // namespace
