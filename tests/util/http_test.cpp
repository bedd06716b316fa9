// The HTTP client against a server on 127.0.0.1: its redirect policy, the
// heads and body it hands over, progress, and how failures come back.
#include "util/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "support/scoped_env.hpp"

namespace quarnel::util {
namespace {

class Http : public ::testing::Test {
 protected:
  Http() : env_({{"no_proxy", std::string("127.0.0.1")}}) {
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Hop", "first");
      res.set_redirect("/file", 302);
    });
    server_.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Http() override {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  test::ScopedEnv env_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(Http, ARedirectIsTheFinalResponseUnlessFollowingIsAsked) {
  HttpRequest request;
  request.url = url("/moved");
  HttpResponse unfollowed = http_fetch(request);
  EXPECT_EQ(unfollowed.status, 302);
  EXPECT_EQ(unfollowed.headers.at("location"), "/file");

  request.max_redirects = 10;
  std::vector<HttpHead> heads;
  std::string body;
  HttpHandlers handlers;
  handlers.on_headers = [&](const std::vector<HttpHead>& h) { heads = h; };
  handlers.on_body = [&](std::string_view piece) { body.append(piece); };
  ASSERT_FALSE(http_perform(request, handlers).has_value());
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].status, 302);
  EXPECT_EQ(heads[0].headers.at("x-hop"), "first");
  EXPECT_EQ(heads[1].status, 200);
  EXPECT_EQ(heads[1].headers.count("x-hop"), 0u);
  EXPECT_EQ(body, std::string(100000, 'x'));
}

TEST_F(Http, ReportsProgressUpToTheWholeBody) {
  HttpRequest request;
  request.url = url("/file");
  std::uint64_t last_received = 0, last_total = 0;
  HttpHandlers handlers;
  handlers.on_progress = [&](std::uint64_t received, std::uint64_t total) {
    EXPECT_GE(received, last_received);
    last_received = received;
    last_total = total;
  };
  ASSERT_FALSE(http_perform(request, handlers).has_value());
  EXPECT_EQ(last_received, 100000u);
  EXPECT_EQ(last_total, 100000u);
}

TEST_F(Http, AHandlersExceptionStopsTheTransferAndComesBackUnchanged) {
  HttpRequest request;
  request.url = url("/file");
  HttpHandlers handlers;
  handlers.on_body = [](std::string_view) { throw Error("write out.bin", Error("No space left on device")); };
  try {
    http_perform(request, handlers);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "write out.bin: No space left on device");
  }
}

TEST_F(Http, SpeaksOnlyHttpAndHttps) {
  HttpRequest request;
  request.url = "file:///etc/hostname";
  std::optional<Error> failure = http_perform(request, {});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(describe(*failure), "Protocol \"file\" not supported or disabled in libcurl");
}

TEST(UrlEncode, EscapesAllButUnreservedAndTheDotsOfPathSteps) {
  EXPECT_EQ(url_encode("a b/c~d_e-f.g"), "a%20b%2Fc~d_e-f.g");
  EXPECT_EQ(url_encode("."), "%2E");
  EXPECT_EQ(url_encode(".."), "%2E%2E");
  EXPECT_EQ(url_encode("..."), "...");
  EXPECT_EQ(url_encode("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace quarnel::util
