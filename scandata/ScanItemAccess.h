// Small functions over the host's scan items that both scanners use.
#pragma once

#include <string>

#include "IASBundle.h"
#include "IZvScanItem.h"

// "file_path" of the item's file-facts bundle; empty when there is none.
std::wstring GetItemFilePath(IZvScanItem* item);
// The path of the item's content (as stored); empty on every failure.
std::wstring GetItemContentPath(IZvScanItem* item);
// "file_ispackextract" is 1.
bool IsPackExtract(IASBundle* bundle);
bool ItemIsPackExtract(IZvScanItem* item);
