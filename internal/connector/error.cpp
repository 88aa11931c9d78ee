#include "internal/connector/error.h"

#include <system_error>

namespace connector {

Error ErrorFromCode(const std::error_code& ec, std::string_view context) {
  const bool missing = ec == std::errc::no_such_file_or_directory;
  std::string text = context.empty() ? ec.message() : fmt::format("{}: {}", context, ec.message());
  return Error(std::move(text), missing ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace connector
