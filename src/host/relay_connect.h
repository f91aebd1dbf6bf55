// Joining a relay endpoint, and the socket buffers of every session connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/tcp_stream.h"

namespace host {

inline constexpr int kSocketBufferBytes = 5 * 1024 * 1024;

// Sets the socket's receive buffer and then its send buffer to 5 MiB; a failure is logged as
// "[net] 소켓 버퍼({})를 {} 바이트로 늘리지 못했습니다" and otherwise ignored.
void enlarge_socket_buffers(engine::TcpStream& socket);

// True when the ticket may stand in a join line: not empty, and no white space or control
// character that could end the line or add words to it.
bool is_safe_relay_ticket(std::string_view ticket);

// Connects to the relay ("host:port", "[v6]:port"; the first address a name yields) within 5 s,
// enlarges the buffers and writes the join line for the role. None after any failure, and for
// a ticket that is not safe (nothing is sent then). Logs nothing.
std::unique_ptr<engine::TcpStream> connect_relay(const std::string& relay, std::string_view ticket,
                                                 bool host_role);

}  // namespace host
