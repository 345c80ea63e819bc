// What the cloud scanner's end-to-end tests do as a host: load the product
// from an SDK root with dlopen, make the cloud scanner through
// CreateZORObject, build host-kit items, and read the stand-ins' controls.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "IASBundle.h"
#include "IZvScanner.h"
#include "foundation/ZORObject.h"
#include "host/kit/HostConfig.h"
#include "host/kit/HostScanItem.h"
#include "support/StandIns.h"

namespace cloude2e {

using CreateFn = HRESULT (*)(const GUID*, void**);
using ControlFn = long (*)(const char*, long);
using LoadVerdictsFn = long (*)(const char*);

// The product of one SDK root, loaded once and never unloaded.
inline CreateFn ProductEntry(const std::string& root) {
    void* handle = dlopen((root + "/libzvscanengbase.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr ? reinterpret_cast<CreateFn>(dlsym(handle, "CreateZORObject")) : nullptr;
}

inline Base::CSmartPtr<IZvScanner> MakeCloudScanner(CreateFn create) {
    Base::CSmartPtr<IZvScanner> scanner;
    void* out = nullptr;
    if (create != nullptr && create(&CLSID_PLXScanner, &out) == S_OK) scanner.Attach(static_cast<IZvScanner*>(out));
    return scanner;
}

// A symbol of a stand-in the product has loaded (null before that).
template <class F>
F StandIn(const std::string& root, const char* library, const char* symbol) {
    return zvtest::LoadedSymbol<F>(root, library, symbol);
}

inline long BaseControl(const std::string& root, const char* key, long value = 0) {
    ControlFn f = StandIn<ControlFn>(root, "modules/libbase.so", "zvsdk_base_control");
    return f != nullptr ? f(key, value) : -1;
}

inline long CloudControl(const std::string& root, const char* key, long value = 0) {
    ControlFn f = StandIn<ControlFn>(root, "modules/libcloudservice.so", "zvsdk_cloud_control");
    return f != nullptr ? f(key, value) : -1;
}

using zvtest::LogLine;
using zvtest::LogLines;

// The scanner's configuration as a host writes it: the sample settings, with
// extra XML put inside the element.
inline std::string CloudConfigXml(const std::string& extra = "", bool withTransformKey = true) {
    std::string xml =
        "<cloud>"
        "<param name=\"engpath\" value=\".\"/>"
        "<param name=\"timeout\" value=\"3000\"/>"
        "<param name=\"product\" value=\"zvtest\"/>"
        "<param name=\"groupid\" value=\"zvid:1\"/>"
        "<param name=\"localrulefile\" value=\"localrule.dat\"/>"
        "<param name=\"threat_virus_class\" value=\"Virus,Worm\"/>"
        "<param name=\"autorunid\" value=\"1,2,3\"/>";
    if (withTransformKey) {
        xml +=
            "<transformkey>"
            "<key src=\"autorun_id\" dec=\"autorun_id\" using=\"enum\"/>"
            "<key src=\"file_md5\" dec=\"md5\" using=\"file\"/>"
            "<key src=\"file_signer\" dec=\"signer\" using=\"file\"/>"
            "</transformkey>";
    }
    return xml + extra + "</cloud>";
}

// The facts of one item, as a host fills its bundles.
struct ItemFacts {
    std::wstring md5;
    std::wstring sha1 = L"da39a3ee5e6b4b0d3255bfef95601890afd80709";
    std::wstring scanType = L"diskfile";
    int32_t autorunId = -1;  // -1: none
    int32_t isPe = 0;
    std::wstring signer;
    std::wstring certSha1;
    int skipped = 0;
    std::wstring contentType;  // base "ScanContentType"; empty: none
};

// Fills a new item's bundles and answers as the facts say.
inline void FillItem(hostkit::CHostScanItem* item, const ItemFacts& facts, const std::wstring& path) {
    IASBundle* file = item->FileInfo();
    file->SetWString("file_path", path.c_str());
    if (!facts.md5.empty()) file->SetWString("file_md5", facts.md5.c_str());
    if (!facts.sha1.empty()) file->SetWString("file_sha1", facts.sha1.c_str());
    file->SetInt64("file_size", 42);
    file->SetInt32("file_is_pe", facts.isPe);
    if (!facts.signer.empty()) file->SetWString("file_signer", facts.signer.c_str());
    if (!facts.certSha1.empty()) file->SetWString("file_certsha1", facts.certSha1.c_str());
    item->SetScanTypeText(facts.scanType);
    if (facts.autorunId != -1) item->BaseInfo()->SetInt32("autorun_id", facts.autorunId);
    item->SetSkipped(facts.skipped);
    if (!facts.contentType.empty()) item->BaseInfo()->SetWString("ScanContentType", facts.contentType.c_str());
}

inline Base::CSmartPtr<hostkit::CHostScanItem> MakeItem(const ItemFacts& facts, const std::wstring& path) {
    Base::CSmartPtr<hostkit::CHostScanItem> item = hostkit::CHostScanItem::Create();
    FillItem(item.Get(), facts, path);
    return item;
}

}  // namespace cloude2e
