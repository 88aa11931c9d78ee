#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/connector/error.h"

namespace connector {

// Small file-system layer shared by every concern. Errors read "<op> <path>: <reason>"
// ("open /x/agent.json: no such file or directory"); a missing file has ErrorKind::NotFound.

// Joins path elements with the platform separator and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string ParentDir(std::string_view path);

// Creates a folder and its missing parents with the mode; an existing folder is fine.
Status MkdirAll(const std::string& path, unsigned mode = 0755);
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates the file with the mode and writes the bytes. On Windows a mode without
// group or other bits gives the file an access list for the system and administrators only.
Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode);
// Renames, replacing an existing target.
Status RenameFile(const std::string& from, const std::string& to);
// Runs a rename or replacement up to five times, waiting n x timing().renameRetryUnit after failed
// try n (500 ms to 2.5 s, 7.5 s in all): on Windows a real-time virus scanner holds a freshly
// written program or file for a moment, and a program that was just stopped lets go of its file a
// moment after its service reports STOPPED. The last error is returned.
Status RetryFileOperation(const std::function<Status()>& operation);
Status RenameFileWithRetry(const std::string& from, const std::string& to);
// Removes a file; a missing file is an error of kind NotFound.
Status RemoveFile(const std::string& path);
// Removes a folder tree; a missing folder counts as removed.
Status RemoveAll(const std::string& path);

// ---- the install tree ------------------------------------------------------------------------

// Who besides the system and the administrators may use a folder of the install tree. On Windows
// this is the folder's own protected access list (owner: the administrators); on POSIX every
// folder has mode 0755 and each file keeps the mode it was written with.
enum class FolderAccess {
  UsersReadExecute,  // the root, bin and logs: users may read and run what is there, never change it
  AdminsOnly,        // config: agent.json holds the management token
};

// Creates a folder (missing parents as MkdirAll does) whose own access is part of the creating
// call, so that it never exists with the access of the folder above; an existing folder is left
// as it is.
Status MkdirInstallFolder(const std::string& path, FolderAccess access);

// Makes the install root safe to install into, before anything is written there. Any user may
// create folders in C:\ProgramData, so what stands at our names may be someone else's:
//   - the root and its folders bin and logs (users read and run) and config (administrators only)
//     are created with their access; one that exists is kept only when it is a plain folder (no
//     link or junction) owned by the system, the administrators, TrustedInstaller or the account
//     running this, and is given its owner and access again; anything else is moved aside to a
//     dated name beside it (kept, never deleted) and the folder is created afresh;
//   - everything below them owned by anyone else is moved aside in its folder the same way (a
//     planted DLL or tool stops answering to its name); everything else gets the administrators as
//     owner and the access its folder passes on. Links are never followed.
// Returns one line per entry moved aside, for the run log.
Result<std::vector<std::string>> PrepareInstallRoot(const std::string& root);
// True when the path names an existing entry that is not a folder (an empty path is false).
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);

// An open file that closes itself.
class File {
 public:
  enum Flags : unsigned {
    kRead = 1,
    kWrite = 2,
    kCreate = 4,
    kTruncate = 8,
    kAppend = 16,
    // With kCreate: only a new file; fails when anything stands at the name (POSIX: nor follows
    // a link there).
    kExclusive = 32,
  };
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // A created file gets the mode; on Windows a mode without group or other bits creates it with
  // an access list for the system and the administrators only, in the creating call itself.
  static Result<File> Open(const std::string& path, unsigned flags, unsigned mode = 0644);
  // Takes ownership of a descriptor opened elsewhere (for opens that need flags of their own).
  static File Adopt(int fd, std::string path) {
    File f;
    f.fd_ = fd;
    f.path_ = std::move(path);
    return f;
  }

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  Status WriteAll(std::string_view bytes);
  // Reads up to size bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t size);
  Result<int64_t> Size() const;
  Status Close();
  int NativeHandle() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The text of errno as our messages show it ("no such file or directory").
std::string ErrnoText(int err);
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace connector
