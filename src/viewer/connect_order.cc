#include "viewer/connect_order.h"

#include <optional>
#include <utility>

#include "api/api_client.h"
#include "api/http_client.h"
#include "api/relay_connect.h"
#include "core/helpers.h"
#include "core/json_record.h"
#include "platform/net.h"
#include "settings/log.h"

namespace viewer {
namespace {

// An offer is a few hundred bytes; a longer body is not an offer.
constexpr std::size_t kOfferBodyLimit = 64 * 1024;

std::string local_address(const ConnectSettings& settings) {
  if (settings.local_address) return settings.local_address();
  static const std::string address = platform::local_ip_address();
  return address;
}

std::string no_relay_text(const api::Host& host) {
  const std::string address = host.lan_ip.empty() ? "주소 없음" : host.lan_ip;
  return "'" + host.name + "' 에 직접 연결(" + address + ":" + std::to_string(kDirectPort) +
         ")이 안 되었고, 서버가 예전 버전이라 중계도 지원하지 않습니다. 서버를 새 버전으로 다시 "
         "올리고(docker compose up -d --build), '" +
         host.name + "' 의 Quillmere도 새 버전인지 확인하세요.";
}

std::string request_failed(std::string_view why) { return "중계 요청 실패: " + std::string(why); }

// The relay offer and, when the server gave one, the relay joined as the viewer. The status of
// the reply comes back beside the outcome, for the fallback after a 404.
std::pair<ConnectResult, int> relay_road(const std::string& server, const std::string& session,
                                         const api::Host& host, const std::string& secret,
                                         const ConnectSettings& settings) {
  api::HttpSettings http;
  http.total_timeout = settings.offer_timeout;
  api::HttpAgent agent(http);
  api::HttpRequest request;
  request.method = "POST";
  request.url = api::api_base_url(server) + "/v2/relay/offer";
  request.headers = {{"Authorization", "Bearer " + session}, {"Content-Type", "application/json"}};
  request.body = core::json::to_json(api::RelayOfferRequest{host.peer_id, secret});
  auto response = agent.send(request);
  if (!response.ok()) return {ConnectFailure{request_failed(response.error().message)}, 0};
  const int status = response->status();
  if (status == 403) return {ConnectFailure{kRelayRefusedText, true}, status};
  if (status == 404) return {ConnectFailure{no_relay_text(host)}, status};
  if (status < 200 || status > 299) return {ConnectFailure{request_failed("status code " + std::to_string(status))}, status};
  const std::string body = response->read_all(kOfferBodyLimit);
  if (response->failure()) return {ConnectFailure{request_failed(response->failure()->message)}, status};
  auto offer = core::json::parse<api::RelayOffer>(body);
  if (!offer.ok()) return {ConnectFailure{offer.error().message}, status};
  auto socket = api::connect_relay(offer->relay, offer->ticket, false);
  if (!socket) return {ConnectFailure{kRelayUnreachableText}, status};
  return {Connected{std::move(socket), false}, status};
}

}  // namespace

bool direct_first(std::uint32_t relay_mode, std::string_view lan_ip, std::string_view local_ip) {
  if (relay_mode == 0) return true;
  return relay_mode % 2 == 0 && core::same_subnet24(lan_ip, local_ip);
}

std::unique_ptr<engine::TcpStream> connect_direct(const api::Host& host, const ConnectSettings& settings) {
  if (host.lan_ip.empty()) return nullptr;
  auto addresses = settings.resolve(host.lan_ip, settings.direct_port);
  if (!addresses.ok()) return nullptr;
  for (const std::string& address : *addresses) {
    auto socket = engine::tcp_connect(address, settings.direct_port, settings.direct_timeout);
    if (!socket.ok()) continue;
    api::enlarge_socket_buffers(**socket);
    return std::move(socket).value();
  }
  return nullptr;
}

ConnectResult connect_direct_or_relay(const std::string& server, const std::string& session, const api::Host& host,
                                      const std::string& secret, std::uint32_t relay_mode,
                                      const ConnectSettings& settings) {
  const bool direct_tried = direct_first(relay_mode, host.lan_ip, local_address(settings));
  if (direct_tried) {
    if (auto socket = connect_direct(host, settings)) return Connected{std::move(socket), true};
  }
  auto [result, status] = relay_road(server, session, host, secret, settings);
  if (status == 404 && !direct_tried) {
    settings::service_log(kRelayFallbackLog);
    if (auto socket = connect_direct(host, settings)) return Connected{std::move(socket), true};
  }
  return std::move(result);
}

}  // namespace viewer
