// Black-signature lists: lookups in a list of 100 000 entries, and the load
// and parse of a 10 MiB list file with the heap it needs at its peak.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "cloudscan/BlackSignList.h"
#include "tools/BlackSignWriter.h"

// Heap accounting of the C++ allocations, for the peak of a load.
namespace {
// Replaces the global new and delete to count C++ allocations, then times lookups in, and loads
// of, generated lists. The lookup benchmarks build a list once, check its size and ask for 1024
// prepared strings in turn. The load benchmark writes its file once; each iteration then sets the
// peak back to the current heap level, reads and parses the file, and keeps the largest rise.
std::atomic<long long> g_heapNow{0};
std::atomic<long long> g_heapPeak{0};

void* Counted(size_t size) {
    // malloc(0) may return null, which the next line would take for a failure, so an empty request
    // asks for one byte.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    // Counts the block's usable size, not the requested one, so that Uncounted can take off the
    // same amount from the pointer alone.
    const long long now = g_heapNow += static_cast<long long>(malloc_usable_size(p));
    long long peak = g_heapPeak.load();
    // A failed exchange reloads peak. With now 500 and peak 300, another thread that stores 600
    // first makes the exchange fail, and the loop ends with 600 kept.
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void Uncounted(void* p) {
    if (p == nullptr) return;
    // The size has to be read before the block is freed.
    g_heapNow -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

void* operator new(size_t size) { return Counted(size); }
void* operator new[](size_t size) { return Counted(size); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }

namespace {

std::string SignerName(size_t i) { return "Publisher " + std::to_string(i) + " Software Co., Ltd."; }

std::string Digest(size_t i) {
    char text[41];
    // The odd multiplier gives different indices different digests, padded with zeros to 40 hex
    // digits: index 1 becomes 32 zeros and 9e3779b1.
    std::snprintf(text, sizeof(text), "%040zx", i * 2654435761u);
    return text;
}

std::vector<uint8_t> ListBytes(size_t signers, size_t certs) {
    std::vector<std::string> lines;
    lines.reserve(signers + certs);
    for (size_t i = 0; i < signers; ++i) lines.push_back(bsgn::WrapLine(bsgn::SignerEntry(SignerName(i))));
    for (size_t i = 0; i < certs; ++i) lines.push_back(bsgn::WrapLine(bsgn::CertEntry(Digest(i))));
    return bsgn::ListFileBytes(lines);
}

void BM_SignerLookup100k(benchmark::State& state) {
    const std::vector<uint8_t> bytes = ListBytes(100000, 0);
    CBlackSignList list(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Plain);
    list.LoadBuffer(L"bench", bytes.data(), bytes.size());
    // After SkipWithError the timed loop runs no iterations, so a list with missing entries yields
    // no timing.
    if (list.Size() != 100000) state.SkipWithError("list not built");
    const bool hit = state.range(0) != 0;
    std::vector<std::wstring> names;
    for (size_t i = 0; i < 1024; ++i) {
        // The largest hit index is 1023 * 97 = 99231, so the hits are 1024 different names spread
        // over the list; a miss differs from a listed name only by its suffix.
        const std::string n = hit ? SignerName(i * 97 % 100000) : SignerName(i) + " (not listed)";
        names.emplace_back(n.begin(), n.end());
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list.Contains(names[i++ & 1023]));
    }
    state.SetLabel(hit ? "hit" : "miss");
}
BENCHMARK(BM_SignerLookup100k)->Arg(1)->Arg(0);

void BM_CertLookup100k(benchmark::State& state) {
    const std::vector<uint8_t> bytes = ListBytes(0, 100000);
    CBlackSignList list(CBlackSignList::Kind::Certificate, CBlackSignList::Reader::Plain);
    list.LoadBuffer(L"bench", bytes.data(), bytes.size());
    if (list.Size() != 100000) state.SkipWithError("list not built");
    std::vector<std::wstring> digests;
    for (size_t i = 0; i < 1024; ++i) {
        const std::string d = Digest(i * 89 % 100000);
        digests.emplace_back(d.begin(), d.end());
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list.Contains(digests[i++ & 1023]));
    }
}
BENCHMARK(BM_CertLookup100k);

// The stand-in SDK root, for the base module's safe file loader.
[[maybe_unused]] const int s_rootSet = setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);

// A "bsgn.dat" of 10 MiB (signers and digests, 4:1), read through the base
// module's safe file loader into the padded buffer and parsed by both
// parsers, as the local list's load does.
void BM_LoadAndParse10MiB(benchmark::State& state) {
    std::vector<std::string> lines;
    size_t bytes = 2;
    for (size_t i = 0; bytes < (10u << 20); ++i) {
        lines.push_back(i % 5 == 4 ? bsgn::WrapLine(bsgn::CertEntry(Digest(i)))
                                   : bsgn::WrapLine(bsgn::SignerEntry(SignerName(i))));
        // Counts two bytes per character and two extra characters per line: a line of 50
        // characters adds 104. The sum only decides when to stop; the sizes checked and reported
        // below come from the finished bytes.
        bytes += 2 * (lines.back().size() + 2);
    }
    const std::vector<uint8_t> file = bsgn::ListFileBytes(lines);
    char path[] = "/tmp/zvbench.bsgn.XXXXXX";
    // mkstemp fills in the X's in place, hence the writable array. The descriptor is not needed,
    // as the stream below opens the file by name.
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    {
        // The inner block ends the stream's life, which flushes the data before the first read.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    long long peak = 0;
    size_t entries = 0;
    for (auto _ : state) {
        const long long before = g_heapNow.load();
        g_heapPeak = before;
        {
            std::vector<uint8_t> buffer;
            uint64_t size = 0;
            const std::wstring widePath(path, path + std::strlen(path));
            if (!BlackSign::ReadPlain(widePath, &buffer, &size) || size != file.size()) {
                state.SkipWithError("the base module's safe file loader did not read the file");
                break;
            }
            CBlackSignList certs(CBlackSignList::Kind::Certificate, CBlackSignList::Reader::Plain);
            CBlackSignList signers(CBlackSignList::Kind::Signer, CBlackSignList::Reader::Plain);
            certs.LoadBuffer(widePath, buffer.data(), size);
            signers.LoadBuffer(widePath, buffer.data(), size);
            entries = certs.Size() + signers.Size();
            benchmark::DoNotOptimize(entries);
        }
        // The buffer and both lists are gone by now, but g_heapPeak still holds the top reached
        // while they lived.
        peak = std::max(peak, g_heapPeak.load() - before);
    }
    std::remove(path);
    state.counters["file_MiB"] = static_cast<double>(file.size()) / (1 << 20);
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_LoadAndParse10MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
