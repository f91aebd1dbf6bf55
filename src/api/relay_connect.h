// Joining a relay endpoint that the server offered, and the socket buffers of every session
// connection. Used by the host's relay poll and direct listener and by the viewer's connect order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/tcp_stream.h"

namespace api {

inline constexpr int kSocketBufferBytes = 5 * 1024 * 1024;
// The buffers' option numbers as the log names them (the Windows values of SO_RCVBUF and
// SO_SNDBUF), so that log lines read the same on every platform.
inline constexpr unsigned kReceiveBufferOption = 0x1002;
inline constexpr unsigned kSendBufferOption = 0x1001;

// Sets the socket's receive buffer and then its send buffer to 5 MiB; each failure is logged as
// "[net] 소켓 버퍼(0x1002)를 5242880 바이트로 늘리지 못했습니다" (0x1001 for the send buffer) and
// otherwise ignored.
void enlarge_socket_buffers(engine::TcpStream& socket);

// True when the ticket may stand in a join line: not empty, and no white space or control
// character that could end the line or add words to it.
bool is_safe_relay_ticket(std::string_view ticket);

// Connects to the relay ("host:port", "[v6]:port"; the first address a name yields) within 5 s,
// enlarges the buffers and writes the join line for the role. None after any failure, and for
// a ticket that is not safe (nothing is sent then). Logs nothing.
std::unique_ptr<engine::TcpStream> connect_relay(const std::string& relay, std::string_view ticket,
                                                 bool host_role);

}  // namespace api
