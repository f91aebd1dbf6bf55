// Test helper: a TCP connection over the loopback of a network namespace of its own, whose
// loopback the test can take down, so that each end sees its peer vanish without a close.
// Needs the right to make network namespaces (root); make() says why when it cannot.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/result.h"
#include "core/unique_fd.h"

namespace test_support {

class PrivateNetwork {
 public:
  // The namespace is made on a thread of its own, which ends at once: the sockets made there keep
  // the namespace alive and belong to it whatever thread uses them later.
  static core::Result<std::unique_ptr<PrivateNetwork>> make() {
    core::Result<std::unique_ptr<PrivateNetwork>> made = core::io_error("not made");
    std::thread([&made] { made = make_here(); }).join();
    return made;
  }

  // Both ends of one TCP connection over 127.0.0.1.
  std::pair<core::UniqueFd, core::UniqueFd> take_ends() { return {std::move(a_), std::move(b_)}; }

  // Takes the loopback down (or up again): nothing sent either way arrives any more, and neither
  // end is told.
  bool set_loopback(bool up) {
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control_.get(), SIOCGIFFLAGS, &req) != 0) return false;
    if (up) {
      req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    } else {
      req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
    }
    return ::ioctl(control_.get(), SIOCSIFFLAGS, &req) == 0;
  }

 private:
  static core::Result<std::unique_ptr<PrivateNetwork>> make_here() {
    if (::unshare(CLONE_NEWNET) != 0) return core::errno_error(errno, "unshare(CLONE_NEWNET)");
    std::unique_ptr<PrivateNetwork> net(new PrivateNetwork());
    net->control_ = core::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!net->control_ || !net->set_loopback(true)) return core::errno_error(errno, "loopback up");
    core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener.get(), sa, length) != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), sa, &length) != 0)
      return core::errno_error(errno, "listen");
    net->a_ = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(net->a_.get(), sa, length) != 0) return core::errno_error(errno, "connect");
    net->b_ = core::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!net->b_) return core::errno_error(errno, "accept");
    return net;
  }

  PrivateNetwork() = default;

  core::UniqueFd control_;  // a socket of the namespace, for its interface flags
  core::UniqueFd a_, b_;
};

}  // namespace test_support
