#include "host/drive_preface.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/socket.h"

namespace host {

bool probe_drive_preface(engine::TcpStream& socket) {
  if (!socket.set_read_timeout(std::chrono::seconds(20)).ok()) return false;
  char head[4];
  for (int look = 0; look <= 50; ++look) {
    long n;
    do {
      n = platform::sock::recv(socket.fd(), head, sizeof head, true);
    } while (n < 0 && platform::sock::interrupted());
    if (n <= 0) return false;
    if (n == 4) {
      if (std::memcmp(head, "QMRV", 4) != 0) return false;
      return socket.set_read_timeout(std::nullopt).ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace host
