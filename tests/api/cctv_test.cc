#include "api/cctv.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "api/api_client.h"
#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"
#include "support/bounded_thread.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace {

using namespace api;

RgbPicture gradient(std::uint32_t w, std::uint32_t h) {
  RgbPicture p{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) p.rgb.insert(p.rgb.end(), {std::uint8_t(x), std::uint8_t(y), 128});
  return p;
}

std::string jpeg_of(std::uint32_t w, std::uint32_t h) { return encode_cctv_jpeg(gradient(w, h), 70).value(); }

struct JpegSegment {
  std::uint8_t marker;
  std::string payload;
};

// The header segments up to and including SOS.
std::vector<JpegSegment> walk(const std::string& jpeg) {
  std::vector<JpegSegment> out{{0xD8, ""}};
  for (std::size_t pos = 2; pos + 4 <= jpeg.size();) {
    const std::uint8_t marker = static_cast<std::uint8_t>(jpeg[pos + 1]);
    const std::size_t len = static_cast<std::uint8_t>(jpeg[pos + 2]) << 8 | static_cast<std::uint8_t>(jpeg[pos + 3]);
    out.push_back({marker, jpeg.substr(pos + 4, len - 2)});
    if (marker == 0xDA) break;
    pos += 2 + len;
  }
  return out;
}

TEST(CctvPicture, SizeRule) {
  struct Case {
    std::int64_t sw, sh;
    std::int32_t max;
    std::int64_t w, h;
  } cases[] = {{1920, 1080, 640, 640, 360}, {1920, 1080, 1280, 1280, 720}, {1024, 768, 1280, 1024, 768},
               {5000, 1, 640, 640, 1}};
  for (const auto& c : cases) EXPECT_EQ(cctv_picture_size(c.sw, c.sh, c.max), std::make_pair(c.w, c.h));
}

TEST(CctvPicture, AreaAverage) {
  // 4 x 2 BGRX: left half black, right half white; halved to 2 x 1.
  std::vector<std::uint8_t> bgrx;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 4; ++c) bgrx.push_back(x < 2 ? 0 : (c == 0 ? 200 : 255));
  auto out = area_average_downscale(bgrx, 4, 2, 2, 1);
  EXPECT_EQ(out.rgb, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 200}));
}

TEST(CctvJpeg, SegmentOrderAndTables) {
  struct Case {
    std::uint8_t quality;
    std::uint8_t first_luma, first_chroma;  // scaled 16 and 17
  } cases[] = {{70, 10, 10}, {0, 255, 255}, {1, 255, 255}, {255, 1, 1}, {100, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.quality));
    auto jpeg = encode_cctv_jpeg(gradient(40, 24), c.quality);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().message;
    auto segs = walk(*jpeg);
    std::vector<int> markers;
    for (const auto& s : segs) markers.push_back(s.marker);
    ASSERT_EQ(markers, (std::vector<int>{0xD8, 0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xDA}));
    EXPECT_EQ(segs[1].payload, std::string("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00", 14));
    // SOF0: 8-bit, 24 x 40, three components 1, 2, 3 at 1 x 1 with tables 0, 1, 1.
    EXPECT_EQ(segs[2].payload, std::string("\x08\x00\x18\x00\x28\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 15));
    EXPECT_EQ(segs[3].payload.size(), 65u);
    EXPECT_EQ(segs[3].payload[0], 0);
    EXPECT_EQ(static_cast<std::uint8_t>(segs[3].payload[1]), c.first_luma);
    EXPECT_EQ(segs[4].payload[0], 1);
    EXPECT_EQ(static_cast<std::uint8_t>(segs[4].payload[1]), c.first_chroma);
    // DC then AC of one id in each DHT: 12 and 162 symbols.
    for (int id : {0, 1}) {
      const std::string& p = segs[5 + id].payload;
      EXPECT_EQ(p.size(), 17u + 12 + 17 + 162);
      EXPECT_EQ(p[0], id);
      EXPECT_EQ(p[29], 0x10 + id);
    }
    EXPECT_EQ(jpeg->substr(jpeg->size() - 2), "\xFF\xD9");
  }
  EXPECT_FALSE(encode_cctv_jpeg(RgbPicture{}, 70).ok());
}

TEST(CctvFiles, NamesAndSave) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"PC.01/Office", "PC_01_Office"}, {"내 컴퓨터", "내_컴퓨터"}, {"host-2", "host-2"}, {"", ""},
               {"a:b\\c_d", "a_b_c_d"}, {"Ⅻ٣", "Ⅻ٣"}};
  for (const auto& c : cases) EXPECT_EQ(file_name_safe(c.in), c.out) << c.in;

  test_support::ScopedEnv tz("TZ", "UTC");
  tzset();
  const auto when = std::chrono::system_clock::from_time_t(1797152707);  // 2026-12-13 09:05:07 UTC
  EXPECT_EQ(cctv_file_name("내 컴퓨터", when), "CCTV_내_컴퓨터_20261213-090507.jpg");
  EXPECT_EQ(cctv_file_name("", when), "CCTV__20261213-090507.jpg");

  test_support::TempDir dir;
  {
    test_support::ScopedEnv unset("USERPROFILE", std::nullopt);
    {
      test_support::ScopedEnv no_home("HOME", std::nullopt);
      auto r = cctv_save("x", "JPEG", when);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "environment variable not found");
    }
    // A Linux user without the Windows variable: below the home folder.
    test_support::ScopedEnv home("HOME", dir.path().string());
    auto r = cctv_save("H", "JPEG", when);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, dir.path() / "Pictures" / "Quillmere" / "CCTV_H_20261213-090507.jpg");
  }
  {
    // A folder that cannot be made gives the system's text alone.
    std::ofstream(dir.path() / "a-file") << "x";
    test_support::ScopedEnv blocked("USERPROFILE", (dir.path() / "a-file").string());
    auto r = cctv_save("x", "JPEG", when);
    ASSERT_FALSE(r.ok());
#ifdef _WIN32
    EXPECT_EQ(r.error().message.find("a-file"), std::string::npos) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
#else
    EXPECT_EQ(r.error().message, "Not a directory");
#endif
  }
  test_support::ScopedEnv profile("USERPROFILE", dir.path().string());
  auto first = cctv_save("PC", "one", when);
  auto second = cctv_save("PC", "two", when);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, dir.path() / "Pictures" / "Quillmere" / "CCTV_PC_20261213-090507.jpg");
  EXPECT_EQ(platform::read_file(*first).value(), "two");
  tzset();
}

TEST(CctvUrl, TrimsAndEncodes) {
  EXPECT_EQ(cctv_url(" http://s:1/ ", "N1"), "http://s:1/v2/cctv/N1");
  EXPECT_EQ(cctv_url("http://s//", "a-b.c_d~e"), "http://s/v2/cctv/a-b.c_d~e");
  EXPECT_EQ(cctv_url("http://s", "../me?x=1#f"), "http://s/v2/cctv/..%2Fme%3Fx%3D1%23f");
  EXPECT_EQ(cctv_url("http://s", "한"), "http://s/v2/cctv/%ED%95%9C");
  // Path steps are no node ids: ".." must never fetch "/v2/".
  EXPECT_EQ(cctv_url("http://s", "."), "http://s/v2/cctv/%2E");
  EXPECT_EQ(cctv_url("http://s", ".."), "http://s/v2/cctv/%2E%2E");
}

TEST(CctvUrl, CapturedAge) {
  struct Case {
    std::optional<std::string> in;
    std::uint64_t age;
  } cases[] = {{"1500", 1500}, {"+1500", 1500}, {"-1", 0},  {"1.5", 0}, {"", 0}, {"+", 0}, {"-", 0},
               {std::nullopt, 0}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
               {"1234567890123456789012345", 0}};
  for (const auto& c : cases) EXPECT_EQ(captured_age_ms(c.in), c.age) << c.in.value_or("(none)");
}

// A stand-in server with one account whose computer "NODE" has reported itself.
struct CctvServer {
  core::FakeClock clock;
  fakes::DevServer server{{0, "", &clock}};
  AuthResponse account = server.add_account("a@x", "pw1234", "A");
  CctvServer() {
    HttpAgent agent;
    HeartbeatBody hb;
    hb.peer_id = "NODE";
    (void)api_dispatch(agent, request::Heartbeat{server.url(), account.session_id, hb});
  }
  int posts() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == "POST" && r.path().starts_with("/v2/cctv/");
    return n;
  }
};

TEST(CctvUpload, WatchedStateFollowsTheReplies) {
  CctvServer s;
  CctvUploadShared shared;
  std::vector<std::int32_t> widths;
  CctvCapture capture = [&](std::int32_t width, std::uint8_t) -> core::Result<std::string> {
    widths.push_back(width);
    return jpeg_of(static_cast<std::uint32_t>(width), 8);
  };
  HttpAgent agent;
  bool hd = false;
  // Off, or no token: nothing is sent.
  shared.settings = {s.server.url(), "", "NODE", true};
  EXPECT_EQ(cctv_upload_pass(agent, shared, hd, capture), std::chrono::seconds(5));
  EXPECT_EQ(s.posts(), 0);
  shared.settings.token = s.account.session_id;
  EXPECT_EQ(cctv_upload_pass(agent, shared, hd, capture), std::chrono::seconds(5));
  EXPECT_FALSE(shared.watched);
  EXPECT_EQ(s.posts(), 1);
  EXPECT_TRUE(widths.empty());  // not watched: an empty body

  // A viewer fetches in high resolution: the next reply says watched, one viewer, hd.
  // The picture goes up at once, not a watched pass later.
  CctvWanted wanted{s.server.url(), s.account.session_id, {"NODE"}, 0, true, true};
  (void)cctv_fetch_one(agent, wanted, "NODE");
  EXPECT_EQ(cctv_upload_pass(agent, shared, hd, capture), std::chrono::milliseconds(0));
  EXPECT_TRUE(shared.watched);
  EXPECT_EQ(shared.viewer_count, 1u);
  EXPECT_TRUE(hd);
  EXPECT_EQ(cctv_upload_pass(agent, shared, hd, capture), std::chrono::seconds(2));
  EXPECT_EQ(widths, (std::vector<std::int32_t>{1280}));
  auto fetched = cctv_fetch_one(agent, wanted, "NODE");
  ASSERT_TRUE(std::holds_alternative<CctvFrame>(fetched.result));
  EXPECT_EQ(std::get<CctvFrame>(fetched.result).width, 1280u);

  for (auto fault : {fakes::DevFault{401, R"({"error":"expired"})"}, fakes::DevFault{200, "not json"},
                     fakes::DevFault{200, ""}}) {
    s.server.script("/v2/cctv/NODE", fault);
    EXPECT_EQ(cctv_upload_pass(agent, shared, hd, capture), std::chrono::seconds(5));
    EXPECT_FALSE(shared.watched);
    EXPECT_EQ(shared.viewer_count, 0u);
    EXPECT_FALSE(hd);
    (void)cctv_upload_pass(agent, shared, hd, capture);  // watched again for the next fault
  }
}

// This computer's window showing the CCTV page needs no server to say so: its first pass already
// carries a picture.
TEST(CctvUpload, OwnWindowWatchingUploadsAtOnce) {
  CctvServer s;
  CctvUploadShared shared;
  int captures = 0;
  CctvCapture capture = [&](std::int32_t width, std::uint8_t) -> core::Result<std::string> {
    ++captures;
    return jpeg_of(static_cast<std::uint32_t>(width), 8);
  };
  HttpAgent agent;
  bool hd = false;
  shared.settings = {s.server.url(), s.account.session_id, "NODE", true};
  shared.watched_here = true;
  EXPECT_EQ(cctv_upload_pass(agent, shared, hd, capture), std::chrono::seconds(2));
  EXPECT_EQ(captures, 1);
  CctvWanted wanted{s.server.url(), s.account.session_id, {"NODE"}, 0, true, false};
  EXPECT_TRUE(std::holds_alternative<CctvFrame>(cctv_fetch_one(agent, wanted, "NODE").result));
}

TEST(CctvFetch, ResultKinds) {
  CctvServer s;
  HttpAgent agent;
  CctvWanted wanted{s.server.url(), s.account.session_id, {}, 0, true, false};
  EXPECT_TRUE(std::holds_alternative<CctvEmpty>(cctv_fetch_one(agent, wanted, "NODE").result));
  EXPECT_TRUE(std::holds_alternative<CctvForbidden>(cctv_fetch_one(agent, wanted, "OTHER").result));

  // The test's own uploads (one is over 1 MiB) may take long on a loaded machine or under Wine:
  // they wait far longer than the agent's usual limit.
  auto upload = [&](std::string body) {
    HttpRequest r{"POST", cctv_url(s.server.url(), "NODE"), {{"Authorization", "Bearer " + s.account.session_id}},
                  body, std::chrono::minutes(5)};
    auto sent = agent.send(r);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    ASSERT_EQ(sent->status(), 200);
  };
  const std::string jpeg = jpeg_of(64, 48);
  upload(jpeg);
  s.clock.advance(std::chrono::milliseconds(1500));
  auto frame = cctv_fetch_one(agent, wanted, "NODE");
  ASSERT_TRUE(std::holds_alternative<CctvFrame>(frame.result));
  const auto& f = std::get<CctvFrame>(frame.result);
  EXPECT_EQ(f.width, 64u);
  EXPECT_EQ(f.height, 48u);
  EXPECT_EQ(f.rgba.size(), 64u * 48 * 4);
  EXPECT_EQ(f.rgba[3], 255);
  EXPECT_EQ(f.jpeg, jpeg);
  EXPECT_EQ(f.age_ms, 1500u);

  auto failed = [&] {
    auto r = cctv_fetch_one(agent, wanted, "NODE");
    return std::holds_alternative<CctvFailed>(r.result) ? std::get<CctvFailed>(r.result).text : "(not failed)";
  };
  s.server.script("/v2/cctv/NODE", {500, "oops"});
  EXPECT_EQ(failed(), "HTTP 500");
  upload("not a jpeg");
  EXPECT_NE(failed(), "(not failed)");
  // Beyond 1 MiB the body is cut, and the decoder sees a truncated picture.
  RgbPicture noise{1200, 1200, {}};
  std::uint32_t seed = 7;
  for (int i = 0; i < 1200 * 1200 * 3; ++i) noise.rgb.push_back(static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16));
  std::string big = encode_cctv_jpeg(noise, 100).value();
  ASSERT_GT(big.size(), kCctvBodyCap);
  upload(big);
  EXPECT_NE(failed(), "(not failed)");
  // A header announcing more than 8192 pixels is refused before decoding.
  std::string huge = jpeg_of(16, 16);
  auto sof = huge.find("\xFF\xC0");
  huge[sof + 5] = static_cast<char>(0x23);  // height 0x2310 = 8976
  huge[sof + 6] = 0x10;
  upload(huge);
  EXPECT_EQ(failed(), "picture too large: 16x8976");
  EXPECT_FALSE(failed().empty());
}

TEST(CctvFetch, SeededComputersOfTheStandInServer) {
  CctvServer s;
  s.server.seed_computers(8, "a@x");
  HttpAgent agent;
  CctvWanted wanted{s.server.url(), s.account.session_id, {}, 0, true, false};
  auto fetch = [&](int i) {
    char id[32];
    std::snprintf(id, sizeof id, "Seed%022d", i);
    return cctv_fetch_one(agent, wanted, id).result;
  };
  EXPECT_TRUE(std::holds_alternative<CctvForbidden>(fetch(5)));
  EXPECT_TRUE(std::holds_alternative<CctvEmpty>(fetch(6)));
  EXPECT_TRUE(std::holds_alternative<CctvEmpty>(fetch(3)));  // offline
  auto first = fetch(0);
  ASSERT_TRUE(std::holds_alternative<CctvFrame>(first));
  const auto& a = std::get<CctvFrame>(first);
  EXPECT_EQ(a.width, 640u);
  EXPECT_EQ(a.height, 360u);
  // Within the same 2 s the same picture; in the next step another one, and another computer's
  // picture has a colour of its own.
  EXPECT_EQ(std::get<CctvFrame>(fetch(0)).jpeg, a.jpeg);
  EXPECT_NE(std::get<CctvFrame>(fetch(1)).jpeg, a.jpeg);
  s.clock.advance(fakes::DevServer::kSeedPictureStep);
  auto next = fetch(0);
  ASSERT_TRUE(std::holds_alternative<CctvFrame>(next));
  EXPECT_NE(std::get<CctvFrame>(next).jpeg, a.jpeg);
  EXPECT_LT(std::get<CctvFrame>(next).age_ms, 2000u);
}

// A clock whose sleeps run a hook, for loops that must react while they pause.
class HookClock : public core::FakeClock {
 public:
  std::function<void(core::Clock::Duration slept)> hook;
  void sleep_for(Duration d) override {
    core::FakeClock::sleep_for(d);
    if (hook) hook(slept());
  }
};

// The longest any wait of these tests takes before it counts as a failure: the loops answer in
// milliseconds, and a loaded machine is given far more.
constexpr std::chrono::seconds kBound{60};

TEST(CctvFetch, LoopOrderGenerationAndEnd) {
  CctvServer s;
  CctvWantedShared shared;
  shared.wanted = {s.server.url(), s.account.session_id, {"NODE", "OTHER", "NODE"}, 1, true, false};
  auto [tx, rx] = core::channel<CctvFetchResult>();
  HookClock clock;
  // 300 ms into the first pause the window changes the wanted set.
  clock.hook = [&](core::Clock::Duration slept) {
    if (slept == std::chrono::milliseconds(300)) {
      std::lock_guard lock(shared.mu);
      shared.wanted.generation = 2;
      shared.wanted.nodes = {"OTHER"};
    }
  };
  std::vector<core::Clock::Duration> sent_at;  // written by the loop before each result is received
  std::mutex mu;
  std::vector<std::string> seen;
  {
    test_support::BoundedThread loop([&, tx = std::move(tx)] {
      cctv_fetch(shared, tx, [&] { std::lock_guard lock(mu); sent_at.push_back(clock.slept()); }, clock);
    });
    for (int i = 0; i < 4; ++i) {
      auto r = rx.recv_for(kBound);
      if (!r) break;
      seen.push_back(r->node + (std::holds_alternative<CctvForbidden>(r->result) ? ":403" : ":ok"));
    }
    { auto drop = std::move(rx); }
  }  // the loop ends at its next send
  EXPECT_EQ(seen, (std::vector<std::string>{"NODE:ok", "OTHER:403", "NODE:ok", "OTHER:403"}));
  ASSERT_GE(sent_at.size(), 4u);
  EXPECT_EQ(sent_at[2], std::chrono::milliseconds(0));
  EXPECT_EQ(sent_at[3], std::chrono::milliseconds(300));  // the pause ended at the change
}

// A clock on which a wait ends only when what it waits for came (a notification), never by its
// duration; every sleep is counted and passes at once. A loop that polls sleeps on it; one that
// waits for the window's word does not. A wait that no word ends within kBound is counted apart
// and ends, so that the test fails instead of hanging.
class NotifiedOnlyClock : public core::FakeClock {
 public:
  std::atomic<int> sleeps{0};
  std::atomic<int> waits{0};
  std::atomic<int> unanswered{0};
  void sleep_for(Duration d) override {
    ++sleeps;
    core::FakeClock::sleep_for(d);
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration,
                const std::function<bool()>& ready) override {
    ++waits;
    if (cv.wait_for(lock, kBound, ready)) return true;
    ++unanswered;
    return false;
  }
};

// Nobody watching and the page not shown: the two loops sleep until the window's change wakes
// them, instead of looking every 100 or 300 ms.
TEST(CctvLoops, SleepUntilTheWindowsChange) {
  CctvServer s;
  {
    CctvUploadShared shared;
    shared.settings = {s.server.url(), s.account.session_id, "NODE", true};
    NotifiedOnlyClock clock;
    std::atomic<bool> stop{false};
    std::atomic<int> captures{0};
    CctvCapture capture = [&](std::int32_t width, std::uint8_t) -> core::Result<std::string> {
      ++captures;
      return jpeg_of(static_cast<std::uint32_t>(width), 8);
    };
    {
      test_support::BoundedThread loop([&] { cctv_upload(shared, clock, capture, stop); });
      // The first pass, unwatched, posts and waits for the window.
      EXPECT_TRUE(test_support::eventually([&] { return s.posts() >= 1 && clock.waits >= 1; }, kBound));
      {
        std::lock_guard lock(shared.mu);  // as the window does when its CCTV page opens
        shared.watched_here = true;
      }
      shared.wake.notify_all();
      EXPECT_TRUE(test_support::eventually([&] { return captures >= 1; }, kBound));
      {
        std::lock_guard lock(shared.mu);
        stop = true;
      }
      shared.wake.notify_all();
    }
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_EQ(clock.unanswered, 0);
    EXPECT_EQ(captures, 1);
  }
  {
    CctvWantedShared shared;
    shared.wanted = {s.server.url(), s.account.session_id, {"NODE"}, 1, false, false};
    NotifiedOnlyClock clock;
    auto [tx, rx] = core::channel<CctvFetchResult>();
    {
      test_support::BoundedThread loop([&, tx = std::move(tx)] { cctv_fetch(shared, tx, {}, clock); });
      EXPECT_TRUE(test_support::eventually([&] { return clock.waits >= 1; }, kBound));  // the page is not shown
      {
        std::lock_guard lock(shared.mu);  // the page opens
        shared.wanted.active = true;
      }
      shared.wake.notify_all();
      auto first = rx.recv_for(kBound);
      EXPECT_EQ(first ? first->node : "(nothing)", "NODE");
      { auto drop = std::move(rx); }
      {
        std::lock_guard lock(shared.mu);  // a new view ends the pause; the next send finds no receiver
        ++shared.wanted.generation;
      }
      shared.wake.notify_all();
    }
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_EQ(clock.unanswered, 0);
  }
}

TEST(CctvViewerWatch, SendsListsWhileWatched) {
  HookClock clock;
  std::atomic<bool> watch{false};
  int listings = 0;
  core::Clock::Duration listed_at{};
  auto [tx, rx] = core::channel<std::set<std::string>>();
  clock.hook = [&](core::Clock::Duration slept) { watch = slept >= std::chrono::seconds(6); };
  {
    test_support::BoundedThread loop([&, tx = std::move(tx)] {
      viewer_process_watch(
          watch,
          [&]() -> std::optional<std::set<std::string>> {
            if (++listings == 1) return std::nullopt;  // a failed listing is skipped
            if (listed_at == core::Clock::Duration{}) listed_at = clock.slept();
            return std::set<std::string>{"N1"};
          },
          tx, {}, clock);
    });
    auto first = rx.recv_for(kBound);
    EXPECT_EQ(first, (std::set<std::string>{"N1"}));
    { auto drop = std::move(rx); }
  }
  EXPECT_EQ(listed_at, std::chrono::seconds(9));  // not watched at 3 s, listing failed at 6 s
}

}  // namespace
