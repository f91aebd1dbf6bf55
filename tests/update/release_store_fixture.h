// A release store for in-process tests: published into a temporary folder and served by the
// stand-in server at /dist/, which QUILLMERE_DIST_BASE points at. The data folders of the program
// (LOCALAPPDATA for the chunk cache, ProgramData and APPDATA for settings and log) lie in the same
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fakes/devserver/dev_server.h"
#include "fakes/release/publish.h"
#include "platform/file_util.h"
#include "support/temp_env.h"

namespace update_test {

namespace fs = std::filesystem;

class ReleaseStore : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path store = dir.path() / "store";
  fs::path target = dir.path() / "target";
  fakes::DevServer server{{0, "", nullptr}};
  test_support::ScopedEnv base{"QUILLMERE_DIST_BASE", server.url() + "/dist/"};
  test_support::ScopedEnv dist_server{"QUILLMERE_DIST_SERVER", std::nullopt};
  test_support::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  test_support::ScopedEnv program_data{"ProgramData", (dir.path() / "pd").string()};
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "ad").string()};
  test_support::ScopedEnv kill_at{"QUILLMERE_TEST_KILL_AT", std::nullopt};

  ReleaseStore() { server.set_dist_store(store); }

  fs::path cache_dir() const { return dir.path() / "local" / "Quillmere" / "dist-cache"; }

  // Publishes the files (path -> content) as one release.
  fakes::Published publish(const std::map<std::string, std::string>& files, std::uint64_t seq,
                           const std::string& version = "1.2.3", fakes::PublishOptions options = {}) {
    fs::path src = dir.path() / ("src-" + std::to_string(seq) + "-" + std::to_string(++published_));
    for (const auto& [path, content] : files) {
      fs::create_directories((src / path).parent_path());
      std::ofstream(src / path, std::ios::binary) << content;
    }
    options.src = src;
    options.out = store;
    options.seq = seq;
    options.version = version;
    auto p = fakes::publish(options);
    EXPECT_TRUE(p.ok()) << (p ? "" : p.error().message);
    return p ? *p : fakes::Published{};
  }

  std::string read(const fs::path& p) const { return platform::read_file(p).value_or("<missing>"); }

  // Requests the server saw for store paths, as "/dist/..." targets.
  std::size_t dist_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path().starts_with("/dist/")) ++n;
    return n;
  }

 private:
  int published_ = 0;
};

}  // namespace update_test
