#include "host/probe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "core/channel.h"
#include "core/command_line.h"
#include "core/system_path.h"
#include "core/thread_start.h"
#include "core/unicode.h"
#include "engine/remote_screen.h"
#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "engine/tcp_stream.h"
#include "platform/console.h"
#include "platform/picture_file.h"
#include "platform/file_util.h"
#include "platform/socket.h"

namespace host {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::chrono::seconds kConnectTimeout{3};
constexpr std::chrono::seconds kWelcomeTimeout{20};
constexpr std::uint16_t kWindowsKey = 0x5B;

const char kRefusedText[] =
    "원격 컴퓨터가 접속 키를 받아 주지 않았습니다 (키가 다르거나 그 컴퓨터가 공유를 꺼 두었습니다)";

struct StatusText {
  std::mutex mu;
  std::string text;  // guarded by mu
};

void push_status_line(StatusText& status, const std::string& line) {
  std::lock_guard lock(status.mu);
  status.text += line;
  status.text += '\n';
}

void welcome_status_line(StatusText& status, const engine::Welcome& w) {
  push_status_line(status, "환영: " + w.host_name + " " + std::to_string(w.width) + "x" +
                               std::to_string(w.height) + " 메모=[" + w.memo + "]");
}

struct SharedScreen {
  std::mutex mu;
  engine::RemoteScreen screen;  // guarded by mu
  bool ended = false;           // the session is over; guarded by mu
  std::condition_variable changed;  // a frame arrived or the session ended
};

using Outgoing = core::Sender<engine::ViewerMessage>;
using Incoming = core::Receiver<engine::ViewerMessage>;

// "1.2.3.4:21190" or "[::1]:21190"; no names.
std::optional<std::pair<std::string, std::uint16_t>> parse_socket_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = core::parse_unsigned<std::uint16_t>(std::string_view(text).substr(colon + 1));
  if (!port || text[colon + 1] == '+') return std::nullopt;
  std::string host = text.substr(0, colon);
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET, host.c_str(), buf) != 1) {
    return std::nullopt;
  }
  return std::make_pair(host, *port);
}

void writer_thread(std::unique_ptr<engine::Stream> socket, engine::CipherState send, Incoming queue) {
  while (auto message = queue.recv()) {
    if (!engine::write_record(send, *socket, engine::encode_viewer_message(*message)).ok()) break;
    if (std::holds_alternative<engine::Quit>(*message)) break;
  }
  socket->shutdown();
}  // the key is wiped as the state goes

ProbeOutcome probe_session_client(std::unique_ptr<engine::Stream> socket, const std::string& key,
                                  const engine::Hello& hello, Outgoing sender, Incoming receiver,
                                  SharedScreen& shared, StatusText& status) {
  if (auto s = socket->set_read_timeout(kWelcomeTimeout); !s.ok()) return s.error();
  auto keys = engine::viewer_handshake(*socket, key);
  if (!keys.ok()) return keys.error();
  engine::CipherState send = std::move(keys->viewer_to_host);
  engine::CipherState receive = std::move(keys->host_to_viewer);
  if (auto s = engine::write_record(send, *socket, engine::encode_viewer_message(hello)); !s.ok())
    return s.error();

  auto first = engine::read_record(receive, *socket);
  if (!first.ok()) {
    // A host that opens none of its keys with the Hello just closes the connection.
    if (engine::is_connection_drop(first.error())) return core::permission_denied(kRefusedText);
    return first.error();
  }
  auto message = engine::decode_host_message(*first);
  if (!message.ok()) return message.error();
  if (auto* bye = std::get_if<engine::Bye>(&*message)) return bye->text;
  auto* welcome = std::get_if<engine::Welcome>(&*message);
  if (welcome == nullptr) return core::invalid_data("no welcome");
  {
    std::lock_guard lock(shared.mu);
    engine::apply_host_message(shared.screen, engine::ReceivedHostMessage{*welcome, first->size(), {}, 0});
  }
  welcome_status_line(status, *welcome);

  if (auto s = socket->set_read_timeout(std::nullopt); !s.ok()) return s.error();
  (void)socket->set_no_delay();
  (void)socket->set_keep_alive(engine::kSessionPeerTimeout);
  auto second = socket->second_handle();
  if (!second.ok()) return second.error();
  auto writer_job = std::make_shared<std::tuple<std::unique_ptr<engine::Stream>, engine::CipherState, Incoming>>(
      std::move(second).value(), std::move(send), std::move(receiver));
  auto writer = core::start_thread([writer_job] {
    auto& [handle, state, queue] = *writer_job;
    writer_thread(std::move(handle), std::move(state), std::move(queue));
  });
  if (!writer.ok()) return writer.error();

  ProbeOutcome outcome;
  for (;;) {
    auto record = engine::read_record(receive, *socket);
    if (!record.ok()) {
      outcome = "연결이 끊겼습니다 (" + record.error().message + ")";
      break;
    }
    auto received = engine::receive_host_message(*record, core::system_clock());
    if (!received.ok()) {
      outcome = "받은 내용이 잘못되었습니다 (" + received.error().message + ")";
      break;
    }
    if (auto* bye = std::get_if<engine::Bye>(&received->message)) {
      outcome = bye->text;
      break;
    }
    if (std::holds_alternative<engine::Welcome>(received->message)) continue;
    const auto* frame = std::get_if<engine::FrameUpdate>(&received->message);
    {
      std::lock_guard lock(shared.mu);
      engine::apply_host_message(shared.screen, *received);
    }
    if (frame != nullptr) {
      shared.changed.notify_all();
      sender.send(engine::FrameAck{frame->frame_no});
    }
  }
  sender.send(engine::Quit{});
  socket->shutdown();
  { Outgoing gone = std::move(sender); }
  writer->join();
  return outcome;
}

std::string format_seconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<float>(seconds));
  return buf;
}

std::string second_label(std::uint64_t second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%3llu", static_cast<unsigned long long>(second));
  return buf;
}

}  // namespace

double bright_fraction(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  std::uint64_t bright = 0;
  for (std::size_t p = 0; p + 3 < rgba.size(); p += 4) {
    if (unsigned{rgba[p]} + rgba[p + 1] + rgba[p + 2] >= 31) ++bright;
  }
  return static_cast<double>(bright) / (static_cast<double>(width) * height);
}

std::string describe_outcome(const ProbeOutcome& outcome) {
  if (const auto* error = std::get_if<core::Error>(&outcome))
    return std::string("Err(") + core::kind_name(error->kind) + ": " + error->message + ")";
  std::string out = "Ok(\"";
  for (const char ch : std::get<std::string>(outcome)) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\")";
}

ProbeSettings read_probe_settings(const std::vector<std::string>& args, std::size_t probe_index) {
  ProbeSettings s;
  if (probe_index + 1 < args.size()) s.address = args[probe_index + 1];
  if (auto path = core::option_value(args, "--secret-file")) {
    auto text = platform::read_file(core::utf8_path(*path));
    if (text.ok() && core::is_valid_utf8(*text)) s.access_key = std::string(core::trim_white_space(*text));
  }
  if (auto out = core::option_value(args, "--out")) s.picture_path = *out;
  if (auto want = core::option_value(args, "--want")) {
    const auto x = want->find('x');
    if (x != std::string::npos) {
      auto w = core::parse_unsigned<std::uint32_t>(std::string_view(*want).substr(0, x));
      auto h = core::parse_unsigned<std::uint32_t>(std::string_view(*want).substr(x + 1));
      if (w && h) {
        s.want_width = *w;
        s.want_height = *h;
      }
    }
  }
  if (auto hold = core::option_value(args, "--hold")) {
    s.hold_seconds = std::max<std::uint64_t>(core::parse_unsigned<std::uint64_t>(*hold).value_or(2), 1);
  }
  s.press_win = core::has_flag(args, "--press-win");
  s.virtual_display = core::has_flag(args, "--virtual");
  return s;
}

int probe_command(const std::vector<std::string>& args, std::size_t probe_index) {
  return run_probe(read_probe_settings(args, probe_index), 21190);
}

int run_probe(const ProbeSettings& settings, std::uint16_t port) {
  const std::string joined = settings.address + ":" + std::to_string(port);
  auto address = parse_socket_address(joined);
  std::unique_ptr<engine::TcpStream> socket;
  if (address) {
    auto connected = engine::tcp_connect(address->first, address->second, kConnectTimeout);
    if (connected.ok()) socket = std::move(connected).value();
  }
  if (!socket) {
    platform::write_text(stdout, "연결 실패: " + joined + "\n");
    return 2;
  }

  SharedScreen shared;
  StatusText status;
  auto [sender, receiver] = core::channel<engine::ViewerMessage>();
  const auto start = Steady::now();
  std::atomic<bool> session_ended{false};
  const engine::Hello hello{settings.want_width, settings.want_height, settings.virtual_display, "probe"};
  auto end_session = [&](const ProbeOutcome& outcome) {
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    push_status_line(status, format_seconds(seconds) + "s 세션 끝: " + describe_outcome(outcome));
    session_ended = true;
    {
      std::lock_guard lock(shared.mu);
      shared.ended = true;
    }
    shared.changed.notify_all();
  };
  auto job = std::make_shared<std::tuple<std::unique_ptr<engine::TcpStream>, Outgoing, Incoming>>(
      std::move(socket), sender, std::move(receiver));
  // A session thread the system refuses ends the session at once with that error.
  auto session = core::start_thread([&, job] {
    auto& [session_socket, session_sender, session_receiver] = *job;
    end_session(probe_session_client(std::move(session_socket), settings.access_key, hello,
                                     std::move(session_sender), std::move(session_receiver), shared, status));
  });
  if (!session.ok()) {
    job.reset();
    end_session(session.error());
  }

  if (settings.first_frame_wait.count() > 0) {
    std::unique_lock lock(shared.mu);
    shared.changed.wait_for(lock, settings.first_frame_wait,
                            [&] { return shared.screen.frames > 0 || shared.ended; });
  }
  std::uint64_t last_count = 0;
  for (std::uint64_t i = 0; i < settings.hold_seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sender.send(engine::MouseMove{i % 2 == 0 ? 100 : 150, 100});
    if (settings.press_win && (i == 2 || i == 7)) {
      sender.send(engine::Key{kWindowsKey, true});
      sender.send(engine::Key{kWindowsKey, false});
      push_status_line(status, second_label(i + 1) + "s Windows 키 보냄");
    }
    std::uint64_t count;
    {
      std::lock_guard lock(shared.mu);
      count = shared.screen.frames;
    }
    push_status_line(status, second_label(i + 1) + "s 프레임 " + std::to_string(count) + " (+" +
                                 std::to_string(count - last_count) + ")");
    last_count = count;
    if (session_ended) break;
  }

  const bool ended_early = session_ended;
  sender.send(engine::Quit{});
  int code;
  bool bright_enough = false;
  {
    std::lock_guard lock(shared.mu);
    const engine::RemoteScreen& screen = shared.screen;
    if (screen.frames == 0 || screen.width == 0) {
      push_status_line(status, "화면을 받지 못했습니다");
      code = 3;
    } else {
      const double fraction = bright_fraction(screen.pixels, screen.width, screen.height);
      (void)platform::save_picture(core::utf8_path(settings.picture_path), screen.width, screen.height, screen.pixels);
      char percent[32];
      std::snprintf(percent, sizeof percent, "%.1f", fraction * 100);
      push_status_line(status, "화면 " + std::to_string(screen.width) + "x" + std::to_string(screen.height) +
                                   " · 밝은 픽셀 " + percent + "% · " + settings.picture_path + " 저장");
      bright_enough = fraction >= 0.01;
      code = bright_enough ? 0 : 4;
    }
  }
  { auto gone = std::move(sender); }
  if (session.ok()) session->join();
  if (ended_early) push_status_line(status, "세션이 시험 시간보다 먼저 끝났습니다");
  {
    std::lock_guard lock(status.mu);
    std::ofstream report(core::system_path(core::utf8_path(settings.picture_path + ".txt")),
                         std::ios::binary | std::ios::trunc);
    report << status.text;
  }
  return ended_early && bright_enough ? 5 : code;
}

}  // namespace host
