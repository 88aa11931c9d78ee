#pragma once

// Text at the edge of the Windows API, which speaks UTF-16 while the rest of the program keeps
// UTF-8. Only the *_windows.cpp files use this; it needs no Windows header, so it stays cheap to
// include.

#include <string>
#include <string_view>

namespace connector {

// UTF-8 to UTF-16 and back. Empty text stays empty, and so does text the system refuses to
// convert at all; a malformed sequence is replaced rather than failing the whole text.
std::wstring WideFromUTF8(std::string_view text);
std::string UTF8FromWide(std::wstring_view text);

// The system's own message for a Windows or Winsock error code, without the line break and
// spaces it ends with; the closing period stays. When the system has no text for the code it is
// exactly "error N" (N in decimal), so a caller that names its errors differently can tell.
std::string WindowsErrorText(unsigned long code);

}  // namespace connector
