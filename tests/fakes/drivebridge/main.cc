// quillmere-drivebridge: the drive-share road for ordinary WebDAV clients. It listens for plain TCP
// clients and connects each to a host as the account's other computer would: "QMRV", the session
// handshake with the owner key, the purpose record, then the bytes of the HTTP exchange carried
// in sealed records both ways.
//
//   quillmere-drivebridge --host ADDRESS:PORT --key-file FILE [--listen 127.0.0.1:PORT] [--purpose TEXT]
//
// Without --listen it takes a free loopback port. When ready it prints
// "quillmere-drivebridge: listening on ADDRESS:PORT". Each client gets three threads: one carries
// its bytes up, one reads the host's records ahead of the client into a bounded buffer, and one
// writes them out as the client takes them; when either side closes, so does the other.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/unicode.h"
#include "engine/secure_channel.h"
#include "engine/tcp_stream.h"
#include "platform/file_util.h"

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// What the bridge holds of the host's bytes for one client: the record on its way and the opened
// bytes the client has not yet taken.
constexpr std::size_t kReadAhead = 1024 * 1024;
constexpr std::size_t kWritePiece = 64 * 1024;
// A client that takes none of its bytes for this long is given up, as the host gives up a reader.
constexpr std::chrono::seconds kClientTimeout{300};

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

// The host's bytes on their way to one client. The bytes of the record being read and the opened
// bytes not yet taken count against one bound, so that the host's bytes are read as the client
// takes them, whatever the size of the host's records (a record larger than the bound still comes
// whole once nothing else waits). Either side may close it: the reader at the host's end, the
// writer when its client is gone.
class ReadAhead {
 public:
  // Waits until bytes of the record being read may come: at most `wanted`; 0 once closed.
  std::size_t room(std::size_t wanted) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || coming_ + waiting_ < kReadAhead || waiting_ == 0; });
    if (closed_) return 0;
    if (waiting_ == 0) return wanted;
    return std::min(wanted, kReadAhead - coming_ - waiting_);
  }
  void came(std::size_t n) {
    std::lock_guard lock(mu_);
    coming_ += n;
  }
  // The record being read, `sealed` bytes of it, opened.
  void opened(std::vector<std::uint8_t> plain, std::size_t sealed) {
    std::lock_guard lock(mu_);
    coming_ -= sealed;
    waiting_ += plain.size();
    if (!plain.empty()) opened_.push_back(std::move(plain));
    cv_.notify_all();
  }
  // Up to `n` opened bytes, waiting for them; none once closed and all taken.
  std::vector<std::uint8_t> take(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !opened_.empty(); });
    if (opened_.empty()) return {};
    const std::vector<std::uint8_t>& front = opened_.front();
    n = std::min(n, front.size() - taken_);
    std::vector<std::uint8_t> piece(front.begin() + static_cast<std::ptrdiff_t>(taken_),
                                    front.begin() + static_cast<std::ptrdiff_t>(taken_ + n));
    taken_ += n;
    if (taken_ == front.size()) {
      opened_.pop_front();
      taken_ = 0;
    }
    waiting_ -= n;
    cv_.notify_all();
    return piece;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> opened_;  // guarded by mu_
  std::size_t taken_ = 0;                         // of the first opened record; guarded by mu_
  std::size_t coming_ = 0;                        // guarded by mu_
  std::size_t waiting_ = 0;                       // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
};

// Reads and opens the host's records into `ahead` until the host ends, a record fails or `ahead`
// closes.
void read_ahead(engine::Stream& host, engine::CipherState keys, ReadAhead& ahead) {
  std::vector<std::uint8_t> sealed;
  for (;;) {
    std::uint8_t length[4];
    if (ahead.room(sizeof length) == 0 || !engine::read_exact(host, length).ok()) return;
    const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                            (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
    if (n < engine::kMinSealedRecord || n > engine::kMaxSealedRecord) return;
    sealed.resize(n);
    for (std::size_t got = 0; got < n;) {
      const std::size_t room = ahead.room(n - got);
      if (room == 0) return;
      auto read = host.read(std::span(sealed).subspan(got, room));
      if (!read || *read == 0) return;
      ahead.came(*read);
      got += *read;
    }
    auto plain = engine::open_record(keys, sealed);
    if (!plain) return;
    ahead.opened(std::move(*plain), n);
  }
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
  // The upward stream's unused half holds an empty state.
  auto up = std::make_shared<engine::SecureStream>(std::move(*up_handle), std::move(keys->viewer_to_host),
                                                   engine::CipherState());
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
  ReadAhead ahead;
  std::thread downward([&ahead, down = std::shared_ptr<engine::Stream>(std::move(*down_handle)),
                        state = std::move(keys->host_to_viewer)]() mutable {
    read_ahead(*down, std::move(state), ahead);
    ahead.close();
  });
  // Written as the client takes bytes, not only once its socket has a third of its buffer free
  // (megabytes, minutes behind a slow client, in which the host's bytes would not be read).
  (void)client->set_send_timeout(kClientTimeout);
  for (;;) {
    const std::vector<std::uint8_t> piece = ahead.take(kWritePiece);
    if (piece.empty() || !client->write_all(piece).ok()) break;
  }
  ahead.close();
  client->shutdown();
  socket->shutdown();
  downward.join();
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
