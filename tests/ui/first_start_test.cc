// A fresh profile's first start with the real settings store and API worker against the stand-in
// server: the identity the window signs in, hosts and sends heartbeats with is the one config.json
// holds, and the account keeps one computer across a restart.
#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"
#include "settings/config.h"
#include "support/temp_env.h"
#include "ui/pages/login_page.h"
#include "window_fixture.h"

namespace ui_test {
namespace {

bool lists_itself(const Window& w) {
  return std::any_of(w.state->hosts.begin(), w.state->hosts.end(), [](const api::Host& h) { return h.is_self; });
}

class FirstStart : public ::testing::Test {
 protected:
  // The window's settings and server requests are the program's own; its host network records.
  void use_real_services(Window& w) {
    const ui::WindowServices real = ui::real_window_services();
    w.fake.services.start_api_worker = real.start_api_worker;
    w.fake.services.load_config = real.load_config;
    w.fake.services.load_or_create_config = real.load_or_create_config;
    w.fake.services.update_config = real.update_config;
    w.fake.services.heartbeat_record = real.heartbeat_record;
  }
  settings::Config stored() const {
    auto text = platform::read_file(dir.path() / "ad" / "Quillmere" / "config.json");
    if (!text) return {};
    auto config = settings::read_config_json(*text);
    return config ? *config : settings::Config{};
  }

  test_support::TempDir dir;
  test_support::ScopedEnv program_data{"ProgramData", (dir.path() / "pd").string()};
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "ad").string()};
  fakes::DevServer server{{}};
};

TEST_F(FirstStart, HostsAndRegistersTheIdentityTheFileHolds) {
  server.add_account("ann@example.com", "secret12", "Ann");
  settings::Config file;
  {
    Window w;
    use_real_services(w);
    w.start();
    ASSERT_FALSE(w.state->signed_in);
    w.state->config.server_url = server.url();  // typed into the sign-in page
    w.state->login_email = "ann@example.com";
    w.state->login_password = "secret12";
    ui::pages::submit_login(*w.state);
    ASSERT_TRUE(frames_until(w, [&] { return !w.fake.networks.empty() && lists_itself(w); })) << "not hosting";

    file = stored();
    ASSERT_FALSE(file.session_id.empty());
    EXPECT_EQ(w.state->config.peer_id, file.peer_id);
    EXPECT_EQ(w.fake.networks[0].peer_id, file.peer_id);
    EXPECT_THAT(w.fake.networks[0].keys->copy(), ::testing::ElementsAre(file.owner_key));
    const auto self = std::find_if(w.state->hosts.begin(), w.state->hosts.end(), [](const api::Host& h) { return h.is_self; });
    EXPECT_EQ(self->peer_id, file.peer_id);
  }

  // The next start hosts the same computer: the account lists it once.
  Window w;
  use_real_services(w);
  w.start();
  ASSERT_TRUE(w.state->signed_in);
  ASSERT_TRUE(frames_until(w, [&] { return !w.fake.networks.empty() && lists_itself(w); })) << "not hosting";
  EXPECT_EQ(w.fake.networks[0].peer_id, file.peer_id);
  ASSERT_EQ(w.state->hosts.size(), 1u);
  EXPECT_EQ(w.state->hosts[0].peer_id, file.peer_id);
  EXPECT_EQ(stored().peer_id, file.peer_id);
}

}  // namespace
}  // namespace ui_test
