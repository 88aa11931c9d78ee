#pragma once

// The page side of the shell and the message format between page and program, kept apart from
// the toolkit so they can be checked without a display.
//
// Page -> program: one JSON text per message over the script message channel kBridgeChannel:
//   {"t":"call","id":<n>,"m":"<method>","a":[...]}   call a bound method
//   {"t":"quit"}                                     close the window
//   {"t":"drag"}                                     the left button went down on a drag region
// Program -> page: a script calling the page's frozen receiver with the message as a JSON string
// literal (the receiver parses it, so no program data is ever evaluated as code):
//   {"t":"reply","id":<n>,"ok":true,"v":<value>}    / {"t":"reply","id":<n>,"ok":false,"e":"<msg>"}
//   {"t":"event","n":"<name>","p":<payload>}

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/connector/error.h"
#include "internal/connector/jsonutil.h"

namespace shell {

inline constexpr const char* kBridgeChannel = "elvoShell";

// True for names the page can use as a property without quoting.
bool IsScriptIdentifier(std::string_view name);

// The script injected at document start: defines window.backend.App with one function per method
// name, window.shell (on, off, quit) and the drag-region handling, all frozen.
//
// `transport` is the script text that connects it to the program; empty means WebKit's script
// message channel. It runs first inside the bridge's function with `w` (window) and `callFn`
// (Function.prototype.call) in scope, must define `post(text, fail)` sending one message (and
// calling fail(why) later when it learns that the message did not arrive, or throwing when it
// knows at once), and may hand every message text from the program to `receive(text)`; a
// `return` leaves the page without a bridge.
std::string BridgeScript(std::span<const std::string> methodNames, std::string_view transport = {});

// A call's answer or an event as the message text the page's receiver takes: one line of JSON.
std::string ReplyMessage(uint64_t id, const connector::Result<connector::Json>& result);
std::string EventMessage(std::string_view name, const connector::Json& payload);

// The script delivering one message text to the page's receiver.
std::string MessageScript(std::string_view message);
// Scripts delivering a call's answer or an event to the page.
std::string ReplyScript(uint64_t id, const connector::Result<connector::Json>& result);
std::string EventScript(std::string_view name, const connector::Json& payload);

// The page's index.html as the program's window serves it: marked as the window's page (a
// <meta name="elvo-window"> in its head, so that the page can tell a missing bridge from being
// opened on its own), with `title` in place of the page's own title when it is not empty, and
// `script` as the first script of the document when it is not empty (carrying `nonce`, when not
// empty, to let it past the page's content policy).
std::string WindowPage(std::string_view html, std::string_view title = {}, std::string_view script = {},
                       std::string_view nonce = {});

struct CallMessage {
  uint64_t id = 0;
  std::string method;
  connector::Json args;  // always an array
};
struct QuitMessage {};
struct DragMessage {};
using PageMessage = std::variant<CallMessage, QuitMessage, DragMessage>;

// Reads one message from the page; anything malformed is an error.
connector::Result<PageMessage> ParsePageMessage(std::string_view text);

}  // namespace shell
