/*
 * Reads XML with pugixml and copies it into a tree of reference-counted nodes with wide names and
 * values. The two load functions parse, FromDocument checks the outcome, and Build walks the
 * elements recursively. As everything is copied, the tree outlives the pugixml document. The
 * access mode given at loading is stored in every node and decides in QueryInterface whether
 * attributes are offered by the node, by a separate element object, or by both.
 */
#include "host/kit/HostConfig.h"

#include <pugixml.hpp>

namespace hostkit {

namespace {

// UTF-8 to wide code points; a malformed byte stands for itself.
std::wstring WidenUtf8(const char* text) {
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char b = *p;
        // The lead byte tells how many continuation bytes follow. 0xC3 0xA9 has one: the lead
        // gives 0x03, and (0x03 << 6) | 0x29 is 0xE9. A stray continuation byte or one from 0xF8
        // up gets 0 and is taken as it is.
        const int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? (b < 0xF0 ? 2 : 0) : b >= 0xC0 ? 1 : 0;
        uint32_t value = extra == 3 ? (b & 0x07u) : extra == 2 ? (b & 0x0Fu) : extra == 1 ? (b & 0x1Fu) : b;
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            // The terminating NUL is not a continuation byte either, so a sequence cut off at the
            // end of the text stops here before anything past the NUL is read.
            if ((p[k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            value = (value << 6) | (p[k] & 0x3Fu);
        }
        if (!ok) {
            // Only the lead byte is consumed; the bytes after it are looked at afresh in the next
            // rounds.
            out += static_cast<wchar_t>(b);
            ++p;
        } else {
            out += static_cast<wchar_t>(value);
            p += extra + 1;
        }
    }
    return out;
}

// Depth of recursion equals the nesting depth of the XML. A null result means that the node could
// not be created, and a parent then leaves that child out.
Base::CSmartPtr<CXmlConfigNode> Build(const pugi::xml_node& element, AttributeAccess access) {
    Base::CSmartPtr<CXmlConfigNode> node;
    CXmlConfigNode* raw = Base::default_object_creator<CXmlConfigNode>::Create(WidenUtf8(element.name()), access);
    if (raw == nullptr) return node;
    node = raw;
    for (const pugi::xml_attribute& attribute : element.attributes()) {
        // AddAttribute assigns by name, so if a name occurs twice the later value wins.
        node->AddAttribute(WidenUtf8(attribute.name()), WidenUtf8(attribute.value()));
    }
    for (const pugi::xml_node& child : element.children()) {
        // Text, comments and other non-element content are not carried into the tree.
        if (child.type() != pugi::node_element) continue;
        Base::CSmartPtr<CXmlConfigNode> built = Build(child, access);
        if (built) node->AddChild(built);
    }
    return node;
}

// Gives a null root both for a parse error and for a document without a root element; `error`
// tells them apart when the caller supplied it.
Base::CSmartPtr<IConfigNode> FromDocument(const pugi::xml_document& document, const pugi::xml_parse_result& parsed,
                                          AttributeAccess access, std::string* error) {
    Base::CSmartPtr<IConfigNode> root;
    if (!parsed) {
        if (error != nullptr) *error = parsed.description();
        return root;
    }
    const pugi::xml_node element = document.document_element();
    if (!element) {
        if (error != nullptr) *error = "no root element";
        return root;
    }
    Base::CSmartPtr<CXmlConfigNode> built = Build(element, access);
    root = static_cast<IConfigNode*>(built.Get());
    return root;
}

}  // namespace

// The access mode filters the answers: DirectOnly refuses the element interface, ElementOnly
// refuses the attribute interface on the node itself, and DirectAndElement grants both.
HRESULT CXmlConfigNode::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, IID_ISmartUnknown)) {
        *out = static_cast<IConfigNode*>(this);
    } else if (IsEqualGUID(*iid, IID_IConfigElement) && m_access != AttributeAccess::DirectOnly) {
        // Each request makes a new element object, so two requests give different pointers. It
        // keeps this node alive through its smart pointer, which is why this branch returns before
        // the node's own AddRef below.
        CXmlConfigElement* element = Base::default_object_creator<CXmlConfigElement>::Create(this);
        if (element == nullptr) return E_OUTOFMEMORY;
        element->AddRef();
        *out = static_cast<IConfigElement*>(element);
        return S_OK;
    } else if (IsEqualGUID(*iid, IID_IConfigAttributes) && m_access != AttributeAccess::ElementOnly) {
        *out = static_cast<IConfigAttributes*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// Collects the direct children with exactly this name, in document order. No match is reported as
// E_PROP_NOTFOUND, not as an empty list. The list holds its own references, so its items stay
// valid even after this node is gone.
HRESULT CXmlConfigNode::GetChildList(const wchar_t* name, IConfigNodeList** out) {
    if (name == nullptr || out == nullptr) return E_INVALIDARG;
    try {
        std::vector<Base::CSmartPtr<CXmlConfigNode>> matching;
        for (const auto& child : m_children) {
            if (child->Name() == name) matching.push_back(child);
        }
        if (matching.empty()) return E_PROP_NOTFOUND;
        CXmlConfigNodeList* list = Base::default_object_creator<CXmlConfigNodeList>::Create(std::move(matching));
        if (list == nullptr) return E_OUTOFMEMORY;
        list->AddRef();
        *out = list;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CXmlConfigNode::GetChild(const wchar_t* name, IConfigNode** out) {
    if (name == nullptr || out == nullptr) return E_INVALIDARG;
    for (const auto& child : m_children) {
        // The first match in document order wins; GetChildList is the way to reach further
        // children of the same name.
        if (child->Name() == name) {
            child->AddRef();
            *out = static_cast<IConfigNode*>(child.Get());
            return S_OK;
        }
    }
    return E_PROP_NOTFOUND;
}

const wchar_t* CXmlConfigNode::GetAttribute(const wchar_t* name) { return FindAttribute(name); }

// The returned text belongs to the node's map: it must not be freed, and it lasts only as long as
// the node does and the attribute is not set again. Null means that the attribute is absent, while
// an attribute with an empty value gives an empty string.
const wchar_t* CXmlConfigNode::FindAttribute(const wchar_t* name) const {
    if (name == nullptr) return nullptr;
    auto it = m_attributes.find(name);
    return it != m_attributes.end() ? it->second.c_str() : nullptr;
}

// Unlike the node, the element answers the attribute interface in every access mode in which it
// can be obtained.
HRESULT CXmlConfigElement::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    if (IsEqualGUID(*iid, IID_ISmartUnknown) || IsEqualGUID(*iid, IID_IConfigElement)) {
        *out = static_cast<IConfigElement*>(this);
    } else if (IsEqualGUID(*iid, IID_IConfigAttributes)) {
        *out = static_cast<IConfigAttributes*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

const wchar_t* CXmlConfigElement::GetAttribute(const wchar_t* name) { return m_node ? m_node->FindAttribute(name) : nullptr; }

HRESULT CXmlConfigNodeList::QueryInterface(const GUID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_INVALIDARG;
    // The list interface itself cannot be queried for; callers get it straight from GetChildList.
    if (!IsEqualGUID(*iid, IID_ISmartUnknown)) return E_NOINTERFACE;
    *out = static_cast<IConfigNodeList*>(this);
    AddRef();
    return S_OK;
}

HRESULT CXmlConfigNodeList::GetItem(uint32_t index, IConfigNode** out) {
    if (out == nullptr) return E_INVALIDARG;
    if (index >= m_items.size()) return E_INVALIDARG;
    // The caller receives a reference of its own, so the item may outlive the list.
    m_items[index]->AddRef();
    *out = static_cast<IConfigNode*>(m_items[index].Get());
    return S_OK;
}

HRESULT CXmlConfigNodeList::GetCount(int32_t* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = static_cast<int32_t>(m_items.size());
    return S_OK;
}

// An exception of any kind ends here as a null node with the text "out of memory"; parse errors do
// not throw and come back through FromDocument with the parser's own message.
Base::CSmartPtr<IConfigNode> LoadXmlConfigFile(const std::string& path, AttributeAccess access, std::string* error) {
    try {
        pugi::xml_document document;
        const pugi::xml_parse_result parsed = document.load_file(path.c_str());
        return FromDocument(document, parsed, access, error);
    } catch (...) {
        if (error != nullptr) *error = "out of memory";
        return Base::CSmartPtr<IConfigNode>();
    }
}

Base::CSmartPtr<IConfigNode> LoadXmlConfigText(const std::string& xml, AttributeAccess access, std::string* error) {
    try {
        pugi::xml_document document;
        // load_buffer works from the given length and on a copy of its own, so `xml` is left
        // unchanged.
        const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
        return FromDocument(document, parsed, access, error);
    } catch (...) {
        if (error != nullptr) *error = "out of memory";
        return Base::CSmartPtr<IConfigNode>();
    }
}

}  // namespace hostkit
