// The Windows command line we build for a tool (the tunnel token, service binPath=, ...) must
// split back into exactly the arguments we meant. Input: arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/command.h"

using namespace connector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    const size_t end = input.find('\0', start);
    args.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A program path can hold spaces but never a double quote.
  for (const std::string program : {"C:\\Windows\\System32\\sc.exe", "C:\\Program Files\\x\\t.exe"}) {
    const std::string line = BuildWindowsCommandLine(program, args);
    const std::vector<std::string> back = ParseWindowsCommandLine(line);
    std::vector<std::string> want{program};
    want.insert(want.end(), args.begin(), args.end());
    if (back != want) std::abort();
  }
  return 0;
}
