#include "update/install_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <variant>

#include "core/sha256.h"
#include "desktop/autostart.h"
#include "platform/file_util.h"
#include "platform/registry.h"
#include "support/temp_env.h"
#include "update/bundle.h"
#include "update/installed_state.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::Registry;
using test_support::ScopedEnv;
using test_support::TempDir;

void touch(const fs::path& file, const std::string& text = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// ProgramFiles and LOCALAPPDATA point into a temporary folder.
class InstallLayout : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path program_files_ = dir_.path() / "pf";
  fs::path local_ = dir_.path() / "lad";
  ScopedEnv pf_{"ProgramFiles", program_files_.string()};
  ScopedEnv lad_{"LOCALAPPDATA", local_.string()};
  ScopedEnv reg_{"QUILLMERE_REGISTRY_DIR", (dir_.path() / "reg").string()};
  ScopedEnv pd_{"ProgramData", (dir_.path() / "pd").string()};
};

TEST_F(InstallLayout, ScopesAndBundleFolders) {
  const fs::path machine = program_files_ / "Quillmere";
  const fs::path per_user = local_ / "Quillmere" / "app";
  const fs::path portable = dir_.path() / "portable";
  touch(per_user / "quillmere-dist.json", "{}");
  touch(portable / "quillmere_ui.exe");
  fs::create_directories(dir_.path() / "folder-named" / "quillmere-dist.json");
  touch(dir_.path() / "elsewhere" / "quillmere_ui.exe");
  fs::create_directories(dir_.path() / "linked");
  // Where this system makes no links (Wine; Windows without the right), the folder stays empty,
  // which gives the same answers.
  std::error_code no_links;
  fs::create_symlink(dir_.path() / "elsewhere" / "quillmere_ui.exe", dir_.path() / "linked" / "quillmere_ui.exe",
                     no_links);

  struct Case {
    const char* name;
    fs::path program;
    InstallScope scope;
    bool bundle;
  };
#ifdef _WIN32
  constexpr bool kCaseIsOneFolder = true;
#else
  constexpr bool kCaseIsOneFolder = false;
#endif
  const Case cases[] = {
      // The machine-wide program folder is a bundle folder by its place alone.
      {"machine-wide, nothing beside", machine / "quillmere.exe", InstallScope::PerComputer, true},
      // Letter case: the class folds it, and the path equality as the system does (on Windows).
      {"machine-wide in capitals", program_files_ / "QUILLMERE" / "quillmere.exe", InstallScope::PerComputer,
       kCaseIsOneFolder},
      {"per-user bundle", per_user / "quillmere.exe", InstallScope::PerUser, true},
      {"below the per-user bundle", per_user / "sub" / "quillmere.exe", InstallScope::Portable, false},
      {"portable with the UI program", portable / "quillmere.exe", InstallScope::Portable, true},
      {"a folder named like the state file", dir_.path() / "folder-named" / "quillmere.exe", InstallScope::Portable,
       false},
      {"a link named like the UI program", dir_.path() / "linked" / "quillmere.exe", InstallScope::Portable, false},
      {"no folder", "quillmere.exe", InstallScope::Unknown, false},
      {"unknown program", "", InstallScope::Unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install_scope(c.program), c.scope);
    EXPECT_EQ(managed_install_dir(c.program),
              c.bundle ? std::optional<fs::path>(c.program.parent_path()) : std::nullopt);
  }

  // Separators and a trailing one do not matter to the machine-wide folder's test.
  EXPECT_TRUE(is_bundle_dir(machine.string() + "/"));
  EXPECT_TRUE(is_bundle_dir(program_files_.string() + "//Quillmere"));
  EXPECT_EQ(per_user_bundle_dir(), per_user);
  // LOCALAPPDATA set but empty: no per-user folder, and never the per-user scope.
  ScopedEnv empty("LOCALAPPDATA", std::string());
  EXPECT_EQ(per_user_bundle_dir(), std::nullopt);
  EXPECT_EQ(install_scope(per_user / "quillmere.exe"), InstallScope::Portable);
}

TEST_F(InstallLayout, InstalledVersionNeedsTheWholeState) {
  InstalledState state{7, "1.2.3", std::string(40, 'c'), std::string(64, 'a'), {}, {}};
  touch(dir_.path() / "good" / "quillmere-dist.json", installed_state_json(state));
  EXPECT_EQ(installed_version(dir_.path() / "good"), "1.2.3");
  std::string json = installed_state_json(state);
  json.replace(json.find("\"commit\""), 8, "\"comit\"");
  touch(dir_.path() / "no-commit" / "quillmere-dist.json", json);
  EXPECT_EQ(installed_version(dir_.path() / "no-commit"), std::nullopt);
  EXPECT_EQ(installed_version(dir_.path() / "missing"), std::nullopt);
}

TEST(InstallLayoutPaths, DevBuildsAndPathEquality) {
  EXPECT_TRUE(is_dev_build_path("/src/quillmere/Target/Release/quillmere.exe"));
  EXPECT_TRUE(is_dev_build_path("D:\\SRC\\TARGET\\RELEASE\\quillmere.exe"));
  EXPECT_FALSE(is_dev_build_path("/src/target/releases/quillmere.exe"));
  EXPECT_FALSE(is_dev_build_path(""));
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
#ifdef _WIN32
  EXPECT_TRUE(same_path("C:/a/B", "c:\\A\\b\\"));
#else
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
#endif
  EXPECT_FALSE(same_path("/a/b/c", "/a/b"));
}

TEST_F(InstallLayout, DisplayVersionFollowsThisBuild) {
  const fs::path machine_program = program_files_ / "Quillmere" / "quillmere.exe";
  const fs::path user_program = dir_.path() / "portable" / "quillmere.exe";
  using platform::RegExpandString;
  using platform::RegMultiString;
  using Value = std::optional<platform::RegValue>;
  struct Case {
    const char* name;
    fs::path program;
    Hive hive;
    Value before;  // none: no key at all
    Value after;
    const char* logged;  // the old text in the log line, nullptr: no line
  };
  const std::string nuls("0.3.10\0\0", 8);
  const Case cases[] = {
      {"older text", user_program, Hive::CurrentUser, std::string("0.3.9"), std::string("0.3.10"), "0.3.9"},
      {"machine-wide scope", machine_program, Hive::LocalMachine, std::string("0.2"), std::string("0.3.10"), "0.2"},
      {"current with NULs", user_program, Hive::CurrentUser, nuls, nuls, nullptr},
      {"expandable text", user_program, Hive::CurrentUser, RegExpandString{"0.1"}, std::string("0.3.10"), "0.1"},
      {"multi-text of the version", user_program, Hive::CurrentUser, RegMultiString{{"0.3.10"}},
       RegMultiString{{"0.3.10"}}, nullptr},
      {"a number", user_program, Hive::CurrentUser, std::uint32_t{3}, std::uint32_t{3}, nullptr},
      // 127 characters and the NUL fill the 256-byte buffer; one more does not fit.
      {"fills the buffer", user_program, Hive::CurrentUser, std::string(127, '9'), std::string("0.3.10"),
       "9999999999"},
      {"too long", user_program, Hive::CurrentUser, std::string(128, '9'), std::string(128, '9'), nullptr},
      {"development build", dir_.path() / "target" / "debug" / "quillmere.exe", Hive::CurrentUser,
       std::string("0.1"), std::string("0.1"), nullptr},
      {"no key", user_program, Hive::CurrentUser, std::nullopt, std::nullopt, nullptr},
  };
  const fs::path log = dir_.path() / "pd" / "Quillmere" / "quillmere.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) (void)Registry::delete_key(hive, kUninstallKey);
    fs::remove(log);
    if (c.before) {
      ASSERT_TRUE(Registry::set(c.hive, kUninstallKey, "DisplayVersion", *c.before).ok());
    }
    correct_uninstall_version(c.program);
    EXPECT_EQ(Registry::get(c.hive, kUninstallKey, "DisplayVersion").value(), c.after);
    const std::string text = platform::read_file(log).value_or("");
    if (c.logged) {
      EXPECT_THAT(text, ::testing::StartsWith("[update] 앱 목록(설정 → 앱)의 버전을 " + std::string(c.logged)));
      EXPECT_THAT(text, ::testing::EndsWith(" → 0.3.10 로 맞췄습니다\n"));
    } else {
      EXPECT_EQ(text, "");
    }
    EXPECT_FALSE(Registry::key_exists(c.hive == Hive::CurrentUser ? Hive::LocalMachine : Hive::CurrentUser,
                                      kUninstallKey)
                     .value());
  }
}

// Once per process, even when the first call found nothing to do.
TEST_F(InstallLayout, DisplayVersionIsSyncedOncePerProcess) {
  sync_uninstall_version();
  ASSERT_TRUE(Registry::set(Hive::CurrentUser, kUninstallKey, "DisplayVersion", std::string("0.1")).ok());
  sync_uninstall_version();
  EXPECT_EQ(Registry::get(Hive::CurrentUser, kUninstallKey, "DisplayVersion").value(),
            platform::RegValue(std::string("0.1")));
}

TEST(InstallLayoutText, ResultTextsAreQuotedWithEscapes) {
  EXPECT_EQ(quoted_escaped("시작 메뉴에 등록함"), "\"시작 메뉴에 등록함\"");
  EXPECT_EQ(quoted_escaped("a\"b\\c\nd\te\r"), "\"a\\\"b\\\\c\\nd\\te\\r\"");
  EXPECT_EQ(quoted_escaped(std::string("x\0y\x1b", 4)), "\"x\\0y\\u{1b}\"");
}

class BundleRegistration : public InstallLayout {
 protected:
  fs::path config_ = dir_.path() / "config";
  fs::path data_ = dir_.path() / "share";
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", config_.string()};
  ScopedEnv xdg_data_{"XDG_DATA_HOME", data_.string()};
  ScopedEnv no_registry_{"QUILLMERE_TEST_NO_REGISTRY", std::nullopt};
  std::vector<std::string> lines_;
  LogSink log_ = [this](const std::string& line) { lines_.push_back(line); };

  fs::path bundle(const char* name) {
    fs::path folder = dir_.path() / name;
    touch(folder / "quillmere.exe");
    return folder;
  }
  std::optional<platform::RegValue> run_value() {
    return Registry::get(Hive::CurrentUser, desktop::kRunKey, desktop::kRunValueName).value();
  }
  std::optional<platform::RegValue> scheme_command() {
    return Registry::get(Hive::CurrentUser, "Software\\Classes\\quillmere\\shell\\open\\command", "").value();
  }
};

TEST_F(BundleRegistration, FolderWithoutProgramChangesNothing) {
  const auto cell = bundle_dir();
  fs::create_directories(dir_.path() / "empty");
  fs::create_directories(dir_.path() / "folder-program" / "quillmere.exe");
  for (const char* name : {"empty", "folder-program"}) register_run_and_shortcuts(dir_.path() / name, log_);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(bundle_dir(), cell);
  EXPECT_FALSE(fs::exists(data_ / "applications"));
  EXPECT_FALSE(fs::exists(dir_.path() / "reg"));
}

#ifndef _WIN32  // the freedesktop entries: the Linux side (tests/desktop/win has the Windows shortcuts)
TEST_F(BundleRegistration, ShortcutsLinkAndExistingAutostartFollowTheLatestBundle) {
  const auto cell = bundle_dir();
  const fs::path first = bundle("first");
  const fs::path second = bundle("second");

  // No autostart value: none is made.
  register_run_and_shortcuts(first, log_);
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_FALSE(fs::exists(config_ / "autostart"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "[update] 이 사용자의 Quillmere를 " + first.string() +
                           " 의 묶음(Flutter 앱)으로 옮겼습니다 (시작 메뉴: Ok(\"시작 메뉴에 등록함\"), 링크: true)");

  // An autostart value of any kind is rewritten for the second bundle, with the desktop's entry.
  ASSERT_TRUE(Registry::set(Hive::CurrentUser, desktop::kRunKey, desktop::kRunValueName, std::uint32_t{0}).ok());
  register_run_and_shortcuts(second, log_);
  EXPECT_EQ(run_value(), platform::RegValue("\"" + (second / "quillmere.exe").string() + "\" --tray"));
  EXPECT_TRUE(fs::exists(config_ / "autostart" / "quillmere.desktop"));
  EXPECT_EQ(scheme_command(), platform::RegValue("\"" + (second / "quillmere.exe").string() + "\" \"%1\""));
  EXPECT_THAT(platform::read_file(data_ / "applications" / "Quillmere.desktop").value_or(""),
              ::testing::HasSubstr((second / "quillmere.exe").string()));
  // The first recorded folder stays, and the hand-over looks for the UI program there.
  EXPECT_EQ(bundle_dir(), cell ? cell : first);
  touch(first / "quillmere_ui.exe");
  touch(first / "quillmere-dist.json", "{}");
  touch(per_user_bundle_dir().value() / "quillmere_ui.exe");
  touch(per_user_bundle_dir().value() / "quillmere-dist.json", "{}");
  if (!cell) {
    EXPECT_EQ(find_ui_executable(), first / "quillmere_ui.exe");
  }
}
#endif

TEST_F(BundleRegistration, TestSwitchSkipsTheRegistry) {
  ScopedEnv skip("QUILLMERE_TEST_NO_REGISTRY", std::string());
  ASSERT_TRUE(Registry::set(Hive::CurrentUser, desktop::kRunKey, desktop::kRunValueName, std::string("old")).ok());
  // No data folder: the shortcuts fail, and the line says so.
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  register_run_and_shortcuts(bundle("only"), log_);
  EXPECT_EQ(run_value(), platform::RegValue(std::string("old")));
  EXPECT_EQ(scheme_command(), std::nullopt);
  ASSERT_EQ(lines_.size(), 1u);
#ifdef _WIN32  // the system's own Start-menu folder stands in for APPDATA
  EXPECT_THAT(lines_[0], ::testing::EndsWith(", 링크: true)"));
#else
  EXPECT_THAT(lines_[0], ::testing::EndsWith("(시작 메뉴: Err(\"APPDATA가 없습니다\"), 링크: true)"));
#endif
}

}  // namespace
}  // namespace update
