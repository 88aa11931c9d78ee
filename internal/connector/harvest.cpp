#include "internal/connector/harvest.h"

#include <errmsg.h>
#include <mysql.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/connector/fileutil.h"
#include "internal/connector/net_dial.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"

namespace connector {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPreferenceQuery =
    "SELECT PrefName, ValueString FROM preference WHERE PrefName IN ('RegistrationKey', 'PracticeTitle')";
constexpr const char* kProgramQuery =
    "SELECT Enabled FROM program WHERE ProgName IN ('FHIR', 'OpenDentalApi', 'Open Dental API') ORDER BY Enabled "
    "DESC LIMIT 1";
constexpr const char* kProgramUpdate =
    "UPDATE program SET Enabled = 1 WHERE ProgName IN ('FHIR', 'OpenDentalApi', 'Open Dental API')";

Error deadlineExceeded() { return Error("context deadline exceeded", ErrorKind::Timeout); }

}  // namespace

// A password can only show in a message as a value: quoted, or after an equals sign. Replacing it
// anywhere else would turn a short or common password ("for", "YES", "password") into holes in
// the server's own words. A password long enough not to be a word is replaced wherever it stands.
std::string redactPassword(std::string_view text, std::string_view password) {
  if (password.empty()) return std::string(text);
  constexpr size_t kNeverAWord = 16;
  auto wordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(password); at != std::string_view::npos; at = text.find(password, at + 1)) {
    if (at < from) continue;  // overlaps the occurrence just replaced
    const size_t end = at + password.size();
    const char before = at > 0 ? text[at - 1] : '\0';
    const char after = end < text.size() ? text[end] : '\0';
    const bool quoted = (before == '\'' || before == '"' || before == '`') && after == before;
    const bool afterEquals = before == '=' && !wordChar(after);
    if (password.size() < kNeverAWord && !quoted && !afterEquals) continue;
    out.append(text.substr(from, at - from));
    out += "[REDACTED]";
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

namespace {

// ---- XML well-formedness --------------------------------------------------------------------------
// pugixml takes a bare "&", an unknown entity and any control character as they stand. A conforming
// XML reader refuses such a file as malformed, and so do we, before anything is read from it.

bool isXMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Valid UTF-8 holding only characters XML allows.
Status checkXMLChars(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = DecodeUTF8(text, i, cp);
    if (len == 0) return Fail("invalid UTF-8");
    if (!isXMLChar(cp)) return Failf("illegal character code U+{:04X}", static_cast<unsigned>(cp));
    i += len;
  }
  return Ok();
}

// Raw character data or an attribute value with its references decoded: the five predefined
// entities and numeric character references. Anything else after "&" is malformed.
Result<std::string> decodeXMLReferences(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    const size_t semi = raw.find(';', i + 1);
    if (semi == std::string_view::npos) return Fail("invalid character entity & (no semicolon)");
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    const auto bad = [&] { return Failf("invalid character entity &{};", name); };
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    } else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return bad();
      char32_t cp = 0;
      for (const char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) return bad();
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
        if (cp > 0x10FFFF) return bad();
      }
      if (!isXMLChar(cp)) return bad();
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      return bad();
    }
    i = semi + 1;
  }
  if (auto st = checkXMLChars(out); !st) return Fail(st.error());
  return out;
}

// Walks an element's attributes and everything inside it (without recursion, so that deep nesting
// cannot exhaust the stack) and stops at the first text XML does not allow.
class wellFormedWalker : public pugi::xml_tree_walker {
 public:
  bool begin(pugi::xml_node& node) override { return check(node); }
  bool for_each(pugi::xml_node& node) override { return check(node); }

  std::optional<Error> failure;

 private:
  bool check(const pugi::xml_node& node) {
    Status st = Ok();
    if (node.type() == pugi::node_pcdata) {
      auto decoded = decodeXMLReferences(node.value());
      if (!decoded) st = Fail(decoded.error());
    } else if (node.type() == pugi::node_cdata) {
      st = checkXMLChars(node.value());
    } else if (node.type() == pugi::node_element) {
      for (const pugi::xml_attribute& attr : node.attributes()) {
        auto decoded = decodeXMLReferences(attr.value());
        if (!decoded) {
          st = Fail(decoded.error());
          break;
        }
      }
    }
    if (!st) failure = st.error();
    return !failure;
  }
};

// What a reader sees up to the end of the root element; whatever follows it is never read.
Status checkWellFormed(pugi::xml_document& doc) {
  wellFormedWalker walker;
  for (pugi::xml_node node : doc.children()) {
    if (node.type() == pugi::node_element) {
      node.traverse(walker);  // the element itself (begin), then everything inside it
      break;
    }
    if (!walker.for_each(node)) break;
  }
  if (walker.failure) return Fail(*walker.failure);
  return Ok();
}

// Wakes at the deadline and shuts the connection's socket down, so that a statement blocked on a
// server that stopped answering returns at once instead of waiting out the client's per-read
// time-out. Destroyed (and joined) before the connection is closed, so it never touches a socket
// that has been closed and reused.
class deadlineGuard {
 public:
  explicit deadlineGuard(SteadyClock::time_point deadline)
      : thread_([this, deadline](std::stop_token stop) { run(stop, deadline); }) {}
  ~deadlineGuard() {
    thread_.request_stop();
    thread_.join();
  }
  deadlineGuard(const deadlineGuard&) = delete;
  deadlineGuard& operator=(const deadlineGuard&) = delete;

  void arm(std::uintptr_t socket) {
    std::lock_guard lock(mu_);
    socket_ = socket;
    armed_ = true;
    if (fired_) interruptSocket(socket_);
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void run(std::stop_token stop, SteadyClock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, deadline, [] { return false; });
    if (stop.stop_requested()) return;
    fired_ = true;
    if (armed_) interruptSocket(socket_);
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uintptr_t socket_ = 0;
  bool armed_ = false;
  bool fired_ = false;
  std::jthread thread_;  // last: stopped and joined before the members above go away
};

void initMySQLLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

struct mysqlCloser {
  void operator()(MYSQL* db) const { mysql_close(db); }
};
struct resultFreer {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using resultPtr = std::unique_ptr<MYSQL_RES, resultFreer>;

Result<unsigned> parsePort(const std::string& text) {
  unsigned value = 0;
  bool ok = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // 0 would make the client fall back to its default port: refuse it like any other bad value.
  if (!ok || value == 0 || value > 65535) return Failf("invalid port {}", QuoteGoString(text));
  return value;
}

// Go's strconv.ParseBool, the reading a boolean column gets.
std::optional<bool> parseBoolText(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// ---- the connection ---------------------------------------------------------------------------

class ehrDatabase {
 public:
  // Prepares the client; nothing is sent until the first statement.
  static Result<std::unique_ptr<ehrDatabase>> open(const mysqlConnectionSettings& settings) {
    auto port = parsePort(settings.Port);
    if (!port) return Fail(port.error());
    initMySQLLibraryOnce();
    MYSQL* raw = mysql_init(nullptr);
    if (raw == nullptr) return Fail("out of memory");
    auto db = std::unique_ptr<ehrDatabase>(new ehrDatabase(raw, settings, *port));
    // Plain TCP even for "localhost" (the client would otherwise use a local socket or pipe); no
    // LOAD DATA LOCAL, so a hostile server cannot ask for our files; no silent reconnects.
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    const my_bool off = 0;
    const unsigned localInfile = 0;
    if (mysql_optionsv(raw, MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
        mysql_optionsv(raw, MYSQL_OPT_LOCAL_INFILE, &localInfile) != 0 ||
        mysql_optionsv(raw, MYSQL_OPT_RECONNECT, &off) != 0 ||
        // A plain connection, no TLS asked for. Newer client libraries ask for TLS and a verified
        // certificate by default, which an office's database server with a self-made
        // certificate, or none, would fail.
        mysql_optionsv(raw, MYSQL_OPT_SSL_ENFORCE, &off) != 0 ||
        mysql_optionsv(raw, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off) != 0 ||
        mysql_optionsv(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0) {
      return Fail(db->clientError());
    }
    return db;
  }

  // Starts the deadline that bounds connecting and every statement.
  void startDeadline(std::chrono::milliseconds budget) {
    deadline_ = SteadyClock::now() + budget;
    guard_.emplace(deadline_);
  }

  // A result set of one statement, read row by row from the server.
  Result<resultPtr> query(const char* sql) {
    if (auto st = begin(); !st) return Fail(st.error());
    if (mysql_real_query(db_.get(), sql, std::strlen(sql)) != 0) return Fail(failure());
    resultPtr res(mysql_use_result(db_.get()));
    if (!res) return Fail(failure());
    return res;
  }

  Status exec(const char* sql) {
    if (auto st = begin(); !st) return st;
    if (mysql_real_query(db_.get(), sql, std::strlen(sql)) != 0) return Fail(failure());
    return Ok();
  }

  // After mysql_fetch_row gave no row: the error that ended the rows, if any.
  std::optional<Error> rowsError() {
    if (mysql_errno(db_.get()) == 0) return std::nullopt;
    return failure();
  }

 private:
  ehrDatabase(MYSQL* db, mysqlConnectionSettings settings, unsigned port)
      : db_(db), settings_(std::move(settings)), port_(port) {}

  // Checked before every statement: nothing new starts once the deadline has passed.
  Status begin() {
    if (SteadyClock::now() >= deadline_) return Fail(deadlineExceeded());
    if (connected_) return Ok();
    // The client's time-outs are whole seconds and are fixed when the connection opens; they
    // bound connecting (where the guard has no socket yet) and every single wait after it. They
    // are rounded down so that they never outlast the deadline (1 s at least).
    //
    // The client would look the name up without any time-out and give every address it finds a
    // connect time-out of its own, so the name is looked up here under the deadline and each
    // address is handed over as a number, with its share of the time that is left (as Go's dialer
    // shares it: at least 2 s while there is that much).
    auto targets = resolveDialTargets(hostPort{settings_.Host, std::to_string(port_)}, deadline_);
    if (!targets) {
      if (targets.error().Is(ErrorKind::Timeout)) return Fail(deadlineExceeded());
      return Fail(targets.error());
    }
    std::optional<Error> first;
    for (size_t i = 0; i < targets->size(); ++i) {
      const auto now = SteadyClock::now();
      if (now >= deadline_) break;
      const auto remaining = deadline_ - now;
      auto share = remaining / static_cast<long>(targets->size() - i);
      if (share < std::chrono::seconds(2)) share = std::min<SteadyClock::duration>(std::chrono::seconds(2), remaining);
      auto wholeSeconds = [](SteadyClock::duration d) {
        return static_cast<unsigned>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      };
      const unsigned connectSeconds = wholeSeconds(share);
      const unsigned ioSeconds = wholeSeconds(remaining);
      mysql_optionsv(db_.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectSeconds);
      mysql_optionsv(db_.get(), MYSQL_OPT_READ_TIMEOUT, &ioSeconds);
      mysql_optionsv(db_.get(), MYSQL_OPT_WRITE_TIMEOUT, &ioSeconds);
      const std::string host = numericHost((*targets)[i]);
      if (host.empty()) {
        if (!first) first = Error("no usable address for " + settings_.Host);
        continue;
      }
      const char* password = settings_.Password.empty() ? "" : settings_.Password.c_str();
      if (mysql_real_connect(db_.get(), host.c_str(), settings_.User.c_str(), password, settings_.Database.c_str(),
                             port_, nullptr, 0) != nullptr) {
        connected_ = true;
        guard_->arm(static_cast<std::uintptr_t>(mysql_get_socket(db_.get())));
        return Ok();
      }
      const unsigned code = mysql_errno(db_.get());
      Error err = failure();
      // A server that answered (a refused login, an unknown database) is the answer; only an
      // address that could not be reached sends us on to the next one.
      if (code != CR_CONN_HOST_ERROR && code != CR_CONNECTION_ERROR && code != CR_SERVER_LOST &&
          code != CR_SERVER_GONE_ERROR) {
        return Fail(err);
      }
      if (!first) first = std::move(err);
    }
    return Fail(first.value_or(deadlineExceeded()));
  }

  Error clientError() const { return Error(redactPassword(mysql_error(db_.get()), settings_.Password)); }

  // A failed call: the deadline when it has passed (the client then only saw a dropped
  // connection), otherwise the client's own message.
  Error failure() const {
    if ((guard_ && guard_->fired()) || SteadyClock::now() >= deadline_) return deadlineExceeded();
    return clientError();
  }

  std::unique_ptr<MYSQL, mysqlCloser> db_;
  mysqlConnectionSettings settings_;
  unsigned port_ = 0;
  bool connected_ = false;
  SteadyClock::time_point deadline_{};
  std::optional<deadlineGuard> guard_;  // after db_: stopped before the connection closes
};

Status ensureFHIRProgramEnabled(ehrDatabase& db) {
  std::optional<bool> enabled;
  {
    auto res = db.query(kProgramQuery);
    if (!res) return Fail(res.error());
    MYSQL_ROW row = mysql_fetch_row(res->get());
    if (row == nullptr) {
      if (auto err = db.rowsError()) return Fail(*err);
      return Fail("sql: no rows in result set");
    }
    if (row[0] != nullptr) {
      const unsigned long* lengths = mysql_fetch_lengths(res->get());
      const std::string_view text(row[0], lengths[0]);
      enabled = parseBoolText(text);
      if (!enabled) {
        return Failf("sql: Scan error on column index 0, name \"Enabled\": sql/driver: couldn't convert {} into type bool",
                     QuoteGoString(text));
      }
    }
    // Read to the end so that the connection is free for the update.
    while (mysql_fetch_row(res->get()) != nullptr) {
    }
    if (auto err = db.rowsError()) return Fail(*err);
  }
  if (enabled.value_or(false)) return Ok();
  return db.exec(kProgramUpdate);
}

// ---- parsing ----------------------------------------------------------------------------------

Result<openDentalWebConfig> parseOpenDentalWebConfig(std::string_view bytes) {
  pugi::xml_document doc;
  // References are decoded by us (decodeXMLReferences), strictly.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default & ~pugi::parse_escapes);
  if (!parsed) {
    return Fail(Wrap("parse EHR web config",
                     Error(fmt::format("{} at offset {}", parsed.description(), static_cast<long long>(parsed.offset)))));
  }
  if (auto st = checkWellFormed(doc); !st) return Fail(Wrap("parse EHR web config", st.error()));
  // The character data of an element itself (text and CDATA), not of elements inside it.
  const auto directText = [](const pugi::xml_node& node) {
    std::string text;
    for (const pugi::xml_node& part : node.children()) {
      if (part.type() == pugi::node_pcdata) text += decodeXMLReferences(part.value()).value_or("");
      if (part.type() == pugi::node_cdata) text += part.value();
    }
    return text;
  };
  openDentalWebConfig cfg;
  for (const pugi::xml_node& child : doc.document_element().children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (name == "DatabaseType") cfg.DatabaseType = directText(child);
    if (name == "DatabaseConnection") cfg.DatabaseConnection = directText(child);
  }
  const std::string type = TrimSpace(cfg.DatabaseType);
  if (!EqualFoldASCII(type, "MySQL")) {
    return Failf("EHR config database type {} is not supported", QuoteGoString(type));
  }
  if (TrimSpace(cfg.DatabaseConnection).empty()) return Fail("EHR config is missing DatabaseConnection");
  return cfg;
}

std::map<std::string, std::string> parseConnectionProperties(std::string_view text) {
  std::map<std::string, std::string> props;
  for (const std::string& rawItem : Split(text, ';')) {
    const std::string item = TrimSpace(rawItem);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    props[ToLowerUnicode(TrimSpace(item.substr(0, eq)))] = TrimSpace(item.substr(eq + 1));
  }
  return props;
}

std::string firstProperty(const std::map<std::string, std::string>& props, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = props.find(ToLowerUnicode(key));
    if (it == props.end()) continue;
    std::string value = TrimSpace(it->second);
    if (!value.empty()) return value;
  }
  return {};
}

Result<mysqlConnectionSettings> mysqlDSNFromConnectionString(std::string_view connection) {
  const auto props = parseConnectionProperties(connection);
  mysqlConnectionSettings s;
  s.Host = firstProperty(props, {"server", "datasource", "data source", "host"});
  s.Port = firstProperty(props, {"port"});
  s.User = firstProperty(props, {"user id", "uid", "user", "userid"});
  s.Password = firstProperty(props, {"password", "pwd"});
  s.Database = firstProperty(props, {"database", "initial catalog"});
  if (s.Host.empty() || s.User.empty() || s.Database.empty()) {
    return Fail("EHR DatabaseConnection is missing host, user, or database");
  }
  if (s.Port.empty()) s.Port = "3306";
  return s;
}

// ---- the harvest ------------------------------------------------------------------------------

Result<OpenDentalMetadata> HarvestOpenDentalMetadata(Logger* logger, const PreflightReport& report) {
  const std::string configPath =
      !report.APIServiceConfigPath.empty() ? report.APIServiceConfigPath : report.ConfigSourcePath;
  if (configPath.empty()) return Fail("EHR web config file was not found");

  auto bytes = ReadFile(configPath);
  if (!bytes) return Fail(Wrap("read EHR config", bytes.error()));
  auto cfg = parseOpenDentalWebConfig(*bytes);
  if (!cfg) return Fail(cfg.error());
  auto settings = mysqlDSNFromConnectionString(cfg->DatabaseConnection);
  if (!settings) return Fail(settings.error());

  // One client, one connection (never older than the deadline, so never reused stale), closed on
  // every way out.
  auto db = ehrDatabase::open(*settings);
  if (!db) return Fail(Wrap("open EHR mysql connection", db.error()));
  (*db)->startDeadline(timing().harvestDeadline);

  OpenDentalMetadata metadata;
  metadata.ConfigPath = configPath;
  {
    auto res = (*db)->query(kPreferenceQuery);
    if (!res) return Fail(Wrap("query EHR preferences", res.error()));
    for (;;) {
      MYSQL_ROW row = mysql_fetch_row(res->get());
      if (row == nullptr) break;
      const unsigned long* lengths = mysql_fetch_lengths(res->get());
      if (row[0] == nullptr) {
        return Fail(Wrap("scan EHR preference row",
                         Error("sql: Scan error on column index 0, name \"PrefName\": converting NULL to string is "
                               "unsupported")));
      }
      const std::string_view name(row[0], lengths[0]);
      const std::string value = row[1] == nullptr ? std::string() : TrimSpace(std::string_view(row[1], lengths[1]));
      if (name == "PracticeTitle") metadata.PracticeTitle = value;
      if (name == "RegistrationKey") metadata.RegistrationKey = value;
    }
    if (auto err = (*db)->rowsError()) return Fail(Wrap("iterate EHR preferences", *err));
  }

  if (auto st = ensureFHIRProgramEnabled(**db); !st) {
    if (logger) logger->Warn("unable to ensure EHR FHIR program is enabled: " + st.error().message());
  } else if (logger) {
    logger->Info("confirmed EHR FHIR program is enabled");
  }
  if (logger) logger->Info("harvested EHR metadata from " + configPath);
  return metadata;
}

}  // namespace connector
