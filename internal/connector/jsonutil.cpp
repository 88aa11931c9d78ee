#include "internal/connector/jsonutil.h"

#include <limits>
#include <optional>

#include "internal/connector/strings.h"

namespace connector {
namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; people do not need it.
// It also quotes the text it stopped in ("; last read: '...'"), which can be part of a token or
// a password from agent.json or a cloud answer; the rest of the message names the problem well
// enough, so everything from there on is dropped.
std::string cleanMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (const size_t quoted = what.find("; last read: "); quoted != std::string_view::npos) {
    what = what.substr(0, quoted);
  }
  return std::string(what);
}

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

struct Assign {
  const Json& value;
  std::string_view key;

  std::optional<std::string> operator()(std::string* out) const {
    if (!value.is_string()) return mismatch("string");
    *out = value.get<std::string>();
    return std::nullopt;
  }
  std::optional<std::string> operator()(bool* out) const {
    if (!value.is_boolean()) return mismatch("bool");
    *out = value.get<bool>();
    return std::nullopt;
  }
  std::optional<std::string> operator()(int64_t* out) const {
    if (value.is_number_integer()) {
      if (value.is_number_unsigned() &&
          value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return mismatch("int64");
      }
      *out = value.get<int64_t>();
      return std::nullopt;
    }
    return mismatch("int64");
  }
  std::optional<std::string> operator()(int* out) const {
    int64_t wide = 0;
    if (auto err = (*this)(&wide)) return mismatch("int");
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      return mismatch("int");
    }
    *out = static_cast<int>(wide);
    return std::nullopt;
  }
  std::optional<std::string> operator()(Json* out) const {
    *out = value;
    return std::nullopt;
  }
  std::string mismatch(std::string_view want) const {
    return fmt::format("json: cannot unmarshal {} into field {} of type {}", typeName(value), key,
                       want);
  }
};

bool hex4(std::string_view s, size_t at, unsigned& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    out = out * 16 + d;
  }
  return true;
}

// Our peers decode strings the way Go does: a byte that is not valid UTF-8 (a file saved in an
// ANSI code page, say) reads as U+FFFD, and so does a \u escape naming half a surrogate pair.
// nlohmann refuses both, which would stop the daemon over an accent in the practice name. This
// rewrites those spots inside string literals and leaves everything else to the parser; nullopt
// when there is nothing to rewrite.
std::optional<std::string> replaceUndecodableInStrings(std::string_view text) {
  static constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
  std::string out;
  size_t copied = 0;
  bool changed = false;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
    changed = true;
  };
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      unsigned unit = 0;
      if (i + 1 < text.size() && text[i + 1] == 'u' && hex4(text, i + 2, unit) &&
          unit >= 0xD800 && unit <= 0xDFFF) {
        unsigned low = 0;
        if (unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u" && hex4(text, i + 8, low) &&
            low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;  // a whole pair
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else {
        i += 2;  // any other escape is the parser's to judge
      }
    } else if (c < 0x80) {
      ++i;
    } else {
      char32_t cp = 0;
      const size_t len = DecodeUTF8(text, i, cp);
      if (len == 0) {
        replace(i, 1, kReplacementUTF8);
        ++i;
      } else {
        i += len;
      }
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string EncodeJSON(const Json& value, int indent) {
  const std::string raw = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // <, > and & can only stand inside strings in JSON text, so replacing them everywhere is safe.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  const auto rewritten = replaceUndecodableInStrings(text);
  if (rewritten) text = *rewritten;
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(cleanMessage(e.what()));
  }
}

Result<Json> ParseFirstJSONValue(std::string_view text) {
  const auto rewritten = replaceUndecodableInStrings(text);
  if (rewritten) text = *rewritten;
  Json result;
  nlohmann::detail::json_sax_dom_parser<Json> sax(result, true);
  try {
    Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, /*strict=*/false);
  } catch (const Json::exception& e) {
    return Fail(cleanMessage(e.what()));
  }
  return result;
}

Status DecodeObject(const Json& doc, std::span<const JsonField> fields, OnTypeMismatch mode) {
  // A null document is a record with no members, the same as null for a single member.
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into an object", typeName(doc));
  }
  std::optional<std::string> firstError;
  for (const auto& [key, value] : doc.items()) {
    const JsonField* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
      if (match == nullptr && EqualFoldASCII(f.key, key)) match = &f;
    }
    if (match == nullptr || value.is_null()) continue;
    auto err = std::visit(Assign{value, match->key}, match->target);
    if (err && mode == OnTypeMismatch::Fail && !firstError) firstError = std::move(err);
  }
  if (firstError) return Fail(*firstError);
  return Ok();
}

}  // namespace connector
