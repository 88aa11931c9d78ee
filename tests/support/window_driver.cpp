/*
 * Drives and inspects a visible X11 window for UI tests through outside programs: xdotool finds
 * windows and sends focus, clicks and keys, ImageMagick's import and convert take and convert
 * screenshots, and Xlib sends the close request. A screenshot becomes a Picture, a row-major 8-bit
 * RGB buffer read from binary PPM, which the queries scan for pixels near given colours.
 * WindowDriver keeps only the window id text xdotool printed and passes it to every later command;
 * each input method focuses the window first.
 */
#include "tests/support/window_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/support/xdisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace testsupport {

// Accepts "#rrggbb" or "rrggbb"; e.g. "#ff8000" gives {255, 128, 0}, and components left unparsed
// stay 0.
RGB Hex(const char* hex) {
  unsigned r = 0, g = 0, b = 0;
  std::sscanf(hex + (hex[0] == '#' ? 1 : 0), "%02x%02x%02x", &r, &g, &b);
  return RGB{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
}

std::optional<Picture> Picture::Load(const std::string& path) {
  // A binary PPM on standard output: "P6\n<w> <h>\n255\n" and the pixels.
  std::string ppm;
  if (path.ends_with(".ppm")) {
    std::ifstream file(path, std::ios::binary);
    ppm.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } else if (RunProgram({"convert", path, "-depth", "8", "ppm:-"}, &ppm) != 0) {
    return std::nullopt;
  }
  std::istringstream in(ppm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Only P6 with 8-bit samples and a positive size is accepted.
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255) return std::nullopt;
  in.get();  // the one whitespace byte before the pixels
  // offset is where the pixels begin; for the header "P6\n2 1\n255\n" it is 11, and size is 2*1*3
  // = 6.
  const size_t offset = static_cast<size_t>(in.tellg());
  const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  // A short pixel block is rejected; bytes past the pixels are ignored.
  if (ppm.size() < offset + size) return std::nullopt;
  Picture p;
  p.width_ = w;
  p.height_ = h;
  p.rgb_.assign(ppm.begin() + static_cast<std::ptrdiff_t>(offset),
                ppm.begin() + static_cast<std::ptrdiff_t>(offset + size));
  return p;
}

RGB Picture::At(int x, int y) const {
  // Three bytes per pixel, row by row: (2, 1) in a 10-wide picture starts at (1*10+2)*3 = 36;
  // callers must stay inside the picture.
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 3;
  return RGB{rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

Rect Picture::clip(Rect r) const {
  // An empty region means the whole picture; other regions are cut to it, e.g. {-5, 0, 20, 10} on
  // 10x10 becomes {0, 0, 10, 10}.
  if (r.empty()) return Rect{0, 0, width_, height_};
  const int x0 = std::clamp(r.x, 0, width_), y0 = std::clamp(r.y, 0, height_);
  const int x1 = std::clamp(r.x + r.w, 0, width_), y1 = std::clamp(r.y + r.h, 0, height_);
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

bool Picture::matches(int x, int y, const std::vector<RGB>& colours, int tolerance) const {
  const RGB p = At(x, y);
  for (const RGB& c : colours) {
    // A pixel matches when each channel is within tolerance of one listed colour; tolerance 0
    // demands an exact match.
    if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance) {
      return true;
    }
  }
  return false;
}

int Picture::Count(const std::vector<RGB>& colours, int tolerance, Rect region) const {
  const Rect r = clip(region);
  int n = 0;
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) n += matches(x, y, colours, tolerance) ? 1 : 0;
  }
  return n;
}

Rect Picture::Bounds(const std::vector<RGB>& colours, int tolerance, Rect region) const {
  const Rect r = clip(region);
  // Starts inverted so any match shrinks it; x1 still -1 afterwards means nothing matched, and an
  // empty Rect is returned.
  int x0 = width_, y0 = height_, x1 = -1, y1 = -1;
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) {
      if (!matches(x, y, colours, tolerance)) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return Rect{};
  // The bounds are inclusive, hence +1: matches at x=3 and x=7 give width 5.
  return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Scans the whole picture row by row; a row joins a block when at least minWidth of its pixels
// match, not necessarily side by side. Consecutive such rows form one block spanning their
// leftmost to rightmost matches, and blocks under minHeight rows are dropped.
std::vector<Rect> Picture::Blocks(const std::vector<RGB>& colours, int minWidth, int minHeight, int tolerance) const {
  std::vector<Rect> out;
  int start = -1, x0 = width_, x1 = -1;
  auto close = [&](int end) {
    // end is exclusive: rows 5 to 9 closed at 10 give height 5.
    if (start >= 0 && end - start >= minHeight) out.push_back(Rect{x0, start, x1 - x0 + 1, end - start});
    start = -1;
    x0 = width_;
    x1 = -1;
  };
  for (int y = 0; y < height_; ++y) {
    int n = 0, first = -1, last = -1;
    for (int x = 0; x < width_; ++x) {
      if (!matches(x, y, colours, tolerance)) continue;
      ++n;
      if (first < 0) first = x;
      last = x;
    }
    if (n >= minWidth) {
      if (start < 0) start = y;
      x0 = std::min(x0, first);
      x1 = std::max(x1, last);
    } else {
      close(y);
    }
  }
  // Closes a block still open at the bottom edge.
  close(height_);
  return out;
}

// The same row-run grouping as the colour overload, with a caller's predicate and only inside the
// clipped region.
std::vector<Rect> Picture::Blocks(const std::function<bool(RGB)>& matches, int minWidth, int minHeight,
                                  Rect region) const {
  const Rect r = clip(region);
  std::vector<Rect> out;
  int start = -1, x0 = width_, x1 = -1;
  auto close = [&](int end) {
    if (start >= 0 && end - start >= minHeight) out.push_back(Rect{x0, start, x1 - x0 + 1, end - start});
    start = -1;
    x0 = width_;
    x1 = -1;
  };
  for (int y = r.y; y < r.y + r.h; ++y) {
    int n = 0, first = -1, last = -1;
    for (int x = r.x; x < r.x + r.w; ++x) {
      if (!matches(At(x, y))) continue;
      ++n;
      if (first < 0) first = x;
      last = x;
    }
    if (n >= minWidth) {
      if (start < 0) start = y;
      x0 = std::min(x0, first);
      x1 = std::max(x1, last);
    } else {
      close(y);
    }
  }
  // The region's bottom edge closes any block that reaches it.
  close(r.y + r.h);
  return out;
}

std::optional<WindowDriver> WindowDriver::Find(const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string out;
    // The ^ and $ anchors make the title a whole-name match, so a longer title containing it is
    // not found.
    if (RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &out) == 0) {
      std::istringstream ids(out);
      std::string id;
      // When several windows match, the first id listed is taken.
      if (ids >> id) {
        WindowDriver d;
        d.id_ = id;
        return d;
      }
    }
    // The deadline is checked after a search, so even a zero timeout searches once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<WindowDriver> WindowDriver::FindOther(const std::string& title, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string out;
    if (RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &out) == 0) {
      std::istringstream ids(out);
      for (std::string id; ids >> id;) {
        // Skips this driver's own window, so a second window with the same title is found.
        if (id == id_) continue;
        WindowDriver d;
        d.id_ = id;
        return d;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool WindowDriver::AskToClose() const {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  // id_ is the decimal window id xdotool printed, turned back into an X Window here.
  event.xclient.window = static_cast<Window>(std::stoul(id_));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // WM_PROTOCOLS with WM_DELETE_WINDOW asks the window to close itself, as a close button does,
  // rather than destroying it.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  // True means the event was sent, not that the window has closed.
  return sent != 0;
}

bool WindowDriver::Exists() const {
  // The window counts as existing while xdotool can still read its name.
  return RunProgram({"xdotool", "getwindowname", id_}) == 0;
}

std::optional<Picture> WindowDriver::Shoot(const std::string& path) const {
  if (RunProgram({"import", "-window", id_, path}) != 0) return std::nullopt;
  return Picture::Load(path);
}

std::optional<Picture> WindowDriver::WaitFor(const std::function<bool(const Picture&)>& shows, const std::string& path,
                                             std::chrono::milliseconds timeout, int looks) const {
  // Looks are taken as raw pixels, which is quick enough to catch a screen that shows for less than
  // a second; only the picture kept is written as PNG.
  const std::string raw = path + ".ppm";
  const auto keep = [&] {
    RunProgram({"convert", raw, path});
    std::remove(raw.c_str());
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int seen = 0;
  for (;;) {
    std::optional<Picture> picture;
    // A failed capture or load counts as a look that does not show, which resets the streak.
    if (RunProgram({"import", "-window", id_, "-depth", "8", "ppm:" + raw}) == 0) picture = Picture::Load(raw);
    if (picture && shows(*picture)) {
      // looks consecutive matching captures are needed: with looks=3, a miss after two matches
      // starts the count again.
      if (++seen >= looks) {
        keep();
        return picture;
      }
    } else {
      seen = 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // On timeout the latest capture is still kept as path, so the test has a picture of what was
      // on screen.
      keep();
      return std::nullopt;
    }
    // A single look polls without pause; several looks are 150 ms apart, so the screen must hold
    // for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(looks > 1 ? 150 : 0));
  }
}

// --sync waits until the window has focus, so the keys and clicks that follow reach it.
void WindowDriver::focus() const { RunProgram({"xdotool", "windowfocus", "--sync", id_}); }

void WindowDriver::Click(int x, int y) const {
  focus();
  // Coordinates are relative to the window, not the screen.
  RunProgram({"xdotool", "mousemove", "--window", id_, "--sync", std::to_string(x), std::to_string(y)});
  RunProgram({"xdotool", "click", "1"});
  // The bottom-left corner is page background on every screen.
  RunProgram({"xdotool", "mousemove", "--window", id_, "4", "700"});
}

void WindowDriver::Key(const std::string& keys) const {
  focus();
  // --clearmodifiers stops modifier keys held at the time from changing the keys sent.
  RunProgram({"xdotool", "key", "--clearmodifiers", keys});
}

void WindowDriver::Type(const std::string& text) const {
  focus();
  // Sends the text as keystrokes 40 ms apart.
  RunProgram({"xdotool", "type", "--delay", "40", text});
}

}  // namespace testsupport
