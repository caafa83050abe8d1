#include "platform/process.hpp"

#include "platform/win32.hpp"

namespace pennark::platform {
namespace {

// One argument quoted so that CommandLineToArgvW and the C runtime give it
// back unchanged: backslashes double only where they precede a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line;
  append_quoted(line, program);
  for (const auto& arg : args) {
    line += L' ';
    append_quoted(line, arg);
  }
  return line;
}

std::expected<void, std::string> start_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  std::vector<std::wstring> wide;
  for (const auto& arg : args) wide.push_back(widen(arg));
  std::wstring line = command_line(program.wstring(), wide);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The program is named on its own so the search path is never consulted.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                      nullptr, &startup, &info)) {
    return std::unexpected(system_message(GetLastError()));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

void exit_process(int code) { ExitProcess(static_cast<UINT>(code)); }

}  // namespace pennark::platform
