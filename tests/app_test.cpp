// The App object as the page sees it: its bound methods, and its window opened for real.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "tests/support/xdisplay.h"

namespace {

using connector::Json;

constexpr char kRoot[] = "C:\\ProgramData\\ElvoDental Connect";

const shell::Method* findMethod(const shell::WindowOptions& options, const std::string& name) {
  for (const auto& m : options.methods) {
    if (m.name == name) return &m.call;
  }
  return nullptr;
}

TEST(App, BoundMethodsAsThePageCallsThem) {
  App app(kRoot);
  const shell::WindowOptions options = AppWindowOptions(app);

  std::vector<std::string> names;
  for (const auto& m : options.methods) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  // startup is the shell's hook, never a page method.
  EXPECT_EQ(names, (std::vector<std::string>{"GetInstallRoot", "IsWindows"}));

  const struct {
    const char* method;
    const char* args;
    Json result;
  } cases[] = {
      {"GetInstallRoot", "[]", Json(kRoot)},
      // the same string for the life of the window
      {"GetInstallRoot", "[]", Json(kRoot)},
      {"IsWindows", "[]", Json(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const shell::Method* m = findMethod(options, c.method);
    ASSERT_NE(m, nullptr);
    auto result = (*m)(Json::parse(c.args));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.result);
  }

  auto extra = (*findMethod(options, "IsWindows"))(Json::parse(R"(["x"])"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "IsWindows: expected 0 arguments, received 1");
  EXPECT_EQ(app.GetInstallRoot(), kRoot);
  EXPECT_TRUE(app.IsWindows());
}

TEST(App, WindowShowsTheEmbeddedPage) {
#if !ELVO_WINDOW_SHELL
  GTEST_SKIP() << "this build has no window shell";
#endif
  const testsupport::VirtualDisplay& display = testsupport::SharedDisplay();
  ASSERT_TRUE(display.ok()) << display.error();
  App app(kRoot);
  shell::WindowOptions options = AppWindowOptions(app);
  ASSERT_TRUE(options.onStartup);

  // Once the page has painted (dark text on the white window), keep its picture, read what X
  // knows of the window, and close it the way the page's quit does.
  const std::string shot = std::string(ELVO_BINARY_DIR) + "/screenshots/app.png";
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path());
  std::filesystem::remove(shot);
  bool painted = false;
  std::string geometry;
  std::string sizeHints;
  std::thread watcher;
  auto appStartup = options.onStartup;
  options.onStartup = [&](shell::Context* ctx) {
    appStartup(ctx);
    watcher = std::thread([&, ctx] {
      for (int i = 0; i < 300 && !painted; ++i) {
        if (testsupport::RunProgram({"import", "-window", "ElvoDental Connect", shot}) != 0) continue;
        // Mostly white (not the black of a window not drawn yet), with some dark text on it.
        std::string levels;
        testsupport::RunProgram(
            {"convert", shot, "-colorspace", "Gray", "-format", "%[fx:mean] %[fx:minima]", "info:"}, &levels);
        double mean = 0, darkest = 1;
        painted = std::sscanf(levels.c_str(), "%lf %lf", &mean, &darkest) == 2 && mean > 0.8 && darkest < 0.5;
      }
      testsupport::RunProgram({"xwininfo", "-name", "ElvoDental Connect"}, &geometry);
      testsupport::RunProgram({"xprop", "-name", "ElvoDental Connect", "WM_NORMAL_HINTS"}, &sizeHints);
      shell::Quit(ctx);
    });
  };
  auto status = shell::Run(options);
  if (watcher.joinable()) watcher.join();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(painted) << "the page never showed; last picture: " << shot;
  EXPECT_NE(geometry.find("Width: 620"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Height: 720"), std::string::npos) << geometry;
  // Not resizable: the window manager is told that the smallest and the largest size are both the
  // window's own, whatever bounds the options give.
  EXPECT_NE(sizeHints.find("minimum size: 620 by 720"), std::string::npos) << sizeHints;
  EXPECT_NE(sizeHints.find("maximum size: 620 by 720"), std::string::npos) << sizeHints;
}

}  // namespace
