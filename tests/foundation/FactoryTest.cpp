// The library entry as a host sees it: the product loaded with dlopen from
// the SDK root, scanners made through CreateZORObject.
#include <gtest/gtest.h>

#include "IZvScanner.h"
#include "support/TestSupport.h"

namespace {

class Factory : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Opened once for the whole suite and never closed, so s_create stays valid in every test.
        // RTLD_LOCAL keeps the library's symbols out of the lookups of others, which leaves dlsym
        // as the way to the entry.
        s_handle = dlopen((zvtest::SdkDir() + "/libzvscanengbase.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, s_handle) << dlerror();
        s_create = reinterpret_cast<PFN_Create>(dlsym(s_handle, "CreateZORObject"));
        ASSERT_NE(nullptr, s_create);
    }
    using PFN_Create = HRESULT (*)(const GUID*, void**);
    static inline void* s_handle = nullptr;
    static inline PFN_Create s_create = nullptr;
};

// Reads the count without changing it: from 1, AddRef goes to 2 and Release returns 1. The caller
// must hold a reference, or the Release would destroy the object.
uint32_t CountOf(ISmartUnknown* p) {
    p->AddRef();
    return p->Release();
}

TEST_F(Factory, ScannerIdsGiveScannersWithCountOne) {
    struct Case {
        const GUID& id;
        int scannerId;
    } cases[] = {{CLSID_YAKScanner, 2}, {CLSID_PLXScanner, -1}};
    for (const Case& c : cases) {
        void* out = nullptr;
        ASSERT_EQ(S_OK, s_create(&c.id, &out));
        auto* scanner = static_cast<IZvScanner*>(out);
        EXPECT_EQ(1u, CountOf(scanner));
        EXPECT_EQ(c.scannerId, scanner->GetScannerId());
        EXPECT_EQ(5, scanner->GetSecurityLevel());

        void* again = nullptr;
        ASSERT_EQ(S_OK, scanner->QueryInterface(&c.id, &again));
        EXPECT_EQ(out, again);
        void* unknown = nullptr;
        ASSERT_EQ(S_OK, scanner->QueryInterface(&IID_ISmartUnknown, &unknown));
        EXPECT_EQ(out, unknown);
        // One reference from creation and one from each of the two queries. The two releases that
        // follow bring it back to 1, and the last one in the loop returns 0.
        EXPECT_EQ(3u, CountOf(scanner));
        scanner->Release();
        scanner->Release();

        void* second = nullptr;
        ASSERT_EQ(S_OK, s_create(&c.id, &second));
        // Compared while the first scanner is still alive, so its address cannot have been used
        // again for the second.
        EXPECT_NE(out, second);
        EXPECT_EQ(0u, static_cast<IZvScanner*>(second)->Release());
        EXPECT_EQ(0u, scanner->Release());
    }
}

TEST_F(Factory, OtherIdsAreRefusedAndOutIsUntouched) {
    GUID lastByteChanged = CLSID_PLXScanner;
    // One flipped bit in the last byte must be enough for a refusal, which shows that the
    // comparison reaches the end of the id.
    lastByteChanged.Data4[7] ^= 0x01;
    GUID engineLastByte = CLSID_YAKScanner;
    engineLastByte.Data4[7] ^= 0x80;
    const GUID* ids[] = {&IID_ISmartUnknown, &IID_IZvScanInstance, &lastByteChanged, &engineLastByte, &IID_IASBundle};
    for (const GUID* id : ids) {
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(E_NOINTERFACE, s_create(id, &out));
        EXPECT_EQ(reinterpret_cast<void*>(0x1234), out);
    }
    void* out = reinterpret_cast<void*>(0x1234);
    // A null id or a null out pointer gives the same E_NOINTERFACE as an unknown id, not
    // E_INVALIDARG.
    EXPECT_EQ(E_NOINTERFACE, s_create(nullptr, &out));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), out);
    EXPECT_EQ(E_NOINTERFACE, s_create(&CLSID_YAKScanner, nullptr));
}

TEST_F(Factory, ScannersAnswerNoBaseOrNeighbourIds) {
    void* out = nullptr;
    ASSERT_EQ(S_OK, s_create(&CLSID_YAKScanner, &out));
    auto* scanner = static_cast<IZvScanner*>(out);
    GUID neighbour = IID_ISmartUnknown;
    neighbour.Data1 += 1;
    const GUID* ids[] = {&neighbour, &IID_IZvScanInstance, &CLSID_PLXScanner};
    for (const GUID* id : ids) {
        void* sentinel = reinterpret_cast<void*>(0x99);
        EXPECT_EQ(E_NOINTERFACE, scanner->QueryInterface(id, &sentinel));
        EXPECT_EQ(reinterpret_cast<void*>(0x99), sentinel);
    }
    // Refused queries must not leave a reference behind.
    EXPECT_EQ(1u, CountOf(scanner));
    scanner->Release();
}

TEST(Exports, ProductExportsOnlyTheEntry) {
    // Lists the dynamic symbols the library itself defines, leaving out those it imports.
    auto r = zvtest::RunCommand("nm -D --defined-only '" + zvtest::SdkDir() + "/libzvscanengbase.so'");
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    std::vector<std::string> symbols;
    while (std::getline(lines, line)) {
        // The name follows the last space of the line. Without a space, npos + 1 wraps to 0 and
        // the whole line is taken.
        const size_t space = line.find_last_of(' ');
        symbols.push_back(line.substr(space + 1));
    }
    // Compares the whole list, so an extra export fails just as a missing entry does.
    EXPECT_EQ(std::vector<std::string>{"CreateZORObject"}, symbols) << r.output;
}

}  // namespace
