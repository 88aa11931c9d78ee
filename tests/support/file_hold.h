#pragma once

#include <string>

namespace testsupport {

// Holds an existing file open the way a log viewer or a virus scanner does on Windows: for reading,
// sharing reading and writing but not deletion, so that the file cannot be renamed, replaced or
// deleted while the hold lasts. On POSIX hosts, where an open file never stops a rename, the hold
// is the stand-in that the program's file layer honours there: an advisory lock (flock) taken
// through an open file of its own.
class FileHold {
 public:
  explicit FileHold(const std::string& path);
  ~FileHold();
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

  bool ok() const { return ok_; }
  void Release();

 private:
  void* handle_ = nullptr;  // the platform's open file
  bool ok_ = false;
};

}  // namespace testsupport
