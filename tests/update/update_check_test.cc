// --update-check end to end: a portable copy of the program in a temporary folder, its settings
// pointing at the stand-in server, which serves the server road (and, where a case says so, a
// release store).
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/sha256.h"
#include "fakes/devserver/dev_server.h"
#include "fakes/devserver/raw_http_server.h"
#include "fakes/release/publish.h"
#include "update/signer_key.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class UpdateCheck : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path program = bin / "quillmere.exe";
  fs::path offered = dir.path() / "offered.exe";
  fakes::DevServer server{{0, "", nullptr}};
  std::string server_url = server.url();
  std::string channel = "release";

  void SetUp() override {
    fs::create_directories(bin);
    fs::copy_file(QM_EXE, program);
    fs::permissions(program, fs::perms(0755));
  }

  // Settings of the portable copy's user.
  void write_config() {
    fs::create_directories(dir.path() / "ad" / "Quillmere");
    std::ofstream(dir.path() / "ad" / "Quillmere" / "config.json", std::ios::trunc)
        << "{\"server_url\": \"" << server_url << "\", \"update_channel\": \"" << channel << "\"}";
  }

  platform::SpawnOptions env() {
    platform::SpawnOptions o;
    o.env["APPDATA"] = (dir.path() / "ad").string();
    o.env["LOCALAPPDATA"] = std::nullopt;
    o.env["XDG_DATA_HOME"] = (dir.path() / "xdg").string();
    o.env["HOME"] = (dir.path() / "home").string();
    o.env["ProgramData"] = (dir.path() / "pd").string();
    o.env["ProgramFiles"] = (dir.path() / "pf").string();
    o.env["QUILLMERE_DIST_BASE"] = std::nullopt;
    o.env["QUILLMERE_DIST_SERVER"] = std::nullopt;
    o.env["QUILLMERE_REGISTRY_DIR"] = (dir.path() / "registry").string();
    o.env["TMPDIR"] = dir.path().string();
    o.env["DISPLAY"] = std::nullopt;
    return o;
  }

  struct Outcome {
    int code = -1;
    std::string out;
  };
  Outcome run(std::optional<platform::SpawnOptions> o = std::nullopt, const fs::path& exe = {}) {
    write_config();
    auto r = platform::run_capture(exe.empty() ? program : exe, {"--update-check"}, o.value_or(env()));
    if (!r) return {};
    return {r->exit_code, test_support::unix_lines(r->output)};
  }

  static std::string read(const fs::path& p) {
    return platform::read_file(p, platform::ReadOptions{std::uint64_t{1} << 30, true}).value_or("<missing>");
  }
  // A program file that still runs: the program with bytes after its end, signed with the release
  // key the build trusts (none: unsigned).
  std::string newer_program(const std::string& tail = "\nnewer build 0.3.11\n",
                            const std::optional<fs::path>& key = fakes::test_release_key()) {
    return fakes::served_program(read(QM_EXE) + tail, "0.3.11", key);
  }

  void offer(const std::string& bytes, const std::string& so_name = "quillmere.exe",
             std::optional<std::string> hash = std::nullopt, const std::string& on = "release") {
    std::ofstream(offered, std::ios::binary | std::ios::trunc) << bytes;
    server.set_update_channel(on, "{\"so_name\":\"" + so_name + "\",\"hash\":\"" + hash.value_or(core::sha256_hex(bytes)) +
                                      "\",\"version\":\"0.3.11\"}",
                              offered);
  }
  std::vector<std::string> channel_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path().starts_with("/channel/")) out.push_back(r.target);
    return out;
  }
};

TEST_F(UpdateCheck, InstallsTheNewerFileThenFindsItCurrent) {
  const std::string newer = newer_program();
  offer(newer);
  Outcome first = run();
  EXPECT_EQ(first.code, 0);
  EXPECT_THAT(first.out, HasSubstr("[update] 배포 저장소에 닿지 않아 서버로 확인합니다 ("));
  EXPECT_THAT(first.out, ::testing::EndsWith("업데이트 완료: 0.3.11 (다시 시작하면 적용됩니다)\n"));
  EXPECT_TRUE(read(program) == newer);
#ifndef _WIN32  // Windows keeps no mode bits
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
  EXPECT_TRUE(read(bin / "quillmere.exe.old") == read(QM_EXE));

  Outcome again = run();
  EXPECT_EQ(again.code, 0);
  EXPECT_THAT(again.out, ::testing::EndsWith("오류 [-1205] 최신 버전입니다\n"));
  EXPECT_FALSE(fs::exists(bin / "quillmere.exe.old"));  // the start's clean-up
  EXPECT_EQ(channel_requests(), (std::vector<std::string>{"/channel/release/appdata/windows/latest",
                                                         "/channel/release/binary/windows/quillmere.exe",
                                                         "/channel/release/appdata/windows/latest"}));
}

TEST_F(UpdateCheck, RefusalsAndFailures) {
  const std::string original = read(program);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int code;
    std::string last_line;
  } cases[] = {
      {"wrong hash", [&] { offer(newer_program(), "quillmere.exe", std::string(64, 'a')); }, 1,
       "오류 [-1204] 받은 파일의 SHA-256이 맞지 않아 버렸습니다"},
      {"file name with a folder", [&] { offer(newer_program(), "a/b.exe"); }, 0,
       "오류 [-1205] 서버가 알린 파일 이름 'a/b.exe' 을(를) 받지 않았습니다"},
      {"unreachable", [&] { server_url = fakes::closed_loopback_url(); }, 1, "오류 [-1206] Connection Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Outcome o = run();
    EXPECT_EQ(o.code, c.code);
    EXPECT_THAT(o.out, ::testing::EndsWith(c.last_line + "\n"));
    EXPECT_TRUE(read(program) == original);
    EXPECT_FALSE(fs::exists(bin / "quillmere.exe.new"));
  }
}

TEST_F(UpdateCheck, OtherChannelFallsBackToReleaseAndCapitalExeIsTaken) {
  channel = "beta";
  offer(newer_program(), ".EXE");
  Outcome o = run();
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.out, ::testing::EndsWith("업데이트 완료: 0.3.11 (다시 시작하면 적용됩니다)\n"));
  EXPECT_EQ(channel_requests(), (std::vector<std::string>{"/channel/beta/appdata/windows/latest",
                                                         "/channel/release/appdata/windows/latest",
                                                         "/channel/release/binary/windows/.EXE"}));
}

// Whatever the running file carries, only a file signed by the release key the build trusts is
// installed, and never an older build: the program stays byte-identical and no .new is left.
TEST_F(UpdateCheck, OnlyReleaseSignedFilesAndNoOlderBuild) {
  std::string older = read(QM_EXE);
  const std::string marker = "QUILLMERE-PROGRAM-VERSION:<0.3.10>";
  ASSERT_NE(older.find(marker), std::string::npos);
  for (auto at = older.find(marker); at != std::string::npos; at = older.find(marker, at))
    older.replace(at, marker.size(), "QUILLMERE-PROGRAM-VERSION:<0.3.09>");
  older = fakes::served_program(older, "0.3.09");
  for (const bool running_signed : {true, false}) {
    SCOPED_TRACE(running_signed ? "signed program" : "unsigned program");
    if (!running_signed) {
      const std::string bytes = read(QM_EXE);
      std::ofstream(program, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - update::kSignerTrailerSize);
    }
    const std::string running = read(program);
    struct Case {
      const char* name;
      std::string offered;
      std::string last_line;
    } cases[] = {
        {"unsigned", newer_program("\nnewer build 0.3.11\n", std::nullopt),
         "오류 [-1202] 새 파일의 디지털 서명이 지금 프로그램과 달라 설치하지 않았습니다"},
        {"another key", newer_program("\nnewer build 0.3.11\n", fakes::untrusted_release_key()),
         "오류 [-1202] 새 파일의 디지털 서명이 지금 프로그램과 달라 설치하지 않았습니다"},
        {"an older build, described as newer", older, "오류 [-1205] 최신 버전입니다"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      offer(c.offered);
      Outcome o = run();
      EXPECT_THAT(o.out, ::testing::EndsWith(c.last_line + "\n"));
      EXPECT_FALSE(fs::exists(bin / "quillmere.exe.new"));
      EXPECT_TRUE(read(program) == running);
    }
    const std::string release = newer_program();
    offer(release);
    Outcome o = run();
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_TRUE(read(program) == release);
    std::ofstream(program, std::ios::binary | std::ios::trunc) << read(QM_EXE);
  }
}

TEST_F(UpdateCheck, StoreRoads) {
  // A per-user copy with LOCALAPPDATA set and the store served: the bundle is installed.
  const fs::path store = dir.path() / "store";
  fs::path src = dir.path() / "src";
  fs::create_directories(src);
  std::ofstream(src / "quillmere.exe", std::ios::binary) << newer_program("\nbundle\n");
  std::ofstream(src / "quillmere_ui.exe", std::ios::binary) << "ui";
  fakes::PublishOptions p;
  p.src = src;
  p.out = store;
  p.seq = 5;
  p.version = "1.2.3";
  p.commit = std::string(40, 'c');
  ASSERT_TRUE(fakes::publish(p).ok());
  server.set_dist_store(store);
  auto o = env();
  o.env["LOCALAPPDATA"] = (dir.path() / "local").string();
  o.env["QUILLMERE_DIST_BASE"] = server.url() + "/dist/";
  Outcome bundle = run(o);
  EXPECT_EQ(bundle.code, 0) << bundle.out;
  EXPECT_THAT(bundle.out, ::testing::EndsWith("업데이트 완료: 1.2.3 (Flutter 앱) (다시 시작하면 적용됩니다)\n"));
  EXPECT_TRUE(fs::exists(dir.path() / "local" / "Quillmere" / "app" / "quillmere_ui.exe"));
  EXPECT_THAT(bundle.out, ::testing::MatchesRegex("(.|\n)*\\(시작 메뉴: Ok\\(\"[^\n]*\"\\), 링크: true\\)\n(.|\n)*"));
  EXPECT_TRUE(channel_requests().empty());

  // A program in a bundle folder whose store is down: the server road.
  const fs::path managed = dir.path() / "managed";
  fs::create_directories(managed);
  fs::copy_file(QM_EXE, managed / "quillmere.exe");
  std::ofstream(managed / "quillmere_ui.exe") << "ui";
  offer(newer_program());
  o.env["QUILLMERE_DIST_BASE"] = fakes::closed_loopback_url() + "/";
  Outcome down = run(o, managed / "quillmere.exe");
  EXPECT_EQ(down.code, 0) << down.out;
  EXPECT_THAT(down.out, HasSubstr("[update] 배포 저장소에 닿지 않아 서버로 확인합니다 ("));
  EXPECT_THAT(down.out, ::testing::EndsWith("업데이트 완료: 0.3.11 (다시 시작하면 적용됩니다)\n"));
  EXPECT_TRUE(read(managed / "quillmere.exe") == newer_program());
}

}  // namespace
