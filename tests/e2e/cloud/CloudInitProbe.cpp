// Child program of the cloud scanner's initialisation tests: a host in a
// process of its own over the SDK root that ZOR_SDKROOTPATH names (the
// product and its services are set up once per process). Runs its
// arguments as steps, in order:
//   notransform   later Initialize calls get a configuration without "transformkey"
//   init          Initialize; prints "init=0x<code>"
//   uninit        Uninitialize; prints "uninit=0x<code>"
//   key:<text>    the option "scanner_opt_blacksign_key"; prints "key=0x<code>"
//   scan:<signer> scans one PE item signed by <signer> that the cloud service
//                 does not know; prints "level=<file_level>,<file_extend_level>"
// then prints every log line as "line=<level>:<text>", releases the scanner
// (without Uninitialize unless a step asked for it), prints the stand-ins'
// live objects as "live=<cloud objects>,<pool blocks>" and "done", and
// returns from main, so the library's teardown runs at exit.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CloudHost.h"

int main(int argc, char** argv) {
    const char* rootEnv = std::getenv("ZOR_SDKROOTPATH");
    if (rootEnv == nullptr) return 2;
    const std::string root = rootEnv;
    cloude2e::CreateFn create = cloude2e::ProductEntry(root);
    if (create == nullptr) {
        std::printf("no product: %s\n", dlerror());
        return 2;
    }
    Base::CSmartPtr<IZvScanner> scanner = cloude2e::MakeCloudScanner(create);
    if (!scanner) return 2;
    bool withTransformKey = true;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "notransform") {
            withTransformKey = false;
        } else if (step == "init") {
            Base::CSmartPtr<IConfigNode> config =
                hostkit::LoadXmlConfigText(cloude2e::CloudConfigXml("", withTransformKey));
            if (!config) return 2;
            std::printf("init=0x%x\n", static_cast<unsigned>(scanner->Initialize(config.Get())));
        } else if (step == "uninit") {
            std::printf("uninit=0x%x\n", static_cast<unsigned>(scanner->Uninitialize()));
        } else if (step.compare(0, 4, "key:") == 0) {
            const std::wstring key(step.begin() + 4, step.end());
            std::printf("key=0x%x\n", static_cast<unsigned>(scanner->SetOption(L"scanner_opt_blacksign_key",
                                                                               const_cast<wchar_t*>(key.c_str()))));
        } else if (step.compare(0, 5, "scan:") == 0) {
            cloude2e::ItemFacts facts;
            facts.md5 = L"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
            facts.isPe = 1;
            facts.signer.assign(step.begin() + 5, step.end());
            Base::CSmartPtr<hostkit::CHostScanItem> item = cloude2e::MakeItem(facts, L"/probe/item.exe");
            IZvScanInstance* instance = nullptr;
            if (scanner->PreCreateInstances(1) != 0 || scanner->AcquireInstance(&instance) != 1) return 2;
            IZvScanItem* items[] = {item.Get()};
            instance->Scan(items, 1);
            scanner->ReleaseInstance(instance);
            instance->Release();  // the reference AcquireInstance handed out
            Base::CSmartPtr<IASBundle> levels = item->LevelInfo();
            int32_t level = -99, subLevel = -99;
            if (levels) {
                levels->GetInt32("file_level", &level);
                levels->GetInt32("file_extend_level", &subLevel);
            }
            std::printf("level=%d,%d\n", level, subLevel);
        } else {
            return 2;
        }
    }
    for (const cloude2e::LogLine& line : cloude2e::LogLines(root)) {
        std::printf("line=%ld:%s\n", line.level, line.text.c_str());
    }
    scanner = nullptr;
    std::printf("live=%ld,%ld\n", cloude2e::CloudControl(root, "live_objects"),
                cloude2e::BaseControl(root, "live_blocks"));
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
