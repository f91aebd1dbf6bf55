#include "fakes/release/store_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "core/unique_fd.h"
#include "platform/file_util.h"
#include "platform/process.h"

namespace fakes {
namespace {

std::uint16_t free_loopback_port() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

bool answers(std::uint16_t port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace

StoreServer::StoreServer(std::filesystem::path store) : store_(std::move(store)) {
  log_ = store_.parent_path() / (store_.filename().string() + "-server.log");
  // Another test may take the chosen port first: try a few.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_loopback_port();
    core::UniqueFd log(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    platform::SpawnOptions o;
    o.stderr_fd = log.get();
    o.die_with_parent = true;
    o.env["PYTHONUNBUFFERED"] = "1";
    auto pid = platform::spawn_process(python(),
                                       {"-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                                        "--directory", store_.string()},
                                       o);
    if (!pid) continue;
    // Generous: the machine may be busy with other builds and tests.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers(port_)) {
        pid_ = *pid;
        break;
      }
      int status = 0;
      if (::waitpid(*pid, &status, WNOHANG) == *pid) break;  // it could not bind; next port
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ < 0 && ::kill(*pid, SIGKILL) == 0) ::waitpid(*pid, nullptr, 0);
  }
}

StoreServer::~StoreServer() { stop(); }

std::string StoreServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> StoreServer::requests() const {
  std::vector<std::string> out;
  std::istringstream lines(platform::read_file(log_).value_or(""));
  static const std::regex request(R"re("GET (\S+) HTTP/)re");
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, m, request)) out.push_back(m[1]);
  return out;
}

void StoreServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace fakes
