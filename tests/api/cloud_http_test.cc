#include "api/cloud_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/cloud/fake_http_server.h"
#include "fakes/devserver/raw_http_server.h"

namespace api {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeRequest;
using fakes::FakeResponse;

std::string outcome(CloudAgent& agent, const CloudRequest& request) {
  auto reply = agent.send(request);
  if (!reply) return reply.error().message;
  auto body = reply->read_all(1 << 20);
  return "status " + std::to_string(reply->status()) + " " + (body ? *body : "<" + body.error().message + ">");
}

// A source of `size` bytes 0,1,2,...,255,0,... given out in pieces of at most `piece` bytes.
BodySource counting_source(std::uint64_t size, std::size_t piece = 1000) {
  auto sent = std::make_shared<std::uint64_t>(0);
  return [sent, size, piece](std::span<char> out) -> core::Result<std::size_t> {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), piece, size - *sent}));
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((*sent + i) & 0xff);
    *sent += n;
    return n;
  };
}

TEST(CloudHttp, BodiesGoWithTheirExactLengthAndNoExpect) {
  FakeHttpServer server([](FakeRequest& r) {
    std::uint64_t sum = 0, n = 0;
    bool in_order = true;
    r.read_body([&](std::string_view piece) {
      for (char c : piece) in_order = in_order && static_cast<unsigned char>(c) == (n++ & 0xff);
      sum += piece.size();
    });
    return FakeResponse::json(200, std::to_string(sum) + (in_order ? " in order" : " out of order"));
  });
  CloudAgent agent;
  CloudRequest put;
  put.method = "PUT";
  put.url = server.origin() + "/session/1";
  put.source = counting_source(3 << 20);
  put.source_length = 3 << 20;
  EXPECT_EQ(outcome(agent, put), "status 200 3145728 in order");
  CloudRequest post;
  post.method = "POST";
  post.url = server.origin() + "/form";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = std::string(2 << 20, '\0');
  EXPECT_EQ(outcome(agent, post), "status 200 2097152 out of order");

  auto log = server.log().entries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].header("Content-Length"), "3145728");
  EXPECT_EQ(log[1].header("Content-Length"), "2097152");
  for (const auto& r : log) {
    EXPECT_FALSE(r.header("Expect")) << r.method;
    EXPECT_FALSE(r.header("Transfer-Encoding")) << r.method;
  }

  // A source that ends before its announced length, or fails, fails the request.
  CloudRequest short_put = put;
  short_put.source = counting_source(1000);
  EXPECT_EQ(outcome(agent, short_put), "Body Source Failed");
  CloudRequest failing = put;
  failing.source = [](std::span<char>) -> core::Result<std::size_t> { return core::io_error("disk"); };
  EXPECT_EQ(outcome(agent, failing), "Body Source Failed");
  EXPECT_EQ(outcome(agent, post), "status 200 2097152 out of order");  // the agent still works
}

TEST(CloudHttp, RedirectsGoAnywhereWithoutAuthorization) {
  FakeHttpServer other([](FakeRequest& r) {
    return FakeResponse::json(200, r.method + " " + r.body().value_or("") + " " + r.header("Authorization").value_or("-"));
  }, {"127.0.0.2", nullptr});
  // /r/{status}/{hops}: that many redirects of that status, the last one to the other host.
  FakeHttpServer server([&](FakeRequest& r) {
    FakeResponse res;
    res.status = std::stoi(r.path.substr(3, 3));
    const int hops = std::stoi(r.path.substr(7));
    res.headers = {{"Location", hops > 1 ? r.path.substr(0, 7) + std::to_string(hops - 1) : other.origin() + "/end"}};
    return res;
  });
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    bool streamed;
    std::string expected;
  } cases[] = {
      {"GET", "/r/302/1", std::nullopt, false, "status 200 GET  -"},
      {"GET", "/r/301/5", std::nullopt, false, "status 200 GET  -"},
      {"GET", "/r/308/6", std::nullopt, false, "Too Many Redirects"},
      {"POST", "/r/303/1", "abc", false, "status 200 GET  -"},
      {"POST", "/r/302/1", "abc", false, "status 200 GET  -"},
      {"POST", "/r/307/2", "abc", false, "status 200 POST abc -"},
      {"PUT", "/r/307/1", std::nullopt, true, "Redirect Refused"},
      {"PUT", "/r/303/1", std::nullopt, true, "status 200 GET  -"},
  };
  CloudAgent agent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    CloudRequest request;
    request.method = c.method;
    request.url = server.origin() + c.path;
    request.headers = {{"Authorization", "Bearer secret-token"}, {"X-Kept", "yes"}};
    request.body = c.body;
    if (c.streamed) {
      request.source = counting_source(10);
      request.source_length = 10;
    }
    EXPECT_EQ(outcome(agent, request), c.expected);
  }
  for (const auto& r : other.log().entries()) {
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_EQ(r.header("X-Kept"), "yes");
  }
  // Only the first request of each case carries it: not even a redirect to the same host does.
  std::size_t with_authorization = 0, to_server = 0;
  for (const auto& r : server.log().entries()) {
    ++to_server;
    with_authorization += r.header("Authorization") == "Bearer secret-token";
  }
  EXPECT_EQ(with_authorization, std::size(cases));
  EXPECT_GT(to_server, std::size(cases));

  // An agent that follows none hands the redirect back.
  CloudHttpSettings settings;
  settings.follow_redirects = false;
  CloudAgent monitor(settings);
  CloudRequest request;
  request.url = server.origin() + "/r/303/1";
  auto reply = monitor.send(request);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->status(), 303);
  EXPECT_EQ(reply->header("location"), other.origin() + "/end");
}

TEST(CloudHttp, AReplyOwnsItsTransfer) {
  const std::string big(1 << 20, 'b');
  FakeHttpServer server([&](FakeRequest& r) {
    return FakeResponse::json(200, r.path == "/big" ? big : r.path.substr(1));
  });
  auto agent = std::make_unique<CloudAgent>();
  CloudRequest first;
  first.url = server.origin() + "/big";
  auto reply = agent->send(first);
  ASSERT_TRUE(reply.ok());
  char head[1000];
  ASSERT_EQ(reply->read(head, sizeof head).value_or(0), sizeof head);

  // While the first body waits, other threads send on the same agent.
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      CloudRequest small;
      small.url = server.origin() + "/small-" + std::to_string(i);
      got[i] = outcome(*agent, small);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "status 200 small-" + std::to_string(i));

  // The body stays readable, even after the agent is gone.
  agent.reset();
  auto rest = reply->read_all(2 << 20);
  ASSERT_TRUE(rest.ok()) << rest.error().message;
  EXPECT_EQ(std::string(head, sizeof head) + *rest, big);
  EXPECT_FALSE(reply->read_all(10).value_or("x").size());
}

TEST(CloudHttp, FailuresAreShortNamesWithoutTheAddress) {
  fakes::RawHttpServer server([](const fakes::RawRequest& r) {
    fakes::RawResponse res;
    if (r.path() == "/slow") res.delay = std::chrono::seconds(60);  // cut short when the server stops
    return res;
  });
  const auto slow = server.url() + "/slow?key=upload-secret";
  CloudHttpSettings idle_one_second;
  idle_one_second.idle_timeout = std::chrono::seconds(1);
  struct Case {
    CloudHttpSettings settings;
    std::string url;
    const char* name;
  } cases[] = {
      {storage_agent_settings(), "ftp://127.0.0.1/x", "Unknown Scheme"},
      {storage_agent_settings(), "127.0.0.1/x", "Bad URL"},
      {storage_agent_settings(), fakes::closed_loopback_url() + "/x?key=upload-secret", "Connection Failed"},
      {token_agent_settings(std::chrono::milliseconds(300)), slow, "Timed Out"},
      {idle_one_second, slow, "Timed Out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CloudAgent agent(c.settings);
    CloudRequest request;
    request.url = c.url;
    auto reply = agent.send(request);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message, c.name);
  }
  CloudAgent agent;
  CloudRequest bad;
  bad.url = server.url() + "/x";
  bad.headers = {{"X-Injected", "a\r\nAuthorization: Bearer x"}};
  EXPECT_EQ(agent.send(bad).error().message, kBadHeaderValue);
}

}  // namespace
}  // namespace api
