// How the viewer reaches the host of one node: directly on the local network (TCP 21190 on the
// host's lan_ip) or through a relay that the server offers, in the order the relay mode asks for.
// Every call blocks: up to 1.5 s per direct address, 10 s for the relay offer, 5 s for the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/wire_types.h"
#include "core/result.h"
#include "engine/tcp_stream.h"

namespace viewer {

inline constexpr std::uint16_t kDirectPort = 21190;

inline constexpr char kRelayRefusedText[] = "이 컴퓨터에 접속할 권한이 없습니다";
inline constexpr char kRelayUnreachableText[] = "중계 서버에 연결하지 못했습니다";
inline constexpr char kRelayFallbackLog[] = "[view] Force Relay Mode: Off (서버에 중계 없음) · 직접 연결을 시도합니다";

struct Connected {
  std::unique_ptr<engine::TcpStream> socket;
  bool direct = false;  // true only for a socket of the direct road
};

// A failed connect: the text for the user, and whether the server refused this viewer the
// access (the relay offer's 403), after which trying again is pointless.
struct ConnectFailure {
  std::string text;
  bool access_refused = false;
};

using ConnectResult = std::variant<Connected, ConnectFailure>;

struct ConnectSettings {
  std::uint16_t direct_port = kDirectPort;
  std::chrono::milliseconds direct_timeout{1500};
  std::chrono::milliseconds offer_timeout{10'000};
  // This computer's address on the local network (for the same-/24 rule of relay mode 2).
  std::function<std::string()> local_address;  // empty: platform::local_ip_address, once per process
  // Names or address texts to numeric addresses, in the resolver's order.
  std::function<core::Result<std::vector<std::string>>(const std::string&, std::uint16_t)> resolve =
      engine::resolve_addresses;
};

// Whether the direct road is tried before the relay offer: always in mode 0; in other modes only
// when the mode is even and the host's lan_ip is on this computer's /24 network.
bool direct_first(std::uint32_t relay_mode, std::string_view lan_ip, std::string_view local_ip);

// Tries every address the host's lan_ip resolves to, in order, on the direct port; the first
// that connects gets 5 MiB buffers. None for an empty lan_ip (no try) or when all fail.
std::unique_ptr<engine::TcpStream> connect_direct(const api::Host& host, const ConnectSettings& settings = {});

// The connect order. `server` may end in any number of "/".
ConnectResult connect_direct_or_relay(const std::string& server, const std::string& session, const api::Host& host,
                                      const std::string& secret, std::uint32_t relay_mode,
                                      const ConnectSettings& settings = {});

}  // namespace viewer
