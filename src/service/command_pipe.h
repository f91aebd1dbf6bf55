// The command pipe through which a process without administrator rights (the main window, any
// other instance of the program) asks the node service, which may change the installed program
// folder, to install an update. The transport is platform/named_pipe.h: one server instance at a
// time, one message each way.
//
// Request: "UPDATE", a line feed, the client's command line (program first) joined with blanks, a
// line feed and the client's state folder (the folder of the machine-wide config.json, empty when
// there is none), as UTF-16LE followed by a 16-bit NUL. Only the first line is acted on; the rest
// is informative and never logged. Reply: exactly 3 bytes, "OK" or "ER" and a zero byte.
//
// Any local user may connect and send "UPDATE": the handler only ever runs the update check that
// the node service runs on its own anyway. No client can hold the server (see named_pipe.h), and
// requests for the command being handled share its answer: a flood runs one check at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace service {

// Takes the request text; true gives the reply "OK", false "ER". Called on the server's thread.
using PipeHandler = std::function<bool(const std::string& request)>;

// Each pair of bytes as one little-endian unit, in order; a last odd byte is ignored.
std::vector<std::uint16_t> utf16_units_from_bytes(std::string_view bytes);

// The request text as the client sends it: "UPDATE\n{arguments joined by blanks}\n{state folder}".
std::string update_request_text(const std::vector<std::string>& args, std::string_view state_folder);
// UTF-16LE of the text (every character, an invalid UTF-8 byte as U+FFFD) and one 16-bit NUL.
std::string encode_pipe_request(std::string_view text);
// The command a request names: its first line (up to the first line feed), a carriage return
// before the line feed removed.
std::string_view pipe_command_of(std::string_view request);
// The server's reading of a message: an odd last byte dropped, UTF-16LE decoded with every unpaired
// surrogate as U+FFFD, and every U+0000 at the end removed.
std::string decode_pipe_request(std::string_view bytes);

struct PipeServerOptions {
  std::filesystem::path dir;       // empty: platform::pipe::pipe_dir()
  core::Clock* clock = nullptr;    // the 10-second wait before another try; nullptr: the system clock
};

// Thread body: serves requests for the life of the process and never returns. The handler runs on
// a thread of its own while the server goes on reading requests; those for the same command (the
// first line) get that run's answer, others are handled after it.
// A name it cannot take or a socket it cannot make logs "[pipe] 명령 파이프를 열지 못했습니다 · 10초 뒤
// 다시" and is tried again 10 s later; a client whose message cannot be read is dropped without a
// reply. The node service starts it with its update handler.
[[noreturn]] void command_pipe_server(PipeHandler handler, PipeServerOptions options = {});

// Sends "UPDATE" to the node service and waits, without a time-out, for its reply (which comes
// after its whole update check). A call that fails with the Windows code x logs "[update]
// 'CallNamedPipe' failed with error {x in upper-case hex}" and gives the error "노드 서비스에
// 업데이트를 맡기지 못했습니다 (0x{x}). 노드 서비스가 실행 중인지 확인하세요"; a reply other than "OK" and
// a zero byte gives "노드 서비스가 업데이트에 실패했습니다 (자세한 내용은 quillmere.log)". Blocks: call it
// from a worker thread or a command mode.
core::Status request_service_update(const std::filesystem::path& dir = {});
// The same call with a request of the caller's (encoded as the pipe carries it).
core::Status send_pipe_request(std::string_view request, const std::filesystem::path& dir = {});

}  // namespace service
