#pragma once

// Drives a real desktop window the way a person does: it looks at the window's picture, moves the
// mouse, clicks and types (xdotool on the X display in DISPLAY). What is on the screen is judged
// by colours the page is known to paint (a button's fill, an icon circle's background), read from
// the window's own screenshot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RGB {
  uint8_t r = 0, g = 0, b = 0;
};
// "#0f766e"
RGB Hex(const char* hex);

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
  bool empty() const { return w <= 0 || h <= 0; }
};

// One screenshot, as pixels.
class Picture {
 public:
  // Reads an image file (through ImageMagick's convert); nullopt when it cannot be read.
  static std::optional<Picture> Load(const std::string& path);

  int width() const { return width_; }
  int height() const { return height_; }
  RGB At(int x, int y) const;
  bool operator==(const Picture& o) const = default;

  // Pixels within `tolerance` (per channel) of any of the colours, in the region (whole picture
  // when empty).
  int Count(const std::vector<RGB>& colours, int tolerance = 3, Rect region = {}) const;
  // The bounding box of those pixels in the region (empty when there are none).
  Rect Bounds(const std::vector<RGB>& colours, int tolerance = 3, Rect region = {}) const;
  // Solid blocks of those colours: runs of rows in which at least minWidth pixels match, at least
  // minHeight rows high, each with its bounding box, top to bottom.
  std::vector<Rect> Blocks(const std::vector<RGB>& colours, int minWidth, int minHeight, int tolerance = 3) const;
  // The same for pixels that `matches` accepts (a gradient, a family of colours), in the region.
  std::vector<Rect> Blocks(const std::function<bool(RGB)>& matches, int minWidth, int minHeight, Rect region = {}) const;

 private:
  Rect clip(Rect r) const;
  bool matches(int x, int y, const std::vector<RGB>& colours, int tolerance) const;

  int width_ = 0, height_ = 0;
  std::vector<uint8_t> rgb_;
};

class WindowDriver {
 public:
  // Waits for a mapped window with exactly this title.
  static std::optional<WindowDriver> Find(const std::string& title, std::chrono::milliseconds timeout);
  // Waits for a mapped window with exactly this title other than this one (a dialog of the same
  // program).
  std::optional<WindowDriver> FindOther(const std::string& title, std::chrono::milliseconds timeout) const;

  const std::string& id() const { return id_; }
  bool Exists() const;

  // The window's picture, saved at path and read back.
  std::optional<Picture> Shoot(const std::string& path) const;
  // Waits until `shows` holds for `looks` looks in a row (two let fades and slides settle; a screen
  // that passes quickly may only be seen once), saves that picture at path and returns it; nullopt
  // at the time-out (path then holds the last look).
  std::optional<Picture> WaitFor(const std::function<bool(const Picture&)>& shows, const std::string& path,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20), int looks = 2) const;

  // Mouse and keyboard, at window coordinates. After a click the pointer moves to a quiet corner of
  // the page, so that no hover colour stays behind on the next screen.
  void Click(int x, int y) const;
  void Click(const Rect& r) const { Click(r.cx(), r.cy()); }
  void Key(const std::string& keys) const;   // "Return", "ctrl+a", "BackSpace"
  void Type(const std::string& text) const;  // typed key by key
  // Asks the window to close as its title bar's close button does (the window manager's
  // WM_DELETE_WINDOW message); the program decides what happens. False when it cannot be sent.
  bool AskToClose() const;

 private:
  void focus() const;
  std::string id_;
};

}  // namespace testsupport
