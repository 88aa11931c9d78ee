#pragma once

// Argument lists whose Windows quoting matters: the hard cases, then `random` more drawn from the
// characters that change how a command line is split (a fixed seed, so a failure repeats).

#include <random>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::vector<std::string>> QuotingArgumentLists(int random) {
  std::vector<std::vector<std::string>> lists = {
      {"", "", ""},
      {"\\", "\\\\", "\"", "\\\"", "a\\", "a b\\", "a b\\\\"},
      {R"("C:\Program Files\x\elvoconnect.exe" daemon --install-root "C:\ProgramData\ElvoDental Connect" --api-base "https://api")"},
      {"service", "install", "eyJhIjoiYiJ9=="},
  };
  std::mt19937 rng(20260703);
  const std::string alphabet = "ab \t\"\\";
  for (int i = 0; i < random; ++i) {
    std::vector<std::string> args;
    const int count = static_cast<int>(rng() % 4) + 1;
    for (int k = 0; k < count; ++k) {
      std::string arg;
      const int len = static_cast<int>(rng() % 8);
      for (int j = 0; j < len; ++j) arg += alphabet[rng() % alphabet.size()];
      args.push_back(arg);
    }
    lists.push_back(args);
  }
  return lists;
}

}  // namespace testsupport
