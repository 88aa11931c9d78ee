/*
 * Builds the script injected into the window's page, the JSON texts exchanged between page and
 * program, and the index.html the window serves. BridgeScript fills a JavaScript template with a
 * transport, the channel name and the bound method names. The page sends call, quit and drag
 * texts, which ParsePageMessage checks and turns into typed messages. The program answers with
 * ReplyMessage or EventMessage texts, and MessageScript wraps them in a script that hands the text
 * to the page's receiver to parse. WindowPage puts the title, the window mark and the script into
 * the page's head. None of these functions keeps state between calls.
 */
#include "internal/shell/bridge.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/connector/strings.h"

namespace shell {
namespace {

// Runs at document start, before any of the page's own scripts, so everything it relies on is
// captured here while it is still the browser's original. The objects it publishes are frozen and
// defined as read-only, non-configurable properties of window: page code cannot replace or wrap
// them. Messages leave as JSON text; answers come back as JSON text that is parsed, never
// evaluated.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  'use strict';
  var w = window;
  var callFn = Function.prototype.call;
@TRANSPORT@
  var slice = callFn.bind(Array.prototype.slice);
  var push = callFn.bind(Array.prototype.push);
  var trim = callFn.bind(String.prototype.trim);
  var getPropertyValue = callFn.bind(CSSStyleDeclaration.prototype.getPropertyValue);
  var computedStyle = w.getComputedStyle.bind(w);
  var addEventListener = w.addEventListener.bind(w);
  var preventDefault = callFn.bind(Event.prototype.preventDefault);
  var later = w.setTimeout.bind(w);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var freeze = Object.freeze;
  var create = Object.create;
  var defineProperty = Object.defineProperty;
  var PromiseCtor = Promise;
  var StringCtor = String;

  var pending = create(null);
  var listeners = create(null);
  var nextId = 1;

  // `fail` hears why a message did not reach the program, when the transport can tell.
  function send(message, fail) { post(stringify(message), fail); }

  function messageOf(err) {
    return StringCtor(err && err.message !== undefined ? err.message : err);
  }

  function invoke(method, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nextId++;
      pending[id] = { resolve: resolve, reject: reject };
      // A call the program never received can never be answered: it fails instead of waiting.
      function undelivered(why) {
        if (!pending[id]) return;
        delete pending[id];
        reject(StringCtor(why));
      }
      try {
        send({ t: 'call', id: id, m: method, a: args }, undelivered);
      } catch (err) {
        undelivered(messageOf(err));
      }
    });
  }

  var app = create(null);
  var names = @METHODS@;
  for (var i = 0; i < names.length; i++) {
    (function (name) {
      app[name] = (...args) => invoke(name, args);
    })(names[i]);
  }

  var backend = freeze({ App: freeze(app) });
  var shellApi = freeze({
    on: function (name, callback) {
      if (typeof callback !== 'function') return;
      var key = StringCtor(name);
      var list = listeners[key];
      if (!list) { list = []; listeners[key] = list; }
      push(list, callback);
    },
    off: function (name) { delete listeners[StringCtor(name)]; },
    quit: function () { send({ t: 'quit' }); }
  });

  function receive(text) {
    var message = parse(text);
    if (message.t === 'reply') {
      var entry = pending[message.id];
      if (!entry) return;
      delete pending[message.id];
      if (message.ok) entry.resolve(message.v);
      else entry.reject(message.e);
    } else if (message.t === 'event') {
      var list = listeners[message.n];
      if (!list) return;
      list = slice(list);
      for (var i = 0; i < list.length; i++) {
        try {
          list[i](message.p);
        } catch (err) {
          // One failing subscriber must not keep the event from the others; report it the way
          // an uncaught error would be.
          later(function () { throw err; });
        }
      }
    }
  }

  function readOnly(name, value, enumerable) {
    defineProperty(w, name, { value: value, writable: false, enumerable: enumerable, configurable: false });
  }
  readOnly('backend', backend, true);
  readOnly('shell', shellApi, true);
  readOnly('__elvoShellReceive', receive, false);

  // Drag regions: the custom property inherits, so the computed value at the pressed element
  // says whether it lies in a "drag" region or was exempted with "no-drag".
  addEventListener('mousedown', function (event) {
    if (event.button !== 0) return;
    var target = event.target;
    if (target && target.nodeType !== 1) target = target.parentElement;
    if (!target) return;
    // A press on an element's scroll bar scrolls; it does not move the window.
    if (target.clientWidth > 0 &&
        (event.offsetX > target.clientWidth || event.offsetY > target.clientHeight)) return;
    if (trim(getPropertyValue(computedStyle(target), '--shell-draggable')) !== 'drag') return;
    preventDefault(event);
    send({ t: 'drag' });
  }, true);
})();
)JS";

// WebKit's script message channel: messages leave through it, answers come back as scripts the
// program evaluates.
constexpr std::string_view kWebKitTransport = R"JS(  var handlers = w.webkit && w.webkit.messageHandlers;
  if (!handlers || !handlers[@CHANNEL@]) return;
  var postMessage = callFn.bind(handlers[@CHANNEL@].postMessage, handlers[@CHANNEL@]);
  // The channel takes every message or throws; there is nothing to hear afterwards.
  function post(text) { postMessage(text); })JS";

// The search resumes just past the inserted text, so a replacement that itself contains `from` is
// not expanded again. Placeholders that appear inside inserted text under another name are still
// filled by a later call.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Escapes the characters that matter in element text and quoted attributes. A title therefore
// cannot close its element early, and a nonce cannot leave its double-quoted attribute; for
// example "A & <B>" becomes "A &amp; &lt;B&gt;".
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Plain ASCII case-insensitive search starting at `from`, trying every offset. It returns npos
// when `what` is longer than the text or when `from` leaves no room for a match.
size_t findNoCase(std::string_view text, std::string_view what, size_t from = 0) {
  if (what.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + what.size() <= text.size(); ++i) {
    if (connector::EqualFoldASCII(text.substr(i, what.size()), what)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// The message travels as a JSON string literal holding the JSON text; EncodeJSON escapes <, > and
// & and replaces invalid UTF-8, so the script is valid whatever the program's strings contain.
std::string MessageScript(std::string_view message) {
  // The EncodeJSON output is a quoted JSON string, which is also a valid script string literal, so
  // the page's receiver gets the message text back unchanged. The && guard makes the script do
  // nothing in a page where the receiver was never installed.
  return fmt::format("window.__elvoShellReceive && window.__elvoShellReceive({});",
                     connector::EncodeJSON(connector::Json(std::string(message))));
}

std::string WindowPage(std::string_view html, std::string_view title, std::string_view script,
                       std::string_view nonce) {
  std::string out(html);
  if (!title.empty()) {
    const std::string titleElement = "<title>" + htmlEscape(title) + "</title>";
    // The closing tag is searched only from the opening one onward, so a stray "</title>" earlier
    // in the document is not paired with it.
    const size_t open = findNoCase(out, "<title");
    const size_t close = open == std::string::npos ? std::string::npos : findNoCase(out, "</title>", open);
    if (open != std::string::npos && close != std::string::npos) {
      // 8 is the length of "</title>", so the replaced span runs from the opening tag through the
      // closing one. In "<html><title>Old</title>", open is 6 and close is 16, so 18 characters
      // become the new element.
      out.replace(open, close + 8 - open, titleElement);
    } else {
      // Without both an opening and a closing title tag, the new title element goes at offset 0 of
      // the document.
      out.insert(0, titleElement);
    }
  }
  // Right at the start of the head, so that the mark is there and the script runs before anything
  // of the page.
  std::string head = "<meta name=\"elvo-window\" content=\"app\">";
  if (!script.empty()) {
    // Only the nonce is escaped, because it sits inside a double-quoted attribute; the script text
    // is inserted as given.
    head += nonce.empty() ? std::string("<script>") : "<script nonce=\"" + htmlEscape(nonce) + "\">";
    head += script;
    head += "</script>";
  }
  // "<head>" is tried first, then "<head " for a head with attributes. The insertion point is just
  // past that tag's '>', so "<head lang=x>" gets the mark right after "lang=x>".
  size_t at = findNoCase(out, "<head>");
  if (at == std::string::npos) at = findNoCase(out, "<head ");
  if (at != std::string::npos) {
    at = out.find('>', at);
    at = at == std::string::npos ? 0 : at + 1;
  } else if (size_t doctype = findNoCase(out, "<!doctype"); doctype != std::string::npos) {
    at = out.find('>', doctype);
    at = at == std::string::npos ? 0 : at + 1;
  } else {
    at = 0;
  }
  out.insert(std::min(at, out.size()), head);
  return out;
}

// Accepts ASCII letters, '_' and '$', and digits anywhere but first. For example, "_x9" and "$get"
// pass, while "2fa", "get-code" and "" fail; non-ASCII letters are refused.
bool IsScriptIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// The method names become a JSON array literal, which is valid script, so the template's loop
// reads them as plain strings.
std::string BridgeScript(std::span<const std::string> methodNames, std::string_view transport) {
  connector::Json names = connector::Json::array();
  for (const auto& n : methodNames) names.push_back(n);
  std::string script(kBridgeTemplate);
  // The transport is filled in first because the WebKit transport itself holds @CHANNEL@
  // placeholders that the next replacement fills. Any @CHANNEL@ or @METHODS@ in a caller's
  // transport is filled the same way.
  replaceAll(script, "@TRANSPORT@", transport.empty() ? kWebKitTransport : transport);
  replaceAll(script, "@CHANNEL@", connector::EncodeJSON(connector::Json(kBridgeChannel)));
  replaceAll(script, "@METHODS@", connector::EncodeJSON(names));
  return script;
}

// "ok" mirrors whether the result holds a value; a failure reaches the page only as its message
// text under "e". For example, id 7 with value 42 gives t "reply", id 7, ok true, v 42.
std::string ReplyMessage(uint64_t id, const connector::Result<connector::Json>& result) {
  connector::Json message = connector::Json::object();
  message["t"] = "reply";
  message["id"] = id;
  message["ok"] = result.has_value();
  if (!result) {
    message["e"] = result.error().message();
  } else if (!result->is_null()) {
    // A null result is "no value": the key stays out and the promise resolves with undefined.
    message["v"] = *result;
  }
  return connector::EncodeJSON(message);
}

// Unlike a reply, the payload is always set, so a null payload reaches listeners as null rather
// than being left out.
std::string EventMessage(std::string_view name, const connector::Json& payload) {
  connector::Json message = connector::Json::object();
  message["t"] = "event";
  message["n"] = name;
  message["p"] = payload;
  return connector::EncodeJSON(message);
}

std::string ReplyScript(uint64_t id, const connector::Result<connector::Json>& result) {
  return MessageScript(ReplyMessage(id, result));
}

std::string EventScript(std::string_view name, const connector::Json& payload) {
  return MessageScript(EventMessage(name, payload));
}

// Checks run in order: JSON syntax, then an object, then a string "t". Only a call is checked
// further; "quit" and "drag" ignore any other keys.
connector::Result<PageMessage> ParsePageMessage(std::string_view text) {
  auto parsed = connector::ParseJSON(text);
  if (!parsed) return std::unexpected(connector::Wrap("bad page message", parsed.error()));
  const connector::Json& doc = *parsed;
  if (!doc.is_object()) return connector::Fail("bad page message: not an object");
  auto type = doc.find("t");
  if (type == doc.end() || !type->is_string()) return connector::Fail("bad page message: no type");
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "quit") return QuitMessage{};
  if (t == "drag") return DragMessage{};
  if (t != "call") return connector::Failf("bad page message: unknown type {}", t);

  auto id = doc.find("id");
  auto method = doc.find("m");
  auto args = doc.find("a");
  // The page numbers its calls from 1 upward, and a non-negative JSON integer parses as unsigned,
  // so it passes. A negative, fractional or quoted id is refused here.
  if (id == doc.end() || !id->is_number_unsigned()) return connector::Fail("bad page message: no call id");
  if (method == doc.end() || !method->is_string()) return connector::Fail("bad page message: no method");
  if (args == doc.end() || !args->is_array()) return connector::Fail("bad page message: no arguments");
  // The arguments are known to be an array at this point, which keeps the rule stated on
  // CallMessage::args.
  return CallMessage{id->get<uint64_t>(), method->get<std::string>(), *args};
}

}  // namespace shell
