/*
 * Converts between UTF-8 and UTF-16 and turns Win32 error codes into UTF-8 text. The conversions
 * ask for the size first and then fill a string of that size; system_message relies on narrow for
 * its result.
 */
#include <cstdio>

#include "platform/text.hpp"
#include "platform/win32.hpp"

namespace pennark::platform {

// Empty input returns early because the API treats a length of 0 as an error. With an explicit
// length no terminator is counted or written, and flags of 0 replace invalid UTF-8 instead of
// failing.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  // Trims the line break, spaces and the closing full stop, Western or Chinese, so that callers
  // can put the text inside a sentence or brackets.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.' ||
                           text.back() == L'\u3002')) {
    text.pop_back();
  }
  if (!text.empty()) return narrow(text);
  char number[32];
  // Code 5, for instance, would read 错误 0x00000005.
  std::snprintf(number, sizeof number, "错误 0x%08lX", static_cast<unsigned long>(code));
  return number;
}

std::string error_text(const std::error_code& error) {
  // Win32 codes (what std::filesystem reports here) get the system's own
  // text; errno-style codes have no ANSI text problem.
  if (error.category() == std::system_category()) return system_message(static_cast<DWORD>(error.value()));
  return error.message();
}

std::string last_error_text() { return system_message(GetLastError()); }

}  // namespace pennark::platform
