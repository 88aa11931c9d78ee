#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace connector {

// What a caller may need to tell apart; most errors are Generic and are only shown.
enum class ErrorKind {
  Generic,
  ServerClosed,  // the management server was shut down on purpose
  NotFound,      // a file or entry does not exist
  Cancelled,     // the caller's stop token fired
  Timeout,       // a deadline passed
  AddressInUse,  // a listening socket's port is taken by another socket
  Reported,      // the user has been told already (a message box): not to be shown again
};

// An error value: the full message as shown to people, a kind, and the wrapped cause (if any).
// The message of a wrapped error already contains the cause's message ("prefix: cause").
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the kind.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

  // "prefix: <cause message>", keeping the cause (and its kind) reachable.
  friend Error Wrap(std::string_view prefix, const Error& cause);
  // An error with its own complete message that still keeps the cause, for formats such as
  // "query %s service state: %w (%s)" where the cause does not stand at the end.
  friend Error WithCause(std::string message, const Error& cause);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::shared_ptr<const Error> cause_;
};

inline Error Wrap(std::string_view prefix, const Error& cause) {
  Error e(fmt::format("{}: {}", prefix, cause.message()));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

inline Error WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures: `return Fail("agent config is required");`
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

// The text of an error_code as people read it ("No such file or directory").
Error ErrorFromCode(const std::error_code& ec, std::string_view context = {});

}  // namespace connector
