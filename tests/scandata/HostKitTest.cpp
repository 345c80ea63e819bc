// The host kit: its file content kinds and its recording scan item.
#include <gtest/gtest.h>

#include "host/kit/HostBundle.h"
#include "host/kit/HostFileContent.h"
#include "host/kit/HostScanItem.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"
#include "scandata/MemoryStream2.h"

namespace {

using hostkit::CHostFileContent;
using hostkit::CHostScanItem;

TEST(HostFileContent, PathKind) {
    auto content = CHostFileContent::FromPath(L"\\\\?\\C:\\a");
    ASSERT_TRUE(content);
    EXPECT_EQ(ZV_CONTENT_PATH, content->GetKind());
    const wchar_t* text = nullptr;
    EXPECT_EQ(S_OK, content->GetFilePath(&text, 0));
    EXPECT_STREQ(L"C:\\a", text);
    EXPECT_EQ(S_OK, content->GetFilePath(&text, 1));
    EXPECT_STREQ(L"\\\\?\\C:\\a", text);
    ITStream* stream = reinterpret_cast<ITStream*>(0x1);
    EXPECT_EQ(-1, content->GetStream(&stream));
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(E_INVALIDARG, content->GetFilePath(nullptr, 1));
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
    EXPECT_EQ(2u, stream->AddRef() - 1);  // the content holds one
    stream->Release();
    EXPECT_EQ(ZV_CONTENT_STREAM, content->GetKind());
    ITStream* got = nullptr;
    EXPECT_EQ(S_OK, content->GetStream(&got));
    EXPECT_EQ(stream, got);
    got->Release();
    EXPECT_EQ(0, content->GetMemorySize());
    EXPECT_EQ(S_OK, content->ClearStream());
    EXPECT_EQ(ZV_CONTENT_STREAM, content->GetKind());
    EXPECT_EQ(-1, content->GetStream(&got));
    EXPECT_EQ(1u, stream->AddRef() - 1);  // only the maker's reference is left
    stream->Release();
    EXPECT_EQ(0u, stream->Release());
}

TEST(HostScanItem, RecordsCallsAndKeepsWhatItIsGiven) {
    auto item = CHostScanItem::ForFile(L"/tmp/x.bin");
    ASSERT_TRUE(item);
    item->SetScanTypeText(L"autoruns");
    item->SetItemId(42);

    wchar_t type[64] = {};
    int length = 63;
    EXPECT_EQ(S_OK, item->GetScanType(type, &length));
    EXPECT_STREQ(L"autoruns", type);
    wchar_t tiny[4] = {L'x', L'x', L'x', L'x'};
    length = 3;
    EXPECT_EQ(S_OK, item->GetScanType(tiny, &length));
    EXPECT_STREQ(L"aut", tiny);
    EXPECT_EQ(42u, item->GetItemId());
    EXPECT_EQ(0, item->IsSkipped());

    // The base-info bundle is persistent and writable through the interface.
    {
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

    Base::CSmartPtr<IASBundle> result;
    ASSERT_EQ(S_OK, CreateBundle(&result));
    result->SetWString("virus_name", L"Test.Virus");
    item->AddScanResult(7, result.Get());
    item->SetThreatResult(result.Get());
    item->SetLevelInfo(result.Get());
    item->AddSubStreamResult(result.Get());
    item->SetScanState(2);
    item->OnRuleQueryDone();
    EXPECT_EQ(E_NOTIMPL, item->Unused18());

    ASSERT_EQ(1u, item->ScanResults().size());
    EXPECT_EQ(7u, item->ScanResults()[0].scannerId);
    EXPECT_EQ(result.Get(), item->ScanResults()[0].bundle.Get());
    EXPECT_EQ(1u, item->ThreatResults().size());
    EXPECT_EQ(result.Get(), item->LevelInfo().Get());
    EXPECT_EQ(1u, item->SubStreamResults().size());
    EXPECT_EQ(2, item->ScanState());
    const std::vector<std::string> expected = {
        "GetScanType", "GetScanType", "GetItemId", "IsSkipped", "GetBaseInfo", "GetBaseInfo", "GetFileInfo",
        "AddScanResult", "SetThreatResult", "SetLevelInfo", "AddSubStreamResult", "SetScanState",
        "OnRuleQueryDone", "Unused18"};
    EXPECT_EQ(expected, item->Calls());
    EXPECT_EQ(2u, item->CallCount("GetBaseInfo"));

    auto repaired = CHostFileContent::FromPath(L"/tmp/repaired");
    item->SetContent(repaired.Get());
    EXPECT_EQ(repaired.Get(), item->RepairedContent().Get());
}

}  // namespace
