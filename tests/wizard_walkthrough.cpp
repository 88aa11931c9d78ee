// wizard_walkthrough: the demo's hands and eyes on the setup window (the window must be open on
// the display in DISPLAY).
//
//   wizard_walkthrough --drive CODE --out DIR   clicks through a complete install as a person would:
//                                               Get Started, types CODE, Enter, Enter, waits through
//                                               the install and the customer key, then Close
//   wizard_walkthrough --watch --out DIR        only looks: saves each screen a person clicks to,
//                                               until the window closes
//
// Every screen is saved as DIR/NN-<screen>.png. Exit status 0 when the walk ended as planned (the
// window closed), 1 otherwise, 2 for a usage error.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/window_driver.h"
#include "tests/support/wizard_screens.h"
#include "tests/support/xdisplay.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Picture;
using testsupport::WindowDriver;
namespace wiz = testsupport::wizard;

std::string outDir;
int shotNumber = 0;

std::string nextShot(const std::string& screen) {
  return fmt::format("{}/{:02}-{}.png", outDir, ++shotNumber, screen);
}

void say(const std::string& text) {
  fmt::print("    {}\n", text);
  std::fflush(stdout);
}

// Waits for one screen and keeps its picture; on failure says what shows instead.
std::optional<Picture> await(const WindowDriver& w, const std::string& screen,
                             bool (*shows)(const Picture&), std::chrono::seconds limit, int looks = 2) {
  say(fmt::format("waiting for the \"{}\" screen (up to {} s)", screen, limit.count()));
  const std::string path = nextShot(screen);
  auto picture = w.WaitFor(shows, path, limit, looks);
  if (!picture) {
    auto now = Picture::Load(path);
    const std::string seen = now ? wiz::Identify(*now) : "";
    say(fmt::format("the \"{}\" screen did not show; the window shows {} ({})", screen,
                    seen.empty() ? "something else" : "\"" + seen + "\"", path));
  } else {
    say(fmt::format("saw \"{}\": {}", screen, path));
  }
  return picture;
}

bool waitClosed(const WindowDriver& w, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (w.Exists()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

bool confirmedOrDone(const Picture& p) { return wiz::keyConfirmed(p) || wiz::done(p); }

int drive(const WindowDriver& w, const std::string& code) {
  auto p = await(w, "welcome", wiz::welcome, 60s);
  if (!p) return 1;
  say("clicking \"Get Started\"");
  w.Click(p->Blocks(wiz::kTeal, 300, 30).front());
  if (!await(w, "code", wiz::codeEntry, 20s)) return 1;
  say(fmt::format("typing the setup code as \"{}\" and pressing Enter", code));
  w.Type(code);
  w.Key("Return");
  if (!await(w, "code_valid", wiz::codeValid, 30s)) return 1;
  say("pressing Enter to continue");
  w.Key("Return");
  if (!await(w, "installing", wiz::installing, 30s, 1)) return 1;
  if (!await(w, "customer_key", wiz::keyWaiting, 120s)) return 1;
  say("the simulated cloud accepts the customer key after a few checks, 4 s apart");
  // The confirmation shows for 800 ms before "done"; a busy machine may look too late for it.
  auto confirmed = await(w, "customer_key_confirmed", confirmedOrDone, 60s, 1);
  if (!confirmed) return 1;
  if (!wiz::keyConfirmed(*confirmed)) {
    std::filesystem::remove(fmt::format("{}/{:02}-customer_key_confirmed.png", outDir, shotNumber));
    say("(the confirmation passed between two looks; no picture of it this time)");
  }
  p = await(w, "done", wiz::done, 20s);
  if (!p) return 1;
  say("clicking \"Close\"");
  w.Click(wiz::primaryButtons(*p).back());
  if (!waitClosed(w, 20s)) {
    say("the window did not close");
    return 1;
  }
  return 0;
}

int watch(const WindowDriver& w) {
  say("watching the window; each screen you reach is saved");
  std::string last, previousLook;
  const std::string raw = outDir + "/.look.ppm";
  while (w.Exists()) {
    if (testsupport::RunProgram({"import", "-window", w.id(), "-depth", "8", "ppm:" + raw}) == 0) {
      if (auto p = Picture::Load(raw)) {
        // A screen counts once two looks in a row agree: mid-fade, one screen can pass for another.
        const std::string screen = wiz::Identify(*p);
        const bool settled = screen == previousLook;
        previousLook = screen;
        if (settled && !screen.empty() && screen != last) {
          const std::string path = nextShot(screen);
          testsupport::RunProgram({"convert", raw, path});
          say(fmt::format("screen \"{}\": {}", screen, path));
          last = screen;
        }
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  std::filesystem::remove(raw);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: wizard_walkthrough --drive CODE --out DIR | --watch --out DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, code;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--drive" && i + 1 < argc) {
      mode = "drive";
      code = argv[++i];
    } else if (arg == "--watch") {
      mode = "watch";
    } else if (arg == "--out" && i + 1 < argc) {
      outDir = argv[++i];
    } else {
      return usage();
    }
  }
  if (mode.empty() || outDir.empty()) return usage();
  std::filesystem::create_directories(outDir);

  auto w = WindowDriver::Find("ElvoDental Connect", 60s);
  if (!w) {
    say("the setup window did not appear within 60 s");
    return 1;
  }
  return mode == "drive" ? drive(*w, code) : watch(*w);
}
