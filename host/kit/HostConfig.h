// The host's configuration tree read from XML with pugixml: elements are
// nodes, attributes are answered by the node and through its element interface.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "IConfigNode.h"
#include "foundation/ZORObject.h"

namespace hostkit {

enum class AttributeAccess {
    DirectAndElement,  // the node answers the attribute interface, and so does its element interface
    ElementOnly,       // only through the element interface
    DirectOnly,        // only the node itself
};

class CXmlConfigNode : public Base::CZORObjectImpl<CXmlConfigNode, Base::empty_locker,
                                                   Base::default_object_creator<CXmlConfigNode>>,
                       public IConfigNode,
                       public IConfigAttributes {
public:
    CXmlConfigNode(std::wstring name, AttributeAccess access) : m_name(std::move(name)), m_access(access) {}
    ~CXmlConfigNode() override = default;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;

    // IConfigNode
    int32_t Unused3() override { return 0; }
    int32_t Unused4() override { return 0; }
    int32_t Unused5() override { return 0; }
    HRESULT GetChildList(const wchar_t* name, IConfigNodeList** out) override;
    HRESULT GetChild(const wchar_t* name, IConfigNode** out) override;

    // IConfigAttributes
    int32_t Unused6() override { return 0; }
    int32_t Unused7() override { return 0; }
    int32_t Unused8() override { return 0; }
    const wchar_t* GetAttribute(const wchar_t* name) override;

    const std::wstring& Name() const { return m_name; }
    const wchar_t* FindAttribute(const wchar_t* name) const;
    void AddAttribute(const std::wstring& name, const std::wstring& value) { m_attributes[name] = value; }
    void AddChild(const Base::CSmartPtr<CXmlConfigNode>& child) { m_children.push_back(child); }

private:
    std::wstring m_name;
    AttributeAccess m_access;
    std::map<std::wstring, std::wstring> m_attributes;
    std::vector<Base::CSmartPtr<CXmlConfigNode>> m_children;
};

// The element interface of a node: a small object of its own that answers the
// node's attributes.
class CXmlConfigElement : public Base::CZORObjectImpl<CXmlConfigElement, Base::empty_locker,
                                                      Base::default_object_creator<CXmlConfigElement>>,
                          public IConfigElement,
                          public IConfigAttributes {
public:
    explicit CXmlConfigElement(CXmlConfigNode* node) { m_node = node; }
    ~CXmlConfigElement() override = default;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;
    int32_t Unused3() override { return 0; }
    int32_t Unused4() override { return 0; }
    int32_t Unused5() override { return 0; }
    int32_t Unused6() override { return 0; }
    int32_t Unused7() override { return 0; }
    int32_t Unused8() override { return 0; }
    const wchar_t* GetAttribute(const wchar_t* name) override;

private:
    Base::CSmartPtr<CXmlConfigNode> m_node;
};

class CXmlConfigNodeList : public Base::CZORObjectImpl<CXmlConfigNodeList, Base::empty_locker,
                                                       Base::default_object_creator<CXmlConfigNodeList>>,
                           public IConfigNodeList {
public:
    explicit CXmlConfigNodeList(std::vector<Base::CSmartPtr<CXmlConfigNode>> items) : m_items(std::move(items)) {}
    ~CXmlConfigNodeList() override = default;

    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override;
    HRESULT GetItem(uint32_t index, IConfigNode** out) override;
    HRESULT GetCount(int32_t* out) override;

private:
    std::vector<Base::CSmartPtr<CXmlConfigNode>> m_items;
};

// The document's root element as a node; null when the text does not parse.
// `error`, when given, receives the parser's message.
Base::CSmartPtr<IConfigNode> LoadXmlConfigFile(const std::string& path,
                                               AttributeAccess access = AttributeAccess::DirectAndElement,
                                               std::string* error = nullptr);
Base::CSmartPtr<IConfigNode> LoadXmlConfigText(const std::string& xml,
                                               AttributeAccess access = AttributeAccess::DirectAndElement,
                                               std::string* error = nullptr);

}  // namespace hostkit
