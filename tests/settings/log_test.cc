#include "settings/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>
#include <sstream>

#include "platform/file_util.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

TEST(Log, AppendsLinesToTheStateFolder) {
  test_support::TempDir dir;
  test_support::ScopedEnv pd("ProgramData", dir.path().string());
  EXPECT_EQ(settings::service_state_dir(), dir.path() / "Quillmere");
  settings::service_log("[app] one");
  settings::service_log("[app] two\nlines");
  EXPECT_EQ(platform::read_file(dir.path() / "Quillmere" / "quillmere.log").value(), "[app] one\n[app] two\nlines\n");
}

// No flood of lines fills the disk: past its limit the log moves aside, and only the latest move is
// kept.
TEST(Log, FullLogMovesAsideAndBeginsAnew) {
  test_support::TempDir dir;
  test_support::ScopedEnv pd("ProgramData", dir.path().string());
  const fs::path log = dir.path() / "Quillmere" / "quillmere.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << std::string(4 * 1024 * 1024, 'x');
  settings::service_log("[app] after the limit");
  EXPECT_EQ(platform::read_file(log).value(), "[app] after the limit\n");
  EXPECT_EQ(fs::file_size(log.string() + ".old"), 4u * 1024 * 1024);
  std::ofstream(log, std::ios::app) << std::string(4 * 1024 * 1024, 'y');
  settings::service_log("[app] again");
  EXPECT_EQ(platform::read_file(log).value(), "[app] again\n");
  EXPECT_EQ(platform::read_file(log.string() + ".old").value().substr(0, 22), "[app] after the limit\n");
}

// A flood of one line writes it at most once a second; every repeat is counted in what is written.
TEST(Log, RepeatedLineIsWrittenOnceASecondWithACount) {
  std::vector<std::string> written_lines;
  std::mutex mu;
  settings::RepeatedLineLimit limit([&](std::string_view line) {
    std::lock_guard lock(mu);
    written_lines.emplace_back(line);
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) limit.write("[pipe] flood");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  limit.write("[pipe] other");
  std::size_t written = 0, counted = 0;
  for (const auto& line : written_lines) {
    const auto count_in = [&](const std::string& before, const std::string& after) -> std::size_t {
      const auto at = line.find(before);
      if (at == std::string::npos) return 0;
      return std::stoul(line.substr(at + before.size(), line.find(after, at) - at - before.size()));
    };
    if (line.starts_with("[pipe] flood")) {
      ++written;
      counted += count_in(" (1초 안에 같은 줄 ", "번 더)");
    }
    if (line.starts_with("[log] 위 줄이 ")) counted += count_in("[log] 위 줄이 ", "번 더 나왔습니다");
  }
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, 2u + static_cast<std::size_t>(seconds.count()));
  EXPECT_EQ(written + counted, 500u);
  EXPECT_EQ(written_lines.back(), "[pipe] other");
}

TEST(BuildLabel, VersionPlusHashPrefix) {
  const std::string& label = settings::build_label();
  ASSERT_EQ(label.size(), std::string("0.3.10+").size() + 8);
  EXPECT_EQ(label.substr(0, 7), "0.3.10+");
  EXPECT_EQ(label.substr(7), settings::exe_sha256().substr(0, 8));
}

}  // namespace
