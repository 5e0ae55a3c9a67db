// Error values that cross module boundaries.
//
// An Error carries a kind (std::error_code, compared by identity) and the
// text a user sees. Wrap() prefixes context to the text and keeps the kind,
// so callers can test `err.kind == pairing::ErrTimeout` however many layers
// have added their prefix.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace common {

struct Error {
  std::error_code kind;  // identity of the failure
  std::string text;      // full text, prefixes included; empty: kind.message()

  Error() = default;
  Error(std::error_code k) : kind(k) {}  // NOLINT: implicit on purpose
  Error(std::error_code k, std::string t) : kind(k), text(std::move(t)) {}
  // An error kind enum of this project (pairing::ErrTimeout, ...).
  template <class E, std::enable_if_t<std::is_error_code_enum_v<E>, int> = 0>
  Error(E e) : kind(make_error_code(e)) {}  // NOLINT
  // Asio and Beast report boost::system::error_code; it becomes a kind here.
  Error(const boost::system::error_code& ec) : kind(ec) {}  // NOLINT
  Error(const boost::system::error_code& ec, std::string t) : kind(ec), text(std::move(t)) {}

  // The text shown to a user.
  std::string Text() const { return text.empty() ? kind.message() : text; }
  explicit operator bool() const { return static_cast<bool>(kind); }
};

// "prefix: <err's text>", same kind.
inline Error Wrap(const Error& err, std::string_view prefix) {
  std::string t(prefix);
  t += ": ";
  t += err.Text();
  return Error{err.kind, std::move(t)};
}

// Generic error kinds for failures that have no kind of their own; each
// Error of these kinds carries its own text.
enum class Errc { kFailed = 1 };
const std::error_category& GenericCategory() noexcept;
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), GenericCategory()};
}

// An error with only a text (its kind is Errc::kFailed).
inline Error Failure(std::string text) {
  return Error{make_error_code(Errc::kFailed), std::move(text)};
}

// Whether `ec` is an operating-system error (a socket's, a file's), however
// it reached std::error_code: made here from std::errc, or converted from
// Boost. Built with MinGW, Boost keeps Windows sockets errors (10054, 10061,
// ...) in a category of its own rather than std::system_category, so a test
// of the category alone would miss them.
bool IsSystemError(const std::error_code& ec) noexcept;

// Whether `ec` is `want`, one of Asio's portable error values
// (asio::error::connection_reset, ...), on every platform.
inline bool Is(const std::error_code& ec, const boost::system::error_code& want) noexcept {
  return ec == std::error_code(want);
}

// Called by Result::value() on an error; keeps exceptions inside a module.
[[noreturn]] void throw_exception_from_error(const Error& e,
                                             const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace common

template <>
struct std::is_error_code_enum<common::Errc> : std::true_type {};
