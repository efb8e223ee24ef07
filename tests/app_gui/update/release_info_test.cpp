/*
 * Checks the update rules that work on values alone, without a network: reading and comparing
 * versions, choosing the download for a platform, deciding whether to announce a release, and
 * accepting addresses and configured endpoints. Most tests run a table of cases through one
 * function and print the failing case with the mismatch. The rules build on one another: an
 * unreadable version counts as 0.0.0, which is why a malformed manifest never leads to a notice.
 * Platform names are passed in explicitly so that results do not depend on the machine running the
 * tests.
 */
#include "app_gui/update/release_info.h"

#include <gtest/gtest.h>

#include "app_gui/update/update_settings.h"
#include "lib/io/json_io.h"

namespace tundrel {
namespace {

// Parsing is all or nothing: "1.2.x" gives 0.0.0 and not 1.2. Leading blanks and a run of v's are
// dropped first, so "  vv3.1 " reads as 3 and 1. A readable version keeps its own number of parts,
// so "V2" is a single 2 without padding.
TEST(ParseVersion, ReadsDottedNumbersAndGivesZeroForAnythingElse) {
  struct Case {
    const char* text;
    std::vector<std::int64_t> parts;
  };
  const Case cases[] = {
      {"1.4.0", {1, 4, 0}},    {"v1.4.0", {1, 4, 0}}, {"V2", {2}},          {"  vv3.1 ", {3, 1}},
      {"1.10", {1, 10}},       {"", {0, 0, 0}},       {"1.2.x", {0, 0, 0}}, {"1..2", {0, 0, 0}},
      {"1.2-beta", {0, 0, 0}}, {"-1.2", {0, 0, 0}},   {"abc", {0, 0, 0}},   {"1.2.", {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.parts) << c.text;
}

TEST(IsVersionNewer, ComparesPartByPartPaddedWithZeros) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"v1.4.0", "1.3.9", true}, {"1.3.9", "1.3.9", false}, {"1.10.0", "1.9.0", true},
      {"1.9.0", "1.10.0", false}, {"1.2", "1.2.0", false},   {"1.2.0", "1.2", false},
      {"1.2.0.1", "1.2", true},   {"2", "1.99.99", true},    {"garbage", "0.0.0", false},
      {"1.0.0", "garbage", true}, {"0.0.1", "", true},       {"", "0.0.0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_version_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// Case does not matter and "linux2" still counts as linux. An unknown or empty name falls back to
// windows.
TEST(CurrentReleasePlatform, MapsSystemNamesToReleaseKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"win32", "windows"}, {"Windows", "windows"}, {"darwin", "macos"}, {"linux", "linux"},
      {"linux2", "linux"},  {"freebsd13", "windows"}, {"", "windows"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(current_release_platform(std::string_view(name)), key) << name;
#if defined(__linux__)
  // The call without an argument reads the platform of the running build, so its answer can be
  // stated only where that platform is known.
  EXPECT_EQ(current_release_platform(), "linux");
#endif
}

TEST(ResolvePlatformReleaseInfo, TakesThePlatformEntryThenTheLegacyAddress) {
  // The expected digest is lower case while the manifest's windows entry spells it in upper case,
  // so the windows case also checks that the digest is normalised.
  const std::string digest(64, 'a');
  const Value manifest = parse_json(R"({
    "version": "1.4.0",
    "download_url": " https://dl.example/legacy.exe ",
    "sha256": ")" + std::string(64, 'b') + R"(",
    "platforms": {
      "windows": {"download_url": "https://dl.example/Tundrel-Setup-1.4.0.exe", "sha256": ")" +
                                    std::string(64, 'A') + R"("},
      "macos": {"download_url": "https://dl.example/Tundrel-1.4.0-macOS.pkg", "auto_update": false},
      "linux": {"download_url": "https://dl.example/linux", "auto_update": true}
    }})");
  const Value legacy_only = parse_json(R"({"version": "1.4.0", "download_url": "https://dl.example/legacy.exe"})");
  // The number as address and the text as flag have the wrong types. Both must be passed over as
  // if absent, which leads to the top-level address and the windows default of updating itself.
  const Value odd_entry = parse_json(R"({"platforms": {"windows": {"download_url": 5, "auto_update": "no"}},
                                         "download_url": "https://dl.example/legacy.exe"})");
  struct Case {
    const char* name;
    // Points at one of the values above, which outlive the table, so several cases can share a
    // manifest.
    const Value* manifest;
    const char* platform;
    const char* key;
    const char* display;
    const char* url;
    bool auto_update;
    std::string sha256;
  };
  const Value none;
  // The top-level digest belongs to the top-level address. The macos and linux entries have no
  // digest of their own, and the expected empty string shows that the top-level one is not lent to
  // a different file. Linux stays without automatic update even though its entry asks for it.
  const Case cases[] = {
      {"windows entry", &manifest, "win32", "windows", "Windows", "https://dl.example/Tundrel-Setup-1.4.0.exe", true,
       digest},
      {"macos entry says no auto update", &manifest, "darwin", "macos", "macOS",
       "https://dl.example/Tundrel-1.4.0-macOS.pkg", false, ""},
      {"linux never updates itself", &manifest, "linux", "linux", "Linux", "https://dl.example/linux", false, ""},
      {"legacy address on windows", &legacy_only, "win32", "windows", "Windows", "https://dl.example/legacy.exe",
       true, ""},
      {"legacy address on macos, no auto update", &legacy_only, "darwin", "macos", "macOS",
       "https://dl.example/legacy.exe", false, ""},
      {"legacy installer is of no use on linux", &legacy_only, "linux", "linux", "Linux", "", false, ""},
      {"non-text address and non-boolean flag are ignored", &odd_entry, "win32", "windows", "Windows",
       "https://dl.example/legacy.exe", true, ""},
      {"no manifest", &none, "win32", "windows", "Windows", "", true, ""},
  };
  for (const Case& c : cases) {
    PlatformReleaseInfo info = resolve_platform_release_info(*c.manifest, std::string_view(c.platform));
    EXPECT_EQ(info.platform_key, c.key) << c.name;
    EXPECT_EQ(info.platform_name, c.display) << c.name;
    EXPECT_EQ(info.download_url, c.url) << c.name;
    EXPECT_EQ(info.auto_update, c.auto_update) << c.name;
    EXPECT_EQ(info.sha256, c.sha256) << c.name;
  }
}

// A release must be newer than the running app and also newer than the last one announced, so
// 1.4.0 is not shown again after a notice for 1.4.0, but 1.4.1 is. A blank, numeric, absent or
// unreadable version gives no notice; "2.0-rc1" counts as 0.0.0.
TEST(DecideReleaseNotice, AnnouncesOnlyWhatIsNewerThanTheAppAndTheLastNotice) {
  struct Case {
    const char* manifest;
    const char* app;
    const char* last;
    bool shown;
  };
  const Case cases[] = {
      {R"({"version": "v1.4.0", "release_notes": "n"})", "1.3.9", "0.0.0", true},
      {R"({"version": "1.3.9"})", "1.3.9", "0.0.0", false},
      {R"({"version": "1.3.0"})", "1.3.9", "0.0.0", false},
      {R"({"version": "1.4.0"})", "1.3.9", "1.4.0", false},
      {R"({"version": "1.4.1"})", "1.3.9", "1.4.0", true},
      {R"({"version": "  "})", "0.1.0", "0.0.0", false},
      {R"({"version": 2})", "0.1.0", "0.0.0", false},
      {R"({"release_notes": "no version"})", "0.1.0", "0.0.0", false},
      {R"({"version": "2.0-rc1"})", "0.1.0", "0.0.0", false},
  };
  for (const Case& c : cases) {
    auto notice = decide_release_notice(parse_json(c.manifest), c.app, c.last, std::string_view("linux"));
    EXPECT_EQ(notice.has_value(), c.shown) << c.manifest << " app " << c.app << " last " << c.last;
  }
  auto notice = decide_release_notice(parse_json(R"({"version": " v1.4.0 ", "release_notes": "Fixes"})"), "1.3.9",
                                      "0.0.0", std::string_view("linux"));
  ASSERT_TRUE(notice);
  // Blanks around the version are removed but the leading v is kept, since this is the text to
  // show and not the parsed form.
  EXPECT_EQ(notice->version, "v1.4.0");
  EXPECT_EQ(notice->release_notes, "Fixes");
}

TEST(FirstCharacters, CountsCharactersNotBytes) {
  EXPECT_EQ(first_characters("abcdef", 3), "abc");
  // These characters take three bytes each in UTF-8. Two of them are six bytes, and a cut after
  // two bytes would split the first one.
  EXPECT_EQ(first_characters("冻存管理", 2), "冻存");
  // A limit beyond the end returns the whole text.
  EXPECT_EQ(first_characters("ab", 5), "ab");
}

// The function returns a reason, and an empty reason means that the address is accepted.
TEST(CheckUpdateAddress, AllowsHttpsAndLoopbackHttpOnlyWhenAsked) {
  struct Case {
    const char* url;
    bool loopback_allowed;
    bool ok;
  };
  const Case cases[] = {
      {"https://tundrel.example/latest.json", false, true},
      {"HTTPS://tundrel.example:8443/x", false, true},
      {"http://tundrel.example/latest.json", false, false},
      {"http://tundrel.example/latest.json", true, false},
      {"http://127.0.0.1:8080/latest.json", false, false},
      {"http://127.0.0.1:8080/latest.json", true, true},
      {"http://127.10.20.30/x", true, true},
      {"http://localhost:9/x", true, true},
      {"http://[::1]:9/x", true, true},
      {"http://127.0.0.1.evil.example/x", true, false},
      {"http://user@127.0.0.1/x", true, false},
      {"https://user:pw@tundrel.example/x", false, false},
      {"ftp://tundrel.example/x", true, false},
      {"file:///etc/passwd", true, false},
      {"https:///nohost", false, false},
      {"tundrel.example/latest.json", false, false},
      {"https://tundrel.example/a b", false, false},
      {"", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_update_address(c.url, c.loopback_allowed).empty(), c.ok)
        << c.url << " loopback " << c.loopback_allowed << ": " << check_update_address(c.url, c.loopback_allowed);
}

TEST(UpdateEndpoints, BuildDefaultsAreHttpsAndTheConfigurationOverridesThem) {
  const UpdateEndpoints defaults = default_update_endpoints();
  // The defaults are checked with loopback http switched off, so each of these four addresses must
  // be https.
  for (const std::string* url : {&defaults.release_url, &defaults.manifest_url, &defaults.feedback_url,
                                 &defaults.statistics_url})
    EXPECT_TRUE(check_update_address(*url, false).empty()) << *url;
  EXPECT_FALSE(defaults.support_email.empty());
  EXPECT_TRUE(defaults.support_group.empty()) << "no group number is known, so none is offered";
  EXPECT_FALSE(defaults.allow_loopback_http);
  EXPECT_FALSE(defaults.share_statistics);

  // One usable override, with blanks to trim, sits beside an empty text, a number where text
  // belongs and a text where a boolean belongs, so a single configuration covers both taking and
  // ignoring a value.
  Value config = vmap({{"update_service", vmap({{"manifest_url", " http://127.0.0.1:1/m.json "},
                                                {"feedback_url", ""},
                                                {"support_email", 7},
                                                {"allow_loopback_http", true},
                                                {"share_statistics", "yes"}})}});
  UpdateEndpoints e = update_endpoints_from_config(config);
  EXPECT_EQ(e.manifest_url, "http://127.0.0.1:1/m.json");
  EXPECT_EQ(e.feedback_url, defaults.feedback_url) << "an empty override keeps the default";
  EXPECT_EQ(e.support_email, defaults.support_email) << "a non-text override keeps the default";
  EXPECT_TRUE(e.allow_loopback_http);
  EXPECT_FALSE(e.share_statistics) << "only a real boolean gives consent";
  // A null configuration has no update section to read and must give the defaults.
  EXPECT_EQ(update_endpoints_from_config(Value()).manifest_url, defaults.manifest_url);
}

}  // namespace
}  // namespace tundrel
