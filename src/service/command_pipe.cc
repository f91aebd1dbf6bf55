#include "service/command_pipe.h"

#include <atomic>
#include <cstdio>
#include <deque>

#include "core/thread_start.h"
#include "core/unicode.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "settings/config_store.h"
#include "settings/log.h"

namespace service {
namespace {

constexpr auto kRetryWait = std::chrono::seconds(10);
constexpr std::string_view kOkReply("OK\0", 3);
constexpr std::string_view kErrorReply("ER\0", 3);

std::filesystem::path dir_or_default(const std::filesystem::path& dir) {
  return dir.empty() ? platform::pipe::pipe_dir() : dir;
}

std::string upper_hex(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", code);
  return buf;
}

}  // namespace

std::vector<std::uint16_t> utf16_units_from_bytes(std::string_view bytes) {
  std::vector<std::uint16_t> units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return units;
}

std::string update_request_text(const std::vector<std::string>& args, std::string_view state_folder) {
  std::string text = "UPDATE\n";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  text += '\n';
  text += state_folder;
  return text;
}

std::string encode_pipe_request(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  auto put = [&](std::uint16_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  };
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = core::next_char(text, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      put(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      put(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<std::uint16_t>(c));
    }
  }
  put(0);
  return out;
}

std::string decode_pipe_request(std::string_view bytes) {
  const std::vector<std::uint16_t> units = utf16_units_from_bytes(bytes);
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      c = core::kReplacementChar;
    }
    core::append_utf8(text, c);
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string_view pipe_command_of(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.size() < request.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

namespace {

// Runs the handler on a thread of its own while the server goes on reading: a client that asks the
// same command meanwhile waits for this run and gets its answer, so a flood of requests runs one
// check at a time rather than one per request. Requests for another command wait in `later`.
void serve(platform::pipe::PipeServer& server, platform::pipe::PipeConnection first, const PipeHandler& handler,
           std::deque<platform::pipe::PipeConnection>& later) {
  const std::string request = decode_pipe_request(first.request());
  std::vector<platform::pipe::PipeConnection> sharing;
  sharing.push_back(std::move(first));
  std::atomic<bool> done{false};
  bool ok = false;
  auto worker = core::start_thread([&] {
    ok = handler(request);
    done.store(true, std::memory_order_release);
  });
  if (!worker) {
    ok = handler(request);
  } else {
    while (!done.load(std::memory_order_acquire)) {
      auto more = server.accept_one(std::chrono::milliseconds(20));
      if (!more) continue;  // none came, or one that could not be read was dropped
      if (pipe_command_of(decode_pipe_request(more->request())) == pipe_command_of(request)) sharing.push_back(std::move(*more));
      else if (later.size() < platform::pipe::kMaxWaitingClients) later.push_back(std::move(*more));
    }
    worker->join();
  }
  for (auto& connection : sharing) (void)connection.reply(ok ? kOkReply : kErrorReply);
}

}  // namespace

void command_pipe_server(PipeHandler handler, PipeServerOptions options) {
  core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  const std::filesystem::path dir = dir_or_default(options.dir);
  auto cannot_open = [&] {
    settings::service_log("[pipe] 명령 파이프를 열지 못했습니다 · 10초 뒤 다시");
    clock.sleep_for(kRetryWait);
  };
  for (;;) {
    auto server = platform::pipe::PipeServer::create(dir);
    if (!server) {
      cannot_open();
      continue;
    }
    std::deque<platform::pipe::PipeConnection> later;
    for (;;) {
      if (!later.empty()) {
        auto next = std::move(later.front());
        later.pop_front();
        serve(*server, std::move(next), handler, later);
        continue;
      }
      auto connection = server->accept_one();
      if (!connection) {
        // A client that went away or sent more than the buffer holds is dropped; a socket that
        // cannot be made is the instance that could not be created.
        if (connection.code() == platform::winerr::kBrokenPipe) continue;
        cannot_open();
        break;
      }
      serve(*server, std::move(*connection), handler, later);
    }
  }
}

core::Status send_pipe_request(std::string_view request, const std::filesystem::path& dir) {
  auto reply = platform::pipe::call_named_pipe(request, dir_or_default(dir));
  if (!reply) {
    const std::string hex = upper_hex(reply.code());
    settings::service_log("[update] 'CallNamedPipe' failed with error " + hex);
    return core::io_error("노드 서비스에 업데이트를 맡기지 못했습니다 (0x" + hex + "). 노드 서비스가 실행 중인지 확인하세요");
  }
  if (reply->size() < 3 || std::string_view(*reply).substr(0, 3) != kOkReply)
    return core::io_error("노드 서비스가 업데이트에 실패했습니다 (자세한 내용은 quillmere.log)");
  return {};
}

core::Status request_service_update(const std::filesystem::path& dir) {
  std::string state_folder;
  if (auto machine = settings::machine_config_path()) state_folder = machine->parent_path().string();
  return send_pipe_request(encode_pipe_request(update_request_text(platform::own_command_line(), state_folder)), dir);
}

}  // namespace service
