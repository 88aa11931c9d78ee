// The Microsoft Edge installer the setup window offers to install: whatever is downloaded is run
// only with Microsoft's valid signature. An unsigned file and one signed by a stranger's
// certificate that calls itself "Microsoft Corporation" are refused before Windows Installer ever
// sees them, and removed.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/connector/edge_install.h"
#include "internal/connector/self_exe.h"
#include "internal/connector/win_text.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const std::string& file) {
  std::ifstream in(fs::path(WideFromUTF8(file)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EdgeInstallWindows, OnlyMicrosoftsSignatureIsRunAndAnythingElseIsRemoved) {
  auto self = OwnExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  const std::string unsignedProgram = bytesOf(*self);
  const std::string strangerSigned = bytesOf(SIGNED_BY_STRANGER_EXE);
  ASSERT_FALSE(unsignedProgram.empty());
  ASSERT_FALSE(strangerSigned.empty()) << "the stranger-signed program was not built";

  httplib::Server server;
  server.Get("/unsigned.msi", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(unsignedProgram, "application/octet-stream");
  });
  server.Get("/stranger.msi", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(strangerSigned, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const std::string notValid = "the installer's signature is not valid: ";
  const std::string notMicrosoft = "the installer is not signed by Microsoft";
  const struct {
    const char* name;
    std::string path;
    std::string wantPrefix;  // "": either refusal of the signature
  } cases[] = {
      {"an unsigned program", "/unsigned.msi", notValid},
      // Its own root is trusted nowhere; were it trusted, its name is not Microsoft's root's.
      {"signed by a stranger calling itself Microsoft", "/stranger.msi", ""},
      {"nothing at the address", "/missing.msi", "download the installer: status 404"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Join("MicrosoftEdgeEnterpriseX64.msi");
    const Status st = InstallEdgeForComputer(base + c.path, file);
    ASSERT_FALSE(st);
    const std::string message = st.error().message();
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(message.starts_with(notValid) || message.starts_with(notMicrosoft)) << message;
    } else {
      EXPECT_TRUE(message.starts_with(c.wantPrefix)) << message;
    }
    EXPECT_FALSE(fs::exists(fs::path(WideFromUTF8(file)))) << "the refused installer was left behind";
  }
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace connector
