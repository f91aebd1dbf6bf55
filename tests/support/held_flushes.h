// Test helper: a disk slow to flush one folder. fsync and fdatasync of the items below the folder,
// from the thread that asks and from every thread it starts afterwards, wait until the test lets them
// go; from then on they are answered at once as done, without reaching the disk. Every other call
// runs as usual. A seccomp filter hands the flushes to a thread of this object's own (user
// notification). Linux.
#pragma once

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class HeldFlushes {
 public:
  explicit HeldFlushes(const std::filesystem::path& folder) : folder_(folder.string() + "/") {}
  HeldFlushes(const HeldFlushes&) = delete;
  HeldFlushes& operator=(const HeldFlushes&) = delete;
  ~HeldFlushes() {
    let_go();
    if (server_.joinable()) {
      (void)::write(stop_[1], "x", 1);
      server_.join();
    }
    for (const int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  // From now on the calling thread's flushes, and those of the threads it starts, pass here. False
  // when they cannot.
  bool hold_on_this_thread() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return false;
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    listener_ = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener_ < 0) return false;
    server_ = std::thread([this] { serve(); });
    return true;
  }

  // Lets every held flush go, and every later one at once.
  void let_go() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (const auto id : held_) answer(id, false);
    held_.clear();
  }

 private:
  void serve() {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    std::vector<char> buffer(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0 || (fds[0].revents & POLLIN) == 0) return;  // stopped, or no thread left to hold
      std::memset(buffer.data(), 0, buffer.size());
      auto* call = reinterpret_cast<seccomp_notif*>(buffer.data());
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) continue;
      std::error_code error;
      const std::string path =
          std::filesystem::read_symlink("/proc/" + std::to_string(call->pid) + "/fd/" + std::to_string(call->data.args[0]), error)
              .string();
      const bool below = !error && path.starts_with(folder_);
      std::lock_guard lock(mu_);
      if (below && !released_) held_.push_back(call->id);
      else answer(call->id, !below);
    }
  }

  // The call runs for real, or is answered as done without running.
  void answer(__u64 id, bool run) {
    seccomp_notif_resp response{};
    response.id = id;
    response.flags = run ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }

  const std::string folder_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread server_;
  std::mutex mu_;
  bool released_ = false;
  std::vector<__u64> held_;
};

}  // namespace test_support
