#include "platform/net.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <winsock2.h>
#include <ws2tcpip.h>


namespace platform {

std::string local_ip_address() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return {};
  // Any routable address works; this documentation address (TEST-NET-1) only selects the route.
  std::string result;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s != INVALID_SOCKET) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    sockaddr_in local{};
    int len = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr && local.sin_addr.s_addr != 0)
      result = text;
    ::closesocket(s);
  }
  ::WSACleanup();
  return result;
}

}  // namespace platform
