#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "internal/connector/admin.h"
#include "internal/connector/command.h"
#include "internal/connector/known_folder_windows.h"
#include "internal/connector/self_exe.h"
#include "internal/connector/win_text.h"

namespace connector {

std::string DefaultInstallRoot() {
  const std::string programData = KnownFolderPath(FOLDERID_ProgramData);
  if (programData.empty()) return WindowsDefaultInstallRoot(std::nullopt);
  return WindowsDefaultInstallRoot(programData);
}

// A fixed path on purpose: only an administrator may create files in System32.
bool IsRunningAsAdmin() {
  const wchar_t* probe = L"C:\\Windows\\System32\\elvoconnect-admin-test.tmp";
  int fd = -1;
  if (::_wsopen_s(&fd, probe, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0 ||
      fd < 0) {
    return false;
  }
  ::_close(fd);
  ::DeleteFileW(probe);  // a failed delete is harmless: the next elevated start truncates it
  return true;
}

Status RelaunchAsAdmin(const std::vector<std::string>& args) {
  auto exe = OwnExecutablePath();
  if (!exe) return Fail(Wrap("cannot find own executable", exe.error()));
  ProcessOptions options;
  options.hidden = true;
  return StartDetached("powershell", {"-NoProfile", "-Command", BuildElevationCommand(*exe, args)},
                       options);
}

}  // namespace connector
