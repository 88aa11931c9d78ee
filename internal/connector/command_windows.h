#pragma once

// The two halves of capturing a Windows tool's output, apart from process creation so that each
// can be checked against a real pipe and real code-page text. Only Windows code includes this; it
// needs no Windows header.

#include <string>

#include "internal/connector/error.h"

namespace connector {

// Reads a pipe (a HANDLE) until its writer closes it. Any other read failure is an error with the
// system's text, never a shorter output passed off as the whole.
Result<std::string> ReadToEnd(void* handle);

// A console tool's output as UTF-8: text that is valid UTF-8 already stays as it is, anything else
// is read in the system's OEM code page, the one console tools write to a pipe in.
std::string ConsoleOutputToUTF8(std::string text);

}  // namespace connector
