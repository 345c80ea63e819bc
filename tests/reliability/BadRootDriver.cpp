// badroot_driver: one host run against the SDK root that ZOR_SDKROOTPATH
// names, for the bad-input table's broken roots (the product and the
// stand-ins read their root once per process). It loads the product, makes
// both scanners from the configuration file given, scans the sample tree
// through one instance each, releases everything, unloads the product and
// prints a report, one fact a line:
//   init cloud|engine 0x<code>       what Initialize answered
//   found cloud|engine <path>        a detection
//   counter <name> <value>           stand-in counters (-1: stand-in not loaded)
//   log <level> <text>               every line the log service kept
//   peak_rss_kib <n>                 the most memory the run held at once
//   end                              the run got through
//   badroot_driver CONFIG.xml
// Exit status 0 after "end", 2 on a usage error, 3 when the product cannot be loaded.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ReliabilityHost.h"

namespace {

const char* ScannerName(const GUID& classId) { return classId == CLSID_PLXScanner ? "cloud" : "engine"; }

void ScanWith(zvreliab::CreateFn create, const GUID& classId, IConfigNode* config,
              const std::vector<std::string>& files) {
    void* out = nullptr;
    if (create(&classId, &out) != S_OK || out == nullptr) {
        std::printf("create %s failed\n", ScannerName(classId));
        return;
    }
    Base::CSmartPtr<IZvScanner> scanner;
    scanner.Attach(static_cast<IZvScanner*>(out));
    const bool isCloud = classId == CLSID_PLXScanner;
    if (isCloud) scanner->SetScannerId(7);
    Base::CSmartPtr<IConfigNode> section;
    HRESULT hr = config->GetChild(isCloud ? L"cloud" : L"engine", &section);
    if (SUCCEEDED(hr) && section) hr = scanner->Initialize(section.Get());
    std::printf("init %s 0x%08x\n", ScannerName(classId), static_cast<unsigned>(hr));
    if (hr == S_OK && scanner->PreCreateInstances(1) == 0) {
        std::vector<Base::CSmartPtr<hostkit::CHostScanItem>> batch;
        std::vector<std::string> paths;
        for (size_t i = 0; i < files.size(); ++i) {
            Base::CSmartPtr<hostkit::CHostScanItem> item = zvreliab::MakeFileItem(files[i], static_cast<uint32_t>(i));
            if (!item) continue;
            batch.push_back(item);
            paths.push_back(files[i]);
        }
        const zvreliab::BatchAnswer answer = zvreliab::ScanBatch(scanner.Get(), batch);
        std::printf("batch %s %s\n", ScannerName(classId),
                    answer == zvreliab::BatchAnswer::Scanned   ? "scanned"
                    : answer == zvreliab::BatchAnswer::Refused ? "refused"
                                                               : "failed");
        for (size_t i = 0; i < batch.size(); ++i) {
            if (zvreliab::HasDetection(batch[i].Get()))
                std::printf("found %s %s\n", ScannerName(classId), paths[i].c_str());
        }
    }
    scanner->Uninitialize();
    std::printf("release %s %u\n", ScannerName(classId), scanner.Detach()->Release());
}

void PrintCounters() {
    const struct {
        const char* library;
        const char* function;
        const char* key;
        long value;  // the control's argument; a non-zero one is shown after the key
    } counters[] = {
        {"modules/libbase.so", "zvsdk_base_control", "live_blocks", 0},
        {"modules/libcloudservice.so", "zvsdk_cloud_control", "live_objects", 0},
        {"modules/libcloudservice.so", "zvsdk_cloud_control", "verdicts", 0},
        {"engine/libengine.so", "zvsdk_engine_control", "objects", 0},
        {"engine/libengine.so", "zvsdk_engine_control", "streams_alive", 0},
        {"engine/libengine.so", "zvsdk_engine_control", "violations", 0},
        {"engine/libengine.so", "zvsdk_engine_control", "signatures", 0},
        {"engine/libengine.so", "zvsdk_engine_control", "skipped_lines", 0},
        // Option 5 reaches the engine only from the AVUtils setting "yak_settings" (avutils.ini).
        {"engine/libengine.so", "zvsdk_engine_control", "option_times", 5},
        {"modules/libavutils.so", "zvsdk_avutils_control", "rules", 0},
        {"modules/libavutils.so", "zvsdk_avutils_control", "skipped_rules", 0},
        {"modules/libavutils.so", "zvsdk_avutils_control", "bundles_alive", 0},
    };
    for (const auto& c : counters) {
        std::string name = c.library;
        name = name.substr(name.rfind('/') + 1);
        name = name.substr(3, name.size() - 6);  // "libbase.so" -> "base"
        const std::string key = c.value != 0 ? std::string(c.key) + "." + std::to_string(c.value) : c.key;
        std::printf("counter %s.%s %ld\n", name.c_str(), key.c_str(),
                    zvreliab::Control(c.library, c.function, c.key, c.value));
    }
}

void PrintLog() {
    for (zvtest::LogLine& line : zvtest::LogLines()) {
        for (char& ch : line.text) {
            if (ch == '\n' || ch == '\r') ch = ' ';
        }
        std::printf("log %ld %s\n", line.level, line.text.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: badroot_driver CONFIG.xml\n");
        return 2;
    }
    const char* root = std::getenv("ZOR_SDKROOTPATH");
    if (root == nullptr) return 2;
    void* handle = dlopen((std::string(root) + "/libzvscanengbase.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::printf("load failed %s\n", dlerror());
        return 3;
    }
    auto create = reinterpret_cast<zvreliab::CreateFn>(dlsym(handle, "CreateZORObject"));
    Base::CSmartPtr<IConfigNode> config = hostkit::LoadXmlConfigFile(argv[1]);
    if (create == nullptr || !config) {
        std::printf("no entry or configuration\n");
        return 3;
    }
    const std::vector<std::string> files = zvreliab::SampleFiles();
    for (const GUID* classId : {&CLSID_PLXScanner, &CLSID_YAKScanner}) ScanWith(create, *classId, config.Get(), files);
    config = nullptr;
    dlclose(handle);
    PrintCounters();
    PrintLog();
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) == 0) std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
    std::printf("end\n");
    std::fflush(stdout);
    return 0;
}
