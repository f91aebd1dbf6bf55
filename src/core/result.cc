#include "core/result.h"

#include <cerrno>
#include <cstring>

namespace core {

Error errno_error(int err, std::string_view context) {
  ErrorKind kind = ErrorKind::Io;
  switch (err) {
    case ENOENT: kind = ErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = ErrorKind::PermissionDenied; break;
    case ECONNRESET: kind = ErrorKind::ConnectionReset; break;
    case ECONNABORTED: kind = ErrorKind::ConnectionAborted; break;
    case ETIMEDOUT:
    case EAGAIN: kind = ErrorKind::TimedOut; break;
    default: break;
  }
  std::string text = std::strerror(err);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return Error{kind, std::move(text)};
}

}  // namespace core
