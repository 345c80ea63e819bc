// ASCommonBundle: types, the size-query protocol, block reuse, key order,
// pool accounting, refused allocations and concurrent use.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "PoolControl.h"
#include "host/kit/HostBundle.h"
#include "scandata/ASCommonBundle.h"

namespace {

using BundlePtr = Base::CSmartPtr<IASBundle>;

// Checks bundle behaviour in two ways. The scenarios in kCases run through BundleCases against the
// bundles of two factories, with a fresh bundle for each run, so both must give the same answers.
// The tests after them use MakeBundle for the library's bundle alone and look at block reuse,
// interface identity, refused allocations and threads. Those that count blocks compare readings
// taken before and after a step, so blocks already in use do not disturb them.
BundlePtr MakeBundle() {
    BundlePtr bundle;
    EXPECT_EQ(S_OK, CreateBundle(&bundle));
    return bundle;
}

long Allocations() {
    zvtest::BaseControlFn control = zvtest::BaseControl();
    // With no control function this stays at -1, so a check for before + 1 compares 0 with -1 and
    // fails instead of passing unnoticed.
    return control != nullptr ? control("allocations", 0) : -1;
}

std::string StringValue(IASBundle* b, const char* key) {
    char buffer[64] = {};
    uint32_t size = sizeof(buffer);
    // A value that needs more than 64 bytes also ends up as "<missing>", since GetString then
    // returns S_MOREDATA; the texts used with this helper are short.
    if (b->GetString(key, buffer, &size) != S_OK) return "<missing>";
    return std::string(buffer);
}

// Writes every callback as "type:key=value;".
struct RecordingVisitor : IASBundleVisitor {
    std::string log;
    void Unused0() override {}
    void Unused1() override {}
    void OnInt32(const char* key, int32_t value) override { log += "i32:" + std::string(key) + "=" + std::to_string(value) + ";"; }
    void OnInt64(const char* key, int64_t value) override { log += "i64:" + std::string(key) + "=" + std::to_string(value) + ";"; }
    void OnString(const char* key, const char* text) override { log += "s:" + std::string(key) + "=" + text + ";"; }
    void OnWString(const char* key, const wchar_t* text) override {
        // Logs the number of characters without the terminator, not the text, so the log stays a
        // narrow string.
        log += "w:" + std::string(key) + "=" + std::to_string(std::wcslen(text)) + ";";
    }
    void OnBinary(const char* key, const void*, uint32_t size) override {
        log += "b:" + std::string(key) + "=" + std::to_string(size) + ";";
    }
};

// One scenario: run gets an empty bundle, and name becomes part of the test's name, so it must be
// unique and made of characters GoogleTest accepts there.
struct BundleCase {
    const char* name;
    std::function<void(IASBundle*)> run;
};

// GoogleTest picks this overload to show the parameter in its messages; without it the struct
// would be printed as raw bytes.
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

const BundleCase kCases[] = {
    {"TypesAreStrict",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetInt32("a", 7));
         int64_t wide = 0;
         // There is no widening: an int32 entry cannot be read as int64, even though the value
         // would fit.
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetInt64("a", &wide));
         uint32_t size = 0;
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetString("a", nullptr, &size));
         int64_t type = -2;
         EXPECT_EQ(S_OK, b->GetValueType("a", &type));
         EXPECT_EQ(AS_VALUE_INT32, type);
         int32_t value = 0;
         EXPECT_EQ(S_OK, b->GetInt32("a", &value));
         EXPECT_EQ(7, value);
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetInt32("missing", &value));
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetValueType("missing", &type));
         EXPECT_EQ(E_INVALIDARG, b->GetInt32("a", nullptr));
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetInt64("a", nullptr));  // type is checked before the out pointer
     }},
    {"StringSizeQuery",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetString("k", "abc"));
         uint32_t size = 0;
         EXPECT_EQ(S_MOREDATA, b->GetString("k", nullptr, &size));
         EXPECT_EQ(4u, size);
         // The first query set size to 4, which is enough, so the same call is now a copy into a
         // null buffer and is refused.
         EXPECT_EQ(E_INVALIDARG, b->GetString("k", nullptr, &size));
         EXPECT_EQ(4u, size);
         char buffer[4] = {'x', 'x', 'x', 'x'};
         EXPECT_EQ(S_OK, b->GetString("k", buffer, &size));
         // Comparing 4 bytes covers the terminator too; the 'x' filling makes a NUL that was not
         // copied show up.
         EXPECT_EQ(0, std::memcmp(buffer, "abc", 4));
         size = 3;
         EXPECT_EQ(S_MOREDATA, b->GetString("k", buffer, &size));
         EXPECT_EQ(4u, size);
         // A size above the need is accepted and then cut down to the 4 bytes really written.
         size = 100;
         EXPECT_EQ(S_OK, b->GetString("k", buffer, &size));
         EXPECT_EQ(4u, size);
         EXPECT_EQ(E_INVALIDARG, b->GetString("k", buffer, nullptr));
     }},
    {"WideTextIsFourBytesACharacter",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetWString("w", L"\u4e2dx"));
         uint32_t size = 0;
         EXPECT_EQ(S_MOREDATA, b->GetWString("w", nullptr, &size));
         // Two characters and the terminator at 4 bytes each: 3 * 4 = 12.
         EXPECT_EQ(12u, size);
         wchar_t text[3] = {};
         EXPECT_EQ(S_OK, b->GetWString("w", text, &size));
         EXPECT_EQ(std::wstring(L"\u4e2dx"), std::wstring(text));
         int64_t type = 0;
         EXPECT_EQ(S_OK, b->GetValueType("w", &type));
         EXPECT_EQ(AS_VALUE_WSTRING, type);
     }},
    {"ReSetKeepsOneEntry",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetString("k", "abc"));
         ASSERT_EQ(S_OK, b->SetString("k", "abcdef"));
         EXPECT_EQ("abcdef", StringValue(b, "k"));
         ASSERT_EQ(S_OK, b->SetString("k", "ab"));
         uint32_t size = 0;
         EXPECT_EQ(S_MOREDATA, b->GetString("k", nullptr, &size));
         // The size follows the current value, "ab" with its NUL, and not the 7 bytes that
         // "abcdef" needed before.
         EXPECT_EQ(3u, size);
         EXPECT_EQ("ab", StringValue(b, "k"));
         ASSERT_EQ(S_OK, b->SetWString("k", L"w"));  // another type in the same place
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetString("k", nullptr, &size));
         int count = 0;
         EXPECT_EQ(S_OK, b->GetCount(&count));
         EXPECT_EQ(1, count);
     }},
    {"Int64ThenInt32",
     [](IASBundle* b) {
         // 1 << 40 needs more than 32 bits, so the later int32 has to replace it by type and
         // value; the negative numbers check that the sign survives in both widths.
         ASSERT_EQ(S_OK, b->SetInt64("n", 1LL << 40));
         ASSERT_EQ(S_OK, b->SetInt32("n", -5));
         int32_t small = 0;
         EXPECT_EQ(S_OK, b->GetInt32("n", &small));
         EXPECT_EQ(-5, small);
         int64_t large = 0;
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetInt64("n", &large));
         ASSERT_EQ(S_OK, b->SetInt64("n", -(1LL << 40)));
         EXPECT_EQ(S_OK, b->GetInt64("n", &large));
         EXPECT_EQ(-(1LL << 40), large);
     }},
    {"KeysInByteOrder",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetInt32("b", 1));
         ASSERT_EQ(S_OK, b->SetInt64("A", 2));
         ASSERT_EQ(S_OK, b->SetString("a", "t"));
         char keys[16] = {};
         int size = sizeof(keys);
         EXPECT_EQ(S_OK, b->GetKeys(keys, &size));
         // Each key takes its character and a NUL, and one more NUL ends the list: 3 * 2 + 1 = 7.
         // Upper-case 'A' sorts before 'a' by byte value.
         EXPECT_EQ(7, size);
         EXPECT_EQ(0, std::memcmp(keys, "A\0a\0b\0\0", 7));
         RecordingVisitor visitor;
         b->Enumerate(&visitor);
         // Enumerate visits in the same key order, not in the order of setting, which was b, A, a.
         EXPECT_EQ("i64:A=2;s:a=t;i32:b=1;", visitor.log);
     }},
    {"GetKeysOfEmptyBundle",
     [](IASBundle* b) {
         int size = 0;
         // Even an empty list has its final NUL, so one byte is needed and a size of 0 is too
         // small.
         EXPECT_EQ(S_MOREDATA, b->GetKeys(nullptr, &size));
         EXPECT_EQ(1, size);
         char keys[1] = {'x'};
         EXPECT_EQ(S_OK, b->GetKeys(keys, &size));
         EXPECT_EQ(1, size);
         EXPECT_EQ('\0', keys[0]);
         EXPECT_EQ(E_INVALIDARG, b->GetKeys(keys, nullptr));
         RecordingVisitor visitor;
         b->Enumerate(&visitor);
         // A null visitor must be tolerated.
         b->Enumerate(nullptr);
         EXPECT_EQ("", visitor.log);
     }},
    {"GetKeysSizes",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetInt32("ab", 1));
         ASSERT_EQ(S_OK, b->SetInt32("c", 2));
         char keys[8];
         std::memset(keys, 'x', sizeof(keys));
         // One byte short: "ab" and "c" with their NULs take 3 + 2, and the final NUL makes 6. The
         // refused call may report the size but must not write part of the list.
         int size = 5;
         EXPECT_EQ(S_MOREDATA, b->GetKeys(keys, &size));
         EXPECT_EQ(6, size);
         EXPECT_EQ('x', keys[0]);
         EXPECT_EQ(S_OK, b->GetKeys(keys, &size));
         EXPECT_EQ(6, size);
         EXPECT_EQ(0, std::memcmp(keys, "ab\0c\0\0", 6));
         // The byte just past the 6 reported ones must be untouched.
         EXPECT_EQ('x', keys[6]);
     }},
    {"KeyBytesFollowRemovalByClear",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetString("long_key", "v"));
         ASSERT_EQ(S_OK, b->SetString("long_key", "a much longer value"));  // new block, same key
         int size = 0;
         EXPECT_EQ(S_MOREDATA, b->GetKeys(nullptr, &size));
         // 8 characters, the key's NUL and the final NUL. Counting the key again when its value
         // moved to a new block would give 19.
         EXPECT_EQ(10, size);
         b->Clear();
         EXPECT_EQ(S_MOREDATA, b->GetKeys(nullptr, &size));
         EXPECT_EQ(1, size);
         int count = -1;
         EXPECT_EQ(S_OK, b->GetCount(&count));
         EXPECT_EQ(0, count);
         EXPECT_EQ(E_INVALIDARG, b->GetCount(nullptr));
     }},
    {"EmptyKey",
     [](IASBundle* b) {
         // Setters take the empty key while getters refuse it, so the entry can be seen only
         // through calls that list or count keys.
         EXPECT_EQ(S_OK, b->SetInt32("", 1));
         EXPECT_EQ(S_OK, b->SetInt64("", 2));
         EXPECT_EQ(S_OK, b->SetString("", "s"));
         EXPECT_EQ(S_OK, b->SetWString("", L"w"));
         const unsigned char bytes[] = {1};
         EXPECT_EQ(S_OK, b->SetBinary("", bytes, 1));
         int32_t value = 0;
         uint32_t size = 0;
         int64_t type = 0;
         EXPECT_EQ(E_INVALIDARG, b->GetInt32("", &value));
         EXPECT_EQ(E_INVALIDARG, b->GetString("", nullptr, &size));
         EXPECT_EQ(E_INVALIDARG, b->GetValueType("", &type));
         int keysSize = 0;
         EXPECT_EQ(S_MOREDATA, b->GetKeys(nullptr, &keysSize));
         EXPECT_EQ(2, keysSize);  // the empty key's NUL and the final NUL
     }},
    {"RefusedValuesChangeNothing",
     [](IASBundle* b) {
         // The entry exists first, so that a refused set which cleared or retagged it would be
         // noticed below.
         ASSERT_EQ(S_OK, b->SetString("k", "keep"));
         const unsigned char bytes[] = {1, 2};
         EXPECT_EQ(E_INVALIDARG, b->SetBinary("k", bytes, 0));
         EXPECT_EQ(E_INVALIDARG, b->SetBinary("k", bytes, -1));
         EXPECT_EQ(E_INVALIDARG, b->SetBinary("k", nullptr, 2));
         EXPECT_EQ(E_INVALIDARG, b->SetString("k", nullptr));
         EXPECT_EQ(E_INVALIDARG, b->SetWString("k", nullptr));
         EXPECT_EQ(E_INVALIDARG, b->SetInt32(nullptr, 1));
         EXPECT_EQ("keep", StringValue(b, "k"));
         int count = 0;
         b->GetCount(&count);
         EXPECT_EQ(1, count);
     }},
    {"BinaryKeepsEmbeddedZeros",
     [](IASBundle* b) {
         // Zeros at the start, middle and end: a copy that treated the data as text would stop at
         // the first byte.
         const unsigned char bytes[] = {0, 1, 0, 2, 0};
         ASSERT_EQ(S_OK, b->SetBinary("bin", bytes, 5));
         uint32_t size = 0;
         EXPECT_EQ(S_MOREDATA, b->GetBinary("bin", nullptr, &size));
         EXPECT_EQ(5u, size);
         unsigned char out[5] = {};
         EXPECT_EQ(S_OK, b->GetBinary("bin", out, &size));
         EXPECT_EQ(0, std::memcmp(bytes, out, 5));
         RecordingVisitor visitor;
         b->Enumerate(&visitor);
         EXPECT_EQ("b:bin=5;", visitor.log);
     }},
};

// The library's bundle and the host kit's bundle answer every case alike.
struct BundleMaker {
    const char* name;
    HRESULT (*make)(IASBundle**);
};
void PrintTo(const BundleMaker& m, std::ostream* os) { *os << m.name; }
const BundleMaker kMakers[] = {{"Library", &CreateBundle}, {"HostKit", &hostkit::CreateHostBundle}};

class BundleCases : public ::testing::TestWithParam<std::tuple<BundleMaker, BundleCase>> {};

TEST_P(BundleCases, Run) {
    BundlePtr bundle;
    ASSERT_EQ(S_OK, std::get<0>(GetParam()).make(&bundle));
    ASSERT_TRUE(bundle);
    // A failed ASSERT inside the lambda leaves only the lambda, but the test is still marked as
    // failed. Keep work that depends on it inside the case.
    std::get<1>(GetParam()).run(bundle.Get());
}

// Combine pairs every maker with every case, so a new entry in either table needs no further code.
// The names come out as, for example, Library_EmptyKey and HostKit_EmptyKey.
INSTANTIATE_TEST_SUITE_P(Bundle, BundleCases, ::testing::Combine(::testing::ValuesIn(kMakers), ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<BundleMaker, BundleCase>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST(Bundle, BlockIsReusedUntilAValueOutgrowsIt) {
    BundlePtr bundle = MakeBundle();
    ASSERT_EQ(S_OK, bundle->SetString("k", "abc"));
    // Read after the first set, so the first block and the map node for "k" are not part of the
    // count.
    const long before = Allocations();
    ASSERT_EQ(S_OK, bundle->SetString("k", "abcdef"));  // 7 is above 4: a new block
    EXPECT_EQ(before + 1, Allocations());
    // The shorter text keeps the block and its capacity of 7, which is why neither "abcdef" nor
    // the int32 below needs another.
    ASSERT_EQ(S_OK, bundle->SetString("k", "ab"));
    ASSERT_EQ(S_OK, bundle->SetString("k", "abcdef"));  // 7 is not above the capacity 7
    ASSERT_EQ(S_OK, bundle->SetInt32("k", 1));
    EXPECT_EQ(before + 1, Allocations());
    ASSERT_EQ(S_OK, bundle->SetInt64("n", 1LL << 40));
    const long withN = Allocations();
    ASSERT_EQ(S_OK, bundle->SetInt32("n", -5));  // 4 is not above 8
    EXPECT_EQ(withN, Allocations());
}

TEST(Bundle, InterfacesShareOneObject) {
    BundlePtr bundle = MakeBundle();
    ASSERT_TRUE(bundle);
    ISmartUnknown* unknown = nullptr;
    ASSERT_EQ(S_OK, bundle->QueryInterface(&IID_ISmartUnknown, reinterpret_cast<void**>(&unknown)));
    // The two interface pointers have different addresses within one object, so comparing raw
    // pointers of different interface types does not show whether the objects are the same.
    EXPECT_NE(static_cast<void*>(unknown), static_cast<void*>(bundle.Get()));
    void* sentinel = &unknown;
    EXPECT_EQ(E_NOINTERFACE, bundle->QueryInterface(&IID_IZvFileContent, &sentinel));
    // A refused query must leave the out pointer alone; the sentinel holds a known address to
    // prove it.
    EXPECT_EQ(static_cast<void*>(&unknown), sentinel);
    // Released through the other interface, yet the result counts the reference held by bundle, so
    // both share one counter.
    EXPECT_EQ(1u, unknown->Release());  // the bundle's own reference remains
    EXPECT_EQ(E_INVALIDARG, CreateBundle(nullptr));
}

TEST(Bundle, LastReleaseReturnsEveryBlock) {
    const long live = zvtest::LiveBlocks();
    ASSERT_GE(live, 0);
    {
        // The inner scope destroys the bundle before the final count. Setting each key twice, the
        // second time with a longer text, brings replaced blocks into the balance as well.
        BundlePtr bundle = MakeBundle();
        for (int i = 0; i < 50; ++i) {
            const std::string key = "key" + std::to_string(i);
            ASSERT_EQ(S_OK, bundle->SetString(key.c_str(), "value"));
            ASSERT_EQ(S_OK, bundle->SetString(key.c_str(), "a longer value than before"));
        }
        EXPECT_GT(zvtest::LiveBlocks(), live);
    }
    EXPECT_EQ(live, zvtest::LiveBlocks());
}

TEST(Bundle, RefusedBlockOnLargerResetKeepsOldValue) {
    BundlePtr bundle = MakeBundle();
    ASSERT_EQ(S_OK, bundle->SetString("k", "abc"));
    const long live = zvtest::LiveBlocks();
    {
        // The new text needs 9 bytes and the block holds 4, so the set has to allocate and meets
        // the refusal. The scope ends before the value is read back.
        zvtest::FailAllocAt fail(1);
        EXPECT_EQ(E_PROP_NOTFOUND, bundle->SetString("k", "abcdefgh"));
    }
    EXPECT_EQ("abc", StringValue(bundle.Get(), "k"));
    EXPECT_EQ(live, zvtest::LiveBlocks());
    int size = 0;
    EXPECT_EQ(S_MOREDATA, bundle->GetKeys(nullptr, &size));
    // "k", its NUL and the final NUL: the failed set must not have counted the key a second time.
    EXPECT_EQ(3, size);
    EXPECT_EQ(S_OK, bundle->SetString("k", "abcdefgh"));
    EXPECT_EQ("abcdefgh", StringValue(bundle.Get(), "k"));
}

TEST(Bundle, RefusedBlockOrNodeForNewKeyStoresNothing) {
    BundlePtr bundle = MakeBundle();
    const long live = zvtest::LiveBlocks();
    // In the second round the value block has already been obtained when the node is refused, so
    // it must be given back for the live count to match.
    for (long failing : {1L, 2L}) {  // 1: the value block, 2: the map node
        zvtest::FailAllocAt fail(failing);
        EXPECT_EQ(E_PROP_NOTFOUND, bundle->SetInt32("new", 1)) << failing;
    }
    EXPECT_EQ(live, zvtest::LiveBlocks());
    int count = -1;
    bundle->GetCount(&count);
    EXPECT_EQ(0, count);
    int size = 0;
    EXPECT_EQ(S_MOREDATA, bundle->GetKeys(nullptr, &size));
    EXPECT_EQ(1, size);
}

TEST(Bundle, SeveralThreadsOnOneBundle) {
    BundlePtr bundle = MakeBundle();
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = "thread" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                // Lengths run from 0 to 36 and start again, so a thread's value both grows and
                // shrinks; an empty text is replaced by "-".
                std::string text(static_cast<size_t>(i % 37), 'a' + static_cast<char>(t));
                if (bundle->SetString(own.c_str(), text.empty() ? "-" : text.c_str()) != S_OK) ++failures[t];
                if (bundle->SetInt32("shared", i) != S_OK) ++failures[t];
                uint32_t size = 0;
                if (bundle->GetString(own.c_str(), nullptr, &size) != S_MOREDATA) ++failures[t];
                int32_t shared = -1;
                // Other threads may have overwritten the value, so only its range can be checked:
                // each writer stores 0 to 499.
                if (bundle->GetInt32("shared", &shared) != S_OK || shared < 0 || shared >= kRounds) ++failures[t];
                int keys = 0;
                bundle->GetKeys(nullptr, &keys);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << t;
    int count = 0;
    bundle->GetCount(&count);
    // One key for each of the 8 threads plus "shared" makes 9.
    EXPECT_EQ(kThreads + 1, count);
}

}  // namespace
