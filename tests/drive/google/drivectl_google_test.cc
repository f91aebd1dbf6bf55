// quillmere-drivectl on a Google Drive, against the Drive fake, the OAuth fake and the stand-in
// server's token relay: tokens that expire mid-run, refused requests, redirects to another host and
// refresh tokens that the provider rotates.
#include <gtest/gtest.h>

#include <fstream>

#include "drive/drive_records.h"
#include "fakes/cloud/fake_google_drive.h"
#include "fakes/cloud/fake_oauth_server.h"
#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "settings/config_store.h"
#include "support/run_program.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using fakes::FakeGoogleDrive;

using Ran = test_support::RunResult;

class DriveCtlGoogle : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // The test's own settings calls use the folders the tool is given.
  test_support::ScopedProgramFolders folders{dir.path() / "env"};
  test_support::ScopedEnv no_secret{"QUILLVAULT_GOOGLE_CLIENT_SECRET", std::nullopt};
  fakes::FakeOAuthServer oauth;
  FakeGoogleDrive drive{oauth};
  std::string docs;
  fs::path token_file = dir.path() / "refresh-token";
  bool with_secret = true;

  void SetUp() override {
    docs = drive.add_folder(FakeGoogleDrive::kRoot, "docs");
    drive.add_file(docs, "hello.txt", "hello from the fake drive\n");
    ASSERT_TRUE(platform::write_file_atomic(token_file, oauth.add_refresh_token() + "\n", 0600).ok());
  }

  Ran ctl(const std::vector<std::string>& args, const std::string& input = {}) {
    platform::SpawnOptions o;
    o.env = folders.child_env();
    o.env["QUILLVAULT_GOOGLE_API"] = drive.origin();
    o.env["QUILLVAULT_GOOGLE_TOKEN_URL"] = oauth.token_url();
    o.env["QUILLVAULT_GOOGLE_CLIENT_ID"] = oauth.options().client_id;
    o.env["QUILLVAULT_GOOGLE_CLIENT_SECRET"] =
        with_secret ? std::optional<std::string>(oauth.options().client_secret) : std::nullopt;
    std::vector<std::string> command{"-c", "cd \"$1\" && shift && exec \"$@\" < \"$0\"", (dir.path() / "stdin.txt").string(),
                                     dir.path().string(), QM_DRIVECTL};
    command.insert(command.end(), args.begin(), args.end());
    std::ofstream(dir.path() / "stdin.txt") << input;
    return test_support::run_program("/bin/sh", command, o, dir.path() / "stderr.txt");
  }
  std::vector<std::string> google(std::vector<std::string> command) {
    command.insert(command.begin(), {"google", "--refresh-token-file", token_file.string()});
    return command;
  }
};

TEST_F(DriveCtlGoogle, ATokenThatExpiresMidRunBringsOneRefreshAndTheSameRequestAgain) {
  // The access token stops working once the lookups before the upload are answered.
  std::atomic<int> lookups{0};
  drive.log().set_observer([&](const fakes::LoggedRequest& r) {
    if (r.method == "GET" && ++lookups == 2) oauth.expire_access_tokens();
  });
  oauth.set_rotate_refresh_tokens(true);
  const std::string first_token = platform::read_file(token_file).value_or("");
  std::ofstream(dir.path() / "in.txt") << "uploaded bytes";
  Ran put = ctl(google({"put", "/docs/new.txt", "in.txt"}));
  ASSERT_EQ(put.code, 0) << put.err;
  drive.log().set_observer(nullptr);

  std::vector<fakes::LoggedRequest> starts;
  for (const auto& r : drive.log().entries())
    if (r.method == "POST" && r.path == "/upload/drive/v3/files") starts.push_back(r);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].status, 401);
  EXPECT_EQ(starts[1].status, 200);
  EXPECT_EQ(starts[0].body, starts[1].body);
  EXPECT_EQ(starts[1].body, R"({"name":"new.txt","parents":[")" + docs + "\"]}");
  EXPECT_NE(starts[0].header("Authorization"), starts[1].header("Authorization"));
  EXPECT_EQ(oauth.refresh_count(), 2u);  // the first token and the one after the 401
  EXPECT_EQ(*drive.find("docs/new.txt")->content, "uploaded bytes");

  // Each rotated refresh token was written back, and the newest one works.
  const std::string kept = platform::read_file(token_file).value_or("");
  EXPECT_NE(kept, first_token);
  Ran get = ctl(google({"get", "/docs/new.txt", "-"}));
  EXPECT_EQ(get.out, "uploaded bytes");
  EXPECT_EQ(get.code, 0) << get.err;
}

TEST_F(DriveCtlGoogle, RefusalsAfterExactlyOneRequest) {
  struct Case {
    int status;
    std::string expected;
  } cases[] = {
      {429, "ERROR Io: 클라우드 오류 429 Rate Limit Exceeded\n"},
      {403, "ERROR PermissionDenied: 클라우드가 거절했습니다 (403 Rate Limit Exceeded)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fakes::FakeFault fault;
    fault.path_prefix = "/drive/v3/";
    fault.response = fakes::FakeResponse::json(c.status, fakes::google_error_body(c.status, "rateLimitExceeded", "Rate Limit Exceeded"));
    drive.http().script(fault);
    drive.log().clear();
    Ran stat = ctl(google({"stat", "/docs"}));
    EXPECT_EQ(stat.code, 1);
    EXPECT_EQ(stat.err, c.expected);
    EXPECT_EQ(drive.log().size(), 1u);
  }
}

TEST_F(DriveCtlGoogle, ARedirectToAnotherHostArrivesWithoutAuthorization) {
  drive.set_redirect_downloads(true);
  Ran get = ctl(google({"get", "/docs/hello.txt", "-", "6", "4"}));
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, "from");
  auto log = drive.log().entries();
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[log.size() - 2].header("Authorization"));
  EXPECT_EQ(log[log.size() - 2].status, 302);
  EXPECT_EQ(log.back().host.substr(0, 10), "127.0.0.2:");
  EXPECT_FALSE(log.back().header("Authorization"));
  EXPECT_EQ(log.back().header("Range"), "bytes=6-9");
}

TEST_F(DriveCtlGoogle, AStoredStorageThroughTheTokenRelay) {
  with_secret = false;
  fakes::DevServer server({});
  server.set_google_relay({oauth.token_url(), oauth.options().client_id, oauth.options().client_secret});
  settings::Config config = settings::load_config();
  config.server_url = server.url();
  config.session_id = server.add_account("a@example.com", "pw", "A").session_id;
  settings::save_config(config);
  const std::string refresh = oauth.add_refresh_token();
  auto saved = drive::save_cloud_storage("google", "user@example.com", drive::protect_secret(refresh).value_or(""));
  ASSERT_TRUE(saved.ok()) << saved.error().message;

  oauth.set_rotate_refresh_tokens(true);
  Ran ls = ctl({"google", "--stored", saved->name, "ls", "/docs"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_EQ(ls.out, "f\t26\t1714979289\thello.txt\n");
  ASSERT_EQ(oauth.token_requests().size(), 1u);
  EXPECT_TRUE(oauth.token_requests()[0].client_secret_sent);  // by the relay
  EXPECT_EQ(server.requests().back().target, "/v2/oauth/google/token");

  // The rotated token replaced the stored one.
  std::string stored;
  for (const auto& s : settings::load_config().drive_storages)
    if (s.name == saved->name) stored = drive::unprotect_secret(s.secret);
  EXPECT_FALSE(stored.empty());
  EXPECT_NE(stored, refresh);
  EXPECT_EQ(ctl({"google", "--stored", saved->name, "stat", "/docs/hello.txt"}).code, 0);

  EXPECT_EQ(ctl({"google", "--stored", "nothing-of-that-name", "ls", "/"}).code, 1);
  EXPECT_EQ(ctl({"google", "ls", "/"}).code, 2);
}

}  // namespace
