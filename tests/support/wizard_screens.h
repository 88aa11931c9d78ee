#pragma once

// The setup wizard's screens as a person sees them: each one recognised by colours the wizard
// paints (a button's fill, an icon circle, an information box), and where its controls are.
// Shared by the real-window test and the demo's walkthrough.

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/window_driver.h"

namespace testsupport::wizard {

using testsupport::Hex;
using testsupport::Picture;
using testsupport::Rect;
using testsupport::RGB;

inline const std::vector<RGB> kTeal = {Hex("#0f766e"), Hex("#0b5f59")};   // primary buttons (and hovered)
inline const std::vector<RGB> kCoral = {Hex("#e76f51"), Hex("#dc2626")};  // danger button (and hovered)
inline const std::vector<RGB> kOkCircle = {Hex("#d1fae5")};
inline const std::vector<RGB> kErrorCircle = {Hex("#fee2e2")};
inline const std::vector<RGB> kWarnCircle = {Hex("#fef3c7")};
inline const std::vector<RGB> kMint = {Hex("#e8f6f3")};  // badge and information boxes
inline const std::vector<RGB> kTrack = {Hex("#f3f4f6")};  // the progress bar's track
inline const std::vector<RGB> kOkBox = {Hex("#ecfdf5")};
inline const std::vector<RGB> kErrorBox = {Hex("#fef2f2")};
inline const std::vector<RGB> kBorder = {Hex("#dbe5ee")};  // card, inputs and secondary buttons
inline const std::vector<RGB> kValidBorder = {Hex("#34d399")};  // the code field once valid

// Inside the card (448 px wide, centred, below the header): the page's background glows come close
// to some of the colours below, so pixels are only counted in here.
inline const Rect kCard{88, 66, 444, 630};
inline int count(const Picture& p, const std::vector<RGB>& colours) { return p.Count(colours, 3, kCard); }

// A primary button (rows of at least 40 px of teal beside its label, 30 px high); a full-width one
// spans the card.
inline std::vector<Rect> primaryButtons(const Picture& p) { return p.Blocks(kTeal, 40, 30); }
inline bool hasFullWidthPrimary(const Picture& p) { return !p.Blocks(kTeal, 300, 30).empty(); }
inline int circles(const Picture& p) { return count(p, kOkCircle) + count(p, kErrorCircle) + count(p, kWarnCircle); }

inline bool welcome(const Picture& p) { return hasFullWidthPrimary(p) && count(p, kMint) > 400 && circles(p) < 200; }
// The code field, focused on arrival, draws its border in teal; no full-width button.
inline bool codeEntry(const Picture& p) { return !hasFullWidthPrimary(p) && !p.Blocks(kTeal, 300, 2).empty(); }
inline bool codeRefused(const Picture& p) { return count(p, kErrorBox) > 2000 && circles(p) < 200; }
// The field turns green once the code checks out, and the practice shows in a green box.
inline bool codeValid(const Picture& p) {
  return count(p, kOkBox) > 2000 && count(p, kValidBorder) > 300 && !primaryButtons(p).empty() && circles(p) < 200;
}
// The progress bar: a band 12 px high across the card's content, its fill a gradient from teal to
// green and its track grey, in whatever proportion the install has reached. The code screen with a
// valid code has no such band (its field's green border is two rows high, its button is short).
// The notice shown over it when the browser window is being closed does not change that.
inline bool barPixel(RGB c) {
  const auto near = [&](const std::vector<RGB>& colours) {
    for (const RGB& k : colours) {
      if (std::abs(c.r - k.r) <= 3 && std::abs(c.g - k.g) <= 3 && std::abs(c.b - k.b) <= 3) return true;
    }
    return false;
  };
  // Teal #0f766e to green #34d399: green well above red, blue between the two.
  const bool gradient = c.g - c.r >= 90 && c.r <= 60 && c.b >= 105 && c.b <= 160 && c.g >= 110 && c.g <= 215;
  return gradient || near(kTrack);
}
inline bool progressBar(const Picture& p) {
  // A row or two across the bar may not match (a stale row where a dialog was, on a display
  // without a window manager): runs of rows that close to each other count as one band.
  Rect band{};
  for (const Rect& run : p.Blocks(barPixel, 300, 1, kCard)) {
    if (!band.empty() && run.y - (band.y + band.h) <= 2) {
      band.h = run.y + run.h - band.y;
    } else {
      if (band.h >= 8 && band.h <= 16) return true;
      band = run;
    }
  }
  return band.h >= 8 && band.h <= 16;
}
inline bool installing(const Picture& p) {
  return progressBar(p) && !hasFullWidthPrimary(p) && count(p, kOkBox) < 500;
}
// The page's notice that setup still runs, shown when the browser window is being closed: a wide
// amber box (the unprovisioned screen's amber circle is far smaller).
inline bool closeNotice(const Picture& p) { return count(p, kWarnCircle) > 8000; }
// The browser's own question before it leaves a page that asks (Chromium's "Leave app?" box over the
// dimmed page): its default button's blue.
inline bool browserQuestion(const Picture& p) { return !p.Blocks({Hex("#0d50bb")}, 40, 20).empty(); }
inline bool keyWaiting(const Picture& p) { return count(p, kMint) > 5000 && circles(p) < 200; }
inline bool keyConfirmed(const Picture& p) {
  return count(p, kOkBox) > 5000 && count(p, kValidBorder) < 100 && count(p, kOkCircle) < 1000;
}
inline bool done(const Picture& p) { return count(p, kOkCircle) > 2000 && count(p, kMint) > 3000 && !primaryButtons(p).empty(); }
// The error screen; its Try Again stays disabled (faded) while a failed install is still being
// rolled back, and can be clicked once it shows in full teal.
inline bool errorScreen(const Picture& p) { return count(p, kErrorCircle) > 2000 && count(p, kErrorBox) > 2000; }
inline bool errorCanRetry(const Picture& p) { return errorScreen(p) && hasFullWidthPrimary(p); }
inline bool unprovisioned(const Picture& p) {
  return count(p, kWarnCircle) > 1500 && count(p, kMint) > 3000 && !primaryButtons(p).empty();
}
inline bool uninstallConfirm(const Picture& p) { return count(p, kWarnCircle) > 2000 && !p.Blocks(kCoral, 60, 30).empty(); }
inline bool uninstallDone(const Picture& p) { return count(p, kOkCircle) > 2000 && hasFullWidthPrimary(p) && count(p, kMint) < 400; }

// Where the layout puts the header's gear button and the settings menu: the header is 448 px wide,
// centred in the 620 px window under 24 px of padding; the gear is 28 px square at its right end;
// the menu is 192 px wide, 56 px from the top and 64 px from the right, its first item 36 px high.
inline constexpr int kGearX = 520, kGearY = 38;
inline const Rect kMenu{364, 56, 192, 90};
inline constexpr int kMenuUninstallX = 460, kMenuUninstallY = 79;

// The secondary button beside a primary one: its border, in the primary's row, left of it.
inline Rect secondaryLeftOf(const Picture& p, const Rect& primary) {
  return p.Bounds(kBorder, 3, Rect{90, primary.y, primary.x - 90 - 2, primary.h});
}


// The name of the screen a picture shows ("welcome", "code", "code_refused", "code_valid",
// "installing", "customer_key", "customer_key_confirmed", "done", "error", "unprovisioned",
// "uninstall_confirm", "uninstall_done"), or empty when none is recognised.
inline std::string Identify(const Picture& p) {
  // Most particular first: several screens share a box or a button.
  if (installing(p)) return "installing";
  if (errorScreen(p)) return "error";
  if (unprovisioned(p)) return "unprovisioned";
  if (uninstallConfirm(p)) return "uninstall_confirm";
  if (uninstallDone(p)) return "uninstall_done";
  if (done(p)) return "done";
  if (codeValid(p)) return "code_valid";
  if (keyConfirmed(p)) return "customer_key_confirmed";
  if (keyWaiting(p)) return "customer_key";
  if (codeRefused(p)) return "code_refused";
  if (welcome(p)) return "welcome";
  if (codeEntry(p)) return "code";
  return "";
}

}  // namespace testsupport::wizard
