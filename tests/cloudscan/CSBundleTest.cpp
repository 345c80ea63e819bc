// The cloud-service module's bundle and bundle array, driven through the
// interfaces the library uses.
#include <algorithm>
#include <cstring>
#include <functional>

#include "CloudServiceHarness.h"

namespace cstest {
namespace {

// Records every visitor call as "<type> <key>=<value>".
class RecordingVisitor : public IASBundleVisitor {
public:
    // Recorded as well, because the cases compare the whole call list: an Enumerate that reached
    // one of these two methods would add an entry and fail the comparison.
    void Unused0() override { calls.push_back("unused0"); }
    void Unused1() override { calls.push_back("unused1"); }
    void OnInt32(const char* key, int32_t v) override {
        calls.push_back(std::string("i32 ") + key + "=" + std::to_string(v));
    }
    void OnInt64(const char* key, int64_t v) override {
        calls.push_back(std::string("i64 ") + key + "=" + std::to_string(v));
    }
    void OnString(const char* key, const char* t) override { calls.push_back(std::string("s ") + key + "=" + t); }
    void OnWString(const char* key, const wchar_t* t) override {
        // Wide text is recorded by its length in characters, so L"wide" under key "4" becomes "w
        // 4=4" and no conversion to narrow text is needed.
        calls.push_back(std::string("w ") + key + "=" + std::to_string(std::wcslen(t)));
    }
    void OnBinary(const char* key, const void* d, uint32_t n) override {
        // The string is built from pointer and size, since binary data has no terminator to stop
        // at and may contain zero bytes.
        calls.push_back(std::string("b ") + key + "=" + std::string(static_cast<const char*>(d), n));
    }
    std::vector<std::string> calls;
};

// One named check run on a bundle. The callback returns void because the ASSERT macros leave their
// function with a plain return.
struct BundleCase {
    const char* name;
    std::function<void(IASBundle*)> run;
};

// Each row starts from its own empty bundle, so rows may reuse keys such as "k" and "a" without
// affecting one another.
const BundleCase kBundleCases[] = {
    {"int32 is strictly typed",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetInt32("a", 5));
         int64_t wide = 0;
         // Nothing is widened: an int32 asked for as int64 gives the same code as a missing key. A
         // caller that must tell the two apart asks GetValueType.
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetInt64("a", &wide));
         int64_t type = -1;
         EXPECT_EQ(S_OK, b->GetValueType("a", &type));
         EXPECT_EQ(AS_VALUE_INT32, type);
         EXPECT_EQ(5, Int32Of(b, "a"));
         uint32_t size = 0;
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetString("a", nullptr, &size));
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetBinary("a", nullptr, &size));
     }},
    {"string size query protocol",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetString("k", "abc"));
         uint32_t size = 0;
         // With size 0 and no buffer the call reports the room needed, terminator included: "abc"
         // takes 3 + 1 = 4 bytes.
         EXPECT_EQ(S_MOREDATA, b->GetString("k", nullptr, &size));
         EXPECT_EQ(4u, size);
         // The size still holds 4 from the call before, so a null buffer now claims to have room
         // and is refused. To repeat the size query, set the size back to 0 first.
         EXPECT_EQ(E_INVALIDARG, b->GetString("k", nullptr, &size));
         EXPECT_EQ(4u, size);
         char small[3] = {'x', 'x', 'x'};
         size = 3;
         // Three bytes cannot take the four needed. The needed size is reported and nothing is
         // copied, not even a part, as the untouched 'x' shows.
         EXPECT_EQ(S_MOREDATA, b->GetString("k", small, &size));
         EXPECT_EQ(4u, size);
         EXPECT_EQ('x', small[0]);
         char buffer[8] = {};
         // The size is the buffer's capacity on the way in and the bytes used on the way out, so 8
         // comes back as 4. Comparing four bytes covers the terminator too.
         size = 8;
         EXPECT_EQ(S_OK, b->GetString("k", buffer, &size));
         EXPECT_EQ(4u, size);
         EXPECT_EQ(0, std::memcmp(buffer, "abc", 4));
         EXPECT_EQ(E_INVALIDARG, b->GetString("k", buffer, nullptr));
     }},
    {"wide text size is in bytes",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetWString("w", L"ab"));
         uint32_t size = 0;
         EXPECT_EQ(S_MOREDATA, b->GetWString("w", nullptr, &size));
         // Two characters and a terminator at four bytes per wchar_t: 3 * 4 = 12. The number
         // depends on the platform's wchar_t width.
         EXPECT_EQ(12u, size);
         EXPECT_EQ(L"ab", WStringOf(b, "w"));
         int64_t type = -1;
         EXPECT_EQ(S_OK, b->GetValueType("w", &type));
         EXPECT_EQ(AS_VALUE_WSTRING, type);
     }},
    {"a value grows and shrinks under one key",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetString("k", "abc"));
         ASSERT_EQ(S_OK, b->SetString("k", "abcdef"));
         EXPECT_EQ("abcdef", StringOf(b, "k"));
         ASSERT_EQ(S_OK, b->SetString("k", "ab"));
         uint32_t size = 0;
         EXPECT_EQ(S_MOREDATA, b->GetString("k", nullptr, &size));
         // After the shorter text the size is 2 + 1 = 3, so no length or tail of "abcdef" remains.
         // The count of 1 below shows that a repeated set replaces the entry instead of adding
         // one.
         EXPECT_EQ(3u, size);
         EXPECT_EQ("ab", StringOf(b, "k"));
         int count = 0;
         EXPECT_EQ(S_OK, b->GetCount(&count));
         EXPECT_EQ(1, count);
     }},
    {"a key changes type with its last setter",
     [](IASBundle* b) {
         // This value needs more than 32 bits, so leftovers of it would show once the key holds an
         // int32.
         ASSERT_EQ(S_OK, b->SetInt64("n", 1LL << 40));
         ASSERT_EQ(S_OK, b->SetInt32("n", 7));
         EXPECT_EQ(7, Int32Of(b, "n"));
         int64_t wide = 0;
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetInt64("n", &wide));
         ASSERT_EQ(S_OK, b->SetBinary("n", reinterpret_cast<const unsigned char*>("xyz"), 3));
         // -99999 is what Int32Of yields when the key cannot be read as an int32; here the key
         // exists but now holds binary data.
         EXPECT_EQ(-99999, Int32Of(b, "n"));
         int64_t type = -1;
         EXPECT_EQ(S_OK, b->GetValueType("n", &type));
         EXPECT_EQ(AS_VALUE_BINARY, type);
     }},
    {"keys come out in byte order",
     [](IASBundle* b) {
         b->SetInt32("b", 1);
         b->SetInt32("A", 2);
         b->SetInt32("a", 3);
         // Keys were set as b, A, a. Order follows byte values, with 'A' (0x41) before 'a' (0x61)
         // before 'b' (0x62), and neither insertion order nor letter case changes that.
         EXPECT_EQ((std::vector<std::string>{"A", "a", "b"}), KeysOf(b));
         RecordingVisitor visitor;
         b->Enumerate(&visitor);
         EXPECT_EQ((std::vector<std::string>{"i32 A=2", "i32 a=3", "i32 b=1"}), visitor.calls);
     }},
    {"GetKeys of an empty bundle",
     [](IASBundle* b) {
         int size = 0;
         // The key list ends with one extra terminator, so even an empty bundle needs one byte.
         // Callers cannot take a size of 0 as the sign of "no keys".
         EXPECT_EQ(S_MOREDATA, b->GetKeys(nullptr, &size));
         EXPECT_EQ(1, size);
         char buffer[1] = {'x'};
         size = 1;
         EXPECT_EQ(S_OK, b->GetKeys(buffer, &size));
         EXPECT_EQ(1, size);
         EXPECT_EQ('\0', buffer[0]);
         EXPECT_EQ(E_INVALIDARG, b->GetKeys(buffer, nullptr));
     }},
    {"GetKeys size query",
     [](IASBundle* b) {
         b->SetInt32("ab", 1);
         b->SetInt32("c", 2);
         char buffer[8];
         std::memset(buffer, 'x', sizeof(buffer));
         // The list needs "ab" and its terminator (3), "c" and its terminator (2) and the closing
         // terminator (1), 6 in all. Five bytes is one short, and the buffer must stay as it was.
         int size = 5;
         EXPECT_EQ(S_MOREDATA, b->GetKeys(buffer, &size));
         EXPECT_EQ(6, size);
         EXPECT_EQ('x', buffer[0]);
         size = 6;
         EXPECT_EQ(S_OK, b->GetKeys(buffer, &size));
         EXPECT_EQ(6, size);
         EXPECT_EQ(0, std::memcmp(buffer, "ab\0c\0\0", 6));
     }},
    {"the empty key is stored but not read",
     [](IASBundle* b) {
         // Both setters accept the empty key, and the second replaces the first, which is why the
         // count below is 1 even though the getters refuse this key.
         EXPECT_EQ(S_OK, b->SetInt32("", 1));
         EXPECT_EQ(S_OK, b->SetString("", "x"));
         int32_t v = 0;
         int64_t type = 0;
         uint32_t size = 0;
         EXPECT_EQ(E_INVALIDARG, b->GetInt32("", &v));
         EXPECT_EQ(E_INVALIDARG, b->GetString("", nullptr, &size));
         EXPECT_EQ(E_INVALIDARG, b->GetValueType("", &type));
         int count = 0;
         EXPECT_EQ(S_OK, b->GetCount(&count));
         EXPECT_EQ(1, count);
         int keysSize = 0;
         EXPECT_EQ(S_MOREDATA, b->GetKeys(nullptr, &keysSize));
         // The empty name adds just its own terminator, which with the closing one makes 2. A
         // reader that stops at the first empty name would take this list for an empty one.
         EXPECT_EQ(2, keysSize);
     }},
    {"refused values leave the stored one",
     [](IASBundle* b) {
         ASSERT_EQ(S_OK, b->SetString("k", "keep"));
         const unsigned char data[2] = {1, 2};
         // Zero and negative sizes, null data and null keys are all turned down before anything
         // changes, so the text set above can still be read at the end.
         EXPECT_EQ(E_INVALIDARG, b->SetBinary("k", data, 0));
         EXPECT_EQ(E_INVALIDARG, b->SetBinary("k", data, -1));
         EXPECT_EQ(E_INVALIDARG, b->SetBinary("k", nullptr, 2));
         EXPECT_EQ(E_INVALIDARG, b->SetString("k", nullptr));
         EXPECT_EQ(E_INVALIDARG, b->SetWString("k", nullptr));
         EXPECT_EQ(E_INVALIDARG, b->SetInt32(nullptr, 1));
         EXPECT_EQ(E_INVALIDARG, b->SetString(nullptr, "x"));
         EXPECT_EQ("keep", StringOf(b, "k"));
         // Empty text is a value of its own and is stored, unlike a null pointer, which is
         // refused.
         EXPECT_EQ(S_OK, b->SetString("empty", ""));
         EXPECT_EQ("", StringOf(b, "empty"));
     }},
    {"missing keys and null outs",
     [](IASBundle* b) {
         int32_t v = 0;
         int64_t w = 0;
         uint32_t size = 0;
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetInt32("none", &v));
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetInt64("none", &w));
         // A missing key wins over the size query: the answer is not S_MOREDATA, so a caller can
         // probe for a key and its size in one call.
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetWString("none", nullptr, &size));
         EXPECT_EQ(E_PROP_NOTFOUND, b->GetValueType("none", &w));
         // A null key is a bad argument, not a missing key; the two give different codes.
         EXPECT_EQ(E_INVALIDARG, b->GetInt32(nullptr, &v));
         b->SetInt32("k", 1);
         EXPECT_EQ(E_INVALIDARG, b->GetInt32("k", nullptr));
         EXPECT_EQ(E_INVALIDARG, b->GetValueType("k", nullptr));
         EXPECT_EQ(E_INVALIDARG, b->GetCount(nullptr));
     }},
    {"binary values round-trip with their size",
     [](IASBundle* b) {
         // Zeros at the start, middle and end would cut the data short if it were handled as text
         // anywhere on the way.
         const unsigned char data[5] = {0, 1, 0, 2, 0};
         ASSERT_EQ(S_OK, b->SetBinary("bin", data, 5));
         uint32_t size = 0;
         EXPECT_EQ(S_MOREDATA, b->GetBinary("bin", nullptr, &size));
         EXPECT_EQ(5u, size);
         unsigned char out[5] = {};
         // The size filled in by the query goes straight back as the capacity. It is exactly 5, as
         // binary values carry no terminator.
         EXPECT_EQ(S_OK, b->GetBinary("bin", out, &size));
         EXPECT_EQ(0, std::memcmp(data, out, 5));
     }},
    {"Enumerate calls one typed callback per key",
     [](IASBundle* b) {
         RecordingVisitor empty;
         b->Enumerate(&empty);
         EXPECT_TRUE(empty.calls.empty());
         // A null visitor must be tolerated; the check is that the call returns and the bundle can
         // still be filled afterwards.
         b->Enumerate(nullptr);
         b->SetInt32("1", -3);
         // 1 << 33 is 8589934592, past the int32 range, so a value cut to 32 bits on its way to
         // OnInt64 would show.
         b->SetInt64("2", 1LL << 33);
         b->SetString("3", "s");
         b->SetWString("4", L"wide");
         b->SetBinary("5", reinterpret_cast<const unsigned char*>("bb"), 2);
         RecordingVisitor visitor;
         b->Enumerate(&visitor);
         EXPECT_EQ((std::vector<std::string>{"i32 1=-3", "i64 2=8589934592", "s 3=s", "w 4=4", "b 5=bb"}),
                   visitor.calls);
     }},
    {"keys alike in their first eight bytes stay apart",
     [](IASBundle* b) {
         // Same first eight bytes, different lengths or tails; one key of
         // exactly eight bytes and one past the bytes kept in place.
         const char* const keys[] = {"CS.IS_PE",     "CS.IS_PE2",    "CS.IS_PF",
                                     "CS.IS_X64_PE", "CS.IS_X64_PF", "CS.GRPC_STATUS_CODE_AND_MORE_THAN_24"};
         int32_t n = 0;
         // The keys get the values 1 to 6 in this order. If two of them were taken for the same
         // key, the later value would show up under the earlier one in the next loop.
         for (const char* key : keys) ASSERT_EQ(S_OK, b->SetInt32(key, ++n));
         n = 0;
         for (const char* key : keys) EXPECT_EQ(++n, Int32Of(b, key)) << key;
         // Near misses: the first is a stored key without its last byte, the second a stored key
         // with one byte added. Neither may match.
         EXPECT_EQ(-99999, Int32Of(b, "CS.IS_P"));
         EXPECT_EQ(-99999, Int32Of(b, "CS.IS_X64_PE3"));
         // A key sorts before its own extensions, so "CS.IS_PE" precedes "CS.IS_PE2", and "CS.G"
         // comes ahead of "CS.I".
         EXPECT_EQ((std::vector<std::string>{"CS.GRPC_STATUS_CODE_AND_MORE_THAN_24", "CS.IS_PE", "CS.IS_PE2",
                                             "CS.IS_PF", "CS.IS_X64_PE", "CS.IS_X64_PF"}),
                   KeysOf(b));
         // Setting the longest key again must find the existing entry. The count stays at 6; a
         // failed match would make it 7.
         ASSERT_EQ(S_OK, b->SetInt32("CS.GRPC_STATUS_CODE_AND_MORE_THAN_24", 40));
         EXPECT_EQ(40, Int32Of(b, "CS.GRPC_STATUS_CODE_AND_MORE_THAN_24"));
         int count = 0;
         EXPECT_EQ(S_OK, b->GetCount(&count));
         EXPECT_EQ(6, count);
     }},
    {"a value moves between short and long storage",
     [](IASBundle* b) {
         // The text goes from short to 300 characters and back, then to 100 wide characters ((100
         // + 1) * 4 = 404 bytes) and finally to a number, all under one key, so each change has to
         // drop the storage of the value before it.
         const std::string longText(300, 'L');
         ASSERT_EQ(S_OK, b->SetString("k", "short"));
         ASSERT_EQ(S_OK, b->SetString("k", longText.c_str()));
         EXPECT_EQ(longText, StringOf(b, "k"));
         ASSERT_EQ(S_OK, b->SetString("k", "again short"));
         EXPECT_EQ("again short", StringOf(b, "k"));
         const std::wstring longWide(100, L'w');
         ASSERT_EQ(S_OK, b->SetWString("k", longWide.c_str()));
         EXPECT_EQ(longWide, WStringOf(b, "k"));
         ASSERT_EQ(S_OK, b->SetInt32("k", 9));
         EXPECT_EQ(9, Int32Of(b, "k"));
     }},
    {"many keys, in and out of byte order",
     [](IASBundle* b) {
         // More keys than a bundle makes room for at first, values of both storages.
         std::vector<std::string> sorted;
         // Counting down mixes the insertion places, because byte order is not number order:
         // "key.9" arrives after "key.10" to "key.99" and belongs between "key.89" and "key.90".
         for (int i = 99; i >= 0; --i) {
             const std::string key = "key." + std::to_string(i);
             // The padding runs from 0 to 39 letters and starts again, so i = 39 gives 41
             // characters while i = 40 gives just "40". The number at the end keeps values of
             // equal padding distinct.
             const std::string value = std::string(static_cast<size_t>(i % 40), 'v') + std::to_string(i);
             ASSERT_EQ(S_OK, b->SetString(key.c_str(), value.c_str()));
             sorted.push_back(key);
         }
         std::sort(sorted.begin(), sorted.end());
         EXPECT_EQ(sorted, KeysOf(b));
         for (int i = 0; i < 100; ++i) {
             const std::string key = "key." + std::to_string(i);
             EXPECT_EQ(std::string(static_cast<size_t>(i % 40), 'v') + std::to_string(i), StringOf(b, key.c_str()));
         }
         RecordingVisitor visitor;
         b->Enumerate(&visitor);
         ASSERT_EQ(100u, visitor.calls.size());
         // "key.0" sorts first, and for i = 0 there is no padding, so its value is the bare "0".
         EXPECT_EQ("s key.0=0", visitor.calls.front());
     }},
    {"Clear removes every key",
     [](IASBundle* b) {
         b->SetInt32("a", 1);
         b->SetString("bb", "x");
         b->Clear();
         int count = -1;
         EXPECT_EQ(S_OK, b->GetCount(&count));
         EXPECT_EQ(0, count);
         int size = 0;
         EXPECT_EQ(S_MOREDATA, b->GetKeys(nullptr, &size));
         EXPECT_EQ(1, size);
         // Clearing empties the bundle without ending its use: the same key can be set again and
         // shows the new value.
         EXPECT_EQ(S_OK, b->SetInt32("a", 2));
         EXPECT_EQ(2, Int32Of(b, "a"));
     }},
};

using CSBundleTest = CloudModuleTest;

TEST_F(CSBundleTest, OperationsFollowTheBundleContract) {
    for (const BundleCase& c : kBundleCases) {
        SCOPED_TRACE(c.name);
        Base::CSmartPtr<IASBundle> bundle = NewBundle();
        ASSERT_TRUE(bundle);
        // The case borrows the pointer while the smart pointer keeps the reference. A failed
        // ASSERT inside a case leaves that case alone, so the loop goes on to the next row.
        c.run(bundle.Get());
    }
}

// The pointer handed out is the IASBundle itself, ISmartUnknown its second base.
TEST_F(CSBundleTest, HandsOutTheBundleLayout) {
    // Object counts are compared with this starting value instead of zero, so objects already
    // alive elsewhere do not disturb the test.
    const long before = Control("live_objects");
    {
        Base::CSmartPtr<IASBundle> bundle = NewBundle();
        ASSERT_TRUE(bundle);
        EXPECT_EQ(before + 1, Control("live_objects"));
        void* same = nullptr;
        EXPECT_EQ(S_OK, bundle->QueryInterface(&IID_IASBundle, &same));
        EXPECT_EQ(static_cast<void*>(bundle.Get()), same);
        // QueryInterface added a reference that no smart pointer holds. It has to be given back by
        // hand, or the live count at the end would not return to its start.
        bundle->Release();
        same = nullptr;
        EXPECT_EQ(S_OK, bundle->QueryInterface(&CLSID_CSBundle, &same));
        EXPECT_EQ(static_cast<void*>(bundle.Get()), same);
        bundle->Release();
        void* unknown = nullptr;
        EXPECT_EQ(S_OK, bundle->QueryInterface(&IID_ISmartUnknown, &unknown));
        EXPECT_EQ(static_cast<ISmartUnknown*>(bundle.Get()), unknown);
        // Converting to the second base moves the address, so the bundle's raw pointer must not be
        // reinterpreted as an ISmartUnknown. Code that gets it as void* has to cast it to
        // IASBundle first.
        EXPECT_NE(static_cast<void*>(bundle.Get()), unknown);
        static_cast<ISmartUnknown*>(unknown)->Release();
        // The odd starting value shows that a refused query leaves the out pointer as it was.
        // Callers therefore have to check the result and not the pointer.
        void* other = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(E_NOINTERFACE, bundle->QueryInterface(&CLSID_CSHashQuery, &other));
        EXPECT_EQ(reinterpret_cast<void*>(0x1), other);
    }
    EXPECT_EQ(before, Control("live_objects"));
}

TEST_F(CSBundleTest, ArrayKeepsItsBundles) {
    const long before = Control("live_objects");
    {
        Base::CSmartPtr<IASBundleArray> array = NewArray();
        ASSERT_TRUE(array);
        EXPECT_EQ(0u, array->GetCount());
        EXPECT_EQ(nullptr, array->GetItem(0));
        EXPECT_EQ(E_INVALIDARG, array->Add(nullptr));
        // A plain pointer without a reference of its own; it remains valid after the inner block
        // because the array then keeps the bundle alive.
        IASBundle* first = nullptr;
        {
            Base::CSmartPtr<IASBundle> a = NewBundle();
            Base::CSmartPtr<IASBundle> b = NewBundle();
            a->SetInt32("scan_item_index", 0);
            b->SetInt32("scan_item_index", 1);
            EXPECT_EQ(S_OK, array->Add(a.Get()));
            EXPECT_EQ(S_OK, array->Add(b.Get()));
            first = a.Get();
        }
        // The array and its two bundles make 3. The local smart pointers are gone by now, so the
        // array must have taken its own references in Add.
        EXPECT_EQ(before + 3, Control("live_objects"));
        EXPECT_EQ(2u, array->GetCount());
        // GetItem lends the pointer without a reference for the caller to release: nothing is
        // released here, and the final count still comes back to its start.
        EXPECT_EQ(first, array->GetItem(0));
        EXPECT_EQ(1, Int32Of(array->GetItem(1), "scan_item_index"));
        EXPECT_EQ(nullptr, array->GetItem(2));
        void* unknown = nullptr;
        EXPECT_EQ(S_OK, array->QueryInterface(&IID_ISmartUnknown, &unknown));
        static_cast<ISmartUnknown*>(unknown)->Release();
    }
    EXPECT_EQ(before, Control("live_objects"));
}

TEST_F(CSBundleTest, FactoryAnswersItsFourClasses) {
    CloudModule& m = CloudModule::Get();
    void* out = nullptr;
    EXPECT_EQ(E_INVALIDARG, m.create(nullptr, &out));
    EXPECT_EQ(E_INVALIDARG, m.create(&CLSID_CSBundle, nullptr));
    // The factory goes by class ids. A bundle answers to IID_IASBundle once it exists, but it
    // cannot be created under that id.
    EXPECT_EQ(E_NOINTERFACE, m.create(&IID_IASBundle, &out));
    EXPECT_EQ(nullptr, out);
    // The bundle's pointer is an IASBundle, not an ISmartUnknown; see HandsOutTheBundleLayout.
    for (const GUID* id : {&CLSID_CSBundleArray, &CLSID_CSHashQuery, &CLSID_CSRuleQuery}) {
        Base::CSmartPtr<ISmartUnknown> object;
        ASSERT_EQ(S_OK, m.create(id, reinterpret_cast<void**>(&object)));
        void* again = nullptr;
        EXPECT_EQ(S_OK, object->QueryInterface(id, &again));
        EXPECT_EQ(static_cast<void*>(object.Get()), again);
        // Gives back the reference from QueryInterface; the one from create belongs to the smart
        // pointer.
        object->Release();
    }
}

}  // namespace
}  // namespace cstest
