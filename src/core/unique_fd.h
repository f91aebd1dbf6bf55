// Owns a descriptor and closes it when dropped: a POSIX file descriptor on Linux, a kernel handle
// on Windows (whose values fit an int: the system keeps them to 32 significant bits).
#pragma once

#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace core {

#ifdef _WIN32
void close_descriptor(int fd);  // closesocket for a socket, else CloseHandle
#else
inline void close_descriptor(int fd) { ::close(fd); }
#endif

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close_descriptor(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace core
