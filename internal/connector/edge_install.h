#pragma once

// Microsoft Edge for a computer that has no Chromium-family browser to show the setup window in
// (Windows Server 2016 and 2019 come without one): Microsoft's enterprise installer, downloaded by
// the program itself, accepted only when its Authenticode signature is valid and Microsoft's, and
// run without a window for the whole computer. The setup window runs with administrator rights,
// so nothing downloaded is run before its signature has been checked.

#include <chrono>
#include <string>

#include "internal/connector/error.h"

namespace connector {

// The name the signing certificate of Microsoft's installers carries, and the start of the name of
// the roots Microsoft signs them under.
inline constexpr const char* kMicrosoftSigner = "Microsoft Corporation";
inline constexpr const char* kMicrosoftRootPrefix = "Microsoft Root Certificate Authority";

// Whether a signature's names are Microsoft's: the signing certificate's common name is exactly
// kMicrosoftSigner and the chain ends in a root whose common name starts with kMicrosoftRootPrefix.
bool IsMicrosoftSignature(std::string_view signerName, std::string_view rootName);

// Accepts `file` only when it carries a valid Authenticode signature that chains to a root this
// computer trusts and whose names are Microsoft's. The error says what was wrong.
Status CheckMicrosoftSignature(const std::string& file);

// Downloads Microsoft's installer from `url` to `file` (in a folder only this program can open),
// checks its signature and runs it silently with Windows Installer for the whole computer, waiting
// until it has finished. An installer whose signature is not Microsoft's is removed unrun.
Status InstallEdgeForComputer(const std::string& url, const std::string& file,
                              std::chrono::milliseconds downloadTimeout = std::chrono::minutes(15));

}  // namespace connector
