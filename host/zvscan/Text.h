// Text conversions of the host program: command-line and file-system text is
// UTF-8, the scanners take wide text (UTF-16 code units in wchar_t).
#pragma once

#include <string>

#include "zvtypes.h"

namespace zvscan {

std::wstring Utf8ToWide(const std::string& text);
// Accepts UTF-16 surrogate pairs as well as whole code points.
std::string WideToUtf8(const std::wstring& text);

// "0x80004001 (not implemented)" for the result codes the program meets.
std::string DescribeResult(HRESULT code);

}  // namespace zvscan
