// Telling a drive-share connection from a session by its first four bytes.
#pragma once

#include "engine/tcp_stream.h"

namespace host {

enum class Preface {
  Drive,    // "QMRV": a drive-share connection
  Session,  // "QMK1", the secure channel's magic: a viewer's session
  WrongBytes,  // four bytes that are neither: closed unanswered
  Other,       // an early close, a failed read, or fewer than four bytes in time: closed unanswered
};

// Sets a 20 s read time-out and peeks (without consuming) at up to four bytes; while only 1 to 3
// have arrived it looks again every 20 ms, at most 50 more times. A drive-share connection gets its
// time-out removed; a session keeps it (its handshake sets its own).
Preface probe_drive_preface(engine::TcpStream& socket);

}  // namespace host
