// Child program for the cloud-service load tests: the SDK root and
// CPublicHelper are set up once per process, so every root runs in a process
// of its own. Runs its arguments as steps, in order:
//   load[:<engine path>]   CPLXLoader::Load; prints "load=<0|1>" (and "dir=..." on success)
//   base_missing:<mask>    the "missing" knob of the stand-in base module
//   copy:<from>:<to>       copies a file (replacing it)
// then prints every log line as "line=<level>:<text>".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "LoaderTestSupport.h"
#include "cloudscan/PLXLoader.h"
#include "foundation/ModuleLoader.h"
#include "foundation/ZvText.h"

namespace {

bool Copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() && out.good();
}

}  // namespace

int main(int argc, char** argv) {
    const char* rootEnv = std::getenv("ZOR_SDKROOTPATH");
    if (rootEnv == nullptr) return 2;
    const std::string root = rootEnv;
    CModuleObjectCreator base(L"module.base");  // loads the stand-in, writes no line
    cltest::Control control = cltest::BaseSymbol<cltest::Control>(root, "zvsdk_base_control");
    if (control == nullptr) {
        std::printf("no stand-in\n");
        return 2;
    }
    {
        CPLXLoader loader;
        for (int i = 1; i < argc; ++i) {
            const std::string step = argv[i];
            if (step.compare(0, 4, "load") == 0) {
                const std::string path = step.size() > 5 ? step.substr(5) : "eng";
                const std::wstring wide(path.begin(), path.end());
                const bool loaded = loader.Load(wide.c_str());
                std::printf("load=%d\n", loaded ? 1 : 0);
                if (loaded) std::printf("dir=%s\n", WideToUtf8(loader.GetDirectory().c_str()).c_str());
            } else if (step.compare(0, 13, "base_missing:") == 0) {
                control("missing", std::strtol(step.c_str() + 13, nullptr, 0));
            } else if (step.compare(0, 5, "copy:") == 0) {
                const size_t colon = step.find(':', 5);
                if (colon == std::string::npos || !Copy(step.substr(5, colon - 5), step.substr(colon + 1))) return 3;
            } else {
                return 2;
            }
        }
        for (const cltest::LogLine& line : cltest::LogLines(root)) {
            std::printf("line=%ld:%s\n", line.level, line.text.c_str());
        }
    }
    Base::DestroyAllInstances();
    Base::CloseAllLibraries();
    return 0;
}
