// The --probe mode reached through the program's dispatch.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_env.h"

namespace {

TEST(ProbeDispatch, ProbeRunsBeforeLaterModesAndReportsItsConnectionFailure) {
  test_support::TempDir dir;
  platform::SpawnOptions o;
  o.env["ProgramData"] = dir.path().string();
  o.env["DISPLAY"] = std::nullopt;
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--lock-session", "--probe"}, "연결 실패: :21190\n"},
      {{"--probe", "example.invalid", "--view", "x"}, "연결 실패: example.invalid:21190\n"},
  };
  for (const auto& c : cases) {
    auto r = platform::run_capture(QM_EXE, c.args, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 2);
    EXPECT_EQ(test_support::unix_lines(r->output), c.out);
  }
}

}  // namespace
