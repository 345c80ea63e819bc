// Items per second through the cloud scan instance's Scan: batches of 1, 100
// and 1000 items on 1 and 8 threads (one pooled instance each) against the
// stand-in cloud service answering at once with its journal off; hash items
// reported by the service, and autorun items whose rule batch fails so that
// the local rules answer every item. Runs against the build's SDK root.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IConfigNode.h"
#include "IZvScanItem.h"
#include "IZvScanner.h"
#include "cloudscan/PLXScanner.h"
#include "foundation/SingleInstance.h"
#include "scandata/ASCommonBundle.h"

namespace {

using Control = long (*)(const char*, long);

// A configuration node with attributes and named children.
class CBenchNode
    : public Base::CZORObjectImpl<CBenchNode, Base::empty_locker, Base::default_object_creator<CBenchNode>>,
      public IConfigNode,
      public IConfigAttributes {
public:
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;
    int32_t Unused3() override { return 0; }
    int32_t Unused4() override { return 0; }
    int32_t Unused5() override { return 0; }
    int32_t Unused6() override { return 0; }
    int32_t Unused7() override { return 0; }
    int32_t Unused8() override { return 0; }
    HRESULT GetChildList(const wchar_t* name, IConfigNodeList** out) override;
    HRESULT GetChild(const wchar_t* name, IConfigNode** out) override {
        auto found = children.find(name);
        if (found == children.end() || found->second.empty()) return E_PROP_NOTFOUND;
        *out = found->second.front().Get();
        (*out)->AddRef();
        return S_OK;
    }
    const wchar_t* GetAttribute(const wchar_t* name) override {
        auto found = attributes.find(name);
        return found != attributes.end() ? found->second.c_str() : nullptr;
    }

    CBenchNode* Add(const std::wstring& name, std::map<std::wstring, std::wstring> attrs = {}) {
        Base::CSmartPtr<CBenchNode> child;
        child = new CBenchNode();
        child->attributes = std::move(attrs);
        children[name].push_back(child);
        return child.Get();
    }

    std::map<std::wstring, std::wstring> attributes;
    std::map<std::wstring, std::vector<Base::CSmartPtr<CBenchNode>>> children;
};

class CBenchNodeList
    : public Base::CZORObjectImpl<CBenchNodeList, Base::empty_locker, Base::default_object_creator<CBenchNodeList>>,
      public IConfigNodeList {
public:
    explicit CBenchNodeList(std::vector<Base::CSmartPtr<CBenchNode>> items) : m_items(std::move(items)) {}
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT GetItem(uint32_t index, IConfigNode** out) override {
        if (index >= m_items.size()) return E_INVALIDARG;
        *out = m_items[index].Get();
        (*out)->AddRef();
        return S_OK;
    }
    HRESULT GetCount(int32_t* out) override {
        *out = static_cast<int32_t>(m_items.size());
        return S_OK;
    }

private:
    std::vector<Base::CSmartPtr<CBenchNode>> m_items;
};

HRESULT CBenchNode::QueryInterface(const GUID* iid, void** out) {
    if (IsEqualGUID(*iid, IID_IConfigAttributes)) {
        *out = static_cast<IConfigAttributes*>(this);
    } else if (IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IConfigNode*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT CBenchNode::GetChildList(const wchar_t* name, IConfigNodeList** out) {
    auto found = children.find(name);
    if (found == children.end()) return E_PROP_NOTFOUND;
    *out = new CBenchNodeList(found->second);
    (*out)->AddRef();
    return S_OK;
}

// A host scan item that keeps only the facts the cloud scanner reads.
class CBenchItem
    : public Base::CZORObjectImpl<CBenchItem, Base::empty_locker, Base::default_object_creator<CBenchItem>>,
      public IZvScanItem {
public:
    CBenchItem(const wchar_t* md5, bool autorun) : m_scanType(autorun ? L"autoruns" : L"diskfile") {
        CreateBundle(&m_file);
        CreateBundle(&m_base);
        m_file->SetWString("file_path", L"/bench/item.exe");
        m_file->SetWString("file_md5", md5);
        m_file->SetWString("file_sha1", L"da39a3ee5e6b4b0d3255bfef95601890afd80709");
        m_file->SetInt64("file_size", 4096);
        m_file->SetInt32("file_is_pe", 1);
        if (autorun) m_base->SetInt32("autorun_id", 1);
    }
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT GetScanType(wchar_t* buffer, int* length) override {
        const size_t n = std::min(m_scanType.size(), static_cast<size_t>(*length));
        m_scanType.copy(buffer, n);
        buffer[n] = 0;
        return S_OK;
    }
    HRESULT GetBaseInfo(IASBundle** out) override { return HandOut(m_base, out); }
    HRESULT GetFileInfo(IASBundle** out) override { return HandOut(m_file, out); }
    HRESULT GetResultInfo(IASBundle**) override { return E_NOTIMPL; }
    HRESULT OnRuleQueryDone() override { return S_OK; }
    uint32_t GetItemId() override { return 0; }
    int IsSkipped() override { return 0; }
    HRESULT GetContent(IZvFileContent**) override { return E_NOTIMPL; }
    HRESULT SetContent(IZvFileContent*) override { return E_NOTIMPL; }
    HRESULT SetScanState(int) override { return S_OK; }
    HRESULT SetLevelInfo(IASBundle* levels) override {
        m_levels = levels;
        return S_OK;
    }
    HRESULT SetThreatResult(IASBundle*) override { return S_OK; }
    HRESULT AddScanResult(uint32_t, IASBundle*) override { return S_OK; }
    HRESULT AddSubStreamResult(IASBundle*) override { return E_NOTIMPL; }
    HRESULT Unused4() override { return E_NOTIMPL; }
    HRESULT Unused7() override { return E_NOTIMPL; }
    HRESULT Unused8() override { return E_NOTIMPL; }
    HRESULT Unused10() override { return E_NOTIMPL; }
    HRESULT Unused12() override { return E_NOTIMPL; }
    HRESULT Unused14() override { return E_NOTIMPL; }
    HRESULT Unused15() override { return E_NOTIMPL; }
    HRESULT Unused16() override { return E_NOTIMPL; }
    HRESULT Unused18() override { return E_NOTIMPL; }
    HRESULT Unused19() override { return E_NOTIMPL; }
    HRESULT Unused22() override { return E_NOTIMPL; }
    HRESULT Unused25() override { return E_NOTIMPL; }
    HRESULT Unused26() override { return E_NOTIMPL; }
    HRESULT Unused27() override { return E_NOTIMPL; }

private:
    static HRESULT HandOut(const Base::CSmartPtr<IASBundle>& bundle, IASBundle** out) {
        *out = bundle.Get();
        bundle->AddRef();
        return S_OK;
    }

    std::wstring m_scanType;
    Base::CSmartPtr<IASBundle> m_file;
    Base::CSmartPtr<IASBundle> m_base;
    Base::CSmartPtr<IASBundle> m_levels;
};

Base::CSmartPtr<IZvScanner> g_scanner;
Control g_control = nullptr;

// The shipped sample digests: a hash verdict, and a cloud-rule digest that
// the shipped local rules also know.
const wchar_t kHashSample[] = L"886e5c76e19b48af2f7303044513b425";
const wchar_t kRuleSample[] = L"bee760cd11f2fef1c22d5f8828237091";

void RunScans(benchmark::State& state, bool localFallback) {
    if (!g_scanner) {
        state.SkipWithError("the cloud scanner did not come up");
        return;
    }
    g_control("fail_batch", localFallback ? 2 : 0);
    const int count = static_cast<int>(state.range(0));
    std::vector<Base::CSmartPtr<CBenchItem>> held;
    std::vector<IZvScanItem*> items;
    for (int i = 0; i < count; ++i) {
        Base::CSmartPtr<CBenchItem> item;
        item = new CBenchItem(localFallback ? kRuleSample : kHashSample, localFallback);
        held.push_back(item);
        items.push_back(held.back().Get());
    }
    IZvScanInstance* instance = nullptr;
    if (g_scanner->AcquireInstance(&instance) != 1) {
        state.SkipWithError("no scan instance");
        return;
    }
    for (auto _ : state) {
        const int answer = instance->Scan(items.data(), count);
        if (answer != 2) {
            state.SkipWithError("the batch was not reported");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    g_scanner->ReleaseInstance(instance);
    instance->Release();  // the reference AcquireInstance handed out
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ScanHashItems(benchmark::State& state) { RunScans(state, false); }
BENCHMARK(BM_ScanHashItems)->Arg(1)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

void BM_ScanLocalRuleFallback(benchmark::State& state) { RunScans(state, true); }
BENCHMARK(BM_ScanLocalRuleFallback)->Arg(1)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

bool SetUp() {
    Base::CSmartPtr<ISmartUnknown> object;
    if (FAILED(CPLXScanner::CreateInstance(&object)) || !object) return false;
    Base::CSmartPtr<IZvScanner> scanner;
    void* out = nullptr;
    if (FAILED(object->QueryInterface(&CLSID_PLXScanner, &out))) return false;
    scanner.Attach(static_cast<IZvScanner*>(out));

    Base::CSmartPtr<CBenchNode> config;
    config = new CBenchNode();
    config->Add(L"param", {{L"name", L"engpath"}, {L"value", L"."}});
    config->Add(L"param", {{L"name", L"localrulefile"}, {L"value", L"localrule.dat"}});
    config->Add(L"param", {{L"name", L"autorunid"}, {L"value", L"1"}});
    CBenchNode* transform = config->Add(L"transformkey");
    transform->Add(L"key", {{L"src", L"file_md5"}, {L"dec", L"md5"}, {L"using", L"file"}});
    transform->Add(L"key", {{L"src", L"autorun_id"}, {L"dec", L"autorun_id"}, {L"using", L"enum"}});
    if (FAILED(scanner->Initialize(config.Get()))) return false;
    if (scanner->PreCreateInstances(8) != 0) return false;

    void* module = dlopen(ZV_SDK_DIR "/modules/libcloudservice.so", RTLD_NOW | RTLD_NOLOAD);
    g_control = module != nullptr ? reinterpret_cast<Control>(dlsym(module, "zvsdk_cloud_control")) : nullptr;
    if (g_control == nullptr) return false;
    g_control("journal", 0);
    g_control("latency_ms", 0);
    g_scanner = scanner;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("ZOR_SDKROOTPATH", ZV_SDK_DIR, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!SetUp()) std::fprintf(stderr, "the cloud scanner did not come up\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_scanner) {
        g_scanner->Uninitialize();
        g_scanner = nullptr;
    }
    Base::DestroyAllInstances();
    return 0;
}
