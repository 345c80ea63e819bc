// lifecycle_driver: host runs for the lifecycle rows that need a process of
// their own (an SDK root of their own, or the process's end itself). The
// product comes from the SDK root that ZOR_SDKROOTPATH names; scanners are
// initialised from their elements of the configuration file given.
//
//   lifecycle_driver exit CONFIG.xml
//       Both scanners are initialised and kept by a global object of the
//       host, which was made before the product was loaded; main returns
//       without Uninitialize. The object's destructor, which runs after the
//       product's own static teardown, calls Uninitialize and Release on each
//       and prints "late <kind> uninitialize 0x<code> release <count>".
//       Before that it releases what the library handed it and it kept too:
//       an engine scan instance and a scanned item holding the engine's result
//       bundles, printing "late item" and "late instance".
//   lifecycle_driver unload CONFIG.xml ROUNDS
//       ROUNDS times: load the product, initialise a cloud scanner (which
//       starts reading the black-signature lists), release it without
//       Uninitialize and dlclose the product; prints "round <n> <ms>" each.
//   lifecycle_driver lists CONFIG.xml
//       Initialise a cloud scanner, uninitialise and release it, unload the
//       product, then print every line the log service kept as
//       "log <level> <text>" with a line feed in the text written as "\n".
// Every mode prints "end" and exits 0 when it got through; 2 on a usage error,
// 3 when the product cannot be loaded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ReliabilityHost.h"

namespace {

const char* KindName(const GUID& kind) { return kind == CLSID_PLXScanner ? "cloud" : "engine"; }

// What the host keeps for the life of the process.
struct HostState {
    std::vector<std::pair<const GUID*, IZvScanner*>> scanners;
    IZvScanInstance* instance = nullptr;  // of the engine scanner, acquired
    Base::CSmartPtr<hostkit::CHostScanItem> item;  // holds the engine's result bundles
    ~HostState() {
        if (scanners.empty()) return;
        if (item) {
            item = Base::CSmartPtr<hostkit::CHostScanItem>();
            std::printf("late item\n");
        }
        if (instance != nullptr) {
            scanners.back().second->ReleaseInstance(instance);
            instance->Release();
            std::printf("late instance\n");
        }
        std::fflush(stdout);
        for (auto& held : scanners) {
            const HRESULT hr = held.second->Uninitialize();
            const uint32_t count = held.second->Release();
            std::printf("late %s uninitialize 0x%08x release %u\n", KindName(*held.first), static_cast<unsigned>(hr),
                        count);
        }
        std::printf("end\n");
        std::fflush(stdout);
    }
};
HostState g_host;

void* LoadProduct() {
    const char* root = std::getenv("ZOR_SDKROOTPATH");
    if (root == nullptr) return nullptr;
    void* handle = dlopen((std::string(root) + "/libzvscanengbase.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) std::printf("load failed %s\n", dlerror());
    return handle;
}

// A scanner initialised from its element, or null (with a line saying why).
IZvScanner* MakeInitialised(void* product, const GUID& kind, IConfigNode* config) {
    auto create = reinterpret_cast<zvreliab::CreateFn>(dlsym(product, "CreateZORObject"));
    void* out = nullptr;
    if (create == nullptr || create(&kind, &out) != S_OK || out == nullptr) {
        std::printf("create %s failed\n", KindName(kind));
        return nullptr;
    }
    auto* scanner = static_cast<IZvScanner*>(out);
    Base::CSmartPtr<IConfigNode> section;
    HRESULT hr = config->GetChild(kind == CLSID_PLXScanner ? L"cloud" : L"engine", &section);
    if (SUCCEEDED(hr) && section) hr = scanner->Initialize(section.Get());
    if (hr != S_OK) {
        std::printf("init %s 0x%08x\n", KindName(kind), static_cast<unsigned>(hr));
        scanner->Release();
        return nullptr;
    }
    return scanner;
}

int RunExit(IConfigNode* config) {
    void* product = LoadProduct();
    if (product == nullptr) return 3;
    for (const GUID* kind : {&CLSID_PLXScanner, &CLSID_YAKScanner}) {
        IZvScanner* scanner = MakeInitialised(product, *kind, config);
        if (scanner == nullptr) return 3;
        g_host.scanners.emplace_back(kind, scanner);
    }
    IZvScanner* engine = g_host.scanners.back().second;
    if (engine->PreCreateInstances(1) != 0 || engine->AcquireInstance(&g_host.instance) != 1) return 3;
    g_host.item = hostkit::CHostScanItem::ForFile(
        zvscan::Utf8ToWide(std::string(ZV_SAMPLES_DIR) + "/infected/repairable.txt"));
    IZvScanItem* items[] = {g_host.item.Get()};
    if (g_host.instance->Scan(items, 1) != 2 || g_host.item->ScanResults().empty()) return 3;
    return 0;  // the product is never unloaded; the process's end tears it down
}

int RunUnload(IConfigNode* config, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        void* product = LoadProduct();
        if (product == nullptr) return 3;
        IZvScanner* scanner = MakeInitialised(product, CLSID_PLXScanner, config);
        if (scanner == nullptr) return 3;
        scanner->Release();
        dlclose(product);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("round %d %lld\n", round, static_cast<long long>(ms));
        std::fflush(stdout);
    }
    std::printf("end\n");
    return 0;
}

int RunLists(IConfigNode* config) {
    void* product = LoadProduct();
    if (product == nullptr) return 3;
    IZvScanner* scanner = MakeInitialised(product, CLSID_PLXScanner, config);
    if (scanner == nullptr) return 3;
    scanner->Uninitialize();
    scanner->Release();
    dlclose(product);
    for (const zvtest::LogLine& line : zvtest::LogLines()) {
        std::string text;
        for (const char c : line.text) text += c == '\n' ? std::string("\\n") : std::string(1, c);
        std::printf("log %ld %s\n", line.level, text.c_str());
    }
    std::printf("end\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: lifecycle_driver exit|unload|lists CONFIG.xml [ROUNDS]\n");
        return 2;
    }
    Base::CSmartPtr<IConfigNode> config = hostkit::LoadXmlConfigFile(argv[2]);
    if (!config) return 3;
    const std::string mode = argv[1];
    if (mode == "exit") return RunExit(config.Get());
    if (mode == "unload" && argc == 4) return RunUnload(config.Get(), std::atoi(argv[3]));
    if (mode == "lists") return RunLists(config.Get());
    return 2;
}
