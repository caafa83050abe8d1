#include "platform/process.hpp"

#include <windows.h>

#include <cstdlib>
#include <system_error>

namespace pennark::platform {
namespace {

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

std::optional<std::string> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring command = quoted(program.wstring());
  for (const auto& arg : args) command += L" " + quoted(std::filesystem::path(arg).wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                      nullptr, &startup, &info)) {
    return std::system_category().message(static_cast<int>(GetLastError()));
  }
  // Not waited for: the handles go at once.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return std::nullopt;
}

void exit_process(int code) { ExitProcess(static_cast<UINT>(code)); }

}  // namespace pennark::platform
