// Building the three provider clients: where model, address and key come from,
// what is refused, and the request body each one sends.
#include "agent/llm/providers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/io/json_io.h"
#include "support/fake_llm_server.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::ScopedEnv;

// Every variable a client reads, cleared for the test's scope.
class CleanEnv {
 public:
  // A variable that a client starts to read has to join this list, otherwise a value set on the
  // developer's machine could reach the tests that expect built-in defaults.
  CleanEnv() {
    for (const char* name : {"DEEPSEEK_API_KEY", "DEEPSEEK_MODEL", "DEEPSEEK_BASE_URL", "ZHIPUAI_API_KEY",
                             "ZHIPU_API_KEY", "GLM_API_KEY", "ZHIPU_MODEL", "ZHIPU_BASE_URL", "MINIMAX_API_KEY",
                             "MINIMAX_MODEL", "MINIMAX_BASE_URL"})
      vars_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }

 private:
  // Held by pointer so that each guard keeps its address while the vector grows, and lives exactly
  // as long as the CleanEnv.
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// The default key gets tests about other settings past the key check. Tests about keys pass their
// own, and a blank one stands for no key given.
LlmClientOptions with_key(const char* key = "sk-test") {
  LlmClientOptions o;
  o.api_key = key;
  return o;
}

// Only a key is given and the environment is cleared, so every value compared here is the one a
// client falls back to.
TEST(ProviderClients, ConstantsMatchTheirCatalogRows) {
  CleanEnv env;
  struct Case {
    std::string provider;
    std::string name;
    std::string model;
    std::string base;
    // The state when the options leave thinking alone: off for zhipu, on for the other two.
    bool thinking;
  } cases[] = {
      {"deepseek", "DeepSeek", "deepseek-flash", "https://api.deepseek.com", true},
      {"zhipu", "Zhipu", "glm-5.3", "https://open.bigmodel.cn/api/paas/v4", false},
      {"minimax", "MiniMax", "MiniMax-M3", "https://api.minimaxi.com/v1", true},
  };
  for (const Case& c : cases) {
    auto client = make_llm_client(c.provider, with_key());
    EXPECT_EQ(client->provider_name(), c.name);
    EXPECT_EQ(client->model(), c.model) << c.provider;
    EXPECT_EQ(client->base_url(), c.base) << c.provider;
    // The path is joined by plain concatenation, so a base address that kept a trailing slash
    // would give a double slash here.
    EXPECT_EQ(client->endpoint(), c.base + "/chat/completions") << c.provider;
    EXPECT_EQ(client->thinking_enabled(), c.thinking) << c.provider;
    EXPECT_EQ(client->timeout_seconds(), DEFAULT_REQUEST_TIMEOUT_SECONDS) << c.provider;
    // The context budget is chosen by the first word of the name, lower-cased.
    std::string first = client->provider_name().substr(0, client->provider_name().find(' '));
    // The cast to unsigned char comes first because std::tolower is undefined for negative char
    // values.
    for (char& ch : first) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Ties the display name to the provider id: "MiniMax" must lower to "minimax". A name without
    // a space is taken whole, since find then returns npos. Renaming a provider so that its first
    // word differs from its id breaks this.
    EXPECT_EQ(first, c.provider);
  }
}

// Each setting is resolved by itself: the argument if it is not blank, then the variable, then the
// default. In the last row the model comes from the environment while the address falls through to
// the default.
TEST(ProviderClients, ArgumentsThenEnvironmentThenDefaults) {
  struct Case {
    const char* name;
    // A function rather than a ready options object, so that a row changes only the fields it is
    // about and the rest stay as with_key left them.
    std::function<void(LlmClientOptions&)> options;
    std::vector<std::pair<const char*, const char*>> env;
    std::string model;
    std::string base;
  } cases[] = {
      {"defaults", [](LlmClientOptions&) {}, {}, "deepseek-flash", "https://api.deepseek.com"},
      {"environment", [](LlmClientOptions&) {},
       {{"DEEPSEEK_MODEL", "deepseek-v4-pro"}, {"DEEPSEEK_BASE_URL", "https://proxy.example/v1/"}},
       "deepseek-v4-pro", "https://proxy.example/v1"},
      {"arguments win",
       [](LlmClientOptions& o) {
         o.model = "  mine  ";
         o.base_url = "https://given.example//";
       },
       {{"DEEPSEEK_MODEL", "deepseek-v4-pro"}, {"DEEPSEEK_BASE_URL", "https://proxy.example"}}, "mine",
       "https://given.example"},
      {"blank arguments count as none",
       [](LlmClientOptions& o) {
         // Blanks alone trim to nothing, so this counts as not given and DEEPSEEK_MODEL is used.
         o.model = "  ";
         o.base_url = "";
       },
       {{"DEEPSEEK_MODEL", "from-env"}}, "from-env", "https://api.deepseek.com"},
  };
  for (const Case& c : cases) {
    // Declared before the row's own variables: it clears first, they are set afterwards, and
    // destruction in reverse order undoes them before the clearing is undone. Building it anew per
    // row keeps one row's variables out of the next.
    CleanEnv env;
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    LlmClientOptions o = with_key();
    c.options(o);
    DeepSeekLLMClient client(o);
    EXPECT_EQ(client.model(), c.model) << c.name;
    EXPECT_EQ(client.base_url(), c.base) << c.name;
  }
}

TEST(ProviderClients, KeyFromArgumentOrFirstSetVariable) {
  // Zhipu tries three variables in order; the server sees which key won.
  test::FakeLlmServer server;
  server.push(test::FakeReply::sse().done());
  struct Case {
    const char* name;
    // Empty means that the key must come from the environment.
    const char* given;
    // A variable holding only a blank is passed over like an unset one: with " ", "k2" and "k3" in
    // the three variables, "k2" is used.
    std::vector<std::pair<const char*, const char*>> env;
    const char* used;
  } cases[] = {
      {"given", "k-given", {{"ZHIPUAI_API_KEY", "k-env"}}, "k-given"},
      {"first variable", "", {{"ZHIPUAI_API_KEY", "k1"}, {"ZHIPU_API_KEY", "k2"}}, "k1"},
      {"second when first empty", "", {{"ZHIPUAI_API_KEY", " "}, {"ZHIPU_API_KEY", "k2"}, {"GLM_API_KEY", "k3"}}, "k2"},
      {"third", "", {{"GLM_API_KEY", "k3"}}, "k3"},
  };
  for (const Case& c : cases) {
    CleanEnv env;
    // Must come after CleanEnv, which clears this same variable. It sends the client to the local
    // fake server.
    ScopedEnv url("ZHIPU_BASE_URL", server.base_url().c_str());
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    ZhipuLLMClient client(with_key(c.given));
    EXPECT_EQ(client.stream_chat(Value::make_list(), Value(), 0.0, {}, [](StreamEvent&&) {}), StreamOutcome::Completed);
    // One server takes the requests of all rows, so the last one recorded is the one this row has
    // just made.
    EXPECT_EQ(server.requests().back().header("Authorization"), std::string("Bearer ") + c.used) << c.name;
  }
}

TEST(ProviderClients, NoKeyIsRefusedWithTheProvidersText) {
  CleanEnv env;
  struct Case {
    const char* provider;
    const char* message;
  } cases[] = {
      {"deepseek", "DEEPSEEK_API_KEY is required"},
      {"zhipu", "ZHIPUAI_API_KEY is required. Set ZHIPU_API_KEY or ZHIPUAI_API_KEY env var."},
      {"minimax", "MINIMAX_API_KEY is required"},
  };
  for (const Case& c : cases) {
    // Only LlmConfigError is caught, so an exception of another type still fails the test.
    try {
      // Three spaces count as no key, and with the environment cleared there is nothing to fall
      // back to.
      make_llm_client(c.provider, with_key("   "));
      ADD_FAILURE() << c.provider << " built without a key";
    } catch (const LlmConfigError& e) {
      EXPECT_STREQ(e.what(), c.message);
      // The wording differs per provider, but this phrase has to stay in all of them.
      EXPECT_NE(std::string(e.what()).find("API_KEY is required"), std::string::npos);
    }
  }
}

TEST(ProviderClients, RefusedAddressesAndKeys) {
  CleanEnv env;
  struct Case {
    const char* name;
    const char* base;
    // A line break inside the key would end the Authorization header early and turn the remainder
    // into a header of its own.
    const char* key;
    const char* code;
  } cases[] = {
      {"plain http to another host", "http://api.example.com", "sk", "llm_insecure_base_url"},
      {"plain http with a loopback-looking user part", "http://127.0.0.1@evil.example/v1", "sk", "llm_insecure_base_url"},
      {"plain http to a loopback-prefixed name", "http://127.0.0.1.evil.example", "sk", "llm_insecure_base_url"},
      {"no scheme", "api.deepseek.com", "sk", "llm_invalid_base_url"},
      {"another scheme", "ftp://127.0.0.1", "sk", "llm_invalid_base_url"},
      {"key with a line break", "https://api.deepseek.com", "sk-1\r\nX-Evil: 1", "llm_api_key_invalid"},
  };
  for (const Case& c : cases) {
    LlmClientOptions o = with_key(c.key);
    o.base_url = c.base;
    try {
      DeepSeekLLMClient client(o);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const LlmConfigError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      // The error text must not repeat the key. Only the line-break row uses a key containing
      // "sk-1", so that row is the one that puts this to the test.
      EXPECT_EQ(std::string(e.what()).find("sk-1"), std::string::npos) << c.name;
    }
  }
  // The accepted side of the same rule: any port, localhost, IPv6 loopback and other 127.x
  // addresses over http, and a scheme in capitals.
  for (const char* fine : {"http://127.0.0.1:8080", "http://localhost/v1", "http://[::1]:9", "http://127.9.9.9",
                           "HTTPS://Upper.example"}) {
    LlmClientOptions o = with_key();
    o.base_url = fine;
    // Braces are needed: with parentheses the statement would declare a new variable named o
    // instead of building a client from the options.
    EXPECT_NO_THROW(DeepSeekLLMClient{o}) << fine;
  }
}

// Builds the body without sending anything. Note that temperature and tools stand in the opposite
// order in request_payload.
Value payload_of(const std::string& provider, const char* model, bool thinking, double temperature,
                 const Value& tools) {
  LlmClientOptions o = with_key();
  o.model = model;
  o.thinking = thinking;
  return make_llm_client(provider, o)->request_payload(parse_json(R"([{"role": "user", "content": "hi"}])"), tools,
                                                      temperature);
}

TEST(ProviderClients, RequestBodiesPerProvider) {
  CleanEnv env;
  const Value tools = parse_json(R"([{"type": "function", "function": {"name": "f"}}])");
  struct Case {
    const char* name;
    const char* provider;
    // For zhipu the model decides what the thinking switch means. With glm-4.7 it turns thinking
    // on or off; with the glm-5.3 models thinking stays enabled and the switch picks the effort,
    // "max" or "low". Capitals in the name make no difference.
    const char* model;
    bool thinking;
    // Not always sent as given: deepseek leaves it out while thinking, and minimax turns 0.0 into
    // 1.0 but passes 0.7 on unchanged.
    double temperature;
    // Without tools an empty list is passed, and the body must then have neither "tools" nor
    // "tool_choice".
    bool with_tools;
    const char* expected_without_messages;
  } cases[] = {
      {"deepseek thinking", "deepseek", "deepseek-flash", true, 0.0, false,
       R"({"model": "deepseek-flash", "stream": true, "thinking": {"type": "enabled"}, "reasoning_effort": "max"})"},
      {"deepseek plain", "deepseek", "deepseek-flash", false, 0.3, true,
       R"({"model": "deepseek-flash", "stream": true, "thinking": {"type": "disabled"}, "temperature": 0.3,
           "tools": [{"type": "function", "function": {"name": "f"}}], "tool_choice": "auto"})"},
      {"zhipu ordinary model", "zhipu", "glm-4.7", false, 0.0, false,
       R"({"model": "glm-4.7", "stream": true, "temperature": 0.0, "thinking": {"type": "disabled"}})"},
      {"zhipu ordinary model thinking", "zhipu", "glm-4.7", true, 0.0, false,
       R"({"model": "glm-4.7", "stream": true, "temperature": 0.0, "thinking": {"type": "enabled"}})"},
      {"zhipu reasoning model, switch off", "zhipu", "GLM-5.3-Flash", false, 0.0, false,
       R"({"model": "GLM-5.3-Flash", "stream": true, "temperature": 0.0, "thinking": {"type": "enabled"},
           "reasoning_effort": "low"})"},
      {"zhipu reasoning model, switch on", "zhipu", "glm-5.3", true, 0.0, false,
       R"({"model": "glm-5.3", "stream": true, "temperature": 0.0, "thinking": {"type": "enabled"},
           "reasoning_effort": "max"})"},
      {"minimax zero temperature", "minimax", "MiniMax-M3", true, 0.0, false,
       R"({"model": "MiniMax-M3", "stream": true, "temperature": 1.0, "reasoning_split": true})"},
      {"minimax own temperature, no thinking", "minimax", "MiniMax-M3", false, 0.7, true,
       R"({"model": "MiniMax-M3", "stream": true, "temperature": 0.7,
           "tools": [{"type": "function", "function": {"name": "f"}}], "tool_choice": "auto"})"},
  };
  for (const Case& c : cases) {
    Value got = payload_of(c.provider, c.model, c.thinking, c.temperature, c.with_tools ? tools : Value::make_list());
    EXPECT_EQ(got["messages"], parse_json(R"([{"role": "user", "content": "hi"}])")) << c.name;
    // Checked above and removed here, so its position among the members is not compared.
    got.erase("messages");
    // identical: the members' order is part of the body.
    Value want = parse_json(c.expected_without_messages);
    EXPECT_TRUE(got.identical(want)) << c.name << "\n got " << got.debug_string() << "\nwant " << want.debug_string();
  }
}

}  // namespace
}  // namespace tundrel
