// A program that only waits: the "running daemon" whose image a reinstall must move aside.
#include <windows.h>

int main() {
  ::Sleep(60'000);
  return 0;
}
