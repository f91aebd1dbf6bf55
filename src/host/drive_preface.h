// Telling a drive-share connection from a session by its first four bytes.
#pragma once

#include "engine/tcp_stream.h"

namespace host {

// Sets a 20 s read time-out and peeks (without consuming) at up to four bytes; while only 1 to 3
// have arrived it looks again every 20 ms, at most 50 more times. True when four bytes are there
// and they are "QMRV" (the time-out is then removed); false when the peer closed, a read failed
// or timed out, or the looks ran out (the time-out then stays set).
bool probe_drive_preface(engine::TcpStream& socket);

}  // namespace host
