// The bundle readers and the scan-item functions, over the library's bundle,
// the host kit's bundle and a peer bundle that stores texts without a terminator.
#include <gtest/gtest.h>

#include <cstring>

#include "host/kit/HostFileContent.h"
#include "host/kit/HostScanItem.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/BundleReaders.h"
#include "scandata/ScanItemAccess.h"
#include "scandata/ScanItemKeys.h"

namespace {

// A peer's bundle with the bundle operations the readers use; its texts are
// stored and copied out without a terminator, and it writes no further byte.
struct UnterminatedPeerBundle {
    std::string text = "abcdef";
    std::wstring wide = L"xyz";

    HRESULT GetInt32(const char*, int32_t* out) {
        *out = 11;
        return S_OK;
    }
    HRESULT GetInt64(const char*, int64_t*) { return E_PROP_NOTFOUND; }
    HRESULT GetString(const char*, char* buffer, uint32_t* size) {
        if (buffer == nullptr || *size < text.size()) {
            *size = static_cast<uint32_t>(text.size());
            return S_MOREDATA;
        }
        std::memcpy(buffer, text.data(), text.size());
        *size = static_cast<uint32_t>(text.size());
        return S_OK;
    }
    HRESULT GetWString(const char*, wchar_t* buffer, uint32_t* size) {
        const uint32_t bytes = static_cast<uint32_t>(wide.size() * sizeof(wchar_t));
        if (buffer == nullptr || *size < bytes) {
            *size = bytes;
            return S_MOREDATA;
        }
        std::memcpy(buffer, wide.data(), bytes);
        *size = bytes;
        return S_OK;
    }
};

TEST(BundleReaders, PeerWithoutTerminatorIsNotOverRead) {
    UnterminatedPeerBundle peer;
    EXPECT_EQ("abcdef", GetBundleString(&peer, "k", "default"));
    EXPECT_EQ(L"xyz", GetBundleWString(&peer, "k", L"default"));
    EXPECT_EQ(11, GetBundleInt32(&peer, "k", -1));
    EXPECT_EQ(-1, GetBundleInt64(&peer, "k", -1));
}

// A reader takes short values on its stack and longer ones on the heap; around
// that boundary and well past it, a peer's unterminated text comes back whole
// and nothing past it.
TEST(BundleReaders, UnterminatedTextsAroundTheReadersBufferSize) {
    const size_t stack = bundle_readers::kStackElements;
    for (size_t length : {size_t{1}, stack - 2, stack - 1, stack, stack + 1, size_t{5000}}) {
        SCOPED_TRACE(length);
        UnterminatedPeerBundle peer;
        peer.text.assign(length, 'a');
        peer.text.back() = 'z';
        peer.wide.assign(length, L'\u6587');
        peer.wide.back() = L'z';
        EXPECT_EQ(peer.text, GetBundleString(&peer, "k", "default"));
        EXPECT_EQ(peer.wide, GetBundleWString(&peer, "k", L"default"));
    }
}

TEST(BundleReaders, DefaultsAndValues) {
    Base::CSmartPtr<IASBundle> bundle;
    ASSERT_EQ(S_OK, CreateBundle(&bundle));
    ASSERT_EQ(S_OK, bundle->SetInt64("big", 5));
    ASSERT_EQ(S_OK, bundle->SetInt32("small", 7));
    ASSERT_EQ(S_OK, bundle->SetString("s", "text"));
    ASSERT_EQ(S_OK, bundle->SetWString("w", L"\u6587\u5b57"));

    EXPECT_EQ(3, ReadBundleInt32(nullptr, "small", 3));
    EXPECT_EQ(3, ReadBundleInt32(bundle.Get(), "big", 3));  // stored as int64
    EXPECT_EQ(3, ReadBundleInt32(bundle.Get(), nullptr, 3));
    EXPECT_EQ(7, ReadBundleInt32(bundle.Get(), "small", 3));
    const int64_t widened = ReadBundleInt64(bundle.Get(), "missing", -1);
    EXPECT_EQ(int64_t{-1}, widened);
    EXPECT_EQ(5, ReadBundleInt64(bundle.Get(), "big", -1));

    EXPECT_EQ("", ReadBundleString(bundle.Get(), "missing", nullptr));
    EXPECT_EQ("dflt", ReadBundleString(bundle.Get(), "", "dflt"));
    EXPECT_EQ("dflt", ReadBundleString(bundle.Get(), "w", "dflt"));
    EXPECT_EQ("text", ReadBundleString(bundle.Get(), "s", "dflt"));
    EXPECT_EQ(L"\u6587\u5b57", ReadBundleWString(bundle.Get(), "w", nullptr));
    EXPECT_EQ(L"", ReadBundleWString(nullptr, "w", nullptr));
}

TEST(ScanItemAccess, PathsAndPackExtract) {
    auto item = hostkit::CHostScanItem::ForFile(L"/data/a.exe");
    ASSERT_TRUE(item);
    EXPECT_EQ(L"/data/a.exe", GetItemFilePath(item.Get()));
    EXPECT_EQ(L"/data/a.exe", GetItemContentPath(item.Get()));
    EXPECT_FALSE(ItemIsPackExtract(item.Get()));

    item->FileInfo()->SetInt32(ScanItemKey::kFileIsPackExtract, 2);
    EXPECT_FALSE(ItemIsPackExtract(item.Get()));
    item->FileInfo()->SetInt32(ScanItemKey::kFileIsPackExtract, 1);
    EXPECT_TRUE(ItemIsPackExtract(item.Get()));
    EXPECT_FALSE(IsPackExtract(nullptr));

    // A memory content names no path; an item without a target neither.
    auto memory = hostkit::CHostFileContent::FromMemory({1, 2, 3});
    item->SetTarget(memory.Get());
    EXPECT_EQ(L"", GetItemContentPath(item.Get()));
    item->SetTarget(nullptr);
    EXPECT_EQ(L"", GetItemContentPath(item.Get()));
    EXPECT_EQ(L"", GetItemFilePath(nullptr));
    EXPECT_EQ(L"", GetItemContentPath(nullptr));
}

}  // namespace
