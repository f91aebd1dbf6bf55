// The host's platform pieces that need no X server: input arithmetic, key and cursor tables, the
// capture fallback rules, the primary monitor's choice, the shared display-mode keeper and the
// virtual display.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "core/clock.h"
#include "platform/cursor.h"
#include "platform/display_modes.h"
#include "platform/file_util.h"
#include "platform/input_injector.h"
#include "platform/registry.h"
#include "platform/screen_capturer.h"
#include "platform/virtual_display.h"
#include "support/no_new_threads.h"
#include "support/temp_env.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>
#endif

namespace {

using namespace platform;

TEST(InputArithmetic, PointerIsClampedAndNormalised) {
  struct Case {
    std::int32_t x, y, w, h, nx, ny;
  } cases[] = {
      {-5, 99999, 1920, 1080, 0, 65474},  // 1079 * 65535 / 1080
      {1919, 0, 1920, 1080, 65500, 0},
      {960, 540, 1920, 1080, 32767, 32767},
      {5, 5, 1, 0, 0, 0},                   // sides below 2 count as 1
      {2147483647, 2147483647, 8192, 4320, 65527, 65519},  // no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " on " << c.w << "x" << c.h);
    EXPECT_EQ(normalised_pointer(c.x, c.y, c.w, c.h), std::make_pair(c.nx, c.ny));
  }
}

TEST(InputArithmetic, EveryPixelSurvivesTheRoundTrip) {
  for (std::int32_t size : {1, 2, 640, 1080, 1366, 1920, 7680}) {
    for (std::int32_t p = 0; p < size; ++p) {
      auto [n, unused] = normalised_pointer(p, 0, size, 1);
      ASSERT_EQ(pixel_of_normalised(n, size), p) << "size " << size;
    }
  }
}

TEST(InputArithmetic, ExtendedKeys) {
  std::vector<std::uint16_t> extended;
  for (std::uint16_t vk = 0; vk < 256; ++vk)
    if (is_extended_key(vk)) extended.push_back(vk);
  EXPECT_EQ(extended, (std::vector<std::uint16_t>{33, 34, 35, 36, 37, 38, 39, 40, 45, 46, 91, 92, 111, 163, 165}));
}

TEST(InputArithmetic, VirtualKeysToKeysyms) {
  struct Case {
    std::uint16_t vk;
    std::optional<std::uint32_t> keysym;
  } cases[] = {
      {'A', 'a'},      {'Z', 'z'},      {'0', '0'},         {'9', '9'},        {0x70, 0xffbe},  // F1
      {0x87, 0xffd5},  // F24
      {0x25, 0xff51},  // Left
      {0xA0, 0xffe1},  {0xA1, 0xffe2},  {0xA3, 0xffe4},     {0xA5, 0xffea},    // right Alt
      {0x5B, 0xffeb},  {0x5C, 0xffec},  // Windows keys -> Super
      {0x15, 0xff31},  // Kana -> Hangul
      {0x19, 0xff34},  // Hanja -> Hangul_Hanja
      {0x60, 0xffb0},  {0x69, 0xffb9},  {0x6F, 0xffaf},     {0x0D, 0xff0d},    {0x20, 0x20},
      {0x07, std::nullopt},             {0xFF, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vk);
    EXPECT_EQ(keysym_of_virtual_key(c.vk), c.keysym);
  }
}

TEST(InputArithmetic, WheelCarriesRemainders) {
  std::int32_t carry = 0;
  EXPECT_EQ(wheel_notches(carry, 50), 0);
  EXPECT_EQ(wheel_notches(carry, 50), 0);
  EXPECT_EQ(wheel_notches(carry, 50), 1);
  EXPECT_EQ(carry, 30);
  EXPECT_EQ(wheel_notches(carry, -360), -2);  // 30 - 360 = -330: two notches, -90 left
  EXPECT_EQ(carry, -90);
  EXPECT_EQ(wheel_notches(carry, 90), 0);
  EXPECT_EQ(carry, 0);
  EXPECT_EQ(wheel_notches(carry, 240), 2);
}

// However large the value, one event gives at most 100 notches per axis; the rest of that event's
// value is dropped and only the remainder within one notch is carried.
TEST(InputArithmetic, WheelNotchesAreBoundedPerEvent) {
  struct Case {
    std::int32_t carry, delta, notches, carry_after;
  } cases[] = {
      {0, 100 * 120, 100, 0},
      {0, 101 * 120 + 5, 100, 5},
      {0, 2147483647, 100, 7},
      {60, 2147483647, 100, 67},
      {0, -2147483647 - 1, -100, -8},
      {-119, -2147483647 - 1, -100, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.carry << " + " << c.delta);
    std::int32_t carry = c.carry;
    EXPECT_EQ(wheel_notches(carry, c.delta), c.notches);
    EXPECT_EQ(carry, c.carry_after);
  }
}

TEST(Cursor, ShapeCodesByName) {
  struct Case {
    const char* name;
    std::uint8_t code;
  } cases[] = {{"left_ptr", 1}, {"xterm", 2},  {"hand2", 3},        {"watch", 4},      {"crosshair", 5},
               {"sb_h_double_arrow", 6},       {"ns-resize", 7},    {"nwse-resize", 8}, {"bottom_left_corner", 9},
               {"fleur", 10},   {"not-allowed", 11},                {"left_ptr_watch", 12}, {"pirate", 1}, {"", 1}};
  for (const auto& c : cases) EXPECT_EQ(cursor_shape_of_name(c.name), c.code) << c.name;
}

// A capturer that plays a script of outcomes: a frame (its width), no change (0), failure (-1).
class ScriptedCapturer : public ScreenCapturer {
 public:
  explicit ScriptedCapturer(std::deque<int>& script) : script_(script) {}
  core::Result<std::optional<ScreenFrame>> capture() override {
    int next = script_.empty() ? 0 : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (next < 0) return core::io_error("lost");
    if (next == 0) return std::optional<ScreenFrame>();
    return std::optional<ScreenFrame>(ScreenFrame{static_cast<std::uint32_t>(next), 1, std::vector<std::uint8_t>(next * 4)});
  }

 private:
  std::deque<int>& script_;
};

struct FallbackFixture {
  core::FakeClock clock;
  std::deque<int> fast_script;
  bool fast_opens = true;
  bool slow_opens = true;
  int fast_open_calls = 0;
  std::vector<std::string> reports;
  FallbackScreenCapturer capture{
      "fast",
      [this]() -> core::Result<std::unique_ptr<ScreenCapturer>> {
        ++fast_open_calls;
        if (!fast_opens) return core::not_found("no fast path");
        return std::unique_ptr<ScreenCapturer>(std::make_unique<ScriptedCapturer>(fast_script));
      },
      "slow",
      [this]() -> core::Result<std::unique_ptr<ScreenCapturer>> {
        if (!slow_opens) return core::not_found("no screen");
        return std::unique_ptr<ScreenCapturer>(std::make_unique<ScriptedCapturer>(slow_script));
      },
      clock,
      [this](std::string_view method, std::optional<std::string> error) {
        reports.push_back(std::string(method) + (error ? " (" + *error + ")" : ""));
      }};
  std::deque<int> slow_script = std::deque<int>(100, 7);
  std::optional<std::uint32_t> width() {
    auto f = capture.capture();
    return f ? std::optional(f->width) : std::nullopt;
  }
};

TEST(FallbackCapture, OpenFailureIsRetriedEveryTwoSecondsAndReportedOnce) {
  FallbackFixture f;
  f.fast_opens = false;
  for (int i = 0; i < 9; ++i) {  // 0 s to 4 s
    EXPECT_EQ(f.width(), 7u);
    f.clock.advance(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(f.fast_open_calls, 3);  // at 0, 2 s and 4 s
  EXPECT_EQ(f.reports, (std::vector<std::string>{"slow (no fast path)"}));
  f.fast_opens = true;
  f.fast_script = {0};
  f.clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(f.width(), std::nullopt);  // "no change" is never served by the fallback
  EXPECT_EQ(f.reports.size(), 1u);
}

TEST(FallbackCapture, FailureFallsBackForAQuarterSecondWithoutReport) {
  FallbackFixture f;
  f.fast_script = {5, 0, -1, 6};
  EXPECT_EQ(f.width(), 5u);
  EXPECT_EQ(f.width(), std::nullopt);
  EXPECT_EQ(f.width(), 7u);  // the failure: this call is served by the fallback
  f.clock.advance(std::chrono::milliseconds(249));
  EXPECT_EQ(f.width(), 7u);
  EXPECT_EQ(f.fast_open_calls, 1);
  f.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.width(), 6u);
  EXPECT_EQ(f.fast_open_calls, 2);
  EXPECT_EQ(f.reports, (std::vector<std::string>{"fast"}));
}

TEST(FallbackCapture, FirstFallbackFrameIsReportedWhenNothingWasYet) {
  FallbackFixture f;
  f.fast_script = {-1};
  EXPECT_EQ(f.width(), 7u);
  EXPECT_EQ(f.reports, (std::vector<std::string>{"slow"}));
}

// The screen is unreachable (its server is gone) while neither method opens, and again
// reachable once one does.
TEST(FallbackCapture, UnreachableWhileNeitherMethodOpens) {
  FallbackFixture f;
  f.fast_script = {5, 0, -1};
  EXPECT_EQ(f.width(), 5u);
  EXPECT_EQ(f.width(), std::nullopt);  // no change
  EXPECT_FALSE(f.capture.unreachable());
  f.fast_opens = f.slow_opens = false;
  EXPECT_EQ(f.width(), std::nullopt);  // the fast capture fails, the fallback does not open
  EXPECT_TRUE(f.capture.unreachable());
  f.clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(f.width(), std::nullopt);
  EXPECT_TRUE(f.capture.unreachable());
  f.slow_opens = true;
  EXPECT_EQ(f.width(), 7u);
  EXPECT_FALSE(f.capture.unreachable());
}

TEST(PrimaryMonitor, PickedFromXRandRsMonitors) {
  const ScreenRect screen{0, 0, 9000, 1000};
  const MonitorInfo left{{0, 0, 3000, 1000}, false};
  const MonitorInfo middle{{3000, 0, 3000, 1000}, true};
  const MonitorInfo right{{6000, 0, 3000, 1000}, false};
  struct Case {
    const char* name;
    std::vector<MonitorInfo> monitors;
    ScreenRect primary;
  } cases[] = {
      {"the one marked primary", {left, middle, right}, middle.rect},
      {"none marked: the first", {right, left}, right.rect},
      {"no monitors: the whole screen", {}, screen},
      {"only the part on the screen", {{{8000, -200, 3000, 1000}, true}}, {8000, 0, 1000, 800}},
      {"nothing on the screen: passed over", {{{9000, 0, 100, 100}, true}, left}, left.rect},
      {"no size: passed over", {{{10, 10, 0, 500}, true}}, screen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_primary_monitor(c.monitors, screen), c.primary);
  }
}

TEST(DisplayModeKeeper, LastHolderRestoresTheSizeFromBeforeTheFirstChange) {
  ModelDisplayModes display({{1920, 1080}, {1280, 720}, {800, 600}}, {1920, 1080});
  DisplayModeKeeper keeper(display);
  keeper.hold(1);
  ASSERT_TRUE(display.set_mode({1280, 720}).ok());
  keeper.hold(2);  // the original stays 1920 x 1080
  ASSERT_TRUE(display.set_mode({800, 600}).ok());
  keeper.release(1);
  EXPECT_EQ(display.current(), (DisplaySize{800, 600}));
  keeper.release(1);  // twice: nothing
  keeper.release(2);
  EXPECT_EQ(display.current(), (DisplaySize{1920, 1080}));
  // A new round remembers the size of its own start.
  ASSERT_TRUE(display.set_mode({1280, 720}).ok());
  keeper.hold(3);
  ASSERT_TRUE(display.set_mode({800, 600}).ok());
  keeper.release(3);
  EXPECT_EQ(display.current(), (DisplaySize{1280, 720}));
  EXPECT_EQ(model_modes_within({1600, 1000}).back(), (DisplaySize{1600, 1000}));
}

struct VirtualDisplayFixture {
  // A device that comes up is waited for generously (its completion runs on another thread, late
  // under load); only a device that never comes up is given up on quickly.
  explicit VirtualDisplayFixture(std::chrono::milliseconds ready_timeout = std::chrono::seconds(60))
      : display{devices, clock, ready_timeout} {}
  test_support::TempDir dir;
  test_support::ScopedEnv env{"QUILLMERE_REGISTRY_DIR", dir.path().string()};
  core::FakeClock clock;
  ModelSoftwareDevices devices;
  VirtualDisplay display;
  std::optional<std::uint32_t> value(const char* name) {
    auto v = Registry::get(Hive::LocalMachine, "SOFTWARE\\Quillmere\\vdd\\2", name);
    if (!v || !v->has_value()) return std::nullopt;
    return std::get<std::uint32_t>(**v);
  }
};

TEST(VirtualDisplay, OutcomesGiveTheirTexts) {
  using O = ModelSoftwareDevices::Outcome;
  struct Case {
    O outcome;
    std::int32_t code;
    std::optional<std::string> text;
    int creates;
    std::chrono::milliseconds slept;
  } cases[] = {
      {O::Ready, 0, std::nullopt, 1, {}},
      {O::DriverMissing, 0, "가상 모니터 드라이버가 없습니다 (노드에 Quillmere 가상 모니터 드라이버 설치 필요)", 3,
       std::chrono::milliseconds(500)},
      {O::TimeOut, 0, "가상 모니터가 5초 안에 올라오지 않았습니다. 그래픽·가상 모니터 드라이버를 확인하세요", 1, {}},
      {O::Error, static_cast<std::int32_t>(0x80004005),
       "가상 모니터를 만들지 못했습니다 (0x80004005). 그래픽·가상 모니터 드라이버를 확인하세요", 1, {}},
      {O::Error, -2, "가상 모니터를 만들지 못했습니다 (0xFFFFFFFE). 그래픽·가상 모니터 드라이버를 확인하세요", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    VirtualDisplayFixture f{c.outcome == O::TimeOut ? std::chrono::milliseconds(100) : std::chrono::seconds(60)};
    f.devices.set_outcome(c.outcome, c.code);
    auto text = f.display.create(1, 1920, 1080, 60);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(f.devices.creates(), c.creates);
    EXPECT_EQ(f.clock.slept(), c.slept);
    EXPECT_EQ(f.display.exists(), !c.text.has_value());
    EXPECT_EQ(f.devices.open_devices(), c.text ? 0 : 1);
    EXPECT_EQ(f.value("width"), 1920u);
    EXPECT_EQ(f.value("height"), 1080u);
    EXPECT_EQ(f.value("hz"), 60u);
  }
}

TEST(VirtualDisplay, DeviceIsSharedAndClosedByTheLastHolder) {
  VirtualDisplayFixture f;
  f.devices.set_outcome(ModelSoftwareDevices::Outcome::Ready);
  EXPECT_EQ(f.display.create(1, 1280, 720, 30), std::nullopt);
  const auto info = f.devices.last_info().value();
  EXPECT_EQ(info.enumerator, "QuillmereVDA");
  EXPECT_EQ(info.hardware_ids, (std::vector<std::string>{"Root\\QuillmereVDD"}));
  EXPECT_EQ(info.capabilities, 0x0Bu);
  EXPECT_EQ(f.display.create(2, 0, 720, 30), std::nullopt);  // only the values change
  EXPECT_EQ(f.devices.creates(), 1);
  EXPECT_EQ(f.value("width"), std::nullopt);  // a side of 0 leaves no mode values
  f.display.release(1);
  EXPECT_TRUE(f.display.exists());
  f.display.release(3);  // never held: nothing
  f.display.release(2);
  EXPECT_FALSE(f.display.exists());
  EXPECT_EQ(f.devices.closes(), 1);
  f.display.release(2);
  EXPECT_EQ(f.devices.closes(), 1);
}

TEST(VirtualDisplay, LateCompletionAfterTimeOutRunsWhileItsContextLives) {
  VirtualDisplayFixture f{std::chrono::milliseconds(100)};
  f.devices.set_outcome(ModelSoftwareDevices::Outcome::TimeOut);
  EXPECT_TRUE(f.display.create(1, 800, 600, 60).has_value());
  // The model runs the late completion inside close(), which the display calls before it lets
  // go of the wait context.
  EXPECT_EQ(f.devices.closes(), 1);
  EXPECT_EQ(f.devices.open_devices(), 0);
}

// The model device tree waits at close for a completion still running, so none runs after close
// and no thread is left behind per device; without a thread to spare, completions run at once.
TEST(VirtualDisplay, ModelCompletionsEndByTheirClose) {
  using O = ModelSoftwareDevices::Outcome;
  for (const O outcome : {O::Ready, O::DriverMissing}) {
    ModelSoftwareDevices devices(outcome);
    std::atomic<bool> done{false};
    const auto created = devices.create({}, [&](std::int32_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow completion
      done = true;
    });
    devices.close(created.handle);
    EXPECT_TRUE(done);
  }
  const int status = test_support::run_without_new_threads([] {
    ModelSoftwareDevices devices(O::Ready);
    std::int32_t seen = -1;
    const auto created = devices.create({}, [&](std::int32_t status) { seen = status; });
    devices.close(created.handle);
    return seen == 0 ? 0 : 1;
  });
  if (status == test_support::kNoThreadLimitHere) GTEST_SKIP() << "no thread limit can be set here";
  EXPECT_EQ(status, 0);
}

#ifdef _WIN32
// HKLM\SOFTWARE\Quillmere\vdd, without its subkey "2", readable only while the object lives (its
// own access list comes back after): no subkey can be made below it.
class ReadOnlyVddKey {
 public:
  ReadOnlyVddKey() {
    (void)::RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmere\\vdd\\2");
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmere\\vdd", 0, nullptr, 0, READ_CONTROL | WRITE_DAC,
                          nullptr, &key_, nullptr) != ERROR_SUCCESS)
      return;
    DWORD size = 0;
    ::RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, nullptr, &size);
    saved_.resize(size);
    if (size == 0 || ::RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, saved_.data(), &size) != ERROR_SUCCESS) return;
    PSECURITY_DESCRIPTOR read_only = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &read_only, nullptr))
      return;
    applied_ = ::RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, read_only) == ERROR_SUCCESS;
    ::LocalFree(read_only);
  }
  ~ReadOnlyVddKey() {
    (void)::RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmere\\vdd\\probe");
    if (applied_) (void)::RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, saved_.data());
    if (key_) ::RegCloseKey(key_);
  }
  ReadOnlyVddKey(const ReadOnlyVddKey&) = delete;
  ReadOnlyVddKey& operator=(const ReadOnlyVddKey&) = delete;
  bool applied() const { return applied_; }
  // Whether the system checks the right to make a subkey (Windows does; Wine checks only the rights
  // a key is opened with).
  bool refuses_subkeys() const {
    HKEY made = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmere\\vdd\\probe", 0, nullptr, 0, KEY_READ, nullptr,
                          &made, nullptr) != ERROR_SUCCESS)
      return true;
    ::RegCloseKey(made);
    return false;
  }

 private:
  HKEY key_ = nullptr;
  std::vector<BYTE> saved_;
  bool applied_ = false;
};
#endif

TEST(VirtualDisplay, UnwritableRegistryIsTheAnswerButTheDeviceComesUp) {
  VirtualDisplayFixture f;
  f.devices.set_outcome(ModelSoftwareDevices::Outcome::Ready);
#ifdef _WIN32
  ReadOnlyVddKey read_only;
  ASSERT_TRUE(read_only.applied()) << "the key's access list could not be set";
  if (!read_only.refuses_subkeys())
    GTEST_SKIP() << "this system makes a subkey below a key whose access list allows only reading (Wine checks only "
                    "the rights a key is opened with)";
#else
  // A hive folder below a plain file cannot be made, not even by root.
  ASSERT_TRUE(platform::write_file_atomic(f.dir.path() / "file", "").ok());
  test_support::ScopedEnv env("QUILLMERE_REGISTRY_DIR", (f.dir.path() / "file" / "registry").string());
#endif
  EXPECT_EQ(f.display.create(1, 1024, 768, 75), "가상 모니터 해상도를 등록하지 못했습니다: 1024×768 (75Hz)");
  EXPECT_TRUE(f.display.exists());
}

}  // namespace
