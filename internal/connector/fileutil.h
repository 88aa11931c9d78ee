#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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
// Removes a file; a missing file is an error of kind NotFound.
Status RemoveFile(const std::string& path);
// Removes a folder tree; a missing folder counts as removed.
Status RemoveAll(const std::string& path);
// Gives the install root its own protected access rights (administrators and the system change
// it, users only read and run it, nothing inherited from the folder above). On POSIX the folder's
// mode already says this, and nothing is done.
Status ProtectInstallRoot(const std::string& root);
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
  };
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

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
