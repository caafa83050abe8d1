// Test helper for the installer under Wine: stands in for a running program
// by holding its mutex, or waits for a started program to take it.
//   running_mutex hold SECONDS
//   running_mutex wait SECONDS   (exit 0 once the mutex exists)
//   running_mutex gone SECONDS   (exit 0 once it no longer does)
#include <windows.h>

#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* name = L"Local\\com.pennark.desktop.running";
  if (argc != 3) return 2;
  const int seconds = std::wcstol(argv[2], nullptr, 10);
  if (std::wcscmp(argv[1], L"hold") == 0) {
    HANDLE held = CreateMutexW(nullptr, FALSE, name);
    if (!held) return 1;
    Sleep(static_cast<DWORD>(seconds) * 1000);
    CloseHandle(held);
    return 0;
  }
  const bool want = std::wcscmp(argv[1], L"gone") != 0;
  for (int i = 0; i < seconds * 10; ++i) {
    HANDLE found = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (found) CloseHandle(found);
    if ((found != nullptr) == want) return 0;
    Sleep(100);
  }
  return 1;
}
