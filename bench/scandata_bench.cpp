// Scan-data costs: bundle Set/Get (in place and growing) against a plain map
// under a mutex, a 20-key bundle's whole life, and CStreamByBapi::ReadAt
// against pread on the same page-cached file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/SingleInstance.h"
#include "scandata/ASCommonBundle.h"
#include "scandata/StreamByBapi.h"

namespace {

// Pairs each benchmark of the project's classes with one that does the same work on a plain
// counterpart: MapBundle for bundles, pread for streams. The bundle half keeps its object across
// passes, except in the two create-and-fill benchmarks, which make a new one every time. The
// stream half reads two temp files, each made by the first call that asks for its name. main
// deletes both files and destroys the singletons once the runs are over.
Base::CSmartPtr<IASBundle> NewBundle() {
    Base::CSmartPtr<IASBundle> bundle;
    CreateBundle(&bundle);
    return bundle;
}

// The reference: what a bundle would be as a standard map behind a mutex.
class MapBundle {
public:
    // Creates the entry when the key is new and otherwise overwrites it; assign keeps the vector's
    // memory if the new value fits. The key is turned into a std::string on every call, which is
    // part of the measured cost.
    void Set(const char* key, const void* data, size_t size) {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<char>& value = m_values[key];
        value.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
    }
    // Returns false when the key is missing or the value is larger than size, leaving out
    // untouched. A smaller value is copied whole, but its length is not reported and the bytes
    // behind it stay as they were.
    bool Get(const char* key, void* out, size_t size) {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_values.find(key);
        if (it == m_values.end() || it->second.size() > size) return false;
        std::memcpy(out, it->second.data(), it->second.size());
        return true;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_values.clear();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<char>> m_values;
};

const std::string kText(64, 'x');

void BM_BundleSetInPlace(benchmark::State& state) {
    auto bundle = NewBundle();
    bundle->SetString("file_path", kText.c_str());
    // The pointer moved by 32 is still a terminated text, of 32 characters, so the shorter value
    // can be put where the 64 characters were.
    for (auto _ : state) benchmark::DoNotOptimize(bundle->SetString("file_path", kText.c_str() + 32));
}
BENCHMARK(BM_BundleSetInPlace);

void BM_MapSetInPlace(benchmark::State& state) {
    MapBundle map;
    map.Set("file_path", kText.c_str(), kText.size() + 1);
    // 33 is the remaining 32 characters and the terminator.
    for (auto _ : state) map.Set("file_path", kText.c_str() + 32, 33);
}
BENCHMARK(BM_MapSetInPlace);

void BM_BundleSetGrowing(benchmark::State& state) {
    auto bundle = NewBundle();
    size_t length = 0;
    for (auto _ : state) {
        // length runs from 1 to 63, so each value is one character longer than the last. The 64th
        // pass clears the bundle and starts again at 1; that Clear is inside the timing.
        if (++length == kText.size()) {
            length = 1;
            bundle->Clear();
        }
        // Takes the end of the text: length 1 points at offset 63, length 63 at offset 1.
        benchmark::DoNotOptimize(bundle->SetString("file_path", kText.c_str() + kText.size() - length));
    }
}
BENCHMARK(BM_BundleSetGrowing);

void BM_MapSetGrowing(benchmark::State& state) {
    MapBundle map;
    size_t length = 0;
    for (auto _ : state) {
        if (++length == kText.size()) {
            length = 1;
            map.Clear();
        }
        map.Set("file_path", kText.c_str() + kText.size() - length, length + 1);
    }
}
BENCHMARK(BM_MapSetGrowing);

void BM_BundleGetInt32(benchmark::State& state) {
    auto bundle = NewBundle();
    for (int i = 0; i < 20; ++i) bundle->SetInt32(("key_" + std::to_string(i)).c_str(), i);
    int32_t value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bundle->GetInt32("key_7", &value));
}
BENCHMARK(BM_BundleGetInt32);

void BM_MapGetInt32(benchmark::State& state) {
    MapBundle map;
    for (int i = 0; i < 20; ++i) map.Set(("key_" + std::to_string(i)).c_str(), &i, sizeof(i));
    int32_t value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(map.Get("key_7", &value, sizeof(value)));
}
BENCHMARK(BM_MapGetInt32);

void BM_BundleGetString(benchmark::State& state) {
    auto bundle = NewBundle();
    bundle->SetString("file_path", kText.c_str());
    char buffer[128];
    for (auto _ : state) {
        // Set again in every pass, because GetString gets its address and may change it.
        uint32_t size = sizeof(buffer);
        benchmark::DoNotOptimize(bundle->GetString("file_path", buffer, &size));
    }
}
BENCHMARK(BM_BundleGetString);

void BM_MapGetString(benchmark::State& state) {
    MapBundle map;
    map.Set("file_path", kText.c_str(), kText.size() + 1);
    char buffer[128];
    for (auto _ : state) benchmark::DoNotOptimize(map.Get("file_path", buffer, sizeof(buffer)));
}
BENCHMARK(BM_MapGetString);

// Values are chosen by the index alone, not by what a key is called: file_size at index 2 gets
// text, file_md5 at index 3 a number.
const char* const kKeys[20] = {"file_path", "file_subpath", "file_size", "file_md5", "file_sha1", "file_signer",
                               "file_certsha1", "file_is_pe", "file_is_x64_pe", "file_type", "file_class",
                               "file_ispackextract", "autorun_id", "CloudRuleItem", "file_level",
                               "file_extend_level", "scanner_id", "virus_name", "fixopt_type", "risk_order"};

void BM_BundleCreateFillRelease20(benchmark::State& state) {
    for (auto _ : state) {
        // The bundle goes out of scope at the end of each pass, so letting go of it is timed too.
        auto bundle = NewBundle();
        for (int i = 0; i < 20; ++i) {
            if (i % 2 == 0) {
                bundle->SetWString(kKeys[i], L"C:/some/where/file.exe");
            } else {
                bundle->SetInt32(kKeys[i], i);
            }
        }
    }
}
BENCHMARK(BM_BundleCreateFillRelease20);

void BM_MapCreateFillRelease20(benchmark::State& state) {
    const std::wstring wide = L"C:/some/where/file.exe";
    for (auto _ : state) {
        MapBundle map;
        for (int i = 0; i < 20; ++i) {
            if (i % 2 == 0) {
                // The size is 23 wide characters with the terminator; at four bytes each that is
                // 92 bytes.
                map.Set(kKeys[i], wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
            } else {
                map.Set(kKeys[i], &i, sizeof(i));
            }
        }
        benchmark::DoNotOptimize(&map);
    }
}
BENCHMARK(BM_MapCreateFillRelease20);

// An 8 MiB file in the page cache, shared by the stream benchmarks.
const std::string& StreamFile() {
    // Runs once. mkstemp replaces the X's with the real name, and writing the eight 1 MiB blocks
    // also puts the pages in the page cache.
    static const std::string path = [] {
        char pattern[] = "/tmp/zvbench.XXXXXX";
        const int fd = mkstemp(pattern);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        for (int i = 0; i < 8 && fd >= 0; ++i) {
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        }
        if (fd >= 0) close(fd);
        return std::string(pattern);
    }();
    return path;
}
// Must equal the eight blocks written above. The chunk sizes divide it, so sequential reads wrap
// to 0 exactly at the end, for 4096 bytes after 2048 passes.
constexpr uint64_t kStreamFileSize = 8ull << 20;

// A 40 MiB sparse file: its last 8 MiB lie past the 32 MiB head.
const std::string& LargeStreamFile() {
    static const std::string path = [] {
        char pattern[] = "/tmp/zvbench.XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) {
            // No data is written: ftruncate sets the length and the hole reads as zeros. On
            // failure the name becomes empty, so a later open of it fails and the pread benchmark
            // is skipped.
            if (ftruncate(fd, static_cast<off_t>(40ull << 20)) != 0) pattern[0] = '\0';
            close(fd);
        }
        return std::string(pattern);
    }();
    return path;
}
constexpr uint64_t kHeadLimit = CStreamByBapi::kLargeHeadLimit;

void StreamReadAt(benchmark::State& state, bool sequential) {
    auto* stream = new CStreamByBapi();
    if (!stream->OpenA(StreamFile().c_str())) {
        state.SkipWithError("the file object of module.base is not available");
        // The stream is given back with Release, not delete, on this path as well as at the end.
        stream->Release();
        return;
    }
    const int chunk = static_cast<int>(state.range(0));
    std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
    uint64_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream->ReadAt(offset, buffer.data(), chunk));
        // When not sequential the offset stays 0 and every pass reads the same first chunk.
        if (sequential) offset = (offset + static_cast<uint64_t>(chunk)) % kStreamFileSize;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk);
    stream->Release();
}

void PreadRead(benchmark::State& state, bool sequential) {
    const int fd = open(StreamFile().c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buffer(chunk);
    uint64_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pread(fd, buffer.data(), chunk, static_cast<off_t>(offset)));
        if (sequential) offset = (offset + chunk) % kStreamFileSize;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
    close(fd);
}

// Sequential reads past the head go to the file object each time.
void BM_StreamReadAtPastHead(benchmark::State& state) {
    auto* stream = new CStreamByBapi();
    if (!stream->OpenA(LargeStreamFile().c_str())) {
        state.SkipWithError("the file object of module.base is not available");
        stream->Release();
        return;
    }
    const int chunk = static_cast<int>(state.range(0));
    std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
    uint64_t offset = 0;
    for (auto _ : state) {
        // offset runs through 8 MiB and wraps, so the reads stay between the end of the head and
        // the end of the file at 40 MiB.
        benchmark::DoNotOptimize(stream->ReadAt(kHeadLimit + offset, buffer.data(), chunk));
        offset = (offset + static_cast<uint64_t>(chunk)) % (8ull << 20);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk);
    stream->Release();
}
BENCHMARK(BM_StreamReadAtPastHead)->Arg(4096)->Arg(65536);

void BM_PreadPastHead(benchmark::State& state) {
    const int fd = open(LargeStreamFile().c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buffer(chunk);
    uint64_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pread(fd, buffer.data(), chunk, static_cast<off_t>(kHeadLimit + offset)));
        offset = (offset + chunk) % (8ull << 20);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
    close(fd);
}
BENCHMARK(BM_PreadPastHead)->Arg(4096)->Arg(65536);

void BM_StreamReadAtSequential(benchmark::State& state) { StreamReadAt(state, true); }
void BM_PreadSequential(benchmark::State& state) { PreadRead(state, true); }
void BM_StreamReadAtHeadRepeated(benchmark::State& state) { StreamReadAt(state, false); }
void BM_PreadHeadRepeated(benchmark::State& state) { PreadRead(state, false); }
BENCHMARK(BM_StreamReadAtSequential)->Arg(4096)->Arg(65536);
BENCHMARK(BM_PreadSequential)->Arg(4096)->Arg(65536);
BENCHMARK(BM_StreamReadAtHeadRepeated)->Arg(16)->Arg(512);
BENCHMARK(BM_PreadHeadRepeated)->Arg(16)->Arg(512);

}  // namespace

int main(int argc, char** argv) {
    setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);
    benchmark::Initialize(&argc, argv);
    // No temp file exists yet at this point, so leaving early has nothing to delete.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If no benchmark used a file, this call makes it just to delete it; the name is known only
    // through the function.
    unlink(StreamFile().c_str());
    unlink(LargeStreamFile().c_str());
    Base::DestroyAllInstances();
    return 0;
}
