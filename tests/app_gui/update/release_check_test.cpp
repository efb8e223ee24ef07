/*
 * Runs the release fetch and the manual check against a local fake HTTP server, and judges both
 * the returned value and what the server recorded. A test registers its routes, calls with a URL
 * built by that server, then inspects the result. Where a request must not go out, the proof is an
 * empty request list for that path. The server's addresses are plain http on loopback, so a
 * successful manifest fetch here needs the flag that allows loopback http.
 */
#include "app_gui/update/release_check.h"

#include <gtest/gtest.h>

#include "agent/llm/http_stream.h"
#include "support/fake_release_server.h"

namespace tundrel {
namespace {

using test::FakeReleaseServer;
using test::ReleaseRoute;

TEST(FetchReleaseManifest, ReadsAJsonObjectWithTheProductsUserAgent) {
  FakeReleaseServer server;
  server.set("/latest.json", ReleaseRoute{200, R"({"version": "1.4.0", "release_notes": "Fixes"})"});
  ManifestFetch fetch = fetch_release_manifest(server.url("/latest.json"), true);
  ASSERT_TRUE(fetch.ok) << fetch.error;
  EXPECT_EQ(fetch.manifest.get("version").as_string(), "1.4.0");
  auto requests = server.requests("/latest.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tundrel");
}

// A failed fetch has to leave three marks: ok is false, the error names the reason, and the
// manifest stays null so that a caller cannot pick up half an answer.
TEST(FetchReleaseManifest, EveryBrokenAnswerIsAnErrorWithItsReason) {
  FakeReleaseServer server;
  struct Case {
    const char* name;
    ReleaseRoute route;
    const char* reason;
  };
  // The 500 case carries a well-formed manifest with a high version, so the status has to be
  // judged and not just the body. The list case is valid JSON and still fails, because a manifest
  // must be an object.
  const Case cases[] = {
      {"not found", ReleaseRoute{404, "{}"}, "HTTP 404"},
      {"server error", ReleaseRoute{500, R"({"version": "9.9.9"})"}, "HTTP 500"},
      {"not json", ReleaseRoute{200, "<html>maintenance</html>", "text/html"}, "not JSON"},
      {"truncated json", ReleaseRoute{200, R"({"version": "1.4)"}, "not JSON"},
      {"a list", ReleaseRoute{200, R"(["1.4.0"])"}, "not a JSON object"},
      {"empty", ReleaseRoute{200, ""}, "not JSON"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A path of its own per case, /m0.json, /m1.json and so on, keeps one route from answering for
    // another.
    const std::string path = "/m" + std::to_string(n++) + ".json";
    server.set(path, c.route);
    ManifestFetch fetch = fetch_release_manifest(server.url(path), true);
    EXPECT_FALSE(fetch.ok) << c.name;
    EXPECT_NE(fetch.error.find(c.reason), std::string::npos) << c.name << ": " << fetch.error;
    EXPECT_TRUE(fetch.manifest.is_null()) << c.name;
  }
}

// The route would answer with a good manifest, so the refusal can come only from the address. The
// empty request list shows that it is decided before anything is sent.
TEST(FetchReleaseManifest, RefusesPlainHttpUnlessLoopbackIsAllowedAndNeverSendsIt) {
  FakeReleaseServer server;
  server.set("/latest.json", ReleaseRoute{200, R"({"version": "1.4.0"})"});
  ManifestFetch fetch = fetch_release_manifest(server.url("/latest.json"), false);
  EXPECT_FALSE(fetch.ok);
  EXPECT_NE(fetch.error.find("only https"), std::string::npos) << fetch.error;
  EXPECT_TRUE(server.requests("/latest.json").empty());
}

TEST(FetchReleaseManifest, FollowsRedirectsOnlyToHttps) {
  FakeReleaseServer server;
  server.set("/real.json", ReleaseRoute{200, R"({"version": "1.4.0"})"});
  ReleaseRoute moved{302, ""};
  // The target is the same loopback server that the first request may use. The permission covers
  // the address passed in, not one that a redirect names.
  moved.location = server.url("/real.json");
  server.set("/latest.json", moved);
  ManifestFetch fetch = fetch_release_manifest(server.url("/latest.json"), true);
  EXPECT_FALSE(fetch.ok) << "a redirect to plain http is not followed";
  EXPECT_TRUE(server.requests("/real.json").empty());
}

TEST(HttpFetch, SpeaksOnlyTheSchemesItIsGiven) {
  FakeReleaseServer server;
  server.set("/x", ReleaseRoute{200, "body", "text/plain"});
  HttpRequest request;
  request.method = "GET";
  request.url = server.url("/x");
  request.protocols = "https";
  HttpResult refused = http_fetch(request, 100);
  EXPECT_FALSE(refused.ok);
  // Status 0 means that no HTTP answer was received, which tells a refused scheme from an error
  // status sent by a server.
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(server.requests("/x").empty());

  request.protocols = "http,https";
  HttpResult fetched = http_fetch(request, 100);
  EXPECT_TRUE(fetched.ok);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "body");
  // The second argument limits the body: with 2, the four characters of "body" are cut to "bo".
  EXPECT_EQ(http_fetch(request, 2).body, "bo") << "no more than asked for is kept";
}

TEST(FetchReleaseManifest, ASilentServerEndsInATimeoutError) {
  FakeReleaseServer server;
  ReleaseRoute slow{200, R"({"version": "1.4.0"})"};
  // The answer takes 5 seconds and the fetch may wait 200 milliseconds, so the margin is wide
  // enough for a slow machine.
  slow.delay = std::chrono::seconds(5);
  server.set("/slow.json", slow);
  ManifestFetch fetch = fetch_release_manifest(server.url("/slow.json"), true, std::chrono::milliseconds(200));
  EXPECT_FALSE(fetch.ok);
  EXPECT_NE(fetch.error.find("Timeout"), std::string::npos) << fetch.error;
}

TEST(FetchReleaseManifest, NoServerIsAConnectionError) {
  std::string url;
  {
    // The server is destroyed at the end of this block while the URL string lives on, so the later
    // fetch meets an address where nothing listens any more.
    FakeReleaseServer gone;
    url = gone.url("/latest.json");
  }
  ManifestFetch fetch = fetch_release_manifest(url, true);
  EXPECT_FALSE(fetch.ok);
  EXPECT_FALSE(fetch.error.empty());
}

TEST(ManualReleaseCheck, GivesTheVersionTheFirstNotesAndThePlatformAddress) {
  FakeReleaseServer server;
  // The notes are 250 characters long. A cut at 200 keeps all 150 of the first letter and 50 of
  // the second, so a wrong limit shows up in the comparison.
  const std::string notes = std::string(150, 'a') + std::string(100, 'b');
  server.set("/latest.json",
             ReleaseRoute{200, R"({"version": " 1.4.0 ", "release_notes": ")" + notes +
                                   R"(", "platforms": {"windows": {"download_url": "https://dl.example/a.exe"}}})"});
  ManualCheckResult r = manual_release_check(server.url("/latest.json"), true, std::string_view("win32"));
  EXPECT_EQ(r.version, "1.4.0");
  EXPECT_EQ(r.release_notes, notes.substr(0, 200));
  EXPECT_EQ(r.platform.download_url, "https://dl.example/a.exe");
  EXPECT_TRUE(r.error.empty());

  server.set("/broken.json", ReleaseRoute{503, ""});
  ManualCheckResult failed = manual_release_check(server.url("/broken.json"), true);
  EXPECT_TRUE(failed.version.empty());
  EXPECT_NE(failed.error.find("HTTP 503"), std::string::npos) << failed.error;

  // The download succeeds and the body is an object, yet without a version there is nothing to
  // compare, so the check must report an error.
  server.set("/nameless.json", ReleaseRoute{200, R"({"release_notes": "x"})"});
  ManualCheckResult nameless = manual_release_check(server.url("/nameless.json"), true);
  EXPECT_TRUE(nameless.version.empty());
  EXPECT_FALSE(nameless.error.empty());
}

}  // namespace
}  // namespace tundrel
