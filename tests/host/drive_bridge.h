// Test fixture: quillmere-drivebridge, the development bridge, on a free loopback port in front of a
// host: the road the account's other computers take to its shared folders, for ordinary clients.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace host_test {

class Bridge {
 public:
  Bridge(std::uint16_t host_port, const std::filesystem::path& key_file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    platform::SpawnOptions options;
    options.stdout_fd = fds[1];
    options.die_with_parent = true;
    auto pid = platform::spawn_process(QM_DRIVEBRIDGE, {"--host", "127.0.0.1:" + std::to_string(host_port),
                                                        "--key-file", key_file.string()},
                                       options);
    ::close(fds[1]);
    if (pid) pid_ = *pid;
    // "quillmere-drivebridge: listening on 127.0.0.1:PORT"
    std::string line;
    pollfd wait{fds[0], POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 60'000) > 0 && ::read(fds[0], &c, 1) == 1) line += c;
    ::close(fds[0]);
    const std::string prefix = "quillmere-drivebridge: listening on ";
    if (!line.starts_with(prefix)) return;
    address_ = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  }
  ~Bridge() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)platform::wait_process(pid_);
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // "http://127.0.0.1:PORT", empty when the bridge did not come up.
  std::string url() const { return address_.empty() ? "" : "http://" + address_; }
  // 0 when the bridge did not come up.
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
};

}  // namespace host_test
