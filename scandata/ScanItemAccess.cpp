/*
 * Reads paths and the pack-extract flag from scan items, turning a null item, a failed call or an
 * absent bundle into an empty string or false. ItemIsPackExtract fetches the file-facts bundle and
 * leaves the test to IsPackExtract.
 */
#include "scandata/ScanItemAccess.h"

#include "IZvFileContent.h"
#include "foundation/ZORObject.h"
#include "scandata/BundleReaders.h"
#include "scandata/ScanItemKeys.h"

std::wstring GetItemFilePath(IZvScanItem* item) {
    if (item == nullptr) return std::wstring();
    Base::CSmartPtr<IASBundle> info;
    item->GetFileInfo(&info);
    if (!info) return std::wstring();
    return ReadBundleWString(info.Get(), ScanItemKey::kFilePath, L"");
}

std::wstring GetItemContentPath(IZvScanItem* item) {
    if (item == nullptr) return std::wstring();
    Base::CSmartPtr<IZvFileContent> content;
    if (FAILED(item->GetContent(&content)) || !content) return std::wstring();
    const wchar_t* text = nullptr;
    content->GetFilePath(&text, 1);
    // Copied while content is still held, since the text pointer came from that object.
    return text != nullptr ? std::wstring(text) : std::wstring();
}

bool IsPackExtract(IASBundle* bundle) {
    if (bundle == nullptr) return false;
    int32_t value = 0;
    // Needs both a successful read and exactly 1; a stored 2 gives false.
    return bundle->GetInt32(ScanItemKey::kFileIsPackExtract, &value) == S_OK && value == 1;
}

bool ItemIsPackExtract(IZvScanItem* item) {
    if (item == nullptr) return false;
    Base::CSmartPtr<IASBundle> info;
    if (FAILED(item->GetFileInfo(&info)) || !info) return false;
    return IsPackExtract(info.Get());
}
