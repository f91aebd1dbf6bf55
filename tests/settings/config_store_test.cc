#include "settings/config_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/helpers.h"
#include "platform/file_util.h"
#include "platform/local_groups.h"
#include "settings/config_store_fixture.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using settings::Config;

using settings_test::ConfigStoreTest;

TEST_F(ConfigStoreTest, NoFileGivesDefaultsAndCreatesNothing) {
  Config c = settings::load_config();
  EXPECT_EQ(c.owner_key.size(), 32u);
  EXPECT_EQ(settings::config_path(), user_file());
  EXPECT_FALSE(fs::exists(dir.path() / "ad"));
  EXPECT_FALSE(fs::exists(dir.path() / "pd"));
}

TEST_F(ConfigStoreTest, PlaceOfTheFile) {
  fs::create_directories(machine_file());  // a folder of that name does not count
  EXPECT_EQ(settings::config_path(), user_file());
  fs::remove(machine_file());
  write(machine_file(), "{}");
  EXPECT_EQ(settings::config_path(), machine_file());
#ifndef _WIN32  // Windows' variables are always text, and an unset one falls back to the system's folder
  {
    // Not even a home folder: the working folder; a ProgramData that is not text: no machine file.
    test_support::ScopedEnv no_pd("ProgramData", std::string("\xFF"));
    test_support::ScopedEnv no_ad("APPDATA", std::nullopt);
    test_support::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    test_support::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(settings::config_path(), fs::path(".") / "Quillmere" / "config.json");
    EXPECT_FALSE(settings::machine_config_path().has_value());
    EXPECT_EQ(settings::save_machine_config(Config{}).error().message, "ProgramData 폴더를 찾을 수 없습니다");
  }
#endif
}

TEST_F(ConfigStoreTest, LoadRepairsOnlyTheReturnedRecord) {
  std::string text = R"({"peer_id":"P","device_id":"D","owner_key":")" + std::string(32, 'k') +
                     R"(","server_url":"ftp://bad","host_choice_made":false,"host_enabled":false})";
  write(user_file(), text);
  Config c = settings::load_config();
  EXPECT_EQ(c.server_url, core::kDefaultServerUrl);
  EXPECT_TRUE(c.host_enabled);
  EXPECT_EQ(read(user_file()), text);  // nothing to save: the file keeps its values
}

TEST_F(ConfigStoreTest, OwnerKeyCountedInBytes) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(31, 'k'), true},   // too short: replaced and saved
      {std::string(32, 'k'), false},
      {[] { std::string s; for (int i = 0; i < 11; ++i) s += "가"; return s; }(), false},  // 33 bytes
  };
  for (const auto& [key, replaced] : cases) {
    SCOPED_TRACE(key);
    std::string text = R"({"peer_id":"P","device_id":"D","owner_key":")" + key + "\"}";
    write(user_file(), text);
    Config c = settings::load_config();
    if (replaced) {
      EXPECT_EQ(c.owner_key.size(), 32u);
      EXPECT_NE(c.owner_key, key);
      EXPECT_EQ(settings::load_config().owner_key, c.owner_key);  // saved, so it stays
    } else {
      EXPECT_EQ(c.owner_key, key);
      EXPECT_EQ(read(user_file()), text);
    }
  }
}

TEST_F(ConfigStoreTest, MissingIdentityIsSavedOnce) {
  write(user_file(), R"({"email":"a@b"})");
  Config first = settings::load_config();
  Config second = settings::load_config();
  EXPECT_EQ(first.peer_id, second.peer_id);
  EXPECT_EQ(first.device_id, second.device_id);
  EXPECT_EQ(first.owner_key, second.owner_key);
  EXPECT_EQ(second.email, "a@b");
}

// The load of a caller about to use the identity: what it gives is what the file then holds, for
// no file, one that does not read (kept aside) and one without its identity alike.
TEST_F(ConfigStoreTest, LoadOrCreateGivesTheIdentityItSaved) {
  const fs::path bad = user_file().string() + ".bad";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"no file", std::nullopt},
      {"not settings", R"({"max_guests":-1})"},
      {"no identity", R"({"email":"a@b"})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir.path() / "ad");
    if (text) write(user_file(), *text);
    const Config made = settings::load_or_create_config();
    auto saved = settings::read_config_json(read(user_file()));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->peer_id, made.peer_id);
    EXPECT_EQ(saved->device_id, made.device_id);
    EXPECT_EQ(saved->owner_key, made.owner_key);
    EXPECT_EQ(settings::load_config().peer_id, made.peer_id);
    EXPECT_EQ(settings::load_or_create_config().owner_key, made.owner_key);
    EXPECT_EQ(fs::exists(bad), std::string_view(name) == "not settings");
  }
}

TEST_F(ConfigStoreTest, InvalidFileLoadsDefaultsAndIsNotRewritten) {
  write(user_file(), R"({"max_guests":-1})");
  Config c = settings::load_config();
  EXPECT_EQ(c.max_guests, 1u);
  EXPECT_EQ(read(user_file()), R"({"max_guests":-1})");
}

// One typo must not cost the token, the shares and the owner key: the file the reader refuses is
// left alone by loads and moved aside by the first save that would replace it.
TEST_F(ConfigStoreTest, UnreadableFileIsMovedAsideBeforeASave) {
  const fs::path bad = user_file().string() + ".bad";
  const fs::path log = dir.path() / "pd" / "Quillmere" / "quillmere.log";
  const std::string cases[] = {
      R"({"session_id":"tok","owner_key":"k" "oops"})",  // bad JSON
      "{\"session_id\":\"tok\xFF\"}",                     // not UTF-8
      R"({"session_id":"tok","max_guests":"2"})",         // a wrong type
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    write(user_file(), text);
    EXPECT_EQ(settings::load_config().session_id, "");
    EXPECT_EQ(read(user_file()), text);
    settings::set_window_color("n", 1);  // a save
    EXPECT_EQ(read(bad), text);          // the later bad file replaces the earlier copy
    EXPECT_EQ(settings::load_config().window_colors.count("n"), 1u);
    EXPECT_NE(read(log).find("[app] 읽을 수 없는 설정 파일을 config.json.bad 로 옮겼습니다: "), std::string::npos);
  }
  // A readable file is replaced as usual, and the copy stays.
  settings::set_window_color("m", 2);
  EXPECT_EQ(read(bad), cases[2]);
}

// The writer never makes a file its own reader refuses: such a save changes nothing.
TEST_F(ConfigStoreTest, TextThatIsNotUtf8IsNeverWritten) {
  Config c = settings::load_config();
  c.session_id = "tok";
  settings::save_config(c);
  const std::string before = read(user_file());
  c.email = "a\xFF";
  EXPECT_FALSE(settings::write_config_file(c).ok());
  settings::save_config(c);
  EXPECT_FALSE(settings::save_machine_config(c).ok());
  EXPECT_EQ(read(user_file()), before);
  EXPECT_FALSE(fs::exists(machine_file()));
  EXPECT_EQ(settings::load_config().session_id, "tok");
}

TEST_F(ConfigStoreTest, MachineWideSaves) {
  Config c = settings::load_config();
  EXPECT_EQ(settings::save_machine_config_if_present(c).value_or(""), "not per-computer");
  EXPECT_FALSE(fs::exists(machine_file()));
  auto written = settings::save_machine_config(c);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(*written, machine_file());
  c.email = "machine@x";
  EXPECT_FALSE(settings::save_machine_config_if_present(c).has_value());
  EXPECT_EQ(settings::load_config().email, "machine@x");
  settings::save_config(c);  // the machine-wide file is in use now
  EXPECT_FALSE(fs::exists(user_file()));
}

TEST_F(ConfigStoreTest, WindowColors) {
  EXPECT_EQ(settings::window_color("n1"), settings::window_color("n1"));
  settings::set_window_color("n2", 0x12345678);
  EXPECT_EQ(settings::window_color("n2"), 0x345678u);
  Config c = settings::load_config();
  for (std::size_t i = 0; i < core::kWindowPalette.size(); ++i) c.window_colors["p" + std::to_string(i)] = core::kWindowPalette[i];
  settings::save_config(c);
  auto picked = settings::window_color("new");
  EXPECT_NE(std::find(core::kWindowPalette.begin(), core::kWindowPalette.end(), picked), core::kWindowPalette.end());
  EXPECT_EQ(settings::load_config().window_colors.at("new"), picked);
}

TEST_F(ConfigStoreTest, ConcurrentColourChangesAreAllKept) {
  settings::save_config(settings::load_config());
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 10; ++i) settings::set_window_color("n" + std::to_string(t * 10 + i), 1);
    });
  writers.clear();
  EXPECT_EQ(settings::load_config().window_colors.size(), 40u);
}

}  // namespace
