// Child program for the module-location tests: the SDK root is cached for
// the life of a process, so each root case runs in a process of its own.
//   module_probe root                      prints the root and library dir
//   module_probe creator <id> [corvex]     prints IsValid and Create's code
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/ModuleLoader.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "root") == 0) {
        std::printf("root=%s\nlibdir=%s\n", Base::GetSdkRootPath().string().c_str(),
                    Base::GetLibraryDir().string().c_str());
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "creator") == 0) {
        const std::string id = argv[2];
        const std::wstring wid(id.begin(), id.end());
        CModuleObjectCreator creator(wid.c_str());
        void* out = nullptr;
        const HRESULT hr = creator.Create(&CLSID_CorvexObject, &out);
        std::printf("valid=%d hr=%08x\n", creator.IsValid() ? 1 : 0, static_cast<unsigned>(hr));
        if (out != nullptr) static_cast<ISmartUnknown*>(out)->Release();
        Base::DestroyAllInstances();
        Base::CloseAllLibraries();
        return 0;
    }
    return 2;
}
