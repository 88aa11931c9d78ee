// Holds the setup wizard's lock the way a wizard in another user's session does: the lock is
// taken, and no window of this desktop answers to the wizard's title. Ends when the file named by
// the first argument exists (or after five minutes).
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HANDLE lock = ::CreateMutexW(nullptr, FALSE, L"Global\\ElvoDentalConnect.SetupWizard");
  if (lock == nullptr) return 1;
  for (int i = 0; i < 3000 && ::GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(100);
  ::CloseHandle(lock);
  return 0;
}
