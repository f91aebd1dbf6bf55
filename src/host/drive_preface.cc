#include "host/drive_preface.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/secure_channel.h"
#include "platform/socket.h"

namespace host {

Preface probe_drive_preface(engine::TcpStream& socket) {
  if (!socket.set_read_timeout(std::chrono::seconds(20)).ok()) return Preface::Other;
  char head[4];
  for (int look = 0; look <= 50; ++look) {
    long n;
    do {
      n = platform::sock::recv(socket.fd(), head, sizeof head, true);
    } while (n < 0 && platform::sock::interrupted());
    if (n <= 0) return Preface::Other;
    if (n == 4) {
      if (std::memcmp(head, "QMRV", 4) == 0)
        return socket.set_read_timeout(std::nullopt).ok() ? Preface::Drive : Preface::Other;
      if (std::memcmp(head, engine::kPrefaceMagic.data(), 4) == 0) return Preface::Session;
      return Preface::WrongBytes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Preface::Other;
}

}  // namespace host
