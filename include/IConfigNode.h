// The host's configuration tree: nodes, lists of nodes, and the element and
// attribute interfaces through which a node's attributes are read.
#pragma once

#include "ISmartUnknown.h"

struct IConfigNodeList;

// Names are wide strings. Out pointers receive one reference each.
struct IConfigNode : ISmartUnknown {
    virtual int32_t Unused3() = 0;
    virtual int32_t Unused4() = 0;
    virtual int32_t Unused5() = 0;
    virtual HRESULT GetChildList(const wchar_t* name, IConfigNodeList** out) = 0;
    virtual HRESULT GetChild(const wchar_t* name, IConfigNode** out) = 0;
};

struct IConfigNodeList : ISmartUnknown {
    virtual HRESULT GetItem(uint32_t index, IConfigNode** out) = 0;
    virtual HRESULT GetCount(int32_t* out) = 0;
};

// Element side of a node, asked of the node by QueryInterface; it answers
// the attribute interface in turn.
struct IConfigElement : ISmartUnknown {};
ZV_DECLARE_IID(IConfigElement, IID_IConfigElement)

// Attributes of an element, asked of the node itself first, else of its
// element interface. The value belongs to the node.
struct IConfigAttributes : ISmartUnknown {
    virtual int32_t Unused3() = 0;
    virtual int32_t Unused4() = 0;
    virtual int32_t Unused5() = 0;
    virtual int32_t Unused6() = 0;
    virtual int32_t Unused7() = 0;
    virtual int32_t Unused8() = 0;
    virtual const wchar_t* GetAttribute(const wchar_t* name) = 0;
};
ZV_DECLARE_IID(IConfigAttributes, IID_IConfigAttributes)
