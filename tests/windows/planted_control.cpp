// The control of the DLL-search proof under Wine: a program that imports bcrypt.dll the ordinary way
// (static import, no search restriction), as the setup program used to. Started from a folder that
// holds a planted bcrypt.dll, it loads that one where the system looks in the program's folder
// first, which is what the proof needs to know before a negative result of the real program means
// anything.
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>

int main() {
  unsigned char byte = 0;
  const NTSTATUS status = ::BCryptGenRandom(nullptr, &byte, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  std::printf("BCryptGenRandom: 0x%08lx\n", static_cast<unsigned long>(status));
  return 0;
}
