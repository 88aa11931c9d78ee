#pragma once

// The whole body a handler answered with: the text, or the bytes of its streamed file.

#include <algorithm>
#include <cstdint>
#include <string>

#include "internal/connector/http_server.h"

namespace testsupport {

inline std::string StreamedBody(const connector::ServerResponse& w) {
  if (!w.file) return "<no file body>";
  std::string out;
  char buf[64 * 1024];
  int64_t left = w.file->length;
  while (left > 0) {
    auto n = w.file->file->Read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (!n || *n == 0) break;
    out.append(buf, *n);
    left -= static_cast<int64_t>(*n);
  }
  return out;
}

}  // namespace testsupport
