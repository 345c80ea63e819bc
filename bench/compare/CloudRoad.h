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

namespace compare {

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

inline HRESULT CBenchNode::QueryInterface(const GUID* iid, void** out) {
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

inline HRESULT CBenchNode::GetChildList(const wchar_t* name, IConfigNodeList** out) {
    auto found = children.find(name);
    if (found == children.end()) return E_PROP_NOTFOUND;
    *out = new CBenchNodeList(found->second);
    (*out)->AddRef();
    return S_OK;
}

// A host scan item that keeps only the facts the cloud scanner reads: a signed PE file.
class CBenchItem
    : public Base::CZORObjectImpl<CBenchItem, Base::empty_locker, Base::default_object_creator<CBenchItem>>,
      public IZvScanItem {
public:
    explicit CBenchItem(const wchar_t* md5) : m_scanType(L"diskfile") {
        CreateBundle(&m_file);
        CreateBundle(&m_base);
        m_file->SetWString("file_path", L"/bench/item.exe");
        m_file->SetWString("file_md5", md5);
        m_file->SetWString("file_sha1", L"da39a3ee5e6b4b0d3255bfef95601890afd80709");
        m_file->SetInt64("file_size", 4096);
        m_file->SetInt32("file_is_pe", 1);
        m_file->SetWString("file_signer", L"Zv Compare Signing Ltd");
        m_file->SetInt32("file_sign_type", 1);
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
            item = new CBenchItem(kCleanDigest);
            held.push_back(item);
            raw.push_back(held.back().Get());
        }
    }
};

}  // namespace compare
