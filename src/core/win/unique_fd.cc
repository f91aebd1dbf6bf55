#include "core/unique_fd.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <cstdint>

namespace core {

// A socket is closed through Winsock, which keeps state of its own for it; any other handle with
// CloseHandle (closesocket refuses it without touching it).
void close_descriptor(int fd) {
  const auto value = static_cast<std::intptr_t>(fd);
  if (::closesocket(static_cast<SOCKET>(value)) == 0) return;
  const int err = ::WSAGetLastError();
  if (err == WSAENOTSOCK || err == WSANOTINITIALISED) ::CloseHandle(reinterpret_cast<HANDLE>(value));
}

}  // namespace core
