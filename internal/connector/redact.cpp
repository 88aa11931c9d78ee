#include "internal/connector/redact.h"

#include <algorithm>

#include "internal/connector/strings.h"

namespace connector {
namespace {

constexpr size_t kSecretAnywhere = 8;

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isQuote(char c) { return c == '"' || c == '\''; }
bool isTokenChar(char c) {  // base64, base64url and JWT characters
  return wordChar(c) || c == '-' || c == '+' || c == '/' || c == '=' || c == '.' || c == '~';
}
// Where a bare value ends: white space, separators of settings and query strings, quotes, markup.
bool endsValue(char c) { return isSpace(c) || std::string_view(";&,\"'<>").find(c) != std::string_view::npos; }

bool startsWithPlaceholder(std::string_view t) {
  return t.starts_with(kRedacted) || t.starts_with("[REDACTED_");
}

// ---- known values -------------------------------------------------------------------------------

// A short value counts only where it is the whole value of a setting: "=" or ":" before it (a
// quote and spaces allowed between), and the value's end after it.
bool standsAsValue(std::string_view text, size_t at, size_t end) {
  size_t i = at;
  if (i > 0 && isQuote(text[i - 1])) --i;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  if (i == 0 || (text[i - 1] != '=' && text[i - 1] != ':')) return false;
  return end == text.size() || endsValue(text[end]) || text[end] == ')' || text[end] == ']' || text[end] == '}';
}

std::string replaceValue(std::string_view text, std::string_view secret) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
    if (at < from) continue;
    const size_t end = at + secret.size();
    if (secret.size() < kSecretAnywhere && !standsAsValue(text, at, end)) continue;
    out.append(text.substr(from, at - from));
    out += kRedacted;
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// The forms a value takes inside a URL (percent-encoded, either letter case, a space as "+") and
// inside a JSON string.
std::vector<std::string> encodedForms(const std::string& v) {
  std::vector<std::string> forms{v};
  for (const bool upper : {true, false}) {
    for (const bool plusForSpace : {false, true}) {
      std::string enc;
      for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (isAlpha(ch) || isDigit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
          enc += ch;
        } else if (ch == ' ' && plusForSpace) {
          enc += '+';
        } else {
          static constexpr char hexUpper[] = "0123456789ABCDEF";
          static constexpr char hexLower[] = "0123456789abcdef";
          const char* hex = upper ? hexUpper : hexLower;
          enc += '%';
          enc += hex[c >> 4];
          enc += hex[c & 15];
        }
      }
      forms.push_back(std::move(enc));
    }
  }
  // JSON writers differ in whether they escape non-ASCII characters and "/".
  for (const bool ascii : {false, true}) {
    const std::string quoted = Json(v).dump(-1, ' ', ascii, Json::error_handler_t::replace);
    std::string inner = quoted.substr(1, quoted.size() - 2);
    std::string slashes;
    for (const char c : inner) slashes += c == '/' ? std::string("\\/") : std::string(1, c);
    forms.push_back(std::move(inner));
    forms.push_back(std::move(slashes));
  }
  return forms;
}

// ---- the shapes of secrets ----------------------------------------------------------------------
// Each pass scans the text once, left to right, and replaces the spans it finds. They are written
// by hand rather than as regular expressions: the standard library's matcher recurses once per
// character, and a long log line could then exhaust a handler thread's stack.

struct span {
  size_t from = 0;
  size_t to = 0;  // exclusive
};

void sortSpans(std::vector<span>& spans) {
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.from < b.from; });
}

std::string replaceSpans(std::string_view text, const std::vector<span>& spans) {
  std::string out;
  size_t at = 0;
  for (const span& sp : spans) {
    if (sp.from < at || sp.to <= sp.from) continue;
    out.append(text.substr(at, sp.from - at));
    out += kRedacted;
    at = sp.to;
  }
  out.append(text.substr(at));
  return out;
}

size_t findFold(std::string_view text, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (EqualFoldASCII(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// The end of a value that starts at i: a quoted one runs to its closing quote (a JSON string's
// escapes skipped), a bare one to the first character that ends values. from is where the value's
// text starts (after an opening quote).
span valueAt(std::string_view t, size_t i) {
  if (i < t.size() && isQuote(t[i])) {
    const char q = t[i];
    size_t end = i + 1;
    while (end < t.size() && t[end] != q) end += (q == '"' && t[end] == '\\') ? 2 : 1;
    return {i + 1, std::min(end, t.size())};
  }
  size_t end = i;
  while (end < t.size() && !endsValue(t[end])) ++end;
  return {i, end};
}

// Credentials before the "@" of a URL: "scheme://user:password@host", and the same without a
// scheme ("user:password@host:port", as proxy settings are often written).
std::vector<span> urlCredentials(std::string_view t) {
  std::vector<span> out;
  for (size_t at = t.find('@'); at != std::string_view::npos; at = t.find('@', at + 1)) {
    if (at + 1 >= t.size() || !(wordChar(t[at + 1]) || t[at + 1] == '[')) continue;
    size_t from = at;
    while (from > 0 && t[from - 1] != '/' && t[from - 1] != '@' && !endsValue(t[from - 1]) && t[from - 1] != '=') --from;
    if (from == at) continue;
    const bool afterScheme = from >= 3 && t.substr(from - 3, 3) == "://" && from > 3 && isAlpha(t[from - 4]);
    if (!afterScheme) {
      if (from > 0 && t[from - 1] == '/') continue;  // part of a path
      const std::string_view run = t.substr(from, at - from);
      const size_t colon = run.find(':');
      if (colon == std::string_view::npos || colon == 0 || colon + 1 == run.size()) continue;
      if (EqualFoldASCII(run.substr(0, colon), "mailto")) continue;
    }
    if (startsWithPlaceholder(t.substr(from))) continue;
    out.push_back({from, at});
  }
  return out;
}

// cloudflared's "--token <token>", "--token=<token>" and "--token "<token>"".
std::vector<span> tokenArguments(std::string_view t) {
  std::vector<span> out;
  for (size_t at = findFold(t, "--token", 0); at != std::string_view::npos; at = findFold(t, "--token", at + 7)) {
    size_t i = at + 7;
    if (i < t.size() && !isSpace(t[i]) && t[i] != '=') continue;  // "--token-file" and the like
    while (i < t.size() && (isSpace(t[i]) || t[i] == '=')) ++i;
    if (i < t.size() && isQuote(t[i])) {
      const span v = valueAt(t, i);
      if (v.to > v.from) out.push_back(v);
      continue;
    }
    size_t end = i;
    while (end < t.size() && !isSpace(t[end]) && !isQuote(t[end])) ++end;
    if (end > i && !startsWithPlaceholder(t.substr(i))) out.push_back({i, end});
  }
  return out;
}

// The value of a JSON member or a "name=value" / "name: value" setting whose name ends in one of
// the words secrets are called by.
std::vector<span> namedValues(std::string_view t) {
  static constexpr std::string_view words[] = {
      "token",       "password",     "passwd",  "pwd",     "secret",  "customerkey",
      "customer-key", "customer_key", "apikey", "api-key", "api_key", "accesskey",
      "access-key",  "access_key",   "privatekey", "private-key", "private_key"};
  std::vector<span> out;
  const std::string lower = ToLowerASCII(t);
  for (std::string_view word : words) {
    for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      const size_t nameEnd = at + word.size();
      if (nameEnd < t.size() && wordChar(t[nameEnd])) continue;  // the name goes on ("tokens")
      size_t nameStart = at;
      while (nameStart > 0 && (isAlpha(t[nameStart - 1]) || t[nameStart - 1] == '_' || t[nameStart - 1] == '-')) --nameStart;
      if (nameStart > 0 && wordChar(t[nameStart - 1])) continue;
      const bool quoted = nameStart > 0 && isQuote(t[nameStart - 1]) && nameEnd < t.size() && t[nameEnd] == t[nameStart - 1];
      size_t i = quoted ? nameEnd + 1 : nameEnd;
      while (i < t.size() && isSpace(t[i])) ++i;
      if (i >= t.size() || (t[i] != ':' && (quoted || t[i] != '='))) continue;
      ++i;
      while (i < t.size() && isSpace(t[i])) ++i;
      if (i >= t.size()) continue;
      if (isQuote(t[i])) {
        out.push_back(valueAt(t, i));
        continue;
      }
      if (quoted && t[i] != '[') {
        // A JSON number or literal is not a secret's value; anything else after a quoted name is.
        if (isDigit(t[i]) || t[i] == '-' || t.substr(i).starts_with("true") || t.substr(i).starts_with("false") ||
            t.substr(i).starts_with("null") || t[i] == '{') {
          continue;
        }
      }
      if (startsWithPlaceholder(t.substr(i))) continue;
      const span v = valueAt(t, i);
      if (v.to > v.from) out.push_back(v);
    }
  }
  sortSpans(out);
  return out;
}

// Whether a word after an authorization scheme looks like credentials rather than prose: long
// enough, and not only lower-case letters ("basic information").
bool looksLikeCredentials(std::string_view v) {
  if (v.size() < 8) return false;
  return std::any_of(v.begin(), v.end(), [](char c) { return !(c >= 'a' && c <= 'z'); });
}

// The credentials after an HTTP authorization scheme ("Bearer <token>"), in any letter case.
std::vector<span> authorizationValues(std::string_view t) {
  static constexpr std::string_view schemes[] = {"Bearer", "Basic", "Negotiate", "NTLM", "Digest"};
  std::vector<span> out;
  for (std::string_view scheme : schemes) {
    for (size_t at = findFold(t, scheme, 0); at != std::string_view::npos; at = findFold(t, scheme, at + 1)) {
      if (at > 0 && wordChar(t[at - 1])) continue;
      size_t i = at + scheme.size();
      if (i >= t.size() || !isSpace(t[i])) continue;
      while (i < t.size() && isSpace(t[i])) ++i;
      size_t end = i;
      while (end < t.size() && isTokenChar(t[end])) ++end;
      if (looksLikeCredentials(t.substr(i, end - i))) out.push_back({i, end});
    }
  }
  sortSpans(out);
  return out;
}

// JWT-shaped tokens, base64 of a JSON object ("eyJ..."): tunnel tokens have this form. They may
// follow any separator (a "/" of a path or a base64 alphabet among them), but not a letter or digit,
// which would make them the tail of another word.
std::vector<span> jwtShapes(std::string_view t) {
  std::vector<span> out;
  for (size_t at = t.find("eyJ"); at != std::string_view::npos; at = t.find("eyJ", at + 1)) {
    if (at > 0 && wordChar(t[at - 1])) continue;
    size_t end = at + 3;
    while (end < t.size() && isTokenChar(t[end])) ++end;
    if (end - at >= 19) {
      out.push_back({at, end});
      at = end - 1;
    }
  }
  return out;
}

// Setup codes as the cloud issues them: "ELVO-" with groups of 4 and 8 letters or digits.
std::vector<span> setupCodes(std::string_view t) {
  std::vector<span> out;
  for (size_t at = findFold(t, "ELVO-", 0); at != std::string_view::npos; at = findFold(t, "ELVO-", at + 1)) {
    if (at > 0 && wordChar(t[at - 1])) continue;
    size_t i = at + 5;
    size_t first = 0;
    while (i < t.size() && (isAlpha(t[i]) || isDigit(t[i]))) ++i, ++first;
    if (first != 4 || i >= t.size() || t[i] != '-') continue;
    ++i;
    size_t second = 0;
    while (i < t.size() && (isAlpha(t[i]) || isDigit(t[i]))) ++i, ++second;
    if (second != 8 || (i < t.size() && wordChar(t[i]))) continue;
    out.push_back({at, i});
  }
  return out;
}

}  // namespace

void Redactor::AddSecret(std::string_view value) {
  const std::string v = TrimSpace(value);
  if (v.empty() || v == kRedacted) return;
  for (std::string& form : encodedForms(v)) {
    if (std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end()) secrets_.push_back(std::move(form));
  }
  // Longer values first, so that a secret containing another is taken out whole.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::Apply(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) out = replaceValue(out, secret);
  for (auto pass : {urlCredentials, tokenArguments, namedValues, authorizationValues, jwtShapes, setupCodes}) {
    out = replaceSpans(out, pass(out));
  }
  return out;
}

void Redactor::ApplyTo(Json& value) const {
  if (value.is_string()) {
    value = Apply(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& member : value) ApplyTo(member);
  }
}

std::string OutsideExcerpt(std::string_view text, size_t maxBytes) {
  // Cut first (with room for what redaction keeps), so that a huge body costs no more than a
  // short one; then redact, then cut to the final size.
  std::string_view head = text.substr(0, std::min(text.size(), maxBytes * 4));
  std::string out = Redactor().Apply(head);
  if (out.size() <= maxBytes && head.size() == text.size()) return out;
  if (out.size() > maxBytes) {
    size_t cut = maxBytes;
    // Back to the start of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out + "…";
}

}  // namespace connector
