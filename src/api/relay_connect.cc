#include "api/relay_connect.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "engine/secure_channel.h"
#include "platform/socket.h"
#include "settings/log.h"

namespace api {
namespace {

constexpr std::chrono::milliseconds kRelayConnectTimeout{5000};

void enlarge(engine::TcpStream& socket, int option, unsigned logged_option) {
  const int bytes = kSocketBufferBytes;
  if (platform::sock::set_option(socket.fd(), SOL_SOCKET, option, bytes)) return;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", logged_option);
  settings::service_log("[net] 소켓 버퍼(" + std::string(hex) + ")를 " + std::to_string(bytes) +
                        " 바이트로 늘리지 못했습니다");
}

}  // namespace

void enlarge_socket_buffers(engine::TcpStream& socket) {
  enlarge(socket, SO_RCVBUF, kReceiveBufferOption);
  enlarge(socket, SO_SNDBUF, kSendBufferOption);
}

bool is_safe_relay_ticket(std::string_view ticket) {
  if (ticket.empty()) return false;
  for (const char ch : ticket) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c >= 0x80) return false;
  }
  return true;
}

std::unique_ptr<engine::TcpStream> connect_relay(const std::string& relay, std::string_view ticket,
                                                 bool host_role) {
  if (!is_safe_relay_ticket(ticket)) return nullptr;
  const auto colon = relay.rfind(':');
  if (colon == std::string::npos) return nullptr;
  std::string name = relay.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::uint16_t port = 0;
  const char* end = relay.data() + relay.size();
  const auto parsed = std::from_chars(relay.data() + colon + 1, end, port);
  if (parsed.ec != std::errc() || parsed.ptr != end || name.empty()) return nullptr;
  auto socket = engine::tcp_connect_name(name, port, kRelayConnectTimeout);
  if (!socket.ok()) return nullptr;
  enlarge_socket_buffers(**socket);
  const std::string line = engine::relay_greeting(ticket, host_role);
  if (!(*socket)->write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}).ok())
    return nullptr;
  return std::move(socket).value();
}

}  // namespace api
