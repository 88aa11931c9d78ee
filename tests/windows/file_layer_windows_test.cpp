// The Windows file layer as the program uses it: saves that replace, a log that rotates while it
// is read, long and non-ASCII paths, the install folders and their access rights, owner-only files,
// and a reinstall over a running program.

#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/connector/config.h"
#include "internal/connector/daemon_install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/fileutil_tree.h"
#include "internal/connector/log.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "internal/connector/win_text.h"
#include "tests/support/eventually.h"
#include "tests/support/file_hold.h"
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

// Whether this system refuses to rename a file another handle holds open without delete sharing,
// as Windows does (a real-time virus scanner's hold on a fresh file, a log viewer's).
bool holdsStopRenames(const testsupport::TempDir& dir) {
  const std::string probe = JoinPath(dir.path(), "probe.txt");
  if (!WriteFile(probe, "x", 0644)) return false;
  testsupport::FileHold hold(probe);
  return hold.ok() && !RenameFile(probe, probe + ".moved");
}

// A virus scanner holds a freshly written file for a moment: the managed copy and agent.json are
// put in place on a later try instead of failing the install or the configuration update.
TEST(FileLayerWindows, FreshFilesHeldByAScannerArePlacedOnALaterTry) {
  testsupport::TempDir dir;
  if (!holdsStopRenames(dir)) GTEST_SKIP() << "this system lets a file held without delete sharing be renamed";
  Timing t = timing();
  t.renameRetryUnit = std::chrono::milliseconds(100);
  ScopedTiming scoped(t);

  {
    SCOPED_TRACE("the managed copy");
    const std::string root = JoinPath(dir.path(), "root");
    const std::string target = ManagedBinaryPath(root);
    ASSERT_TRUE(MkdirAll(ParentDir(target), 0755));
    const std::string source = JoinPath(dir.path(), "new.exe");
    const std::string program(200000, 'p');
    ASSERT_TRUE(WriteFile(source, program, 0755));
    ASSERT_TRUE(WriteFile(target + ".tmp", "", 0755));
    testsupport::FileHold scanner(target + ".tmp");  // in place before the copy is written
    ASSERT_TRUE(scanner.ok());
    Result<std::string> placed;
    std::thread installing([&] { placed = installManagedBinaryFrom(source, root); });
    // Let go once the copy has been written whole (it is being renamed by then).
    EXPECT_TRUE(testsupport::Eventually([&] { return ReadFile(target + ".tmp").value_or("") == program; }));
    scanner.Release();
    installing.join();
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(*ReadFile(target), program);
    EXPECT_FALSE(FileExists(target + ".tmp"));
  }
  {
    SCOPED_TRACE("agent.json, saved again while the scanner still looks at the first save");
    AgentConfig c = sampleConfig();
    ASSERT_TRUE(SaveAgentConfig(dir.path(), &c));
    testsupport::FileHold scanner(AgentConfigPath(dir.path()));
    ASSERT_TRUE(scanner.ok());
    c.PracticeName = "Second";
    Status saved;
    std::thread saving([&] { saved = SaveAgentConfig(dir.path(), &c); });
    EXPECT_TRUE(testsupport::Eventually([&] { return FileExists(AgentConfigPath(dir.path()) + ".tmp"); }));
    scanner.Release();
    saving.join();
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(LoadAgentConfig(dir.path())->PracticeName, "Second");
  }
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

// ---- access rights ---------------------------------------------------------------------------
//
// Wine keeps no owners or access lists: it reports the Unix user as every entry's owner and a list
// made from the Unix mode (no entry for Users or Administrators, "Everyone may read" for a mode
// that lets others read). What holds there too is checked everywhere; the rest skips under Wine,
// saying what Wine reported.

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

bool isAdministrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
         ::CheckTokenMembership(nullptr, sid, &member) && member;
}

// Owner and access list of an open entry, as the system reports them, in descriptor text.
std::wstring securityText(HANDLE h) {
  constexpr SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) return L"";
  LPWSTR text = nullptr;
  std::wstring out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// The same for an entry by its path (the entry itself, never a link's target).
std::wstring securityText(const std::string& path) {
  HANDLE h = ::CreateFileW(WideFromUTF8(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return L"";
  std::wstring text = securityText(h);
  ::CloseHandle(h);
  return text;
}

// Descriptor text split into owner, the list's flags ("PAI") and its entries.
struct readBack {
  std::wstring owner, flags, aces;
};
readBack split(const std::wstring& text) {
  readBack r;
  const size_t d = text.find(L"D:");
  if (text.rfind(L"O:", 0) == 0) r.owner = text.substr(2, d == std::wstring::npos ? std::wstring::npos : d - 2);
  if (d == std::wstring::npos) return r;
  const size_t first = text.find(L'(', d);
  r.flags = text.substr(d + 2, (first == std::wstring::npos ? text.size() : first) - d - 2);
  if (first != std::wstring::npos) r.aces = text.substr(first);
  return r;
}

// True when the list grants anything to everyone, all users or authenticated users.
bool othersMayUse(const std::wstring& text) {
  for (const wchar_t* who : {L";;;WD)", L";;;BU)", L";;;AU)", L";;;IU)"}) {
    if (text.find(who) != std::wstring::npos) return true;
  }
  return false;
}

constexpr const wchar_t* kUsersRead = L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
constexpr const wchar_t* kAdminsOnly = L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// What the owner of an entry the install made should read as: the administrators, when this runs
// with their rights (else the account itself, which cannot give its things to them).
std::wstring expectedOwner() { return isAdministrator() ? L"BA" : L""; }

TEST(FileLayerWindows, TheInstallFoldersAreMadeWithTheirOwnerAndProtectedList) {
  testsupport::TempDir dir;
  const std::string root = JoinPath(dir.path(), "ElvoDental Connect");
  auto notes = PrepareInstallRoot(root);
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_TRUE(notes->empty());
  const std::wstring config = securityText(JoinPath(root, "config"));
  ASSERT_FALSE(config.empty());
  EXPECT_FALSE(othersMayUse(config)) << UTF8FromWide(config);
  if (underWine()) GTEST_SKIP() << "Wine keeps no owners or access lists (config reads " << UTF8FromWide(config) << ")";

  const struct {
    const char* sub;
    const wchar_t* aces;
  } cases[] = {{"", kUsersRead}, {"bin", kUsersRead}, {"logs", kUsersRead}, {"config", kAdminsOnly}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    const std::string path = *c.sub ? JoinPath(root, c.sub) : root;
    const std::wstring text = securityText(path);
    SCOPED_TRACE(UTF8FromWide(text));
    const readBack r = split(text);
    EXPECT_NE(r.flags.find(L'P'), std::wstring::npos) << "protected: nothing inherited from the folder above";
    EXPECT_EQ(r.aces, c.aces);
    if (!expectedOwner().empty()) {
      EXPECT_EQ(r.owner, expectedOwner());
    }
  }
}

// An earlier install's tree of our own is kept in place, nothing moved aside; below, every entry
// becomes the administrators' with the list its folder hands down (no list of its own).
TEST(FileLayerWindows, AnEarlierTreeOfOursIsKeptInPlace) {
  testsupport::TempDir dir;
  const std::string root = JoinPath(dir.path(), "ElvoDental Connect");
  ASSERT_TRUE(MkdirAll(JoinPath(root, "bin"), 0755));
  ASSERT_TRUE(MkdirAll(JoinPath(root, "config"), 0755));
  ASSERT_TRUE(WriteFile(JoinPath(root, "bin", "elvoconnect.exe"), "program", 0644));
  ASSERT_TRUE(WriteFile(JoinPath(root, "config", "agent.json"), "{}", 0600));
  ASSERT_TRUE(WriteFile(JoinPath(root, "notes.txt"), "left here", 0644));
  auto notes = PrepareInstallRoot(root);
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_TRUE(notes->empty()) << notes->front();
  EXPECT_EQ(*ReadFile(JoinPath(root, "bin", "elvoconnect.exe")), "program");
  EXPECT_EQ(*ReadFile(JoinPath(root, "config", "agent.json")), "{}");
  EXPECT_EQ(*ReadFile(JoinPath(root, "notes.txt")), "left here");
}

TEST(FileLayerWindows, EverythingBelowTheFoldersGetsTheListItsFolderHandsDown) {
  testsupport::TempDir dir;
  const std::string root = JoinPath(dir.path(), "ElvoDental Connect");
  ASSERT_TRUE(MkdirAll(JoinPath(root, "bin"), 0755));
  ASSERT_TRUE(MkdirAll(JoinPath(root, "config"), 0755));
  ASSERT_TRUE(WriteFile(JoinPath(root, "bin", "elvoconnect.exe"), "program", 0644));
  ASSERT_TRUE(WriteFile(JoinPath(root, "config", "agent.json"), "{}", 0600));
  ASSERT_TRUE(WriteFile(JoinPath(root, "notes.txt"), "left here", 0644));
  ASSERT_TRUE(PrepareInstallRoot(root));
  if (underWine()) GTEST_SKIP() << "Wine keeps no owners or access lists to read back";

  const struct {
    std::string path;
    const wchar_t* aces;
  } cases[] = {
      {JoinPath(root, "bin", "elvoconnect.exe"), L"(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)"},
      {JoinPath(root, "notes.txt"), L"(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)"},
      {JoinPath(root, "config", "agent.json"), L"(A;ID;FA;;;SY)(A;ID;FA;;;BA)"},
      {JoinPath(root, "config"), kAdminsOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::wstring text = securityText(c.path);
    SCOPED_TRACE(UTF8FromWide(text));
    EXPECT_EQ(split(text).aces, c.aces);
    if (!expectedOwner().empty()) {
      EXPECT_EQ(split(text).owner, expectedOwner());
    }
  }
}

// Someone else's root, bin or config, and an entry of theirs below: moved aside (kept whole) and
// the folder made afresh. Wine cannot give a folder another owner, so the look at each entry says
// so here for the folders holding a marker file, through the install's own seam; the moving,
// making and claiming are the real ones.
TEST(FileLayerWindows, SomeoneElsesFoldersAreMovedAsideAndMadeAfresh) {
  testsupport::TempDir dir;
  const std::string root = JoinPath(dir.path(), "ElvoDental Connect");
  const std::string bin = JoinPath(root, "bin"), config = JoinPath(root, "config");
  ASSERT_TRUE(MkdirAll(bin, 0755));
  ASSERT_TRUE(MkdirAll(config, 0755));
  ASSERT_TRUE(WriteFile(JoinPath(bin, "theirs.marker"), "", 0644));
  ASSERT_TRUE(WriteFile(JoinPath(bin, "elvoconnect.exe"), "their program", 0644));
  ASSERT_TRUE(WriteFile(JoinPath(config, "theirs.marker"), "", 0644));
  ASSERT_TRUE(MkdirAll(JoinPath(root, "logs"), 0755));
  ASSERT_TRUE(WriteFile(JoinPath(root, "logs", "version.dll"), "planted", 0644));
  const std::string stranger = "it is owned by S-1-5-32-545";
  auto inspect = [&](const std::string& path) {
    detail::InstallEntry e = detail::inspectInstallEntry(path);
    if (e.exists && (FileExists(JoinPath(path, "theirs.marker")) || path.ends_with("version.dll"))) e.foreign = stranger;
    return e;
  };
  auto notes = detail::prepareInstallRoot(root, inspect);
  ASSERT_TRUE(notes) << notes.error().message();
  ASSERT_EQ(notes->size(), 3u);

  for (const std::string& folder : {bin, config}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(DirExists(folder));
    EXPECT_FALSE(FileExists(JoinPath(folder, "theirs.marker"))) << "made afresh";
    const std::string prefix = "install folder " + folder + " was not safe to use (" + stranger + "); moved it aside to ";
    auto line = std::find_if(notes->begin(), notes->end(), [&](const std::string& n) { return n.starts_with(prefix); });
    ASSERT_NE(line, notes->end());
    const std::string aside = line->substr(prefix.size(), line->size() - prefix.size() - std::string(" and created it afresh").size());
    EXPECT_TRUE(FileExists(JoinPath(aside, "theirs.marker"))) << "kept whole: " << aside;
  }
  EXPECT_FALSE(FileExists(JoinPath(root, "logs", "version.dll"))) << "no longer answers to its name";
  EXPECT_NE(std::find_if(notes->begin(), notes->end(),
                         [&](const std::string& n) {
                           return n.starts_with(JoinPath(root, "logs", "version.dll") +
                                                " in the install folder was not safe to keep (" + stranger + ")");
                         }),
            notes->end());
  EXPECT_FALSE(FileExists(JoinPath(bin, "elvoconnect.exe"))) << "their program went with their folder";
  // (The new folders' owners and lists are those of any new install folder, read back above.)
}

// A junction standing at an install folder's name, and a folder truly owned by someone else, as
// only a real Windows can make them: moved aside through the real look at them, the junction's
// target untouched.
TEST(FileLayerWindows, AJunctionOrAForeignOwnerAtAFolderNameIsMovedAside) {
  testsupport::TempDir dir;
  const std::string root = JoinPath(dir.path(), "ElvoDental Connect");
  const std::string target = JoinPath(dir.path(), "someone's folder");
  ASSERT_TRUE(MkdirAll(target, 0755));
  ASSERT_TRUE(MkdirAll(root, 0755));
  std::vector<std::string> unshown;

  // The junction: root\logs -> target.
  bool junction = false;
  {
    const std::wstring link = WideFromUTF8(JoinPath(root, "logs"));
    ASSERT_TRUE(::CreateDirectoryW(link.c_str(), nullptr));
    HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::wstring substitute = L"\\??\\" + WideFromUTF8(target), print = WideFromUTF8(target);
    std::vector<BYTE> buf(16 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
    auto* words = reinterpret_cast<WORD*>(buf.data());
    *reinterpret_cast<DWORD*>(buf.data()) = IO_REPARSE_TAG_MOUNT_POINT;
    words[2] = static_cast<WORD>(buf.size() - 8);                                   // data length
    words[4] = 0;                                                                    // substitute offset
    words[5] = static_cast<WORD>(substitute.size() * sizeof(wchar_t));               // substitute length
    words[6] = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));         // print offset
    words[7] = static_cast<WORD>(print.size() * sizeof(wchar_t));                    // print length
    std::memcpy(buf.data() + 16, substitute.c_str(), substitute.size() * sizeof(wchar_t));
    std::memcpy(buf.data() + 16 + words[6], print.c_str(), print.size() * sizeof(wchar_t));
    DWORD got = 0;
    junction = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                 &got, nullptr) != FALSE;
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (!junction) {
      ::RemoveDirectoryW(link.c_str());
      unshown.push_back("this system cannot make a junction (" + WindowsErrorText(code) + ")");
    }
  }

  // Someone else's config: given to Users, which needs the right to restore files (administrators).
  bool foreign = false;
  {
    const std::string config = JoinPath(root, "config");
    ASSERT_TRUE(MkdirAll(config, 0755));
    ASSERT_TRUE(WriteFile(JoinPath(config, "agent.json"), "their config", 0644));
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
      TOKEN_PRIVILEGES tp{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
      if (::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &tp.Privileges[0].Luid)) {
        ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
      }
      ::CloseHandle(token);
    }
    PSID users = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-545", &users));
    std::wstring wide = WideFromUTF8(config);
    ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users, nullptr, nullptr, nullptr);
    ::LocalFree(users);
    foreign = split(securityText(config)).owner == L"BU";
    if (!foreign) unshown.push_back("config could not be given to Users (it reads " + UTF8FromWide(securityText(config)) + ")");
  }
  if (!junction && !foreign) GTEST_SKIP() << "nothing to show here: " << Join(unshown, "; ");

  auto notes = PrepareInstallRoot(root);
  ASSERT_TRUE(notes) << notes.error().message();
  std::string all = Join(*notes, "\n");
  if (junction) {
    const std::string prefix =
        "install folder " + JoinPath(root, "logs") + " was not safe to use (it is a link or junction); moved it aside to ";
    ASSERT_NE(all.find(prefix), std::string::npos) << all;
    const size_t at = all.find(prefix) + prefix.size();
    const std::string aside = all.substr(at, all.find(" and created it afresh", at) - at);
    EXPECT_NE(::GetFileAttributesW(WideFromUTF8(aside).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "kept as a junction";
    EXPECT_TRUE(DirExists(JoinPath(root, "logs")));
    EXPECT_EQ(::GetFileAttributesW(WideFromUTF8(JoinPath(root, "logs")).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(WideFromUTF8(target)))) << "nothing went through it";
    ::RemoveDirectoryW(WideFromUTF8(aside).c_str());  // the link itself, before the temp folder goes
  }
  if (foreign) {
    const std::string prefix = "install folder " + JoinPath(root, "config") + " was not safe to use (it is owned by S-1-5-32-545)";
    EXPECT_NE(all.find(prefix), std::string::npos) << all;
    EXPECT_FALSE(FileExists(JoinPath(root, "config", "agent.json")));
  }
  if (!unshown.empty()) GTEST_SKIP() << "shown in part only: " << Join(unshown, "; ");
}

// agent.json.tmp is nobody else's to read from the moment it exists: read back through the very
// handle that creates it, before a byte is written.
TEST(FileLayerWindows, AnOwnerOnlyFileIsNeverReadableByOthers) {
  testsupport::TempDir dir;
  const std::string tmp = JoinPath(dir.path(), "agent.json.tmp");
  auto file = File::Open(tmp, File::kWrite | File::kCreate | File::kExclusive, 0600);
  ASSERT_TRUE(file) << file.error().message();
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(file->NativeHandle()));
  EXPECT_EQ(*file->Size(), 0);
  const std::wstring text = securityText(h);
  ASSERT_FALSE(text.empty());
  EXPECT_FALSE(othersMayUse(text)) << UTF8FromWide(text);
  ASSERT_TRUE(file->Close());

  // A stale temporary file another could read is not reused: the save makes a new one.
  const std::string root = JoinPath(dir.path(), "root");
  ASSERT_TRUE(MkdirAll(JoinPath(root, "config"), 0755));
  ASSERT_TRUE(WriteFile(AgentConfigPath(root) + ".tmp", "stale", 0644));
  EXPECT_TRUE(othersMayUse(securityText(AgentConfigPath(root) + ".tmp")) || !underWine())
      << "under Wine a file of mode 0644 reads as readable by everyone";
  AgentConfig c = sampleConfig();
  ASSERT_TRUE(SaveAgentConfig(root, &c));
  const std::wstring saved = securityText(AgentConfigPath(root));
  EXPECT_FALSE(othersMayUse(saved)) << UTF8FromWide(saved);
}

TEST(FileLayerWindows, AnOwnerOnlyFileHasTheAdministratorsOnlyListFromItsFirstMoment) {
  testsupport::TempDir dir;
  auto file = File::Open(JoinPath(dir.path(), "agent.json.tmp"), File::kWrite | File::kCreate | File::kExclusive, 0600);
  ASSERT_TRUE(file) << file.error().message();
  const std::wstring text = securityText(reinterpret_cast<HANDLE>(::_get_osfhandle(file->NativeHandle())));
  if (underWine()) GTEST_SKIP() << "Wine keeps no access lists (it reads " << UTF8FromWide(text) << ")";
  const readBack r = split(text);
  EXPECT_NE(r.flags.find(L'P'), std::wstring::npos) << UTF8FromWide(text);
  EXPECT_EQ(r.aces, L"(A;;FA;;;SY)(A;;FA;;;BA)");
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
