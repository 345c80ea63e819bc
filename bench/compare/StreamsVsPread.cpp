// CStreamByBapi against pread on the same page-cached 256 MiB file, each
// round on a freshly opened stream (and a freshly opened descriptor).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Comparisons.h"
#include "scandata/StreamByBapi.h"

namespace compare {

namespace {

// Builds a temp file of whole mebibytes, fills it and reads it back, then times two reading
// patterns through both the stream class and the system call. CompareStreamsWithPread describes
// the two rows first, makes the file, and hands each pair of runs to the context as lambdas that
// share one buffer and one ok flag. A run opens, reads and closes by itself, so the cost of
// opening and of any first read is part of what is timed.
constexpr uint64_t kMiB = 1048576;

// The temp directory and its file, removed when the comparison ends.
class TempFile {
public:
    explicit TempFile(uint64_t size) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zvcompare-stream.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) return;
        // Each name is stored as soon as it is known, so the destructor can clean up even when a
        // later step here returns early.
        m_dir = pattern;
        m_path = m_dir + "/data.bin";
        const int fd = open(m_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0) return;
        std::vector<uint8_t> block(kMiB);
        bool ok = true;
        for (uint64_t done = 0; done < size && ok; done += kMiB) {
            // Offset 64 gets 1, offset 16320 gets 255 and offset 16384 wraps to 0, so the content
            // repeats every 16 KiB.
            for (size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<uint8_t>((done + i) >> 6);
            ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        }
        close(fd);
        if (!ok) return;
        // Read once so every page is in the page cache before the first round.
        const int in = open(m_path.c_str(), O_RDONLY);
        if (in < 0) return;
        while (read(in, block.data(), block.size()) > 0) {
        }
        close(in);
        m_ready = true;
    }
    ~TempFile() {
        // The file has to go first, because rmdir removes only an empty directory.
        if (!m_path.empty()) unlink(m_path.c_str());
        if (!m_dir.empty()) rmdir(m_dir.c_str());
    }
    bool Ready() const { return m_ready; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_dir;
    std::string m_path;
    bool m_ready = false;
};

// Reads `reads` chunks of `chunk` bytes at offsets offset(i) through a fresh stream.
template <class Offset>
bool StreamRun(const std::string& path, uint32_t chunk, uint64_t reads, Offset offset, std::vector<uint8_t>* buffer) {
    CStreamByBapi* stream = new CStreamByBapi();
    bool ok = stream->OpenA(path.c_str());
    for (uint64_t i = 0; ok && i < reads; ++i) {
        // The buffer must hold at least chunk bytes; a short read ends the run with false.
        ok = stream->ReadAt(offset(i), buffer->data(), static_cast<int>(chunk)) == chunk;
    }
    stream->Release();
    return ok;
}

template <class Offset>
bool PreadRun(const std::string& path, uint32_t chunk, uint64_t reads, Offset offset, std::vector<uint8_t>* buffer) {
    const int fd = open(path.c_str(), O_RDONLY);
    bool ok = fd >= 0;
    for (uint64_t i = 0; ok && i < reads; ++i) {
        ok = pread(fd, buffer->data(), chunk, static_cast<off_t>(offset(i))) == static_cast<ssize_t>(chunk);
    }
    if (fd >= 0) close(fd);
    return ok;
}

}  // namespace

void CompareStreamsWithPread(Context& context) {
    // Rounding down to whole mebibytes keeps every sequential read full: 5500000 bytes would
    // become 5242880, which is five chunks.
    const uint64_t fileSize = context.Size(256 * kMiB, 64 * kMiB) / kMiB * kMiB;
    PairSpec sequential;
    sequential.id = "stream-seq-1m";
    sequential.what = "sequential 1 MiB reads over a page-cached " + std::to_string(fileSize / kMiB) + " MiB file";
    sequential.nameA = "CStreamByBapi::ReadAt (fresh stream)";
    sequential.nameB = "pread";
    sequential.unit = "MiB/s";
    sequential.units = static_cast<double>(fileSize);
    sequential.unitScale = static_cast<double>(kMiB);
    sequential.goal = {GoalKind::RatioAtLeast, 0.95};

    // 4 KiB reads at 256 offsets inside the first MiB of the head, repeated.
    const uint64_t headReads = context.Size(200000, 20000);
    PairSpec head = sequential;
    head.id = "stream-head-4k";
    head.what = std::to_string(headReads) + " reads of 4 KiB repeated over 256 places inside the head";
    head.unit = "reads/s";
    head.units = static_cast<double>(headReads);
    head.unitScale = 1;
    head.goal = {GoalKind::RatioAtLeast, 2.0};

    TempFile file(fileSize);
    // Both specs are filled in by now, so a failure can be reported under each row.
    if (!file.Ready()) {
        context.Fail(sequential, "cannot write the temp file");
        context.Fail(head, "cannot write the temp file");
        return;
    }
    std::vector<uint8_t> buffer(kMiB);
    bool ok = true;
    const uint64_t chunks = fileSize / kMiB;
    auto sequentialOffset = [](uint64_t i) { return i * kMiB; };
    // 37 is odd, so any 256 reads in a row visit all 256 places once: i = 1 gives 151552 and i = 7
    // gives 12288. The last place, 1044480, ends exactly at 1 MiB.
    auto headOffset = [](uint64_t i) { return ((i * 37) % 256) * 4096; };
    // &= runs the reads even after an earlier failure and keeps that failure for the message at
    // the end.
    context.Pair(
        sequential, [&] { ok &= StreamRun(file.Path(), kMiB, chunks, sequentialOffset, &buffer); },
        [&] { ok &= PreadRun(file.Path(), kMiB, chunks, sequentialOffset, &buffer); });
    context.Pair(
        head, [&] { ok &= StreamRun(file.Path(), 4096, headReads, headOffset, &buffer); },
        [&] { ok &= PreadRun(file.Path(), 4096, headReads, headOffset, &buffer); });
    if (!ok) std::fprintf(stderr, "stream comparison: a read came back short\n");
}

}  // namespace compare
