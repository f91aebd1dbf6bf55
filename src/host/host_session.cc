#include "host/host_session.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "engine/tile_codec.h"
#include "host/host_log.h"
#include "host/host_reader.h"
#include "settings/log.h"

namespace host {
namespace {

using engine::HostMessage;
using Clock = std::chrono::steady_clock;

constexpr int kFirstFrameTries = 33;
constexpr std::chrono::milliseconds kFirstFrameRetry{60};
constexpr std::uint64_t kIdleRefreshMs = 250;
constexpr int kChangedQualityLow = 55;
constexpr int kChangedQuality = 75;
constexpr int kRefreshQuality = 90;

const char kKeepHostSetting[] = "호스트 해상도 유지 (호스트 설정)";
const char kKeepGuest[] = "호스트 해상도 유지 (컴퓨터 주인이 아닌 접속)";
const char kOriginalResolution[] = "원격 컴퓨터의 원래 해상도";
const char kResolutionRefused[] =
    "호스트가 해상도를 유지합니다 (호스트 설정 또는 컴퓨터 주인이 아닌 접속)";

// The session's sending side: the only writer of the socket.
class Sender {
 public:
  Sender(engine::Stream& socket, engine::CipherState state) : socket_(socket), state_(std::move(state)) {}

  core::Status send(const HostMessage& message) { return send_encoded(engine::encode_host_message(message)); }

  core::Status send_encoded(std::span<const std::uint8_t> plaintext) {
    if (broken_) return core::io_error("an earlier write failed");
    auto written = engine::write_record(state_, socket_, plaintext, record_);
    // After a failed write an unknown part of a record may be out: nothing after it would open.
    if (!written.ok()) broken_ = true;
    return written;
  }

  bool broken() const { return broken_; }

 private:
  engine::Stream& socket_;
  engine::CipherState state_;
  std::vector<std::uint8_t> record_;  // the sealed record, kept from record to record
  bool broken_ = false;
};

struct DisplayNegotiation {
  std::string memo;
  bool may_change_resolution = false;
};

DisplayNegotiation negotiate_display(HostBackend& backend, const engine::Hello& hello, bool owner,
                                     const engine::HostSessionSettings& settings) {
  const bool size_asked = hello.width != 0 && hello.height != 0;
  if (!owner) {
    std::string notice;
    if (size_asked) notice = settings.stream_keep_resolution ? kKeepHostSetting : kKeepGuest;
    return {notice, false};
  }
  // The virtual display gets the same clamped size that a display-mode change would.
  const auto [vw, vh] = engine::clamp_resolution(hello.width, hello.height);
  const std::optional<std::string> virtual_notice =
      backend.ensure_virtual_display(hello.virtual_display, vw, vh);
  std::string notice;
  if (settings.stream_keep_resolution) {
    if (size_asked) notice = kKeepHostSetting;
  } else if (size_asked) {
    notice = backend.set_display_mode(vw, vh);
  }
  return {welcome_memo(virtual_notice, notice), !settings.stream_keep_resolution};
}

// The frame loop and its working values.
class FrameLoop {
 public:
  FrameLoop(Sender& sender, HostBackend& backend, SessionShared& shared,
            const engine::HostSessionSettings& settings, core::Clock& clock,
            std::optional<CapturedFrame> held_frame, bool may_change_resolution,
            std::function<void(const FrameStepTimes&)> observer)
      : sender_(sender),
        backend_(backend),
        shared_(shared),
        settings_(settings),
        clock_(clock),
        held_frame_(std::move(held_frame)),
        may_change_resolution_(may_change_resolution),
        fps_(engine::clamp_fps(settings)),
        frame_interval_(1'000'000 / fps_),
        bit_rate_(engine::bandwidth_bps(settings)),
        observer_(std::move(observer)) {
    const auto now = clock_.now();
    pace_deadline_ = now;
    next_pass_at_ = now;
    low_quality_deadline_ = now;
    last_stats_ = now;
  }

  // One pass; false when a send failed and the loop must end.
  bool pass() {
    const auto t0 = clock_.now();
    worked_ = false;
    if (!take_resolution_wish()) return false;

    const std::uint32_t limit = engine::inflight_limit(shared_.rtt_us.load(), fps_);
    const std::uint32_t in_flight = frames_sent_ - shared_.highest_ack.load();
    const bool window_open = in_flight < limit;
    auto now = clock_.now();
    // The next frame is captured and encoded while the last one's bytes still hold the pacing
    // rule, so that it is ready when the rule lets it go (send_frame waits for that moment):
    // only the sends keep the rule's distance, not the whole steps.
    const bool pace_holds = now + std::chrono::microseconds(lead_us_) < pace_deadline_;
    if (window_open && pace_holds) low_quality_deadline_ = now + std::chrono::seconds(1);
    const int quality = now < low_quality_deadline_ ? kChangedQualityLow : kChangedQuality;
    const bool screen_wanted = window_open && !pace_holds;
    if (screen_wanted && !frame_step(quality)) return false;
    if (screen_gone_) return false;

    if (auto position = backend_.cursor_position()) {
      const engine::Cursor cursor{position->x, position->y, backend_.cursor_shape()};
      if (!last_cursor_ || !(*last_cursor_ == cursor)) {
        last_cursor_ = cursor;
        worked_ = true;
        if (!sender_.send(cursor).ok()) return false;
      }
    }
    if (auto text = backend_.read_clipboard_change()) {
      worked_ = true;
      if (!sender_.send(engine::ClipboardText{std::move(*text)}).ok()) return false;
    }
    now = clock_.now();
    if (now - last_stats_ >= kStatsEvery) {
      last_stats_ = now;
      if (!sender_.send(engine::Stats{encode_avg_us_, shared_.rtt_us.load()}).ok()) return false;
    }
    // A pass that sent something is followed by the next one a frame interval later: the rate
    // cap. One that found nothing waits for the next change instead, where the backend can tell
    // one: a change then starts a pass at once.
    if (!worked_ && wait_for_change(screen_wanted, window_open)) return true;
    // The passes keep to a schedule of whole intervals, so that a late wake-up is not carried into
    // every later pass (a scene at the frame rate would lose a frame whenever the delays added up
    // to an interval); one that comes more than an interval late starts the schedule afresh.
    const std::chrono::microseconds interval(frame_interval_);
    next_pass_at_ = t0 - next_pass_at_ < interval ? next_pass_at_ + interval : t0 + interval;
    const auto left = next_pass_at_ - clock_.now();
    if (left > Clock::duration::zero())
      clock_.sleep_for(std::chrono::ceil<core::Clock::Duration>(left));
    return true;
  }

  const std::optional<core::Error>& frame_error() const { return frame_error_; }
  // The last pass found the screen gone: the loop ends.
  bool screen_gone() const { return screen_gone_; }

 private:
  static constexpr std::chrono::seconds kStatsEvery{1};

  // Sleeps until the screen (when `screen_wanted`) or the cursor changes, the reader rings (an
  // acknowledgement, a wish, the end), or the loop's next duty falls due: the statistics, an idle
  // refresh, the pacing deadline of a frame that waits for it. False, without sleeping, when the
  // backend cannot tell changes or already has one.
  bool wait_for_change(bool screen_wanted, bool window_open) {
    wait_fds_.clear();
    if (backend_.change_hint(screen_wanted, wait_fds_) != platform::ChangeHint::Quiet) return false;
    auto due = last_stats_ + kStatsEvery;
    if (stamps_)
      if (const auto refresh = engine::next_idle_refresh(*stamps_, kIdleRefreshMs)) due = std::min(due, *refresh);
    if (window_open && !screen_wanted) due = std::min(due, pace_deadline_);
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(due - clock_.now());
    if (timeout > std::chrono::microseconds::zero() && !shared_.stop)
      (void)platform::wait_for_change(wait_fds_, shared_.bell, timeout);
    return true;
  }

  bool take_resolution_wish() {
    PendingResolution wish;
    {
      std::lock_guard lock(shared_.resolution_mu);
      wish = std::exchange(shared_.resolution, PendingResolution{});
    }
    if (!wish.pending) return true;
    std::string notice;
    if (wish.width == 0 || wish.height == 0) {
      backend_.restore_display();
      notice = kOriginalResolution;
    } else if (may_change_resolution_) {
      const auto [w, h] = engine::clamp_resolution(wish.width, wish.height);
      notice = backend_.set_display_mode(w, h);
    } else {
      notice = kResolutionRefused;
    }
    shared_.refresh = true;
    held_frame_.reset();
    return sender_.send(engine::Notice{std::move(notice)}).ok();
  }

  bool frame_step(int quality) {
    FrameStepTimes times;
    times.at = clock_.now();
    const bool sent = frame_step_timed(quality, times);
    if (observer_ && (times.capture.count() > 0 || times.bytes > 0)) observer_(times);
    return sent;
  }

  static std::chrono::microseconds micros_since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from);
  }

  bool frame_step_timed(int quality, FrameStepTimes& times) {
    std::optional<CapturedFrame> frame = std::exchange(held_frame_, std::nullopt);
    if (!frame) {
      frame = backend_.capture_frame();
      times.capture = std::max(micros_since(times.at, clock_.now()), std::chrono::microseconds(1));
    }
    if (!frame) {
      screen_gone_ = backend_.screen_gone();
      if (screen_gone_ || !previous_ || !stamps_) return true;
      const engine::TileMap nothing(stamps_->stamps.size(), 0);
      const engine::TileMap refresh = engine::idle_refresh_tiles(*stamps_, nothing, clock_.now(), kIdleRefreshMs);
      const auto rects = engine::dirty_rects(stamps_->grid, refresh);
      if (rects.empty()) return true;
      worked_ = true;
      const auto te = clock_.now();
      const engine::EncodeRun run{rects, settings_.stream_full_color, kRefreshQuality};
      engine::encode_tiles_into(previous_->pixels, previous_->width, {&run, 1}, tiles_);
      times.encode = micros_since(te, clock_.now());
      return send_frame(stamps_->grid.width, stamps_->grid.height, times);
    }
    worked_ = true;
    const std::uint32_t w = frame->width;
    const std::uint32_t h = frame->height;
    const bool refresh_all = shared_.refresh.exchange(false);
    if (previous_ && (previous_->width != w || previous_->height != h || refresh_all)) previous_.reset();
    const engine::TileGrid grid = engine::tile_grid(w, h);
    if (!stamps_ || stamps_->grid != grid) stamps_ = engine::new_tile_stamps(grid);

    const auto now1 = clock_.now();
    std::optional<std::span<const std::uint8_t>> before;
    if (previous_) before = std::span<const std::uint8_t>(previous_->pixels);
    // The capture may tell where it can differ from the previous picture: only those tiles are
    // compared, with the same result.
    const engine::TileMap* candidates = nullptr;
    if (previous_ && frame->changed_areas) candidates = &tiles_touching(grid, *frame->changed_areas);
    const engine::TileMap changed = engine::diff_tiles(grid, before, frame->pixels, candidates);
    engine::stamp_dirty_tiles(*stamps_, changed, now1);
    const auto changed_rects = engine::dirty_rects(grid, changed);
    const engine::TileMap refresh = engine::idle_refresh_tiles(*stamps_, changed, now1, kIdleRefreshMs);
    const auto refresh_rects = engine::dirty_rects(grid, refresh);
    times.diff = micros_since(now1, clock_.now());

    bool sent = true;
    if (!changed_rects.empty() || !refresh_rects.empty()) {
      const auto te = clock_.now();
      // Changed tiles first, then the sharper refresh tiles: one batch for the worker pool.
      const engine::EncodeRun runs[] = {{changed_rects, false, quality},
                                        {refresh_rects, settings_.stream_full_color, kRefreshQuality}};
      engine::encode_tiles_into(frame->pixels, w, runs, tiles_);
      const auto encoded = clock_.now();
      times.encode = micros_since(te, encoded);
      // How long a frame takes to make, so that the next can start that much ahead of its send;
      // never more than a frame interval ahead.
      lead_us_ = std::min(smoothed_micros(lead_us_, elapsed_micros(encoded - times.at)), frame_interval_);
      encode_avg_us_ = smoothed_micros(encode_avg_us_, elapsed_micros(encoded - te));
      sent = send_frame(w, h, times);
    }
    if (previous_) backend_.recycle_frame(std::move(*previous_));
    previous_ = std::move(frame);
    return sent;
  }

  // A frame whose FrameUpdate would not fit one record (noise at 8192 x 4320 is 21 MB) goes as
  // several FrameUpdates within the bound, each with a frame number of its own that the viewer
  // acknowledges.
  bool send_frame(std::uint32_t width, std::uint32_t height, FrameStepTimes& times) {
    if (const auto early = pace_deadline_ - clock_.now(); early > Clock::duration::zero())
      clock_.sleep_for(std::chrono::ceil<core::Clock::Duration>(early));
    const auto start = clock_.now();
    std::uint64_t bytes = 0;
    std::span<const engine::EncodedTile> left(tiles_);
    do {
      const std::span<const engine::EncodedTile> part =
          left.first(engine::frame_tiles_that_fit(left, engine::kMaxRecordPlaintext));
      left = left.subspan(part.size());
      {
        std::lock_guard lock(shared_.history_mu);
        ++frames_sent_;
        shared_.history.push_back({frames_sent_, clock_.now()});
        while (shared_.history.size() > kMaxSendHistory) shared_.history.pop_front();
      }
      engine::encode_frame_update_into(frames_sent_, width, height, part, plaintext_);
      bytes += plaintext_.size();
      pace_deadline_ = start + engine::pacing_delay(bytes, bit_rate_);
      auto written = sender_.send_encoded(plaintext_);
      times.bytes = bytes;
      times.send = micros_since(start, clock_.now());
      if (!written.ok()) {
        frame_error_ = written.error();
        return false;
      }
    } while (!left.empty());
    return true;
  }

  // The tiles of the grid that the areas touch, in a map kept from frame to frame.
  const engine::TileMap& tiles_touching(const engine::TileGrid& grid, const std::vector<platform::ScreenRect>& areas) {
    touched_.assign(std::size_t{grid.cols} * grid.rows, 0);
    for (const platform::ScreenRect& a : areas) {
      if (a.x < 0 || a.y < 0 || a.width == 0 || a.height == 0) continue;
      const auto x0 = static_cast<std::uint32_t>(a.x), y0 = static_cast<std::uint32_t>(a.y);
      if (x0 >= grid.width || y0 >= grid.height) continue;
      const std::uint32_t x1 = std::min<std::uint64_t>(std::uint64_t{x0} + a.width, grid.width) - 1;
      const std::uint32_t y1 = std::min<std::uint64_t>(std::uint64_t{y0} + a.height, grid.height) - 1;
      for (std::uint32_t r = y0 / engine::kTileSize; r <= y1 / engine::kTileSize; ++r)
        for (std::uint32_t c = x0 / engine::kTileSize; c <= x1 / engine::kTileSize; ++c)
          touched_[std::size_t{r} * grid.cols + c] = 1;
    }
    return touched_;
  }

  Sender& sender_;
  HostBackend& backend_;
  SessionShared& shared_;
  const engine::HostSessionSettings& settings_;
  core::Clock& clock_;
  std::optional<CapturedFrame> held_frame_;
  const bool may_change_resolution_;
  const std::uint32_t fps_;
  const std::uint32_t frame_interval_;  // microseconds
  const std::uint64_t bit_rate_;
  const std::function<void(const FrameStepTimes&)> observer_;
  std::uint32_t frames_sent_ = 0;
  std::uint32_t encode_avg_us_ = 0;
  std::uint32_t lead_us_ = 0;  // smoothed time from a frame step's start to its encoded tiles
  Clock::time_point pace_deadline_;
  Clock::time_point next_pass_at_;  // where the schedule of passes stands
  Clock::time_point low_quality_deadline_;
  Clock::time_point last_stats_;
  std::optional<CapturedFrame> previous_;
  std::optional<engine::TileStamps> stamps_;
  std::optional<engine::Cursor> last_cursor_;
  // Kept from frame to frame so that a steady stream reuses their memory.
  std::vector<engine::EncodedTile> tiles_;
  std::vector<std::uint8_t> plaintext_;
  engine::TileMap touched_;
  std::optional<core::Error> frame_error_;
  bool worked_ = false;         // this pass captured, refreshed or sent something
  bool screen_gone_ = false;
  std::vector<int> wait_fds_;  // kept from pass to pass
};

}  // namespace

void refuse_host_session(engine::Stream& socket, engine::HandshakeResult handshake, std::string_view text) {
  Sender sender(socket, std::move(handshake.send));
  (void)sender.send(engine::Bye{std::string(text)});
  socket.shutdown();
}

std::string welcome_memo(const std::optional<std::string>& virtual_display_notice,
                         const std::string& display_notice) {
  if (!virtual_display_notice) return display_notice;
  if (display_notice.empty()) return *virtual_display_notice;
  return *virtual_display_notice + " · " + display_notice;
}

core::Result<std::string> run_host_session(std::unique_ptr<engine::Stream> socket,
                                           std::vector<std::string> access_keys,
                                           const std::string& host_name,
                                           std::unique_ptr<HostBackend> backend,
                                           std::shared_ptr<InputSink> sink,
                                           const engine::HostSessionSettings& settings,
                                           const HostSessionOptions& options) {
  QM_TRY(socket->set_read_timeout(options.hello_timeout));
  auto handshake = engine::host_handshake(*socket, access_keys);
  QM_TRY(handshake);
  return serve_host_session(std::move(socket), std::move(*handshake), std::move(access_keys), host_name,
                            std::move(backend), std::move(sink), settings, options);
}

core::Result<std::string> serve_host_session(std::unique_ptr<engine::Stream> socket, engine::HandshakeResult handshake,
                                             std::vector<std::string> access_keys, const std::string& host_name,
                                             std::unique_ptr<HostBackend> backend, std::shared_ptr<InputSink> sink,
                                             const engine::HostSessionSettings& settings,
                                             const HostSessionOptions& options) {
  core::Clock& clock = *options.clock;
  if (handshake.key_index >= access_keys.size()) return core::permission_denied("the viewer's key is not this computer's");
  QM_TRY(socket->set_read_timeout(options.hello_timeout));
  guest_permissions().keyboard = settings.guest_keyboard;
  guest_permissions().mouse = settings.guest_mouse;
  auto first = engine::decode_viewer_message(handshake.first_plaintext);
  QM_TRY(first);
  const auto* hello = std::get_if<engine::Hello>(&*first);
  if (hello == nullptr) return core::invalid_data("no hello");
  const bool owner = handshake.key_index == 0;
  const std::string admitted_key = access_keys[handshake.key_index];
  const std::string viewer_name = hello->name;

  const DisplayNegotiation display = negotiate_display(*backend, *hello, owner, settings);
  std::optional<CapturedFrame> held_frame;
  for (int i = 0; i < kFirstFrameTries && !held_frame; ++i) {
    held_frame = backend->capture_frame();
    if (held_frame || backend->screen_gone()) break;
    clock.sleep_for(kFirstFrameRetry);
  }
  if (!held_frame && backend->screen_gone()) {
    backend->restore_display();
    refuse_host_session(*socket, std::move(handshake), engine::kScreenGoneByeText);
    return core::not_found("the screen cannot be read");
  }

  Sender sender(*socket, std::move(handshake.send));
  // Until the reader runs, a failure undoes the display change and ends without a Bye.
  auto fail_before_reader = [&](const core::Error& error) -> core::Error {
    backend->restore_display();
    return error;
  };
  auto welcomed = sender.send(engine::Welcome{held_frame ? held_frame->width : 1,
                                              held_frame ? held_frame->height : 1, host_name,
                                              display.memo});
  if (!welcomed.ok()) return fail_before_reader(welcomed.error());
  settings::service_log("[host] '" + peer_text(viewer_name) + "' 접속");

  if (auto untimed = socket->set_read_timeout(std::nullopt); !untimed.ok())
    return fail_before_reader(untimed.error());
  (void)socket->set_no_delay();
  (void)socket->set_send_timeout(options.send_timeout);
  (void)socket->set_keep_alive(options.peer_timeout);

  auto shared = std::make_shared<SessionShared>();
  auto reader_socket = socket->second_handle();
  if (!reader_socket.ok()) return fail_before_reader(reader_socket.error());
  HostReaderContext context{std::move(reader_socket).value(), shared, std::move(sink),
                            std::move(handshake.receive), owner, &clock};
  auto reader = options.start_thread(
      [context = std::make_shared<HostReaderContext>(std::move(context))]() mutable {
        host_reader_thread(std::move(*context));
      });
  if (!reader.ok()) return fail_before_reader(reader.error());

  FrameLoop loop(sender, *backend, *shared, settings, clock, std::move(held_frame),
                 owner && display.may_change_resolution, options.frame_step_observer);
  const char* bye_text = engine::kByeText;
  while (!shared->stop) {
    if (options.still_permitted && !options.still_permitted(admitted_key)) {
      bye_text = engine::kSharingOffByeText;
      break;
    }
    if (!loop.pass()) {
      if (loop.screen_gone()) {
        bye_text = engine::kScreenGoneByeText;
        settings::service_log("[host] 화면을 읽을 수 없어 '" + peer_text(viewer_name) + "' 접속을 끝냈습니다");
      }
      break;
    }
  }

  backend->restore_display();
  // A Bye after a failed write would follow a broken record and could wait out the whole send
  // time-out: it is only tried while the stream is intact.
  if (!sender.broken()) (void)sender.send(engine::Bye{bye_text});
  socket->shutdown();
  reader->join();
  if (loop.frame_error()) return *loop.frame_error();
  return viewer_name;
}

}  // namespace host
