// Real WebDAV clients (curl, cadaver, rclone, litmus) on a host's shared folder, through the
// development bridge: the road the account's other computers take, end to end.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "core/sha256.h"
#include "host/drive_bridge.h"
#include "host/drive_host.h"
#include "platform/file_util.h"
#include "platform/process.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using host_test::Bridge;
using host_test::DriveHost;
using host_test::eventually;

// A host sharing Docs, and the bridge in front of it.
struct ClientSetup {
  DriveHost drive;
  fs::path key_file = drive.host.key_file("owner-key");
  Bridge bridge{drive.host.port, key_file};
  fs::path work = drive.tree.root() / "client";

  ClientSetup() { fs::create_directories(work); }
  fs::path docs() const { return drive.tree.root() / "docs"; }
};

// Runs a shell command line to its end; standard output and standard error together.
platform::CapturedRun shell(const std::string& command) {
  auto run = platform::run_capture("/bin/sh", {"-c", command + " 2>&1"});
  EXPECT_TRUE(run.ok());
  return run.value_or({});
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(DriveClientsTest, Curl) {
  ClientSetup setup;
  ASSERT_FALSE(setup.bridge.url().empty());
  const std::string url = setup.bridge.url();
  auto status = [&](const std::string& options) {
    return shell("curl -s -o /dev/null -w '%{http_code}' " + options).output;
  };
  const auto options = shell("curl -s -i -X OPTIONS " + url + "/");
  EXPECT_THAT(options.output, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(options.output, HasSubstr("DAV: 1, 2"));
  const auto listing = shell("curl -s -X PROPFIND -H 'Depth: 1' " + url + "/Docs/");
  EXPECT_THAT(listing.output, HasSubstr("<D:href>/Docs/a.txt</D:href>"));
  EXPECT_THAT(listing.output, HasSubstr("<D:href>/Docs/sub/</D:href>"));

  ASSERT_TRUE(platform::write_file_atomic(setup.work / "up.txt", "0123456789").ok());
  EXPECT_EQ(status("-T " + quoted(setup.work / "up.txt") + " " + url + "/Docs/up.txt"), "201");
  EXPECT_EQ(status("-T " + quoted(setup.work / "up.txt") + " " + url + "/Docs/up.txt"), "204");
  EXPECT_EQ(drive_test::ShareTree::read(setup.docs() / "up.txt"), "0123456789");
  const auto ranged = shell("curl -s -i -r 2-4 " + url + "/Docs/up.txt");
  EXPECT_THAT(ranged.output, HasSubstr("HTTP/1.1 206 Partial Content"));
  EXPECT_THAT(ranged.output, HasSubstr("Content-Range: bytes 2-4/10"));
  EXPECT_TRUE(ranged.output.ends_with("\r\n\r\n234"));
  EXPECT_EQ(status("-r 10- " + url + "/Docs/up.txt"), "416");
}

TEST(DriveClientsTest, CadaverScript) {
  ClientSetup setup;
  ASSERT_FALSE(setup.bridge.url().empty());
  ASSERT_TRUE(platform::write_file_atomic(setup.work / "one.txt", "one\n").ok());
  const std::string script =
      "mkcol dir\nput one.txt dir/one.txt\nget dir/one.txt back.txt\nmove dir/one.txt dir/two.txt\n"
      "copy dir/two.txt dir/three.txt\nlock dir/three.txt\nunlock dir/three.txt\nrm dir/two.txt\nquit\n";
  ASSERT_TRUE(platform::write_file_atomic(setup.work / "script", script).ok());
  const auto run = shell("cd " + quoted(setup.work) + " && cadaver " + setup.bridge.url() + "/Docs/ < script");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Every step but quit reports success.
  std::size_t succeeded = 0;
  for (auto at = run.output.find("succeeded."); at != std::string::npos; at = run.output.find("succeeded.", at + 1))
    ++succeeded;
  EXPECT_EQ(succeeded, 8u) << run.output;
  EXPECT_EQ(drive_test::ShareTree::read(setup.work / "back.txt"), "one\n");
  EXPECT_FALSE(fs::exists(setup.docs() / "dir" / "one.txt"));
  EXPECT_FALSE(fs::exists(setup.docs() / "dir" / "two.txt"));
  EXPECT_EQ(drive_test::ShareTree::read(setup.docs() / "dir" / "three.txt"), "one\n");
}

TEST(DriveClientsTest, RcloneCopiesATreeUpAndBack) {
  ClientSetup setup;
  ASSERT_FALSE(setup.bridge.url().empty());
  const fs::path up = setup.work / "up";
  const fs::path down = setup.work / "down";
  fs::create_directories(up / "a" / "b");
  // Folders that hold only folders: rclone makes a missing parent only when told 409.
  fs::create_directories(up / "only" / "sub" / "folders");
  fs::create_directories(down);
  ASSERT_TRUE(platform::write_file_atomic(up / "only" / "sub" / "folders" / "deep.txt", "deep").ok());
  ASSERT_TRUE(platform::write_file_atomic(up / "a" / "1.txt", "one").ok());
  ASSERT_TRUE(platform::write_file_atomic(up / "a" / "b" / "2.txt", "two").ok());
  ASSERT_TRUE(platform::write_file_atomic(up / "empty", "").ok());
  ASSERT_TRUE(platform::write_file_atomic(up / "name with spaces & ü.bin", std::string(3 << 20, 'q')).ok());
  // Names Linux holds, though Windows does not.
  ASSERT_TRUE(platform::write_file_atomic(up / "a" / "a:b.txt", "colon").ok());
  ASSERT_TRUE(platform::write_file_atomic(up / "a" / "back\\slash.txt", "backslash").ok());
  // A webdav remote named "dav" from the environment; no configuration file is read or written.
  const std::string env = "RCLONE_CONFIG=" + quoted(setup.work / "rclone.conf") +
                          " RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_VENDOR=other RCLONE_CONFIG_DAV_URL=" +
                          setup.bridge.url() + "/ ";
  const auto upload = shell(env + "rclone copy --transfers 1 " + quoted(up) + " dav:Docs/tree");
  EXPECT_EQ(upload.exit_code, 0) << upload.output;
  const auto download = shell(env + "rclone copy dav:Docs/tree " + quoted(down));
  EXPECT_EQ(download.exit_code, 0) << download.output;
  const auto check = shell(env + "rclone check " + quoted(up) + " " + quoted(down));
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_THAT(check.output, HasSubstr("0 differences found"));
  EXPECT_THAT(check.output, HasSubstr("7 matching files"));
  EXPECT_EQ(drive_test::ShareTree::read(setup.docs() / "tree" / "a" / "a:b.txt"), "colon");
  EXPECT_EQ(drive_test::ShareTree::read(down / "a" / "back\\slash.txt"), "backslash");
  EXPECT_EQ(drive_test::ShareTree::read(setup.docs() / "tree" / "a" / "b" / "2.txt"), "two");

  // A sync replaces and removes; a link inside the share lists with its target's size, as a GET
  // of it sends.
  ASSERT_TRUE(platform::write_file_atomic(up / "a" / "1.txt", "one, longer now").ok());
  fs::remove(up / "empty");
  const auto sync = shell(env + "rclone sync " + quoted(up) + " dav:Docs/tree");
  EXPECT_EQ(sync.exit_code, 0) << sync.output;
  const auto remote = shell(env + "rclone check " + quoted(up) + " dav:Docs/tree");
  EXPECT_THAT(remote.output, HasSubstr("0 differences found")) << remote.output;
  fs::create_symlink("1.txt", setup.docs() / "tree" / "a" / "alias");
  const auto linked = shell(env + "rclone copy dav:Docs/tree/a " + quoted(setup.work / "linked"));
  EXPECT_EQ(linked.exit_code, 0) << linked.output;
  EXPECT_EQ(drive_test::ShareTree::read(setup.work / "linked" / "alias"), "one, longer now");
}

TEST(DriveClientsTest, Litmus) {
  ClientSetup setup;
  ASSERT_FALSE(setup.bridge.url().empty());
  const auto run = shell("cd " + quoted(setup.work) + " && TESTS='basic copymove http' litmus -k " +
                         setup.bridge.url() + "/Docs/");
  // Each test's line ends in "pass", "pass (with N warning...)", "FAIL (...)" or "SKIPPED".
  std::set<std::string> failed;
  std::set<std::string> warned;
  const std::regex result(R"(\s*\d+\.\s+(\w+)\.+\s+(FAIL|SKIPPED|pass \(with))");
  for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), result); it != std::sregex_iterator(); ++it)
    ((*it)[2] == "pass (with" ? warned : failed).insert((*it)[1]);
  EXPECT_EQ(failed, (std::set<std::string>{})) << run.output;
  EXPECT_EQ(warned, (std::set<std::string>{})) << run.output;
  EXPECT_THAT(run.output, HasSubstr("summary for `basic': of 16 tests run: 16 passed"));
  EXPECT_THAT(run.output, HasSubstr("summary for `copymove': of 13 tests run: 13 passed"));
  EXPECT_THAT(run.output, HasSubstr("summary for `http': of 4 tests run: 4 passed"));
}

TEST(DriveClientsTest, CutUploadLeavesTheOldFile) {
  ClientSetup setup;
  ASSERT_FALSE(setup.bridge.url().empty());
  constexpr std::size_t kSize = 100 * 1000 * 1000;
  std::string old_bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) old_bytes[i] = static_cast<char>(i * 7 + i / 4099);
  ASSERT_TRUE(platform::write_file_atomic(setup.docs() / "big.bin", old_bytes).ok());
  setup.drive.user.give(setup.docs(), setup.drive.tree.root());  // the serving user may write it
  ASSERT_TRUE(platform::write_file_atomic(setup.work / "new.bin", std::string(kSize, 'n')).ok());
  old_bytes.clear();
  const std::string old_hash = core::sha256_file_hex(setup.docs() / "big.bin").value_or("");

  // Slowed down, so that half of it is on its way for long enough to be cut there.
  const auto curl_program = platform::find_in_path("curl");
  ASSERT_TRUE(curl_program);
  auto curl = platform::spawn_process(*curl_program, {"-s", "-o", "/dev/null", "--limit-rate", "20M", "-T",
                                                      (setup.work / "new.bin").string(),
                                                      setup.bridge.url() + "/Docs/big.bin"});
  ASSERT_TRUE(curl.ok());
  // The new content is written beside the file, under a temporary name, until all of it is there.
  // (A file removed between the listing and its size counts as gone.)
  auto temporary_size = [&]() -> std::optional<std::uintmax_t> {
    for (const auto& entry : fs::directory_iterator(setup.docs())) {
      if (!platform::is_replacement_temp_name(entry.path().filename().string())) continue;
      std::error_code gone;
      if (const auto size = entry.file_size(gone); !gone) return size;
    }
    return std::nullopt;
  };
  const bool halfway = eventually([&] { return temporary_size().value_or(0) > kSize / 2; }, std::chrono::seconds(120));
  ::kill(*curl, SIGKILL);
  (void)platform::wait_process(*curl);
  ASSERT_TRUE(halfway);
  EXPECT_TRUE(eventually([&] { return !temporary_size(); }, std::chrono::seconds(60)));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(setup.docs())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("a.txt", "old.txt", "sub", "inside", "outside", "secret", "big.bin"));
  EXPECT_EQ(fs::file_size(setup.docs() / "big.bin"), kSize);
  EXPECT_EQ(core::sha256_file_hex(setup.docs() / "big.bin").value_or("?"), old_hash);
  EXPECT_TRUE(eventually([&] { return setup.drive.log().find("[drive] PUT 실패 (502): body cut off") != std::string::npos; }));
}

}  // namespace
}  // namespace host
