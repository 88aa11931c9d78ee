#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace connector {

// Removes leading and trailing white space: ASCII white space and the Unicode space characters
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

// Removes every trailing occurrence of ch ("https://x//" -> "https://x").
std::string TrimRightChar(std::string_view s, char ch);

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Unicode simple lower-case mapping of every code point of a UTF-8 text. Invalid UTF-8 bytes are
// kept as they are.
std::string ToLowerUnicode(std::string_view s);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> Split(std::string_view s, char sep);

bool Contains(std::string_view haystack, std::string_view needle);

// Decodes the UTF-8 sequence at s[i]: returns its length and sets cp, or returns 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp);

// Go's %q: the text in double quotes, with quotes, backslashes, control and invisible characters
// escaped and invalid UTF-8 bytes written as \xNN. Printable non-ASCII text stays as it is.
std::string QuoteGoString(std::string_view s);

// Each byte as two lower-case hexadecimal digits.
std::string HexLower(std::string_view bytes);

// A secret as it may be shown: an ellipsis and its last four characters ("…1234"); the ellipsis
// alone when the secret is shorter than eight bytes, so that a short one gives nothing away.
std::string MaskedSecret(std::string_view secret);

// text with every occurrence of secret replaced by MaskedSecret(secret); an empty secret changes
// nothing.
std::string RedactSecret(std::string text, std::string_view secret);

}  // namespace connector
