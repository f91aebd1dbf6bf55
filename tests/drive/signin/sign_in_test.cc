// The cloud sign-in in this process, against the Microsoft identity and Graph fakes. No browser is
// opened (QUILLVAULT_NO_BROWSER); the test plays the browser on the loopback port with the
// authorize address the sign-in kept.
#include "drive/cloud_sign_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <system_error>

#include "core/clock.h"
#include "drive/drive_records.h"
#include "engine/tcp_stream.h"
#include "fakes/cloud/fake_oauth_server.h"
#include "fakes/cloud/fake_onedrive.h"
#include "platform/file_util.h"
#include "settings/config_store.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kConnected = "OneDrive (user@example.com) · O: 드라이브 (Quillmere가 몇 초 안에 연결합니다)";
constexpr const char* kPageHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    "<!doctype html><meta charset=utf-8><title>Quillvault</title>"
    "<body style=\"font-family:'Malgun Gothic',sans-serif;background:#101218;color:#e6e8ee;margin:0\">"
    "<div style=\"max-width:560px;margin:12vh auto;padding:0 24px\"><h2>Quillvault 연결 중…</h2>";

fakes::FakeOAuthOptions public_client() {
  fakes::FakeOAuthOptions o;
  o.client_secret.clear();
  return o;
}

TEST(SignInTexts, CallbackQueries) {
  struct Case {
    const char* line;
    drive::QueryPairs pairs;
  } cases[] = {
      {"GET /?code=a%2Fb&state=x+y HTTP/1.1\r\n", {{"code", "a/b"}, {"state", "x y"}}},
      {"GET /other/path?&&flag&k=v=w&%zz=%4a%4A HTTP/1.1", {{"flag", ""}, {"k", "v=w"}, {"%zz", "JJ"}}},
      {"GET /favicon.ico HTTP/1.1", {}},
      {"GET", {}},
      {"", {}},
      {"GET   \t/?a=%FF HTTP/1.1", {{"a", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(drive::read_oauth_callback(c.line), c.pairs);
  }
  const drive::QueryPairs repeated = drive::read_oauth_callback("GET /?code=1&code=2");
  EXPECT_EQ(drive::find_query_value(repeated, "code"), "1");
  EXPECT_EQ(drive::find_query_value(repeated, "Code"), std::nullopt);
}

TEST(SignInTexts, AuthorizeAddressAndChallenge) {
  drive::CloudProvider provider;
  provider.client_id = "id 1";
  provider.authorize_url = "https://login.example/common/oauth2/v2.0/authorize";
  provider.scope = "Files.ReadWrite offline_access";
  provider.extra_params = {{"prompt", "consent select_account"}, {"access_type", "offline"}};
  EXPECT_EQ(drive::oauth_authorize_url(provider, "ch-_", "st"),
            "https://login.example/common/oauth2/v2.0/authorize?client_id=id%201"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2F&response_type=code&scope=Files.ReadWrite%20offline_access"
            "&code_challenge=ch-_&code_challenge_method=S256&state=st&prompt=consent%20select_account&access_type=offline");

  const drive::PkceChallenge a = drive::pkce_challenge();
  EXPECT_EQ(a.verifier.size(), 64u);
  EXPECT_TRUE(std::all_of(a.verifier.begin(), a.verifier.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(a.challenge, fakes::s256_challenge(a.verifier));
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_NE(drive::pkce_challenge().verifier, a.verifier);
}

// Reads everything the peer sends until it closes the connection.
std::string read_to_end(engine::TcpStream& connection) {
  std::string out;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = connection.read(buffer);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

class SignIn : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::ScopedEnv program_data{"ProgramData", (dir.path() / "pd").string()};
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "ad").string()};
  test_support::ScopedEnv local_app_data{"LOCALAPPDATA", (dir.path() / "lad").string()};
  test_support::ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "xdh").string()};
  test_support::ScopedEnv drives{"QUILLMERE_LOGICAL_DRIVES", "C"};
  test_support::ScopedEnv no_browser{"QUILLVAULT_NO_BROWSER", "1"};
  fakes::FakeOAuthServer ms{public_client()};
  fakes::FakeOneDrive onedrive{ms};

  void SetUp() override { onedrive.add_folder("Docs"); }

 public:  // for the browsers of the table
  drive::SignInContext context() const {
    drive::CloudProvider provider = drive::microsoft_provider();
    provider.authorize_url = ms.authorize_url();
    provider.token_url = ms.token_url();
    provider.client_id = ms.options().client_id;
    return {provider, "", "onedrive"};
  }
  drive::SignInOptions options() const {
    drive::SignInOptions o;
    o.api_origin = onedrive.origin();
    o.read_timeout = 300ms;
    return o;
  }

  // Starts a sign-in on a thread of its own and gives its authorize address once it listens
  // (nothing when it ended first).
  std::optional<std::string> start(std::future<core::Result<std::string>>& result) {
    const auto before = drive::no_browser_url();
    result = std::async(std::launch::async, [this, o = options()] { return drive::oauth_sign_in(context(), o); });
    std::optional<std::string> url;
    EXPECT_TRUE(test_support::eventually([&] {
      url = drive::no_browser_url();
      return url != before || result.wait_for(0s) == std::future_status::ready;
    }));
    if (url == before) return std::nullopt;
    return url;
  }

  // One request of the browser on the loopback port and the whole answer.
  static std::string browse(const std::string& target) {
    auto connection = engine::tcp_connect("127.0.0.1", drive::kSignInPort, 30s);
    EXPECT_TRUE(connection.ok());
    if (!connection) return {};
    (void)(*connection)->set_read_timeout(60s);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:53682\r\n\r\n";
    EXPECT_TRUE((*connection)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())).ok());
    return read_to_end(**connection);
  }

  // The callback target that the provider's consent would give: a code it takes and the state.
  std::string consent(const std::string& authorize_url, std::optional<std::string> state = std::nullopt) {
    const drive::QueryPairs query = drive::read_oauth_callback("GET " + authorize_url);
    const std::string code = ms.issue_code(drive::find_query_value(query, "code_challenge").value_or(""),
                                           drive::find_query_value(query, "redirect_uri").value_or(""));
    return "/?code=" + code + "&state=" + state.value_or(drive::find_query_value(query, "state").value_or(""));
  }

  std::string state_of(const std::string& authorize_url) {
    return drive::find_query_value(drive::read_oauth_callback("GET " + authorize_url), "state").value_or("");
  }

  // Whether any file under the test's folder holds a refresh token of the fake in the clear.
  bool refresh_token_in_the_clear() const {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.is_regular_file() && platform::read_file(entry.path()).value_or("").find("refresh-") != std::string::npos)
        return true;
    return false;
  }
};

TEST_F(SignIn, CallbacksAndTheirOutcomes) {
  std::ofstream(dir.path() / "blocker") << "x";
  // The system's words for a folder below a file.
#ifdef _WIN32
  const std::string not_a_folder = std::system_category().message(3);  // ERROR_PATH_NOT_FOUND
#else
  const std::string not_a_folder = "Not a directory";
#endif
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
    // Plays the browser; gives the result page.
    std::function<std::string(SignIn& t, const std::string& url)> browser;
    ::testing::Matcher<std::string> result;  // the success text, or the error text
    bool ok;
    ::testing::Matcher<std::string> page;
  };
  const Case cases[] = {
      {"a favicon and a bare GET first, and a second sign-in meanwhile",
       {},
       [](SignIn& t, const std::string& url) {
         EXPECT_EQ(browse("/favicon.ico"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         EXPECT_THAT(browse("/"), StartsWith("HTTP/1.1 404 Not Found\r\n"));
         auto second = drive::oauth_sign_in(t.context(), t.options());
         EXPECT_EQ(second.ok() ? "" : second.error().message, "다른 로그인이 진행 중입니다");
         return browse(t.consent(url));
       },
       std::string(kConnected), true,
       std::string(kPageHead) + "<!--" + std::string(1024, ' ') + "-->" +
           "<p style=\"color:#9aa1b2\">· Microsoft 로그인 응답을 받았습니다 · 토큰을 받는 중…</p>"
           "<p style=\"color:#9aa1b2\">· 토큰을 받았습니다</p>"
           "<p style=\"color:#9aa1b2\">· 계정을 확인하는 중…</p>"
           "<p style=\"color:#9aa1b2\">· user@example.com 계정을 확인했습니다 · 파일 목록을 읽는 중…</p>"
           "<p style=\"color:#9aa1b2\">· 맨 위 폴더에 1개가 보입니다 · 드라이브를 연결하는 중…</p>"
           "<p style=\"color:#9aa1b2\">· 저장소를 저장했습니다 · 실행 중인 Quillmere가 O: 드라이브로 연결합니다</p>"
           "<h2 style=\"color:#22c55e\">연결 완료</h2><p style=\"font-size:17px\">" +
           kConnected + "</p><p style=\"color:#9aa1b2\">이 창을 닫아도 됩니다.</p></div>"},
      {"a connection that sends nothing is dropped and the wait goes on",
       {},
       [](SignIn& t, const std::string& url) {
         auto idle = engine::tcp_connect("127.0.0.1", drive::kSignInPort, 30s);
         EXPECT_TRUE(idle.ok());
         if (idle) {
           (void)(*idle)->set_read_timeout(60s);
           EXPECT_EQ(read_to_end(**idle), "");  // closed by the sign-in, not by our time-out
         }
         return browse(t.consent(url));
       },
       std::string(kConnected), true, HasSubstr("연결 완료")},
      {"the user refused",
       {},
       [](SignIn& t, const std::string& url) { return browse("/?error=access_denied&state=" + t.state_of(url)); },
       std::string("로그인을 취소했습니다"), false,
       std::string(kPageHead) + "<!--" + std::string(1024, ' ') + "-->" +
           "<h2 style=\"color:#f87171\">연결하지 못했습니다</h2><p style=\"font-size:17px\">로그인을 취소했습니다</p>"
           "<p style=\"color:#9aa1b2\">Quillvault에서 다시 시도하세요.</p></div>"},
      {"an error beside a code is an error, and markup in it stays text",
       {},
       [](SignIn& t, const std::string& url) {
         return browse(t.consent(url) + "&error=%3Cb%3E&error_description=%26+%22x%22");
       },
       std::string("로그인 실패: <b> & \"x\""), false,
       HasSubstr("<p style=\"font-size:17px\">로그인 실패: &lt;b&gt; &amp; &quot;x&quot;</p>")},
      {"another state fails at once", {}, [](SignIn& t, const std::string& url) { return browse(t.consent(url, "other")); },
       std::string("로그인 응답의 state가 맞지 않습니다 (다시 시도하세요)"), false, HasSubstr("연결하지 못했습니다")},
      {"a code the provider does not know",
       {},
       [](SignIn& t, const std::string& url) { return browse("/?code=stale&state=" + t.state_of(url)); },
       std::string("로그인이 만료되었거나 취소되었습니다. 저장소를 다시 연결하세요"), false,
       HasSubstr("<p style=\"font-size:17px\">로그인이 만료되었거나 취소되었습니다. 저장소를 다시 연결하세요</p>")},
#ifndef _WIN32  // the Linux store's key lives in a folder of the user's; Windows protects with the account
      {"a secret that cannot be protected stores nothing",
       {{"HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}},
       [](SignIn& t, const std::string& url) { return browse(t.consent(url)); },
       StartsWith("비밀 정보를 보호하지 못했습니다 ("), false, HasSubstr("비밀 정보를 보호하지 못했습니다 (")},
#endif
      {"settings that cannot be written",
       {{"APPDATA", (dir.path() / "blocker" / "sub").string()}},
       [](SignIn& t, const std::string& url) { return browse(t.consent(url)); },
       not_a_folder, false,
       AllOf(HasSubstr("<p style=\"font-size:17px\">" + not_a_folder + "</p>"), Not(HasSubstr("저장소를 저장했습니다")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
    std::future<core::Result<std::string>> result;
    auto url = start(result);
    ASSERT_TRUE(url) << "the sign-in ended before it listened: " << result.get().error().message;
    const std::string page = c.browser(*this, *url);
    auto outcome = result.get();
    EXPECT_EQ(outcome.ok(), c.ok);
    EXPECT_THAT(outcome ? *outcome : outcome.error().message, c.result);
    EXPECT_THAT(page, c.page);
    const auto stored = settings::load_config().drive_storages;
    EXPECT_EQ(stored.size(), c.ok ? 1u : 0u);
    EXPECT_FALSE(refresh_token_in_the_clear());
    env.clear();
    (void)settings::update_config([](settings::Config& config) -> core::Status {
      config.drive_storages.clear();
      return {};
    });
  }
}

TEST_F(SignIn, ThePortOrItsAbsenceOfAnswers) {
  // 53682 held on 127.0.0.1: at once, with the system's text; no address kept.
  {
    auto taken = engine::TcpListener::bind("127.0.0.1", drive::kSignInPort);
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    const auto before = drive::no_browser_url();
    auto failed = drive::oauth_sign_in(context(), options());
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message, StartsWith("로그인 반환 포트 53682을(를) 열지 못했습니다 ("));
    EXPECT_EQ(drive::no_browser_url(), before);
  }
  // Held only on ::1: the sign-in goes on with IPv4.
  if (auto v6 = engine::TcpListener::bind("::1", drive::kSignInPort)) {
    std::future<core::Result<std::string>> result;
    auto url = start(result);
    ASSERT_TRUE(url);
    EXPECT_THAT(browse(consent(*url)), HasSubstr("연결 완료"));
    EXPECT_TRUE(result.get().ok());
  }
  // Nobody answers: the time-out after 300 s of the sign-in's clock.
  core::FakeClock clock;
  drive::SignInOptions o = options();
  o.clock = &clock;
  auto timed_out = drive::oauth_sign_in(context(), o);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message, "로그인을 기다리다 시간이 지났습니다 (5분)");
  EXPECT_EQ(timed_out.error().kind, core::ErrorKind::TimedOut);
  EXPECT_GE(clock.slept(), 300s);
  EXPECT_LE(clock.slept(), 301s);
}

}  // namespace
