#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <optional>
#include <string>

#include "internal/connector/command.h"
#include "internal/connector/edge_install.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/http_client.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

std::string commonName(PCCERT_CONTEXT cert) {
  wchar_t name[512];
  const DWORD n = ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name,
                                       static_cast<DWORD>(std::size(name)));
  if (n <= 1) return {};
  return UTF8FromWide(std::wstring_view(name, n - 1));
}

// The Windows Installer of the system folder, not one found on a search path.
std::string msiexecPath() {
  wchar_t system[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return "msiexec.exe";
  return UTF8FromWide(std::wstring_view(system, n)) + "\\msiexec.exe";
}

}  // namespace

Status CheckMicrosoftSignature(const std::string& file) {
  const std::wstring path = WideFromUTF8(file);
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation is not asked: a server without a way out to Microsoft's revocation lists would
  // refuse every installer; the chain must still end in a root this computer trusts.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG verdict = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  std::string signer, root;
  if (verdict == ERROR_SUCCESS) {
    if (CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData)) {
      if (CRYPT_PROVIDER_SGNR* sgnr = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
          sgnr != nullptr && sgnr->csCertChain > 0 && sgnr->pasCertChain != nullptr) {
        signer = commonName(sgnr->pasCertChain[0].pCert);
        root = commonName(sgnr->pasCertChain[sgnr->csCertChain - 1].pCert);
      }
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (verdict != ERROR_SUCCESS) {
    return Failf("the installer's signature is not valid: {}", WindowsErrorText(static_cast<DWORD>(verdict)));
  }
  if (!IsMicrosoftSignature(signer, root)) {
    return Failf("the installer is not signed by Microsoft (signed by \"{}\" under \"{}\")", signer, root);
  }
  return Ok();
}

Status InstallEdgeForComputer(const std::string& url, const std::string& file,
                              std::chrono::milliseconds downloadTimeout) {
  {
    std::optional<File> out;
    HttpClient client(downloadTimeout);
    auto onStatus = [&](long status) -> Status {
      if (status >= 300) return Failf("status {}", status);
      auto opened = File::Open(file, File::kRead | File::kWrite | File::kCreate | File::kTruncate, 0600);
      if (!opened) return Fail(opened.error());
      out.emplace(std::move(*opened));
      return Ok();
    };
    auto sink = [&](std::string_view chunk) -> Status { return out->WriteAll(chunk); };
    auto fetched = client.GetStream(url, onStatus, sink);
    if (out) {
      if (auto closed = out->Close(); !closed && fetched) return Fail(Wrap("download the installer", closed.error()));
    }
    if (!fetched) {
      (void)RemoveFile(file);
      return Fail(Wrap("download the installer", fetched.error()));
    }
    if (!out) return Fail("download the installer: no answer");
  }
  if (auto signed_ = CheckMicrosoftSignature(file); !signed_) {
    (void)RemoveFile(file);
    return signed_;
  }
  // For the whole computer, without a window and without restarting it.
  auto run = RunCaptured(msiexecPath(), {"/i", file, "/qn", "/norestart", "ALLUSERS=1"});
  if (!run) return Fail(Wrap("run the installer", run.error()));
  // 3010 and 1641: installed, and a restart is due, which the browser does not wait for.
  if (run->exitCode != 0 && run->exitCode != 3010 && run->exitCode != 1641) {
    return Failf("the installer ended with code {}", run->exitCode);
  }
  return Ok();
}

}  // namespace connector
