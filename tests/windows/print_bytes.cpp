// A console tool that writes exactly the bytes it is given (as hex, first argument) to its standard
// output, `repeat` times (second argument), and exits with the given code (third argument): a child
// whose output and code page a test controls to the byte. Each repetition starts with an empty
// write, which must not read as the end of the output.
#include <windows.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string bytes;
  const std::string hex = argc > 1 ? argv[1] : "";
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  const long repeat = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  for (long i = 0; i < repeat; ++i) {
    DWORD written = 0;
    // An empty write between the others, as some runtimes make when flushing nothing.
    if (!::WriteFile(out, bytes.data(), 0, &written, nullptr)) return 100;
    if (!bytes.empty() && !::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return 100;
    }
  }
  return argc > 3 ? std::atoi(argv[3]) : 0;
}
