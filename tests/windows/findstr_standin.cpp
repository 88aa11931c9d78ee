// findstr.exe for the Wine proof. Wine 8's findstr is a stub that prints nothing and always ends
// with 0, so a script that asks `sc query ... | findstr /L /C:"STOPPED"` would be told "found"
// at once; Windows' findstr ends with 1 when no line matches. This stand-in does what the update
// script needs of findstr (literal search strings, /L and /C:"text"), as Windows' findstr does:
// prints the matching lines of its input and ends with 0 when there was one, else 1.
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> needles;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "/L" || arg == "/l") continue;
    if (arg.size() > 3 && (arg.compare(0, 3, "/C:") == 0 || arg.compare(0, 3, "/c:") == 0)) {
      needles.push_back(arg.substr(3));
    } else if (!arg.empty() && arg[0] != '/') {
      needles.push_back(arg);
    } else {
      std::fprintf(stderr, "findstr stand-in: option %s is not supported\n", arg.c_str());
      return 2;
    }
  }
  if (needles.empty()) return 2;
  bool found = false;
  std::string line;
  for (int c = std::getchar();; c = std::getchar()) {
    if (c == '\n' || c == EOF) {
      for (const auto& n : needles) {
        if (line.find(n) != std::string::npos) {
          std::fputs((line + "\n").c_str(), stdout);
          found = true;
          break;
        }
      }
      line.clear();
      if (c == EOF) break;
    } else {
      line += static_cast<char>(c);
    }
  }
  return found ? 0 : 1;
}
