// The Authenticode signature of a file, as Windows itself judges it (WinVerifyTrust), and its
// signer's name.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <fmt/format.h>

#include "internal/connector/publisher.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

// One attribute of the certificate's subject (the first of its kind), as UTF-8; empty when absent.
std::string subjectAttribute(PCCERT_CONTEXT cert, const char* oid) {
  void* type = const_cast<char*>(oid);
  const DWORD n = ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, type, nullptr, 0);
  if (n <= 1) return "";
  std::wstring buf(n, L'\0');
  const DWORD got = ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, type, buf.data(), n);
  buf.resize(got > 0 ? got - 1 : 0);
  return UTF8FromWide(buf);
}

// The subject of the certificate that made the file's (first) signature.
Publisher signerOf(HANDLE stateData) {
  CRYPT_PROVIDER_DATA* prov = ::WTHelperProvDataFromStateData(stateData);
  CRYPT_PROVIDER_SGNR* signer = prov != nullptr ? ::WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* cert = signer != nullptr ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (cert == nullptr || cert->pCert == nullptr) return {};
  return {subjectAttribute(cert->pCert, szOID_ORGANIZATION_NAME), subjectAttribute(cert->pCert, szOID_COMMON_NAME)};
}

struct TrustRun {
  uint32_t code = 0;
  Publisher signer;  // read only when the signature held
};

// One WinVerifyTrust pass, no user interface. Every URL retrieval is served from the machine's
// cache only: an office's link to a revocation server (or to anything else) may be down, and the
// update must not hang on it.
TrustRun verify(const std::wstring& path, bool revocation) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = revocation ? WTD_REVOKE_WHOLECHAIN : WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL |
                     (revocation ? WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT : WTD_REVOCATION_CHECK_NONE);

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  TrustRun run;
  run.code = static_cast<uint32_t>(::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data));
  if (run.code == 0) run.signer = signerOf(data.hWVTStateData);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return run;
}

std::string trustText(uint32_t code) {
  const std::string text = WindowsErrorText(code);
  if (text == fmt::format("error {}", code)) return fmt::format("0x{:08x}", code);
  return fmt::format("{} (0x{:08x})", text, code);
}

}  // namespace

FileSignature ReadFileSignature(const std::string& path) {
  const std::wstring wide = WideFromUTF8(path);
  TrustRun run = verify(wide, true);
  if (ClassifyTrustResult(run.code) == TrustAnswer::RevocationUnknown) {
    // Everything but the revocation state held, and that is not in the machine's cache (no
    // revocation server reached lately). A certificate known to be revoked still fails above; this
    // pass only tells whether the rest of the signature holds.
    run = verify(wide, false);
  }
  switch (ClassifyTrustResult(run.code)) {
    case TrustAnswer::Trusted:
      return {SignatureState::Valid, "", run.signer};
    case TrustAnswer::NoSignature:
      return {SignatureState::Unsigned, trustText(run.code), {}};
    case TrustAnswer::RevocationUnknown:
    case TrustAnswer::Failed:
      break;
  }
  return {SignatureState::Invalid, trustText(run.code), {}};
}

}  // namespace connector
