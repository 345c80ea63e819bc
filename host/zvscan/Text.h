// Text conversions of the host program: command-line and file-system text is
// UTF-8, the scanners take wide text (UTF-16 code units in wchar_t).
#pragma once

#include <string>

#include "zvtypes.h"

namespace zvscan {

// Lenient: a byte that does not belong to a UTF-8 sequence stands for itself. For option texts and facts.
std::wstring Utf8ToWide(const std::string& text);
// Accepts UTF-16 surrogate pairs as well as whole code points.
std::string WideToUtf8(const std::wstring& text);

// The wide text of a file name that the library turns back into the same bytes, false for bytes that are
// not UTF-8 text (a stray or missing continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF): such a name would reach the scanners as the name of another file.
bool Utf8ToWideExact(const std::string& text, std::wstring& out);

// A name as printed, always on one line: a backslash as "\\", a control character (U+0000 to U+001F,
// U+007F) and every byte that is not part of UTF-8 text as "\xHH", the C1 controls and the line and
// paragraph separators as "\uHHHH"; everything else as it is.
std::string Printable(const std::string& name);

// "0x80004001 (not implemented)" for the result codes the program meets.
std::string DescribeResult(HRESULT code);

}  // namespace zvscan
