// Host-side objects the benchmarks drive the scanners with: configuration
// nodes, a cloud scan item with the facts the cloud scanner reads, an engine
// scan item over a file, an empty configuration and a callback that lets the
// engine go on everywhere. The host kit is not linked into benchmarks, so
// these are kept to what the scanners call.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/kit/ScanItemSlots.h"
#include "IASBundle.h"
#include "IConfigNode.h"
#include "IYAKEngine.h"
#include "FileTypeJudge.h"
#include "IZvScanItem.h"
#include "IZvScanner.h"
#include "enginescan/YAKScanner.h"
#include "enginescan/ZvFileContent.h"
#include "foundation/ZORObject.h"
#include "scandata/ASCommonBundle.h"
#include "sdk/engine/FixtureWriter.h"
#include "zvids.h"

namespace benchhost {

// A configuration node with attributes and named children.
class CBenchNode
    : public Base::CZORObjectImpl<CBenchNode, Base::empty_locker, Base::default_object_creator<CBenchNode>>,
      public IConfigNode,
      public IConfigAttributes {
public:
    // Overrides AddRef for the interfaces the node implements and forwards to CZORObjectBase, so a
    // reference counts the same whichever interface it was taken through.
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;
    int32_t Unused3() override { return 0; }
    int32_t Unused4() override { return 0; }
    int32_t Unused5() override { return 0; }
    // EmptyConfig below implements IConfigNode alone and stops at Unused5, so Unused6 to Unused8
    // are there for IConfigAttributes.
    int32_t Unused6() override { return 0; }
    int32_t Unused7() override { return 0; }
    int32_t Unused8() override { return 0; }
    HRESULT GetChildList(const wchar_t* name, IConfigNodeList** out) override;
    // Answers with the child of that name that was added first. The caller receives a reference of
    // its own and must release it; on failure *out is left untouched.
    HRESULT GetChild(const wchar_t* name, IConfigNode** out) override {
        auto found = children.find(name);
        // The map is public and may hold a name with an empty vector, on which front() would be
        // undefined.
        if (found == children.end() || found->second.empty()) return E_PROP_NOTFOUND;
        *out = found->second.front().Get();
        (*out)->AddRef();
        return S_OK;
    }
    // The pointer leads into the string kept in the map, so it holds only until that attribute is
    // changed or the node dies. Null means the attribute is absent; one that is present but empty
    // gives an empty string.
    const wchar_t* GetAttribute(const wchar_t* name) override {
        auto found = attributes.find(name);
        return found != attributes.end() ? found->second.c_str() : nullptr;
    }

    // Appends, so a repeated name adds a sibling: after two calls with "a", GetChild("a") gives
    // the first and GetChildList("a") a list of two. The returned pointer is borrowed for filling
    // in the child further; the reference stays with this node.
    CBenchNode* Add(const std::wstring& name, std::map<std::wstring, std::wstring> attrs = {}) {
        Base::CSmartPtr<CBenchNode> child;
        child = new CBenchNode();
        child->attributes = std::move(attrs);
        children[name].push_back(child);
        return child.Get();
    }

    std::map<std::wstring, std::wstring> attributes;
    // Children of one name keep the order they were added in, but the order between different
    // names is not recorded.
    std::map<std::wstring, std::vector<Base::CSmartPtr<CBenchNode>>> children;
};

// A snapshot of the children of one name. It holds its own smart pointers, so a later Add to the
// node does not change it, and the children live on even if the parent goes first.
class CBenchNodeList
    : public Base::CZORObjectImpl<CBenchNodeList, Base::empty_locker, Base::default_object_creator<CBenchNodeList>>,
      public IConfigNodeList {
public:
    // Taken by value: GetChildList passes the node's vector, which is copied for the parameter and
    // then moved, so the node keeps its own.
    explicit CBenchNodeList(std::vector<Base::CSmartPtr<CBenchNode>> items) : m_items(std::move(items)) {}
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    // Valid indexes run from 0 to the count less one: in a list of two, index 2 gives E_INVALIDARG
    // and *out stays as it was. A returned item carries a reference for the caller.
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

// The casts matter: the two interface bases lie at different addresses within the node, so *out
// must get the pointer of the interface asked for. A plain this stored through void** would make
// the caller use the wrong function table.
inline HRESULT CBenchNode::QueryInterface(const GUID* iid, void** out) {
    if (IsEqualGUID(*iid, IID_IConfigAttributes)) {
        *out = static_cast<IConfigAttributes*>(this);
    } else if (IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IConfigNode*>(this);
    } else {
        return E_NOINTERFACE;
    }
    // Reached only when an interface was handed out, so a refused id leaves the count alone.
    AddRef();
    return S_OK;
}

// Defined after CBenchNodeList because creating the list needs the complete class. An unknown name
// is an error here, not an empty list.
inline HRESULT CBenchNode::GetChildList(const wchar_t* name, IConfigNodeList** out) {
    auto found = children.find(name);
    if (found == children.end()) return E_PROP_NOTFOUND;
    *out = new CBenchNodeList(found->second);
    (*out)->AddRef();
    return S_OK;
}

// A host scan item that keeps only the facts the cloud scanner reads: a PE file.
class CBenchItem
    : public Base::CZORObjectImpl<CBenchItem, Base::empty_locker, Base::default_object_creator<CBenchItem>>,
      public IZvScanItem {
public:
    // The defaults describe an unsigned file met in a disk scan.
    struct Facts {
        bool autorun = false;  // scan type "autoruns", "autorun_id" 1
        bool signer = false;   // a signer and a signature type
    };
    // All facts are fixed here. The autorun fact shows in two places, the scan type set in the
    // initialiser and the base bundle filled at the end, and the two have to stay in step.
    CBenchItem(const wchar_t* md5, Facts facts) : m_scanType(facts.autorun ? L"autoruns" : L"diskfile") {
        CreateBundle(&m_file);
        CreateBundle(&m_base);
        m_file->SetWString("file_path", L"/bench/item.exe");
        m_file->SetWString("file_md5", md5);
        m_file->SetWString("file_sha1", L"da39a3ee5e6b4b0d3255bfef95601890afd80709");
        m_file->SetInt64("file_size", 4096);
        m_file->SetInt32("file_is_pe", 1);
        // Without a signer both keys are left out altogether, so a reader finds them missing
        // rather than empty or 0.
        if (facts.signer) {
            m_file->SetWString("file_signer", L"Zv Compare Signing Ltd");
            m_file->SetInt32("file_sign_type", 1);
        }
        if (facts.autorun) m_base->SetInt32("autorun_id", 1);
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
    // There is no content behind the item; its path is only a string in the file bundle, and no
    // such file has to exist.
    HRESULT GetContent(IZvFileContent**) override { return E_NOTIMPL; }
    HRESULT SetContent(IZvFileContent*) override { return E_NOTIMPL; }
    HRESULT SetScanState(int) override { return S_OK; }
    // Holds on to the bundle until the next call replaces it, while SetThreatResult and
    // AddScanResult accept theirs and drop them.
    HRESULT SetLevelInfo(IASBundle* levels) override {
        m_levels = levels;
        return S_OK;
    }
    HRESULT SetThreatResult(IASBundle*) override { return S_OK; }
    HRESULT AddScanResult(uint32_t, IASBundle*) override { return S_OK; }
    HRESULT AddSubStreamResult(IASBundle*) override { return E_NOTIMPL; }
    ZV_SCAN_ITEM_UNUSED_SLOTS

private:
    // Hands out the item's own bundle, not a copy, so what one caller writes into it the next one
    // reads. The added reference belongs to the caller.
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

// A configuration without elements: every engine setting keeps its default.
class EmptyConfig final : public IConfigNode {
public:
    // Not counted: Release never deletes, so the object can live on the stack, and its owner must
    // keep it alive as long as a pointer to it is in use.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    int32_t Unused3() override { return 0; }
    int32_t Unused4() override { return 0; }
    int32_t Unused5() override { return 0; }
    // Fails without touching *out, so callers must go by the result and not by the pointer.
    HRESULT GetChildList(const wchar_t*, IConfigNodeList**) override { return E_NOINTERFACE; }
    HRESULT GetChild(const wchar_t*, IConfigNode**) override { return E_NOINTERFACE; }
};

// The smallest host item: a path content, a file-info bundle, results dropped.
class CEngineItem final : public IZvScanItem {
public:
    CEngineItem(const std::string& path, bool container) {
        IASBundle* raw = nullptr;
        CreateBundle(&raw);
        m_info.Attach(raw);
        // Each byte becomes one wide character, which keeps the path intact only while it is
        // ASCII.
        const std::wstring wide(path.begin(), path.end());
        m_info->SetWString("file_path", wide.c_str());
        // For other files the key is absent, not 0.
        if (container) m_info->SetInt32("file_class_sdk", 1);
        ISmartUnknown* unknown = nullptr;
        COZvFileContent::CreateInstance(&unknown);
        // The downcast takes the place of a QueryInterface call and relies on CreateInstance
        // giving out the object's IZvFileContent base. Attach takes over the reference from the
        // creation without adding another.
        m_content.Attach(static_cast<IZvFileContent*>(unknown));
        m_content->SetFilePath(wide.c_str());
    }
    // The item itself is not counted and belongs to whoever declared it, but its bundle and
    // content are, so the getters below still add a reference for the caller.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) override { return E_NOINTERFACE; }
    HRESULT GetScanType(wchar_t*, int*) override { return E_NOTIMPL; }
    // The number in such a name is the method's place in this class, counted from AddRef as 0:
    // GetScanType is 3, this one 4, GetBaseInfo 5.
    HRESULT Unused4() override { return E_NOTIMPL; }
    HRESULT GetBaseInfo(IASBundle**) override { return E_NOTIMPL; }
    HRESULT GetFileInfo(IASBundle** out) override {
        m_info->AddRef();
        *out = m_info.Get();
        return S_OK;
    }
    HRESULT Unused7() override { return E_NOTIMPL; }
    HRESULT Unused8() override { return E_NOTIMPL; }
    HRESULT GetResultInfo(IASBundle**) override { return E_NOTIMPL; }
    HRESULT Unused10() override { return E_NOTIMPL; }
    HRESULT OnRuleQueryDone() override { return S_OK; }
    HRESULT Unused12() override { return E_NOTIMPL; }
    uint32_t GetItemId() override { return 0; }
    HRESULT Unused14() override { return E_NOTIMPL; }
    HRESULT Unused15() override { return E_NOTIMPL; }
    HRESULT Unused16() override { return E_NOTIMPL; }
    int IsSkipped() override { return 0; }
    HRESULT Unused18() override { return E_NOTIMPL; }
    HRESULT Unused19() override { return E_NOTIMPL; }
    // Gives the same content object on each call, so requests that reuse an item also share
    // whatever state its content has gathered.
    HRESULT GetContent(IZvFileContent** out) override {
        m_content->AddRef();
        *out = m_content.Get();
        return S_OK;
    }
    // Reports success but keeps the content made in the constructor, so GetContent does not change
    // its answer.
    HRESULT SetContent(IZvFileContent*) override { return S_OK; }
    HRESULT Unused22() override { return E_NOTIMPL; }
    HRESULT SetScanState(int) override { return S_OK; }
    HRESULT SetLevelInfo(IASBundle*) override { return S_OK; }
    HRESULT Unused25() override { return E_NOTIMPL; }
    HRESULT Unused26() override { return E_NOTIMPL; }
    HRESULT Unused27() override { return E_NOTIMPL; }
    HRESULT SetThreatResult(IASBundle*) override { return S_OK; }
    HRESULT AddScanResult(uint32_t, IASBundle*) override { return S_OK; }
    HRESULT AddSubStreamResult(IASBundle*) override { return S_OK; }

private:
    Base::CSmartPtr<IASBundle> m_info;
    Base::CSmartPtr<IZvFileContent> m_content;
};

// Lets the engine go on everywhere.
class NullCallBack final : public ICallBack {
public:
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    // The engine's interfaces report success as 1, as the checks in MakeEngineObject show, so 0
    // here is a refusal and not S_OK.
    uint8_t QueryInterface(GUID, void**) override { return 0; }
    int32_t OnFileName(const char*, int32_t, void*, ITStream*) override { return YAK_CB_CONTINUE; }
    int32_t OnEnterSubFile(const char*, const char*, int32_t, void*, ITStream*, const YAKSubFileInfo*) override {
        return YAK_CB_CONTINUE;
    }
    void OnFileTypeInfo(int32_t, IYAKInfoObject*) override {}
    // Leaves the size it is given as it stands.
    int32_t OnMemoryStreamSize(int32_t, uint64_t*) override { return YAK_CB_CONTINUE; }
    void OnReserved7() override {}
    void OnVirusId(uint32_t) override {}
    void OnHandleResult(int32_t) override {}
    void OnReserved10() override {}
    void OnReserved11() override {}
    // Goes on even after a detection, so a hit does not make the callback cut the scan of a
    // container short.
    int32_t OnVirusFound(ITStream*, uint32_t, const char*, uint32_t, int32_t) override { return YAK_CB_CONTINUE; }
};

// ---------------------------------------------------------------------------
// Engine-road fixtures shared by the engine benchmarks
// ---------------------------------------------------------------------------

inline void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // The caller is not told of the failure; it shows only when the path is used later.
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A tar of `count` clean members "m/<i>.txt" at path.
inline void WriteCleanTar(const std::string& path, int count) {
    std::vector<zvengine::TarEntry> members;
    for (int i = 0; i < count; ++i) {
        // Number 0 becomes "m/0.txt" holding the 18 bytes "member 0 is clean\n". The number is in
        // both name and text, so no two members are alike.
        members.push_back({"m/" + std::to_string(i) + ".txt", "member " + std::to_string(i) + " is clean\n"});
    }
    // The whole archive is built in memory before it is written.
    WriteFile(path, zvengine::WriteTar(members));
}

// The engine scanner over the process's SDK root, initialised from an empty
// configuration, entering up to 20000 members per request, with `instances`
// made; null with *error set when a step fails.
inline Base::CSmartPtr<IZvScanner> MakeEngineScanner(int instances, std::string* error) {
    Base::CSmartPtr<IZvScanner> scanner;
    ISmartUnknown* unknown = nullptr;
    // Each failing step writes *error, so error must not be null.
    if (FAILED(CYAKScanner::CreateInstance(&unknown)) || unknown == nullptr) {
        *error = "no engine scanner";
        return scanner;
    }
    IZvScanner* raw = nullptr;
    unknown->QueryInterface(&CLSID_YAKScanner, reinterpret_cast<void**>(&raw));
    // QueryInterface took a reference of its own, which scanner adopts below; this gives back the
    // one from the creation.
    unknown->Release();
    scanner.Attach(raw);
    // The engine enters at most this many members per request.
    std::wstring files = L"20000";
    scanner->SetOption(L"yak_scanfiles", files.data());
    // Lives on this stack frame and ignores reference counts, so it is gone once the function
    // returns, whatever the scanner did with AddRef.
    EmptyConfig config;
    // Instances are made only after Initialize succeeded. The two report differently: an HRESULT
    // from the first, 0 for success from the second.
    if (FAILED(scanner->Initialize(&config)) || scanner->PreCreateInstances(instances) != 0) {
        *error = "the engine scanner does not initialise over the SDK root";
        scanner->Uninitialize();
        // Returns an empty pointer instead of scanner, so callers need to test only for null; the
        // local scanner drops its reference on the way out.
        return Base::CSmartPtr<IZvScanner>();
    }
    return scanner;
}

// A file-type filter whose entry 1 claims tar containers (type 4).
inline std::shared_ptr<FileTypeJudge> TarTypeFilter() {
    auto filter = std::make_shared<FileTypeJudge>();
    auto entry = std::make_unique<FileTypeJudgeEntry>();
    // Filled in before Add, because the move gives the entry away and leaves the local pointer
    // null.
    entry->types[4] = true;
    filter->Add(1, std::move(entry));
    filter->Load();
    return filter;
}

// An engine object of the loaded engine library of our own, initialised over
// the given folders and entering up to 20000 members per request; null when
// the library has no creator or a step fails.
inline IYAKEngine2* MakeEngineObject(void* library, const char* engineDir, const char* definitionsDir) {
    // A null library must not reach dlsym: on Linux a null handle is RTLD_DEFAULT, which would
    // search the whole process and could find the function in some other library.
    auto create = library != nullptr
                      ? reinterpret_cast<PFN_CreateEngineObject>(dlsym(library, "CreateEngineObject"))
                      : nullptr;
    IYAKEngine* first = nullptr;
    IYAKEngine2* engine = nullptr;
    // The order is a chain in which each call runs only if the one before it returned 1, so a null
    // create or first is never used.
    if (create == nullptr || create(&first) != 1 || first == nullptr ||
        first->QueryInterface(IID_YAKEngine2, reinterpret_cast<void**>(&engine)) != 1 ||
        engine->Init2(engineDir, definitionsDir) != 1) {
        // Set when QueryInterface worked but Init2 failed; that reference has to go back before
        // the pointer is cleared.
        if (engine != nullptr) engine->Release();
        engine = nullptr;
    } else {
        YAKEngineOptionValue many;
        many.type = YAK_VT_UI4;
        const uint32_t limit = 20000;
        // The option holds a type tag and raw value bytes, so the number is copied in with the
        // width that YAK_VT_UI4 announces, four bytes.
        std::memcpy(many.value, &limit, sizeof(limit));
        engine->SetConfig(YAK_OPT_SCANFILES, &many);
    }
    // Done on success and failure alike: engine holds its own reference from QueryInterface and
    // outlives this one.
    if (first != nullptr) first->Release();
    // The caller owns the one remaining reference and must release it while the library is still
    // loaded, since the object's code lives there.
    return engine;
}

}  // namespace benchhost
