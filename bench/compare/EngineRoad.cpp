// Files per second through the engine scan instance's Scan over many small
// files and over a tar of 10 000 members, against the stand-in engine driven
// directly over the same bytes in the same run (the same CStreamByBapi, a
// callback that does nothing): the library's share on one thread, and 8
// threads (one instance and one engine object each) against one. The small
// files again under accented names (converted by the utility service, not as
// plain ASCII), and the stand-in engine alone on 8 threads against one, the
// ceiling of the Scan rows on this machine. The stand-in's journal is off.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Comparisons.h"
#include "IASBundle.h"
#include "IConfigNode.h"
#include "IYAKEngine.h"
#include "IZvScanItem.h"
#include "enginescan/YAKLoader.h"
#include "enginescan/YAKScanInstance.h"
#include "enginescan/YAKScanner.h"
#include "enginescan/ZvFileContent.h"
#include "scandata/ASCommonBundle.h"
#include "sdk/engine/FixtureWriter.h"
#include "support/BenchHost.h"
#include "zvids.h"

namespace compare {

namespace {

namespace fs = std::filesystem;

constexpr int kSmallFiles = 512;
constexpr int kTarMembers = 10000;
constexpr int kBatch = 16;
constexpr int kThreads = 8;

using benchhost::EmptyConfig;
using BenchItem = benchhost::CEngineItem;
using benchhost::NullCallBack;

// The sample files, the scanner with one instance per thread, and one engine object of the stand-in per thread.
struct EngineRoad {
    std::string dir;
    std::vector<std::string> small;
    std::vector<std::wstring> accented;
    std::string tar;
    Base::CSmartPtr<IZvScanner> scanner;
    IZvScanInstance* instances[kThreads] = {};
    std::shared_ptr<FileTypeJudge> filter;
    IYAKEngine2* engines[kThreads] = {};
    std::string error;

    EngineRoad() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zvcompare-engine.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            error = "no temporary directory";
            return;
        }
        dir = pattern;
        for (int i = 0; i < kSmallFiles; ++i) {
            small.push_back(dir + "/clean" + std::to_string(i) + ".txt");
            benchhost::WriteFile(small.back(),
                  "plain text of a clean file, number " + std::to_string(i) + "\n" + std::string(200, 'x'));
        }
        // The same files under accented names ("résumé<i>.txt", UTF-8 on disk): each path and name goes
        // through the utility service.
        for (int i = 0; i < kSmallFiles; ++i) {
            const std::string number = std::to_string(i);
            benchhost::WriteFile(dir + "/r\xC3\xA9sum\xC3\xA9" + number + ".txt",
                  "plain text of a clean file, number " + number + "\n" + std::string(200, 'x'));
            const std::string head = dir + "/r";  // the temporary directory's path is ASCII
            accented.push_back(std::wstring(head.begin(), head.end()) + L"\xE9sum\xE9" +
                               std::wstring(number.begin(), number.end()) + L".txt");
        }
        tar = dir + "/big.tar";
        benchhost::WriteCleanTar(tar, kTarMembers);

        scanner = benchhost::MakeEngineScanner(kThreads, &error);
        if (!scanner) return;
        filter = benchhost::TarTypeFilter();
        for (IZvScanInstance*& instance : instances) {
            if (scanner->AcquireInstance(&instance) != 1) {
                instance = nullptr;
                error = "no scan instance";
                return;
            }
            instance->SetOption(L"ZvSetFileTypeJudgePtr", &filter);
        }

        // The engine library is loaded by now; objects of it of our own, with the same definitions.
        void* library = dlopen(ZV_SDK_DIR "/engine/libengine.so", RTLD_NOW | RTLD_NOLOAD);
        // The stand-in's journal is test scaffolding a real engine does not have: off for every row.
        auto control = library != nullptr
                           ? reinterpret_cast<long (*)(const char*, long)>(dlsym(library, "zvsdk_engine_control"))
                           : nullptr;
        if (control != nullptr) control("journal", 0);
        for (IYAKEngine2*& engine : engines) {
            engine = benchhost::MakeEngineObject(library, ZV_SDK_DIR "/engine", ZV_SDK_DIR "/defs");
            if (engine == nullptr) {
                error = "no engine object of its own";
                return;
            }
        }
    }
    ~EngineRoad() {
        for (IYAKEngine2* engine : engines) {
            if (engine != nullptr) engine->Release();
        }
        for (IZvScanInstance* instance : instances) {
            if (instance == nullptr) continue;
            scanner->ReleaseInstance(instance);
            instance->Release();
        }
        if (scanner) scanner->Uninitialize();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    // The engine alone on one file: the stream the library would open, a callback that does nothing.
    bool EngineAlone(int thread, const std::string& path) {
        return EngineAlone(thread, std::wstring(path.begin(), path.end()));
    }
    bool EngineAlone(int thread, const std::wstring& wide) {
        std::shared_ptr<ITStream> stream = CYAKLoader::StreamByFile(wide.c_str(), true);
        NullCallBack callback;
        return stream && engines[thread]->ScanStream2(stream.get(), &callback) == 1;
    }
};

// The path of a host item, in its content and its file-info bundle.
void SetItemPath(IZvScanItem* item, const std::wstring& path) {
    IZvFileContent* content = nullptr;
    if (SUCCEEDED(item->GetContent(&content)) && content != nullptr) {
        content->SetFilePath(path.c_str());
        content->Release();
    }
    IASBundle* info = nullptr;
    if (SUCCEEDED(item->GetFileInfo(&info)) && info != nullptr) {
        info->SetWString("file_path", path.c_str());
        info->Release();
    }
}

}  // namespace

void CompareEngineRoad(Context& context) {
    const uint64_t smallRun = context.Size(4096, 256) / kBatch * kBatch;
    PairSpec small;
    small.id = "engine-small-1t";
    small.what = std::to_string(smallRun) + " small clean files (" + std::to_string(kSmallFiles) +
                 " distinct) in batches of " + std::to_string(kBatch) + ", 1 thread";
    small.nameA = "CYAKScanInstance::Scan";
    small.nameB = "stand-in engine alone (ScanStream2)";
    small.unit = "files/s";
    small.units = static_cast<double>(smallRun);
    small.goal = {GoalKind::RatioAtLeast, 1 / 1.1};

    PairSpec tar = small;
    tar.id = "engine-tar-1t";
    tar.what = "a tar of " + std::to_string(kTarMembers) + " clean members, 1 thread";
    tar.unit = "members/s";
    tar.units = kTarMembers;

    PairSpec small8 = small;
    small8.id = "engine-small-8t";
    small8.what = "the small files through Scan, " + std::to_string(kThreads) + " threads against 1";
    small8.nameA = "8 threads";
    small8.nameB = "1 thread";
    small8.units = static_cast<double>(smallRun * kThreads);
    small8.threads = kThreads;
    small8.goal = {GoalKind::RatioAtLeast, 6};

    PairSpec tar8 = small8;
    tar8.id = "engine-tar-8t";
    tar8.what = "the tar through Scan, " + std::to_string(kThreads) + " threads against 1";
    tar8.unit = "members/s";
    tar8.units = kTarMembers * kThreads;

    // The stand-in engine alone on 8 threads: how far the engine itself and the machine let the Scan rows scale.
    PairSpec alone8 = small8;
    alone8.id = "engine-alone-small-8t";
    alone8.what =
        "the small files through the stand-in engine alone, " + std::to_string(kThreads) + " threads against 1";
    alone8.goal = {GoalKind::None, 0};
    PairSpec aloneTar8 = tar8;
    aloneTar8.id = "engine-alone-tar-8t";
    aloneTar8.what = "the tar through the stand-in engine alone, " + std::to_string(kThreads) + " threads against 1";
    aloneTar8.goal = {GoalKind::None, 0};

    PairSpec accented = small;
    accented.id = "engine-accented-1t";
    accented.what = "the same number of files with accented (non-ASCII) names, 1 thread";
    PairSpec accented8 = small8;
    accented8.id = "engine-accented-8t";
    accented8.what = "the files with accented names through Scan, " + std::to_string(kThreads) + " threads against 1";

    EngineRoad road;
    if (!road.error.empty()) {
        for (const PairSpec* spec : {&small, &tar, &small8, &tar8, &alone8, &aloneTar8, &accented, &accented8}) {
            context.Fail(*spec, road.error);
        }
        return;
    }
    // Every thread scans items of its own (the items keep a content object each).
    std::vector<std::unique_ptr<BenchItem>> held;
    std::vector<std::vector<IZvScanItem*>> smallRaw(kThreads);
    std::vector<std::vector<IZvScanItem*>> accentedRaw(kThreads);
    std::vector<IZvScanItem*> tarItems;
    for (int t = 0; t < kThreads; ++t) {
        for (const std::string& path : road.small) {
            held.emplace_back(new BenchItem(path, false));
            smallRaw[t].push_back(held.back().get());
        }
        for (const std::wstring& path : road.accented) {
            // The host item widens its narrow path byte by byte: the accented path is set afterwards.
            held.emplace_back(new BenchItem("placeholder", false));
            SetItemPath(held.back().get(), path);
            accentedRaw[t].push_back(held.back().get());
        }
        held.emplace_back(new BenchItem(road.tar, true));
        tarItems.push_back(held.back().get());
    }
    std::atomic<int> refused{0};

    auto scanFiles = [&](std::vector<std::vector<IZvScanItem*>>& raw, int thread) {
        size_t next = 0;
        for (uint64_t done = 0; done < smallRun; done += kBatch) {
            if (next + kBatch > raw[thread].size()) next = 0;
            if (road.instances[thread]->Scan(raw[thread].data() + next, kBatch) != 1) ++refused;
            next += kBatch;
        }
    };
    auto aloneFiles = [&](const auto& paths, int thread) {
        size_t next = 0;
        for (uint64_t done = 0; done < smallRun; ++done) {
            if (next >= paths.size()) next = 0;
            if (!road.EngineAlone(thread, paths[next++])) ++refused;
        }
    };
    auto scanSmall = [&](int thread) { scanFiles(smallRaw, thread); };
    auto aloneSmall = [&](int thread) { aloneFiles(road.small, thread); };
    auto scanAccented = [&](int thread) { scanFiles(accentedRaw, thread); };
    auto scanTar = [&](int thread) {
        IZvScanItem* raw = tarItems[thread];
        if (road.instances[thread]->Scan(&raw, 1) != 1) ++refused;
    };
    auto aloneTar = [&](int thread) {
        if (!road.EngineAlone(thread, road.tar)) ++refused;
    };
    context.Pair(small, [&] { scanSmall(0); }, [&] { aloneSmall(0); });
    context.Pair(tar, [&] { scanTar(0); }, [&] { aloneTar(0); });
    context.Pair(
        small8, [&] { RunThreads(kThreads, scanSmall); },
        [&] {
            for (int t = 0; t < kThreads; ++t) scanSmall(t);
        });
    context.Pair(
        tar8, [&] { RunThreads(kThreads, scanTar); },
        [&] {
            for (int t = 0; t < kThreads; ++t) scanTar(t);
        });
    context.Pair(
        alone8, [&] { RunThreads(kThreads, aloneSmall); },
        [&] {
            for (int t = 0; t < kThreads; ++t) aloneSmall(t);
        });
    context.Pair(
        aloneTar8, [&] { RunThreads(kThreads, aloneTar); },
        [&] {
            for (int t = 0; t < kThreads; ++t) aloneTar(t);
        });
    context.Pair(accented, [&] { scanAccented(0); }, [&] { aloneFiles(road.accented, 0); });
    context.Pair(
        accented8, [&] { RunThreads(kThreads, scanAccented); },
        [&] {
            for (int t = 0; t < kThreads; ++t) scanAccented(t);
        });
    if (refused != 0) std::fprintf(stderr, "engine road: %d scans not clean or refused\n", refused.load());
}

}  // namespace compare
