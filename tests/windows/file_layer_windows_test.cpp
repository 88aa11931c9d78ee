// The Windows file layer as the program uses it: saves that replace, a log that rotates while it
// is read, long and non-ASCII paths, access rights, and a reinstall over a running program.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/connector/config.h"
#include "internal/connector/daemon_install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/log.h"
#include "internal/connector/strings.h"
#include "internal/connector/win_text.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

AgentConfig sampleConfig() {
  AgentConfig c;
  c.Code = "ABC123";
  c.OrganizationID = "org-1";
  c.PracticeName = "Smile";
  c.APIBase = "https://api.example.test";
  c.ManagementToken = "token-secret";
  c.ManagementPort = 9090;
  c.TargetPort = 30222;
  return c;
}

TEST(FileLayerWindows, EverySaveOfAgentConfigAfterTheFirstReplacesTheFile) {
  testsupport::TempDir dir;
  AgentConfig c = sampleConfig();
  ASSERT_TRUE(SaveAgentConfig(dir.path(), &c));
  for (const char* name : {"Second", "Third"}) {
    c.PracticeName = name;
    auto st = SaveAgentConfig(dir.path(), &c);
    ASSERT_TRUE(st) << st.error().message();
    auto loaded = LoadAgentConfig(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->PracticeName, name);
  }
  EXPECT_FALSE(FileExists(AgentConfigPath(dir.path()) + ".tmp"));
}

TEST(FileLayerWindows, RenameReplacesTheTargetAndReportsAMissingSource) {
  testsupport::TempDir dir;
  const std::string a = JoinPath(dir.path(), "a.txt"), b = JoinPath(dir.path(), "b.txt");
  ASSERT_TRUE(WriteFile(a, "new", 0644));
  ASSERT_TRUE(WriteFile(b, "old", 0644));
  auto st = RenameFile(a, b);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*ReadFile(b), "new");
  auto missing = RenameFile(a, b);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  auto gone = ReadFile(JoinPath(dir.path(), "nothing.txt"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
}

TEST(FileLayerWindows, TheLogRotatesWhileItIsOpenForReading) {
  testsupport::TempDir dir;
  const std::string path = JoinPath(dir.path(), "daemon.log");
  auto writer = File::Open(path, File::kWrite | File::kCreate | File::kAppend);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->WriteAll("line one\n"));
  auto reader = File::Open(path, File::kRead);
  ASSERT_TRUE(reader);
  // Rotation: the current file moves to .1 while both handles are open, and a fresh one starts.
  ASSERT_TRUE(writer->Close());
  auto st = RenameFile(path, path + ".1");
  ASSERT_TRUE(st) << st.error().message();
  auto fresh = File::Open(path, File::kWrite | File::kCreate | File::kTruncate);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->WriteAll("line two\n"));
  ASSERT_TRUE(fresh->Close());
  char buf[64];
  auto n = reader->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "line one\n");  // the reader still sees what it opened, whole
  EXPECT_EQ(*ReadFile(path + ".1"), "line one\n");
  EXPECT_EQ(*ReadFile(path), "line two\n");
}

TEST(FileLayerWindows, DaemonLoggerAppendsAndItsTailIsReadable) {
  testsupport::TempDir dir;
  auto logger = Logger::NewDaemonLogger(dir.path());
  ASSERT_TRUE(logger) << logger.error().message();
  (*logger)->Info("first");
  auto tail = tailLogLines((*logger)->Path(), 5);  // read while the logger holds the file
  (*logger)->Info("second");
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 1u);
  EXPECT_NE((*tail)[0].find("[INFO] first"), std::string::npos);
  auto tail2 = tailLogLines((*logger)->Path(), 5);
  ASSERT_TRUE(tail2);
  EXPECT_EQ(tail2->size(), 2u);
}

TEST(FileLayerWindows, LongAndNonASCIIPaths) {
  testsupport::TempDir dir;
  std::string deep = JoinPath(dir.path(), "Ünïcødé — клиника");
  while (deep.size() < 400) deep = JoinPath(deep, "a-rather-long-folder-name-for-the-test");
  ASSERT_TRUE(MkdirAll(deep, 0755));
  EXPECT_TRUE(DirExists(deep));
  const std::string file = JoinPath(deep, "ファイル.txt");
  ASSERT_TRUE(WriteFile(file, "deep", 0644));
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(*ReadFile(file), "deep");
  ASSERT_TRUE(RenameFile(file, file + ".2"));
  ASSERT_TRUE(RemoveFile(file + ".2"));
  ASSERT_TRUE(RemoveAll(JoinPath(dir.path(), "Ünïcødé — клиника")));
  EXPECT_FALSE(DirExists(deep));
}

TEST(FileLayerWindows, LowerCasingFollowsTheSystemAndKeepsBadBytes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"C:\\Images\\Photo.JPG", "c:\\images\\photo.jpg"},
      {"ÄÖÜ ÉCOLE İ Σ", "äöü école i̇ σ"},
      {"bad \xff byte ÀB", "bad \xff byte àb"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = ToLowerUnicode(c.in);
    // The dotted capital I lowers to i (with or without the combining dot, by system version).
    if (c.in.find("İ") != std::string::npos) {
      EXPECT_TRUE(got == c.want || got == "äöü école i σ" || got == "äöü école İ σ") << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The access list a file or folder really has, as descriptor text.
std::wstring daclText(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = WideFromUTF8(path);
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return L"";
  }
  LPWSTR text = nullptr;
  std::wstring out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

TEST(FileLayerWindows, AgentConfigAndInstallRootGetProtectedAccessLists) {
  testsupport::TempDir dir;
  const std::string root = JoinPath(dir.path(), "ElvoDental Connect");
  ASSERT_TRUE(MkdirAll(root, 0755));
  auto st = ProtectInstallRoot(root);
  ASSERT_TRUE(st) << st.error().message();
  AgentConfig c = sampleConfig();
  ASSERT_TRUE(SaveAgentConfig(root, &c));
  const std::wstring rootAcl = daclText(root), fileAcl = daclText(AgentConfigPath(root));
  if (rootAcl.empty()) GTEST_SKIP() << "this system keeps no access lists on its files";
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (rootAcl.rfind(L"D:P", 0) != 0 && ::GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine keeps no access lists: it reports one made from the Unix mode ("
                 << UTF8FromWide(rootAcl) << ")";
  }
  SCOPED_TRACE(UTF8FromWide(rootAcl) + " / " + UTF8FromWide(fileAcl));
  EXPECT_EQ(rootAcl.rfind(L"D:P", 0), 0u);  // protected: nothing inherited
  EXPECT_NE(rootAcl.find(L";;;BU)"), std::wstring::npos);
  EXPECT_EQ(fileAcl.rfind(L"D:P", 0), 0u);
  EXPECT_EQ(fileAcl.find(L";;;BU)"), std::wstring::npos);  // users may not read the token
  EXPECT_NE(fileAcl.find(L";;;SY)"), std::wstring::npos);
  EXPECT_NE(fileAcl.find(L";;;BA)"), std::wstring::npos);
}

TEST(FileLayerWindows, ReinstallMovesTheRunningProgramAside) {
  testsupport::TempDir dir;
  const std::string root = JoinPath(dir.path(), "root");
  const std::string target = ManagedBinaryPath(root);
  ASSERT_TRUE(MkdirAll(ParentDir(target), 0755));
  // The "running daemon": a copy of a program that only waits, started from the managed place.
  std::filesystem::copy_file(std::filesystem::path(WideFromUTF8(SLEEPER_EXE)),
                             std::filesystem::path(WideFromUTF8(target)));
  std::wstring cmd = L"\"" + WideFromUTF8(target) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
  struct ender {
    PROCESS_INFORMATION& pi;
    ~ender() {
      ::TerminateProcess(pi.hProcess, 0);
      ::WaitForSingleObject(pi.hProcess, 5000);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
    }
  } end{pi};
  const bool imageLocked = !::DeleteFileW(WideFromUTF8(target).c_str()) && ::GetLastError() == ERROR_ACCESS_DENIED;
  if (!imageLocked) {
    // The system let the running image go (Wine does): put it back so the copy below still runs
    // over an existing file.
    std::filesystem::copy_file(std::filesystem::path(WideFromUTF8(SLEEPER_EXE)),
                               std::filesystem::path(WideFromUTF8(target)));
  }

  const std::string source = JoinPath(dir.path(), "new.exe");
  ASSERT_TRUE(WriteFile(source, "the new program", 0755));
  auto installed = installManagedBinaryFrom(source, root);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*ReadFile(target), "the new program");
  if (imageLocked) {
    EXPECT_TRUE(FileExists(target + ".old"));
  }

  // Once the old program has ended, the next install clears the copy that was moved aside.
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 5000);
  ASSERT_TRUE(installManagedBinaryFrom(source, root));
  EXPECT_FALSE(FileExists(target + ".old"));
  if (!imageLocked) GTEST_SKIP() << "the system does not lock a running program's image (Wine): moved aside not needed";
}

}  // namespace
}  // namespace connector
