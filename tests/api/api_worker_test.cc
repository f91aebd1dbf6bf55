#include "api/api_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/devserver/raw_http_server.h"

namespace api {
namespace {

using fakes::RawHttpServer;
using fakes::RawRequest;
using fakes::RawResponse;

TEST(ApiWorker, AnswersInOrderWithTheirClassesAndARepaintEach) {
  std::atomic<int> repaints{0};
  auto ends = start_api_worker([&] { ++repaints; });
  const std::string dead = fakes::closed_loopback_url();
  ends.requests.send(request::ListHosts{dead, "T", ""});
  ends.requests.send(request::Me{dead, "T"});
  ends.requests.send(request::Login{dead, "e", "p", std::nullopt});
  const RequestClass expected[] = {RequestClass::HostList, RequestClass::Background, RequestClass::UserAction};
  for (RequestClass cls : expected) {
    auto answer = ends.replies.recv();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(std::holds_alternative<reply::Error>(*answer));
    EXPECT_EQ(std::get<reply::Error>(*answer).request_class, cls);
  }
  // The repaint follows the send; wait for the last one.
  while (repaints < 3) std::this_thread::yield();
  EXPECT_EQ(repaints, 3);
}

TEST(ApiWorker, EndsWhenTheSendersAreGone) {
  auto [tx, rx] = core::channel<ApiRequest>();
  auto [reply_tx, reply_rx] = core::channel<ApiReply>();
  std::thread worker(api_worker_thread, std::move(rx), std::move(reply_tx), nullptr, std::stop_token());
  { auto gone = std::move(tx); }
  worker.join();  // returns only because the worker ended
  EXPECT_FALSE(reply_rx.recv().has_value());
}

TEST(ApiWorker, EndsWithItsEndsThoughASenderCopyLivesOn) {
  std::optional<core::Sender<ApiRequest>> copy;
  {
    auto ends = start_api_worker(nullptr);
    copy = ends.requests;
  }  // joins the worker: a window that closes leaves no worker thread behind
  EXPECT_FALSE(copy->send(request::Me{"http://127.0.0.1:1", "T"}));
}

TEST(ApiWorker, EndsAfterTheExchangeWhenTheReceiverIsGone) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  RawHttpServer server([&](const RawRequest&) {
    started.set_value();
    released.wait();
    return RawResponse::json(200, R"({"id":1,"name":"n","email":"e"})");
  });
  auto [tx, rx] = core::channel<ApiRequest>();
  auto reply_channel = core::channel<ApiReply>();
  std::atomic<int> repaints{0};
  std::thread worker(api_worker_thread, std::move(rx), std::move(reply_channel.first), [&] { ++repaints; },
                     std::stop_token());
  tx.send(request::Me{server.url(), "T"});
  tx.send(request::Me{server.url(), "T"});
  started.get_future().wait();
  { auto gone = std::move(reply_channel.second); }
  release.set_value();
  worker.join();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(repaints, 0);
}

}  // namespace
}  // namespace api
