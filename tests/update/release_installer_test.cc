#include "update/release_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/sha256.h"
#include "fakes/release/faulty_file_system.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/local_files.h"
#include "platform/process.h"
#include "release_store_fixture.h"
#include "support/std_regex.h"
#include "support/temp_env.h"
#include "update/installed_state.h"
#include "update/release_paths.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using Op = fakes::FaultyFileSystem::Op;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::MatchesStdRegex;

// Program-like bytes: not all alike, so that chunks differ and compress only partly.
std::string program_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (i % 3 == 0) ? static_cast<char>(x >> 24) : static_cast<char>("MZ\x90\0"[i % 4]);
  }
  return s;
}

class Installer : public update_test::ReleaseStore {
 protected:
  std::vector<std::string> lines;
  fakes::FaultyFileSystem faults;
  InstallOptions options;

  Installer() { options.files = &faults; }

  std::map<std::string, std::string> release1() {
    return {{"quillmere.exe", program_bytes(2'500'000, 1)}, {"bin/Lib.DLL", program_bytes(70'000, 2)},
            {"readme.txt", "hello"}};
  }

  std::string run() {
    lines.clear();
    auto r = install_from_channel(target, [&](const std::string& line) { lines.push_back(line); }, options);
    if (!r) return "error " + std::to_string(r.error().code) + " " + r.error().message;
    if (auto* i = std::get_if<Installed>(&*r)) return "installed " + i->version;
    if (std::holds_alternative<AlreadyCurrent>(*r)) return "current";
    return "unreachable " + std::get<Unreachable>(*r).notes;
  }

  void expect_files(const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
      SCOPED_TRACE(path);
      EXPECT_EQ(read(target / path), content);
    }
  }
  // Names in the target folder (recursively) that end in ".new".
  std::vector<std::string> staged_left() {
    std::vector<std::string> out;
    if (!fs::exists(target)) return out;
    for (const auto& e : fs::recursive_directory_iterator(target))
      if (e.path().string().ends_with(".new")) out.push_back(e.path().string());
    return out;
  }
  unsigned mode(const std::string& path) {
    auto status = platform::file_status(target / path, true);
    return status ? status->permissions & 0777 : 0;
  }
};

TEST_F(Installer, InstallsThenIsCurrent) {
  const auto files = release1();
  auto p = publish(files, 5);
  EXPECT_EQ(run(), "installed 1.2.3");
  expect_files(files);
#ifndef _WIN32  // Windows keeps no mode bits
  EXPECT_EQ(mode("quillmere.exe"), 0755u);
  EXPECT_EQ(mode("bin/Lib.DLL"), 0644u);
#endif
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesStdRegex("\\[update\\] 1\\.2\\.3 설치: 바뀐 파일 3개 · 조각 캐시 0 · 이전 파일 0 · 내려받음 5 \\([0-9]+ 바이트\\)"));
  auto state = read_installed_state(target);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->seq, 5u);
  EXPECT_EQ(state->package_sha256, p.channel.package_sha256);
  EXPECT_EQ(state->manifest, p.manifest);
  EXPECT_TRUE(state->old_files.empty());
  EXPECT_TRUE(staged_left().empty());
  EXPECT_TRUE(fs::exists(target / kDistLockFile));

  // Again: only the channel is asked for, and the state stays as it is.
  const std::string before = read(target / kInstalledStateFile);
  const std::size_t requests = dist_requests();
  EXPECT_EQ(run(), "current");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(dist_requests(), requests + 1);
  EXPECT_EQ(read(target / kInstalledStateFile), before);
}

TEST_F(Installer, NextReleaseTakesOnlyNewChunks) {
  auto files = release1();
  publish(files, 5);
  ASSERT_EQ(run(), "installed 1.2.3");
  fs::remove_all(cache_dir());  // the unchanged chunks must come from the installed files
  // Only the last of the program file's three chunks changes.
  files["quillmere.exe"].replace(2'400'000, 5, "PATCH");
  publish(files, 6, "1.2.4");
  EXPECT_EQ(run(), "installed 1.2.4");
  expect_files(files);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("1.2.4 설치: 바뀐 파일 1개 · 조각 캐시 0 · 이전 파일 2 · 내려받음 1 ("));
  auto state = read_installed_state(target);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->old_files.size(), 1u);
  const fs::path retired = state->old_files[0];
  EXPECT_TRUE(retired.is_absolute());
  EXPECT_EQ(retired.parent_path(), fs::absolute(target));
  EXPECT_THAT(retired.filename().string(), MatchesStdRegex("quillmere\\.exe\\.old-[0-9]+"));
  EXPECT_EQ(read(retired), release1()["quillmere.exe"]);

  // Once the retired copy is gone, the state forgets it.
  prune_old_files(target);
  EXPECT_FALSE(fs::exists(retired));
  EXPECT_TRUE(read_installed_state(target)->old_files.empty());
}

TEST_F(Installer, RefusalsLeaveTheFolderAlone) {
  const auto files = release1();
  auto p = publish(files, 6);
  ASSERT_EQ(run(), "installed 1.2.3");
  const std::string state_before = read(target / kInstalledStateFile);

  // Writes a hand-made release: `edit` changes the manifest (files first: the package hash is
  // taken from them) and may then change the channel.
  auto republished = [&](auto edit, std::uint64_t seq = 7) {
    Manifest m = p.manifest;
    Channel c = p.channel;
    c.seq = seq;
    c.manifest_path = "manifests/hand-" + std::to_string(seq) + ".json";
    m.files[2] = {"readme.txt", 5, core::sha256_hex("hellp"), p.manifest.files[2].chunks};  // another package
    m.package_sha256 = c.package_sha256 = package_sha256(m.files);
    edit(m, c);
    ASSERT_TRUE(fakes::write_manifest_file(store, c, fakes::manifest_text(m)));
    ASSERT_TRUE(fakes::write_signed_channel(store, c, fakes::test_release_key()));
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string result;
  };
  const Case cases[] = {
      {"unsafe path",
       [&] { republished([](Manifest& m, Channel& c) {
         m.files.push_back({"../x", 1, core::sha256_hex("x"), {}});
         m.package_sha256 = c.package_sha256 = package_sha256(m.files);
       }); },
       "error -100 설치 폴더 밖을 가리키는 경로: ../x"},
      {"path holding NUL",
       [&] { republished([](Manifest& m, Channel& c) {
         m.files.push_back({std::string("a\0/../../x", 10), 0, "", {}});
         m.package_sha256 = c.package_sha256 = package_sha256(m.files);
       }); },
       "error -100 설치 폴더 밖을 가리키는 경로: " + std::string("a\0/../../x", 10)},
      {"sizes that do not add up",
       [&] { republished([](Manifest& m, Channel& c) {
         m.files[0].size = UINT64_MAX;
         m.package_sha256 = c.package_sha256 = package_sha256(m.files);
       }); },
       "error -1204 bin/Lib.DLL 을(를) 맞추지 못했습니다"},
      {"another version", [&] { republished([](Manifest& m, Channel&) { m.version = "9"; }); },
       "error -1204 manifest 가 서명된 배포 목록과 다릅니다"},
      {"package field differs", [&] { republished([](Manifest& m, Channel&) { m.package_sha256 = "x"; }); },
       "error -1204 manifest 가 서명된 배포 목록과 다릅니다"},
      {"files differ from the package hash",
       [&] { republished([](Manifest& m, Channel&) { m.files[1].size += 1; }); },
       "error -1204 manifest 가 서명된 배포 목록과 다릅니다"},
      {"assembled file of another hash", [&] { republished([](Manifest&, Channel&) {}); },
       "error -1204 readme.txt 을(를) 맞추지 못했습니다"},
      {"chunk with other bytes",
       [&] { republished([&](Manifest& m, Channel& c) {
         // The blob of "hello" stored under the name of "hellp".
         m.files[2].chunks[0].sha256 = core::sha256_hex("hellp");
         fs::create_directories((store / chunk_path(core::sha256_hex("hellp"))).parent_path());
         fs::copy_file(store / chunk_path(p.manifest.files[2].chunks[0].sha256), store / chunk_path(core::sha256_hex("hellp")),
                       fs::copy_options::overwrite_existing);
         m.package_sha256 = c.package_sha256 = package_sha256(m.files);
       }); },
       "error -1204 조각 " + core::sha256_hex("hellp") + " 의 내용이 맞지 않습니다"},
      {"lower seq", [&] { republished([](Manifest&, Channel&) {}, 4); }, "current"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::size_t requests = dist_requests();
    EXPECT_EQ(run(), c.result);
    expect_files(files);
    EXPECT_TRUE(staged_left().empty());
    EXPECT_EQ(read(target / kInstalledStateFile), state_before);
    if (c.result == "current") {
      EXPECT_EQ(dist_requests(), requests + 1);  // no manifest
      EXPECT_THAT(lines, ElementsAre("[update] 배포 목록 순번 4 이(가) 설치된 6 보다 낮아 받지 않습니다 (되돌리기 거부)"));
    }
  }

  // Unreadable manifest: -8000 with the reader's text.
  Channel c = p.channel;
  c.seq = 8;
  c.manifest_path = "manifests/broken.json";
  c.package_sha256 = "x";
  ASSERT_TRUE(fakes::write_manifest_file(store, c, "{\"format\":1"));
  ASSERT_TRUE(fakes::write_signed_channel(store, c, fakes::test_release_key()));
  EXPECT_THAT(run(), MatchesStdRegex("error -8000 EOF while parsing .*"));

  // The same seq with another package is installed: only a lower seq is refused.
  auto changed = files;
  changed["readme.txt"] = "hello again";
  publish(changed, 6, "1.2.3b");
  EXPECT_EQ(run(), "installed 1.2.3b");
  expect_files(changed);
}

TEST_F(Installer, MatchingFilesNeedNoWork) {
  const auto files = release1();
  publish(files, 5);
  // No state, but every file is already there.
  for (const auto& [path, content] : files) {
    fs::create_directories((target / path).parent_path());
    std::ofstream(target / path, std::ios::binary) << content;
  }
  EXPECT_EQ(run(), "current");
  EXPECT_THAT(lines, ElementsAre(HasSubstr("바뀐 파일 0개 · 조각 캐시 0 · 이전 파일 0 · 내려받음 0 (0 바이트)")));
  EXPECT_TRUE(read_installed_state(target));

  // A matching staged copy of an interrupted install is swapped in without fetching.
  auto next = files;
  next["readme.txt"] = "new readme";
  publish(next, 6);
  std::ofstream(target / "readme.txt.new", std::ios::binary) << "new readme";
  std::ofstream(target / "bin/Lib.DLL.new", std::ios::binary) << "stale";
  const std::size_t requests = dist_requests();
  EXPECT_EQ(run(), "installed 1.2.3");
  EXPECT_EQ(dist_requests(), requests + 2);  // the channel and the manifest
  expect_files(next);
  // A stale copy beside a file that needs no work is left alone.
  EXPECT_EQ(staged_left(), std::vector<std::string>{(target / "bin" / "Lib.DLL.new").string()});
}

TEST_F(Installer, FailedSwapIsUndone) {
  auto old_files = release1();
  old_files.erase("readme.txt");  // a new file in the next release, with no earlier copy
  publish(old_files, 5);
  ASSERT_EQ(run(), "installed 1.2.3");
  const std::string state_before = read(target / kInstalledStateFile);
  std::map<std::string, std::string> next = {{"bin/Lib.DLL", "lib 2"}, {"quillmere.exe", "exe 2"}, {"readme.txt", "r"}};
  publish(next, 6);

  // The third swap fails; the two before it are put back.
  faults.fail(Op::Rename, "readme.txt", EBUSY);
  EXPECT_EQ(run(), "error -1202 " + (target / "readme.txt").string() + ": " + std::strerror(EBUSY) +
                       " (이전 파일로 되돌렸습니다)");
  expect_files(old_files);
  EXPECT_FALSE(fs::exists(target / "readme.txt"));
  EXPECT_TRUE(staged_left().empty());
  EXPECT_EQ(read(target / kInstalledStateFile), state_before);
  for (const auto& e : fs::recursive_directory_iterator(target))
    EXPECT_THAT(e.path().string(), ::testing::Not(HasSubstr(".old-")));

  // An undo step that fails is named instead of claiming the old files are back. The first
  // renames naming quillmere.exe are its swap (one after a link; two on Windows, which renames
  // the old file aside first), the next one its undo.
#ifdef _WIN32
  constexpr int kSwapRenames = 2;
#else
  constexpr int kSwapRenames = 1;
#endif
  faults.fail(Op::Rename, "readme.txt", EBUSY);
  faults.fail(Op::Rename, "quillmere.exe", EIO, 1, /*skip=*/kSwapRenames);
  // (Each text copied at once: the C library may keep them in one buffer.)
  const std::string busy = std::strerror(EBUSY), io = std::strerror(EIO);
  EXPECT_EQ(run(), "error -1202 " + (target / "readme.txt").string() + ": " + busy + " (" +
                       (target / "quillmere.exe").string() + " 을(를) 되돌리지 못했습니다: " + io + ")");
  EXPECT_EQ(read(target / "bin/Lib.DLL"), old_files["bin/Lib.DLL"]);
  EXPECT_EQ(read(target / "quillmere.exe"), "exe 2");  // whole, though not the old one
  EXPECT_TRUE(staged_left().empty());

  // Where no hard links can be made, two renames swap the file.
  fakes::FaultyFileSystem no_links;
  no_links.fail(Op::Link, "quillmere.exe", EPERM, -1);
  no_links.fail(Op::Link, "Lib.DLL", EPERM, -1);
  options.files = &no_links;
  EXPECT_EQ(run(), "installed 1.2.3");
  expect_files(next);
}

TEST_F(Installer, StateAndStagedWriteFailures) {
  const auto files = release1();
  publish(files, 5);
  // A staged file that cannot be written: its partial copy goes too.
  faults.fail(Op::Write, "Lib.DLL.new", ENOSPC);
  EXPECT_EQ(run(), "error -1202 " + (target / "bin/Lib.DLL.new").string() + ": " + std::strerror(ENOSPC));
  EXPECT_TRUE(staged_left().empty());
  EXPECT_FALSE(fs::exists(target / "quillmere.exe"));

  ASSERT_EQ(run(), "installed 1.2.3");
  const std::string state_before = read(target / kInstalledStateFile);
  auto next = files;
  next["readme.txt"] = "v2";
  publish(next, 6);
  // The state cannot be replaced: the state that lists the copies the swaps will retire comes
  // before the first swap, so nothing is swapped, no staged file stays, and the old state stays
  // whole because the new one is written beside it and renamed over it.
  faults.fail(Op::Rename, kInstalledStateFile.data(), ENOSPC);
  std::string r = run();
  EXPECT_THAT(r, HasSubstr("error -1202 " + (target / kInstalledStateFile).string() + ": " + std::strerror(ENOSPC)));
  expect_files(files);
  EXPECT_TRUE(staged_left().empty());
  EXPECT_EQ(read(target / kInstalledStateFile), state_before);
}

TEST_F(Installer, LockWaitsOnlyForAHeldLock) {
  publish(release1(), 5);
  fs::create_directories(target);
  // Another installer (here: another open of the lock file in this process) holds the lock.
  auto other = platform::open_file(target / kDistLockFile, O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(platform::try_lock_file(other->get()).value_or(false), true);
  core::FakeClock clock;
  options.clock = &clock;
  EXPECT_EQ(run(), std::string("error -1202 다른 업데이트가 진행 중입니다 (") + std::strerror(EWOULDBLOCK) + ")");
  EXPECT_GE(clock.slept(), std::chrono::milliseconds(600'000));
  EXPECT_LE(clock.slept(), std::chrono::milliseconds(601'000));
  EXPECT_FALSE(fs::exists(target / "quillmere.exe"));
  other->reset();
  EXPECT_EQ(run(), "installed 1.2.3");

  // A lock file that cannot be opened fails at once.
  std::ofstream(dir.path() / "plain-file") << "x";
  target = dir.path() / "plain-file" / "sub";
  const auto slept = clock.slept();
#ifdef _WIN32
  EXPECT_THAT(run(), testing::StartsWith("error -1202 " + (target / kDistLockFile).string() + ": "));
#else
  EXPECT_EQ(run(), "error -1202 " + (target / kDistLockFile).string() + ": " + std::strerror(ENOTDIR));
#endif
  EXPECT_EQ(clock.slept(), slept);
}

TEST_F(Installer, PruneOldFiles) {
  fs::create_directories(target / "sub");
  for (const char* f : {"a.old-1", "sub/b.old-1", "busy.old-1"}) std::ofstream(target / f) << "x";
  std::ofstream(dir.path() / "outside.old-1") << "x";
  InstalledState s;
  s.seq = 3;
  const fs::path abs = fs::absolute(target);
  s.old_files = {(abs / "a.old-1").string(), (abs / "sub/b.old-1").string(), (abs / "gone.old-1").string(),
                 (abs / "busy.old-1").string(), (dir.path() / "outside.old-1").string(),
                 (abs / "../outside.old-1").string(), "relative.old-1"};
  std::ofstream(target / kInstalledStateFile) << installed_state_json(s);
  faults.fail(Op::Remove, "busy.old-1", EBUSY);
  {
    // While an install holds the folder's lock, a start's prune leaves files and state to it: the
    // install writes its own state, which a prune would overwrite with an older one.
    const std::string state_before = platform::read_file(target / kInstalledStateFile).value();
    auto install = platform::open_file(target / kDistLockFile, O_RDWR | O_CREAT, 0644);
    ASSERT_TRUE(install.ok());
    ASSERT_EQ(platform::try_lock_file(install->get()).value_or(false), true);
    prune_old_files(target, faults);
    EXPECT_TRUE(fs::exists(target / "a.old-1"));
    EXPECT_EQ(platform::read_file(target / kInstalledStateFile).value(), state_before);
    install->reset();
  }
  prune_old_files(target, faults);
  EXPECT_FALSE(fs::exists(target / "a.old-1"));
  EXPECT_FALSE(fs::exists(target / "sub/b.old-1"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside.old-1"));
  auto after = read_installed_state(target);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->old_files, (std::vector<std::string>{(abs / "busy.old-1").string()}));
  prune_old_files(target, faults);
  EXPECT_TRUE(read_installed_state(target)->old_files.empty());
  // Nothing to prune: the file is not rewritten.
  const auto written = fs::last_write_time(target / kInstalledStateFile);
  prune_old_files(target);
  EXPECT_EQ(fs::last_write_time(target / kInstalledStateFile), written);
}

}  // namespace
#ifdef _WIN32
// Windows lets a running program be renamed, but neither replaced nor unlinked: the swap renames it
// aside and moves the new file into its place, and no stray name is left behind.
TEST(SwapInFile, ReplacesARunningProgram) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "prog.exe", staged = dir.path() / "prog.exe.new";
  const fs::path retired = dir.path() / "prog.exe.old";
  fs::copy_file(QM_SLEEPER, target);
  ASSERT_TRUE(platform::write_file_atomic(staged, "the new program", 0755).ok());
  auto pid = platform::spawn_process(target, {}, {});
  ASSERT_TRUE(pid.ok());
  const auto swapped = update::swap_in_file(update::real_file_system(), target, staged, retired);
  EXPECT_TRUE(swapped.ok()) << (swapped.ok() ? "" : swapped.error().message);
  EXPECT_TRUE(platform::read_file(target).value_or("") == "the new program") << "the target is still the old program";
  EXPECT_FALSE(fs::exists(staged));
  platform::kill_child(*pid);
  (void)platform::wait_process(*pid);
  EXPECT_TRUE(fs::remove(retired));  // the old program, deletable once it ended
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, testing::ElementsAre("prog.exe"));
}
#endif

}  // namespace update
