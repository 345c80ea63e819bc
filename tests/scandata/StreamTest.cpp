// The stream property map, the memory stream and the IStream adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "IYAKEngine.h"
#include "enginescan/CallBack.h"
#include "enginescan/ScanResult.h"
#include "scandata/MemoryStream2.h"
#include "scandata/StreamByBapi.h"
#include "scandata/StreamPropertyMap.h"
#include "scandata/ZvStream.h"
#include "support/TestSupport.h"

namespace {

// Dispose only counts and frees nothing, so the tests can keep the object on the stack, hand it to
// a map more than once and read the count after the map is gone.
struct CountingObject : ITStreamPropertyObject {
    int disposed = 0;
    void Dispose() override { ++disposed; }
};

tagST_PROPVARIANT Value(uint32_t type, void* ptr) {
    tagST_PROPVARIANT v{};
    v.type = type;
    v.ptr = ptr;
    return v;
}

// The variant lives only for this call, so the map has to take what it needs before SetProperty
// returns.
bool Put(CStreamPropertyMap& map, tagE_PROPERTY id, uint32_t type, void* ptr) {
    const tagST_PROPVARIANT v = Value(type, ptr);
    return map.SetProperty(id, &v);
}

// A length-prefixed byte array as type 8192 expects it.
std::vector<uint8_t> Blob(int32_t length, const char* bytes) {
    // Blob(5, "12345") is 9 bytes: the length 5 as an int32_t, then the five characters. A
    // negative length yields the four length bytes alone and never reads the source pointer, so
    // Blob(-1, nullptr) is a valid way to build a bad array.
    std::vector<uint8_t> blob(sizeof(int32_t) + (length > 0 ? static_cast<size_t>(length) : 0));
    std::memcpy(blob.data(), &length, sizeof(length));
    if (length > 0) std::memcpy(blob.data() + sizeof(length), bytes, static_cast<size_t>(length));
    return blob;
}

// Ownership hangs on this property id, not on the type: the tests store their objects under it
// with type 1, and the map disposes what it held there.
const auto kObjectId = STREAM_PROP_OWNED_OBJECT;

// One id is set four times with changing types, so each set must replace both the type and the
// value. Texts and byte arrays are copied, which the change to text[0] after the set would
// otherwise reveal.
TEST(StreamPropertyMap, CopiesTextsAndByteArrays) {
    CStreamPropertyMap map;
    const auto id = static_cast<tagE_PROPERTY>(7);
    char text[] = "name";
    ASSERT_TRUE(Put(map, id, ST_PROP_TYPE_STRING, text));
    text[0] = 'X';
    tagST_PROPVARIANT out{};
    ASSERT_TRUE(map.GetProperty(id, &out));
    EXPECT_EQ(ST_PROP_TYPE_STRING, out.type);
    EXPECT_STREQ("name", out.text);

    std::vector<uint8_t> blob = Blob(5, "12345");
    ASSERT_TRUE(Put(map, id, ST_PROP_TYPE_BLOB, blob.data()));
    ASSERT_TRUE(map.GetProperty(id, &out));
    EXPECT_EQ(ST_PROP_TYPE_BLOB, out.type);
    // The pointer handed out is the map's own and stands at the first data byte; the length prefix
    // the caller passed in is not in front of what it reads.
    EXPECT_NE(static_cast<const void*>(blob.data()), out.ptr);
    EXPECT_EQ(0, std::memcmp("12345", out.bytes, 5));

    tagST_PROPVARIANT number{};
    number.type = 20;
    number.i64 = -42;
    ASSERT_TRUE(map.SetProperty(id, &number));
    ASSERT_TRUE(map.GetProperty(id, &out));
    EXPECT_EQ(-42, out.i64);

    // A null text is a valid value: the property exists and reads back as null. A null byte array,
    // in contrast, is refused.
    ASSERT_TRUE(Put(map, id, ST_PROP_TYPE_STRING, nullptr));
    ASSERT_TRUE(map.GetProperty(id, &out));
    EXPECT_EQ(nullptr, out.ptr);
}

TEST(StreamPropertyMap, RefusesBadByteArraysAndArguments) {
    CStreamPropertyMap map;
    const auto id = static_cast<tagE_PROPERTY>(3);
    std::vector<uint8_t> good = Blob(2, "ok");
    ASSERT_TRUE(Put(map, id, ST_PROP_TYPE_BLOB, good.data()));
    // Both refused sets must be recognised before the stored copy is released, because the old
    // "ok" has to remain readable afterwards.
    std::vector<uint8_t> negative = Blob(-1, nullptr);
    EXPECT_FALSE(Put(map, id, ST_PROP_TYPE_BLOB, negative.data()));
    EXPECT_FALSE(Put(map, id, ST_PROP_TYPE_BLOB, nullptr));
    tagST_PROPVARIANT out{};
    ASSERT_TRUE(map.GetProperty(id, &out));  // the old value is untouched
    EXPECT_EQ(0, std::memcmp("ok", out.bytes, 2));

    EXPECT_FALSE(map.SetProperty(id, nullptr));
    EXPECT_FALSE(map.GetProperty(id, nullptr));
    EXPECT_FALSE(map.GetProperty(static_cast<tagE_PROPERTY>(99), &out));
    EXPECT_FALSE(map.DeleteProperty(static_cast<tagE_PROPERTY>(99)));
    EXPECT_TRUE(map.DeleteProperty(id));
    EXPECT_FALSE(map.GetProperty(id, &out));
}

// The map disposes an owned object when another pointer replaces it, when the property is deleted
// and when the map itself goes. Setting the pointer it already holds must do nothing, or the map
// would keep an object it had just disposed. The second object is counted twice because it is put
// in again after the deletion.
TEST(StreamPropertyMap, OwnedObjectIsDisposedOnceWhenItGoes) {
    CountingObject first;
    CountingObject second;
    {
        CStreamPropertyMap map;
        ASSERT_TRUE(Put(map, kObjectId, 1, &first));
        ASSERT_TRUE(Put(map, kObjectId, 1, &first));  // same pointer: kept
        EXPECT_EQ(0, first.disposed);
        ASSERT_TRUE(Put(map, kObjectId, 1, &second));
        EXPECT_EQ(1, first.disposed);
        ASSERT_TRUE(map.DeleteProperty(kObjectId));
        EXPECT_EQ(1, second.disposed);
        ASSERT_TRUE(Put(map, kObjectId, 1, nullptr));
        ASSERT_TRUE(Put(map, kObjectId, 1, &second));  // replacing null disposes nothing
        EXPECT_EQ(1, second.disposed);
    }
    EXPECT_EQ(1, first.disposed);
    EXPECT_EQ(2, second.disposed);  // the map's destruction
}

// The function type of an interface's QueryInterface, whatever class declares it.
template <class M>
struct MemberFunction;
// Dropping the class from the member pointer type lets two unrelated interfaces be compared by
// return type and parameters alone. Only plain non-const members match; the primary template has
// no definition, so a const QueryInterface would fail to compile instead of comparing unequal.
template <class R, class C, class... A>
struct MemberFunction<R (C::*)(A...)> {
    using type = R(A...);
};
template <class I>
using QueryInterfaceOf = typename MemberFunction<decltype(&I::QueryInterface)>::type;

using zvtest::CallSlot;

// The engine asks the library's streams and callback with its own convention
// (the id by value, a byte answer, 0 for no), and the library's root declares
// that convention, so its own "no" cannot read as success.
TEST(MyUnknownRoot, StreamsAndCallbackAnswerNoInTheEnginesConvention) {
    EXPECT_TRUE((std::is_same<QueryInterfaceOf<IMyUnknown>, QueryInterfaceOf<IYAKUnknown>>::value))
        << "IMyUnknown::QueryInterface is declared as the engine calls it";

    auto* memory = new CMemoryStream2();
    auto* file = new CStreamByBapi();
    ScanResult result;
    COCallBack callback(&result, 0);
    struct Object {
        const char* name;
        IMyUnknown* root;
    } objects[] = {{"memory stream", memory}, {"file stream", file}, {"engine callback", &callback}};
    for (const Object& object : objects) {
        // A COM-style refusal such as E_NOINTERFACE, 0x80004002, has the low byte 0x02, and a
        // caller that looks at one byte would take it for yes. The answer must therefore be a
        // plain 0.
        for (const GUID& iid : {IID_ISmartUnknown, IID_IZvFileContent, IID_YAKEngine2, GUID{}}) {
            SCOPED_TRACE(object.name);
            // The out pointer starts at a local variable, so storing null would be noticed just
            // like storing an object.
            int sentinel = 0;
            void* out = &sentinel;
            EXPECT_EQ(0, CallSlot<uint8_t>(object.root, 2, iid, &out));
            EXPECT_EQ(static_cast<void*>(&sentinel), out) << "nothing is written";
        }
    }
    // Zero here means that the creator's reference was the only one left: no refused query may
    // have added to the count. The callback is a local and is not released.
    EXPECT_EQ(0u, memory->Release());
    EXPECT_EQ(0u, file->Release());
}

// The engine reads a property and sets it again from the pointer it was
// handed: the stream's own copy, or a place inside it. The new value must be
// taken before the old copy goes.
TEST(StreamProperties, SetFromTheStreamsOwnCopy) {
    // "x" then a length-prefixed "ok": a byte array whose tail is itself one.
    std::vector<uint8_t> nested = {'x'};
    // Nested is 7 bytes: 'x', a four-byte length of 2 and "ok". The case with offset 1 skips the
    // 'x' and so hands the stream a valid byte array lying inside its own copy.
    const std::vector<uint8_t> ok = Blob(2, "ok");
    nested.insert(nested.end(), ok.begin(), ok.end());
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> first;  // a NUL-terminated text, or a length-prefixed byte array
        size_t offset;               // where in the handed-out copy the new value starts
        std::string expected;        // the text, or the bytes, kept afterwards
    };
    const std::vector<Case> cases = {
        {"text, the same pointer", ST_PROP_TYPE_STRING, {'n', 'a', 'm', 'e', 0}, 0, "name"},
        {"text, its tail", ST_PROP_TYPE_STRING, {'n', 'a', 'm', 'e', 0}, 2, "me"},
        {"long text, the same pointer", ST_PROP_TYPE_STRING,
         [] {
             std::vector<uint8_t> t(300, 'L');
             t.push_back(0);
             return t;
         }(),
         0, std::string(300, 'L')},
        {"byte array, the same pointer", ST_PROP_TYPE_BLOB, Blob(5, "12345"), 0, "12345"},
        {"byte array, the one inside it", ST_PROP_TYPE_BLOB, Blob(static_cast<int32_t>(nested.size()),
                                                                  reinterpret_cast<const char*>(nested.data())),
         1, "ok"},
    };
    std::shared_ptr<uint8_t[]> bytes(new uint8_t[4]());
    // The same cases run against both stream classes. The file stream is never opened, so its
    // properties have to work without a file.
    for (int kind = 0; kind < 2; ++kind) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind == 0 ? "memory stream: " : "file stream: ") + c.name);
            ITStream* stream = nullptr;
            if (kind == 0) {
                auto* memory = new CMemoryStream2();
                memory->SetBuffer(bytes, 4);
                stream = memory;
            } else {
                stream = new CStreamByBapi();
            }
            const auto id = static_cast<tagE_PROPERTY>(9);
            std::vector<uint8_t> first = c.first;
            tagST_PROPVARIANT value{};
            value.type = c.type;
            value.ptr = first.data();
            ASSERT_TRUE(stream->SetProperty(id, &value));
            // This pointer belongs to the stream and may be dead after the next set, which is why
            // the result is fetched again into a separate variant.
            tagST_PROPVARIANT handed{};
            ASSERT_TRUE(stream->GetProperty(id, &handed));
            tagST_PROPVARIANT again = handed;
            // Offset 2 in "name" leaves "me". For a byte array at offset 0 the pointer stands at
            // the data and not at a length: the first four characters of "12345" read as a
            // little-endian int32_t would be 875770417. The stream must therefore recognise its
            // own pointer and keep the value.
            again.bytes = handed.bytes + c.offset;
            EXPECT_TRUE(stream->SetProperty(id, &again));
            tagST_PROPVARIANT out{};
            ASSERT_TRUE(stream->GetProperty(id, &out));
            EXPECT_EQ(c.type, out.type);
            ASSERT_NE(nullptr, out.ptr);
            if (c.type == ST_PROP_TYPE_STRING) {
                EXPECT_EQ(c.expected, std::string(out.text));
            } else {
                // A byte array has no terminator, so the expected length limits how much is read.
                EXPECT_EQ(c.expected, std::string(reinterpret_cast<const char*>(out.bytes), c.expected.size()));
            }
            EXPECT_TRUE(stream->DeleteProperty(id));
            EXPECT_EQ(0u, stream->Release());
        }
    }
}

// A 10-byte memory stream.
struct MemoryStreamFixture : ::testing::Test {
    // The byte at position n is the digit n, so a read shows directly where it started. The stream
    // begins with one reference, which TearDown gives back.
    void SetUp() override {
        stream = new CMemoryStream2();
        std::shared_ptr<uint8_t[]> bytes(new uint8_t[10]);
        for (int i = 0; i < 10; ++i) bytes[i] = static_cast<uint8_t>('0' + i);
        stream->SetBuffer(bytes, 10);
    }
    void TearDown() override { stream->Release(); }
    CMemoryStream2* stream = nullptr;
};

// ReadAt cuts the request to what is left: 5 bytes wanted at position 8 of 10 give 2, and the
// position moves to 10. Nothing to read, a count of zero or less and a null buffer all give 0.
TEST_F(MemoryStreamFixture, ReadsAndSeeks) {
    uint8_t buffer[8] = {};
    EXPECT_EQ(2u, stream->ReadAt(8, buffer, 5));
    EXPECT_EQ(0, std::memcmp("89", buffer, 2));
    EXPECT_EQ(10u, stream->Position());
    EXPECT_EQ(0u, stream->ReadAt(10, buffer, 1));
    EXPECT_EQ(0u, stream->ReadAt(0, buffer, 0));
    EXPECT_EQ(0u, stream->ReadAt(0, buffer, -1));
    EXPECT_EQ(0u, stream->ReadAt(0, nullptr, 1));

    uint64_t position = 0;
    EXPECT_TRUE(stream->Seek(-3, &position, 2));
    EXPECT_EQ(7u, position);
    uint32_t done = 99;
    // From position 7, 3 of the 8 bytes remain, and a short read still succeeds. Read answers
    // false only when bytes were asked for and none could be delivered; asking for zero succeeds
    // even at the end and leaves the caller's counter at 99.
    EXPECT_TRUE(stream->Read(buffer, 8, &done));
    EXPECT_EQ(3u, done);
    EXPECT_FALSE(stream->Read(buffer, 8, &done));  // at the end
    done = 99;
    EXPECT_TRUE(stream->Read(buffer, 0, &done));
    EXPECT_EQ(99u, done);
    EXPECT_FALSE(stream->Read(nullptr, 1, &done));
}

// Origins 0, 1 and 2 count from the start, the current position and the end. From position 4 in 10
// bytes, the first three refused seeks would each land on -1, the nearest illegal position. A
// refused seek must leave the position at 4.
TEST_F(MemoryStreamFixture, NegativePositionsAreRefusedForEveryOrigin) {
    uint64_t position = 0;
    ASSERT_TRUE(stream->Seek(4, &position, 0));
    EXPECT_FALSE(stream->Seek(-1, &position, 0));
    EXPECT_FALSE(stream->Seek(-5, &position, 1));
    EXPECT_FALSE(stream->Seek(-11, &position, 2));
    EXPECT_FALSE(stream->Seek(INT64_MIN, &position, 1));
    EXPECT_EQ(4u, stream->Position());
    EXPECT_TRUE(stream->Seek(-4, &position, 1));
    EXPECT_EQ(0u, position);
    // The output pointer is optional. This seek lands exactly on 0, the lowest position allowed,
    // and the next one goes to 10 + 5 = 15.
    EXPECT_TRUE(stream->Seek(-10, nullptr, 2));
    EXPECT_TRUE(stream->Seek(5, &position, 2));  // past the end is allowed
    EXPECT_EQ(15u, position);
    EXPECT_TRUE(stream->Seek(1, &position, 7));  // unknown origin leaves the position
    EXPECT_EQ(15u, position);
}

// Every changing call is refused, and the read after them shows that byte 0 is still '0'. OpenA
// sets the path that GetPath returns, and a null SetPath leaves it alone.
TEST_F(MemoryStreamFixture, IsReadOnlyAndKeepsSizeAfterClose) {
    const uint8_t bytes[] = {1};
    uint32_t done = 0;
    EXPECT_EQ(0u, stream->WriteAt(0, bytes, 1));
    EXPECT_FALSE(stream->Write(bytes, 1, &done));
    EXPECT_FALSE(stream->SetSize(3));
    EXPECT_FALSE(stream->ReopenWritable());
    EXPECT_FALSE(stream->Delete());
    EXPECT_FALSE(stream->RenameA("x"));
    EXPECT_FALSE(stream->RenameW(L"x"));
    uint8_t buffer[2] = {};
    EXPECT_EQ(1u, stream->ReadAt(0, buffer, 1));
    EXPECT_EQ('0', buffer[0]);

    EXPECT_TRUE(stream->OpenA("name"));
    EXPECT_STREQ("name", stream->GetPath());
    stream->SetPath(nullptr);
    EXPECT_STREQ("name", stream->GetPath());
    // Close drops the data but not the size, so a size of 10 does not mean that a closed stream
    // can still be read.
    stream->Close();
    EXPECT_EQ(10u, stream->GetSize());
    EXPECT_EQ(0u, stream->ReadAt(0, buffer, 1));
}

// A buffer with size 0 and a null buffer with size 4 both leave the stream empty; the size must
// stay 0 in the second case, since there would be nothing behind it.
TEST(MemoryStream, SizeZeroKeepsTheBufferEmpty) {
    auto* stream = new CMemoryStream2();
    std::shared_ptr<uint8_t[]> bytes(new uint8_t[4]());
    stream->SetBuffer(bytes, 0);
    stream->SetBuffer(nullptr, 4);
    uint8_t buffer[4];
    EXPECT_EQ(0u, stream->ReadAt(0, buffer, 4));
    EXPECT_EQ(0u, stream->GetSize());
    EXPECT_EQ(2u, stream->AddRef());
    EXPECT_EQ(1u, stream->Release());
    EXPECT_EQ(0u, stream->Release());
}

// The adapter's Seek takes the origin before the output pointer, while the stream takes it last. A
// refusal by the stream comes back as -1, and calls the adapter does not offer answer E_NOTIMPL.
TEST_F(MemoryStreamFixture, AdapterPassesThroughAndKeepsItsOwnCount) {
    CZvStream adapter(stream);  // on the stack
    uint8_t buffer[4] = {};
    uint64_t done = 77;
    EXPECT_EQ(S_OK, adapter.Read(buffer, 0, &done));
    EXPECT_EQ(77u, done);  // a read of nothing leaves the caller's value
    EXPECT_EQ(S_OK, adapter.Read(buffer, 4, &done));
    EXPECT_EQ(4u, done);
    EXPECT_EQ(0, std::memcmp("0123", buffer, 4));
    uint64_t position = 0;
    EXPECT_EQ(-1, adapter.Seek(-11, 2, &position));
    EXPECT_EQ(S_OK, adapter.Seek(-1, 2, &position));
    EXPECT_EQ(9u, position);
    EXPECT_EQ(-1, adapter.Write(buffer, 1, &done));
    EXPECT_EQ(-1, adapter.SetSize(1));
    EXPECT_EQ(E_NOTIMPL, adapter.QueryInterface(nullptr, nullptr));
    EXPECT_EQ(E_NOTIMPL, adapter.Commit(0));
    EXPECT_EQ(E_NOTIMPL, adapter.Clone(nullptr));

    // Someone else's AddRef/Release pair must not delete a stack adapter.
    adapter.AddRef();
    // A directly constructed adapter starts at count 0, so this pair goes to 1 and back to 0
    // without deleting it. The read that follows depends on that.
    EXPECT_EQ(0u, adapter.Release());
    EXPECT_EQ(S_OK, adapter.Read(buffer, 1, &done));

    // With no stream behind it, the adapter answers -1 to each of these calls.
    CZvStream empty;
    EXPECT_EQ(-1, empty.Read(buffer, 1, &done));
    EXPECT_EQ(-1, empty.Seek(0, 0, nullptr));
    EXPECT_EQ(-1, empty.SetSize(0));
}

// An adapter from CreateInstance starts at count 1, belongs to the caller and is deleted by its
// last Release. AddRef serves as the probe for the stream's count: the fixture, the adapter and
// the probe make 3, and once the adapter is gone the same probe gives 2. Each probe is undone at
// once, so TearDown still drops the last reference.
TEST_F(MemoryStreamFixture, HeapAdapterLivesByItsCount) {
    IStream* adapter = nullptr;
    ASSERT_EQ(S_OK, CZvStream::CreateInstance(stream, &adapter));
    EXPECT_EQ(3u, stream->AddRef());  // the adapter holds one
    stream->Release();
    EXPECT_EQ(2u, adapter->AddRef());
    EXPECT_EQ(1u, adapter->Release());
    EXPECT_EQ(0u, adapter->Release());
    EXPECT_EQ(2u, stream->AddRef());  // the adapter let go of its reference
    stream->Release();
    EXPECT_EQ(E_INVALIDARG, CZvStream::CreateInstance(stream, nullptr));
}

}  // namespace
