// quillmere-devview: the viewer's core without its window, for local end-to-end runs. It reads
// the viewer's options, finds the node in the host list, makes the first connection and runs the
// connection thread, while a stand-in for the window prints the title and the status line at
// every change. After --seconds it closes as the window would (stop flag, Quit), saves the
// picture and prints what arrived.
//
//   quillmere-devview --view NODE [--server URL] [--session TOKEN | --account EMAIL:PASSWORD]
//                     [--secret KEY] [--relay-mode N] [--recv-mode N --recv-w W --recv-h H]
//                     [--virtual] [--viewer-name NAME] [--seconds N] [--out FILE.png]
//
// Exit codes: 0 after the run, 1 when the node is not in the list or the first connection fails
// (the text on standard error), 2 for a failed sign-in or picture.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "api/api_client.h"
#include "core/command_line.h"
#include "platform/picture_file.h"
#include "settings/config_store.h"
#include "viewer/connect_order.h"
#include "viewer/reconnect_loop.h"
#include "viewer/viewer_options.h"
#include "viewer/viewer_state.h"

namespace {

// The window's stand-in: a repaint request wakes it, and it prints what changed.
class PrintingWindow : public viewer::Repainter {
 public:
  explicit PrintingWindow(const viewer::ViewerState& shared) : shared_(shared) {}

  void request_repaint() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }

  // Shows the title and the status line as they are now, when they changed; waits at most
  // `wait` for the next repaint request first.
  void draw(std::chrono::milliseconds wait) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, wait, [&] { return woken_; });
      woken_ = false;
    }
    const std::string title = shared_.title->get();
    const std::string status = shared_.status->get().value_or("");
    if (title != title_) std::printf("title: %s\n", title.c_str());
    if (status != status_) std::printf("status: %s\n", status.c_str());
    std::fflush(stdout);
    title_ = title;
    status_ = status;
  }

 private:
  viewer::ViewerState shared_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by mu_
  std::string title_, status_;
};

std::optional<std::string> sign_in(const std::string& server, const std::string& account) {
  const auto colon = account.find(':');
  if (colon == std::string::npos) return std::nullopt;
  api::ApiReply reply = api::api_call(api::request::Login{server, account.substr(0, colon), account.substr(colon + 1), {}});
  if (auto* auth = std::get_if<api::reply::Auth>(&reply)) return auth->auth.session_id;
  if (auto* error = std::get_if<api::reply::Error>(&reply)) std::fprintf(stderr, "sign-in failed: %s\n", error->text.c_str());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  std::size_t view_index = args.size();
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--view") {
      view_index = i;
      break;
    }
  viewer::ViewerOptions options = viewer::read_viewer_options(args, view_index, settings::load_config());
  if (!core::option_value(args, "--session")) {
    if (auto account = core::option_value(args, "--account")) {
      auto token = sign_in(options.server, *account);
      if (!token) return 2;
      options.session = *token;
    }
  }
  const std::uint64_t seconds = core::parse_unsigned<std::uint64_t>(core::option_value(args, "--seconds").value_or("5")).value_or(5);
  const std::string out = core::option_value(args, "--out").value_or("devview.png");

  auto found = viewer::find_viewer_host(options);
  if (auto* text = std::get_if<std::string>(&found)) {
    std::fprintf(stderr, "%s\n", text->c_str());
    return 1;
  }
  const api::Host host = std::get<api::Host>(found);
  const std::string secret = viewer::viewer_secret(options, host);
  viewer::ConnectResult first =
      viewer::connect_direct_or_relay(options.server, options.session, host, secret, options.relay_mode);
  if (auto* failure = std::get_if<viewer::ConnectFailure>(&first)) {
    std::fprintf(stderr, "%s\n", failure->text.c_str());
    return 1;
  }
  viewer::Connected connected = std::move(std::get<viewer::Connected>(first));

  const viewer::ViewerState shared =
      viewer::make_viewer_state(host.name, viewer::requested_size(options.receive, std::nullopt));
  auto window = std::make_shared<PrintingWindow>(shared);
  viewer::ViewerConnection connection;
  connection.server = options.server;
  connection.session = options.session;
  connection.host = host;
  connection.secret = secret;
  connection.viewer_name = options.viewer_name;
  connection.host_name = host.name;
  connection.first_socket = std::move(connected.socket);
  connection.relay_mode = options.relay_mode;
  connection.virtual_display = options.receive.virtual_display;
  connection.shared = shared;
  std::thread loop([c = std::make_shared<viewer::ViewerConnection>(std::move(connection))] {
    viewer::viewer_reconnect_loop(std::move(*c));
  });
  shared.context->set(window);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) window->draw(std::chrono::milliseconds(200));

  // What the window does when it closes.
  shared.stop->store(true);
  shared.sender->send(engine::Quit{});
  loop.join();
  window->draw(std::chrono::milliseconds(0));
  shared.context->clear();  // the window holds the state that holds it: the two go together

  // The connection leaves tiles encoded until a window shows them: they are decoded here, as the
  // window would before drawing.
  shared.screen->decoder.decode_now();
  std::lock_guard lock(shared.screen->mu);
  const engine::RemoteScreen& screen = shared.screen->screen;
  int code = 0;
  if (screen.width > 0 && screen.height > 0) {
    if (auto saved = platform::save_picture(out, screen.width, screen.height, screen.pixels); saved.ok()) {
      std::printf("picture: %s\n", out.c_str());
    } else {
      std::fprintf(stderr, "%s\n", saved.error().message.c_str());
      code = 2;
    }
  }
  std::printf("frames: %llu\nbytes: %llu\ndecode_ms: %.2f\ndirect: %s\n",
              static_cast<unsigned long long>(screen.frames), static_cast<unsigned long long>(screen.bytes),
              static_cast<double>(screen.decode_ms), connected.direct ? "true" : "false");
  return code;
}
