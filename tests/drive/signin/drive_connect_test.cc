// quillmere.exe --drive-connect end to end: the provider fakes, the stand-in server and a stand-in
// browser (tests/fakes/browser/xdg-open, first in PATH), which follows the authorize address back
// to the loopback port as a browser would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/unicode.h"
#include "drive/drive_records.h"
#include "drive/oauth_exchange.h"
#include "fakes/cloud/fake_google_drive.h"
#include "fakes/cloud/fake_oauth_server.h"
#include "fakes/cloud/fake_onedrive.h"
#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"
#include "settings/config_store.h"
#include "support/run_program.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::RunResult;

constexpr const char* kMsConnected = "OneDrive (user@example.com) · O: 드라이브 (Quillmere가 몇 초 안에 연결합니다)";

class DriveConnect : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // The test reads the settings the program wrote, in the folders it was given.
  test_support::ScopedProgramFolders folders{dir.path() / "env"};
  fs::path page = dir.path() / "page.html";
  fs::path opened = dir.path() / "opened.txt";

  static fakes::FakeOAuthOptions microsoft_identity() {
    fakes::FakeOAuthOptions o;
    o.client_secret.clear();  // a public client
    o.client_id = "ms-client";
    o.expires_in_json = "30";
    return o;
  }

  platform::SpawnOptions env() const {
    platform::SpawnOptions o;
    o.env = folders.child_env();
    o.env["PATH"] = std::string(QM_FAKE_BROWSER_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    o.env["QM_FAKE_BROWSER_PAGE"] = page.string();
    o.env["QM_FAKE_BROWSER_LOG"] = opened.string();
    o.env["QUILLVAULT_NO_BROWSER"] = std::nullopt;
    o.env["QUILLVAULT_GOOGLE_CLIENT_SECRET"] = std::nullopt;
    o.env["QUILLMERE_LOGICAL_DRIVES"] = "C";
    return o;
  }

  RunResult run(const std::vector<std::string>& args, const platform::SpawnOptions& o,
                const fs::path& exe = QM_EXE) {
    return test_support::run_program(exe, args, o, dir.path() / "stderr.txt");
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
};

TEST_F(DriveConnect, OneDriveThroughTheBrowser) {
  fakes::FakeOAuthServer identity(microsoft_identity());
  fakes::FakeOneDrive onedrive(identity);
  onedrive.add_folder("Docs");
  onedrive.add_file("Docs/hello.txt", "hello\n");
  onedrive.add_file("top.txt", "top\n");
  // The answer's expires_in of 30 s is raised to 60 s, which is used up at once: the account check
  // refreshes the access token, and the provider hands out a new refresh token.
  identity.set_rotate_refresh_tokens(true);
  platform::SpawnOptions o = env();
  o.env["QUILLVAULT_MS_AUTH_URL"] = identity.authorize_url();
  o.env["QUILLVAULT_MS_TOKEN_URL"] = identity.token_url();
  o.env["QUILLVAULT_MS_CLIENT_ID"] = identity.options().client_id;
  o.env["QUILLVAULT_GRAPH_API"] = onedrive.origin();

  RunResult r = run({"--drive-connect", "onedrive"}, o);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                              "[drive] Microsoft 로그인 창을 엽니다 (반환 http://localhost:53682/)",
                              "[drive] Microsoft 로그인 응답을 받았습니다 · 토큰을 받는 중…",
                              "[drive] 토큰을 받았습니다",
                              "[drive] 계정을 확인하는 중…",
                              "[drive] user@example.com 계정을 확인했습니다 · 파일 목록을 읽는 중…",
                              "[drive] 맨 위 폴더에 2개가 보입니다 · 드라이브를 연결하는 중…",
                              "[drive] 저장소를 저장했습니다 · 실행 중인 Quillmere가 O: 드라이브로 연결합니다",
                              std::string("[drive] 연결 완료: ") + kMsConnected,
                              std::string("OK ") + kMsConnected,
                          }));
  EXPECT_THAT(platform::read_file(page).value_or(""), HasSubstr("<h2 style=\"color:#22c55e\">연결 완료</h2>"));
  EXPECT_THAT(platform::read_file(opened).value_or(""), ::testing::StartsWith(identity.authorize_url() + "?client_id=ms-client&"));

  // The code exchange was a public client's (no secret); then each of the two checks refreshed,
  // since every access token of 30 s counts as used up at once.
  const auto requests = identity.token_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].grant_type, "authorization_code");
  EXPECT_EQ(requests[0].field_names,
            (std::vector<std::string>{"client_id", "grant_type", "code", "code_verifier", "redirect_uri"}));
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(requests[1].grant_type, "refresh_token");
  EXPECT_EQ(requests[2].grant_type, "refresh_token");

  const auto stored = settings::load_config().drive_storages;
  ASSERT_EQ(stored.size(), 1u);
  const settings::StorageConf& s = stored[0];
  EXPECT_EQ(s.id.size(), 10u);
  EXPECT_EQ(s.name, "OneDrive");
  EXPECT_EQ(s.kind, "onedrive");
  EXPECT_EQ(s.provider, "onedrive");
  EXPECT_EQ(s.path, "user@example.com");
  EXPECT_EQ(s.user, "user@example.com");
  EXPECT_EQ(s.letter, U'O');
  EXPECT_TRUE(s.in_quillvault);

  // The stored secret is the rotated token: the one of the code exchange no longer works, so
  // quillmere-drivectl gets in only with the newest.
  const std::string refresh = drive::unprotect_secret(s.secret);
  EXPECT_THAT(refresh, ::testing::StartsWith("refresh-"));
  identity.set_rotate_refresh_tokens(false);
  RunResult ls = run({"onedrive", "--stored", "OneDrive", "ls", "/Docs"}, o, QM_DRIVECTL);
  EXPECT_EQ(ls.code, 0) << ls.err;
  EXPECT_THAT(ls.out, HasSubstr("\t6\t"));
  EXPECT_THAT(ls.out, HasSubstr("hello.txt\n"));
  // The same token from a file works as well.
  std::ofstream(dir.path() / "token") << refresh << "\n";
  RunResult stat = run({"onedrive", "--refresh-token-file", (dir.path() / "token").string(), "stat", "/top.txt"}, o, QM_DRIVECTL);
  EXPECT_EQ(stat.code, 0) << stat.err;
  EXPECT_THAT(stat.out, HasSubstr("\ttop.txt\n"));

  // Connecting the same account again ("microsoft" names OneDrive too) keeps its one record.
  RunResult again = run({"--drive-connect", "microsoft"}, o);
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(lines(again.out).back(), std::string("OK ") + kMsConnected);
  EXPECT_EQ(settings::load_config().drive_storages.size(), 1u);
}

TEST_F(DriveConnect, Google) {
  fakes::FakeOAuthServer oauth;
  fakes::FakeGoogleDrive drive(oauth);
  platform::SpawnOptions o = env();
  o.env["QUILLVAULT_GOOGLE_AUTH_URL"] = oauth.authorize_url();
  o.env["QUILLVAULT_GOOGLE_TOKEN_URL"] = oauth.token_url();
  o.env["QUILLVAULT_GOOGLE_CLIENT_ID"] = oauth.options().client_id;
  o.env["QUILLVAULT_GOOGLE_API"] = drive.origin();

  // Without a client secret and with a server that has no token relay yet: no browser at all.
  fakes::DevServer server({});
  settings::Config config = settings::load_config();
  config.server_url = server.url();
  config.session_id = server.add_account("a@example.com", "pw", "A").session_id;
  settings::save_config(config);
  server.script(std::string(drive::kGoogleTokenRelayPath), fakes::DevFault{404, R"({"error":"not found"})"});
  const std::string unavailable = "Quillmere 서버(" + server.url() +
                                  ")가 아직 Google 연결을 지원하지 않습니다. 운영 서버 업데이트(install-k3s.sh)가 필요하거나, 이 PC의 "
                                  "%ProgramData%\\Quillmere\\google-desktop-secret 파일에 데스크톱 Client secret 한 줄을 넣으면 바로 됩니다";
  RunResult refused = run({"--drive-connect", "google-drive"}, o);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "[drive] Google 연결 불가: " + unavailable + "\nERROR " + unavailable + "\n");
  EXPECT_FALSE(fs::exists(opened));

  // With the secret in the environment: the whole way, the secret last in the token form.
  o.env["QUILLVAULT_GOOGLE_CLIENT_SECRET"] = oauth.options().client_secret;
  RunResult r = run({"--drive-connect", "google"}, o);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(lines(r.out).front(), "[drive] Google 로그인 창을 엽니다 (반환 http://localhost:53682/)");
  EXPECT_EQ(lines(r.out).back(), "OK Google Drive (user@example.com) · G: 드라이브 (Quillmere가 몇 초 안에 연결합니다)");
  const auto requests = oauth.token_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].field_names, (std::vector<std::string>{"client_id", "grant_type", "code", "code_verifier",
                                                               "redirect_uri", "client_secret"}));
  EXPECT_THAT(platform::read_file(opened).value_or(""), HasSubstr("access_type=offline&prompt=consent%20select_account"));
  const auto stored = settings::load_config().drive_storages;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].provider, "google-drive");
  EXPECT_EQ(stored[0].letter, U'G');
}

}  // namespace
