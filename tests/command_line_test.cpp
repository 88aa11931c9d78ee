// The Windows command-line quoting and parsing rules: pure functions, checked on every platform.
// (The Windows suite also checks them against the system's own parser and a real child's argv.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/connector/command.h"
#include "tests/support/quoting_cases.h"

namespace {

using connector::BuildWindowsCommandLine;
using connector::ParseWindowsCommandLine;
using connector::QuoteWindowsArg;

// ---- quoting -----------------------------------------------------------------------------------

TEST(QuoteWindowsArg, Table) {
  const struct {
    std::string arg;
    std::string want;
  } cases[] = {
      // left alone
      {"abc", "abc"},
      {R"(C:\Program\x.exe)", R"(C:\Program\x.exe)"},
      {R"(C:\dir\)", R"(C:\dir\)"},  // a trailing backslash only matters inside quotes
      {"auto", "auto"},
      {"binPath=", "binPath="},
      // empty
      {"", R"("")"},
      // spaces and tabs
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {" ", R"(" ")"},
      {"ElvoDental Connect", R"("ElvoDental Connect")"},
      // embedded quotes, with and without spaces
      {R"(a"b)", R"(a\"b)"},
      {R"("quoted")", R"(\"quoted\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      // backslashes before a quote are doubled, others are not
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(a\b c)", R"("a\b c")"},
      {R"(a\\b c)", R"("a\\b c")"},
      // backslashes before the closing quote are doubled
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\Program Files\\)", R"("C:\Program Files\\\\")"},
      // the daemon's service command line
      {R"("C:\Program Files\x\elvoconnect.exe" daemon --install-root "C:\ProgramData\ElvoDental Connect" --api-base "https://api")",
       R"("\"C:\Program Files\x\elvoconnect.exe\" daemon --install-root \"C:\ProgramData\ElvoDental Connect\" --api-base \"https://api\"")"},
      // the EHR API service's path in quotes
      {R"("C:\Program Files\Open Dental\OpenDentalAPIService.exe")",
       R"("\"C:\Program Files\Open Dental\OpenDentalAPIService.exe\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.want);
  }
}

TEST(BuildWindowsCommandLine, QuotesProgramOnlyForSpaces) {
  EXPECT_EQ(BuildWindowsCommandLine("sc.exe", {"create", "ElvoDentalConnect", "binPath=", R"("C:\a b\e.exe" daemon)",
                                               "start=", "auto", "DisplayName=", "ElvoDental Connect"}),
            R"(sc.exe create ElvoDentalConnect binPath= "\"C:\a b\e.exe\" daemon" start= auto DisplayName= "ElvoDental Connect")");
  EXPECT_EQ(BuildWindowsCommandLine(R"(C:\ProgramData\ElvoDental Connect\bin\cloudflared.exe)",
                                    {"service", "install", "tok"}),
            R"("C:\ProgramData\ElvoDental Connect\bin\cloudflared.exe" service install tok)");
  EXPECT_EQ(BuildWindowsCommandLine("cmd.exe", {"/C", "start", "", "/B", R"(C:\x y\apply-update.cmd)"}),
            R"(cmd.exe /C start "" /B "C:\x y\apply-update.cmd")");
  EXPECT_EQ(BuildWindowsCommandLine("tasklist", {}), "tasklist");
}

// The C runtime's documented examples, after a program name.
TEST(ParseWindowsCommandLine, RuntimeExamples) {
  const struct {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {R"(p "abc" d e)", {"p", "abc", "d", "e"}},
      {R"(p a\\b d"e f"g h)", {"p", R"(a\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
      {"p \"\" x", {"p", "", "x"}},
      {"  p\t a  ", {"p", "a"}},
      {"", {}},
      // the program name: quotes group, backslashes are plain
      {R"("C:\Program Files\x\e.exe" daemon)", {R"(C:\Program Files\x\e.exe)", "daemon"}},
      {R"("/tmp/a b/OpenDentalAPIService.exe")", {"/tmp/a b/OpenDentalAPIService.exe"}},
      {R"(C:\x\ "y")", {R"(C:\x\)", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseWindowsCommandLine(c.line), c.want);
  }
}

// Whatever the arguments, the tool's parser gets back exactly what we gave.
TEST(BuildWindowsCommandLine, RoundTripsThroughTheRuntimeRules) {
  for (const auto& args : testsupport::QuotingArgumentLists(400)) {
    for (const std::string program : {"sc.exe", R"(C:\Program Files\x\e.exe)"}) {
      const std::string line = BuildWindowsCommandLine(program, args);
      SCOPED_TRACE(line);
      std::vector<std::string> want = {program};
      want.insert(want.end(), args.begin(), args.end());
      EXPECT_EQ(ParseWindowsCommandLine(line), want);
    }
  }
}

}  // namespace
