#include "api/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>

#include "fakes/devserver/raw_http_server.h"
#include "support/eventually.h"

namespace api {
namespace {

using fakes::RawHttpServer;
using fakes::RawRequest;
using fakes::RawResponse;
using ::testing::ElementsAre;

std::string error_of(HttpAgent& agent, HttpRequest req) {
  auto r = agent.send(req);
  return r.ok() ? "status " + std::to_string(r->status()) : r.error().message;
}

TEST(HttpClient, SendsHeadersInOrderWithoutExpect) {
  RawHttpServer server([](const RawRequest&) { return RawResponse::json(200, "{}"); });
  HttpAgent agent;
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/v2/x?mode=desktop";
  req.headers = {{"X-First", "1"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}, {"Content-Type", "application/json"}};
  req.body = std::string(2 << 20, 'a');  // large enough for libcurl to want 100-continue
  auto res = agent.send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status(), 200);
  EXPECT_EQ(res->read_all(), "{}");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v2/x?mode=desktop");
  EXPECT_THAT(got[0].header_names(), ElementsAre("Host", "User-Agent", "Accept", "X-First", "Authorization", "X-Empty",
                                                 "Content-Type", "Content-Length"));
  EXPECT_EQ(got[0].header("User-Agent"), user_agent());
  EXPECT_EQ(got[0].header("X-Empty"), "");
  EXPECT_EQ(got[0].body.size(), 2u << 20);
}

TEST(HttpClient, TransportFailureNames) {
  RawHttpServer server([](const RawRequest& r) {
    RawResponse res;
    if (r.path() == "/bad-status") res.raw = "HTTP/1.1 abc\r\n\r\n";
    if (r.path() == "/bad-header") res.raw = "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 0\r\n\r\n";
    if (r.path() == "/drop") res.drop = true;
    if (r.path() == "/slow") res.delay = std::chrono::seconds(5);
    return res;
  });
  struct Case {
    std::string url;
    const char* name;
  } cases[] = {
      {"", "Bad URL"},
      {"/v2/auth", "Bad URL"},
      {"127.0.0.1:1/v2/auth", "Bad URL"},
      {"http:///v2/auth", "Bad URL"},
      {"ftp://127.0.0.1/x", "Unknown Scheme"},
      {fakes::closed_loopback_url() + "/x", "Connection Failed"},
      {server.url() + "/bad-status", "Bad Status"},
      {server.url() + "/bad-header", "Bad Header"},
      {server.url() + "/drop", "Network Error"},
      {server.url() + "/slow", "Network Error"},
  };
  HttpAgent agent(HttpSettings{.connect_timeout = std::chrono::seconds(2), .total_timeout = std::chrono::milliseconds(300)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest req;
    req.url = c.url;
    EXPECT_EQ(error_of(agent, req), c.name);
  }
  // The agent still works after failures.
  HttpRequest ok;
  ok.url = server.url() + "/fine";
  EXPECT_EQ(error_of(agent, ok), "status 200");
}

// Redirects of every kind: /hop/N (N more hops), /keep (307), /away (another origin), /to-https.
RawHttpServer::Handler redirecting(const RawHttpServer& other) {
  return [&other](const RawRequest& r) {
    RawResponse res;
    std::string p = r.path();
    if (p.starts_with("/hop/")) {
      int n = std::stoi(p.substr(5));
      res.status = 302;
      res.headers = {{"Location", n == 0 ? "/done" : "/hop/" + std::to_string(n - 1)}};
    } else if (p == "/keep") {
      res.status = 307;
      res.headers = {{"Location", "/done"}};
    } else if (p == "/away") {
      res.status = 302;
      res.headers = {{"Location", other.url() + "/done"}};
    } else if (p == "/to-https") {
      res.status = 301;
      res.headers = {{"Location", "https://" + r.header("Host").value_or("") + "/done"}};
    } else {
      res.body = r.method + " " + r.body;
    }
    return res;
  };
}

TEST(HttpClient, RedirectsStayOnTheOrigin) {
  RawHttpServer other([](const RawRequest&) { return RawResponse::json(200, "elsewhere"); });
  RawHttpServer server(redirecting(other));
  HttpAgent agent;
  auto get = [&](std::string path, std::string method = "GET") -> std::string {
    HttpRequest req;
    req.method = method;
    req.url = server.url() + path;
    if (method == "POST") req.body = "b";
    auto r = agent.send(req);
    return r.ok() ? r->read_all() : r.error().message;
  };
  EXPECT_EQ(get("/hop/4"), "GET ");  // five redirects
  EXPECT_EQ(get("/hop/5"), "Too Many Redirects");
  EXPECT_EQ(get("/keep", "POST"), "POST b");
  EXPECT_EQ(get("/hop/0", "POST"), "GET ");
  // A redirect the settings do not follow says so.
  EXPECT_EQ(get("/away"), "Redirect Refused");
  EXPECT_EQ(get("/to-https"), "Redirect Refused");
  for (const auto& r : other.requests()) ADD_FAILURE() << "followed to " << r.target;
}

// Requests that carry nothing secret may follow redirects to other origins, still at most five.
TEST(HttpClient, CrossOriginRedirectsWhenAllowed) {
  RawHttpServer other([](const RawRequest&) { return RawResponse::json(200, "elsewhere"); });
  RawHttpServer server(redirecting(other));
  HttpSettings settings;
  settings.cross_origin_redirects = true;
  HttpAgent agent(settings);
  auto get = [&](std::string path) -> std::string {
    HttpRequest req;
    req.url = server.url() + path;
    auto r = agent.send(req);
    return r.ok() ? r->read_all() : r.error().message;
  };
  EXPECT_EQ(get("/away"), "elsewhere");
  EXPECT_EQ(get("/hop/5"), "Too Many Redirects");
  // Followed to https (the plain port then fails the TLS handshake).
  EXPECT_NE(get("/to-https"), "Too Many Redirects");
}

TEST(HttpClient, BodyIsReadAsItArrivesUpToTheCap) {
  const std::string big(300'000, 'x');
  RawHttpServer server([&](const RawRequest& r) {
    RawResponse res;
    res.headers = {{"X-Captured-Age-Ms", "15"}};
    res.body = r.path() == "/big" ? big : "small";
    return res;
  });
  HttpAgent agent(HttpSettings{.body_cap = 100'000});
  HttpRequest req;
  req.url = server.url() + "/big";
  auto res = agent.send(req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->header("x-captured-age-ms"), "15");
  std::string got;
  char buf[777];
  while (std::size_t n = res->read(buf, sizeof buf)) got.append(buf, n);
  EXPECT_EQ(got.size(), 100'000u);
  EXPECT_TRUE(res->truncated());
  EXPECT_FALSE(res->failure());

  // A new request on the same agent leaves the old response empty.
  req.url = server.url() + "/small";
  auto next = agent.send(req);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(res->read(buf, sizeof buf), 0u);
  EXPECT_EQ(next->read_all(), "small");
  EXPECT_FALSE(next->truncated());
}

// A stop asked of the agent's token on another thread ends the exchange in progress, whether it
// waits for a server that does not answer or reads a body that stalls, and the agent sends nothing
// after it: a worker being ended never waits out a request's time-out.
TEST(HttpClient, AStopEndsTheExchangeInProgress) {
  RawHttpServer server([](const RawRequest& r) {
    RawResponse res;
    if (r.path() == "/silent") res.delay = std::chrono::hours(1);
    if (r.path() == "/stalls") {
      res.body = std::string(1000, 'b');
      res.drip = std::chrono::hours(1);
      res.drip_pieces = 2;  // the headers and half the body, then nothing
    }
    return res;
  });
  for (const std::string path : {"/silent", "/stalls"}) {
    SCOPED_TRACE(path);
    std::stop_source stop;
    HttpAgent agent(HttpSettings{.total_timeout = std::chrono::hours(1), .stop = stop.get_token()});
    std::atomic<bool> reading{false};
    const std::size_t before = server.requests().size();
    auto ended = std::async(std::launch::async, [&]() -> std::string {
      HttpRequest req;
      req.url = server.url() + path;
      auto res = agent.send(req);
      if (!res) return res.error().message;
      reading = true;
      (void)res->read_all();
      return res->failure() ? res->failure()->message : "the whole body";
    });
    // Stopped once the server has the request, or once the body is being read.
    ASSERT_TRUE(test_support::eventually(
        [&] { return path == "/silent" ? server.requests().size() > before : reading.load(); }));
    stop.request_stop();
    const bool over = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!over) server.stop();  // so that the request ends and the test with it
    ASSERT_TRUE(over) << "the stop did not end the exchange";
    EXPECT_EQ(ended.get(), "Network Error");
    HttpRequest later;
    later.url = server.url() + "/fine";
    EXPECT_EQ(error_of(agent, later), "Network Error");
  }
  EXPECT_EQ(server.requests().size(), 2u) << "a request went out after the stop";
}

}  // namespace
}  // namespace api
