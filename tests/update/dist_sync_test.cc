// The --dist-sync mode end to end: the program installs from a store that quillmere-publish wrote
// and Python's static file server serves, as a plain mirror would.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "core/unique_fd.h"
#include "fakes/devserver/dev_server.h"
#include "fakes/release/publish.h"
#include "fakes/release/store_server.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "support/temp_env.h"
#include "update/installed_state.h"
#include "update/release_installer.h"
#include "update/release_paths.h"
#include "update/release_settings.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Outcome {
  int code = -1;
  std::string out;
};

std::string program_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (i % 2 == 0) ? static_cast<char>(x >> 24) : static_cast<char>(i >> 10);
  }
  return s;
}

class DistSync : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path store = dir.path() / "store";
  fs::path target = dir.path() / "D";
  std::unique_ptr<fakes::StoreServer> server;
  std::map<std::string, std::string> files = {{"quillmere.exe", program_bytes(2'300'000, 1)},
                                              {"quillmere_ui.exe", program_bytes(300'000, 2)},
                                              {"lang/ko.txt", "안녕하세요"}};

  void SetUp() override {
    fs::create_directories(store);
    server = std::make_unique<fakes::StoreServer>(store);
    ASSERT_TRUE(server->running()) << "python3 -m http.server did not start";
  }

  platform::SpawnOptions env() {
    platform::SpawnOptions o;
    o.env["QUILLMERE_DIST_BASE"] = server->url();
    o.env["QUILLMERE_DIST_SERVER"] = std::nullopt;
    o.env["QUILLMERE_TEST_KILL_AT"] = std::nullopt;
    o.env["LOCALAPPDATA"] = (dir.path() / "L").string();
    o.env["ProgramData"] = (dir.path() / "pd").string();
    o.env["APPDATA"] = (dir.path() / "ad").string();
    o.env["TMPDIR"] = dir.path().string();
    o.env["DISPLAY"] = std::nullopt;
    return o;
  }

  void publish(std::uint64_t seq, const std::string& version, const std::vector<std::string>& extra = {}) {
    fs::path src = dir.path() / ("src-" + std::to_string(seq) + "-" + std::to_string(++published_));
    for (const auto& [path, content] : files) {
      fs::create_directories((src / path).parent_path());
      std::ofstream(src / path, std::ios::binary) << content;
    }
    std::vector<std::string> args = {"--src", src.string(), "--out", store.string(), "--seq", std::to_string(seq),
                                     "--version", version, "--commit", std::string(40, 'c'),
                                     "--key", fakes::test_release_key().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = platform::run_capture(QM_PUBLISH, args);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->exit_code, 0) << r->output;
  }

  Outcome run(platform::SpawnOptions o, std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--dist-sync", target.string()};
    auto r = platform::run_capture(QM_EXE, args, o);
    if (!r) return {};
    return {r->exit_code, r->output};
  }
  Outcome run() { return run(env()); }

  std::string read(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }
  void expect_files(const std::map<std::string, std::string>& expected) {
    for (const auto& [path, content] : expected) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(read(target / path) == content);
    }
  }
  std::vector<std::string> leftovers(std::string_view suffix) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(target))
      if (e.path().string().find(suffix) != std::string::npos) out.push_back(e.path().string());
    return out;
  }
  std::string log() { return read(dir.path() / "pd" / "Quillmere" / "quillmere.log"); }

  int published_ = 0;
};

TEST_F(DistSync, InstallsUpdatesAndRefusesToGoBack) {
  publish(5, "1.2.3");
  Outcome first = run();
  EXPECT_EQ(first.code, 0);
  EXPECT_THAT(first.out, MatchesRegex("\\[update\\] 1\\.2\\.3 설치: 바뀐 파일 3개 · 조각 캐시 0 · 이전 파일 0 · "
                                      "내려받음 5 \\([0-9]+ 바이트\\)\n\\[dist\\] 1\\.2\\.3 설치 완료: " +
                                      target.string() + "\n"));
  EXPECT_EQ(log(), first.out);
  expect_files(files);
  struct stat st;
  ASSERT_EQ(::stat((target / "quillmere.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Again: the channel is all it asks for, and the state stays as it was.
  const std::string state = read(target / update::kInstalledStateFile);
  const std::size_t requests = server->requests().size();
  Outcome again = run();
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "[dist] 이미 최신입니다\n");
  EXPECT_EQ(read(target / update::kInstalledStateFile), state);
  EXPECT_EQ(server->requests().size(), requests + 1);

  // Seq 6 changes one chunk of the program file: only that chunk is downloaded.
  files["quillmere.exe"].replace(2'200'000, 4, "NEW!");
  publish(6, "1.2.4");
  const std::size_t before6 = server->requests().size();
  Outcome six = run();
  EXPECT_EQ(six.code, 0);
  EXPECT_THAT(six.out, HasSubstr("[update] 1.2.4 설치: 바뀐 파일 1개 · 조각 캐시 2 · 이전 파일 0 · 내려받음 1 ("));
  EXPECT_THAT(six.out, HasSubstr("[dist] 1.2.4 설치 완료: " + target.string() + "\n"));
  expect_files(files);
  const auto requested = server->requests();
  ASSERT_EQ(requested.size(), before6 + 3);  // channel, manifest, one chunk
  EXPECT_THAT(requested.back(), MatchesRegex("/chunks/sha256/../[0-9a-f]{64}\\.bin"));
  auto installed = update::read_installed_state(target);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->seq, 6u);
  ASSERT_EQ(installed->old_files.size(), 1u);
  EXPECT_THAT(installed->old_files[0], MatchesRegex(".*/D/quillmere\\.exe\\.old-[0-9]+"));

  // Seq 4 after 6 is refused.
  files["lang/ko.txt"] = "다시";
  publish(4, "1.2.2");
  Outcome four = run();
  EXPECT_EQ(four.code, 0);
  EXPECT_EQ(four.out, "[update] 배포 목록 순번 4 이(가) 설치된 6 보다 낮아 받지 않습니다 (되돌리기 거부)\n"
                      "[dist] 이미 최신입니다\n");

  // No store at all.
  server->stop();
  Outcome down = run();
  EXPECT_EQ(down.code, 3);
  // (Another test's server may be given the freed port meanwhile and answer 404: no body either.)
  EXPECT_THAT(down.out, MatchesRegex("\\[dist\\] 배포 저장소에 닿지 않습니다: " + server->url() +
                                     "channels/windows-stable\\.json: (Connection Failed|HTTP 404)\n"));
}

TEST_F(DistSync, BadReleasesChangeNothing) {
  publish(5, "1.2.3");
  ASSERT_EQ(run().code, 0);
  const auto installed_files = files;
  const std::string state = read(target / update::kInstalledStateFile);
  files["quillmere.exe"] = program_bytes(1'500'000, 9);
  files["lang/ko.txt"] = "바뀜";

  auto flip_byte = [](const fs::path& p) {
    std::string bytes = platform::read_file(p).value();
    bytes[bytes.size() / 2] ^= 0x01;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  };
  auto channel_of_store = [&] { return update::parse_signed_channel(read(store / "channels/windows-stable.json")).value(); };
  const std::string url = server->url();
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string line;  // a regular expression
  };
  const Case cases[] = {
      {"flipped chunk byte",
       [&] {
         auto manifest = update::parse_manifest(read(store / channel_of_store().signed_.manifest_path)).value();
         for (const auto& f : manifest.files)
           if (f.path == "quillmere.exe") flip_byte(store / update::chunk_path(f.chunks[0].sha256));
       },
       "\\[dist\\] 실패 \\(-1201\\) " + url + "chunks/sha256/../[0-9a-f]{64}\\.bin: 길이나 SHA-256이 맞지 않습니다\n"},
      {"flipped manifest byte", [&] { flip_byte(store / channel_of_store().signed_.manifest_path); },
       "\\[dist\\] 실패 \\(-1201\\) " + url + "manifests/[^ ]+: 길이나 SHA-256이 맞지 않습니다\n"},
      {"changed channel field",
       [&] {
         std::string doc = read(store / "channels/windows-stable.json");
         doc.replace(doc.find("1.2.9"), 5, "1.3.0");
         std::ofstream(store / "channels/windows-stable.json", std::ios::trunc) << doc;
       },
       "\\[dist\\] 실패 \\(-1204\\) " + url + "channels/windows-stable\\.json: 배포 목록의 서명이 맞지 않습니다\n"},
      {"expired", [&] { publish(6, "1.2.9", {"--expires", "1"}); },
       "\\[dist\\] 실패 \\(-1204\\) " + url +
           "channels/windows-stable\\.json: 배포 목록의 유효기간이 지났습니다 \\(게시자가 다시 서명해야 합니다\\)\n"},
      {"path out of the folder",
       [&] {
         auto c = channel_of_store().signed_;
         auto m = update::parse_manifest(read(store / c.manifest_path)).value();
         m.files.push_back({"../x", 1, std::string(64, '0'), {}});
         m.package_sha256 = update::package_sha256(m.files);
         ASSERT_TRUE(fakes::republish(store, c, m, fakes::test_release_key()).ok());
       },
       "\\[dist\\] 실패 \\(-100\\) 설치 폴더 밖을 가리키는 경로: \\.\\./x\n"},
      // The program's path again, with another file's bytes: refused before any file changes (once
      // the swaps retired the program twice under one name and left it holding the other bytes).
      {"a path given twice",
       [&] {
         auto c = channel_of_store().signed_;
         auto m = update::parse_manifest(read(store / c.manifest_path)).value();
         for (const auto& f : m.files)
           if (f.path != "quillmere.exe") {
             auto twice = f;
             twice.path = "quillmere.exe";
             m.files.push_back(twice);
             break;
           }
         m.package_sha256 = update::package_sha256(m.files);
         ASSERT_TRUE(fakes::republish(store, c, m, fakes::test_release_key()).ok());
       },
       "\\[dist\\] 실패 \\(-1204\\) 배포 목록에 같은 경로가 두 번 있습니다: quillmere\\.exe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(6, "1.2.9");
    c.spoil();
    Outcome r = run();
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, MatchesRegex(c.line));
    expect_files(installed_files);
    EXPECT_EQ(read(target / update::kInstalledStateFile), state);
    EXPECT_TRUE(leftovers(".new").empty());
  }
}

// Links planted in the install folder are never followed: a folder of the release that is a link
// refuses the install before any file is written (nothing lands where it points); a staged copy
// that is a link is removed and staged afresh, whether it points at the right bytes or anywhere.
TEST_F(DistSync, LinksInTheFolderAreNeverFollowed) {
  publish(5, "1.2.3");
  ASSERT_EQ(run().code, 0);
  for (auto& [path, content] : files) content += "+6";
  publish(6, "1.2.4");

  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "ko.txt") << "kept";
  fs::rename(target / "lang", dir.path() / "lang-away");
  fs::create_directory_symlink(outside, target / "lang");
  Outcome refused = run();
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.out, HasSubstr("[dist] 실패 (-1202) 설치 폴더 안의 링크는 따라가지 않습니다: " +
                                     (target / "lang").string() + "\n"));
  EXPECT_EQ(read(outside / "ko.txt"), "kept");
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()), ::testing::SizeIs(1));
  EXPECT_TRUE(leftovers(".new").empty());
  fs::remove(target / "lang");
  fs::rename(dir.path() / "lang-away", target / "lang");

  // A staged copy planted as a link: to a file with the release's bytes, or to any other file.
  std::ofstream(outside / "ui-bytes", std::ios::binary) << files.at("quillmere_ui.exe");
  fs::create_symlink(outside / "ui-bytes", target / "quillmere_ui.exe.new");
  fs::create_symlink(outside / "ko.txt", target / "quillmere.exe.new");
  Outcome installed = run();
  EXPECT_EQ(installed.code, 0) << installed.out;
  expect_files(files);
  for (const char* name : {"quillmere_ui.exe", "quillmere.exe"}) EXPECT_FALSE(fs::is_symlink(target / name)) << name;
  EXPECT_EQ(read(outside / "ko.txt"), "kept");
}

TEST_F(DistSync, ConcurrentRunsTakeTurns) {
  publish(5, "1.2.3");
  fs::create_directories(target);
  // Hold the lock until both runs have fetched the channel and wait for it.
  core::UniqueFd held(::open((target / "quillmere-dist.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  Outcome a, b;
  std::thread ta([&] { a = run(); });
  std::thread tb([&] { b = run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (server->requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held.reset();
  ta.join();
  tb.join();
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(b.code, 0);
  const std::string done = "[dist] 1.2.3 설치 완료: " + target.string() + "\n";
  EXPECT_TRUE((a.out.ends_with(done) && b.out == "[dist] 이미 최신입니다\n") ||
              (b.out.ends_with(done) && a.out == "[dist] 이미 최신입니다\n"))
      << a.out << "\n" << b.out;
  expect_files(files);
}

TEST_F(DistSync, EveryKillPointLeavesWholeFiles) {
  if (!QM_TEST_HOOKS) GTEST_SKIP() << "a build without test hooks";
  publish(5, "1.2.3");
  const fs::path installed5 = dir.path() / "installed-5";
  ASSERT_EQ(run(env(), {"--dist-sync", installed5.string()}).code, 0);
  const auto old_files = files;
  for (auto& [path, content] : files) content += "+6";
  publish(6, "1.2.4");

  for (const std::string point : {"locked", "staged:1", "staged:3", "swapped:1", "swapped:2", "state", "state-written"}) {
    SCOPED_TRACE(point);
    fs::remove_all(target);
    fs::copy(installed5, target, fs::copy_options::recursive);
    auto o = env();
    o.env["QUILLMERE_TEST_KILL_AT"] = point;
    EXPECT_EQ(run(o).code, 128 + SIGKILL);
    for (const auto& [path, content] : files) {
      SCOPED_TRACE(path);
      const std::string now = read(target / path);
      EXPECT_TRUE(now == content || now == old_files.at(path));
    }
    Outcome next = run();
    EXPECT_EQ(next.code, 0) << next.out;
    // Once every file is swapped in, the next run only records the state.
    const bool swapped_all = point == "state" || point == "state-written";
    EXPECT_THAT(next.out, HasSubstr(swapped_all ? "[dist] 이미 최신입니다" : "[dist] 1.2.4 설치 완료"));
    expect_files(files);
    EXPECT_TRUE(leftovers(".new").empty());
    EXPECT_EQ(update::read_installed_state(target)->seq, 6u);
    // Every copy that either run retired is listed: a start's prune leaves none behind.
    update::prune_old_files(target);
    EXPECT_THAT(leftovers(".old-"), ::testing::IsEmpty());
  }
}

TEST_F(DistSync, ServerMirrorAfterThePublicOnes) {
  publish(5, "1.2.3");
  fakes::DevServer dev({0, "", nullptr});
  dev.set_dist_store(store);
  auto o = env();
  o.env["QUILLMERE_DIST_BASE"] = std::nullopt;
  Outcome r = run(o, {"--dist-sync", target.string(), "--server", dev.url()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[dist] 1.2.3 설치 완료: " + target.string()));
  expect_files(files);
  ASSERT_FALSE(dev.requests().empty());
  EXPECT_EQ(dev.requests().front().target, "/dist/channels/windows-stable.json");
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
