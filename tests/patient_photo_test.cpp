// The patient-photo route through the management server's dispatcher: hostile paths, links,
// file types and sizes on simulated Windows drives (WINSIM_DRIVES), and what reaches the log.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "internal/connector/photo_fs.h"
#include "internal/connector/server.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/served_body.h"
#include "tests/support/tempdir.h"
#include "tests/support/winsim.h"

namespace connector {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "photo-test-token-0815";
constexpr int64_t kLimit = 10'485'760;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Simulated drives C: and D: and the share \\nas\xray, each a host folder.
class PhotoDrives {
 public:
  PhotoDrives()
      : c(fs::path(dir.path()) / "c"),
        d(fs::path(dir.path()) / "d"),
        share(fs::path(dir.path()) / "share"),
        drives("WINSIM_DRIVES", "c:=" + c.string() + ";D:=" + d.string() + ";\\\\nas\\xray=" + share.string()) {
    fs::create_directories(c);
    fs::create_directories(d);
    fs::create_directories(share);
  }
  testsupport::TempDir dir;
  fs::path c, d, share;

 private:
  testsupport::ScopedEnv drives;
};

class PatientPhoto : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.OrganizationID = "org_photo";
    cfg.APIBase = "https://api.example.test";
    cfg.ManagementToken = kToken;
    cfg.ManagementPort = testsupport::FreeLoopbackPort();
    cfg.InstallRoot = root.path();
    auto l = Logger::NewDaemonLogger(root.path());
    ASSERT_TRUE(l) << l.error().message();
    logger = std::move(*l);
    auto s = ManagementServer::NewManagementServer(cfg, *logger, state, nullptr);
    ASSERT_TRUE(s);
    server = std::move(*s);
  }
  void setRoot(const std::string& imagesRoot) { cfg.ImagesRoot = imagesRoot; }

  ServerResponse get(const std::optional<std::string>& filePath, const std::string& method = "GET") {
    ServerRequest r = ServerRequest::WithBody(method, "/mgmt/patient-photo", "");
    r.headers.emplace_back("Authorization", "Bearer " + kToken);
    if (filePath) r.query.emplace_back("filePath", *filePath);
    ServerResponse w;
    server->Dispatch(r, w);
    return w;
  }
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (const RuntimeEvent& e : state.Snapshot(cfg).Events.value_or(std::vector<RuntimeEvent>{})) {
      out.push_back(e.Level + " " + e.Message);
    }
    return out;
  }
  std::string logText() const { return testsupport::ReadWholeFile(logger->Path()); }

  testsupport::TempDir root;
  AgentConfig cfg;
  std::unique_ptr<Logger> logger;
  DaemonState state;
  std::unique_ptr<ManagementServer> server;
};

std::string errorJSON(const std::string& text) { return R"({"error":")" + text + R"("})"; }

TEST_F(PatientPhoto, HostilePathsTypesSizesAndLinks) {
  PhotoDrives drives;
  const fs::path images = drives.c / "Images";
  const std::string p1 = "JPEG bytes of p1 \xff\xd8\xff";
  const std::string p2 = "PNG bytes of p2 \x89PNG";
  writeFile(images / "p1.jpg", p1);
  writeFile(images / "Sub" / "p2.png", p2);
  writeFile(images / "UPPER.PNG", "upper");
  writeFile(images / "b.bmp", "bmp");
  writeFile(images / "g.gif", "gif");
  writeFile(images / "w.webp", "webp");
  writeFile(images / "j.jpeg", "jpeg");
  writeFile(images / "scan.tiff", "tiff");
  writeFile(images / "noext", "none");
  writeFile(images / "empty.jpg", "");
  writeFile(images / "max.jpg", "");
  fs::resize_file(images / "max.jpg", kLimit);
  writeFile(images / "over.jpg", "");
  fs::resize_file(images / "over.jpg", kLimit + 1);
  fs::create_directories(images / "folder.jpg");
  ASSERT_EQ(::mkfifo((images / "fifo.jpg").c_str(), 0644), 0);
  writeFile(drives.c / "Images2" / "p1.jpg", "sibling");
  writeFile(drives.c / "Secret" / "s.jpg", "secret");
  writeFile(drives.c / "Secret" / "scan.tiff", "secret tiff");
  writeFile(drives.share / "p1.jpg", "share photo");
  writeFile(drives.dir.Join("outside.jpg"), "outside every drive");
  fs::create_symlink(drives.c / "Secret" / "s.jpg", images / "escape.jpg");
  fs::create_symlink(drives.dir.Join("outside.jpg"), images / "hostlink.jpg");
  fs::create_symlink(drives.c / "Secret", images / "LinkDir");
  fs::create_symlink("Sub/p2.png", images / "inside.jpg");
  fs::create_symlink(images / "Sub", images / "jdir");
  fs::create_symlink(images / "nowhere.jpg", images / "dangling.jpg");
  // A hard link is the file itself under a second name: nothing on the path shows that the file
  // also lives outside (here: a stand-in for agent.json with the management token).
  writeFile(drives.dir.Join("agent.json"), "{\"managementToken\":\"secret\"}");
  fs::create_hard_link(drives.dir.Join("agent.json"), images / "hard.jpg");
  writeFile(images / "twice-a.jpg", "twice");
  fs::create_hard_link(images / "twice-a.jpg", images / "twice-b.jpg");
  setRoot("C:\\Images");

  const std::string notPermitted = errorJSON("Path is not permitted");
  const std::string notFound = errorJSON("Photo not found");
  const std::string tooBig = errorJSON("Photo size is invalid");
  const std::string unsupported = errorJSON("Unsupported image type");
  auto invalid = [](const std::string& mask) {
    return "WARN patient-photo denied (path is not a structurally valid image path): " + mask;
  };
  auto outside = [](const std::string& mask) {
    return "WARN patient-photo denied (path is outside the images root): " + mask;
  };
  auto escape = [](const std::string& mask) { return "WARN patient-photo denied (symlink escape): " + mask; };

  const struct {
    const char* name;
    std::optional<std::string> filePath;
    int status;
    std::string body;                  // the JSON error, or the photo's bytes
    std::optional<std::string> event;  // the one journal entry, or none
    std::string contentType = "";      // for 200
    std::string method = "GET";
  } cases[] = {
      // served
      {"plain", "C:\\Images\\p1.jpg", 200, p1, std::nullopt, "image/jpeg"},
      {"surrounding spaces are trimmed", "  C:\\Images\\p1.jpg \t", 200, p1, std::nullopt, "image/jpeg"},
      {"forward slashes", "C:/Images/p1.jpg", 200, p1, std::nullopt, "image/jpeg"},
      {"mixed separators", "C:/Images\\Sub/p2.png", 200, p2, std::nullopt, "image/png"},
      {"doubled separators and dot steps", "C:\\\\Images\\.\\\\p1.jpg", 200, p1, std::nullopt, "image/jpeg"},
      {"other letter case", "c:\\IMAGES\\sub\\P2.PNG", 200, p2, std::nullopt, "image/png"},
      {"upper-case extension", "C:\\Images\\UPPER.PNG", 200, "upper", std::nullopt, "image/png"},
      {"bmp has no standard type", "C:\\Images\\b.bmp", 200, "bmp", std::nullopt, "image/jpeg"},
      {"gif", "C:\\Images\\g.gif", 200, "gif", std::nullopt, "image/gif"},
      {"webp", "C:\\Images\\w.webp", 200, "webp", std::nullopt, "image/webp"},
      {"jpeg", "C:\\Images\\j.jpeg", 200, "jpeg", std::nullopt, "image/jpeg"},
      {"a link that stays inside", "C:\\Images\\inside.jpg", 200, p2, std::nullopt, "image/jpeg"},
      {"a folder link that stays inside", "C:\\Images\\jdir\\p2.png", 200, p2, std::nullopt, "image/png"},
      // the request itself
      {"POST", "C:\\Images\\p1.jpg", 405, errorJSON("Method not allowed"), std::nullopt, "", "POST"},
      {"HEAD", "C:\\Images\\p1.jpg", 405, errorJSON("Method not allowed"), std::nullopt, "", "HEAD"},
      {"no filePath", std::nullopt, 400, errorJSON("A filePath is required"), std::nullopt},
      {"blank filePath", "  \t ", 400, errorJSON("A filePath is required"), std::nullopt},
      // not valid as text
      {"parent step", "C:\\Images\\..\\Secret\\s.jpg", 403, notPermitted, invalid("unparseable")},
      {"parent step that stays inside", "C:\\Images\\Sub\\..\\p1.jpg", 403, notPermitted, invalid("unparseable")},
      {"alternate data stream", "C:\\Images\\p1.jpg:Zone.Identifier", 403, notPermitted, invalid("unparseable")},
      {"trailing dot", "C:\\Images\\p1.jpg.", 403, notPermitted, invalid("unparseable")},
      {"folder with a trailing dot", "C:\\Images.\\p1.jpg", 403, notPermitted, invalid("unparseable")},
      {"folder with a trailing space", "C:\\Images \\p1.jpg", 403, notPermitted, invalid("unparseable")},
      {"asterisk", "C:\\Images\\p*.jpg", 403, notPermitted, invalid("unparseable")},
      {"question mark", "C:\\Images\\p?.jpg", 403, notPermitted, invalid("unparseable")},
      {"double quote", "C:\\Images\\\"p1\".jpg", 403, notPermitted, invalid("unparseable")},
      {"angle brackets", "C:\\Images\\<p1>.jpg", 403, notPermitted, invalid("unparseable")},
      {"vertical bar", "C:\\Images\\p|1.jpg", 403, notPermitted, invalid("unparseable")},
      {"drive-relative", "C:Images\\p1.jpg", 403, notPermitted, invalid("unparseable")},
      {"relative", "Images\\p1.jpg", 403, notPermitted, invalid("unparseable")},
      {"rooted without a drive", "\\Images\\p1.jpg", 403, notPermitted, invalid("unparseable")},
      {"long-path form", "\\\\?\\C:\\Images\\p1.jpg", 403, notPermitted, invalid("unparseable")},
      {"device namespace", "\\\\.\\C:\\Images\\p1.jpg", 403, notPermitted, invalid("unparseable")},
      {"a drive root", "C:\\", 403, notPermitted, invalid("unparseable")},
      // outside as text
      {"the root itself", "C:\\Images", 403, notPermitted, outside("drive depth=1")},
      {"the root with a separator", "C:\\Images\\", 403, notPermitted, outside("drive depth=1")},
      {"sibling sharing a prefix", "C:\\Images2\\p1.jpg", 403, notPermitted, outside("drive depth=2")},
      {"another folder", "C:\\Secret\\s.jpg", 403, notPermitted, outside("drive depth=2")},
      {"another drive", "D:\\Images\\p1.jpg", 403, notPermitted, outside("drive depth=2")},
      {"UNC against a drive root", "\\\\nas\\xray\\p1.jpg", 403, notPermitted, outside("unc depth=3")},
      {"unsupported type outside", "C:\\Secret\\scan.tiff", 403, notPermitted, outside("drive depth=2")},
      // type
      {"unsupported type inside", "C:\\Images\\scan.tiff", 415, unsupported, std::nullopt},
      {"no extension", "C:\\Images\\noext", 415, unsupported, std::nullopt},
      {"a dot only in a folder name", "C:\\Images\\Sub.d\\photo", 415, unsupported, std::nullopt},
      // links
      {"a file link that leaves the root", "C:\\Images\\escape.jpg", 403, notPermitted, escape("drive depth=2")},
      {"a link out of every drive", "C:\\Images\\hostlink.jpg", 403, notPermitted, escape("drive depth=2")},
      {"a folder link that leaves the root", "C:\\Images\\LinkDir\\s.jpg", 403, notPermitted,
       escape("drive depth=3")},
      {"a dangling link", "C:\\Images\\dangling.jpg", 404, notFound, std::nullopt},
      {"a hard link to a file outside", "C:\\Images\\hard.jpg", 404, notFound, std::nullopt},
      {"a file with a second name inside", "C:\\Images\\twice-b.jpg", 404, notFound, std::nullopt},
      // what is there
      {"not found", "C:\\Images\\missing.jpg", 404, notFound, std::nullopt},
      {"in a missing folder", "C:\\Images\\Nope\\missing.jpg", 404, notFound, std::nullopt},
      {"a folder", "C:\\Images\\folder.jpg", 404, notFound, std::nullopt},
      {"a pipe", "C:\\Images\\fifo.jpg", 404, notFound, std::nullopt},
      {"a name with a NUL byte", std::string("C:\\Images\\p1.jpg") + '\0' + ".png", 404, notFound, std::nullopt},
      {"empty", "C:\\Images\\empty.jpg", 413, tooBig, std::nullopt},
      {"one byte over the limit", "C:\\Images\\over.jpg", 413, tooBig, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = journal().size();
    const ServerResponse w = get(c.filePath, c.method);
    EXPECT_EQ(w.status, c.status);
    const std::vector<std::string> all = journal();
    const std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(added, c.event ? std::vector<std::string>{*c.event} : std::vector<std::string>{});
    if (c.status == 200) {
      const std::vector<std::pair<std::string, std::string>> headers{
          {"Cache-Control", "private, no-store"},
          {"Content-Type", c.contentType},
          {"Content-Length", std::to_string(c.body.size())}};
      EXPECT_EQ(w.headers, headers);
      EXPECT_EQ(w.body, "");
      ASSERT_TRUE(w.file);
      EXPECT_EQ(w.file->length, static_cast<int64_t>(c.body.size()));
      EXPECT_EQ(testsupport::StreamedBody(w), c.body);
    } else {
      EXPECT_FALSE(w.file);
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(w.Header("Content-Type"), "application/json");
    }
  }

  {
    SCOPED_TRACE("exactly the limit is served, streamed from the file");
    const ServerResponse w = get("C:\\Images\\max.jpg");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Length"), std::to_string(kLimit));
    ASSERT_TRUE(w.file);
    EXPECT_EQ(w.file->length, kLimit);
    EXPECT_EQ(testsupport::StreamedBody(w), std::string(static_cast<size_t>(kLimit), '\0'));
  }

  // No name from any requested path reached the log or the journal.
  const std::string log = logText();
  std::string journalText;
  for (const auto& e : journal()) journalText += e + "\n";
  for (const char* name : {"Images", "IMAGES", "Secret", "p1", "escape.jpg", "hostlink", "LinkDir", "scan", "xray", "nas\\",
                           "Zone", "fifo", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(log.find(name), std::string::npos) << log;
    EXPECT_EQ(journalText.find(name), std::string::npos) << journalText;
  }
  EXPECT_NE(log.find("[WARN] patient-photo denied (symlink escape): drive depth=2\n"), std::string::npos) << log;
}

TEST_F(PatientPhoto, RootNotProvisioned) {
  PhotoDrives drives;
  writeFile(drives.c / "Images" / "p1.jpg", "p1");
  for (const char* imagesRoot : {"", "   ", "Images", "C:", "C:\\", "C:\\Images\\..\\Images"}) {
    SCOPED_TRACE(imagesRoot);
    setRoot(imagesRoot);
    for (const char* path : {"C:\\Images\\p1.jpg", "C:\\Images\\..\\x.jpg", "relative.tiff"}) {
      SCOPED_TRACE(path);
      const size_t before = journal().size();
      const ServerResponse w = get(path);
      EXPECT_EQ(w.status, 409);
      EXPECT_EQ(w.body, errorJSON("Images root not provisioned"));
      const auto all = journal();
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back(), "WARN patient-photo denied: images root not provisioned");
    }
  }
  // A missing filePath is refused before the root is looked at.
  setRoot("");
  EXPECT_EQ(get(std::nullopt).status, 400);
}

TEST_F(PatientPhoto, ShareRoot) {
  PhotoDrives drives;
  writeFile(drives.share / "Photos" / "p1.png", "share png");
  writeFile(drives.c / "Photos" / "p1.png", "drive png");
  setRoot("\\\\nas\\xray\\Photos");
  ServerResponse w = get("\\\\NAS\\XRay\\photos\\p1.png");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(testsupport::StreamedBody(w), "share png");
  w = get("C:\\Photos\\p1.png");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(journal().back(), "WARN patient-photo denied (path is outside the images root): drive depth=2");
  w = get("\\\\nas\\other\\Photos\\p1.png");
  EXPECT_EQ(w.status, 403);
}

TEST_F(PatientPhoto, RootIsReadForEachRequest) {
  PhotoDrives drives;
  writeFile(drives.c / "A" / "p.jpg", "a");
  writeFile(drives.c / "B" / "p.jpg", "b");
  setRoot("C:\\A");
  EXPECT_EQ(get("C:\\A\\p.jpg").status, 200);
  EXPECT_EQ(get("C:\\B\\p.jpg").status, 403);
  ServerRequest r = ServerRequest::WithBody("POST", "/mgmt/config", R"({"imagesRoot":"C:\\B"})");
  r.headers.emplace_back("Authorization", "Bearer " + kToken);
  ServerResponse w;
  server->Dispatch(r, w);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(get("C:\\B\\p.jpg").status, 200);
  EXPECT_EQ(get("C:\\A\\p.jpg").status, 403);
}

// The file-system layer: the mapping back from real host paths.
TEST(PhotoFS, ResolvesThroughLinksIntoWindowsPaths) {
  PhotoDrives drives;
  writeFile(drives.c / "Images" / "Sub" / "Real.JPG", "x");
  fs::create_symlink(drives.c / "Images" / "Sub", drives.d / "jump");
  fs::create_symlink(drives.dir.path(), drives.c / "up");
  const struct {
    std::string path;
    std::optional<std::string> want;  // nullopt: resolution fails
  } cases[] = {
      {"C:\\Images\\Sub\\Real.JPG", "C:\\Images\\Sub\\Real.JPG"},
      {"c:/images/sub/real.jpg", "C:\\Images\\Sub\\Real.JPG"},  // the letter case the disk has
      {"D:\\jump\\real.jpg", "C:\\Images\\Sub\\Real.JPG"},
      {"C:\\Images", "C:\\Images"},
      {"C:\\up\\c\\Images", "C:\\Images"},  // out of the drive and back into it
      {"C:\\up", ""},                       // real, but on no mapped drive
      {"C:\\Images\\missing.jpg", std::nullopt},
      {"E:\\Images", std::nullopt},  // no such drive
      {"C:\\Images\\..\\Images", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = resolveWindowsPath(c.path);
    if (!c.want) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(PhotoFS, OpenRefusesALinkSwappedInAfterTheCheck) {
  PhotoDrives drives;
  writeFile(drives.c / "Images" / "Sub" / "p.jpg", "checked");
  writeFile(drives.c / "Secret" / "p.jpg", "secret");
  auto real = resolveWindowsPath("C:\\Images\\Sub\\p.jpg");
  ASSERT_TRUE(real);
  auto opened = openResolvedPhoto(*real);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->size, 7);

  // The file becomes a link to a secret; then the folder on the way does.
  fs::remove(drives.c / "Images" / "Sub" / "p.jpg");
  fs::create_symlink(drives.c / "Secret" / "p.jpg", drives.c / "Images" / "Sub" / "p.jpg");
  EXPECT_FALSE(openResolvedPhoto(*real));
  auto entry = statResolvedPath(*real);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->regular) << "a link is not a plain file";

  fs::remove_all(drives.c / "Images" / "Sub");
  fs::create_symlink(drives.c / "Secret", drives.c / "Images" / "Sub");
  EXPECT_FALSE(openResolvedPhoto(*real));

  // A second name given to the file after the check is seen on the open handle.
  fs::remove(drives.c / "Images" / "Sub");
  writeFile(drives.c / "Images" / "Sub" / "p.jpg", "checked");
  ASSERT_TRUE(openResolvedPhoto(*real));
  fs::create_hard_link(drives.c / "Images" / "Sub" / "p.jpg", drives.c / "Secret" / "again.jpg");
  EXPECT_FALSE(openResolvedPhoto(*real));
}

TEST(PhotoFS, NoDrivesMappedReachesNothing) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv none("WINSIM_DRIVES", "");
  EXPECT_FALSE(resolveWindowsPath("C:\\Windows\\win.ini"));
  EXPECT_FALSE(registeredContentType(".bmp")) << "no registry on this host";
}

}  // namespace
}  // namespace connector
