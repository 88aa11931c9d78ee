// The tunnel client: download and verification against a loopback HTTP server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/connector/cloudflared.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/sha256.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using namespace connector;

namespace {

std::string readFile(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "<unreadable>";
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // Big enough to arrive in several chunks.
    for (int i = 0; i < 200000; ++i) body += static_cast<char>('a' + (i * 7) % 26);
    digest = *Sha256Hex(body);
    auto& svr = server.server();
    svr.Get("/cloudflared.exe", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    svr.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/cloudflared.exe"); });
    svr.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
    });
    // Promises the whole body, sends half of it, then drops the connection.
    svr.Get("/broken", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= body.size() / 2) return false;
                                 sink.write(body.data() + offset, body.size() / 2);
                                 return true;
                               });
    });
    ASSERT_GT(server.Start(), 0);
    dest = dir.Join("root/bin/cloudflared.exe");
    tmp = dest + ".tmp";
  }

  std::string url(const std::string& path) { return server.BaseURL() + path; }

  testsupport::TempDir dir;
  testsupport::LoopbackServer server;
  testsupport::LogCapture log;
  std::string body, digest, dest, tmp;
};

TEST_F(Download, VerifiedFileReplacesTheExecutable) {
  const struct {
    const char* name;
    std::string path;
    bool oldExe;
    bool upperDigest;
  } cases[] = {
      {"fresh install: the bin folder is created", "/cloudflared.exe", false, false},
      {"a redirect is followed", "/redirect", false, false},
      {"an older executable is replaced", "/cloudflared.exe", true, false},
      {"an upper-case digest matches", "/cloudflared.exe", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.Join("root"));
    if (c.oldExe) {
      fs::create_directories(fs::path(dest).parent_path());
      std::ofstream(dest) << "old";
    }
    testsupport::LogCapture caseLog;
    auto st = DownloadCloudflared(url(c.path), dest, c.upperDigest ? upper(digest) : digest, caseLog.logger());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(readFile(dest), body);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(caseLog.Messages("INFO"), std::vector<std::string>{"cloudflared sha256: " + digest});
  }
}

TEST_F(Download, FailuresLeaveTheOldExecutable) {
  const struct {
    const char* name;
    std::string path;
    std::string expected;
    std::string want;  // whole message, or a prefix ending in "*"
    bool tmpLeft;
  } cases[] = {
      {"not found: nothing written", "/missing", "ignored", "cloudflared download failed with status 404", false},
      {"wrong digest", "/cloudflared.exe", std::string(64, '0'),
       "cloudflared sha256 mismatch: expected " + std::string(64, '0') + " got <digest>", true},
      {"an empty digest never matches", "/cloudflared.exe", "", "cloudflared sha256 mismatch: expected  got <digest>",
       true},
      {"the server drops the connection half-way", "/broken", "<digest>", "*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.Join("root"));
    fs::create_directories(fs::path(dest).parent_path());
    std::ofstream(dest) << "old";
    const std::string expected = c.expected == "<digest>" ? digest : c.expected;
    auto st = DownloadCloudflared(url(c.path), dest, expected, log.logger());
    ASSERT_FALSE(st);
    std::string want = c.want;
    if (auto at = want.find("<digest>"); at != std::string::npos) want.replace(at, 8, digest);
    if (want != "*") EXPECT_EQ(st.error().message(), want);
    EXPECT_FALSE(st.error().message().empty());
    EXPECT_EQ(readFile(dest), "old") << "the previous executable must stay";
    EXPECT_EQ(fs::exists(tmp), c.tmpLeft);
  }
  EXPECT_TRUE(log.Messages("INFO").empty()) << "no digest line for a rejected file";
}

TEST_F(Download, RenameIsRetriedUntilTheTargetIsReleased) {
  // On this host a non-empty folder at the destination makes the rename fail, like a locked file
  // on Windows; it goes away while the download is retrying.
  Timing t = timing();
  t.renameRetryUnit = std::chrono::milliseconds(40);
  ScopedTiming scoped(t);
  fs::create_directories(dest + "/busy");
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::remove_all(dest);
  });
  auto st = DownloadCloudflared(url("/cloudflared.exe"), dest, digest, log.logger());
  release.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(dest), body);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(Download, RenameGivesUpAfterFiveAttempts) {
  Timing t = timing();
  t.renameRetryUnit = std::chrono::milliseconds(20);
  ScopedTiming scoped(t);
  fs::create_directories(dest + "/busy");
  const auto start = std::chrono::steady_clock::now();
  auto st = DownloadCloudflared(url("/cloudflared.exe"), dest, digest, log.logger());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + tmp + " " + dest + ": is a directory");
  // Waits of 1+2+3+4+5 units: five attempts, the last wait after the fifth failure too.
  EXPECT_GE(took, 15 * t.renameRetryUnit);
  EXPECT_TRUE(fs::is_directory(dest + "/busy"));
  EXPECT_EQ(readFile(tmp), body) << "the verified download stays for the next attempt";
}

}  // namespace
