#pragma once

// The desktop window shell: one native window with one embedded web view showing the front end
// from memory, and a bridge that lets the page call bound C++ methods and receive events.
// No toolkit types appear here, so callers (and the Windows build later) see only this API.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/error.h"
#include "internal/connector/jsonutil.h"

namespace shell {

// Opaque handle to a running window, handed to the start-up hook. It stays valid until `Run`
// returns; `Run` waits for every bound call still running before it returns, so the bound
// methods may use it for their whole life. (It is the window's dispatcher, dispatcher.h.)
class Context;

// One file of the page: its path relative to the asset root ("index.html", "assets/app.js")
// and its bytes. The bytes must outlive `Run`.
struct Asset {
  std::string_view path;
  std::string_view data;
};

// The front-end tree embedded into the executable at build time.
std::span<const Asset> EmbeddedAssets();

// The file of the table with that relative path, or nullptr.
const Asset* FindAsset(std::span<const Asset> assets, std::string_view path);

// The content type served for a file name, by its extension ("application/octet-stream" when
// unknown).
std::string_view ContentTypeFor(std::string_view path);

// A method the page reaches as window.backend.App.<name>(...). It receives the call's arguments as
// a JSON array and returns the result as JSON; null means "no value" (the promise resolves with
// undefined) and an error rejects the promise with the error's message. It runs on a worker
// thread of its own, so it may block and calls may overlap.
using Method = std::function<connector::Result<connector::Json>(const connector::Json& args)>;

struct BoundMethod {
  std::string name;  // a JavaScript identifier
  Method call;
};

// Red, green, blue and alpha, each 0..255. The web view knows only transparent or opaque: an
// alpha of 0 is transparent, anything above counts as opaque.
struct Color {
  uint8_t r = 255;
  uint8_t g = 255;
  uint8_t b = 255;
  uint8_t a = 255;
};

enum class Theme { System, Light, Dark };

// The question asked before the user's close takes effect: a title, a sentence and the two
// answers. Keeping the window is the default answer.
struct ClosePrompt {
  std::string title;
  std::string message;
  std::string keepLabel;
  std::string closeLabel;
};

struct WindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  int minWidth = 0;  // 0: no limit
  int minHeight = 0;
  int maxWidth = 0;
  int maxHeight = 0;
  bool resizable = true;  // whether the user may resize the window
  bool frameless = false;
  Color background;  // for the window and the web view
  Theme theme = Theme::System;

  // The page's files; index.html is served at the root path.
  std::span<const Asset> assets;

  // Called once on the window's thread, before the page is loaded (so before the page can reach
  // any bound method).
  std::function<void(Context*)> onStartup;

  // Reached from the page under window.backend.App.
  std::vector<BoundMethod> methods;

  // Asked on the window's thread when the user closes the window (not when the page or the program
  // quits it): a prompt asks the user first, none closes at once. The GTK window asks with these
  // texts. A browser lets a page ask only in its own words, so in the browser window the page asks
  // (its beforeunload) and this is not consulted.
  std::function<std::optional<ClosePrompt>()> closePrompt;

  // Called once on the window's thread when the window has gone, before Run waits for the bound
  // calls still running.
  std::function<void()> onClosed;

  // Copies the page's console messages to standard output (for debugging and tests).
  bool consoleToStdout = false;

  // Where the browser window finds no browser: the address of Microsoft's signed enterprise
  // installer of Microsoft Edge, which it offers to install (Windows). Empty: nothing is offered.
  std::string browserInstallerURL;
};

// Opens the window and runs it until it closes (by the user or by the page's quit). Returns an
// error when the window or the web view cannot be created, or when the web view's process ends
// unexpectedly while the window runs. Call it from one thread only; that thread becomes the
// window's thread for the duration.
[[nodiscard]] connector::Status Run(const WindowOptions& options);

// Sends one named event with a JSON payload to the page's subscribers. Callable from any thread;
// events reach the page in the order they were emitted. Does nothing once the window is closing.
void EmitEvent(Context* ctx, const std::string& name, const connector::Json& payload);

// Hands a URL (such as a mailto: link) to the desktop's default handler. Callable from any thread.
// Failures (no handler registered) are ignored.
void OpenURL(Context* ctx, const std::string& url);

// Closes the window, as the page's quit does. Callable from any thread.
void Quit(Context* ctx);

}  // namespace shell
