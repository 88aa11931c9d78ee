#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/connector/error.h"

namespace connector {

// Objects keep their members in insertion order, so records are written field by field in the
// order they are declared.
using Json = nlohmann::ordered_json;

// Compact (indent < 0) or pretty-printed JSON. The characters <, > and & are written as \u003c,
// \u003e and \u0026 so that the text is safe to embed in HTML; invalid UTF-8 becomes U+FFFD.
std::string EncodeJSON(const Json& value, int indent = -1);

// Parses a text that must hold exactly one JSON value (white space around it is allowed).
Result<Json> ParseJSON(std::string_view text);
// Parses the first JSON value of the text and ignores whatever follows it.
Result<Json> ParseFirstJSONValue(std::string_view text);

// Binds a JSON member to a field of a record.
struct JsonField {
  std::string_view key;
  std::variant<std::string*, int64_t*, int*, bool*, Json*> target;
};

// What to do with a member whose JSON type does not fit its field.
enum class OnTypeMismatch { Fail, Skip };

// Decodes the members of a JSON object into the bound fields, the way our peers' decoders do:
// keys match without regard to ASCII letter case (an exact match wins), unknown members are
// ignored, missing members and null values leave the field as it is, and a later duplicate
// member overrides an earlier one. Integers must be whole numbers within the field's range.
// A null document leaves every field as it is; any other value that is not an object fails
// ("json: cannot unmarshal array into an object").
Status DecodeObject(const Json& doc, std::span<const JsonField> fields, OnTypeMismatch mode);

}  // namespace connector
