/*
 * Checks the gatekeeping helpers of the local HTTP API with tables of header values and their
 * expected results. A request is judged by its Host and Origin headers, then by the token it
 * presents, which is compared with the configured one. The remaining tests cover how that token is
 * generated, when the settings receive one, and how it is kept out of logged text. The helpers are
 * called directly, with no server running.
 */
#include "app_gui/application/open_api/local_api_security.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tundrel {
namespace {

TEST(LocalApiSecurityTest, HostPartOfAnAuthority) {
  struct Case {
    const char* authority;
    const char* host;  // nullptr: malformed
  };
  // authority_host only parses: it trims, lowercases and drops the port and brackets, so "
  // LOCALHOST:37666 " gives "localhost". It does not decide who is allowed, which is why evil.com
  // comes back as a valid host.
  const Case cases[] = {
      {"localhost", "localhost"},
      {" LOCALHOST:37666 ", "localhost"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"[::1]:37666", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},  // more than one colon: taken whole
      {"evil.com", "evil.com"},
      {"127.0.0.1.evil.com:80", "127.0.0.1.evil.com"},
      {"localhost:", nullptr},      // empty port
      {"localhost:http", nullptr},  // port not a number
      {"[::1", nullptr},            // unclosed bracket
      {"[::1]x", nullptr},
      {"[::1]:", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    std::optional<std::string> host = authority_host(c.authority);
    if (c.host) {
      // ASSERT stops the test here, so an empty optional is never dereferenced on the next line.
      ASSERT_TRUE(host);
      EXPECT_EQ(*host, c.host);
    } else {
      EXPECT_FALSE(host);
    }
  }
}

TEST(LocalApiSecurityTest, HostAndOriginHeaders) {
  struct Case {
    const char* value;
    bool host_ok;
    bool origin_ok;
  };
  // Host takes a bare authority and Origin needs a scheme, so apart from blank values no row
  // passes both. The host must match as a whole: "127.0.0.1.evil.com" starts with a loopback
  // address and is still refused, as is "localhost." with its trailing dot.
  const Case cases[] = {
      {"", true, true},  // absent or empty passes
      {"  ", true, true},
      {"localhost:37666", true, false},  // an origin without its scheme is no browser's
      {"127.0.0.1", true, false},
      {"LOCALHOST", true, false},
      {"http://LOCALHOST", false, true},
      {"evil.com", false, false},
      {"127.0.0.1.evil.com", false, false},
      {"localhost.", false, false},
      {"null", false, false},
      {"http://localhost:37666", false, true},
      {"http://127.0.0.1", false, true},
      {"http://[::1]:8080", false, true},
      {"NULL", false, false},
      {"http://evil.com", false, false},
      {"http://127.0.0.1.evil.com", false, false},
      {"http://localhost@evil.com", false, false},
      {"http://evil.com@localhost", false, false},  // credentials are never a browser's origin
      {"file://", false, false},
      {"http://localhost:", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(host_header_allowed(c.value), c.host_ok);
    EXPECT_EQ(origin_header_allowed(c.value), c.origin_ok);
  }
}

TEST(LocalApiSecurityTest, PresentedToken) {
  struct Case {
    const char* header;
    const char* authorization;
    const char* token;
  };
  // The scheme word matches in any case but needs a space after it, so "Bearerabc" yields no
  // token. A token header of only blanks counts as absent and lets Authorization decide.
  const Case cases[] = {
      {" abc ", "", "abc"},
      {"", "Bearer abc", "abc"},
      {"", "bearer   abc  ", "abc"},
      {"", "BEARER abc", "abc"},
      {"abc", "Bearer other", "abc"},  // the token header comes first
      {"  ", "Bearer abc", "abc"},
      {"", "Basic abc", ""},
      {"", "Bearerabc", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + "|" + c.authorization);
    EXPECT_EQ(presented_token(c.header, c.authorization), c.token);
  }
}

TEST(LocalApiSecurityTest, TokensCompareWhole) {
  const std::string token(64, 'a');
  EXPECT_TRUE(tokens_equal(token, token));
  EXPECT_FALSE(tokens_equal(token.substr(0, 63), token));
  EXPECT_FALSE(tokens_equal(token + "a", token));
  // Differs only in the last of 64 characters, so a comparison that stops short of the end would
  // fail here.
  EXPECT_FALSE(tokens_equal(std::string(63, 'a') + "b", token));
  EXPECT_FALSE(tokens_equal("", token));
  EXPECT_FALSE(tokens_equal("", ""));  // no token configured never matches
}

TEST(LocalApiSecurityTest, GeneratedTokensAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string t = generate_local_api_token();
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  // The set drops duplicates, so 20 entries mean that all 20 tokens differ. With 64 hex digits, or
  // 256 bits, a chance repeat is not a practical concern.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(LocalApiSecurityTest, FirstEnableGetsAToken) {
  // The return value tells whether the settings were changed. While the API is disabled, an empty
  // token stays empty.
  Value off = vmap({{"enabled", false}, {"port", 37666}, {"token", ""}});
  EXPECT_FALSE(ensure_local_api_token(off));
  EXPECT_EQ(off.get("token"), Value(""));

  // A token of only blanks counts as missing and is replaced.
  Value on = vmap({{"enabled", true}, {"port", 37666}, {"token", "  "}});
  EXPECT_TRUE(ensure_local_api_token(on));
  const std::string made(on.get("token").as_string());
  EXPECT_EQ(made.size(), 64u);
  EXPECT_FALSE(ensure_local_api_token(on));  // kept from then on
  EXPECT_EQ(on.get("token"), Value(made));

  // An existing token is kept whatever its length; the 64-digit form applies only to generated
  // ones.
  Value own = vmap({{"enabled", true}, {"token", "chosen"}});
  EXPECT_FALSE(ensure_local_api_token(own));
  EXPECT_EQ(own.get("token"), Value("chosen"));
}

TEST(LocalApiSecurityTest, SecretsNeverReachALine) {
  const std::string token = "0123456789abcdef";
  struct Case {
    std::string in;
    std::string out;
  };
  // The token is replaced wherever it appears, while an authorization line loses everything after
  // its separator up to the line break, even a value that is not the token. The `=` form gains a
  // space before the marker.
  const Case cases[] = {
      {"bad token " + token + " given", "bad token [redacted] given"},
      {"Authorization: Bearer whatever\r\nHost: x", "Authorization: [redacted]\r\nHost: x"},
      {"authorization=Bearer abc", "authorization= [redacted]"},
      {"X-Tundrel-Token: " + token, "X-Tundrel-Token: [redacted]"},
      {"{\"authorization\": \"Bearer 1\"}", "{\"authorization\": \"Bearer 1\"}"},  // a key, not a header line
      {"nothing secret", "nothing secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = redact_local_api_secrets(c.in, token);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(out.find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace tundrel
