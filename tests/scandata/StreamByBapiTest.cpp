// CStreamByBapi over the base module's file object: head geometry, reads
// across the head limit, write invalidation, renames and files that change
// under an open stream.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/ModuleLoader.h"
#include "foundation/SingleInstance.h"
#include "scandata/StreamByBapi.h"
#include "scandata/StreamHeadCache.h"
#include "support/TestSupport.h"

namespace {

// Byte i of a pattern file.
uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + i / 4096) & 0xFF); }

// The i / 4096 term makes blocks differ. 131 * 4096 is a multiple of 256, so without it every
// block would hold the same bytes and data from a wrong block would pass; with it, block 0 starts
// with 0 and block 1 with 1.
std::string Pattern(uint64_t size) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(PatternByte(i));
    return bytes;
}

// `offset` is the place in the file that data[0] came from, not an index into `data`.
bool MatchesPattern(const uint8_t* data, uint64_t offset, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        if (data[i] != PatternByte(offset + i)) return false;
    }
    return true;
}

// The total includes the "." and ".." entries and the descriptor of the listing itself, so it is
// only good for comparing two calls.
size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// A stream released on scope exit, and a temporary directory for its files.
struct StreamFixture : ::testing::Test {
    // Runs before the members are destroyed, so the stream lets go of its file before the
    // temporary directory goes.
    ~StreamFixture() override {
        if (stream != nullptr) stream->Release();
    }
    std::string MakeFile(const std::string& name, uint64_t size) {
        const std::string path = dir.Path() + "/" + name;
        zvtest::WriteFile(path, Pattern(size));
        return path;
    }
    // Each call starts on a new stream, so no position or loaded block carries over. The fixture
    // keeps the reference and the returned pointer is borrowed. A failed open is recorded but does
    // not stop the test.
    CStreamByBapi* Open(const std::string& path, bool largeHead = true) {
        if (stream != nullptr) stream->Release();
        stream = new CStreamByBapi();
        stream->SetLargeHead(largeHead);
        EXPECT_TRUE(stream->OpenA(path.c_str())) << path;
        return stream;
    }
    zvtest::TempDir dir;
    CStreamByBapi* stream = nullptr;
};

TEST_F(StreamFixture, EmptyFile) {
    Open(MakeFile("empty", 0));
    EXPECT_EQ(0u, stream->HeadSize());
    EXPECT_EQ(0u, stream->GetSize());
    uint8_t buffer[4];
    EXPECT_EQ(0u, stream->ReadAt(0, buffer, 4));
    // The odd start value shows that a failing Read leaves the count unwritten.
    uint32_t done = 7;
    EXPECT_FALSE(stream->Read(buffer, 4, &done));
    EXPECT_EQ(7u, done);
}

TEST_F(StreamFixture, LargeHeadGeometry) {
    Open(MakeFile("f5000", 5000));
    // 5000 bytes round up to two blocks of 4096, so the head is larger than the file.
    EXPECT_EQ(8192u, stream->HeadSize());
    EXPECT_EQ(2u, stream->HeadBlocks());
    std::vector<uint8_t> buffer(200);
    // Bytes 4000 to 4199 cross the block border at 4096, so this one read has to load both blocks.
    EXPECT_EQ(200u, stream->ReadAt(4000, buffer.data(), 200));
    EXPECT_TRUE(MatchesPattern(buffer.data(), 4000, 200));
    EXPECT_TRUE(stream->IsBlockLoaded(0));
    EXPECT_TRUE(stream->IsBlockLoaded(1));
    EXPECT_EQ(4200u, stream->Position());
    // Only 10 bytes lie between 4990 and the end at 5000, so the read is cut short rather than
    // refused.
    EXPECT_EQ(10u, stream->ReadAt(4990, buffer.data(), 100));
    EXPECT_TRUE(MatchesPattern(buffer.data(), 4990, 10));
    // From here on nothing can be delivered: an offset at the end, a zero or negative length, and
    // a null buffer all give 0.
    EXPECT_EQ(0u, stream->ReadAt(5000, buffer.data(), 1));
    EXPECT_EQ(0u, stream->ReadAt(0, buffer.data(), 0));
    EXPECT_EQ(0u, stream->ReadAt(0, buffer.data(), -5));
    EXPECT_EQ(0u, stream->ReadAt(0, nullptr, 5));
}

// One read over blocks loaded and not loaded, ending in a short last block:
// the runs between loaded blocks come in whole and every byte is right.
TEST_F(StreamFixture, ReadOverLoadedAndUnloadedBlocks) {
    const uint64_t size = 10 * 4096 + 100;
    Open(MakeFile("f41060", size));
    EXPECT_EQ(11u, stream->HeadBlocks());
    std::vector<uint8_t> buffer(size + 50);
    // Loads block 3 and then block 7 alone, which leaves three unloaded runs for the long read: 0
    // to 2, 4 to 6 and 8 to 10.
    EXPECT_EQ(10u, stream->ReadAt(3 * 4096 + 5, buffer.data(), 10));
    EXPECT_EQ(10u, stream->ReadAt(7 * 4096, buffer.data(), 10));
    EXPECT_FALSE(stream->IsBlockLoaded(2));
    // Starts at byte 1 and asks for more than is there, so size - 1 = 41059 bytes come back.
    EXPECT_EQ(size - 1, stream->ReadAt(1, buffer.data(), static_cast<int>(size + 50)));
    EXPECT_TRUE(MatchesPattern(buffer.data(), 1, size - 1));
    for (uint32_t block = 0; block < 11; ++block) EXPECT_TRUE(stream->IsBlockLoaded(block)) << block;
    EXPECT_EQ(size, stream->Position());
    EXPECT_EQ(100u, stream->ReadAt(10 * 4096, buffer.data(), 4096));
    EXPECT_TRUE(MatchesPattern(buffer.data(), 10 * 4096, 100));
}

TEST_F(StreamFixture, SmallHeadReadsPastItFromTheFile) {
    Open(MakeFile("f10000", 10000), false);
    EXPECT_EQ(4096u, stream->HeadSize());
    // A small head of 4096 bytes in four blocks has blocks of 1024, not the 4096 of a large head.
    EXPECT_EQ(4u, stream->HeadBlocks());
    std::vector<uint8_t> buffer(10000);
    // The head covers the first 4096 bytes; the other 5904 come from the file and must join on
    // without a gap.
    EXPECT_EQ(10000u, stream->ReadAt(0, buffer.data(), 10000));
    EXPECT_TRUE(MatchesPattern(buffer.data(), 0, 10000));
    EXPECT_EQ(10000u, stream->Position());
    EXPECT_EQ(904u, stream->ReadAt(9096, buffer.data(), 5000));
    EXPECT_TRUE(MatchesPattern(buffer.data(), 9096, 904));
}

TEST_F(StreamFixture, ReadAcrossTheHeadLimit) {
    // 40 MiB is more than the head limit, so the file has a part that the head cannot cover.
    const uint64_t size = 40ull << 20;
    Open(MakeFile("f40m", size));
    const uint64_t limit = CStreamByBapi::kLargeHeadLimit;
    EXPECT_EQ(limit, stream->HeadSize());
    uint8_t buffer[10] = {};
    // Two bytes come from the end of the head and eight from the file behind it, which leaves the
    // position at limit + 8.
    EXPECT_EQ(10u, stream->ReadAt(limit - 2, buffer, 10));
    EXPECT_TRUE(MatchesPattern(buffer, limit - 2, 10));
    EXPECT_EQ(limit + 8, stream->Position());
    EXPECT_EQ(10u, stream->ReadAt(size - 10, buffer, 100));  // past the head: straight from the file
    EXPECT_TRUE(MatchesPattern(buffer, size - 10, 10));
    EXPECT_EQ(size, stream->Position());
}

TEST_F(StreamFixture, SeekAndRead) {
    Open(MakeFile("f10", 10));
    uint64_t position = 0;
    // The last argument picks the base: 0 the start, 1 the current position, 2 the end. From the
    // end, 10 - 1 = 9.
    EXPECT_TRUE(stream->Seek(-1, &position, 2));
    EXPECT_EQ(9u, position);
    // The three refused seeks would all land on -1: 10 - 11, 9 - 10 and 0 - 1. None of them moves
    // the position.
    EXPECT_FALSE(stream->Seek(-11, &position, 2));
    EXPECT_FALSE(stream->Seek(-10, &position, 1));
    EXPECT_FALSE(stream->Seek(-1, &position, 0));
    EXPECT_EQ(9u, stream->Position());
    uint8_t buffer[4];
    uint32_t done = 0;
    // One byte is left at position 9, so a partial read counts as success and `done` tells how
    // much came.
    EXPECT_TRUE(stream->Read(buffer, 4, &done));
    EXPECT_EQ(1u, done);
    EXPECT_EQ(PatternByte(9), buffer[0]);
    done = 55;
    // A zero length succeeds but does not touch `done`, so a caller cannot rely on it being set to
    // 0.
    EXPECT_TRUE(stream->Read(buffer, 0, &done));
    EXPECT_EQ(55u, done);
    ASSERT_TRUE(stream->Seek(0, nullptr, 0));
    EXPECT_FALSE(stream->Read(buffer, 0x80000000u, &done));  // reaches ReadAt as a negative length
}

TEST_F(StreamFixture, WriteInvalidatesTheBlock) {
    const std::string path = MakeFile("f20000", 20000);
    Open(path);
    std::vector<uint8_t> buffer(4096);
    ASSERT_EQ(4096u, stream->ReadAt(3 * 4096, buffer.data(), 4096));
    ASSERT_TRUE(stream->IsBlockLoaded(3));
    // OpenA opens for reading only, so the stream has to be reopened before it can write.
    ASSERT_TRUE(stream->ReopenWritable());
    const uint8_t changed[] = {'X', 'Y', 'Z'};
    EXPECT_EQ(3u, stream->WriteAt(3 * 4096 + 10, changed, 3));
    EXPECT_EQ(3u * 4096 + 13, stream->Position());
    // If the block stayed loaded, the next read would return the bytes from before the write.
    EXPECT_FALSE(stream->IsBlockLoaded(3));
    ASSERT_EQ(3u, stream->ReadAt(3 * 4096 + 10, buffer.data(), 3));
    EXPECT_EQ(0, std::memcmp(changed, buffer.data(), 3));
    EXPECT_EQ(20000u, stream->GetSize());  // a write does not change the recorded size
}

TEST_F(StreamFixture, FileTruncatedAfterOpenGivesOnlyWhatIsLeft) {
    const std::string path = MakeFile("shrinks", 10000);
    Open(path);
    // Cuts the same file that the stream holds open, while the stream still records 10000 bytes.
    ASSERT_EQ(0, truncate(path.c_str(), 100));
    // Filled with a marker so that bytes the stream should not have written can be recognised.
    std::vector<uint8_t> buffer(5000, 0xEE);
    EXPECT_EQ(100u, stream->ReadAt(0, buffer.data(), 5000));
    EXPECT_TRUE(MatchesPattern(buffer.data(), 0, 100));
    EXPECT_EQ(0xEE, buffer[100]);
    EXPECT_EQ(100u, stream->Position());
    EXPECT_EQ(0u, stream->ReadAt(5000, buffer.data(), 10));  // a block that cannot be read
    EXPECT_EQ(0u, stream->ReadAt(200, buffer.data(), 10));   // past the short block that was read
}

// Overwrites `count` bytes at `offset` of a file in place with `value`.
void Overwrite(const std::string& path, uint64_t offset, uint64_t count, uint8_t value) {
    // Opened without truncation, so the file keeps its identity and size and the open stream sees
    // the new bytes.
    const int fd = open(path.c_str(), O_WRONLY);
    // A failing ASSERT leaves this helper only, not the test that called it; it also requires the
    // helper to return void.
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> bytes(count, value);
    ASSERT_EQ(static_cast<ssize_t>(count), pwrite(fd, bytes.data(), count, static_cast<off_t>(offset)));
    close(fd);
}

bool AllBytes(const uint8_t* data, uint64_t count, uint8_t value) {
    for (uint64_t i = 0; i < count; ++i) {
        if (data[i] != value) return false;
    }
    return true;
}

// A read that starts on a block with a run of unloaded blocks inside what it
// returns loads them like any other: later reads of those blocks come from
// the head, not from the file, and the file is read once per block.
TEST_F(StreamFixture, AlignedReadLoadsItsBlocksOnce) {
    const std::string path = MakeFile("aligned", 6 * 4096);
    Open(path);
    std::vector<uint8_t> buffer(4 * 4096, 0xEE);
    // The range is exactly blocks 1 and 2. Neighbours 0 and 3 must stay unloaded, and the buffer
    // byte after the range must keep its marker.
    EXPECT_EQ(2u * 4096, stream->ReadAt(4096, buffer.data(), 2 * 4096));
    EXPECT_TRUE(MatchesPattern(buffer.data(), 4096, 2 * 4096));
    EXPECT_EQ(0xEE, buffer[2 * 4096]);
    EXPECT_FALSE(stream->IsBlockLoaded(0));
    EXPECT_TRUE(stream->IsBlockLoaded(1));
    EXPECT_TRUE(stream->IsBlockLoaded(2));
    EXPECT_FALSE(stream->IsBlockLoaded(3));
    // From now on the bytes tell where a read was served from: the pattern means the head, 0x5A
    // means the file.
    Overwrite(path, 0, 6 * 4096, 0x5A);
    // Blocks 1 and 2 as first read; blocks 0 and 3 from the file as it is now.
    EXPECT_EQ(4u * 4096, stream->ReadAt(0, buffer.data(), 4 * 4096));
    EXPECT_TRUE(AllBytes(buffer.data(), 4096, 0x5A));
    EXPECT_TRUE(MatchesPattern(buffer.data() + 4096, 4096, 2 * 4096));
    EXPECT_TRUE(AllBytes(buffer.data() + 3 * 4096, 4096, 0x5A));
    // A run that ends after a loaded block: the loaded block from the head.
    EXPECT_EQ(3u * 4096, stream->ReadAt(3 * 4096, buffer.data(), 3 * 4096));
    EXPECT_TRUE(AllBytes(buffer.data(), 3 * 4096, 0x5A));
    EXPECT_EQ(6u * 4096, stream->Position());
}

// A file that shrank after open: an aligned read hands out what is left and
// leaves the rest of the caller's buffer as it was.
TEST_F(StreamFixture, AlignedReadOfAShrunkFileLeavesTheRestOfTheBuffer) {
    const std::string path = MakeFile("shrinks-aligned", 4 * 4096);
    Open(path);
    ASSERT_EQ(0, truncate(path.c_str(), 4096 + 100));
    std::vector<uint8_t> buffer(3 * 4096, 0xEE);
    // 4196 bytes are left: block 0 whole, 100 bytes of block 1 and nothing of block 2.
    EXPECT_EQ(4096u + 100, stream->ReadAt(0, buffer.data(), 3 * 4096));
    EXPECT_TRUE(MatchesPattern(buffer.data(), 0, 4096 + 100));
    EXPECT_TRUE(AllBytes(buffer.data() + 4096 + 100, 2 * 4096 - 100, 0xEE));
    EXPECT_EQ(4096u + 100, stream->Position());
    // The offset is inside the recorded 16384 bytes but past the real end, so the answer is 0.
    EXPECT_EQ(0u, stream->ReadAt(2 * 4096, buffer.data(), 4096));
}

// Large heads of closed streams are reused: a stream on a reused head hands
// out only its own file's bytes, and a head that has to be made new lets go
// of the idle ones first.
TEST_F(StreamFixture, ReusedHeadsHandOutOnlyTheNewFilesBytes) {
    const uint64_t twoMiB = 2u << 20;
    const std::string first = MakeFile("first", twoMiB);
    const std::string second = dir.Path() + "/second";
    zvtest::WriteFile(second, std::string(twoMiB, '\x11'));
    std::vector<uint8_t> buffer(twoMiB);
    Open(first);
    CStreamHeadCache* cache = Base::single_instance<CStreamHeadCache>::Peek();
    ASSERT_NE(nullptr, cache);
    // The cache is shared by the whole process; heads left idle by earlier tests would upset the
    // counts below.
    cache->Trim();
    // Fills the whole head with the first file's bytes, so any of them leaking into a later stream
    // would show.
    EXPECT_EQ(twoMiB, stream->ReadAt(0, buffer.data(), static_cast<int>(twoMiB)));
    stream->Release();
    // Cleared because the reference is gone; otherwise the next Open or the destructor would
    // release it again.
    stream = nullptr;
    EXPECT_EQ(1u, cache->IdleCount());

    Open(second);  // takes the first stream's head, full of the first file's bytes
    EXPECT_EQ(0u, cache->IdleCount());
    // The stream still records 2 MiB, but the file now ends at 5000. Blocks past that cannot be
    // filled, and the old bytes in the reused head must not be given out instead.
    ASSERT_EQ(0, truncate(second.c_str(), 5000));
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // 5000 - 1000 = 4000 bytes remain, though almost 2 MiB are asked for.
    EXPECT_EQ(4000u, stream->ReadAt(1000, buffer.data(), static_cast<int>(twoMiB - 1000)));
    EXPECT_TRUE(AllBytes(buffer.data(), 4000, 0x11));
    // 8192 is the first block start beyond the new end at 5000.
    EXPECT_EQ(0u, stream->ReadAt(8192, buffer.data(), 4096));
    EXPECT_EQ(0u, stream->ReadAt(twoMiB - 4096, buffer.data(), 4096));
    EXPECT_TRUE(AllBytes(buffer.data() + 4000, 1000, 0xEE));

    // A 32 MiB head does not fit the idle 2 MiB one: that one goes first.
    stream->Close();
    EXPECT_EQ(1u, cache->IdleCount());
    Open(MakeFile("f40m", 40ull << 20));
    // Nothing is idle: the small head was let go and the new one is in use.
    EXPECT_EQ(0u, cache->IdleCount());
    stream->Close();
    EXPECT_EQ(1u, cache->IdleCount());
    // A smaller head fits into the idle 32 MiB one.
    Open(first);
    EXPECT_EQ(0u, cache->IdleCount());
    EXPECT_EQ(twoMiB, stream->ReadAt(0, buffer.data(), static_cast<int>(twoMiB)));
    EXPECT_TRUE(MatchesPattern(buffer.data(), 0, twoMiB));
}

TEST_F(StreamFixture, CloseKeepsSizeAndProperties) {
    Open(MakeFile("f64", 64));
    tagST_PROPVARIANT value{};
    value.type = 3;
    value.i64 = 5;
    ASSERT_TRUE(stream->SetProperty(static_cast<tagE_PROPERTY>(2), &value));
    // Close gives up the file and the head, while size, path and properties stay, so the stream
    // can be opened again.
    stream->Close();
    uint8_t buffer[4];
    uint32_t done = 0;
    EXPECT_EQ(0u, stream->ReadAt(0, buffer, 4));
    EXPECT_FALSE(stream->Read(buffer, 4, &done));
    EXPECT_EQ(64u, stream->GetSize());
    tagST_PROPVARIANT out{};
    EXPECT_TRUE(stream->GetProperty(static_cast<tagE_PROPERTY>(2), &out));
    EXPECT_EQ(5, out.i64);
    // The argument comes from the stream itself, so OpenA must not discard its stored path before
    // it has used the new one.
    EXPECT_TRUE(stream->OpenA(stream->GetPath()));
    EXPECT_EQ(4u, stream->ReadAt(0, buffer, 4));
}

TEST_F(StreamFixture, ReopeningClosesTheOldFile) {
    const std::string a = MakeFile("a", 10);
    const std::string b = MakeFile("b", 20);
    Open(a);
    const size_t withOne = OpenDescriptors();
    ASSERT_TRUE(stream->OpenA(b.c_str()));
    // An unchanged count means that the first file was closed when the second was opened.
    EXPECT_EQ(withOne, OpenDescriptors());
    EXPECT_EQ(20u, stream->GetSize());
    EXPECT_STREQ(b.c_str(), stream->GetPath());
    EXPECT_FALSE(stream->OpenA((dir.Path() + "/missing").c_str()));
    EXPECT_FALSE(stream->OpenA(nullptr));
}

TEST_F(StreamFixture, RefusedReopenWritableKeepsTheOldFile) {
    const std::string path = MakeFile("gone", 8192);
    Open(path);
    // The open file lives on without a name, but its path no longer leads anywhere, so reopening
    // has to fail. The old file may be given up only after the new open has worked.
    ASSERT_EQ(0, unlink(path.c_str()));
    EXPECT_FALSE(stream->ReopenWritable());
    uint8_t buffer[16];
    EXPECT_EQ(16u, stream->ReadAt(4096, buffer, 16));  // the old file is still open
    EXPECT_TRUE(MatchesPattern(buffer, 4096, 16));
}

TEST_F(StreamFixture, DeleteRemovesTheFileOnce) {
    const std::string path = MakeFile("doomed", 10);
    Open(path);
    EXPECT_TRUE(stream->Delete());
    EXPECT_NE(0, access(path.c_str(), F_OK));
    // The file is already gone, so a second call reports failure.
    EXPECT_FALSE(stream->Delete());
}

TEST_F(StreamFixture, SetSizeRecordsTheSizeAndDropsTheHead) {
    const std::string path = MakeFile("sized", 10000);
    Open(path);
    uint8_t buffer[64];
    ASSERT_EQ(64u, stream->ReadAt(0, buffer, 64));
    // A refused change must leave the recorded size alone as well.
    EXPECT_FALSE(stream->SetSize(100));  // opened for reading only
    EXPECT_EQ(10000u, stream->GetSize());
    ASSERT_TRUE(stream->ReopenWritable());
    ASSERT_TRUE(stream->SetSize(100));
    EXPECT_EQ(100u, stream->GetSize());
    // 100 bytes round up to one block of 4096, and the new head starts with nothing loaded.
    EXPECT_EQ(4096u, stream->HeadSize());
    EXPECT_FALSE(stream->IsBlockLoaded(0));
    // The reads give 64 and 36. The compiler may evaluate them in either order, which does not
    // matter because each names its own offset.
    EXPECT_EQ(100u, stream->ReadAt(0, buffer, 64) + stream->ReadAt(64, buffer, 64));
    EXPECT_EQ(100u, zvtest::ReadFile(path).size());
}

TEST(StreamWithoutFileObject, OpenFailsAndReleaseIsSafe) {
    using Control = long (*)(const char*, long);
    CModuleObjectCreator base(L"module.base");
    auto control = zvtest::SdkControl<Control>("modules/libbase.so", "zvsdk_base_control");
    ASSERT_NE(nullptr, control);
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.Path() + "/f", "abc");
    // The call returns the former setting, which is kept so that it can be put back at the end.
    const long before = control("missing", 2);  // no file object
    auto* stream = new CStreamByBapi();
    EXPECT_FALSE(stream->OpenA((dir.Path() + "/f").c_str()));
    uint8_t buffer[3];
    EXPECT_EQ(0u, stream->ReadAt(0, buffer, 3));
    EXPECT_EQ(0u, stream->WriteAt(0, buffer, 3));
    stream->Close();
    // 0 means that this was the last reference, even though the stream never had a file object.
    EXPECT_EQ(0u, stream->Release());
    // The checks since the setting are all EXPECTs, which do not leave the test, so this line is
    // reached and later tests get the file object back.
    control("missing", before);
}

class RefusedRename : public StreamFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedRename, StreamStaysOpenOnItsOldPath) {
    const std::string path = MakeFile("orig", 10);
    Open(path);
    // A refusal must leave the path, the file on disk and the stream's ability to read as they
    // were.
    EXPECT_FALSE(stream->RenameA(GetParam()));
    EXPECT_STREQ(path.c_str(), stream->GetPath());
    uint8_t buffer[10];
    EXPECT_EQ(10u, stream->ReadAt(0, buffer, 10));
    EXPECT_EQ(0, access(path.c_str(), F_OK));
}

// The new name has to be a plain name within the same directory: empty, "." and ".." are not file
// names, and the other three contain a slash.
INSTANTIATE_TEST_SUITE_P(Stream, RefusedRename, ::testing::Values("", ".", "..", "a/b", "/abs", "x/"));

TEST_F(StreamFixture, RenameRefusesNullAndExistingTarget) {
    const std::string path = MakeFile("orig", 10);
    const std::string other = MakeFile("taken", 3);
    Open(path);
    EXPECT_FALSE(stream->RenameA(nullptr));
    EXPECT_FALSE(stream->RenameW(nullptr));
    // The target exists with 3 bytes against 10 in the source, so its size below would betray a
    // replacement.
    EXPECT_FALSE(stream->RenameA("taken"));
    EXPECT_EQ(3u, zvtest::ReadFile(other).size());  // not replaced
    EXPECT_STREQ(path.c_str(), stream->GetPath());
    uint8_t buffer[10];
    EXPECT_EQ(10u, stream->ReadAt(0, buffer, 10));  // reopened on the old path
}

TEST_F(StreamFixture, RenameReopensInTheModeItHad) {
    const std::string path = MakeFile("orig", 10);
    Open(path);
    ASSERT_TRUE(stream->ReopenWritable());
    // The bare name is placed in the directory of the old file, and the stored path follows.
    ASSERT_TRUE(stream->RenameA("renamed"));
    const std::string renamed = dir.Path() + "/renamed";
    EXPECT_STREQ(renamed.c_str(), stream->GetPath());
    EXPECT_NE(0, access(path.c_str(), F_OK));
    const uint8_t bytes[] = {'Q'};
    EXPECT_EQ(1u, stream->WriteAt(0, bytes, 1));  // still writable
    uint8_t buffer[2];
    // Byte 0 is the one just written and byte 1 is still the pattern's, so the renamed file kept
    // its content.
    EXPECT_EQ(2u, stream->ReadAt(0, buffer, 2));
    EXPECT_EQ('Q', buffer[0]);
    EXPECT_EQ(PatternByte(1), buffer[1]);
}

TEST_F(StreamFixture, RenameWUsesCodePage936) {
    Open(MakeFile("orig", 10));
    ASSERT_TRUE(stream->RenameW(L"\u4e2d.bin"));
    // U+4E2D is the two bytes D6 D0 in code page 936, so that is the name on disk, unlike the
    // three UTF-8 bytes that OpenW uses below.
    EXPECT_EQ(0, access((dir.Path() + "/\xD6\xD0.bin").c_str(), F_OK));
    uint8_t buffer[10];
    EXPECT_EQ(10u, stream->ReadAt(0, buffer, 10));
}

TEST_F(StreamFixture, OpenWTakesUtf8) {
    const std::string path = MakeFile("\xE4\xB8\xAD.bin", 10);
    // Made by hand because Open goes through OpenA; the fixture still releases it.
    stream = new CStreamByBapi();
    const std::wstring wide = L"\u4e2d.bin";
    // The directory is widened byte by byte, which is right as long as its path is plain ASCII.
    ASSERT_TRUE(stream->OpenW((std::wstring(dir.Path().begin(), dir.Path().end()) + L"/" + wide).c_str()));
    EXPECT_STREQ(path.c_str(), stream->GetPath());
}

}  // namespace
