// The patient-photo route on a real Windows drive (under Wine: the prefix's C: drive): what is
// served, what is refused, how links and second names count, and a share that cannot be reached.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/connector/daemon_state.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/photo_fs.h"
#include "internal/connector/server.h"
#include "internal/connector/win_text.h"
#include "tests/support/served_body.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "photo-windows-token-4711";

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class PhotoWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.OrganizationID = "org_photo";
    cfg.APIBase = "https://api.example.test";
    cfg.ManagementToken = kToken;
    cfg.ManagementPort = 9090;  // never listened on: requests go straight to the dispatcher
    cfg.InstallRoot = root.path();
    auto l = Logger::NewDaemonLogger(root.path());
    ASSERT_TRUE(l) << l.error().message();
    logger = std::move(*l);
    auto s = ManagementServer::NewManagementServer(cfg, *logger, state, nullptr);
    ASSERT_TRUE(s);
    server = std::move(*s);
  }

  // A Windows path below the test's drive folder.
  std::string winPath(const std::string& rel) const { return drive.path() + "\\" + rel; }
  fs::path hostPath(const std::string& rel) const { return fs::path(WideFromUTF8(winPath(rel))); }

  ServerResponse get(const std::string& filePath) {
    ServerRequest r = ServerRequest::WithBody("GET", "/mgmt/patient-photo", "");
    r.headers.emplace_back("Authorization", "Bearer " + kToken);
    r.query.emplace_back("filePath", filePath);
    ServerResponse w;
    server->Dispatch(r, w);
    return w;
  }

  struct Case {
    const char* name;
    std::string filePath;
    int status;
    std::string body = "";  // for 200: the photo's bytes
  };
  void check(const Case& c) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.filePath);
    const ServerResponse w = get(c.filePath);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status == 200) {
      EXPECT_EQ(testsupport::StreamedBody(w), c.body);
    } else {
      EXPECT_FALSE(w.file);
    }
  }

  testsupport::TempDir root;
  testsupport::TempDir drive;
  AgentConfig cfg;
  std::unique_ptr<Logger> logger;
  DaemonState state;
  std::unique_ptr<ManagementServer> server;
};

TEST_F(PhotoWindows, ServesOnlyPlainFilesInsideTheRoot) {
  writeFile(hostPath("Images\\p1.jpg"), "JPEG p1 \xff\xd8\xff");
  writeFile(hostPath("Images\\Sub\\p2.png"), "PNG p2");
  writeFile(hostPath("Images\\scan.tiff"), "tiff");
  writeFile(hostPath("Images\\empty.jpg"), "");
  writeFile(hostPath("Images2\\p1.jpg"), "sibling");
  fs::create_directories(hostPath("Images\\folder.jpg"));
  cfg.ImagesRoot = winPath("Images");

  // Whatever the letter case the temp folder has, another case names the same file on Windows.
  std::string upper = winPath("IMAGES\\SUB\\P2.PNG");
  const Case cases[] = {
      {"plain", winPath("Images\\p1.jpg"), 200, "JPEG p1 \xff\xd8\xff"},
      {"forward slashes", [&] { std::string p = winPath("Images/Sub/p2.png"); std::replace(p.begin(), p.end(), '\\', '/'); return p; }(), 200, "PNG p2"},
      {"other letter case", upper, 200, "PNG p2"},
      {"parent step", winPath("Images\\..\\Images2\\p1.jpg"), 403},
      {"sibling sharing a prefix", winPath("Images2\\p1.jpg"), 403},
      {"alternate data stream", winPath("Images\\p1.jpg:Zone.Identifier"), 403},
      {"trailing dot", winPath("Images\\p1.jpg."), 403},
      {"long-path form", "\\\\?\\" + winPath("Images\\p1.jpg"), 403},
      {"unsupported type", winPath("Images\\scan.tiff"), 415},
      {"missing", winPath("Images\\missing.jpg"), 404},
      {"in a missing folder", winPath("Images\\Nope\\missing.jpg"), 404},
      {"a folder", winPath("Images\\folder.jpg"), 404},
      {"empty", winPath("Images\\empty.jpg"), 413},
  };
  for (const auto& c : cases) check(c);

  // A photo being written by the imaging program (open for writing, no sharing beyond read and
  // write) is still served; our open never keeps the program from replacing or deleting it.
  HANDLE writer = ::CreateFileW(hostPath("Images\\p1.jpg").c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  const ServerResponse held = get(winPath("Images\\p1.jpg"));
  ::CloseHandle(writer);
  EXPECT_EQ(held.status, 200);
  ASSERT_TRUE(held.file);
  EXPECT_TRUE(::DeleteFileW(hostPath("Images\\p1.jpg").c_str()))
      << "the served photo's open handle kept it from being deleted: " << WindowsErrorText(::GetLastError());
}

TEST_F(PhotoWindows, SecondNamesAndLinksCountByWhereTheyLead) {
  writeFile(hostPath("Images\\Sub\\p2.png"), "PNG p2");
  writeFile(hostPath("Secret\\s.jpg"), "secret");
  writeFile(root.path() + "\\agent.json", "{\"managementToken\":\"x\"}");
  cfg.ImagesRoot = winPath("Images");

  // A hard link is the file itself under a second name; nothing on the path shows it also lives
  // elsewhere (here: a stand-in for agent.json).
  ASSERT_TRUE(::CreateHardLinkW(hostPath("Images\\hard.jpg").c_str(),
                                WideFromUTF8(root.path() + "\\agent.json").c_str(), nullptr))
      << WindowsErrorText(::GetLastError());
  check({"a hard link to a file outside", winPath("Images\\hard.jpg"), 404});

  const DWORD unprivileged = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(hostPath("Images\\escape.jpg").c_str(), hostPath("Secret\\s.jpg").c_str(),
                             unprivileged)) {
    GTEST_SKIP() << "symbolic links cannot be made here: " << WindowsErrorText(::GetLastError());
  }
  ASSERT_TRUE(::CreateSymbolicLinkW(hostPath("Images\\LinkDir").c_str(), hostPath("Secret").c_str(),
                                    unprivileged | SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(::CreateSymbolicLinkW(hostPath("Images\\jdir").c_str(), hostPath("Images\\Sub").c_str(),
                                    unprivileged | SYMBOLIC_LINK_FLAG_DIRECTORY));
  // Whatever else the system does with links, none of these may serve the secret.
  for (const char* link : {"Images\\escape.jpg", "Images\\LinkDir\\s.jpg"}) {
    SCOPED_TRACE(link);
    const ServerResponse w = get(winPath(link));
    EXPECT_TRUE(w.status == 403 || w.status == 404) << w.status;
    EXPECT_FALSE(w.file);
  }

  // Where a link leads is read from the open handle's final path. Wine cannot follow a folder link
  // made this way, and reports the name a file was opened by as its final path, so there a link's
  // target cannot be judged and every link counts as not a file.
  auto through = resolveWindowsPath(winPath("Images\\jdir\\p2.png"));
  if (!through) GTEST_SKIP() << "a folder link cannot be followed here (" << through.error().message() << ")";
  if (through->find("\\jdir\\") != std::string::npos) {
    GTEST_SKIP() << "the final path of a handle keeps the link's name (" << *through
                 << "): links are refused here, but where they lead cannot be checked";
  }
  const Case cases[] = {
      {"a file link that leaves the root", winPath("Images\\escape.jpg"), 403},
      {"a folder link that leaves the root", winPath("Images\\LinkDir\\s.jpg"), 403},
      {"a folder link that stays inside", winPath("Images\\jdir\\p2.png"), 200, "PNG p2"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(PhotoWindows, AShareThatCannotBeReachedIsRefused) {
  cfg.ImagesRoot = "\\\\elvo-no-such-server\\xray\\Photos";
  check({"a share nobody answers for", "\\\\elvo-no-such-server\\xray\\Photos\\p1.jpg", 404});
  check({"another share", "\\\\elvo-no-such-server\\other\\p1.jpg", 403});
}

// The images folder as the background service sees it, checked by a config save: a drive letter
// that is no fixed local drive (here one no drive answers to, as a drive mapped at a user's logon is
// for the service) and a folder that does not open as a folder are refused with the way out.
TEST_F(PhotoWindows, AFolderTheServiceCannotUseIsRefusedBeforeItIsSaved) {
  fs::create_directories(hostPath("Images"));
  writeFile(hostPath("notes.txt"), "not a folder");
  // A letter no drive answers to; Wine maps a few, Windows a few more.
  const DWORD used = ::GetLogicalDrives();
  char letter = 0;
  for (char c = 'Y'; c >= 'D'; --c) {
    if ((used & (1u << (c - 'A'))) == 0) {
      letter = c;
      break;
    }
  }
  ASSERT_NE(letter, 0) << "every drive letter is taken";
  const std::string unmapped = std::string(1, letter) + ":\\OpenDentImages";
  const std::string useUNC = "use a UNC path (\\\\server\\share\\folder) that the computer account can read";
  const std::string notOpened = "imagesRoot cannot be opened by the background service (";
  const std::string asComputer =
      "): the service runs as the computer's system account, which reaches other computers' shares as the computer "
      "account; " + useUNC;

  const std::string onNoDrive =
      "imagesRoot is on a drive the background service cannot use (no drive of this computer): the service runs as "
      "the computer's system account, which has no drives mapped at a user's logon; " + useUNC;
  enum class Want { Usable, Exactly, NotOpenedWithTheSystemsReason };
  const struct {
    const char* name;
    std::string root;
    Want want;
    std::string error = "";
  } cases[] = {
      {"a folder on a fixed local drive", winPath("Images"), Want::Usable},
      {"the same in another letter case", winPath("IMAGES"), Want::Usable},
      {"a drive letter no drive answers to", unmapped, Want::Exactly, onNoDrive},
      // A local folder: no advice about shares and the computer account.
      {"a file, not a folder", winPath("notes.txt"), Want::Exactly,
       "imagesRoot cannot be opened by the background service (not a folder)"},
      {"a folder that does not exist", winPath("Missing"), Want::Exactly, "imagesRoot does not exist on this computer"},
      {"a folder under one that does not exist", winPath("Missing\\Photos"), Want::Exactly,
       "imagesRoot does not exist on this computer"},
      // The reason is the system's own text, in the system's language.
      {"a share nobody answers for", "\\\\elvo-no-such-server\\xray\\Photos", Want::NotOpenedWithTheSystemsReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.root);
    const Status usable = CheckImagesRootForService(c.root);
    if (c.want == Want::Usable) {
      EXPECT_TRUE(usable) << usable.error().message();
      continue;
    }
    ASSERT_FALSE(usable);
    const std::string message = usable.error().message();
    if (c.want == Want::Exactly) {
      EXPECT_EQ(message, c.error);
      continue;
    }
    EXPECT_TRUE(message.starts_with(notOpened) && message.ends_with(asComputer)) << message;
    EXPECT_GT(message.size(), notOpened.size() + asComputer.size()) << "no reason given: " << message;
  }

  // The route refuses the unusable folder with that message and keeps the one in force.
  ServerRequest r = ServerRequest::WithBody("POST", "/mgmt/config", Json{{"imagesRoot", unmapped}}.dump());
  r.headers.emplace_back("Authorization", "Bearer " + kToken);
  r.headers.emplace_back("Content-Type", "application/json");
  ServerResponse w;
  server->Dispatch(r, w);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, EncodeJSON(Json{{"error", onNoDrive}}));
  EXPECT_EQ(server->ImagesRoot(), "");
}

}  // namespace
}  // namespace connector
