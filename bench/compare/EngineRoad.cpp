// Files per second through the engine scan instance's Scan over many small
// files and over a tar of 10 000 members, against the stand-in engine driven
// directly over the same bytes in the same run (the same CStreamByBapi, a
// callback that does nothing): the library's share on one thread, and 8
// threads (one instance and one engine object each) against one.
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
#include "zvids.h"

namespace compare {

namespace {

namespace fs = std::filesystem;

constexpr int kSmallFiles = 512;
constexpr int kTarMembers = 10000;
constexpr int kBatch = 16;
constexpr int kThreads = 8;

// A configuration without elements: every engine setting keeps its default.
class EmptyConfig final : public IConfigNode {
public:
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    int32_t Unused3() override { return 0; }
    int32_t Unused4() override { return 0; }
    int32_t Unused5() override { return 0; }
    HRESULT GetChildList(const wchar_t*, IConfigNodeList**) override { return E_NOINTERFACE; }
    HRESULT GetChild(const wchar_t*, IConfigNode**) override { return E_NOINTERFACE; }
};

// The smallest host item: a path content, a file-info bundle, results dropped.
class BenchItem final : public IZvScanItem {
public:
    BenchItem(const std::string& path, bool container) {
        IASBundle* raw = nullptr;
        CreateBundle(&raw);
        m_info.Attach(raw);
        const std::wstring wide(path.begin(), path.end());
        m_info->SetWString("file_path", wide.c_str());
        if (container) m_info->SetInt32("file_class_sdk", 1);
        ISmartUnknown* unknown = nullptr;
        COZvFileContent::CreateInstance(&unknown);
        m_content.Attach(static_cast<IZvFileContent*>(unknown));
        m_content->SetFilePath(wide.c_str());
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT GetScanType(wchar_t*, int*) override { return E_NOTIMPL; }
    HRESULT Unused4() override { return E_NOTIMPL; }
    HRESULT GetBaseInfo(IASBundle**) override { return E_NOTIMPL; }
    HRESULT GetFileInfo(IASBundle** out) override {
        m_info->AddRef();
        *out = m_info.Get();
        return S_OK;
    }
    HRESULT Unused7() override { return E_NOTIMPL; }
    HRESULT Unused8() override { return E_NOTIMPL; }
    HRESULT GetResultInfo(IASBundle**) override { return E_NOTIMPL; }
    HRESULT Unused10() override { return E_NOTIMPL; }
    HRESULT OnRuleQueryDone() override { return S_OK; }
    HRESULT Unused12() override { return E_NOTIMPL; }
    uint32_t GetItemId() override { return 0; }
    HRESULT Unused14() override { return E_NOTIMPL; }
    HRESULT Unused15() override { return E_NOTIMPL; }
    HRESULT Unused16() override { return E_NOTIMPL; }
    int IsSkipped() override { return 0; }
    HRESULT Unused18() override { return E_NOTIMPL; }
    HRESULT Unused19() override { return E_NOTIMPL; }
    HRESULT GetContent(IZvFileContent** out) override {
        m_content->AddRef();
        *out = m_content.Get();
        return S_OK;
    }
    HRESULT SetContent(IZvFileContent*) override { return S_OK; }
    HRESULT Unused22() override { return E_NOTIMPL; }
    HRESULT SetScanState(int) override { return S_OK; }
    HRESULT SetLevelInfo(IASBundle*) override { return S_OK; }
    HRESULT Unused25() override { return E_NOTIMPL; }
    HRESULT Unused26() override { return E_NOTIMPL; }
    HRESULT Unused27() override { return E_NOTIMPL; }
    HRESULT SetThreatResult(IASBundle*) override { return S_OK; }
    HRESULT AddScanResult(uint32_t, IASBundle*) override { return S_OK; }
    HRESULT AddSubStreamResult(IASBundle*) override { return S_OK; }

private:
    Base::CSmartPtr<IASBundle> m_info;
    Base::CSmartPtr<IZvFileContent> m_content;
};

// Lets the engine go on everywhere.
class NullCallBack final : public ICallBack {
public:
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    int32_t OnFileName(const char*, int32_t, void*, ITStream*) override { return YAK_CB_CONTINUE; }
    int32_t OnEnterSubFile(const char*, const char*, int32_t, void*, ITStream*, const YAKSubFileInfo*) override {
        return YAK_CB_CONTINUE;
    }
    void OnFileTypeInfo(int32_t, IYAKInfoObject*) override {}
    int32_t OnMemoryStreamSize(int32_t, uint64_t*) override { return YAK_CB_CONTINUE; }
    void OnReserved7() override {}
    void OnVirusId(uint32_t) override {}
    void OnHandleResult(int32_t) override {}
    void OnReserved10() override {}
    void OnReserved11() override {}
    int32_t OnVirusFound(ITStream*, uint32_t, const char*, uint32_t, int32_t) override { return YAK_CB_CONTINUE; }
};

// The sample files, the scanner with one instance per thread, and one engine object of the stand-in per thread.
struct EngineRoad {
    std::string dir;
    std::vector<std::string> small;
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
            Write(small.back(),
                  "plain text of a clean file, number " + std::to_string(i) + "\n" + std::string(200, 'x'));
        }
        std::vector<zvengine::TarEntry> members;
        for (int i = 0; i < kTarMembers; ++i) {
            members.push_back({"m/" + std::to_string(i) + ".txt", "member " + std::to_string(i) + " is clean\n"});
        }
        tar = dir + "/big.tar";
        Write(tar, zvengine::WriteTar(members));

        ISmartUnknown* unknown = nullptr;
        if (FAILED(CYAKScanner::CreateInstance(&unknown)) || unknown == nullptr) {
            error = "no engine scanner";
            return;
        }
        IZvScanner* raw = nullptr;
        unknown->QueryInterface(&CLSID_YAKScanner, reinterpret_cast<void**>(&raw));
        unknown->Release();
        scanner.Attach(raw);
        // The engine enters at most this many members per request.
        std::wstring files = L"20000";
        scanner->SetOption(L"yak_scanfiles", files.data());
        EmptyConfig config;
        if (FAILED(scanner->Initialize(&config)) || scanner->PreCreateInstances(kThreads) != 0) {
            error = "the engine scanner does not initialise over " ZV_SDK_DIR;
            return;
        }
        filter = std::make_shared<FileTypeJudge>();
        auto entry = std::make_unique<FileTypeJudgeEntry>();
        entry->types[4] = true;
        filter->Add(1, std::move(entry));
        filter->Load();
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
        auto create = library != nullptr
                          ? reinterpret_cast<PFN_CreateEngineObject>(dlsym(library, "CreateEngineObject"))
                          : nullptr;
        for (IYAKEngine2*& engine : engines) {
            IYAKEngine* first = nullptr;
            if (create == nullptr || create(&first) != 1 || first == nullptr ||
                first->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(&engine)) != 1 ||
                engine->Init2(ZV_SDK_DIR "/engine", ZV_SDK_DIR "/defs") != 1) {
                error = "no engine object of its own";
            } else {
                YAKEngineOptionValue many;
                many.type = YAK_VT_UI4;
                const uint32_t limit = 20000;
                std::memcpy(many.value, &limit, sizeof(limit));
                engine->SetConfig(YAK_OPT_SCANFILES, &many);
            }
            if (first != nullptr) first->Release();
            if (!error.empty()) return;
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
    static void Write(const std::string& path, const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // The engine alone on one file: the stream the library would open, a callback that does nothing.
    bool EngineAlone(int thread, const std::string& path) {
        const std::wstring wide(path.begin(), path.end());
        std::shared_ptr<ITStream> stream = CYAKLoader::StreamByFile(wide.c_str(), true);
        NullCallBack callback;
        return stream && engines[thread]->ScanStream2(stream.get(), &callback) == 1;
    }
};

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

    EngineRoad road;
    if (!road.error.empty()) {
        for (const PairSpec* spec : {&small, &tar, &small8, &tar8}) context.Fail(*spec, road.error);
        return;
    }
    // Every thread scans items of its own (the items keep a content object each).
    std::vector<std::unique_ptr<BenchItem>> held;
    std::vector<std::vector<IZvScanItem*>> smallRaw(kThreads);
    std::vector<IZvScanItem*> tarItems;
    for (int t = 0; t < kThreads; ++t) {
        for (const std::string& path : road.small) {
            held.emplace_back(new BenchItem(path, false));
            smallRaw[t].push_back(held.back().get());
        }
        held.emplace_back(new BenchItem(road.tar, true));
        tarItems.push_back(held.back().get());
    }
    std::atomic<int> refused{0};

    auto scanSmall = [&](int thread) {
        size_t next = 0;
        for (uint64_t done = 0; done < smallRun; done += kBatch) {
            if (next + kBatch > smallRaw[thread].size()) next = 0;
            if (road.instances[thread]->Scan(smallRaw[thread].data() + next, kBatch) != 1) ++refused;
            next += kBatch;
        }
    };
    auto aloneSmall = [&](int thread) {
        size_t next = 0;
        for (uint64_t done = 0; done < smallRun; ++done) {
            if (next >= road.small.size()) next = 0;
            if (!road.EngineAlone(thread, road.small[next++])) ++refused;
        }
    };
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
    if (refused != 0) std::fprintf(stderr, "engine road: %d scans not clean or refused\n", refused.load());
}

}  // namespace compare
