// A DLL planted beside a program in the DLL-search proof under Wine (scripts/windows-window-proof.sh),
// built under the name of a system DLL that is not a Known DLL (bcrypt.dll). Loaded into a process,
// it appends its own path to the file ELVO_PLANTED_MARKER names; it does nothing else. It exports
// the one function the proof's control program imports, so that the control starts.
#include <windows.h>

namespace {

void mark(HMODULE self) {
  wchar_t marker[MAX_PATH];
  if (::GetEnvironmentVariableW(L"ELVO_PLANTED_MARKER", marker, MAX_PATH) == 0) return;
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
  HANDLE f = ::CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(f, path, n * sizeof(wchar_t), &written, nullptr);
  ::WriteFile(f, L"\n", sizeof(wchar_t), &written, nullptr);
  ::CloseHandle(f);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) mark(self);
  return TRUE;
}

extern "C" __declspec(dllexport) LONG WINAPI BCryptGenRandom(void*, unsigned char* buffer, ULONG size, ULONG) {
  for (ULONG i = 0; i < size; ++i) buffer[i] = 0;
  return 0;
}
