// The host kit: its file content kinds and its recording scan item.
#include <gtest/gtest.h>

#include "foundation/ModuleServices.h"
#include "host/kit/HostBundle.h"
#include "host/kit/HostConfig.h"
#include "host/kit/HostFileContent.h"
#include "host/kit/HostScanItem.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"
#include "scandata/MemoryStream2.h"
#include "support/TestSupport.h"

namespace {

using hostkit::CHostFileContent;
using hostkit::CHostScanItem;

// Checks the host kit's own pieces, which stand in for the host around the library. File contents
// are made from a path, from memory and from a stream, and asked for what they hold and what they
// do not. The scan item is driven through its interface and then compared with its own record of
// calls. The configuration tests load XML and read the same attributes by each route a node can
// offer.
TEST(HostFileContent, PathKind) {
    auto content = CHostFileContent::FromPath(L"\\\\?\\C:\\a");
    ASSERT_TRUE(content);
    EXPECT_EQ(ZV_CONTENT_PATH, content->GetKind());
    const wchar_t* text = nullptr;
    EXPECT_EQ(S_OK, content->GetFilePath(&text, 0));
    EXPECT_STREQ(L"C:\\a", text);
    EXPECT_EQ(S_OK, content->GetFilePath(&text, 1));
    EXPECT_STREQ(L"\\\\?\\C:\\a", text);
    // Starts as a non-null dummy, so the check below proves that a failed GetStream clears the
    // pointer.
    ITStream* stream = reinterpret_cast<ITStream*>(0x1);
    EXPECT_EQ(-1, content->GetStream(&stream));
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(E_INVALIDARG, content->GetFilePath(nullptr, 1));
    // Unlike GetStream, a refused QueryInterface must leave the out pointer as it was.
    void* sentinel = &text;
    EXPECT_EQ(E_NOINTERFACE, content->QueryInterface(&IID_IASBundle, &sentinel));
    EXPECT_EQ(static_cast<void*>(&text), sentinel);
}

TEST(HostFileContent, MemoryAndStreamKinds) {
    auto memory = CHostFileContent::FromMemory({1, 2, 3});
    ASSERT_TRUE(memory);
    EXPECT_EQ(ZV_CONTENT_MEMORY, memory->GetKind());
    void* data = nullptr;
    EXPECT_EQ(S_OK, memory->GetMemory(&data));
    EXPECT_EQ(3, memory->GetMemorySize());
    EXPECT_EQ(2, static_cast<uint8_t*>(data)[1]);

    auto* stream = new CMemoryStream2();
    auto content = CHostFileContent::FromStream(stream);
    // AddRef is used as a probe: it returns 3, and taking off the probe itself leaves 2, one for
    // the maker and one for the content. The Release after it removes the probe.
    EXPECT_EQ(2u, stream->AddRef() - 1);  // the content holds one
    stream->Release();
    EXPECT_EQ(ZV_CONTENT_STREAM, content->GetKind());
    ITStream* got = nullptr;
    EXPECT_EQ(S_OK, content->GetStream(&got));
    EXPECT_EQ(stream, got);
    // GetStream handed out a reference of its own; keeping it would spoil the count checked after
    // ClearStream.
    got->Release();
    EXPECT_EQ(0, content->GetMemorySize());
    EXPECT_EQ(S_OK, content->ClearStream());
    // Clearing drops the stream but not the kind, so callers must be ready for a stream content
    // whose GetStream fails.
    EXPECT_EQ(ZV_CONTENT_STREAM, content->GetKind());
    EXPECT_EQ(-1, content->GetStream(&got));
    EXPECT_EQ(1u, stream->AddRef() - 1);  // only the maker's reference is left
    stream->Release();
    // The maker's reference is the last one, so the stream must not be used after this.
    EXPECT_EQ(0u, stream->Release());
}

TEST(HostScanItem, RecordsCallsAndKeepsWhatItIsGiven) {
    auto item = CHostScanItem::ForFile(L"/tmp/x.bin");
    ASSERT_TRUE(item);
    item->SetScanTypeText(L"autoruns");
    item->SetItemId(42);

    wchar_t type[64] = {};
    // The length is the room for characters without the terminator, hence 63 for an array of 64.
    int length = 63;
    EXPECT_EQ(S_OK, item->GetScanType(type, &length));
    EXPECT_STREQ(L"autoruns", type);
    wchar_t tiny[4] = {L'x', L'x', L'x', L'x'};
    length = 3;
    // Text that does not fit is cut and still reported as S_OK: with room for 3, "autoruns"
    // becomes "aut" and the NUL takes the fourth element.
    EXPECT_EQ(S_OK, item->GetScanType(tiny, &length));
    EXPECT_STREQ(L"aut", tiny);
    EXPECT_EQ(42u, item->GetItemId());
    EXPECT_EQ(0, item->IsSkipped());

    // The base-info bundle is persistent and writable through the interface.
    {
        // The first pointer is released at the end of this scope, so the value read afterwards
        // must have been kept by the item.
        Base::CSmartPtr<IASBundle> base;
        ASSERT_EQ(S_OK, item->GetBaseInfo(&base));
        EXPECT_EQ(S_OK, base->SetInt32("CloudRuleItem", 1));
    }
    Base::CSmartPtr<IASBundle> again;
    ASSERT_EQ(S_OK, item->GetBaseInfo(&again));
    EXPECT_EQ(1, ReadBundleInt32(again.Get(), "CloudRuleItem", -1));
    Base::CSmartPtr<IASBundle> file;
    ASSERT_EQ(S_OK, item->GetFileInfo(&file));
    EXPECT_EQ(L"/tmp/x.bin", ReadBundleWString(file.Get(), "file_path", L""));

    // One bundle goes into four calls; comparing pointers later shows that the item keeps the
    // object itself and not a copy.
    Base::CSmartPtr<IASBundle> result;
    ASSERT_EQ(S_OK, CreateBundle(&result));
    result->SetWString("virus_name", L"Test.Virus");
    item->AddScanResult(7, result.Get());
    item->SetThreatResult(result.Get());
    item->SetLevelInfo(result.Get());
    item->AddSubStreamResult(result.Get());
    item->SetScanState(2);
    item->OnRuleQueryDone();
    // An unimplemented call is still recorded, so it appears in the expected list.
    EXPECT_EQ(E_NOTIMPL, item->Unused18());

    ASSERT_EQ(1u, item->ScanResults().size());
    EXPECT_EQ(7u, item->ScanResults()[0].scannerId);
    EXPECT_EQ(result.Get(), item->ScanResults()[0].bundle.Get());
    EXPECT_EQ(1u, item->ThreatResults().size());
    EXPECT_EQ(result.Get(), item->LevelInfo().Get());
    EXPECT_EQ(1u, item->SubStreamResults().size());
    EXPECT_EQ(2, item->ScanState());
    // Only interface calls are listed, in order and with repeats. The test's own setters, such as
    // SetItemId, and the accessors that read the records leave no entry.
    const std::vector<std::string> expected = {
        "GetScanType", "GetScanType", "GetItemId", "IsSkipped", "GetBaseInfo", "GetBaseInfo", "GetFileInfo",
        "AddScanResult", "SetThreatResult", "SetLevelInfo", "AddSubStreamResult", "SetScanState",
        "OnRuleQueryDone", "Unused18"};
    EXPECT_EQ(expected, item->Calls());
    EXPECT_EQ(2u, item->CallCount("GetBaseInfo"));

    auto repaired = CHostFileContent::FromPath(L"/tmp/repaired");
    // Comes after the list comparison, which therefore does not include it.
    item->SetContent(repaired.Get());
    EXPECT_EQ(repaired.Get(), item->RepairedContent().Get());
}

// The name attribute is not ASCII, so reading it also tests the conversion from UTF-8 to wide
// text; the two items give the child list something to index.
const char kConfigXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
  <param timeout="3000" name="云查杀"/>
  <seclevel>
    <item level="1"/>
    <item level="2"/>
  </seclevel>
</config>)";

// The same attributes whichever way a node offers them.
class XmlConfigAccess : public ::testing::TestWithParam<hostkit::AttributeAccess> {};

TEST_P(XmlConfigAccess, ReaderFindsAttributes) {
    std::string error;
    Base::CSmartPtr<IConfigNode> root = hostkit::LoadXmlConfigText(kConfigXml, GetParam(), &error);
    ASSERT_TRUE(root) << error;
    Base::CSmartPtr<IConfigNode> param = ConfigNode::GetChild(root.Get(), L"param");
    ASSERT_TRUE(param);
    CConfigAttributeReader reader(param);
    EXPECT_STREQ(L"3000", reader.GetAttribute(L"timeout"));
    // The escapes spell the same three characters as the name in the XML, independent of how the
    // compiler reads this source.
    EXPECT_STREQ(L"\u4e91\u67e5\u6740", reader.GetAttribute(L"name"));
    EXPECT_EQ(nullptr, reader.GetAttribute(L"missing"));

    Base::CSmartPtr<IConfigNode> seclevel = ConfigNode::GetChild(root.Get(), L"seclevel");
    Base::CSmartPtr<IConfigNodeList> items = ConfigNode::GetChildList(seclevel.Get(), L"item");
    ASSERT_EQ(2, ConfigNode::GetCount(items.Get()));
    // Indexes start at 0, so 1 is the second item, and 2 below is already past the end and gives
    // null.
    CConfigAttributeReader second(ConfigNode::GetItem(items.Get(), 1));
    EXPECT_STREQ(L"2", second.GetAttribute(L"level"));
    EXPECT_FALSE(ConfigNode::GetItem(items.Get(), 2));
    EXPECT_FALSE(ConfigNode::GetChild(root.Get(), L"absent"));
    EXPECT_FALSE(ConfigNode::GetChildList(root.Get(), L"absent"));
}

INSTANTIATE_TEST_SUITE_P(HostConfig, XmlConfigAccess,
                         ::testing::Values(hostkit::AttributeAccess::DirectAndElement, hostkit::AttributeAccess::ElementOnly,
                                           hostkit::AttributeAccess::DirectOnly),
                         [](const ::testing::TestParamInfo<hostkit::AttributeAccess>& info) {
                             // Turns the parameter into the test's name suffix; an access kind
                             // added later needs its own case, or it would share the name
                             // DirectOnly.
                             switch (info.param) {
                                 case hostkit::AttributeAccess::DirectAndElement: return std::string("DirectAndElement");
                                 case hostkit::AttributeAccess::ElementOnly: return std::string("ElementOnly");
                                 default: return std::string("DirectOnly");
                             }
                         });

TEST(HostConfig, BothWaysAnswerTheSameAttributes) {
    Base::CSmartPtr<IConfigNode> root = hostkit::LoadXmlConfigText(kConfigXml);
    ASSERT_TRUE(root);
    Base::CSmartPtr<IConfigNode> param = ConfigNode::GetChild(root.Get(), L"param");
    IConfigAttributes* direct = nullptr;
    ASSERT_EQ(S_OK, param->QueryInterface(&IID_IConfigAttributes, reinterpret_cast<void**>(&direct)));
    IConfigElement* element = nullptr;
    ASSERT_EQ(S_OK, param->QueryInterface(&IID_IConfigElement, reinterpret_cast<void**>(&element)));
    // The second route asks the element, not the node, for the attributes. Each QueryInterface
    // adds a reference, so the three raw pointers are released at the end.
    IConfigAttributes* viaElement = nullptr;
    ASSERT_EQ(S_OK, element->QueryInterface(&IID_IConfigAttributes, reinterpret_cast<void**>(&viaElement)));
    EXPECT_STREQ(direct->GetAttribute(L"timeout"), viaElement->GetAttribute(L"timeout"));
    viaElement->Release();
    element->Release();
    direct->Release();
}

TEST(HostConfig, MalformedOrMissingFile) {
    std::string error;
    // The param element is not closed, so parsing fails: the result is null and the error text is
    // filled.
    EXPECT_FALSE(hostkit::LoadXmlConfigText("<config><param></config>", hostkit::AttributeAccess::DirectAndElement, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(hostkit::LoadXmlConfigFile("/nonexistent/zv.xml"));
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.Path() + "/c.xml", kConfigXml);
    // The same loader succeeds on a real file, so the null result above comes from the absent
    // path.
    EXPECT_TRUE(hostkit::LoadXmlConfigFile(dir.Path() + "/c.xml"));
}

}  // namespace
