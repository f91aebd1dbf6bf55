#include "platform/net.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/win/security.h"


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

std::optional<PortOwner> loopback_udp_port_owner(std::uint16_t port) {
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 3 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size);
    status = ::GetExtendedUdpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                   UDP_TABLE_OWNER_PID, 0);
  }
  if (status != NO_ERROR) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_UDPROW_OWNER_PID& row = table->table[i];
    const DWORD address = ::ntohl(row.dwLocalAddr);
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port || (address != INADDR_LOOPBACK && address != INADDR_ANY))
      continue;
    win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.dwOwningPid));
    if (!process) return std::nullopt;  // another account's process this one may not look into
    const std::string sid = win::process_user_sid(process.get());
    if (sid.empty()) return std::nullopt;
    PortOwner owner;
    owner.this_user = sid == win::current_user_sid();
    owner.user_name = win::sid_user_name(sid);
    return owner;
  }
  return std::nullopt;
}

}  // namespace platform
