// The single instance's channel when a program got to its name first: any account may make a pipe
// of any name, and the name of this user's channel can be read off the program. The window then
// runs without the hand-over and the log says why; a second start never hands its request (which
// may carry a link's secret) to a channel its account cannot open.
#include "app/instance_fixture.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <string>

#include "platform/file_util.h"
#include "platform/win/security.h"
#include "support/wine.h"

namespace {

class InstanceSquat : public test_support::InstanceFixture {
 protected:
  test_support::ScopedEnv data_{"ProgramData", dir.path().string()};

  // A server on the channel's name with the access list `sddl`, as another program makes it.
  platform::win::Handle squat(const std::wstring& sddl) const {
    auto sd = platform::win::SecurityDescriptor::from_sddl(sddl);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    return platform::win::Handle(::CreateNamedPipeW(places.channel.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 4, 1024,
                                                    1024, 0, &sa));
  }
  std::string log() const { return platform::read_file(dir.path() / "Quillmere" / "quillmere.log").value_or(""); }
};

TEST_F(InstanceSquat, AChannelNameTakenFirstLeavesTheHandOverOffAndTheLogSaysSo) {
  const platform::win::Handle squatter = squat(L"D:(A;;GA;;;WD)");  // open to everyone, to be called
  ASSERT_TRUE(squatter);
  auto first = app::single_instance_check(0, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(first));
  EXPECT_FALSE(std::get<app::Owner>(first).lock.channel);
  EXPECT_NE(log().find("[app] 두 번째 실행을 넘겨받을 통로를 열지 못했습니다: "), std::string::npos) << log();
}

// One whose list keeps this user out: the start names it another account's, and a second start
// sends nothing there.
TEST_F(InstanceSquat, ASecondStartSendsNothingToAChannelItsAccountCannotOpen) {
  QM_SKIP_UNDER_WINE("access list that is enforced (Wine lets every process into every pipe)");
  const platform::win::Handle squatter = squat(L"D:P(A;;GA;;;SY)");  // the system's account alone
  ASSERT_TRUE(squatter);
  auto first = app::single_instance_check(0, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(first));
  EXPECT_FALSE(std::get<app::Owner>(first).lock.channel);
  EXPECT_NE(log().find("taken by another account"), std::string::npos) << log();

  EXPECT_FALSE(app::instance_notify_first(0, "quillmere://connect/ABC123/?host_secret=xyz",
                                          std::chrono::milliseconds(1500), places));
  EXPECT_NE(log().find("[app] 실행 중인 창에 요청을 넘기지 않았습니다: "), std::string::npos) << log();
  // No client ever connected.
  OVERLAPPED o{};
  o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(::ConnectNamedPipe(squatter.get(), &o));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ::CancelIoEx(squatter.get(), &o);
  ::CloseHandle(o.hEvent);
}

}  // namespace
