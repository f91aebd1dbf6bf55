// quillmere-drivebridge: the drive-share road for ordinary WebDAV clients. It listens for plain TCP
// clients and connects each to a host as the account's other computer would: "QMRV", the session
// handshake with the owner key, the purpose record, then the bytes of the HTTP exchange carried
// in sealed records both ways.
//
//   quillmere-drivebridge --host ADDRESS:PORT --key-file FILE [--listen 127.0.0.1:PORT] [--purpose TEXT]
//
// Without --listen it takes a free loopback port. When ready it prints
// "quillmere-drivebridge: listening on ADDRESS:PORT". Each client gets two threads, one per
// direction, each with its own direction's cipher state; when either side closes, so does the other.
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

#include "core/unicode.h"
#include "engine/secure_channel.h"
#include "engine/tcp_stream.h"
#include "platform/file_util.h"

namespace {

constexpr std::size_t kPiece = 256 * 1024;

struct Address {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<Address> parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    const int port = std::stoi(text.substr(colon + 1));
    if (port < 0 || port > 65535) return std::nullopt;
    return Address{host, static_cast<std::uint16_t>(port)};
  } catch (...) {
    return std::nullopt;
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: quillmere-drivebridge --host ADDRESS:PORT --key-file FILE [--listen 127.0.0.1:PORT] "
               "[--purpose TEXT]\n");
  return 2;
}

// Connects one client to the host and copies until either side ends.
void bridge(std::shared_ptr<engine::Stream> client, Address host, std::string key, std::string purpose) {
  auto upstream = engine::tcp_connect(host.host, host.port, std::chrono::seconds(20));
  if (!upstream) {
    std::fprintf(stderr, "drivebridge: %s\n", upstream.error().message.c_str());
    return;
  }
  std::shared_ptr<engine::Stream> socket = std::move(*upstream);
  const std::uint8_t magic[] = {'Q', 'M', 'R', 'V'};
  if (!socket->write_all(magic).ok()) return;
  auto keys = engine::viewer_handshake(*socket, key);
  if (!keys) {
    std::fprintf(stderr, "drivebridge: handshake: %s\n", keys.error().message.c_str());
    return;
  }
  if (!engine::write_record(keys->viewer_to_host, *socket,
                            std::span(reinterpret_cast<const std::uint8_t*>(purpose.data()), purpose.size()))
           .ok())
    return;
  (void)socket->set_no_delay();
  auto up_handle = socket->second_handle();
  auto down_handle = socket->second_handle();
  if (!up_handle || !down_handle) return;
  // Each direction has a stream of its own; the unused half of each holds an empty state.
  auto up = std::make_shared<engine::SecureStream>(std::move(*up_handle), std::move(keys->viewer_to_host),
                                                   engine::CipherState());
  engine::SecureStream down(std::move(*down_handle), engine::CipherState(), std::move(keys->host_to_viewer));
  std::thread upward([client, socket, up] {
    std::vector<std::uint8_t> piece(kPiece);
    for (;;) {
      auto n = client->read(piece);
      if (!n || *n == 0) break;
      if (!up->write(std::span(piece.data(), *n)).ok() || !up->flush().ok()) break;
    }
    socket->shutdown();
    client->shutdown();
  });
  std::vector<std::uint8_t> piece(kPiece);
  for (;;) {
    auto n = down.read(piece);
    if (!n || *n == 0) break;
    if (!client->write_all(std::span(piece.data(), *n)).ok()) break;
  }
  client->shutdown();
  socket->shutdown();
  upward.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt = {{"--listen", "127.0.0.1:0"}, {"--purpose", "quillvault-v1"}};
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    opt[argv[i]] = argv[i + 1];
  }
  if (!opt.count("--host") || !opt.count("--key-file")) return usage();
  const auto host = parse_address(opt["--host"]);
  const auto listen = parse_address(opt["--listen"]);
  if (!host || !listen) return usage();
  auto key_text = platform::read_file(opt["--key-file"]);
  if (!key_text) {
    std::fprintf(stderr, "drivebridge: %s: %s\n", opt["--key-file"].c_str(), key_text.error().message.c_str());
    return 1;
  }
  const std::string key(core::trim_white_space(*key_text));
  std::signal(SIGPIPE, SIG_IGN);
  auto listener = engine::TcpListener::bind(listen->host, listen->port);
  if (!listener) {
    std::fprintf(stderr, "drivebridge: %s\n", listener.error().message.c_str());
    return 1;
  }
  std::printf("quillmere-drivebridge: listening on %s:%u\n", listen->host.c_str(), listener->port());
  std::fflush(stdout);
  for (;;) {
    auto client = listener->accept();
    if (!client) continue;
    std::thread(bridge, std::shared_ptr<engine::Stream>(std::move(*client)), *host, key, opt["--purpose"]).detach();
  }
}
