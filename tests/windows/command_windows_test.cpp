// Capturing a Windows tool's output: the whole of it or an error, and console text in the OEM code
// page turned into UTF-8 before anyone logs or parses it.

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/connector/command.h"
#include "internal/connector/command_windows.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "internal/connector/win_text.h"
#include "tests/support/quoting_cases.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

std::string hexOf(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The text in the system's OEM code page, or nothing when that code page cannot hold all of it.
std::optional<std::string> inOEMCodePage(const std::wstring& text) {
  BOOL lossy = FALSE;
  const int size = ::WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, &lossy);
  if (size <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
  return out;
}

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = nullptr) : h_(h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

TEST(CommandWindows, ToolOutputInTheOEMCodePageBecomesUTF8) {
  const UINT oem = ::GetOEMCP();
  SCOPED_TRACE("OEM code page " + std::to_string(oem));
  const std::wstring accented = L"Zahnärztin \u00e9t\u00e9 \u00fc";  // "Zahnärztin été ü"
  const std::string accentedUTF8 = UTF8FromWide(accented);
  const auto accentedOEM = inOEMCodePage(accented);
  if (!accentedOEM) GTEST_SKIP() << "OEM code page " << oem << " cannot hold the sample text";
  ASSERT_NE(*accentedOEM, accentedUTF8) << "OEM code page " << oem << " is UTF-8 itself: nothing to convert";

  const struct {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"plain ASCII stays", "STATE : 4 RUNNING\r\n", "STATE : 4 RUNNING\r\n"},
      {"valid UTF-8 stays as written", accentedUTF8, accentedUTF8},
      {"OEM text is converted", *accentedOEM + "\r\n", accentedUTF8 + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = RunCaptured(PRINT_BYTES_EXE, {hexOf(c.bytes)});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, 0);
    EXPECT_EQ(run->output, c.want);
  }
}

TEST(CommandWindows, SystemConsoleToolWithNonASCIIText) {
  // cmd.exe writes to a pipe in the console's code page; whatever that is, the argument we gave it
  // comes back as the same UTF-8. (No spaces: echo would print the quotes they need.)
  const std::string word = UTF8FromWide(L"Praxis-M\u00fcller-\u00e9");
  auto run = RunCaptured("cmd.exe", {"/c", "echo", word});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(TrimSpace(run->output), word) << "OEM code page " << ::GetOEMCP();
}

TEST(CommandWindows, LargeOutputArrivesWholeWithTheExitCode) {
  // 64 KB in many writes: more than one read of the pipe and more than its buffer.
  auto run = RunCaptured(PRINT_BYTES_EXE, {hexOf("0123456789abcdef"), "4096", "3"});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exitCode, 3);
  ASSERT_EQ(run->output.size(), 16u * 4096u);
  EXPECT_EQ(run->output.substr(run->output.size() - 16), "0123456789abcdef");
  EXPECT_FALSE(run->Succeeded());
  EXPECT_EQ(ExitError(*run).message(), "exit status 3");
}

TEST(CommandWindows, ReadToEndReturnsAllUntilTheWriterCloses) {
  OwnedHandle readEnd, writeEnd;
  ASSERT_TRUE(::CreatePipe(readEnd.out(), writeEnd.out(), nullptr, 64 * 1024));
  const std::string chunk(40 * 1024, 'x');
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writeEnd.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr));
  // An empty write reads as nothing on Windows; it must not end the output.
  ASSERT_TRUE(::WriteFile(writeEnd.get(), "", 0, &written, nullptr));
  ASSERT_TRUE(::WriteFile(writeEnd.get(), "end", 3, &written, nullptr));
  writeEnd.reset();
  auto out = ReadToEnd(readEnd.get());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, chunk + "end");
}

TEST(CommandWindows, AReadErrorIsAnErrorNotAShorterOutput) {
  // A message pipe whose message is larger than one read: the read fails part-way with
  // ERROR_MORE_DATA after data has arrived, the way a real mid-stream read error does.
  const std::wstring name = L"\\\\.\\pipe\\elvo-read-error-" + std::to_wstring(::GetCurrentProcessId());
  OwnedHandle server(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0, 128 * 1024, 0,
                                        nullptr));
  ASSERT_NE(server.get(), INVALID_HANDLE_VALUE) << WindowsErrorText(::GetLastError());
  OwnedHandle client(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(client.get(), INVALID_HANDLE_VALUE) << WindowsErrorText(::GetLastError());
  const std::string message(40 * 1024, 'm');
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(client.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr));
  client.reset();

  auto out = ReadToEnd(server.get());
  ASSERT_FALSE(out) << "read " << out->size() << " of " << message.size() << " bytes and called it the whole";
  EXPECT_EQ(out.error().message(), WindowsErrorText(ERROR_MORE_DATA));

  // A handle that cannot be read at all fails the same way rather than reading as empty output.
  OwnedHandle readEnd, writeEnd;
  ASSERT_TRUE(::CreatePipe(readEnd.out(), writeEnd.out(), nullptr, 0));
  auto fromWriteEnd = ReadToEnd(writeEnd.get());
  EXPECT_FALSE(fromWriteEnd) << "read " << fromWriteEnd->size() << " bytes from a write-only handle";
}

TEST(CommandWindows, TheSystemParserGetsBackWhatWeQuoted) {
  for (const auto& args : testsupport::QuotingArgumentLists(400)) {
    for (const std::string program : {"sc.exe", R"(C:\Program Files\x\e.exe)"}) {
      const std::string line = BuildWindowsCommandLine(program, args);
      SCOPED_TRACE(line);
      int argc = 0;
      LPWSTR* argv = ::CommandLineToArgvW(WideFromUTF8(line).c_str(), &argc);
      ASSERT_NE(argv, nullptr);
      std::vector<std::string> got;
      for (int i = 0; i < argc; ++i) got.push_back(UTF8FromWide(argv[i]));
      ::LocalFree(argv);
      std::vector<std::string> want = {program};
      want.insert(want.end(), args.begin(), args.end());
      EXPECT_EQ(got, want);
    }
  }
}

TEST(CommandWindows, AChildProgramGetsExactlyOurArguments) {
  // Each run is a process start, so fewer random lists than above.
  for (const auto& args : testsupport::QuotingArgumentLists(40)) {
    auto run = RunCaptured(PRINT_ARGS_EXE, args);
    ASSERT_TRUE(run) << run.error().message();
    std::string want;
    for (const auto& a : args) want += "[" + a + "]\n";
    SCOPED_TRACE(BuildWindowsCommandLine(PRINT_ARGS_EXE, args));
    // The C runtime writes text mode: line feeds become CR LF.
    std::string got = run->output;
    std::erase(got, '\r');
    EXPECT_EQ(got, want);
  }
}

TEST(CommandWindows, ToolsAreFoundOnPathButNeverInTheCurrentFolder) {
  auto missing = RunCaptured("elvo-no-such-tool.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(exec: "elvo-no-such-tool.exe": executable file not found in %PATH%)");

  testsupport::TempDir dir;
  const std::filesystem::path folder(WideFromUTF8(dir.path()));
  std::filesystem::copy_file(std::filesystem::path(WideFromUTF8(PRINT_ARGS_EXE)), folder / L"elvo-planted.exe");
  wchar_t saved[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(folder.c_str()));
  struct restore {
    const wchar_t* dir;
    ~restore() { ::SetCurrentDirectoryW(dir); }
  } back{saved};

  // Relative PATH entries would all mean the current folder.
  wchar_t oldPath[32767];
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", oldPath, 32767);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (std::wstring(L".;.\\;;") + std::wstring(oldPath, n)).c_str()));
  struct restorePath {
    std::wstring value;
    ~restorePath() { ::SetEnvironmentVariableW(L"PATH", value.c_str()); }
  } backPath{std::wstring(oldPath, n)};
  auto bare = RunCaptured("elvo-planted", {"x"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), R"(exec: "elvo-planted": executable file not found in %PATH%)");

  // Named with its folder it runs, so the refusal above is the lookup's doing.
  auto named = RunCaptured(".\\elvo-planted", {"x"});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(TrimSpace(named->output), "[x]");

  // The system's tools come from the system folder, its extension filled in.
  auto system = RunCaptured("cmd", {"/c", "cd"}, ProcessOptions{.workingDir = dir.path()});
  ASSERT_TRUE(system) << system.error().message();
  EXPECT_EQ(std::filesystem::path(WideFromUTF8(TrimSpace(system->output))), folder);

  // Any other tool on PATH (an absolute entry) is found by its bare name, its extension filled in
  // from PATHEXT.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (folder.wstring() + L";" + std::wstring(oldPath, n)).c_str()));
  auto onPath = RunCaptured("elvo-planted", {"x"});
  ASSERT_TRUE(onPath) << onPath.error().message();
  EXPECT_EQ(TrimSpace(onPath->output), "[x]");
}

// A program named like a system tool, in a folder that comes first on PATH, is never run in its
// place: the program runs these elevated or as SYSTEM, and a user may have put a folder of their
// own on PATH.
TEST(CommandWindows, SystemToolsComeFromTheSystemFolderNeverFromPath) {
  testsupport::TempDir dir;
  const std::filesystem::path folder(WideFromUTF8(dir.path()));
  for (const wchar_t* name : {L"sc.exe", L"cmd.exe", L"tasklist.exe"}) {
    std::filesystem::copy_file(std::filesystem::path(WideFromUTF8(PRINT_ARGS_EXE)), folder / name);
  }
  wchar_t oldPath[32767];
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", oldPath, 32767);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (folder.wstring() + L";" + std::wstring(oldPath, n)).c_str()));
  struct restorePath {
    std::wstring value;
    ~restorePath() { ::SetEnvironmentVariableW(L"PATH", value.c_str()); }
  } backPath{std::wstring(oldPath, n)};

  auto cmd = RunCaptured("cmd.exe", {"/c", "echo", "from-cmd"});
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(TrimSpace(cmd->output), "from-cmd") << "the planted copy would have printed its arguments";
  for (const std::string tool : {"sc.exe", "tasklist"}) {
    SCOPED_TRACE(tool);
    auto run = RunCaptured(tool, {"planted-would-echo-this"});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->output.find("[planted-would-echo-this]"), std::string::npos) << run->output;
  }
}

}  // namespace
}  // namespace connector
