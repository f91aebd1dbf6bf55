#include "viewer/session_client.h"

#include <thread>
#include <utility>
#include <variant>

#include "engine/remote_screen.h"

namespace viewer {
namespace {

// What the writer thread takes over; a thread body must be copyable, its parts are not.
struct WriterParts {
  std::unique_ptr<engine::Stream> socket;
  engine::CipherState send;
  ViewerReceiver receiver;
};

}  // namespace

void viewer_sender_thread(std::unique_ptr<engine::Stream> socket, engine::CipherState send, ViewerReceiver receiver) {
  while (auto message = receiver.recv()) {
    if (!engine::write_record(send, *socket, engine::encode_viewer_message(*message)).ok()) break;
    if (std::holds_alternative<engine::Quit>(*message)) break;
  }
  { ViewerReceiver gone = std::move(receiver); }  // later sends find no receiver
  socket->shutdown();
}

void set_connected_title(std::string_view host_name, TitleSlot& title, const engine::Welcome& welcome) {
  std::string text = std::string(host_name) + " (" + welcome.host_name + ") — ";
  if (welcome.memo.empty()) {
    text += std::to_string(welcome.width) + "×" + std::to_string(welcome.height);
  } else {
    text += welcome.memo;
  }
  title.set(std::move(text));
}

core::Result<std::string> run_viewer_session(std::unique_ptr<engine::Stream> socket, std::string_view secret,
                                             const engine::Hello& hello, ViewerSender sender,
                                             ViewerReceiver receiver, SharedScreen& screen,
                                             std::string_view host_name, TitleSlot& title, StatusSlot& status,
                                             ContextSlot& context, const SessionOptions& options) {
  QM_TRY(socket->set_read_timeout(options.first_read_timeout));
  auto keys = engine::viewer_handshake(*socket, secret);
  QM_TRY(keys);
  // The writer thread takes over this very state: its counter goes on after the Hello's record.
  engine::CipherState send = std::move(keys->viewer_to_host);
  engine::CipherState receive = std::move(keys->host_to_viewer);
  QM_TRY(engine::write_record(send, *socket, engine::encode_viewer_message(hello)));

  auto first = engine::read_record(receive, *socket);
  if (!first.ok()) {
    if (engine::is_connection_drop(first.error())) return core::permission_denied(kKeyRejectedText);
    return first.error();
  }
  auto message = engine::decode_host_message(*first);
  QM_TRY(message);
  if (const auto* bye = std::get_if<engine::Bye>(&*message)) return bye->text;
  const auto* welcome = std::get_if<engine::Welcome>(&*message);
  if (welcome == nullptr) return core::invalid_data("no welcome");
  {
    // A new picture: under the decoder's hold too, since the window reads the picture under it.
    const auto held = screen.decoder.hold();
    std::lock_guard lock(screen.mu);
    engine::apply_host_message(screen.screen, engine::ReceivedHostMessage{*welcome, first->size(), {}, 0});
  }
  set_connected_title(host_name, title, *welcome);
  status.set(std::nullopt);
  wake_ui(context);

  QM_TRY(socket->set_read_timeout(std::nullopt));
  (void)socket->set_no_delay();
  (void)socket->set_keep_alive(options.peer_timeout);
  auto second = socket->second_handle();
  QM_TRY(second);
  auto parts = std::make_shared<WriterParts>(WriterParts{std::move(second).value(), std::move(send), std::move(receiver)});
  auto writer = options.start_thread([parts] {
    viewer_sender_thread(std::move(parts->socket), std::move(parts->send), std::move(parts->receiver));
  });
  QM_TRY(writer);

  std::string end;
  Resolution size{welcome->width, welcome->height};
  for (;;) {
    auto record = engine::read_record(receive, *socket);
    if (!record.ok()) {
      end = "연결이 끊겼습니다 (" + record.error().message + ")";
      break;
    }
    // Tiles stay encoded until the window wants the picture: of the pictures that come faster
    // than the window draws, only the parts still to be seen are decoded.
    auto received = engine::receive_encoded_host_message(*record);
    if (!received.ok()) {
      end = "받은 내용이 잘못되었습니다 (" + received.error().message + ")";
      break;
    }
    const engine::HostMessage& m = received->message;
    if (const auto* bye = std::get_if<engine::Bye>(&m)) {
      end = bye->text;
      break;
    }
    if (std::holds_alternative<engine::Welcome>(m)) continue;  // only the first one counts
    bool over_budget = false;
    {
      // A picture of another size replaces the old one: under the decoder's hold too.
      std::unique_lock<std::mutex> held;
      if (const auto* frame = std::get_if<engine::FrameUpdate>(&m);
          frame != nullptr && (frame->width != size.width || frame->height != size.height))
        held = screen.decoder.hold();
      std::lock_guard lock(screen.mu);
      engine::apply_host_message(screen.screen, std::move(*received));
      over_budget = screen.screen.pending.over_budget();
    }
    if (over_budget) screen.decoder.decode_now();
    if (const auto* frame = std::get_if<engine::FrameUpdate>(&m)) {
      (void)sender.send(engine::FrameAck{frame->frame_no});
      // A smaller screen needs a smaller decode buffer: the larger one goes (and the picture's
      // buffer shrank with the screen).
      if (std::uint64_t{frame->width} * frame->height < std::uint64_t{size.width} * size.height)
        screen.decoder.release_buffer();
      size = {frame->width, frame->height};
    }
    if (!std::holds_alternative<engine::Stats>(m)) wake_ui(context);
  }

  screen.decoder.release_buffer();  // the session's pictures are gone with it
  (void)sender.send(engine::Quit{});
  socket->shutdown();  // on Linux only a shutdown wakes a writer blocked in send
  { ViewerSender gone = std::move(sender); }
  writer->join();
  wake_ui(context);
  socket.reset();
  return end;
}

}  // namespace viewer
