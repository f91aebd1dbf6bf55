// Errors as values: every fallible operation returns Result<T>, holding either its value or an Error.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace core {

enum class ErrorKind {
  InvalidData,       // malformed input: a bad record, a bad message, a failed check
  PermissionDenied,  // the peer or the caller is not allowed
  UnexpectedEof,     // the peer closed the stream
  ConnectionReset,   // the peer reset the connection
  ConnectionAborted, // the connection was aborted on this side
  TimedOut,
  NotFound,
  Io,                // any other operating-system failure (the "Other" kind); the message carries the OS text
  AlreadyExists,     // the name is taken (also a folder that is not empty)
  InvalidInput,      // an argument the operation cannot take
  Unsupported,       // the operation is not offered here; the caller may take another way
  CrossesDevices,    // a rename between two file systems (EXDEV): the caller may copy instead
  NoSpace,           // the disk or the account's quota is full
  NameTooLong,       // a name or path longer than the file system takes
  IsFolder,          // a file operation on a folder
  LinkLoop,          // links that lead round in a circle, or too many in a row
};

// The kind's name as written in code ("NotFound"), for diagnostics.
const char* kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string message;

  // Prefixes the message with context on the way up ("reading config.json: ...").
  Error with_context(std::string_view context) const {
    return Error{kind, std::string(context) + ": " + message};
  }
  bool operator==(const Error&) const = default;
};

inline Error invalid_data(std::string message) { return {ErrorKind::InvalidData, std::move(message)}; }
inline Error permission_denied(std::string message) { return {ErrorKind::PermissionDenied, std::move(message)}; }
inline Error unexpected_eof(std::string message) { return {ErrorKind::UnexpectedEof, std::move(message)}; }
inline Error timed_out(std::string message) { return {ErrorKind::TimedOut, std::move(message)}; }
inline Error not_found(std::string message) { return {ErrorKind::NotFound, std::move(message)}; }
inline Error io_error(std::string message) { return {ErrorKind::Io, std::move(message)}; }
inline Error already_exists(std::string message) { return {ErrorKind::AlreadyExists, std::move(message)}; }
inline Error invalid_input(std::string message) { return {ErrorKind::InvalidInput, std::move(message)}; }
inline Error unsupported(std::string message) { return {ErrorKind::Unsupported, std::move(message)}; }
// An Error of the kind that matches errno, with the system's text of it: ENOENT and ENOTDIR are
// NotFound; EACCES, EPERM and EROFS PermissionDenied; EEXIST and ENOTEMPTY AlreadyExists; EINVAL
// InvalidInput; ECONNRESET ConnectionReset; ECONNABORTED ConnectionAborted; ETIMEDOUT and EAGAIN (a
// socket's receive time-out) TimedOut; anything else Io.
Error errno_error(int err, std::string_view context = {});

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // By value, so that `for (auto& x : f().value())` never refers to a destroyed temporary.
  T value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace core

// Returns the error of a failed Result from the enclosing function.
#define QM_TRY(expr)                                   \
  do {                                                 \
    auto&& qm_try_result_ = (expr);                    \
    if (!qm_try_result_.ok()) return qm_try_result_.error(); \
  } while (0)
