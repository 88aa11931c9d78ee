// A console tool that prints each argument the C runtime handed it as "[arg]" on a line of its own:
// what a real Windows program makes of the command line we built.
#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  return 0;
}
