// The install tree made safe before an install writes to it, with real links and owners on this
// host (its POSIX side: links, owners by uid, folder modes). What only Windows has (access lists,
// junctions, owners by SID) is in tests/windows/file_layer_windows_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "internal/connector/fileutil.h"
#include "internal/connector/fileutil_tree.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

namespace fs = std::filesystem;

// An account that is neither root nor whoever runs the tests.
constexpr uid_t kStranger = 65534;

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

bool isRealFolder(const std::string& path) { return fs::is_directory(fs::symlink_status(path)); }

// The names in a folder that were set aside ("<name>.moved-<time>").
std::vector<std::string> asideNames(const std::string& folder, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(name + ".moved-")) out.push_back(n);
  }
  return out;
}

class InstallTree : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    root = dir.Join("ProgramData/ElvoDental Connect");
  }
  void TearDown() override { ::umask(oldMask_); }

  static bool canChown() { return ::geteuid() == 0; }

  void expectTree() const {
    for (const char* sub : {"", "/bin", "/logs", "/config"}) {
      SCOPED_TRACE(root + sub);
      EXPECT_TRUE(isRealFolder(root + sub));
      EXPECT_EQ(modeOf(root + sub), 0755u);
    }
  }

  testsupport::TempDir dir;
  std::string root;
  mode_t oldMask_ = 0;
};

TEST_F(InstallTree, AFreshRootGetsItsFoldersAndNothingToReport) {
  auto notes = PrepareInstallRoot(root);
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_TRUE(notes->empty());
  expectTree();
}

// What stands at one of our names and is not ours: moved aside under a dated name beside it, kept
// whole (a link as a link, nothing followed or deleted), and the folder made afresh.
TEST_F(InstallTree, WhatIsNotOursAtOurNamesIsMovedAsideAndMadeAfresh) {
  using plantFunc = std::function<void(const std::string& path, const std::string& outside)>;
  using keptFunc = std::function<void(const std::string& aside, const std::string& outside)>;
  const plantFunc link = [](const std::string& path, const std::string& outside) {
    fs::create_directory_symlink(outside, path);
  };
  const keptFunc stillTheLink = [](const std::string& aside, const std::string& outside) {
    ASSERT_TRUE(fs::is_symlink(aside));
    EXPECT_EQ(fs::read_symlink(aside), outside);
  };
  const struct {
    const char* name;
    const char* at;  // relative to the root; "" is the root itself
    bool needsChown;
    plantFunc plant;
    keptFunc kept;
    const char* why;
  } cases[] = {
      {"the root is a link to someone's folder", "", false, link, stillTheLink, "it is a link or junction"},
      {"bin is a link", "bin", false, link, stillTheLink, "it is a link or junction"},
      {"config is a file", "config", false,
       [](const std::string& path, const std::string&) { writeFile(path, "not a folder"); },
       [](const std::string& aside, const std::string&) { EXPECT_EQ(readFile(aside), "not a folder"); },
       "it is not a folder"},
      {"logs belongs to someone else", "logs", true,
       [](const std::string& path, const std::string&) {
         fs::create_directory(path);
         ASSERT_EQ(::chown(path.c_str(), kStranger, kStranger), 0);
       },
       [](const std::string& aside, const std::string&) {
         struct stat st{};
         ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kStranger);
       },
       "it is owned by uid 65534"},
      {"the root belongs to someone else", "", true,
       [](const std::string& path, const std::string&) {
         fs::create_directories(path + "/bin");
         writeFile(path + "/bin/elvoconnect.exe", "theirs");
         ASSERT_EQ(::chown(path.c_str(), kStranger, kStranger), 0);
       },
       [](const std::string& aside, const std::string&) {
         EXPECT_EQ(readFile(aside + "/bin/elvoconnect.exe"), "theirs");
       },
       "it is owned by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsChown && !canChown()) {
      std::cout << "skipped (needs root to give a folder away): " << c.name << "\n";
      continue;
    }
    testsupport::TempDir caseDir;
    root = caseDir.Join("ProgramData/ElvoDental Connect");
    const std::string outside = caseDir.Join("outside");
    fs::create_directories(outside);
    writeFile(outside + "/keep.txt", "the office's");
    fs::create_directories(caseDir.Join("ProgramData"));
    const std::string at = c.at;
    if (!at.empty()) fs::create_directories(root);
    const std::string path = at.empty() ? root : root + "/" + at;
    c.plant(path, outside);

    auto notes = PrepareInstallRoot(root);
    ASSERT_TRUE(notes) << notes.error().message();
    expectTree();
    const std::string folder = fs::path(path).parent_path().string();
    const auto aside = asideNames(folder, fs::path(path).filename().string());
    ASSERT_EQ(aside.size(), 1u);
    const std::string asidePath = folder + "/" + aside[0];
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ((*notes)[0], "install folder " + path + " was not safe to use (" + c.why + "); moved it aside to " +
                               asidePath + " and created it afresh");
    c.kept(asidePath, outside);
    // Nothing went through a link: the folder it points to is as it was.
    EXPECT_EQ(readFile(outside + "/keep.txt"), "the office's");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
}

// Below our folders: an entry of someone else's no longer answers to its name (a planted DLL or
// tool would be loaded or run by the system account); ours stay where they are.
TEST_F(InstallTree, EntriesOfSomeoneElseBelowAreMovedAsideInTheirFolder) {
  if (!canChown()) GTEST_SKIP() << "needs root to give a file away";
  fs::create_directories(root + "/bin/plugins");
  fs::create_directories(root + "/logs");
  writeFile(root + "/bin/elvoconnect.exe", "ours");
  writeFile(root + "/bin/version.dll", "planted");
  writeFile(root + "/bin/plugins/deep.dll", "planted deeper");
  ASSERT_EQ(::chown((root + "/bin/version.dll").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown((root + "/bin/plugins/deep.dll").c_str(), kStranger, kStranger), 0);
  // A link of ours is judged as an entry and never entered.
  fs::create_directory_symlink(dir.path(), root + "/logs/elsewhere");

  auto notes = PrepareInstallRoot(root);
  ASSERT_TRUE(notes) << notes.error().message();
  ASSERT_EQ(notes->size(), 2u);
  for (const auto& [folder, name] : {std::pair<std::string, std::string>{root + "/bin", "version.dll"},
                                     {root + "/bin/plugins", "deep.dll"}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(folder + "/" + name));
    const auto aside = asideNames(folder, name);
    ASSERT_EQ(aside.size(), 1u);
    const std::string line = folder + "/" + name + " in the install folder was not safe to keep (it is owned by uid " +
                             std::to_string(kStranger) + "); moved it aside to " + folder + "/" + aside[0];
    EXPECT_TRUE(std::find(notes->begin(), notes->end(), line) != notes->end()) << line;
  }
  EXPECT_EQ(readFile(root + "/bin/elvoconnect.exe"), "ours");
  EXPECT_TRUE(fs::is_symlink(root + "/logs/elsewhere"));

  // What was set aside stays as it is at the next install: no new lines, no renamed names.
  auto again = PrepareInstallRoot(root);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(asideNames(root + "/bin", "version.dll").size(), 1u);
}

TEST_F(InstallTree, AnExistingTreeOfOursStaysAndGetsTheFolderModeBack) {
  fs::create_directories(root + "/config");
  fs::create_directories(root + "/bin");
  writeFile(root + "/config/agent.json", "{}");
  fs::permissions(root + "/config/agent.json", fs::perms(0600));
  fs::permissions(root, fs::perms(0777));
  auto notes = PrepareInstallRoot(root);
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_TRUE(notes->empty());
  expectTree();
  EXPECT_EQ(readFile(root + "/config/agent.json"), "{}");
  EXPECT_EQ(modeOf(root + "/config/agent.json"), 0600u) << "files keep the mode they were written with";
}

TEST_F(InstallTree, TheFoldersAboveTheRootMustBeFolders) {
  fs::create_directories(dir.path());
  writeFile(dir.Join("ProgramData"), "a file in the way");
  auto notes = PrepareInstallRoot(root);
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().message(), "mkdir " + dir.Join("ProgramData") + ": not a directory");
}

// Someone who puts a new folder at the name each time it is moved aside gets an error after a
// few rounds, not an endless loop. (The look at the entry is replaced: on this host nobody else can
// be that quick on cue.)
TEST_F(InstallTree, AFolderReplacedAgainAndAgainEndsInAnError) {
  const std::string bin = root + "/bin";
  int looks = 0;
  auto inspect = [&](const std::string& path) {
    detail::InstallEntry e = detail::inspectInstallEntry(path);
    if (path == bin) {
      ++looks;
      if (!e.exists) fs::create_directory(bin);  // made again before we get to it
      e = detail::inspectInstallEntry(path);
      e.foreign = "it is owned by uid 65534";
    }
    return e;
  };
  auto notes = detail::prepareInstallRoot(root, inspect);
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().message(), "install folder " + bin +
                                         " could not be made safe to use: it was replaced again each time it was "
                                         "moved aside");
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(asideNames(root, "bin").size(), 3u) << "each round's folder is kept";
}

TEST_F(InstallTree, MkdirInstallFolderMakesMissingParentsAndKeepsAnExistingFolder) {
  const std::string config = root + "/config";
  ASSERT_TRUE(MkdirInstallFolder(config, FolderAccess::AdminsOnly));
  EXPECT_TRUE(isRealFolder(config));
  EXPECT_EQ(modeOf(config), 0755u);
  writeFile(config + "/agent.json", "{}");
  ASSERT_TRUE(MkdirInstallFolder(config, FolderAccess::AdminsOnly));
  EXPECT_EQ(readFile(config + "/agent.json"), "{}");
  writeFile(root + "/bin", "a file in the way");
  auto st = MkdirInstallFolder(root + "/bin", FolderAccess::UsersReadExecute);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + root + "/bin: not a directory");
}

}  // namespace
}  // namespace connector
