// A release store served over HTTP on 127.0.0.1 by Python's own file server
// (python3 -m http.server PORT --bind 127.0.0.1 --directory STORE), the way a plain static mirror
// serves it. The server's request log tells which store paths were asked for. Tests only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fakes {

class StoreServer {
 public:
  // Starts the server and waits until it answers; running() tells whether it came up.
  explicit StoreServer(std::filesystem::path store);
  ~StoreServer();
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  bool running() const { return pid_ > 0; }
  // "http://127.0.0.1:PORT/", the value of QUILLMERE_DIST_BASE that points at the store.
  std::string url() const;
  std::uint16_t port() const { return port_; }
  // The request targets logged so far ("/channels/windows-stable.json", ...), oldest first.
  std::vector<std::string> requests() const;
  // Ends the server; afterwards its port is closed.
  void stop();

 private:
  std::filesystem::path store_;
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace fakes
