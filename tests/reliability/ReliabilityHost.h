// What the reliability tests do as a host: load the product from the SDK
// root, make and initialise both scanners from the host program's
// configuration, scan files through pooled instances, and read the
// stand-ins' live counters and the engine's journal.
#pragma once

#include <dlfcn.h>

#include <string>
#include <vector>

#include "IASBundle.h"
#include "IConfigNode.h"
#include "IZvScanner.h"
#include "foundation/ZORObject.h"
#include "host/kit/HostConfig.h"
#include "host/kit/HostScanItem.h"
#include "host/zvscan/FileFacts.h"
#include "host/zvscan/Text.h"
#include "support/TestSupport.h"
#include "zvids.h"

namespace zvreliab {

using CreateFn = HRESULT (*)(const GUID*, void**);
using ControlFn = long (*)(const char*, long);
using JournalFn = size_t (*)(char*, size_t);

inline std::string ProductPath() { return zvtest::SdkDir() + "/libzvscanengbase.so"; }

// -1 when the stand-in is not loaded (then none of its objects is alive either).
inline long Control(const char* library, const char* function, const char* key, long value = 0) {
    ControlFn f = zvtest::SdkControl<ControlFn>(library, function);
    return f != nullptr ? f(key, value) : -1;
}
inline long BaseControl(const char* key, long value = 0) {
    return Control("modules/libbase.so", "zvsdk_base_control", key, value);
}
inline long CloudControl(const char* key, long value = 0) {
    return Control("modules/libcloudservice.so", "zvsdk_cloud_control", key, value);
}
inline long EngineControl(const char* key, long value = 0) {
    return Control("engine/libengine.so", "zvsdk_engine_control", key, value);
}
inline std::string EngineJournal() {
    JournalFn f = zvtest::SdkControl<JournalFn>("engine/libengine.so", "zvsdk_engine_journal");
    if (f == nullptr) return std::string();
    std::vector<char> buffer(f(nullptr, 0) + 1, '\0');
    f(buffer.data(), buffer.size());
    return std::string(buffer.data());
}

// Objects of the stand-ins still alive: pool blocks, cloud objects, engine objects and streams.
inline long LiveObjects() {
    long live = 0;
    for (long n : {BaseControl("live_blocks"), CloudControl("live_objects"), EngineControl("objects"),
                   EngineControl("streams_alive")}) {
        if (n > 0) live += n;
    }
    return live;
}

// The host program's default configuration.
inline Base::CSmartPtr<IConfigNode> HostConfig() { return hostkit::LoadXmlConfigFile(ZV_HOST_CONFIG); }

// A scanner of the class, initialised from its element of the configuration; null when any step fails.
inline Base::CSmartPtr<IZvScanner> MakeScanner(CreateFn create, const GUID& classId, IConfigNode* config,
                                               int instances) {
    Base::CSmartPtr<IZvScanner> scanner;
    void* out = nullptr;
    if (create == nullptr || create(&classId, &out) != S_OK || out == nullptr) return scanner;
    scanner.Attach(static_cast<IZvScanner*>(out));
    const bool isCloud = classId == CLSID_PLXScanner;
    if (isCloud) scanner->SetScannerId(7);
    Base::CSmartPtr<IConfigNode> section;
    if (FAILED(config->GetChild(isCloud ? L"cloud" : L"engine", &section)) || !section ||
        FAILED(scanner->Initialize(section.Get()))) {
        scanner->Uninitialize();
        return Base::CSmartPtr<IZvScanner>();
    }
    if (instances > 0 && scanner->PreCreateInstances(instances) != 0) {
        scanner->Uninitialize();
        return Base::CSmartPtr<IZvScanner>();
    }
    return scanner;
}

// The sample tree's files, sorted.
inline std::vector<std::string> SampleFiles() {
    std::vector<std::string> files;
    const zvtest::CommandResult found =
        zvtest::RunCommand(std::string("find '") + ZV_SAMPLES_DIR + "' -type f ! -name README.txt | sort");
    size_t start = 0;
    while (start < found.output.size()) {
        const size_t end = found.output.find('\n', start);
        const std::string line = found.output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) files.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return files;
}

// A host item of the file with the facts a host fills; null when the file cannot be read.
inline Base::CSmartPtr<hostkit::CHostScanItem> MakeFileItem(const std::string& path, uint32_t id) {
    zvscan::FileFacts facts;
    std::string error;
    if (!zvscan::ReadFileFacts(path, facts, error)) return Base::CSmartPtr<hostkit::CHostScanItem>();
    Base::CSmartPtr<hostkit::CHostScanItem> item = hostkit::CHostScanItem::ForFile(zvscan::Utf8ToWide(path));
    if (!item) return item;
    IASBundle* info = item->FileInfo();
    info->SetInt64("file_size", facts.size);
    info->SetWString("file_md5", zvscan::Utf8ToWide(facts.md5).c_str());
    info->SetWString("file_sha1", zvscan::Utf8ToWide(facts.sha1).c_str());
    info->SetInt32("file_is_pe", facts.isPe ? 1 : 0);
    if (facts.isTar) info->SetInt32("file_class_sdk", 1);
    item->SetItemId(id);
    return item;
}

// How one scanner answered a batch.
enum class BatchAnswer { Scanned, Refused, Failed };

// Acquire, PreScan, Scan, ReleaseInstance, Release. Refused: AcquireInstance answered 3 (definitions unloading).
inline BatchAnswer ScanBatch(IZvScanner* scanner, const std::vector<Base::CSmartPtr<hostkit::CHostScanItem>>& batch,
                             int* acquireAnswer = nullptr) {
    IZvScanInstance* instance = nullptr;
    const int acquired = scanner->AcquireInstance(&instance);
    if (acquireAnswer != nullptr) *acquireAnswer = acquired;
    if (acquired != 1 || instance == nullptr) return acquired == 3 ? BatchAnswer::Refused : BatchAnswer::Failed;
    std::vector<IZvScanItem*> items;
    bool failed = false;
    for (const auto& item : batch) {
        int action = 0;
        if (FAILED(instance->PreScan(item.Get(), &action)))
            failed = true;
        else if (action != 2)
            items.push_back(item.Get());
    }
    int answer = 0;
    if (!items.empty()) answer = instance->Scan(items.data(), static_cast<int>(items.size()));
    scanner->ReleaseInstance(instance);
    instance->Release();
    return failed || (answer != 0 && answer != 1 && answer != 2) ? BatchAnswer::Failed : BatchAnswer::Scanned;
}

// A named detection, or a cloud level at the detection level.
inline bool HasDetection(hostkit::CHostScanItem* item) {
    for (const auto& result : item->ScanResults()) {
        uint32_t size = 0;
        if (result.bundle && result.bundle->GetWString("virus_name", nullptr, &size) == S_MOREDATA && size > 0) {
            return true;
        }
    }
    Base::CSmartPtr<IASBundle> levels = item->LevelInfo();
    int32_t level = 0;
    return levels && levels->GetInt32("file_level", &level) == S_OK && level >= 70;
}

// The samples a scan finds without the facts file: everything under
// infected/ and rules/ (the engine's high-threat rules), and the cloud sample
// found by its hash alone (the other cloud samples need the scan type,
// autorun id or signer that facts.txt gives).
inline bool IsInfectedSample(const std::string& path) {
    return path.find("/infected/") != std::string::npos || path.find("/rules/") != std::string::npos ||
           path.find("/cloud/hash.txt") != std::string::npos;
}

// A copy of the build's SDK root in dir: the libraries and the folders of libraries linked, the data
// files copied (the build's own files left out); empty on failure.
inline std::string MakeRoot(const zvtest::TempDir& dir, const std::string& name = "root") {
    const std::string script = dir.Path() + "/copy-root.sh";
    zvtest::WriteFile(script, R"(mkdir "$ROOT" && cd "$SDK" || exit 1
for e in *; do
    case "$e" in
        *.so|modules|engine) ln -s "$PWD/$e" "$ROOT/$e" || exit 1;;
        log) mkdir "$ROOT/log" || exit 1;;
        defs|scan) cp -r "$e" "$ROOT/" || exit 1;;
        cmake_install.cmake) ;;
        *) if [ -f "$e" ]; then cp "$e" "$ROOT/" || exit 1; fi;;
    esac
done
)");
    const std::string root = dir.Path() + "/" + name;
    const zvtest::CommandResult made =
        zvtest::RunCommand("ROOT='" + root + "' SDK='" + zvtest::SdkDir() + "' sh '" + script + "'");
    return made.exitCode == 0 ? root : std::string();
}

}  // namespace zvreliab
