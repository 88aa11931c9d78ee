#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "internal/connector/fileutil.h"
#include "internal/connector/trusted_path.h"
#include "internal/connector/win_text.h"

namespace connector {
namespace {

constexpr const wchar_t* kTrustedInstallerSID = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool isTrustedInstaller(PSID sid) {
  PSID ti = nullptr;
  if (!::ConvertStringSidToSidW(kTrustedInstallerSID, &ti)) return false;
  const bool same = ::EqualSid(sid, ti) != FALSE;
  ::LocalFree(ti);
  return same;
}

// The accounts a program run as the system may come from.
bool trustedAccount(PSID sid) {
  return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         isTrustedInstaller(sid);
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "another account";
  std::string out = UTF8FromWide(text);
  ::LocalFree(text);
  return out;
}

// The rights that let their holder change what runs: on the file, writing it, deleting or renaming
// it and changing its access or owner; on its own folder, also adding files (a library beside the
// program is loaded with it) or folders and deleting its entries; on the folders above, replacing,
// renaming or re-permissioning the folder or its entries (adding entries of one's own there, as
// any user may in the volume's root, is fine).
constexpr ACCESS_MASK kChangeOwnership = WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL | GENERIC_WRITE;
constexpr ACCESS_MASK kFileRights = kChangeOwnership | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr ACCESS_MASK kOwnFolderRights = kChangeOwnership | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
constexpr ACCESS_MASK kUpperFolderRights = WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL | FILE_DELETE_CHILD;

// Why the entry is not safe to run from: its owner, or an allowing entry of its access list for
// anyone but the trusted accounts that grants one of the rights.
std::string untrusted(const std::string& path, ACCESS_MASK rights) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wide = WideFromUTF8(path);
  const DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "its owner and access cannot be read: " + WindowsErrorText(rc);
  std::string why;
  if (owner == nullptr || !::IsValidSid(owner)) {
    why = "it has no owner";
  } else if (!trustedAccount(owner)) {
    why = "it is owned by " + sidText(owner);
  } else if (dacl == nullptr) {
    why = "it has no access list, so everyone may change it";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); ++i) {
      void* raw = nullptr;
      if (!::GetAce(dacl, i, &raw)) continue;
      const auto* header = static_cast<ACE_HEADER*>(raw);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials only take away
      if (header->AceFlags & INHERIT_ONLY_ACE) continue;         // not for this entry itself
      const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      PSID who = const_cast<DWORD*>(&ace->SidStart);
      if (trustedAccount(who)) continue;
      if (ace->Mask & rights) why = fmt::format("{} may change it (rights 0x{:x})", sidText(who), ace->Mask & rights);
    }
  }
  ::LocalFree(sd);
  return why;
}

}  // namespace

Status CheckAdminOnlyPath(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(WideFromUTF8(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Failf("{}: {}", path, WindowsErrorText(::GetLastError()));
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Failf("{} is a link", path);
  if (auto why = untrusted(path, kFileRights); !why.empty()) return Failf("{}: {}", path, why);
  bool own = true;
  for (std::string folder = ParentDir(path); !folder.empty();) {
    if (auto why = untrusted(folder, own ? kOwnFolderRights : kUpperFolderRights); !why.empty()) {
      return Failf("{}: {}", folder, why);
    }
    own = false;
    const std::string parent = ParentDir(folder);
    if (parent == folder) break;
    folder = parent;
  }
  return Ok();
}

}  // namespace connector
