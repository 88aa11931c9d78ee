#pragma once

// Turns an ordinary C++ member function into a page-callable shell::Method: the JSON arguments
// are checked and converted to the parameter types, and the return value is turned into JSON.
//
//   shell::Bind("ValidateCode", app, &App::ValidateCode)
//
// Return types: void (no value), connector::Status (error or no value), connector::Result<T>
// (error or T) and plain T. A T converts through an ADL-visible ToJson(const T&) when there is
// one (records with their own JSON keys), else through nlohmann's conversions.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "internal/connector/error.h"
#include "internal/connector/jsonutil.h"
#include "internal/shell/shell.h"

namespace shell {
namespace bind_detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, connector::Error>> : std::true_type {};

template <class T>
connector::Json ToPageValue(const T& value) {
  if constexpr (requires { ToJson(value); }) {
    return ToJson(value);
  } else {
    return connector::Json(value);
  }
}

template <class R>
connector::Result<connector::Json> ToPageResult(R&& result) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!result) return std::unexpected(result.error());
    if constexpr (std::is_void_v<typename D::value_type>) {
      return connector::Json(nullptr);
    } else {
      return ToPageValue(*result);
    }
  } else {
    return ToPageValue(result);
  }
}

// JSON type names as a page author reads them.
inline std::string_view JsonTypeName(const connector::Json& v) {
  switch (v.type()) {
    case connector::Json::value_t::null: return "null";
    case connector::Json::value_t::boolean: return "boolean";
    case connector::Json::value_t::string: return "string";
    case connector::Json::value_t::array: return "array";
    case connector::Json::value_t::object: return "object";
    case connector::Json::value_t::number_integer:
    case connector::Json::value_t::number_unsigned:
    case connector::Json::value_t::number_float: return "number";
    default: return "value";
  }
}

template <class T>
connector::Result<T> ArgFromJson(std::string_view method, const connector::Json& value,
                                 std::size_t index) {
  if constexpr (std::is_same_v<T, connector::Json>) {
    return value;
  } else {
    // nlohmann converts numbers between each other silently but refuses other type mismatches;
    // a bool parameter must get a JSON boolean, a string parameter a JSON string.
    try {
      return value.template get<T>();
    } catch (const nlohmann::json::exception&) {
      return connector::Failf("{}: argument {} cannot take a {}", method, index + 1,
                              JsonTypeName(value));
    }
  }
}

template <class R, class... A, class F, std::size_t... I>
connector::Result<connector::Json> Invoke(std::string_view method, const connector::Json& args,
                                          F&& fn, std::index_sequence<I...>) {
  if (!args.is_array()) return connector::Failf("{}: the arguments are not a list", method);
  if (args.size() != sizeof...(A)) {
    return connector::Failf("{}: expected {} arguments, received {}", method, sizeof...(A), args.size());
  }
  std::tuple<connector::Result<std::remove_cvref_t<A>>...> converted{
      ArgFromJson<std::remove_cvref_t<A>>(method, args[I], I)...};
  const connector::Error* firstError = nullptr;
  ((firstError = (firstError == nullptr && !std::get<I>(converted)) ? &std::get<I>(converted).error()
                                                                     : firstError),
   ...);
  if (firstError != nullptr) return std::unexpected(*firstError);
  if constexpr (std::is_void_v<R>) {
    fn(std::move(*std::get<I>(converted))...);
    return connector::Json(nullptr);
  } else {
    return ToPageResult(fn(std::move(*std::get<I>(converted))...));
  }
}

}  // namespace bind_detail

template <class Obj, class R, class... A>
BoundMethod Bind(std::string name, Obj& obj, R (Obj::*fn)(A...)) {
  Method call = [name, &obj, fn](const connector::Json& args) {
    return bind_detail::Invoke<R, A...>(
        name, args, [&](auto&&... a) -> R { return (obj.*fn)(std::forward<decltype(a)>(a)...); },
        std::index_sequence_for<A...>{});
  };
  return BoundMethod{std::move(name), std::move(call)};
}

template <class Obj, class R, class... A>
BoundMethod Bind(std::string name, const Obj& obj, R (Obj::*fn)(A...) const) {
  Method call = [name, &obj, fn](const connector::Json& args) {
    return bind_detail::Invoke<R, A...>(
        name, args, [&](auto&&... a) -> R { return (obj.*fn)(std::forward<decltype(a)>(a)...); },
        std::index_sequence_for<A...>{});
  };
  return BoundMethod{std::move(name), std::move(call)};
}

}  // namespace shell
