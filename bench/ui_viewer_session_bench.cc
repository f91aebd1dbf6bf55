// The viewer program (quillmere.exe --view) against a development host, each on its own private
// 1920 x 1080 X server, found through the stand-in server and connected directly:
// - Streaming: a model host changes every pixel of a 1080p screen in every picture. The frames
//   per second the viewer window shows (a 32 x 32 patch in the middle of its image, read with
//   XGetImage every millisecond, counted when it changes) beside the host's pictures per second,
//   and the viewer's CPU time per wall-clock second.
// - CPU per shown frame: the X11 host backend at 240 fps while the bench paints a 200 x 200 square
//   or the whole screen 240 times a second; the viewer's CPU time per redraw of its window, beside
//   TigerVNC's vncviewer on the same scene.
// - Input latency: the X11 host backend on the host's screen, with a window there that takes the
//   keyboard focus and the pointer. A key press made with XTest on the viewer's screen (the viewer
//   window focused) until the KeyPress reaches that window, 100 times; likewise a pointer move
//   until its MotionNotify. Median and p95 in ms.
// Needs Xvfb (it starts its own servers):
//   build/bench/ui_viewer_session_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "api/api_client.h"
#include "fakes/devserver/dev_server.h"
#include "host/host_network.h"
#include "host/model_backend.h"
#include "host/x11_host_backend.h"
#include "platform/display_connection.h"
#include "platform/process.h"
#include "support/temp_env.h"
#include "support/xvfb.h"

// Last: Xlib's macros (Status, Bool, None) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include "support/x11_pattern.h"  // after Xlib's own headers: it hides Xlib's Status

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The CPU time (user and system) of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The top-level window whose _NET_WM_NAME starts with `prefix`; 0 when none.
Window find_window(Display* d, const std::string& prefix) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
  const Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (unsigned i = 0; i < count && found == 0; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], name, 0, 256, False, utf8, &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
      if (std::string(reinterpret_cast<char*>(data), items).starts_with(prefix)) found = children[i];
      XFree(data);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Waits for an event of `type` on `d` for at most 10 s.
bool wait_event(Display* d, int type) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == type) return true;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(d), &fds);
    timeval tv{0, 10'000};
    ::select(ConnectionNumber(d) + 1, &fds, nullptr, nullptr, &tv);
  }
  return false;
}

// The viewer program with its own folders; killed at the end.
struct Viewer {
  test_support::TempDir dir;
  pid_t pid = -1;
  Viewer(const std::string& display, const std::string& server, const std::string& token, const std::string& node,
         const char* program = QM_EXE) {
    platform::SpawnOptions o;
    o.env["DISPLAY"] = display;
    o.env["APPDATA"] = (dir.path() / "appdata").string();
    o.env["LOCALAPPDATA"] = (dir.path() / "local").string();
    o.env["ProgramData"] = (dir.path() / "programdata").string();
    o.env["QUILLMERE_SESSION"] = token;
    auto p = platform::spawn_process(program, {"--view", node, "--server", server}, o);
    if (p) pid = *p;
  }
  ~Viewer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)platform::wait_process(pid);
    }
  }
};

// Both X servers, the stand-in server with one account, and a host network per node at
// 127.0.0.<n>:21190 registered in the account's host list. Lives for the whole run.
struct World {
  test_support::Xvfb viewer_x{{}, "1920x1080x24"};
  test_support::Xvfb host_x{{}, "1920x1080x24"};
  fakes::DevServer server{{}};
  std::string token = server.add_account("bench@example.com", "pw", "Bench").session_id;
  // By peer id; ended before the servers they use.
  std::map<std::string, std::unique_ptr<host::HostNetwork>> hosts;

  static World& get() {
    static World w;
    return w;
  }

  void add_host(const std::string& peer, const std::string& address, host::SessionDevicesFactory devices,
                std::uint32_t stream_fps = 0) {
    if (hosts.contains(peer)) return;  // a benchmark run again with another argument
    api::request::Heartbeat heartbeat{server.url(), token, {}};
    heartbeat.body.peer_id = peer;
    heartbeat.body.name = "dev-host";
    heartbeat.body.lan_ip = address;
    heartbeat.body.owner_key = "bench-key";
    (void)api::api_call(heartbeat);
    auto keys = std::make_shared<host::SharedAccessKeys>();
    keys->set({"bench-key"});
    host::HostNetworkOptions options;
    options.devices = std::move(devices);
    options.listen_address = address;
    options.load_config = [stream_fps] {
      settings::Config config;
      config.stream_bandwidth_mbps = 1000;
      config.stream_fps = stream_fps;
      return config;
    };
    hosts[peer] = host::start_host_network(server.url(), token, peer, "dev-host", keys,
                                           std::make_shared<host::HostingFlag>(true), options);
  }

  // The viewer's window once it shows the remote screen fitted; 0 after 60 s without.
  static Window wait_viewer_window(Display* d) {
    for (int i = 0; i < 600; ++i) {
      if (Window w = find_window(d, "dev-host (dev-host) — 1920×1080")) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the fit and the first frames
        return w;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }
};

void BM_StreamingFullChange1080p(benchmark::State& state) {
  World& world = World::get();
  if (world.viewer_x.display().empty() || world.host_x.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  auto record = std::make_shared<host::ModelRecord>();
  host::ModelOptions model;
  model.width = 1920;
  model.height = 1080;
  model.motion = host::ModelMotion::Full;
  world.add_host("stream-peer", "127.0.0.143", host::model_devices(model, record));
  Viewer viewer(world.viewer_x.display(), world.server.url(), world.token, "stream-peer");
  Display* d = XOpenDisplay(world.viewer_x.display().c_str());
  const Window w = d != nullptr ? World::wait_viewer_window(d) : 0;
  if (w == 0) {
    state.SkipWithError("the viewer showed no window");
    if (d != nullptr) XCloseDisplay(d);
    return;
  }
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::uint64_t captures = record->captures();
    const double cpu = cpu_seconds(viewer.pid);
    std::uint64_t shown = 0;
    std::vector<char> last;
    while (Clock::now() - start < std::chrono::seconds(10)) {
      if (XImage* image = XGetImage(d, w, a.width / 2 - 16, a.height / 2 - 16, 32, 32, AllPlanes, ZPixmap)) {
        std::vector<char> patch(image->data, image->data + image->bytes_per_line * 32);
        XDestroyImage(image);
        if (patch != last) ++shown;
        last = std::move(patch);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["host_fps"] = static_cast<double>(record->captures() - captures) / seconds;
    state.counters["shown_fps"] = static_cast<double>(shown) / seconds;
    state.counters["viewer_cpu_pct"] = 100 * (cpu_seconds(viewer.pid) - cpu) / seconds;
  }
  XCloseDisplay(d);
}

// The host's pointer moves 250 times a second (the model's pointer drifts a pixel on every pass, and
// the host passes 250 times a second over a still picture) while the viewer's own pointer rests
// off the image, so the remote pointer's dot follows every move: the viewer's CPU time per
// wall-clock second, and its redraws per second (damage reports of its window).
void BM_HostPointerAt250Hz(benchmark::State& state) {
  World& world = World::get();
  if (world.viewer_x.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  // One host for every repetition (its network runs on until the process ends).
  static const std::shared_ptr<host::ModelRecord> record = [&] {
    auto made = std::make_shared<host::ModelRecord>();
    host::ModelOptions model;
    model.width = 1920;
    model.height = 1080;
    model.motion = host::ModelMotion::Still;
    world.add_host("pointer-peer", "127.0.0.144", host::model_devices(model, made), 250);
    return made;
  }();
  const char* program = std::getenv("QUILLMERE_BENCH_VIEWER");  // another build of the viewer
  Viewer viewer(world.viewer_x.display(), world.server.url(), world.token, "pointer-peer", program ? program : QM_EXE);
  Display* d = XOpenDisplay(world.viewer_x.display().c_str());
  const Window w = d != nullptr ? World::wait_viewer_window(d) : 0;
  if (w == 0) {
    state.SkipWithError("the viewer showed no window");
    if (d != nullptr) XCloseDisplay(d);
    return;
  }
  XTestFakeMotionEvent(d, 0, 5, 5, 0);  // off the image, on the window's margin
  XFlush(d);
  int event_base = 0, error_base = 0;
  const bool damage = XDamageQueryExtension(d, &event_base, &error_base);
  const Damage watch = damage ? XDamageCreate(d, w, XDamageReportNonEmpty) : 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::uint64_t captures = record->captures();
    const double cpu = cpu_seconds(viewer.pid);
    std::uint64_t redraws = 0;
    while (Clock::now() - start < std::chrono::seconds(10)) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (damage && e.type == event_base + XDamageNotify) {
          ++redraws;
          XDamageSubtract(d, watch, 0, 0);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["host_passes_per_s"] = static_cast<double>(record->captures() - captures) / seconds;
    state.counters["redraws_per_s"] = static_cast<double>(redraws) / seconds;
    state.counters["viewer_cpu_pct"] = 100 * (cpu_seconds(viewer.pid) - cpu) / seconds;
  }
  if (damage) XDamageDestroy(d, watch);
  XCloseDisplay(d);
}

void BM_InputLatency(benchmark::State& state) {
  World& world = World::get();
  if (world.viewer_x.display().empty() || world.host_x.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  platform::prepare_display_connections();
  host::X11BackendOptions x11;
  x11.display = world.host_x.display();
  world.add_host("input-peer", "127.0.0.144", host::x11_devices(x11));

  // The window on the host's screen that the injected input reaches.
  Display* host = XOpenDisplay(world.host_x.display().c_str());
  Display* view = XOpenDisplay(world.viewer_x.display().c_str());
  if (host == nullptr || view == nullptr) {
    state.SkipWithError("cannot open the X displays");
    return;
  }
  const Window target = XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0, 1920, 1080, 0, 0, 0x203040);
  XSelectInput(host, target, KeyPressMask | KeyReleaseMask | PointerMotionMask);
  XMapRaised(host, target);
  XSync(host, False);
  XSetInputFocus(host, target, RevertToParent, CurrentTime);
  XSync(host, False);

  Viewer viewer(world.viewer_x.display(), world.server.url(), world.token, "input-peer");
  const Window w = World::wait_viewer_window(view);
  if (w == 0) {
    state.SkipWithError("the viewer showed no window");
    return;
  }
  XSetInputFocus(view, w, RevertToParent, CurrentTime);
  XTestFakeMotionEvent(view, 0, 960, 540, 0);  // over the image
  XSync(view, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  XSync(host, False);
  while (XPending(host) > 0) {
    XEvent e;
    XNextEvent(host, &e);
  }
  const KeyCode a_key = XKeysymToKeycode(view, XK_a);
  for (auto _ : state) {
    std::vector<double> key_ms, move_ms;
    for (int i = 0; i < 100; ++i) {
      auto start = Clock::now();
      XTestFakeKeyEvent(view, a_key, True, 0);
      XFlush(view);
      if (wait_event(host, KeyPress)) key_ms.push_back(Ms(Clock::now() - start).count());
      XTestFakeKeyEvent(view, a_key, False, 0);
      XFlush(view);
      (void)wait_event(host, KeyRelease);

      // Alternating points 8 screen pixels apart: each is a new remote position.
      start = Clock::now();
      XTestFakeMotionEvent(view, 0, 960 + (i % 2 == 0 ? 8 : 0), 540, 0);
      XFlush(view);
      if (wait_event(host, MotionNotify)) move_ms.push_back(Ms(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      while (XPending(host) > 0) {
        XEvent e;
        XNextEvent(host, &e);
      }
    }
    state.counters["key_median_ms"] = percentile(key_ms, 0.5);
    state.counters["key_p95_ms"] = percentile(key_ms, 0.95);
    state.counters["key_presses"] = static_cast<double>(key_ms.size());
    state.counters["move_median_ms"] = percentile(move_ms, 0.5);
    state.counters["move_p95_ms"] = percentile(move_ms, 0.95);
    state.counters["moves"] = static_cast<double>(move_ms.size());
    std::printf("key press: median %.2f ms, p95 %.2f ms (%zu presses); pointer move: median %.2f ms, p95 %.2f ms (%zu moves)\n",
                percentile(key_ms, 0.5), percentile(key_ms, 0.95), key_ms.size(), percentile(move_ms, 0.5),
                percentile(move_ms, 0.95), move_ms.size());
  }
  XCloseDisplay(view);
  XCloseDisplay(host);
}

// Glass to glass: a 1200 x 800 area in the middle of the host's screen changes colour, 120 times
// at uneven moments 40 to 90 ms apart (so the host rests between changes), and the middle of the
// viewer's window is read with XGetImage until it shows the new colour: the time from the host's
// draw (after XSync) to then. The project's viewer against the X11 host at stream_fps 240, and
// in turns with it TigerVNC's vncviewer against X0tigervnc (at most 240 updates a second, polling
// every 4 ms, no CPU cap) on the same screen, when installed. Three runs of each; each run's
// median and p95 in ms, then the medians of those. Started by bench/latency.sh.
namespace glass {

struct Rgb {
  int r = 0, g = 0, b = 0;
};
constexpr Rgb kColours[] = {{230, 40, 40}, {40, 200, 60}, {40, 80, 230}, {240, 220, 40}};
constexpr int kRounds = 120;

std::optional<Rgb> middle(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.width < 8 || a.height < 8) return std::nullopt;
  XImage* image = XGetImage(d, w, a.width / 2 - 1, a.height / 2 - 1, 2, 2, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return Rgb{static_cast<int>(pixel >> 16 & 0xff), static_cast<int>(pixel >> 8 & 0xff), static_cast<int>(pixel & 0xff)};
}

// A pixmap of the X server holding `pixels` (0xRRGGBB, rows of `width`).
Pixmap pixmap_of(Display* d, Window root, GC gc, std::vector<std::uint32_t>& pixels, int width, int height) {
  XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, width * 4);
  const Pixmap pixmap = XCreatePixmap(d, root, static_cast<unsigned>(width), static_cast<unsigned>(height), 24);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  XSync(d, False);
  return pixmap;
}

bool near(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= 40 && std::abs(a.g - b.g) <= 40 && std::abs(a.b - b.b) <= 40;
}

// The window whose _NET_WM_NAME or WM_NAME holds `part`; 0 after `seconds` without one.
Window wait_window_named(Display* d, const std::string& part, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
      for (unsigned c = 0; c < count && found == 0; ++c) {
        char* name = nullptr;
        if (XFetchName(d, children[c], &name) && name != nullptr) {
          if (std::string(name).find(part) != std::string::npos) found = children[c];
          XFree(name);
        }
      }
      if (children != nullptr) XFree(children);
    }
    if (found != 0) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

// One run: the latencies in ms of the changes that showed within 2 s; `missed` counts the rest.
std::vector<double> run(Display* host, Display* view, Window w, int& missed) {
  const Window root = DefaultRootWindow(host);
  // The host's pointer away from the middle, where the probe looks: a viewer shows the remote
  // pointer as a dot where it is (an earlier benchmark may have left it in the middle).
  XTestFakeMotionEvent(host, 0, 5, 5, 0);
  XSync(host, False);
  GC gc = XCreateGC(host, root, 0, nullptr);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause_ms(40, 90);
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const Rgb c = kColours[i % 4];
    XSetForeground(host, gc, static_cast<unsigned long>(c.r << 16 | c.g << 8 | c.b));
    XFillRectangle(host, root, gc, 360, 140, 1200, 800);
    XSync(host, False);
    const auto start = Clock::now();
    bool shown = false;
    while (!shown && Clock::now() - start < std::chrono::seconds(2)) {
      const auto m = middle(view, w);
      shown = m && near(*m, c);
      if (!shown) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (shown) ms.push_back(Ms(Clock::now() - start).count());
    else ++missed;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
  }
  XFreeGC(host, gc);
  return ms;
}

// A steady stream: a 200 x 200 square in the middle of the host's screen takes the next of eight
// colours 60 times a second, on a fixed schedule (the host never rests), for `changes` changes.
// The middle of the viewer's window is read with XGetImage every 200 us; a colour seen is the
// newest change of that colour painted so far, and its latency is the time from its paint to
// then; a change overtaken by a newer one before it showed counts as not shown.
struct StreamRun {
  std::vector<double> ms;
  int shown = 0, changes = 0;
};
constexpr Rgb kStreamColours[] = {{230, 40, 40},  {40, 200, 60},   {40, 80, 230},  {240, 220, 40},
                                  {230, 40, 230}, {40, 220, 220}, {250, 250, 250}, {120, 60, 20}};
StreamRun stream(Display* host, Display* view, Window w, int changes) {
  const Window root = DefaultRootWindow(host);
  XTestFakeMotionEvent(host, 0, 5, 5, 0);
  XSync(host, False);
  GC gc = XCreateGC(host, root, 0, nullptr);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60));
  StreamRun r;
  r.changes = changes;
  std::vector<Clock::time_point> painted;
  int last_seen = -1;
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  for (int i = 0; i < changes + 6; ++i) {
    const auto at = start + period * i;
    // Reads the viewer until this change is due.
    while (Clock::now() < at) {
      if (const auto m = middle(view, w)) {
        for (int j = static_cast<int>(painted.size()) - 1; j > last_seen && j >= 0; --j) {
          if (!near(*m, kStreamColours[j % 8])) continue;
          if (j < changes) {
            r.ms.push_back(Ms(Clock::now() - painted[static_cast<std::size_t>(j)]).count());
            ++r.shown;
          }
          last_seen = j;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (i >= changes) continue;  // the last ones' time to show
    const Rgb c = kStreamColours[i % 8];
    XSetForeground(host, gc, static_cast<unsigned long>(c.r << 16 | c.g << 8 | c.b));
    XFillRectangle(host, root, gc, 860, 440, 200, 200);
    XSync(host, False);
    painted.push_back(Clock::now());
  }
  XFreeGC(host, gc);
  return r;
}

// A process killed and reaped when dropped.
struct Child {
  pid_t pid = -1;
  Child(const std::filesystem::path& program, const std::vector<std::string>& args, const std::string& display) {
    platform::SpawnOptions o;
    o.env["DISPLAY"] = display;
    o.stdout_fd = o.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto p = platform::spawn_process(program, args, o);
    if (o.stdout_fd >= 0) ::close(o.stdout_fd);
    if (p) pid = *p;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)platform::wait_process(pid);
    }
  }
};

}  // namespace glass

// The project's viewer against the X11 host at stream_fps 240, and in turns with it TigerVNC's
// vncviewer against X0tigervnc on the same screen when installed: `measure` runs once for each,
// three times, given who it is, the run's number and the window to read.
void glass_turns(benchmark::State& state, const std::function<void(const char*, int, Window)>& measure,
                 Display*& host, Display*& view) {
  World& world = World::get();
  host = view = nullptr;
  if (world.viewer_x.display().empty() || world.host_x.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  platform::prepare_display_connections();
  static const bool added = [&] {
    host::X11BackendOptions x11;
    x11.display = world.host_x.display();
    world.add_host("glass-peer", "127.0.0.146", host::x11_devices(x11), 240);
    return true;
  }();
  (void)added;
  host = XOpenDisplay(world.host_x.display().c_str());
  view = XOpenDisplay(world.viewer_x.display().c_str());
  if (host == nullptr || view == nullptr) {
    state.SkipWithError("cannot open the X displays");
    return;
  }
  const bool peer = std::filesystem::exists("/usr/bin/X0tigervnc") && std::filesystem::exists("/usr/bin/vncviewer");
  if (!peer) std::printf("TigerVNC is not installed (apt-get install tigervnc-scraping-server tigervnc-viewer): this project only\n");
  for (auto _ : state) {
    for (int r = 1; r <= 3; ++r) {
      {
        Viewer viewer(world.viewer_x.display(), world.server.url(), world.token, "glass-peer");
        const Window w = World::wait_viewer_window(view);
        if (w == 0) {
          state.SkipWithError("the viewer showed no window");
          break;
        }
        measure("Quillmere", r, w);
      }
      if (!peer) continue;
      const std::string port = std::to_string(5991);
      glass::Child server("/usr/bin/X0tigervnc", {"-display", world.host_x.display(), "-rfbport", port, "-localhost",
                                                  "-SecurityTypes", "None", "-FrameRate", "240", "-PollingCycle", "4",
                                                  "-MaxProcessorUsage", "100"},
                          world.host_x.display());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      glass::Child viewer("/usr/bin/vncviewer", {"-SecurityTypes", "None", "127.0.0.1::" + port},
                          world.viewer_x.display());
      const Window w = glass::wait_window_named(view, "TigerVNC", 30);
      if (w == 0) {
        std::printf("vncviewer showed no window\n");
        continue;
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));  // its first full picture
      measure("TigerVNC", r, w);
    }
  }
}

double load_now() {
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  return load[0];
}

void BM_GlassToGlass(benchmark::State& state) {
  std::vector<double> ours_median, ours_p95, peer_median, peer_p95;
  int ours_missed = 0, peer_missed = 0;
  Display *host = nullptr, *view = nullptr;
  glass_turns(
      state,
      [&](const char* who, int run, Window w) {
        int missed = 0;
        const auto ms = glass::run(host, view, w, missed);
        const bool ours = std::string(who) == "Quillmere";
        (ours ? ours_missed : peer_missed) += missed;
        (ours ? ours_median : peer_median).push_back(percentile(ms, 0.5));
        (ours ? ours_p95 : peer_p95).push_back(percentile(ms, 0.95));
        std::printf("  run %d %-9s median %6.2f ms  p95 %6.2f ms  (%zu changes, %d not shown)  load %.1f\n", run, who,
                    percentile(ms, 0.5), percentile(ms, 0.95), ms.size(), missed, load_now());
        std::fflush(stdout);
      },
      host, view);
  if (host == nullptr || view == nullptr) return;
  std::printf("glass to glass, medians of 3 runs of %d changes:\n", glass::kRounds);
  std::printf("| system | median ms | p95 ms | not shown |\n|---|---|---|---|\n");
  std::printf("| Quillmere (stream_fps 240) | %.2f | %.2f | %d |\n", percentile(ours_median, 0.5), percentile(ours_p95, 0.5),
              ours_missed);
  if (!peer_median.empty())
    std::printf("| TigerVNC (X0tigervnc + vncviewer) | %.2f | %.2f | %d |\n", percentile(peer_median, 0.5),
                percentile(peer_p95, 0.5), peer_missed);
  state.counters["median_ms"] = percentile(ours_median, 0.5);
  state.counters["p95_ms"] = percentile(ours_p95, 0.5);
  if (!peer_median.empty()) {
    state.counters["peer_median_ms"] = percentile(peer_median, 0.5);
    state.counters["peer_p95_ms"] = percentile(peer_p95, 0.5);
  }
  XCloseDisplay(view);
  XCloseDisplay(host);
}

// A 60 Hz stream of a 200 x 200 square (glass::stream), 600 changes a run: the median and p95
// latency of the changes shown, and how many of each 60 were shown.
void BM_GlassStream60Hz(benchmark::State& state) {
  constexpr int kChanges = 600;
  struct Figures {
    std::vector<double> median, p95, shown_per_60;
  } ours, peer;
  Display *host = nullptr, *view = nullptr;
  glass_turns(
      state,
      [&](const char* who, int run, Window w) {
        const glass::StreamRun r = glass::stream(host, view, w, kChanges);
        Figures& f = std::string(who) == "Quillmere" ? ours : peer;
        const double per_60 = 60.0 * r.shown / r.changes;
        f.median.push_back(percentile(r.ms, 0.5));
        f.p95.push_back(percentile(r.ms, 0.95));
        f.shown_per_60.push_back(per_60);
        std::printf("  run %d %-9s median %6.2f ms  p95 %6.2f ms  shown %.1f of 60  load %.1f\n", run, who,
                    percentile(r.ms, 0.5), percentile(r.ms, 0.95), per_60, load_now());
        std::fflush(stdout);
      },
      host, view);
  if (host == nullptr || view == nullptr) return;
  std::printf("a 200 x 200 square changed 60 times a second, medians of 3 runs of %d changes:\n", kChanges);
  std::printf("| system | median ms | p95 ms | shown of 60 |\n|---|---|---|---|\n");
  const auto row = [](const char* name, const Figures& f) {
    std::printf("| %s | %.2f | %.2f | %.1f |\n", name, percentile(f.median, 0.5), percentile(f.p95, 0.5),
                percentile(f.shown_per_60, 0.5));
  };
  row("Quillmere (stream_fps 240)", ours);
  if (!peer.median.empty()) row("TigerVNC (X0tigervnc + vncviewer)", peer);
  state.counters["median_ms"] = percentile(ours.median, 0.5);
  state.counters["shown_of_60"] = percentile(ours.shown_per_60, 0.5);
  if (!peer.median.empty()) {
    state.counters["peer_median_ms"] = percentile(peer.median, 0.5);
    state.counters["peer_shown_of_60"] = percentile(peer.shown_per_60, 0.5);
  }
  XCloseDisplay(view);
  XCloseDisplay(host);
}

// Whole screen: the host's whole 1920 x 1080 screen changes colour, 60 times at uneven moments 60
// to 120 ms apart (Textured: each colour carries a photograph's grain and shading, a picture that
// differs in every strip from the last, so every tile costs a real encode and decode), and the viewer's window is read whole (MIT-SHM) until every point of a grid over
// its picture (one every 24 pixels, those that showed the picture before the first change) shows
// the new colour: the time from the host's draw to the first such point and to the last. The
// project's viewer (X11 host backend, stream_fps 240) and, in turns with it, TigerVNC's, as in the
// glass-to-glass benchmark. Started by bench/whole_screen.sh, idle and with the machine loaded.
namespace whole {

constexpr int kRounds = 60;
constexpr int kStep = 24;

// A window read whole through shared memory.
class WindowGrab {
 public:
  WindowGrab(Display* d, Window w) : d_(d), w_(w) {
    XWindowAttributes a;
    if (!XShmQueryExtension(d) || !XGetWindowAttributes(d, w, &a)) return;
    // Only the part of the window on the screen can be read.
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, a.root, 0, 0, &x, &y, &child);
    x_ = std::max(0, -x);
    y_ = std::max(0, -y);
    width_ = std::min(a.width, DisplayWidth(d, DefaultScreen(d)) - std::max(x, 0)) - x_;
    height_ = std::min(a.height, DisplayHeight(d, DefaultScreen(d)) - std::max(y, 0)) - y_;
    if (width_ <= 0 || height_ <= 0) return;
    image_ = XShmCreateImage(d, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &shm_,
                             static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    if (image_ == nullptr) return;
    shm_.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height_, IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(::shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(d, &shm_);
    XSync(d, False);
    ::shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~WindowGrab() {
    if (image_ == nullptr) return;
    XShmDetach(d_, &shm_);
    XDestroyImage(image_);
    ::shmdt(shm_.shmaddr);
  }
  bool ok() const { return image_ != nullptr; }
  bool read() { return XShmGetImage(d_, w_, image_, x_, y_, AllPlanes) != 0; }
  int width() const { return width_; }
  int height() const { return height_; }
  glass::Rgb at(int x, int y) const {
    const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(image_->data + y * image_->bytes_per_line)[x];
    return {static_cast<int>(p >> 16 & 0xff), static_cast<int>(p >> 8 & 0xff), static_cast<int>(p & 0xff)};
  }

 private:
  Display* d_;
  Window w_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

struct Times {
  std::vector<double> first, last;
  int missed = 0;
  double cpu_ms_per_change = 0;  // the viewer's CPU time over the run, per change
};

// A picture twice the screen's width in the colour `c` with a photograph's grain and shading (at
// most 20 levels from `c` in each channel, well inside what `glass::near` accepts), in a pixmap of
// the X server: a round copies a window of it that moves on, so no two rounds send the same tiles.
Pixmap grained_pixmap(Display* d, Window root, GC gc, const glass::Rgb& c, unsigned seed) {
  constexpr int kW = 3840, kH = 1080;
  std::vector<std::uint32_t> pixels(std::size_t{kW} * kH);
  std::mt19937 grain(seed);
  std::uniform_int_distribution<int> noise(-10, 10);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double shade = 10 * std::sin(x / 97.0 + seed) * std::cos(y / 61.0);
      auto channel = [&](int base) {
        return static_cast<std::uint32_t>(std::clamp(base + static_cast<int>(shade) + noise(grain), 0, 255));
      };
      pixels[std::size_t{static_cast<std::size_t>(y)} * kW + x] = channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b);
    }
  return glass::pixmap_of(d, root, gc, pixels, kW, kH);
}

// One run against the window `w` of the viewer `pid`, already showing the host's screen.
Times run(Display* host, Display* view, Window w, pid_t pid, bool textured) {
  Times t;
  const Window root = DefaultRootWindow(host);
  XTestFakeMotionEvent(host, 0, 1919, 1079, 0);  // the host's pointer in a corner
  XTestFakeMotionEvent(view, 0, 1919, 1079, 0);  // and the viewer's off its window's picture
  XSync(host, False);
  XSync(view, False);
  GC gc = XCreateGC(host, root, 0, nullptr);
  std::vector<Pixmap> grained;
  if (textured)
    for (unsigned k = 0; k < 4; ++k) grained.push_back(grained_pixmap(host, root, gc, glass::kColours[k], k + 1));
  int round = 0;
  auto fill = [&](const glass::Rgb& c) {
    if (textured) {
      const auto k = static_cast<std::size_t>(&c - glass::kColours);
      XCopyArea(host, grained[k], root, gc, round++ * 37 % 1920, 0, 1920, 1080, 0, 0);
    } else {
      XSetForeground(host, gc, static_cast<unsigned long>(c.r << 16 | c.g << 8 | c.b));
      XFillRectangle(host, root, gc, 0, 0, 1920, 1080);
    }
    XSync(host, False);
  };
  auto release = [&] {
    for (Pixmap p : grained) XFreePixmap(host, p);
    XFreeGC(host, gc);
  };
  WindowGrab grab(view, w);
  if (!grab.ok()) {
    release();
    t.missed = kRounds;
    return t;
  }
  // The points that show the picture: those that take the host's colour (not the overlays).
  const glass::Rgb& start = glass::kColours[3];
  fill(start);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<std::pair<int, int>> points;
  if (grab.read())
    for (int y = kStep / 2; y < grab.height(); y += kStep)
      for (int x = kStep / 2; x < grab.width(); x += kStep)
        if (glass::near(grab.at(x, y), start)) points.emplace_back(x, y);
  std::mt19937 random(9);
  std::uniform_int_distribution<int> pause_ms(60, 120);
  const double cpu = cpu_seconds(pid);
  for (int i = 0; i < kRounds && points.size() > 100; ++i) {
    const glass::Rgb& c = glass::kColours[i % 4];
    fill(c);
    const auto begin = Clock::now();
    std::optional<double> first;
    bool all = false;
    while (!all && Clock::now() - begin < std::chrono::seconds(2)) {
      if (!grab.read()) break;
      const double ms = Ms(Clock::now() - begin).count();
      std::size_t shown = 0;
      for (const auto& [x, y] : points) shown += glass::near(grab.at(x, y), c) ? 1 : 0;
      if (shown > 0 && !first) first = ms;
      all = shown == points.size();
      if (all) t.last.push_back(ms);
    }
    if (all) t.first.push_back(*first);
    else ++t.missed;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
  }
  t.cpu_ms_per_change = 1000 * (cpu_seconds(pid) - cpu) / kRounds;
  release();
  return t;
}

}  // namespace whole

// Argument 0: plain colours; 1: textured.
void BM_WholeScreenChange(benchmark::State& state) {
  const bool textured = state.range(0) == 1;
  World& world = World::get();
  if (world.viewer_x.display().empty() || world.host_x.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  platform::prepare_display_connections();
  host::X11BackendOptions x11;
  x11.display = world.host_x.display();
  world.add_host("whole-peer", "127.0.0.148", host::x11_devices(x11), 240);
  Display* host = XOpenDisplay(world.host_x.display().c_str());
  Display* view = XOpenDisplay(world.viewer_x.display().c_str());
  if (host == nullptr || view == nullptr) {
    state.SkipWithError("cannot open the X displays");
    return;
  }
  const bool peer = std::filesystem::exists("/usr/bin/X0tigervnc") && std::filesystem::exists("/usr/bin/vncviewer");
  if (!peer) std::printf("TigerVNC is not installed (apt-get install tigervnc-scraping-server tigervnc-viewer): this project only\n");
  const char* program = std::getenv("QUILLMERE_BENCH_VIEWER");  // another build of the viewer
  std::vector<double> ours, ours_p95, ours_first, ours_cpu, theirs, theirs_p95, theirs_first, theirs_cpu;
  auto report = [](const char* who, int run, const whole::Times& t) {
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    std::printf("  run %d %-9s last tile median %6.2f ms  p95 %6.2f ms  first tile median %6.2f ms  viewer CPU %.1f ms "
                "a change  (%zu changes, %d not shown)  load %.1f\n",
                run, who, percentile(t.last, 0.5), percentile(t.last, 0.95), percentile(t.first, 0.5),
                t.cpu_ms_per_change, t.last.size(), t.missed, load[0]);
    std::fflush(stdout);
  };
  for (auto _ : state) {
    for (int r = 1; r <= 3; ++r) {
      {
        Viewer viewer(world.viewer_x.display(), world.server.url(), world.token, "whole-peer", program ? program : QM_EXE);
        const Window w = World::wait_viewer_window(view);
        if (w == 0) {
          state.SkipWithError("the viewer showed no window");
          break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the first hint's toast goes
        const whole::Times t = whole::run(host, view, w, viewer.pid, textured);
        ours.push_back(percentile(t.last, 0.5));
        ours_p95.push_back(percentile(t.last, 0.95));
        ours_first.push_back(percentile(t.first, 0.5));
        ours_cpu.push_back(t.cpu_ms_per_change);
        report("Quillmere", r, t);
      }
      if (!peer) continue;
      const std::string port = std::to_string(5993);
      glass::Child server("/usr/bin/X0tigervnc", {"-display", world.host_x.display(), "-rfbport", port, "-localhost",
                                                  "-SecurityTypes", "None", "-FrameRate", "240", "-PollingCycle", "4",
                                                  "-MaxProcessorUsage", "100"},
                          world.host_x.display());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      glass::Child viewer("/usr/bin/vncviewer", {"-SecurityTypes", "None", "127.0.0.1::" + port},
                          world.viewer_x.display());
      const Window w = glass::wait_window_named(view, "TigerVNC", 30);
      if (w == 0) {
        std::printf("vncviewer showed no window\n");
        continue;
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const whole::Times t = whole::run(host, view, w, viewer.pid, textured);
      theirs.push_back(percentile(t.last, 0.5));
      theirs_p95.push_back(percentile(t.last, 0.95));
      theirs_first.push_back(percentile(t.first, 0.5));
      theirs_cpu.push_back(t.cpu_ms_per_change);
      report("TigerVNC", r, t);
    }
  }
  std::printf("%s whole-screen change at 1920x1080, medians of 3 runs of %d changes:\n",
              textured ? "textured" : "one-colour", whole::kRounds);
  std::printf("| system | last tile median ms | last tile p95 ms | first tile median ms | viewer CPU ms a change |\n"
              "|---|---|---|---|---|\n");
  std::printf("| Quillmere | %.2f | %.2f | %.2f | %.2f |\n", percentile(ours, 0.5), percentile(ours_p95, 0.5),
              percentile(ours_first, 0.5), percentile(ours_cpu, 0.5));
  if (!theirs.empty())
    std::printf("| TigerVNC | %.2f | %.2f | %.2f | %.2f |\n", percentile(theirs, 0.5), percentile(theirs_p95, 0.5),
                percentile(theirs_first, 0.5), percentile(theirs_cpu, 0.5));
  state.counters["last_ms"] = percentile(ours, 0.5);
  if (!theirs.empty()) state.counters["peer_last_ms"] = percentile(theirs, 0.5);
  XCloseDisplay(view);
  XCloseDisplay(host);
}

namespace scene {

// A picture with the texture of a photograph (smooth shading with fine grain), twice the screen's
// width, put into a pixmap of the X server: a textured scene copies a window of it that moves on.
Pixmap textured_pixmap(Display* d, Window root, GC gc) {
  constexpr int kW = 3840, kH = 1080;
  std::vector<std::uint32_t> pixels(std::size_t{kW} * kH);
  std::mt19937 grain(11);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double u = x / 160.0, v = y / 120.0;
      auto channel = [&](double phase) {
        const int value = static_cast<int>(128 + 70 * std::sin(u + phase) * std::cos(v * 0.7 - phase) +
                                           40 * std::sin((u + v) * 0.37 + phase * 2)) + noise(grain);
        return static_cast<std::uint32_t>(std::clamp(value, 0, 255));
      };
      pixels[std::size_t{static_cast<std::size_t>(y)} * kW + x] = channel(0) << 16 | channel(2.1) << 8 | channel(4.2);
    }
  return glass::pixmap_of(d, root, gc, pixels, kW, kH);
}

// A scene the bench paints on the host's screen `hz` times a second, from a thread of its own: a
// `size` x `size` square in the middle (0: the whole screen) in a new colour, or (Textured) a
// photograph-like picture moved 7 pixels sideways each time, or (Text) a screen of text that
// scrolls up by one line, a new line coming in at the bottom, as a terminal shows a long output.
enum class Scene { Plain, Textured, Text };
class Painter {
 public:
  Painter(const std::string& display, int size, int hz, Scene scene = Scene::Plain) {
    thread_ = std::thread([this, display, size, hz, scene] {
      const bool textured = scene == Scene::Textured;
      Display* d = XOpenDisplay(display.c_str());
      if (d == nullptr) return;
      const Window root = DefaultRootWindow(d);
      GC gc = XCreateGC(d, root, 0, nullptr);
      const Pixmap picture = textured ? textured_pixmap(d, root, gc) : 0;
      const int w = size > 0 ? size : 1920, h = size > 0 ? size : 1080;
      const int x = size > 0 ? (1920 - size) / 2 : 0, y = size > 0 ? (1080 - size) / 2 : 0;
      const auto step = std::chrono::microseconds(1'000'000 / hz);
      auto next = Clock::now();
      constexpr int kLine = 18;
      XFontStruct* font = scene == Scene::Text ? XLoadQueryFont(d, "fixed") : nullptr;
      if (font != nullptr) XSetFont(d, gc, font->fid);
      auto text_line = [&](std::uint32_t n) {
        std::string line = std::to_string(n) + ": ";
        for (std::uint32_t k = 0; line.size() < 150; ++k) line += "build step " + std::to_string((n * 7 + k * 13) % 997) + " ok; ";
        return line;
      };
      if (scene == Scene::Text) {
        XSetForeground(d, gc, 0x101010);
        XFillRectangle(d, root, gc, 0, 0, 1920, 1080);
        XSetForeground(d, gc, 0xE0E0E0);
        for (int row = 0; row < 1080 / kLine; ++row) {
          const std::string line = text_line(static_cast<std::uint32_t>(row));
          XDrawString(d, root, gc, 4, row * kLine + 14, line.c_str(), static_cast<int>(line.size()));
        }
      }
      for (std::uint32_t i = 0; !stop_.load(); ++i) {
        if (scene == Scene::Text) {
          XCopyArea(d, root, root, gc, 0, kLine, 1920, 1080 - kLine, 0, 0);
          XSetForeground(d, gc, 0x101010);
          XFillRectangle(d, root, gc, 0, 1080 - kLine, 1920, kLine);
          XSetForeground(d, gc, 0xE0E0E0);
          const std::string line = text_line(i + 1080 / kLine);
          XDrawString(d, root, gc, 4, 1080 - kLine + 14, line.c_str(), static_cast<int>(line.size()));
        } else if (textured) {
          XCopyArea(d, picture, root, gc, static_cast<int>(i * 7 % 1920), y, static_cast<unsigned>(w),
                    static_cast<unsigned>(h), x, y);
        } else {
          XSetForeground(d, gc, (i * 0x3F1D7Bu) & 0xFFFFFFu);
          XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        }
        XSync(d, False);
        next += step;
        std::this_thread::sleep_until(next);
      }
      if (picture != 0) XFreePixmap(d, picture);
      if (font != nullptr) XFreeFont(d, font);
      XFreeGC(d, gc);
      XCloseDisplay(d);
    });
  }
  ~Painter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Over 10 s: the CPU time of `pid` per wall-clock second (%) and the redraws of its window `w` per
// second (bursts of damage reports), after 1 s to settle.
std::pair<double, double> cpu_and_redraws(Display* d, Window w, pid_t pid,
                                          std::chrono::milliseconds together = std::chrono::milliseconds(2)) {
  int event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(d, &event_base, &error_base)) return {0, 0};
  const Damage watch = XDamageCreate(d, w, XDamageReportNonEmpty);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
  }
  XDamageSubtract(d, watch, 0, 0);
  const auto start = Clock::now();
  const double cpu = cpu_seconds(pid);
  std::uint64_t redraws = 0;
  Clock::time_point last_damage{};
  while (Clock::now() - start < std::chrono::seconds(10)) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == event_base + XDamageNotify) {
        // One redraw may reach the window in several requests (the project's viewer puts the
        // picture's tiles past OpenGL, then draws what lies under its overlays): damage within
        // `together` of the last counts with it.
        const auto now = Clock::now();
        if (now - last_damage > together) ++redraws;
        last_damage = now;
        XDamageSubtract(d, watch, 0, 0);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  XDamageDestroy(d, watch);
  return {100 * (cpu_seconds(pid) - cpu) / seconds, static_cast<double>(redraws) / seconds};
}

}  // namespace scene

// The viewer's CPU per shown frame while the host's screen changes 240 times a second, beside
// TigerVNC's vncviewer (with X0tigervnc) on the same scene: a 200 x 200 square (first argument 200)
// or the whole screen (0), in plain colours (second argument 0) or with a photograph's texture (1),
// which is what a real screen's changes cost to carry; or text scrolling 60 lines a second (second
// argument 2). The X11 host backend streams at 240 fps.
void BM_ViewerCpuPerFrame(benchmark::State& state) {
  World& world = World::get();
  if (world.viewer_x.display().empty() || world.host_x.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const int size = static_cast<int>(state.range(0));
  using scene::Scene;
  const Scene scene = state.range(1) == 2 ? Scene::Text : state.range(1) == 1 ? Scene::Textured : Scene::Plain;
  const int hz = scene == Scene::Text ? 60 : 240;
  // At 60 changes a second the parts of one redraw may lie a few ms apart on a busy machine.
  const auto together = std::chrono::milliseconds(scene == Scene::Text ? 8 : 2);
  platform::prepare_display_connections();
  static bool host_added = false;
  if (!host_added) {
    host::X11BackendOptions x11;
    x11.display = world.host_x.display();
    world.add_host("scene-peer", "127.0.0.147", host::x11_devices(x11), 240);
    host_added = true;
  }
  Display* view = XOpenDisplay(world.viewer_x.display().c_str());
  if (view == nullptr) {
    state.SkipWithError("cannot open the X display");
    return;
  }
  const char* program = std::getenv("QUILLMERE_BENCH_VIEWER");  // another build of the viewer
  for (auto _ : state) {
    scene::Painter painter(world.host_x.display(), size, hz, scene);
    {
      Viewer viewer(world.viewer_x.display(), world.server.url(), world.token, "scene-peer", program ? program : QM_EXE);
      const Window w = World::wait_viewer_window(view);
      if (w == 0) {
        state.SkipWithError("the viewer showed no window");
        break;
      }
      XTestFakeMotionEvent(view, 0, 5, 5, 0);  // the pointer off the picture
      XFlush(view);
      const auto [cpu, frames] = scene::cpu_and_redraws(view, w, viewer.pid, together);
      state.counters["cpu_pct"] = cpu;
      state.counters["frames_per_s"] = frames;
      state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 10 / frames : 0;
    }
    if (!std::filesystem::exists("/usr/bin/X0tigervnc") || !std::filesystem::exists("/usr/bin/vncviewer")) continue;
    const std::string port = std::to_string(5992);
    glass::Child server("/usr/bin/X0tigervnc", {"-display", world.host_x.display(), "-rfbport", port, "-localhost",
                                                "-SecurityTypes", "None", "-FrameRate", "240", "-PollingCycle", "4",
                                                "-MaxProcessorUsage", "100"},
                        world.host_x.display());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    glass::Child peer("/usr/bin/vncviewer", {"-SecurityTypes", "None", "127.0.0.1::" + port}, world.viewer_x.display());
    const Window w = glass::wait_window_named(view, "TigerVNC", 30);
    if (w == 0) continue;
    const auto [cpu, frames] = scene::cpu_and_redraws(view, w, peer.pid, together);
    state.counters["peer_cpu_pct"] = cpu;
    state.counters["peer_frames_per_s"] = frames;
    state.counters["peer_cpu_ms_per_frame"] = frames > 0 ? cpu * 10 / frames : 0;
  }
  XCloseDisplay(view);
}

// The host's X server ends (SIGKILL) while the viewer shows it, and 11 s later another takes its
// display number with a screen of another size (the host's user signed out and in again): the
// viewer's CPU share and its window's redraws per second while it waits (its notice standing),
// and the seconds from the new server's start until the viewer's title names the new size. Set
// QUILLMERE_BENCH_VIEWER to run another build's viewer.
void BM_HostScreenGoneAndBack(benchmark::State& state) {
  World& world = World::get();
  static const std::unique_ptr<test_support::Xvfb> host_x = test_support::Xvfb::restartable("1920x1080x24");
  if (world.viewer_x.display().empty() || host_x->display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  platform::prepare_display_connections();
  host::X11BackendOptions x11;
  x11.display = host_x->display();
  world.add_host("return-peer", "127.0.0.145", host::x11_devices(x11));
  Display* painter = XOpenDisplay(host_x->display().c_str());
  Display* view = XOpenDisplay(world.viewer_x.display().c_str());
  if (painter == nullptr || view == nullptr) {
    state.SkipWithError("cannot open the X displays");
    return;
  }
  test_support::draw_test_pattern(painter);
  const char* program = std::getenv("QUILLMERE_BENCH_VIEWER");  // another build of the viewer
  Viewer viewer(world.viewer_x.display(), world.server.url(), world.token, "return-peer", program ? program : QM_EXE);
  const Window w = World::wait_viewer_window(view);
  if (w == 0) {
    state.SkipWithError("the viewer showed no window");
    return;
  }
  XTestFakeMotionEvent(view, 0, 5, 5, 0);  // off the picture and the notices
  XFlush(view);
  for (auto _ : state) {
    XCloseDisplay(painter);  // its own connection would end this process with its server
    host_x->stop(SIGKILL);
    for (int i = 0; i < 200 && find_window(view, "dev-host — 다시 연결 중") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto [cpu, redraws] = scene::cpu_and_redraws(view, w, viewer.pid);
    state.counters["wait_cpu_pct"] = cpu;
    state.counters["wait_redraws_per_s"] = redraws;

    const auto restarted = Clock::now();
    if (!host_x->restart("1600x1000x24") || (painter = XOpenDisplay(host_x->display().c_str())) == nullptr) {
      state.SkipWithError("the host's X server did not start again");
      break;
    }
    test_support::draw_test_pattern(painter);
    while (find_window(view, "dev-host (dev-host) — 1600×1000") == 0 && Clock::now() - restarted < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.counters["back_after_s"] = std::chrono::duration<double>(Clock::now() - restarted).count();
    std::printf("waiting: %.2f %% of a core, %.2f redraws/s; the new screen's title %.1f s after its server started\n",
                cpu, redraws, state.counters["back_after_s"].value);
  }
  XCloseDisplay(view);
}

BENCHMARK(BM_StreamingFullChange1080p)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ViewerCpuPerFrame)
    ->Args({200, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_GlassToGlass)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_GlassStream60Hz)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WholeScreenChange)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HostPointerAt250Hz)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_InputLatency)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HostScreenGoneAndBack)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
