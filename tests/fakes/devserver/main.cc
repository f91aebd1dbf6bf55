// quillmere-devserver: the stand-in product server and relay on 127.0.0.1, for local end-to-end
// runs. Runs until SIGINT or SIGTERM.
//
//   quillmere-devserver [--port N] [--relay-port N] [--account EMAIL:PASSWORD:NAME]...
//                       [--team TEAM:MACHINE_KEY:OWNER_EMAIL]... [--changelog FILE] [--downtime FILE]
//                       [--dist STORE] [--update CHANNEL:APPDATA.json:FILE]... [--seed-computers N:EMAIL]...
//                       [--request-log FILE]
//
// --dist serves a release store (see quillmere-publish) at GET /dist/{path}, as the server mirror
// of the release installer, and prints every request as "METHOD TARGET STATUS". --update serves
// the server road of a channel: the AppData text of the JSON file at
// /channel/CHANNEL/appdata/windows/latest and FILE at /channel/CHANNEL/binary/windows/{so_name};
// other channels answer 404, and every request is printed. --request-log appends one JSON line
// per request to FILE (method, path and body), so that a test can read what a client sent.
// --seed-computers gives the account of EMAIL N computers that never send heartbeats (see
// DevServer::seed_computers). Port 0 picks a free port. The first line printed names both
// addresses. Faults and server moves
// are scripted at run time with POST /_dev/fault and POST /_dev/announce.
#include <cstring>
#include <cerrno>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/devserver/dev_server.h"
#include "fakes/devserver/stand_in_relay.h"

namespace {

std::vector<std::string> split3(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (int i = 0; i < 2; ++i) {
    auto colon = s.find(':', start);
    if (colon == std::string::npos) return {};
    parts.push_back(s.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int usage() {
  std::fprintf(stderr,
               "usage: quillmere-devserver [--port N] [--relay-port N] [--account EMAIL:PASSWORD:NAME]...\n"
               "                           [--team TEAM:KEY:OWNER_EMAIL]... [--changelog FILE] [--downtime FILE]\n"
               "                           [--dist STORE] [--update CHANNEL:APPDATA.json:FILE]... [--seed-computers N:EMAIL]...\n"
               "                           [--request-log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 21180, relay_port = 21181;
  std::vector<std::vector<std::string>> accounts, teams, updates;
  std::optional<std::string> changelog, downtime;
  std::string dist, request_log;
  std::vector<std::pair<std::size_t, std::string>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--port") port = std::stoi(v);
    else if (a == "--relay-port") relay_port = std::stoi(v);
    else if (a == "--account" && split3(v).size() == 3) accounts.push_back(split3(v));
    else if (a == "--team" && split3(v).size() == 3) teams.push_back(split3(v));
    else if (a == "--changelog" && (changelog = read_file(v))) continue;
    else if (a == "--downtime" && (downtime = read_file(v))) continue;
    else if (a == "--dist") dist = v;
    else if (a == "--request-log") request_log = v;
    else if (auto colon = v.find(':'); a == "--seed-computers" && colon > 0 && colon <= 4 && colon != std::string::npos &&
                                       v.find_first_not_of("0123456789") == colon)
      seeds.emplace_back(std::stoul(v.substr(0, colon)), v.substr(colon + 1));
    else if (a == "--update" && split3(v).size() == 3 && read_file(split3(v)[1])) updates.push_back(split3(v));
    else return usage();
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  // A port another program holds is named, not an abort.
  for (const int p : {port, relay_port}) {
    if (p == 0) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    const int err = errno;
    ::close(fd);
    if (taken) {
      std::fprintf(stderr, "quillmere-devserver: port %d on 127.0.0.1 cannot be used: %s\n", p, std::strerror(err));
      return 1;
    }
  }
  fakes::StandInRelay relay(static_cast<std::uint16_t>(relay_port));
  fakes::DevServer server({static_cast<std::uint16_t>(port), relay.address(), nullptr});
  if (!dist.empty()) {
    server.set_dist_store(dist);
    server.set_request_log(true);
  }
  if (!request_log.empty()) server.set_request_log_file(request_log);
  for (const auto& u : updates) server.set_update_channel(u[0], *read_file(u[1]), u[2]);
  if (!updates.empty()) server.set_request_log(true);
  for (const auto& a : accounts) server.add_account(a[0], a[1], a[2]);
  for (const auto& t : teams) server.add_team(t[0], t[1], t[2]);
  for (const auto& [count, email] : seeds) server.seed_computers(count, email);
  server.set_changelog(changelog);
  server.set_downtime(downtime);
  std::printf("quillmere-devserver: server %s relay %s\n", server.url().c_str(), relay.address().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  relay.stop();
  return 0;
}
