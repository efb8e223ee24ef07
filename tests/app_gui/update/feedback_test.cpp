/*
 * Checks what feedback messages and update reports put on the wire and how answers come back as
 * results. Feedback is trimmed, shortened and posted as JSON, and the answer becomes a success
 * flag with an error code; an update report is sent only with consent, and its failures stay
 * silent. A local server records the requests, so the tests can also prove that refused input sent
 * nothing.
 */
#include "app_gui/update/feedback.h"

#include <gtest/gtest.h>

#include "lib/base/utf8.h"
#include "lib/io/json_io.h"
#include "support/fake_release_server.h"

namespace tundrel {
namespace {

using test::FakeReleaseServer;
using test::ReleaseRoute;

class FeedbackTest : public ::testing::Test {
 protected:
  // The final argument permits plain http to the loopback server; without it the address is
  // refused.
  FeedbackResult send(const std::string& message, const std::string& version = "1.3.9",
                      const std::string& language = "") {
    return post_feedback(message, server.url("/feedback"), FEEDBACK_TIMEOUT, version, language, true);
  }
  // Returns a null value when nothing has arrived, and otherwise the body of the latest request.
  Value last_body() {
    auto requests = server.requests("/feedback");
    return requests.empty() ? Value() : parse_json(requests.back().body);
  }
  FakeReleaseServer server;
};

TEST_F(FeedbackTest, PostsExactlyTheFieldsOfTheRequest) {
  server.set("/feedback", ReleaseRoute{200, R"({"ok": true})"});
  // Message, version and language are all padded here, because each must arrive trimmed.
  FeedbackResult r = send("  The grid froze  \n", " 1.3.9 ", " zh-CN ");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.error_code.empty());
  auto requests = server.requests("/feedback");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tundrel");
  Value body = parse_json(requests[0].body);
  // The keys are compared as a list, so their order counts as well as their names, and any
  // additional field fails the test.
  EXPECT_EQ(body.as_map().keys(), (std::vector<std::string>{"message", "app", "version", "language", "platform"}));
  EXPECT_EQ(body.get("message").as_string(), "The grid froze");
  EXPECT_EQ(body.get("app").as_string(), "Tundrel");
  EXPECT_EQ(body.get("version").as_string(), "1.3.9");
  EXPECT_EQ(body.get("language").as_string(), "zh-CN");
  const Value& platform = body.get("platform");
  EXPECT_EQ(platform.as_map().keys(), (std::vector<std::string>{"system", "release", "machine"}));
#if defined(__linux__)
  EXPECT_EQ(platform.get("system").as_string(), "Linux");
#endif
  EXPECT_FALSE(platform.get("release").as_string().empty());
  EXPECT_FALSE(platform.get("machine").as_string().empty());
}

TEST_F(FeedbackTest, ALongMessageIsCutToFourThousandCharacters) {
  server.set("/feedback", ReleaseRoute{200, R"({"ok": true})"});
  struct Case {
    std::string message;
    std::size_t characters;
  };
  // The limit counts characters, not bytes: each 冻 takes three bytes in UTF-8, so 4000 of them are
  // 12000 bytes. The last row proves that trimming comes before cutting; cutting its 4003
  // characters first would leave only 3998 letters.
  const Case cases[] = {
      {std::string(5000, 'x'), 4000},
      {std::string(4000, 'y'), 4000},
      {[] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "冻";
         return s;
       }(),
       4000},
      {"  " + std::string(3999, 'z') + "  ", 3999},
  };
  for (const Case& c : cases) {
    // Must stop the test on failure, or last_body() could return the message of an earlier row.
    ASSERT_TRUE(send(c.message).ok);
    const std::string sent(last_body().get("message").as_string());
    EXPECT_EQ(utf8_to_u32(sent).size(), c.characters);
    // A cut in the middle of a multi-byte character would leave invalid text.
    EXPECT_TRUE(is_valid_utf8(sent));
  }
}

TEST_F(FeedbackTest, AnEmptyMessageSendsNothing) {
  server.set("/feedback", ReleaseRoute{200, R"({"ok": true})"});
  for (const char* message : {"", "   ", "\n\t "}) {
    FeedbackResult r = send(message);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, "empty_message");
  }
  // Blank messages are rejected locally, before a connection is made.
  EXPECT_TRUE(server.requests("/feedback").empty());
}

TEST_F(FeedbackTest, AnswersGiveTheirErrorCodeOrTheStatus) {
  struct Case {
    const char* name;
    ReleaseRoute route;
    bool ok;
    const char* code;
  };
  // A code in the body takes precedence over the HTTP status, which is used as text when the body
  // has none or cannot be read. On a 2xx status only an explicit "ok": false means failure, so an
  // unreadable or missing body still counts as delivered. A redirect is reported by its status.
  const Case cases[] = {
      {"rate limited with a code", ReleaseRoute{429, R"({"error": "rate_limited"})"}, false, "rate_limited"},
      {"rate limited, empty body", ReleaseRoute{429, ""}, false, "429"},
      {"server error, html body", ReleaseRoute{502, "<html>bad gateway</html>", "text/html"}, false, "502"},
      {"error object without a code", ReleaseRoute{400, R"({"message": "bad"})"}, false, "400"},
      {"moved", ReleaseRoute{301, ""}, false, "301"},
      {"ok false with a code", ReleaseRoute{200, R"({"ok": false, "error": "too_long"})"}, false, "too_long"},
      {"ok false without a code", ReleaseRoute{200, R"({"ok": false})"}, false, "server_error"},
      {"ok true", ReleaseRoute{200, R"({"ok": true})"}, true, ""},
      {"unreadable success", ReleaseRoute{200, "thanks!", "text/plain"}, true, ""},
      {"empty success", ReleaseRoute{204, ""}, true, ""},
  };
  for (const Case& c : cases) {
    server.set("/feedback", c.route);
    FeedbackResult r = send("hello");
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.error_code, c.code) << c.name;
  }
}

TEST_F(FeedbackTest, TransportFailuresAreNetworkErrorsAndBadAddressesAreRefused) {
  std::string gone_url;
  {
    // The inner scope ends the server's life while its URL is kept, which leaves an address where
    // nothing is listening.
    FakeReleaseServer gone;
    gone_url = gone.url("/feedback");
  }
  EXPECT_EQ(post_feedback("hello", gone_url, FEEDBACK_TIMEOUT, "1", "", true).error_code, "network_error");

  ReleaseRoute slow{200, R"({"ok": true})"};
  // The answer takes 5 seconds against a limit of 200 milliseconds, so the timeout is certain to
  // strike first.
  slow.delay = std::chrono::seconds(5);
  server.set("/slow", slow);
  EXPECT_EQ(post_feedback("hello", server.url("/slow"), std::chrono::milliseconds(200), "1", "", true).error_code,
            "network_error");

  server.set("/feedback", ReleaseRoute{200, R"({"ok": true})"});
  // Same server and route as a working request, but plain http is not permitted here. The code
  // differs from a network error because no request is attempted.
  EXPECT_EQ(post_feedback("hello", server.url("/feedback"), FEEDBACK_TIMEOUT, "1", "", false).error_code,
            "invalid_endpoint");
  EXPECT_TRUE(server.requests("/feedback").empty());
}

TEST(UpdateReport, StripsTheVersionPrefixAndNeedsBothParts) {
  // Outer spaces are removed before the leading v, otherwise the v would not be at the front.
  Value r = build_update_report(" v1.4.0 ", "manual_update_start");
  EXPECT_EQ(dump_json(r), R"({"version":"1.4.0","source":"manual_update_start"})");
  // A lone v leaves no version after stripping, and a source of blanks counts as missing; either
  // gives a null report.
  EXPECT_TRUE(build_update_report("v", "auto_update_start").is_null());
  EXPECT_TRUE(build_update_report("1.4.0", " ").is_null());
}

TEST(UpdateReport, IsSentOnlyWithTheUsersConsent) {
  FakeReleaseServer server;
  server.set("/stats", ReleaseRoute{200, R"({"ok": true})"});
  UpdateEndpoints endpoints;
  endpoints.statistics_url = server.url("/stats");
  endpoints.allow_loopback_http = true;

  endpoints.share_statistics = false;
  EXPECT_FALSE(report_update_get("1.4.0", "auto_update_start", endpoints));
  endpoints.share_statistics = true;
  EXPECT_FALSE(report_update_get("", "auto_update_start", endpoints));
  // The consenting report is the only one that arrives.
  EXPECT_TRUE(report_update_get("V1.4.0", "auto_update_start", endpoints));
  // The test waits for the request instead of reading the list at once, which leaves time for a
  // report sent in the background.
  ASSERT_TRUE(server.wait_for_requests("/stats", 1));
  auto requests = server.requests("/stats");
  // Exactly one request shows that the two calls that returned false sent nothing.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tundrel");
  EXPECT_EQ(parse_json(requests[0].body), vmap({{"version", "1.4.0"}, {"source", "auto_update_start"}}));
}

TEST(UpdateReport, FailuresAreIgnored) {
  std::string gone_url;
  {
    FakeReleaseServer gone;
    gone_url = gone.url("/stats");
  }
  // Nobody listens at the first address, and the second is plain http outside loopback with the
  // exception switched off. The test passes as long as neither call throws.
  send_update_report(build_update_report("1.4.0", "auto_update_start"), gone_url, true);
  send_update_report(build_update_report("1.4.0", "auto_update_start"), "http://example.invalid/stats", false);
  SUCCEED();
}

}  // namespace
}  // namespace tundrel
