// The cloud scanner as a host drives it in the comparisons: a configuration
// node, a signed PE scan item, and the scanner set up over the stand-in service.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "IConfigNode.h"
#include "IZvScanItem.h"
#include "IZvScanner.h"
#include "cloudscan/PLXScanner.h"
#include "scandata/ASCommonBundle.h"
#include "support/BenchHost.h"

namespace compare {

using benchhost::CBenchItem;
using benchhost::CBenchNode;

// A digest the stand-in service knows as clean: answered by hash, no hit.
inline constexpr wchar_t kCleanDigest[] = L"d41d8cd98f00b204e9800998ecf8427e";

// The cloud scanner over the build's SDK root, `instances` instances made
// ahead, the stand-in service answering at once with its journal off.
struct CloudRoad {
    using Control = long (*)(const char*, long);

    Base::CSmartPtr<IZvScanner> scanner;
    Control control = nullptr;

    bool SetUp(int instances) {
        Base::CSmartPtr<ISmartUnknown> object;
        if (FAILED(CPLXScanner::CreateInstance(&object)) || !object) return false;
        void* out = nullptr;
        if (FAILED(object->QueryInterface(&CLSID_PLXScanner, &out))) return false;
        Base::CSmartPtr<IZvScanner> made;
        made.Attach(static_cast<IZvScanner*>(out));

        Base::CSmartPtr<CBenchNode> config;
        config = new CBenchNode();
        config->Add(L"param", {{L"name", L"engpath"}, {L"value", L"."}});
        config->Add(L"param", {{L"name", L"localrulefile"}, {L"value", L"localrule.dat"}});
        CBenchNode* transform = config->Add(L"transformkey");
        transform->Add(L"key", {{L"src", L"file_md5"}, {L"dec", L"md5"}, {L"using", L"file"}});
        if (FAILED(made->Initialize(config.Get()))) return false;
        if (made->PreCreateInstances(instances) != 0) return false;

        void* module = dlopen(ZV_SDK_DIR "/modules/libcloudservice.so", RTLD_NOW | RTLD_NOLOAD);
        control = module != nullptr ? reinterpret_cast<Control>(dlsym(module, "zvsdk_cloud_control")) : nullptr;
        if (control == nullptr) {
            made->Uninitialize();
            return false;
        }
        control("journal", 0);
        control("latency_ms", 0);
        control("fail_batch", 0);
        scanner = made;
        return true;
    }
    ~CloudRoad() {
        if (scanner) scanner->Uninitialize();
    }
};

// `count` signed PE items with a clean digest, and their raw pointers.
struct CloudItems {
    std::vector<Base::CSmartPtr<CBenchItem>> held;
    std::vector<IZvScanItem*> raw;

    explicit CloudItems(int count) {
        for (int i = 0; i < count; ++i) {
            Base::CSmartPtr<CBenchItem> item;
            item = new CBenchItem(kCleanDigest, {false, true});
            held.push_back(item);
            raw.push_back(held.back().Get());
        }
    }
};

}  // namespace compare
