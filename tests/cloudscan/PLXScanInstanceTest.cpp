// The cloud scan instance in this process: the query bundle it builds for an
// item, key by key with its value, and the stream facts that callers off the
// scan road collect through it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloudscan/PLXScanInstance.h"
#include "cloudscan/PLXScanner.h"
#include "host/kit/HostBundle.h"
#include "host/kit/HostConfig.h"
#include "host/kit/HostFileContent.h"
#include "host/kit/HostScanItem.h"
#include "scandata/MemoryStream2.h"
#include "scandata/ZvStream.h"

namespace {

// Every key of a bundle with its type and value: "i32:1", "i64:5",
// "s:text", "w:text" (as UTF-8 of its ASCII), "b:<hex>".
class CKeyRecorder : public IASBundleVisitor {
public:
    std::map<std::string, std::string> values;

    void Unused0() override {}
    void Unused1() override {}
    void OnInt32(const char* key, int32_t value) override { values[key] = "i32:" + std::to_string(value); }
    void OnInt64(const char* key, int64_t value) override { values[key] = "i64:" + std::to_string(value); }
    void OnString(const char* key, const char* text) override { values[key] = std::string("s:") + text; }
    void OnWString(const char* key, const wchar_t* text) override {
        std::string narrow;
        for (const wchar_t* p = text; *p != 0; ++p) narrow += static_cast<char>(*p);
        values[key] = "w:" + narrow;
    }
    void OnBinary(const char* key, const void* data, uint32_t size) override {
        static const char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (uint32_t i = 0; i < size; ++i) {
            const uint8_t byte = static_cast<const uint8_t*>(data)[i];
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 15];
        }
        values[key] = "b:" + hex;
    }
};

const char kMd5[] = "00112233445566778899aabbccddeeff";
const char kSha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

std::string ConfigXml(bool forceCloudRule) {
    std::string xml =
        "<cloud>"
        "<param name=\"engpath\" value=\".\"/>"
        "<param name=\"product\" value=\"zvtest\"/>"
        "<param name=\"localrulefile\" value=\"localrule.dat\"/>"
        "<transformkey><key src=\"file_md5\" dec=\"md5\" using=\"file\"/></transformkey>";
    if (forceCloudRule) xml += "<cloudrule force=\"1\"><ext key=\"client\" type=\"string\" value=\"zvtest\"/></cloudrule>";
    return xml + "</cloud>";
}

// Two scanners of this process: one plain, one that forces every item to the
// rule query and has a scan mode.
class QueryBundle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_plain = MakeScanner(false);
        s_forced = MakeScanner(true);
    }
    static void TearDownTestSuite() {
        for (CPLXScanner** scanner : {&s_plain, &s_forced}) {
            if (*scanner == nullptr) continue;
            (*scanner)->Uninitialize();
            (*scanner)->Release();
            *scanner = nullptr;
        }
    }
    void SetUp() override { ASSERT_TRUE(s_plain != nullptr && s_forced != nullptr); }

    static CPLXScanner* MakeScanner(bool forced) {
        ISmartUnknown* unknown = nullptr;
        if (CPLXScanner::CreateInstance(&unknown) != S_OK) return nullptr;
        auto* scanner = static_cast<CPLXScanner*>(static_cast<IZvScanner*>(unknown));
        if (forced) {
            EXPECT_EQ(S_OK, scanner->SetOption(L"scanner_opt_cqscanmode",
                                               const_cast<wchar_t*>(L"scanner_opt_cqfastscan")));
        }
        Base::CSmartPtr<IConfigNode> config = hostkit::LoadXmlConfigText(ConfigXml(forced));
        EXPECT_EQ(S_OK, scanner->Initialize(config.Get()));
        return scanner;
    }

    static inline CPLXScanner* s_plain = nullptr;
    static inline CPLXScanner* s_forced = nullptr;
};

struct Facts {
    const wchar_t* path = L"/samples/a.exe";
    int32_t isPe = 1;
    int32_t isX64Pe = 1;
    int32_t fileType = 7;
    int64_t fileSize = 5000000000;
    const wchar_t* subPath = L"";
    int32_t isPackExtract = 0;
    const wchar_t* contentType = L"";  // base "ScanContentType"
    bool hasFacts = true;              // false: only the digests
};

constexpr int32_t kAbsent = -312321;  // what the readers answer for a value that is not there

Base::CSmartPtr<hostkit::CHostScanItem> MakeItem(const Facts& facts) {
    Base::CSmartPtr<hostkit::CHostScanItem> item = hostkit::CHostScanItem::Create();
    IASBundle* file = item->FileInfo();
    file->SetWString("file_md5", std::wstring(kMd5, kMd5 + sizeof(kMd5) - 1).c_str());
    file->SetWString("file_sha1", std::wstring(kSha1, kSha1 + sizeof(kSha1) - 1).c_str());
    if (facts.hasFacts) {
        file->SetWString("file_path", facts.path);
        file->SetInt32("file_is_pe", facts.isPe);
        file->SetInt32("file_is_x64_pe", facts.isX64Pe);
        file->SetInt32("file_type", facts.fileType);
        file->SetInt64("file_size", facts.fileSize);
        file->SetWString("file_subpath", facts.subPath);
        file->SetInt32("file_ispackextract", facts.isPackExtract);
    }
    if (*facts.contentType != 0) item->BaseInfo()->SetWString("ScanContentType", facts.contentType);
    return item;
}

TEST_F(QueryBundle, KeysAndValuesOfEachItem) {
    const std::string md5 = std::string("b:") + kMd5;
    const std::string sha1 = std::string("b:") + kSha1;
    const std::map<std::string, std::string> everyFact = {
        {"CS.MD5", md5},          {"CS.SHA1", sha1},          {"CS.PATH", "w:/samples/a.exe"},
        {"CS.IS_PE", "i32:1"},    {"CS.IS_X64_PE", "i32:1"},  {"CS.FILE_TYPE", "i32:7"},
        {"CS.FILE_SIZE", "i64:5000000000"}, {"CS.ALLOW_UPLOAD", "i32:1"}};
    auto with = [](std::map<std::string, std::string> keys, std::map<std::string, std::string> changes) {
        for (const auto& change : changes) {
            if (change.second.empty()) {
                keys.erase(change.first);
            } else {
                keys[change.first] = change.second;
            }
        }
        return keys;
    };
    const std::map<std::string, std::string> reduced = {{"CS.MD5", md5}, {"CS.SHA1", sha1}, {"CS.IS_PE", "i32:1"}};
    struct Case {
        const char* name;
        bool forced;
        Facts facts;
        std::map<std::string, std::string> keys;
        bool toRuleQuery;
    };
    Facts onlyDigests;
    onlyDigests.hasFacts = false;
    Facts notPeNothingElse;
    notPeNothingElse.path = L"";
    notPeNothingElse.isPe = 0;
    notPeNothingElse.isX64Pe = kAbsent;
    notPeNothingElse.fileType = kAbsent;
    notPeNothingElse.fileSize = kAbsent;
    Facts member;
    member.subPath = L"inner/b.exe";
    member.isPackExtract = 1;
    Facts subPathOnly = member;
    subPathOnly.isPackExtract = 0;
    Facts extractFlagOnly;
    extractFlagOnly.isPackExtract = 1;
    Facts contentMd5;
    contentMd5.contentType = L"ContentMD5";
    Facts otherContent;
    otherContent.contentType = L"contentmd5";
    const std::vector<Case> cases = {
        {"every fact", false, Facts{}, everyFact, false},
        {"only the digests", false, onlyDigests, {{"CS.MD5", md5}, {"CS.SHA1", sha1}, {"CS.ALLOW_UPLOAD", "i32:1"}},
         false},
        {"empty path, not PE, the rest at the readers' absent value", false, notPeNothingElse,
         {{"CS.MD5", md5}, {"CS.SHA1", sha1}, {"CS.IS_PE", "i32:0"}, {"CS.ALLOW_UPLOAD", "i32:1"}}, false},
        {"a member extracted from a package", false, member, with(everyFact, {{"CS.ALLOW_UPLOAD", "i32:0"}}), false},
        {"a sub path without the extract flag", false, subPathOnly, everyFact, false},
        {"the extract flag without a sub path", false, extractFlagOnly, everyFact, false},
        {"a content digest item", false, contentMd5, reduced, false},
        {"the content type compares case-sensitively", false, otherContent, everyFact, false},
        {"forced rule query with a scan mode", true, Facts{},
         with(everyFact, {{"CS.QUERY_FLAG", "i32:8"}, {"CS.UP_ROW_EXT", "s:{\"client\":\"zvtest\"}"}}), true},
        {"a content digest item stays a hash query", true, contentMd5, reduced, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPLXScanner* owner = c.forced ? s_forced : s_plain;
        Base::CSmartPtr<IZvScanInstance> instance = CPLXScanner::CreateScanInstance(owner);
        ASSERT_TRUE(instance);
        Base::CSmartPtr<hostkit::CHostScanItem> item = MakeItem(c.facts);
        Base::CSmartPtr<IASBundle> query;
        bool toRuleQuery = !c.toRuleQuery;
        ASSERT_EQ(S_OK, static_cast<CPLXScanInstance*>(instance.Get())->BuildQueryBundle(item.Get(), query,
                                                                                         toRuleQuery));
        ASSERT_TRUE(query);
        CKeyRecorder recorder;
        query->Enumerate(&recorder);
        EXPECT_EQ(c.keys, recorder.values);
        EXPECT_EQ(c.toRuleQuery, toRuleQuery);
    }
}

Base::CSmartPtr<IASBundle> NewBundle() {
    Base::CSmartPtr<IASBundle> bundle;
    EXPECT_EQ(S_OK, hostkit::CreateHostBundle(&bundle));
    return bundle;
}

// The facts of a stream content reach FillFileInfoFromStream as an IStream;
// it reads none yet, so nothing is written into the bundle.
TEST(StreamContentInfo, AnswersForEachContentAndWritesNothing) {
    auto* stream = new CMemoryStream2();  // one reference, ours
    std::shared_ptr<uint8_t[]> bytes(new uint8_t[4]());
    stream->SetBuffer(bytes, 4);
    {
        struct Case {
            const char* name;
            Base::CSmartPtr<IZvFileContent> content;  // null: the item has none (GetContent fails)
            bool withBundle;
            HRESULT expected;
        };
        const std::vector<Case> cases = {
            {"a stream", hostkit::CHostFileContent::FromStream(stream), true, E_ZV_FAIL},
            {"a stream without a bundle to fill", hostkit::CHostFileContent::FromStream(stream), false, E_INVALIDARG},
            {"a stream content without its stream", hostkit::CHostFileContent::FromStream(nullptr), true, E_INVALIDARG},
            {"a path", hostkit::CHostFileContent::FromPath(L"/samples/a.exe"), true, E_ZV_FAIL},
            {"a memory buffer", hostkit::CHostFileContent::FromMemory({1, 2, 3}), true, E_ZV_FAIL},
            {"no content", nullptr, true, E_NOINTERFACE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Base::CSmartPtr<hostkit::CHostScanItem> item = hostkit::CHostScanItem::Create();
            if (c.content) item->SetTarget(c.content.Get());
            Base::CSmartPtr<IASBundle> bundle = NewBundle();
            EXPECT_EQ(c.expected, CollectStreamContentInfo(nullptr, item.Get(), c.withBundle ? bundle.Get() : nullptr));
            int count = -1;
            EXPECT_EQ(S_OK, bundle->GetCount(&count));
            EXPECT_EQ(0, count);
        }
    }
    EXPECT_EQ(2u, stream->AddRef()) << "the collection let go of every reference it took";
    stream->Release();
    EXPECT_EQ(E_INVALIDARG, CollectStreamContentInfo(nullptr, nullptr, nullptr));

    CZvStream adapter(stream);
    Base::CSmartPtr<IASBundle> bundle = NewBundle();
    EXPECT_EQ(E_ZV_FAIL, FillFileInfoFromStream(&adapter, bundle.Get()));
    EXPECT_EQ(E_INVALIDARG, FillFileInfoFromStream(nullptr, bundle.Get()));
    EXPECT_EQ(E_INVALIDARG, FillFileInfoFromStream(&adapter, nullptr));

    EXPECT_EQ(1u, stream->Release()) << "the adapter's reference is the last";
}

}  // namespace
