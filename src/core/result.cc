#include "core/result.h"

#include <cerrno>
#include <cstring>

namespace core {

Error errno_error(int err, std::string_view context) {
  ErrorKind kind = ErrorKind::Io;
  switch (err) {
    case ENOENT:
    case ENOTDIR: kind = ErrorKind::NotFound; break;
    case EACCES:
    case EPERM:
    case EROFS: kind = ErrorKind::PermissionDenied; break;
    case EEXIST:
    case ENOTEMPTY: kind = ErrorKind::AlreadyExists; break;
    case EINVAL: kind = ErrorKind::InvalidInput; break;
    case EXDEV: kind = ErrorKind::CrossesDevices; break;
#ifdef EDQUOT
    case EDQUOT:
#endif
    case ENOSPC: kind = ErrorKind::NoSpace; break;
    case ENAMETOOLONG: kind = ErrorKind::NameTooLong; break;
    case EISDIR: kind = ErrorKind::IsFolder; break;
    case ELOOP: kind = ErrorKind::LinkLoop; break;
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

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Io: return "Io";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::CrossesDevices: return "CrossesDevices";
    case ErrorKind::NoSpace: return "NoSpace";
    case ErrorKind::NameTooLong: return "NameTooLong";
    case ErrorKind::IsFolder: return "IsFolder";
    case ErrorKind::LinkLoop: return "LinkLoop";
  }
  return "Io";
}

}  // namespace core
