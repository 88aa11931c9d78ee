// What the file layer does the same on every platform, on top of the platform's File.

#include "internal/connector/fileutil.h"

#include <thread>

#include "internal/connector/timing.h"

namespace connector {

namespace {
constexpr int kFileOperationAttempts = 5;
}  // namespace

Status RetryFileOperation(const std::function<Status()>& operation) {
  Status last = Ok();
  for (int attempt = 1; attempt <= kFileOperationAttempts; ++attempt) {
    last = operation();
    if (last) return last;
    std::this_thread::sleep_for(attempt * timing().renameRetryUnit);
  }
  return last;
}

Status RenameFileWithRetry(const std::string& from, const std::string& to) {
  return RetryFileOperation([&] { return RenameFile(from, to); });
}

Result<std::string> ReadFile(const std::string& path) {
  auto file = File::Open(path, File::kRead);
  if (!file) return Fail(file.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  auto file = File::Open(path, File::kWrite | File::kCreate | File::kTruncate, mode);
  if (!file) return Fail(file.error());
  if (auto st = file->WriteAll(bytes); !st) return st;
  return file->Close();
}

}  // namespace connector
