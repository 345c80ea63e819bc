// For test, fuzz and benchmark scan items: the IZvScanItem slots that keep
// their places but are never called, each answering E_NOTIMPL. Write
// ZV_SCAN_ITEM_UNUSED_SLOTS inside the class body.
#pragma once

#include "zvtypes.h"

#define ZV_SCAN_ITEM_UNUSED_SLOTS                            \
    HRESULT Unused4() override { return E_NOTIMPL; }         \
    HRESULT Unused7() override { return E_NOTIMPL; }         \
    HRESULT Unused8() override { return E_NOTIMPL; }         \
    HRESULT Unused10() override { return E_NOTIMPL; }        \
    HRESULT Unused12() override { return E_NOTIMPL; }        \
    HRESULT Unused14() override { return E_NOTIMPL; }        \
    HRESULT Unused15() override { return E_NOTIMPL; }        \
    HRESULT Unused16() override { return E_NOTIMPL; }        \
    HRESULT Unused18() override { return E_NOTIMPL; }        \
    HRESULT Unused19() override { return E_NOTIMPL; }        \
    HRESULT Unused22() override { return E_NOTIMPL; }        \
    HRESULT Unused25() override { return E_NOTIMPL; }        \
    HRESULT Unused26() override { return E_NOTIMPL; }        \
    HRESULT Unused27() override { return E_NOTIMPL; }
