// The server road in process, on a program copy in a temporary folder (RoadOptions.program), with
// the stand-in server answering the update requests and the release store out of reach.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/sha256.h"
#include "fakes/devserver/dev_server.h"
#include "fakes/devserver/raw_http_server.h"
#include "fakes/release/faulty_file_system.h"
#include "fakes/release/publish.h"
#include "platform/file_util.h"
#include "support/temp_env.h"
#include "update/server_road.h"
#include "update/release_settings.h"
#include "update/signer_key.h"

namespace {

namespace fs = std::filesystem;
using update::UpdateError;

std::string appdata(const std::string& so_name, const std::string& hash, const std::string& version) {
  return "{\"so_name\":\"" + so_name + "\",\"hash\":\"" + hash + "\",\"version\":\"" + version + "\"}";
}

TEST(ServerRoadRules, FileNamesAndServerText) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"quillmere.exe", true}, {"Q.EXE", true},     {".EXE", true},       {"x.eXe", true},
               {".exe", false},         {"", false},         {"a/b.exe", false},   {"a\\b.exe", false},
               {"quillmere", false},    {"q.exe.zip", false}, {"q.exe ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update::is_acceptable_exe_name(c.name), c.ok);
  }
  EXPECT_EQ(update::trim_update_server(" \thttp://h:1/a// \n"), "http://h:1/a");
  EXPECT_EQ(update::trim_update_server("///"), "");
  EXPECT_EQ(update::new_exe_path("/x/quillmere.exe"), fs::path("/x/quillmere.exe.new"));
}

TEST(SignerKey, TrailerSignedByTheKey) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "p.exe";
  ASSERT_TRUE(platform::write_file_atomic(file, "program bytes").ok());
  EXPECT_FALSE(update::signer_key(file).has_value());
  ASSERT_TRUE(fakes::sign_program(file, fakes::test_release_key()).ok());
  const std::string signed_bytes = platform::read_file(file).value();
  ASSERT_EQ(signed_bytes.size(), 13 + update::kSignerTrailerSize);
  auto key = update::signer_key(file);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(update::signer_key_of(signed_bytes), key);

  std::string altered = signed_bytes;
  altered[0] ^= 1;  // a byte of the program
  EXPECT_FALSE(update::signer_key_of(altered).has_value());
  altered = signed_bytes;
  altered.back() ^= 1;  // a byte of the signature
  EXPECT_FALSE(update::signer_key_of(altered).has_value());
  EXPECT_FALSE(update::signer_key_of(signed_bytes.substr(1)).has_value());
  EXPECT_FALSE(update::signer_key(dir.path() / "missing.exe").has_value());

  // Signing again replaces the trailer: another key signs another key, on the same bytes.
  ASSERT_TRUE(fakes::sign_program(file, fakes::untrusted_release_key()).ok());
  auto other = update::signer_key(file);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other, key);
  EXPECT_EQ(platform::read_file(file).value().size(), 13 + update::kSignerTrailerSize);
  // The build trusts the test key, and signs its own program with it.
  EXPECT_EQ(*key, update::kReleaseKeyHex);
  EXPECT_EQ(update::signer_key(QM_EXE), std::optional<std::string>(update::kReleaseKeyHex));
}

TEST(ProgramVersion, MarkerAndOrder) {
  EXPECT_EQ(update::program_version_of(platform::read_file(QM_EXE, {.max_bytes = UINT64_MAX}).value()), "0.3.10");
  EXPECT_EQ(update::program_version_of("x QUILLMERE-PROGRAM-VERSION:< QUILLMERE-PROGRAM-VERSION:<1.2> y"), "1.2");
  EXPECT_FALSE(update::program_version_of("QUILLMERE-PROGRAM-VERSION:<1.x>").has_value());
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {{"0.3.9", "0.3.10", -1}, {"0.3.10", "0.3.10", 0}, {"0.4", "0.3.10", 1}, {"0.4", "0.4.0", 0},
               {"", "0.3.10", std::nullopt},  {"0.3.x", "0.3.10", std::nullopt}, {"1..2", "1.2", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(update::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(ReleaseFiles, MarksOfPlainNamesAndHashes) {
  const std::string h1(64, 'a'), h2(64, '7');
  const std::string bytes = "x QUILLMERE-RELEASE-FILE:<quillmere.com:" + h1 + "> QUILLMERE-RELEASE-FILE:<../up:" + h1 +
                            "> QUILLMERE-RELEASE-FILE:<a/b:" + h1 + "> QUILLMERE-RELEASE-FILE:<a\\b:" + h1 +
                            "> QUILLMERE-RELEASE-FILE:<q.debug:" + std::string(64, 'A') +
                            "> QUILLMERE-RELEASE-FILE:<q.debug:" + h1.substr(1) + "> QUILLMERE-RELEASE-FILE:<:" + h1 +
                            "> QUILLMERE-RELEASE-FILE:<quillmere.com:" + h2 + "> QUILLMERE-RELEASE-FILE:<q_1-2.exe.debug:" +
                            h2 + "> QUILLMERE-RELEASE-FILE:<";
  EXPECT_EQ(update::release_files_of(bytes),
            (std::vector<update::ReleaseFile>{{"quillmere.com", h1}, {"q_1-2.exe.debug", h2}}));
}

#ifdef _WIN32
// The Windows program names the files built with it: its console side and each one's tables.
TEST(ReleaseFiles, TheProgramNamesTheFilesBuiltWithIt) {
  const auto files = update::release_files_of(platform::read_file(QM_EXE, {.max_bytes = UINT64_MAX}).value());
  std::vector<std::string> names;
  for (const auto& file : files) {
    names.push_back(file.name);
    EXPECT_EQ(core::sha256_file_hex(fs::path(QM_EXE).parent_path() / file.name).value_or(""), file.sha256) << file.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"quillmere.com", "quillmere.com.debug", "quillmere.exe.debug"}));
}
#endif

class ServerRoad : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path program = dir.path() / "bin" / "quillmere.exe";
  fs::path download = dir.path() / "served.exe";
  fakes::DevServer server{{0, "", nullptr}};
  test_support::ScopedEnv store{"QUILLMERE_DIST_BASE", fakes::closed_loopback_url() + "/"};
  test_support::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  test_support::ScopedEnv program_data{"ProgramData", (dir.path() / "pd").string()};
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "ad").string()};
  std::vector<std::string> log;
  fakes::FaultyFileSystem files;

  void SetUp() override {
    fs::create_directories(program.parent_path());
    write(program, "old program");
  }
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string read(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

  // Offers `bytes` on the channel under the name, with their hash unless another is given.
  void offer(const std::string& bytes, const std::string& so_name = "quillmere.exe", std::string version = "0.3.11",
             std::optional<std::string> hash = std::nullopt, const std::string& channel = "release") {
    write(download, bytes);
    server.set_update_channel(channel, appdata(so_name, hash.value_or(core::sha256_hex(bytes)), version), download);
  }
  update::RoadOptions options() {
    update::RoadOptions o;
    o.program = program;
    o.files = &files;
    o.log = [this](const std::string& line) { log.push_back(line); };
    return o;
  }
  update::UpdateResult<std::string> attempt(const std::string& block_hash = "", const std::string& channel = "release",
                                            std::optional<update::RoadOptions> o = std::nullopt) {
    return update::self_update(" " + server.url() + "/ ", block_hash, channel, o.value_or(options()));
  }
  std::size_t binary_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path().find("/binary/") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(ServerRoad, InstallsANewerFileKeepingTheOldOne) {
  const std::string newer = fakes::served_program("new program");
  offer(newer);
  auto result = attempt();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, "0.3.11");
  EXPECT_EQ(read(program), newer);
#ifndef _WIN32  // Windows keeps no mode bits
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
  EXPECT_EQ(read(program.string() + ".old"), "old program");
  EXPECT_FALSE(fs::exists(program.string() + ".new"));
  // The store was tried first and was out of reach.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[update] 배포 저장소에 닿지 않아 서버로 확인합니다 (")) << log[0];
  EXPECT_EQ(server.requests()[0].target, "/channel/release/appdata/windows/latest");
  EXPECT_EQ(server.requests()[1].target, "/channel/release/binary/windows/quillmere.exe");

  // The new file is now the running one: nothing to do, nothing downloaded.
  auto again = attempt();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), (UpdateError{-1205, "최신 버전입니다"}));
  EXPECT_EQ(binary_requests(), 1u);
}

// The files that ship with the program (the console side, the debug tables) come with it from the
// same folder, each only with the bytes whose hash the signed program names; the program is
// installed also when one of them cannot be, and the result names that one.
TEST_F(ServerRoad, InstallsTheFilesThatShipWithTheProgram) {
  const fs::path bin = program.parent_path();
  const std::string console = "new console", tables = "new tables";
  const std::string marks = "QUILLMERE-RELEASE-FILE:<quillmere.com:" + core::sha256_hex(console) + ">" +
                            "QUILLMERE-RELEASE-FILE:<quillmere.exe.debug:" + core::sha256_hex(tables) + ">";
  write(dir.path() / "quillmere.com", console);
  write(dir.path() / "quillmere.exe.debug", tables);
  write(bin / "quillmere.com", "old console");
  write(bin / "quillmere.exe.debug", "old tables");
  const std::string newer = fakes::served_program("new program" + marks);
  offer(newer);
  auto result = attempt();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, "0.3.11");
  EXPECT_EQ(read(program), newer);
  EXPECT_EQ(read(bin / "quillmere.com"), console);
  EXPECT_EQ(read(bin / "quillmere.exe.debug"), tables);
  // Retired under the program's name, which every start clears.
  EXPECT_EQ(read(bin / "quillmere.exe.old-quillmere.com"), "old console");
  for (const auto& entry : fs::directory_iterator(bin)) EXPECT_NE(entry.path().extension(), ".new") << entry.path();

  // One is not on the server, the other is not the file the program names.
  write(program, "old program");
  write(bin / "quillmere.com", "old console");
  write(bin / "quillmere.exe.debug", "old tables");
  fs::remove(dir.path() / "quillmere.com");
  write(dir.path() / "quillmere.exe.debug", "other tables");
  offer(newer);
  result = attempt();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, "0.3.11 (함께 설치하지 못한 파일: quillmere.com (HTTP 404), quillmere.exe.debug (SHA-256이 맞지 않습니다))");
  EXPECT_EQ(read(program), newer);
  EXPECT_EQ(read(bin / "quillmere.com"), "old console");
  EXPECT_EQ(read(bin / "quillmere.exe.debug"), "old tables");
}

// While the program is the newest, each attempt compares every file it names with the one beside
// it: one refused or missing at the program's own install comes now, and a file's debug tables
// never come without it (they would describe other bytes than the ones beside them).
TEST_F(ServerRoad, TheNewestProgramGetsTheFilesItNamesThatAreNotBesideIt) {
  const fs::path bin = program.parent_path();
  const std::string console = "new console", console_tables = "new console tables", tables = "new tables";
  const std::string running = fakes::served_program(
      "new program QUILLMERE-RELEASE-FILE:<quillmere.com:" + core::sha256_hex(console) +
      "> QUILLMERE-RELEASE-FILE:<quillmere.com.debug:" + core::sha256_hex(console_tables) +
      "> QUILLMERE-RELEASE-FILE:<quillmere.exe.debug:" + core::sha256_hex(tables) + ">");
  write(program, running);
  write(bin / "quillmere.com", "old console");
  write(bin / "quillmere.com.debug", "old console tables");
  write(bin / "quillmere.exe.debug", tables);
  write(dir.path() / "quillmere.com", "a console altered on the way");
  write(dir.path() / "quillmere.com.debug", console_tables);
  write(dir.path() / "quillmere.exe.debug", "other tables");
  offer(running);

  // The console side is refused again; its tables stay with it, the current file is not fetched.
  auto result = attempt();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (UpdateError{-1205, "최신 버전입니다"}));
  EXPECT_EQ(read(bin / "quillmere.com"), "old console");
  EXPECT_EQ(read(bin / "quillmere.com.debug"), "old console tables");
  EXPECT_EQ(read(bin / "quillmere.exe.debug"), tables);
  EXPECT_EQ(binary_requests(), 1u);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "[update] 프로그램과 함께 설치되는 파일을 설치하지 못했습니다: quillmere.com (SHA-256이 맞지 않습니다), "
                        "quillmere.com.debug (quillmere.com 없이 바꾸지 않았습니다)");

  // Once the server has the right one, both come, the running program stays.
  write(dir.path() / "quillmere.com", console);
  result = attempt();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, -1205);
  EXPECT_EQ(read(bin / "quillmere.com"), console);
  EXPECT_EQ(read(bin / "quillmere.com.debug"), console_tables);
  EXPECT_EQ(read(bin / "quillmere.exe.old-quillmere.com"), "old console");
  EXPECT_EQ(read(program), running);
  EXPECT_EQ(log.back(), "[update] 프로그램과 함께 설치되는 파일을 다시 설치했습니다: quillmere.com, quillmere.com.debug");
  for (const auto& entry : fs::directory_iterator(bin)) EXPECT_NE(entry.path().extension(), ".new") << entry.path();

  // Everything as named: nothing is fetched but the description.
  const std::size_t fetched = binary_requests();
  const std::size_t lines = log.size();
  EXPECT_EQ(attempt().error().code, -1205);
  EXPECT_EQ(binary_requests(), fetched);
  EXPECT_EQ(log.size(), lines + 1);  // the store's fall-back line only
}

TEST_F(ServerRoad, AnswersThatEndTheAttempt) {
  const std::string bytes = fakes::served_program("new program");
  const std::string hash = core::sha256_hex(bytes);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string so_name;
    std::optional<std::string> hash;
    std::string version;
    std::string block;
    std::uint64_t cap;
    std::variant<std::string, UpdateError> expected;
    bool downloads;
  } cases[] = {
      {"blocked release", "quillmere.exe", std::nullopt, "0.3.11", hash, update::kProgramDownloadCap,
       UpdateError{-1205, "최신 버전입니다"}, false},
      {"name with a folder", "a/b.exe", std::nullopt, "0.3.11", "", update::kProgramDownloadCap,
       UpdateError{-1205, "서버가 알린 파일 이름 'a/b.exe' 을(를) 받지 않았습니다"}, false},
      {"name without .exe", "quillmere.zip", std::nullopt, "0.3.11", "", update::kProgramDownloadCap,
       UpdateError{-1205, "서버가 알린 파일 이름 'quillmere.zip' 을(를) 받지 않았습니다"}, false},
      {"exactly .exe", ".exe", std::nullopt, "0.3.11", "", update::kProgramDownloadCap,
       UpdateError{-1205, "서버가 알린 파일 이름 '.exe' 을(를) 받지 않았습니다"}, false},
      {"upper-case hash", "quillmere.exe", upper, "0.3.11", "", update::kProgramDownloadCap,
       UpdateError{-1204, "받은 파일의 SHA-256이 맞지 않아 버렸습니다"}, true},
      {"body cut at the cap", "quillmere.exe", std::nullopt, "0.3.11", "", 5,
       UpdateError{-1204, "받은 파일의 SHA-256이 맞지 않아 버렸습니다"}, true},
      {"capital .EXE and no version", ".EXE", std::nullopt, "", "", update::kProgramDownloadCap, hash.substr(0, 8), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(program, "old program");
    fs::remove(program.string() + ".old");
    const std::size_t before = binary_requests();
    offer(bytes, c.so_name, c.version, c.hash);
    auto o = options();
    o.download_cap = c.cap;
    auto result = attempt(c.block, "release", o);
    if (auto* version = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, *version);
      EXPECT_EQ(read(program), bytes);
      EXPECT_EQ(server.requests().back().target, "/channel/release/binary/windows/" + c.so_name);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), std::get<UpdateError>(c.expected));
      EXPECT_EQ(read(program), "old program");
    }
    EXPECT_EQ(binary_requests() - before, c.downloads ? 1u : 0u);
    EXPECT_FALSE(fs::exists(program.string() + ".new"));
  }
}

TEST_F(ServerRoad, DescriptionFailures) {
  struct Case {
    const char* name;
    std::string body;  // empty: no channel at all (404)
    UpdateError expected;
  } cases[] = {
      {"404", "", UpdateError{-1200, "HTTP 404"}},
      {"empty so_name", appdata("", "ab", "1"), UpdateError{-100, "서버 응답에 so_name 또는 hash가 없습니다"}},
      {"empty hash", appdata("q.exe", "", "1"), UpdateError{-100, "서버 응답에 so_name 또는 hash가 없습니다"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.body.empty()) server.set_update_channel("beta", c.body, download);
    auto result = attempt("", "beta");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
  }
  server.set_update_channel("beta", "{\"so_name\": 1}", download);
  auto malformed = attempt("", "beta");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().code, -8000);

  auto unreachable = update::self_update(fakes::closed_loopback_url(), "", "release", options());
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().code, -1206);

  // The check-only twin: a version, or nothing for a current file or a refused name.
  offer("new program", "quillmere.exe", "");
  auto available = update::query_available_update(server.url(), "", "release", options());
  ASSERT_TRUE(available.ok());
  EXPECT_EQ(*available, core::sha256_hex("new program").substr(0, 8));
  offer("old program");
  EXPECT_EQ(*update::query_available_update(server.url(), "", "release", options()), std::nullopt);
  offer("new program", "a\\\\b.exe");  // a\b.exe once the JSON is read
  EXPECT_EQ(*update::query_available_update(server.url(), "", "release", options()), std::nullopt);
  EXPECT_EQ(binary_requests(), 0u);
}

TEST_F(ServerRoad, LocalFailuresLeaveTheProgram) {
  const std::string newer = fakes::served_program("new program");
  offer(newer);
  // Access denied writing the new file: the machine-wide settings file tells the node service's case.
  files.fail(fakes::FaultyFileSystem::Op::Open, "quillmere.exe.new", EACCES, 2);
  auto denied = attempt();
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(denied.error().message.starts_with("새 파일을 쓸 수 없습니다 (")) << denied.error().message;
  EXPECT_EQ(denied.error().code, -1202);
  fs::create_directories(dir.path() / "pd" / "Quillmere");
  write(dir.path() / "pd" / "Quillmere" / "config.json", "{}");
  EXPECT_EQ(attempt().error(),
            (UpdateError{-1202, "이 컴퓨터는 노드 서비스가 설치 폴더를 업데이트합니다. 잠시 뒤 Quillmere를 다시 실행하세요"}));

  // Neither a link nor a rename of the program works: the new file is deleted.
  files.fail(fakes::FaultyFileSystem::Op::Link, "quillmere.exe", EPERM);
  files.fail(fakes::FaultyFileSystem::Op::Rename, "quillmere.exe", EBUSY);
  auto swap = attempt();
  ASSERT_FALSE(swap.ok());
  EXPECT_EQ(swap.error().code, -1202);
  EXPECT_TRUE(swap.error().message.starts_with("파일을 바꿀 수 없습니다 (")) << swap.error().message;
  EXPECT_TRUE(swap.error().message.ends_with("). 설치 폴더에 쓰려면 관리자 권한이 필요할 수 있습니다"));
  EXPECT_EQ(read(program), "old program");
  EXPECT_FALSE(fs::exists(program.string() + ".new"));

  // Links refused alone: two renames do it.
  files.fail(fakes::FaultyFileSystem::Op::Link, "quillmere.exe", EPERM);
  ASSERT_TRUE(attempt().ok());
  EXPECT_EQ(read(program), newer);
  EXPECT_EQ(read(program.string() + ".old"), "old program");

#ifndef _WIN32
  // A program that takes a second name but cannot be replaced in one step; renamed, it makes way.
  // (Windows never tries that step: its running programs are renamed aside at once, as
  // SwapInFile.ReplacesARunningProgram shows on a running one.)
  const std::string newest = fakes::served_program("newest program");
  offer(newest);
  files.fail(fakes::FaultyFileSystem::Op::Rename, "quillmere.exe.new", EACCES);
  auto running = attempt();
  ASSERT_TRUE(running.ok()) << running.error().message;
  EXPECT_EQ(read(program), newest);
  EXPECT_EQ(read(program.string() + ".old"), newer);
#endif

  auto o = options();
  o.program = fs::path();
  offer(fakes::served_program("newer program"));
  EXPECT_EQ(attempt("", "release", o).error(), (UpdateError{-1202, "실행 파일 위치를 모릅니다"}));
}

// Only a file signed by the release key the build trusts is installed, whatever the running
// program carries, and never an older version than this build: by its description (not even
// downloaded) or by the version inside the signed file, whatever the description says.
TEST_F(ServerRoad, OnlyReleaseSignedAndNeverOlder) {
  const fs::path trusted = fakes::test_release_key();
  const fs::path other = fakes::untrusted_release_key();
  auto signed_by = [&](const std::string& bytes, const fs::path& key) {
    const fs::path f = dir.path() / "to-sign";
    write(f, bytes);
    EXPECT_TRUE(fakes::sign_program(f, key).ok());
    return read(f);
  };
  const UpdateError refused{-1202, "새 파일의 디지털 서명이 지금 프로그램과 달라 설치하지 않았습니다"};
  const UpdateError current{-1205, "최신 버전입니다"};
  const UpdateError other_system{-1202, "새 파일이 이 컴퓨터의 시스템용 프로그램이 아니어서 설치하지 않았습니다"};
  const std::string other_platform =
      update::this_program_platform().starts_with("windows") ? "linux-x86_64" : "windows-x86_64";
  struct Case {
    const char* name;
    std::optional<fs::path> running_key;
    std::string download;
    std::string described_version;
    std::optional<UpdateError> expected;  // none: installed
    bool downloads;
  } cases[] = {
      {"unsigned program, unsigned download", std::nullopt, fakes::served_program("new", "0.3.11", std::nullopt), "0.3.11",
       refused, true},
      {"unsigned program, other key", std::nullopt, fakes::served_program("new", "0.3.11", other), "0.3.11", refused, true},
      {"program of the other key, download of the other key", other, fakes::served_program("new", "0.3.11", other),
       "0.3.11", refused, true},
      {"signed program, release key", trusted, fakes::served_program("new"), "0.3.11", std::nullopt, true},
      {"unsigned program, release key", std::nullopt, fakes::served_program("new"), "0.3.11", std::nullopt, true},
      {"described as older", std::nullopt, fakes::served_program("new", "0.3.9"), "0.3.9", current, false},
      {"older inside, described as newer", std::nullopt, fakes::served_program("new", "0.3.9"), "0.4.0", current, true},
      {"no version inside", std::nullopt, fakes::served_program("new", ""), "0.4.0", current, true},
      {"same version, another build", std::nullopt, fakes::served_program("new", "0.3.10"), "0.3.10", std::nullopt,
       true},
      {"release-signed, built for another system", trusted,
       fakes::served_program("MZ\x90 new", "0.3.11", trusted, other_platform), "0.3.11", other_system, true},
      {"release-signed, no system inside", trusted, fakes::served_program("MZ\x90 new", "0.3.11", trusted, ""), "0.3.11",
       other_system, true},
      {"release-signed, marked for two systems", trusted,
       fakes::served_program("QUILLMERE-PROGRAM-PLATFORM:<" + other_platform + ">", "0.3.11", trusted), "0.3.11",
       other_system, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_bytes = c.running_key ? signed_by("old program", *c.running_key) : "old program";
    write(program, old_bytes);
    fs::remove(program.string() + ".old");
    const std::size_t before = binary_requests();
    offer(c.download, "quillmere.exe", c.described_version);
    auto result = attempt();
    if (!c.expected) {
      EXPECT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(read(program), c.download);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.expected);
      EXPECT_EQ(read(program), old_bytes);
    }
    EXPECT_EQ(binary_requests() - before, c.downloads ? 1u : 0u);
    EXPECT_FALSE(fs::exists(program.string() + ".new"));
  }
}

// The flag is process-wide and never cleared, so these run in a child process of their own: the
// node service takes the server road by the same rule as everyone, whatever its own file carries.
TEST_F(ServerRoad, PrivilegedProcessTakesOnlyReleaseSignedFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      ([&] {
        update::set_updates_in_process();
        offer(fakes::served_program("new program", "0.3.11", std::nullopt));
        auto unsigned_result = attempt();
        const bool refused =
            !unsigned_result.ok() &&
            unsigned_result.error() == UpdateError{-1202, "새 파일의 디지털 서명이 지금 프로그램과 달라 설치하지 않았습니다"};
        const bool untouched = read(program) == "old program" && !fs::exists(program.string() + ".new");
        const std::string release = fakes::served_program("new program");
        offer(release);
        const bool installed = attempt().ok() && read(program) == release;
        std::exit(refused && untouched && installed ? 0 : 1);
      })(),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
