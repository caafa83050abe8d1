#pragma once

// Helpers for the Win32 boundary: every Win32 call takes and gives UTF-16,
// the rest of the host works in UTF-8.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace pennark::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// FormatMessageW's text for a Win32 error code or an HRESULT, without the
// trailing line break; the number when the system has no text for it.
std::string system_message(DWORD code);

// A command line that the started program's CommandLineToArgvW (and C
// runtime) splits back into exactly `program` and `args`.
std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& args);

}  // namespace pennark::platform
