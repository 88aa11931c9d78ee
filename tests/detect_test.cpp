// Finding the EHR's API service files under the Program Files folders.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/connector/detect.h"
#include "internal/connector/preflight.h"
#include "tests/support/env_override.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using namespace connector;

namespace {

void touch(const std::string& path, const std::string& content = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// Two Program Files roots in a temp folder, named by the environment as Windows does.
class ProgramFilesTree : public ::testing::Test {
 protected:
  void SetUp() override {
    x86 = dir.Join("Program Files (x86)");
    x64 = dir.Join("Program Files");
    fs::create_directories(x86);
    fs::create_directories(x64);
    env.Set("ProgramFiles(x86)", x86);
    env.Set("ProgramFiles", x64);
    env.Set("ProgramW6432", x64);
  }
  // A file under a root, given with "/" between the parts.
  std::string at(const std::string& root, const std::string& rel) { return (fs::path(root) / rel).string(); }

  testsupport::TempDir dir;
  testsupport::EnvOverride env;
  std::string x86, x64;
};

TEST(DedupeStrings, DropsEmptyAndCaseInsensitiveRepeatsKeepingFirstSpelling) {
  const struct {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"", "a", ""}, {"a"}},
      {{"C:\\Program Files", "c:\\program files", "C:\\PROGRAM FILES (x86)"},
       {"C:\\Program Files", "C:\\PROGRAM FILES (x86)"}},
      {{"b", "A", "a", "B"}, {"b", "A"}},
      // Lower-casing is Unicode-aware.
      {{"\xC3\x84rzte", "\xC3\xA4rzte"}, {"\xC3\x84rzte"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(dedupeStrings(c.in), c.want);
  }
}

TEST(CandidateProgramFilesRoots, ReadsTheThreeVariablesInOrder) {
  using V = std::optional<std::string>;
  const struct {
    const char* name;
    V x86, pf, w6432;
    std::vector<std::string> want;
  } cases[] = {
      {"none set: Windows defaults", std::nullopt, std::nullopt, std::nullopt,
       {"C:\\Program Files (x86)", "C:\\Program Files"}},
      {"blank values count as unset", V("  "), V(""), std::nullopt, {"C:\\Program Files (x86)", "C:\\Program Files"}},
      {"64-bit machine", V("C:\\Program Files (x86)"), V("C:\\Program Files"), V("C:\\Program Files"),
       {"C:\\Program Files (x86)", "C:\\Program Files"}},
      {"same folder in other case is searched once, as ProgramFiles spells it", std::nullopt,
       V("C:\\Program Files"), V("c:\\PROGRAM FILES"), {"C:\\Program Files"}},
      {"values are trimmed", V(" /pf86\t"), std::nullopt, V("/pf "), {"/pf86", "/pf"}},
      {"only one set: no defaults added", std::nullopt, std::nullopt, V("/w"), {"/w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EnvOverride env;
    env.Set("ProgramFiles(x86)", c.x86);
    env.Set("ProgramFiles", c.pf);
    env.Set("ProgramW6432", c.w6432);
    EXPECT_EQ(candidateProgramFilesRoots(), c.want);
  }
}

TEST_F(ProgramFilesTree, ExecutableSearch) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // root-relative, "x86:" or "x64:" prefix
    std::string want;                // same form, or empty
  };
  const Case cases[] = {
      {"nothing installed", {}, ""},
      {"usual place", {"x64:Open Dental/OpenDentalAPIService/OpenDentalAPIService.exe"},
       "x64:Open Dental/OpenDentalAPIService/OpenDentalAPIService.exe"},
      {"the spelling without a space, usual place", {"x64:OpenDental/OpenDentalAPIService/OpenDentalAPIService.exe"},
       "x64:OpenDental/OpenDentalAPIService/OpenDentalAPIService.exe"},
      {"direct candidates of every root come before any tree search",
       {"x86:Open Dental/22.4/OpenDentalAPIService.exe",
        "x64:OpenDental/OpenDentalAPIService/OpenDentalAPIService.exe"},
       "x64:OpenDental/OpenDentalAPIService/OpenDentalAPIService.exe"},
      {"32-bit root first", {"x64:Open Dental/OpenDentalAPIService/OpenDentalAPIService.exe",
                             "x86:Open Dental/OpenDentalAPIService/OpenDentalAPIService.exe"},
       "x86:Open Dental/OpenDentalAPIService/OpenDentalAPIService.exe"},
      {"deep in a version folder, name in other case", {"x64:Open Dental/22.4.10/bin/api/opendentalapiservice.EXE"},
       "x64:Open Dental/22.4.10/bin/api/opendentalapiservice.EXE"},
      {"an unusual place under OpenDental is not searched", {"x64:OpenDental/22.4/OpenDentalAPIService.exe"}, ""},
      {"depth first in byte order of names: a/zz/... before b/...",
       {"x64:Open Dental/b/OpenDentalAPIService.exe", "x64:Open Dental/a/zz/OpenDentalAPIService.exe"},
       "x64:Open Dental/a/zz/OpenDentalAPIService.exe"},
      {"upper case sorts before lower case", {"x64:Open Dental/a/OpenDentalAPIService.exe",
                                              "x64:Open Dental/B/OpenDentalAPIService.exe"},
       "x64:Open Dental/B/OpenDentalAPIService.exe"},
      {"a folder is entered where its name sorts: before a later file of its parent",
       {"x64:Open Dental/OpenDentalAPIService.exe", "x64:Open Dental/A/OpenDentalAPIService.exe"},
       "x64:Open Dental/A/OpenDentalAPIService.exe"},
      {"...and after an earlier one", {"x64:Open Dental/OpenDentalAPIService.exe",
                                       "x64:Open Dental/Z/OpenDentalAPIService.exe"},
       "x64:Open Dental/OpenDentalAPIService.exe"},
      {"a folder with the executable's name is not a match",
       {"x64:Open Dental/a/OpenDentalAPIService.exe/readme.txt", "x64:Open Dental/b/OpenDentalAPIService.exe"},
       "x64:Open Dental/b/OpenDentalAPIService.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(x86);
    fs::remove_all(x64);
    fs::create_directories(x86);
    fs::create_directories(x64);
    auto resolve = [&](const std::string& where) {
      if (where.empty()) return std::string();
      return at(where.rfind("x86:", 0) == 0 ? x86 : x64, where.substr(4));
    };
    for (const std::string& f : c.files) touch(resolve(f));
    auto got = findOpenDentalAPIServiceExecutable();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, resolve(c.want));
  }
}

TEST_F(ProgramFilesTree, FolderLinksAreNotEntered) {
  const std::string outside = dir.Join("elsewhere");
  touch(outside + "/OpenDentalAPIService.exe");
  fs::create_directories(at(x64, "Open Dental"));
  fs::create_directory_symlink(outside, at(x64, "Open Dental/a-link"));

  auto got = findOpenDentalAPIServiceExecutable();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "") << "the search followed a folder link";

  // A real copy later in name order is found although the link sorts first.
  touch(at(x64, "Open Dental/z/OpenDentalAPIService.exe"));
  got = findOpenDentalAPIServiceExecutable();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, at(x64, "Open Dental/z/OpenDentalAPIService.exe"));
}

// Runs fn in a child process that has given up root (uid and gid 65534), where folder permissions
// apply; returns what fn returned, or "child: " and what went wrong.
std::string runWithoutRoot(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "child: no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "child: no fork";
  if (pid == 0) {
    ::close(fds[0]);
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
    const std::string out = dropped ? fn() : "child: cannot give up root";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(ProgramFilesTree, UnreadableFoldersAreSkipped) {
  touch(at(x64, "Open Dental/a/OpenDentalAPIService.exe"));
  touch(at(x64, "Open Dental/b/OpenDentalAPIService.exe"));
  ASSERT_EQ(::chmod(at(x64, "Open Dental/a").c_str(), 0), 0);
  auto search = [] {
    auto got = findOpenDentalAPIServiceExecutable();
    return got ? *got : "error: " + got.error().message();
  };
  std::string found;
  if (::geteuid() == 0) {
    // Root reads every folder, so the search runs as another user, who must be able to reach the tree.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    found = runWithoutRoot(search);
  } else {
    found = search();
  }
  ::chmod(at(x64, "Open Dental/a").c_str(), 0755);
  EXPECT_EQ(found, at(x64, "Open Dental/b/OpenDentalAPIService.exe"));
}

TEST_F(ProgramFilesTree, ConfigSource) {
  const std::string program = at(x64, "Open Dental");
  const std::string service = program + "/OpenDentalAPIService";
  const struct {
    const char* name;
    std::vector<std::string> files;  // relative to the program folder
    std::string want;                // relative to the program folder, or empty
  } cases[] = {
      {"nothing", {}, ""},
      {"the service folder's own config", {"OpenDentalAPIService/OpenDentalWebConfig.xml",
                                           "OpenDentalEConnector/OpenDentalWebConfig.xml"},
       "OpenDentalAPIService/OpenDentalWebConfig.xml"},
      {"the eConnector copy", {"OpenDentalEConnector/OpenDentalWebConfig.xml"},
       "OpenDentalEConnector/OpenDentalWebConfig.xml"},
      {"the other spelling of the eConnector folder", {"OpenDentalEconnector/OpenDentalWebConfig.xml"},
       "OpenDentalEconnector/OpenDentalWebConfig.xml"},
      {"EConnector before Econnector", {"OpenDentalEconnector/OpenDentalWebConfig.xml",
                                        "OpenDentalEConnector/OpenDentalWebConfig.xml"},
       "OpenDentalEConnector/OpenDentalWebConfig.xml"},
      {"found in the tree when its path names econnector in any case",
       {"Backup/OpenDentalWebConfig.xml", "Old/ECONNECTOR-2021/opendentalwebconfig.XML"},
       "Old/ECONNECTOR-2021/opendentalwebconfig.XML"},
      {"a stray copy elsewhere is ignored", {"Backup/OpenDentalWebConfig.xml"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program);
    fs::create_directories(service);
    for (const std::string& f : c.files) touch(program + "/" + f);
    auto got = findOpenDentalConfigSource(service);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want.empty() ? "" : program + "/" + c.want);
  }
}

TEST_F(ProgramFilesTree, LocatePaths) {
  const std::string program = at(x64, "Open Dental");
  const std::string exe = program + "/OpenDentalAPIService/OpenDentalAPIService.exe";
  const std::string own = program + "/OpenDentalAPIService/OpenDentalWebConfig.xml";
  const std::string econ = program + "/OpenDentalEConnector/OpenDentalWebConfig.xml";
  const struct {
    const char* name;
    std::vector<std::string> files;
    OpenDentalPaths want;
  } cases[] = {
      {"nothing", {}, {}},
      {"config without executable is not looked for", {econ}, {}},
      {"executable only", {exe}, {exe, "", ""}},
      {"own config: config and source are the same file", {exe, own, econ}, {exe, own, own}},
      {"eConnector copy only", {exe, econ}, {exe, "", econ}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program);
    for (const std::string& f : c.files) touch(f);
    auto got = LocateOpenDentalPaths();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->APIServiceExePath, c.want.APIServiceExePath);
    EXPECT_EQ(got->APIServiceConfigPath, c.want.APIServiceConfigPath);
    EXPECT_EQ(got->ConfigSourcePath, c.want.ConfigSourcePath);
  }
}

TEST_F(ProgramFilesTree, ConfigThatCannotBeExaminedFailsLocate) {
  const std::string serviceDir = at(x64, "Open Dental/OpenDentalAPIService");
  touch(serviceDir + "/OpenDentalAPIService.exe");
  // A link to itself cannot be examined, and it is not "missing" either.
  const std::string config = serviceDir + "/OpenDentalWebConfig.xml";
  fs::create_symlink("OpenDentalWebConfig.xml", config);
  auto got = LocateOpenDentalPaths();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "stat " + config + ": too many levels of symbolic links");
}

TEST(FileExists, OnlyExistingNonFolders) {
  testsupport::TempDir dir;
  touch(dir.Join("f"));
  EXPECT_TRUE(fileExists(dir.Join("f")));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(dir.Join("missing")));
  EXPECT_FALSE(fileExists(""));
}

}  // namespace
