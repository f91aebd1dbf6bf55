#include "platform/net.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <algorithm>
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

namespace {

// One of the system's UDP tables with the owning process of each socket.
std::vector<unsigned char> udp_table(ULONG family) {
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 3 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size);
    status = ::GetExtendedUdpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                   UDP_TABLE_OWNER_PID, 0);
  }
  if (status != NO_ERROR) buffer.clear();
  return buffer;
}

// The processes of the sockets on `port` bound to 127.0.0.1 or every IPv4 address.
std::vector<DWORD> ipv4_owners(std::uint16_t port) {
  std::vector<DWORD> owners;
  const auto buffer = udp_table(AF_INET);
  if (buffer.empty()) return owners;
  const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_UDPROW_OWNER_PID& row = table->table[i];
    const DWORD address = ::ntohl(row.dwLocalAddr);
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) == port && (address == INADDR_LOOPBACK || address == INADDR_ANY))
      owners.push_back(row.dwOwningPid);
  }
  return owners;
}

// The processes of the sockets on `port` bound to every IPv6 address or to the mapped 127.0.0.1
// or 0.0.0.0.
std::vector<DWORD> ipv6_owners(std::uint16_t port) {
  std::vector<DWORD> owners;
  const auto buffer = udp_table(AF_INET6);
  if (buffer.empty()) return owners;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto* table = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_UDP6ROW_OWNER_PID& row = table->table[i];
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    const unsigned char* a = row.ucLocalAddr;
    const bool any = std::all_of(a, a + 16, [](unsigned char b) { return b == 0; });
    const bool mapped = std::equal(a, a + 12, kMapped) &&
                        ((a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1) ||
                         (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0));
    if (any || mapped) owners.push_back(row.dwOwningPid);
  }
  return owners;
}

// The user of a process this one may not open (another account's, usually): the terminal
// services' list of processes names it; empty when it does not.
std::string listed_process_user_sid(DWORD pid) {
  WTS_PROCESS_INFOW* processes = nullptr;
  DWORD count = 0;
  if (!::WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) return {};
  std::string sid;
  for (DWORD i = 0; i < count; ++i)
    if (processes[i].ProcessId == pid && processes[i].pUserSid) {
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(processes[i].pUserSid, &text)) {
        sid = win::narrow(text);
        ::LocalFree(text);
      }
      break;
    }
  ::WTSFreeMemory(processes);
  return sid;
}

}  // namespace

std::optional<PortOwner> loopback_udp_port_owner(std::uint16_t port) {
  std::vector<DWORD> owners = ipv4_owners(port);
  if (owners.empty()) owners = ipv6_owners(port);
  if (owners.empty()) return std::nullopt;
  const std::string own = win::current_user_sid();
  PortOwner owner;
  owner.this_user = true;
  for (const DWORD pid : owners) {
    // Another account's process is usually closed to this one: the terminal services' list tells
    // its account, where it can.
    win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    std::string sid = process ? win::process_user_sid(process.get()) : std::string();
    if (sid.empty()) sid = listed_process_user_sid(pid);
    if (!sid.empty() && sid == own) continue;
    owner.this_user = false;
    if (!sid.empty()) owner.user_name = win::sid_user_name(sid);
    break;
  }
  return owner;
}

}  // namespace platform
