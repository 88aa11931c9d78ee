// Where the setup program runs from when it asks for administrator rights: a copy started from
// another computer's share takes its managed copy from a local one that only administrators can
// reach.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "internal/connector/admin.h"
#include "internal/connector/self_exe.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ElevationWindows, SharesAreOnTheNetworkLocalFoldersAreNot) {
  auto self = OwnExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  const struct {
    const char* name;
    std::string path;
    bool network;
  } cases[] = {
      {"this test, on a local drive", *self, false},
      {"a share", "\\\\nas\\setup\\elvoconnect.exe", true},
      {"a share in its long form", "\\\\?\\UNC\\nas\\setup\\elvoconnect.exe", true},
      {"a local path in its long form", "\\\\?\\C:\\setup\\elvoconnect.exe", false},
      {"a device path", "\\\\.\\C:\\setup\\elvoconnect.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOnNetwork(c.path), c.network);
    // Only a mapped drive letter is rewritten; everything else is started as it is.
    EXPECT_EQ(ProgramPathForElevation(c.path), c.path);
  }
}

TEST(ElevationWindows, TheLocalCopyIsTheProgramInAFolderOfItsOwnUnderTheWindowsTemp) {
  auto self = OwnExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  auto copy = CopyToAdministratorsOnlyFolder(*self);
  ASSERT_TRUE(copy) << copy.error().message();
  wchar_t windows[MAX_PATH + 1];
  const UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  ASSERT_GT(n, 0u);
  const fs::path copied(WideFromUTF8(*copy));
  EXPECT_EQ(copied.parent_path().parent_path(), fs::path(std::wstring(windows, n)) / L"Temp");
  EXPECT_TRUE(copied.parent_path().filename().wstring().starts_with(L"elvoconnect-setup-"));
  EXPECT_EQ(copied.filename(), L"elvoconnect.exe");
  const std::string original = bytesOf(fs::path(WideFromUTF8(*self)));
  EXPECT_FALSE(original.empty());
  EXPECT_EQ(bytesOf(copied), original);

  // A second copy gets a folder of its own.
  auto second = CopyToAdministratorsOnlyFolder(*self);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(fs::path(WideFromUTF8(*second)).parent_path(), copied.parent_path());

  RemoveLocalCopy(*copy);
  RemoveLocalCopy(*second);
  EXPECT_FALSE(fs::exists(copied.parent_path()));
  EXPECT_FALSE(fs::exists(fs::path(WideFromUTF8(*second)).parent_path()));
}

}  // namespace
}  // namespace connector
