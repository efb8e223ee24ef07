/*
 * Sends JSON text through parse_json into a Value and back out through dump_json, and compares the
 * exact bytes, the kinds of the values and the reported error positions. Two small helpers build
 * write options; the tests share no state and can run in any order. Inputs are mostly tables of
 * literal text, so a change in quoting, float layout, key order or error wording shows up at once.
 * Bad input has to raise JsonError, whose message and details are looked at.
 */
#include "lib/io/json_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tundrel {
namespace {

// One line with a blank after each comma and colon, and with sorted keys: {"b":1,"a":2} comes out
// as {"a": 2, "b": 1}.
JsonWriteOptions audit_line() {
  JsonWriteOptions o;
  o.sort_keys = true;
  o.item_separator = ", ";
  o.key_separator = ": ";
  return o;
}

// Sets nothing but the indent, so keys keep their insertion order. Zero is not the one-line form:
// it breaks lines without leading blanks, as [1, 2] in PrettyFormLikePython shows.
JsonWriteOptions pretty(int indent) {
  JsonWriteOptions o;
  o.indent = indent;
  return o;
}

std::vector<std::string> keys_of(const Value& v) { return v.as_map().keys(); }

TEST(JsonIoTest, CompactRoundTripTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "true"},
      {" false ", "false"},
      {"0", "0"},
      {"-0", "0"},
      {"-17", "-17"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"0.00001", "1e-05"},
      {"1E16", "1e+16"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {"\"\"", "\"\""},
      {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\""},
      {"\"\\n\\r\\t\\b\\f\"", "\"\\n\\r\\t\\b\\f\""},
      {"\"\\u0001\\u001F\"", "\"\\u0001\\u001f\""},
      {"\"\\u00e9\\u6837\"", "\"é样\""},
      {"\"\\ud83d\\ude00\"", "\"😀\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1, [2, [3, {}]], {\"a\": []}]", "[1,[2,[3,{}]],{\"a\":[]}]"},
      {"\n{ \"k\" :\t\"v\" ,\r\n \"n\": null }\n", "{\"k\":\"v\",\"n\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dump_json(parse_json(c.in)), c.out);
  }
}

TEST(JsonIoTest, NumberKinds) {
  EXPECT_TRUE(parse_json("42").is_int());
  // A fraction or an exponent decides the kind, not the value: 4e1 is 40 and still a float, while
  // -0 has neither and is an integer.
  EXPECT_TRUE(parse_json("-0").is_int());
  EXPECT_TRUE(parse_json("42.0").is_float());
  EXPECT_TRUE(parse_json("4e1").is_float());
  EXPECT_EQ(parse_json("9223372036854775807").as_int(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_json("-9223372036854775808").as_int(), std::numeric_limits<std::int64_t>::min());
  // Beyond int64: double, in both directions and beyond uint64 as well.
  for (const char* big : {"9223372036854775808", "18446744073709551615", "18446744073709551616",
                          "-9223372036854775809", "123456789012345678901234567890"}) {
    SCOPED_TRACE(big);
    Value v = parse_json(big);
    ASSERT_TRUE(v.is_float());
    EXPECT_DOUBLE_EQ(v.as_float(), std::strtod(big, nullptr));
  }
  EXPECT_EQ(dump_json(parse_json("9223372036854775808")), "9.223372036854776e+18");
  // -0.0 == 0.0 is true, so comparing values would not notice a lost sign.
  EXPECT_TRUE(std::signbit(parse_json("-0.0").as_float()));
}

TEST(JsonIoTest, TreeRoundTripKeepsKindsAndOrder) {
  Value doc = vmap({{"zeta", 1},
                    {"alpha", vlist({1.5, -0.25, 1e300, 5e-324, "x", true, nullptr})},
                    {"mid", vmap({{"b", vmap({})}, {"a", vlist({})}})},
                    {"text", "多行\n\"quoted\"\ttab\\"}});
  for (int indent : {-1, 0, 2, 4}) {
    SCOPED_TRACE(indent);
    Value back = parse_json(dump_json(doc, pretty(indent)));
    EXPECT_TRUE(back.identical(doc)) << back.debug_string();
  }
}

TEST(JsonIoTest, KeyOrderKeptOnReadAndWrite) {
  Value v = parse_json(R"({"b": 1, "a": 2, "c": {"y": 1, "x": 2}})");
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(keys_of(v["c"]), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(dump_json(v), R"({"b":1,"a":2,"c":{"y":1,"x":2}})");
}

TEST(JsonIoTest, SortedKeysAtEveryLevelInCodePointOrder) {
  Value v = vmap({{"b", vmap({{"z", 1}, {"a", 2}})},
                  {"a", vlist({vmap({{"y", 1}, {"x", 2}})})},
                  {"中", 0},
                  {"\xef\xbc\x81", 0},  // U+FF01: before U+1F600 in code points, after it in UTF-16 units
                  {"😀", 0},
                  {"é", 0},
                  {"Z", 0},
                  {"", 0}});
  JsonWriteOptions o;
  o.sort_keys = true;
  // U+1F600 is D83D DE00 in UTF-16 and would come before FF01 there. In UTF-8 the first bytes are
  // F0 and EF, so a plain byte comparison gives the code point order wanted here. The empty key
  // comes first, and a map inside a list is sorted too.
  EXPECT_EQ(dump_json(v, o), R"({"":0,"Z":0,"a":[{"x":2,"y":1}],"b":{"a":2,"z":1},"é":0,"中":0,"！":0,"😀":0})");
  // Sorting is an output matter: the Value keeps its order.
  EXPECT_EQ(v.as_map().entry(0).key(), "b");
}

TEST(JsonIoTest, AuditLineSeparators) {
  Value event = vmap({{"status", "success"},
                      {"action", "takeout"},
                      {"details", vmap({{"record_id", 7}, {"box", 2}})},
                      {"backup_path", nullptr},
                      {"tool_input", vlist({1, "二"})}});
  EXPECT_EQ(dump_json(event, audit_line()),
            R"({"action": "takeout", "backup_path": null, "details": {"box": 2, "record_id": 7}, )"
            R"("status": "success", "tool_input": [1, "二"]})");
}

TEST(JsonIoTest, PrettyFormLikePython) {
  Value v = vmap({{"name", "box"}, {"items", vlist({1, vmap({{"a", vlist({})}, {"b", vmap({})}})})}, {"n", nullptr}});
  EXPECT_EQ(dump_json(v, pretty(2)),
            "{\n"
            "  \"name\": \"box\",\n"
            "  \"items\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": [],\n"
            "      \"b\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"n\": null\n"
            "}");
  // Indent 0 still puts each item on its own line, whereas an empty map and a lone number, below,
  // get no line break at all.
  EXPECT_EQ(dump_json(vlist({1, 2}), pretty(0)), "[\n1,\n2\n]");
  EXPECT_EQ(dump_json(Value::make_map(), pretty(2)), "{}");
  EXPECT_EQ(dump_json(Value(3), pretty(2)), "3");
  // The one-line separators do not leak into the indented form.
  JsonWriteOptions o = audit_line();
  // Sorting still applies with an indent, but the blank of the ", " separator is gone: a line ends
  // in a bare comma.
  o.indent = 1;
  EXPECT_EQ(dump_json(vmap({{"b", 1}, {"a", 2}}), o), "{\n \"a\": 2,\n \"b\": 1\n}");
}

TEST(JsonIoTest, DatesWrittenAsText) {
  EXPECT_EQ(dump_json(vmap({{"stored_at", Date{2024, 3, 5}}})), R"({"stored_at":"2024-03-05"})");
  EXPECT_EQ(parse_json(R"("2024-03-05")").kind(), Kind::String);
}

TEST(JsonIoTest, UnicodeKeptOrEscaped) {
  Value v = vmap({{"细胞", "样本 é 😀"}});
  EXPECT_EQ(dump_json(v), R"({"细胞":"样本 é 😀"})");
  JsonWriteOptions ascii;
  ascii.ensure_ascii = true;
  // The emoji is above U+FFFF and takes two escapes: 1F600 - 10000 = F600, whose upper ten bits
  // give D800 + 3D = D83D and lower ten DC00 + 200 = DE00.
  EXPECT_EQ(dump_json(v, ascii), R"({"\u7ec6\u80de":"\u6837\u672c \u00e9 \ud83d\ude00"})");
  // DEL is printable for JSON, but not ASCII-printable.
  EXPECT_EQ(dump_json(Value("a\x7f"
                            "b")),
            "\"a\x7f"
            "b\"");
  EXPECT_EQ(dump_json(Value("a\x7f"
                            "b"),
                      ascii),
            R"("a\u007fb")");
  // The length is passed because construction from a plain C string would stop at the NUL.
  EXPECT_EQ(dump_json(Value(std::string("nul\0!", 5))), R"("nul\u0000!")");
  EXPECT_EQ(parse_json(dump_json(v, ascii)), v);
}

TEST(JsonIoTest, InvalidUtf8ReplacedOnWrite) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Replacement works byte by byte: EF BF BD is U+FFFD, and a broken sequence yields one for each
  // of its bytes, so the two bytes E6 A0 give two and F4 90 80 80 gives four.
  const Case cases[] = {
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xe6\xa0", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},              // truncated sequence at the end
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},              // overlong '/'
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"ok \xe6\xa0\xb7", "\"ok 样\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out = dump_json(Value(c.in));
    EXPECT_EQ(out, c.out);
    EXPECT_NO_THROW(parse_json(out));
  }
  JsonWriteOptions ascii;
  ascii.ensure_ascii = true;
  EXPECT_EQ(dump_json(Value("x\xff"), ascii), R"("x\ufffd")");
  // Keys get the same treatment.
  EXPECT_EQ(dump_json(vmap({{"k\xfe", 1}})), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(JsonIoTest, InvalidUtf8ReplacedOnRead) {
  // C3 announces a second byte, but a quote follows. The quote must still close the key rather
  // than be swallowed as part of the character.
  Value v = parse_json("{\"name\": \"ab\xff\", \"k\xc3\": [\"\xe6\xa0\"]}");
  EXPECT_EQ(v["name"].as_string(), "ab\xEF\xBF\xBD");
  EXPECT_EQ(keys_of(v)[1], "k\xEF\xBF\xBD");
  EXPECT_EQ(v["k\xEF\xBF\xBD"].at(0).as_string(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonIoTest, RepeatedKeysLastValueFirstPlace) {
  Value v = parse_json(R"({"a": 1, "b": 2, "a": {"x": 1, "x": 3}, "c": 4})");
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(v["a"].identical(vmap({{"x", 3}})));

  // A large object takes the other path through the merge.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k5\": \"again\", \"k39\": null}";
  Value big = parse_json(text);
  ASSERT_EQ(big.size(), 40u);
  EXPECT_EQ(big.as_map().entry(5).key(), "k5");
  EXPECT_EQ(big["k5"].as_string(), "again");
  EXPECT_TRUE(big["k39"].is_null());
  EXPECT_EQ(big.as_map().entry(39).key(), "k39");
}

TEST(JsonIoTest, NonFiniteFloatsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Value& v : {Value(nan), Value(inf), Value(-inf), vmap({{"a", vlist({1, inf})}})}) {
    try {
      dump_json(v);
      ADD_FAILURE() << "no error for " << v.debug_string();
    } catch (const JsonError& e) {
      EXPECT_EQ(e.code(), "json_error");
      EXPECT_NE(std::string(e.what()).find("not JSON compliant"), std::string::npos) << e.what();
    }
  }
  std::string out = "line: ";
  // The NaN comes after two numbers that could already have been written. On failure the string
  // must be back at what it held before, and it can be appended to again.
  EXPECT_THROW(dump_json_to(out, vlist({1, 2, nan})), JsonError);
  EXPECT_EQ(out, "line: ");
  dump_json_to(out, vlist({1}));
  EXPECT_EQ(out, "line: [1]");
}

TEST(JsonIoTest, MalformedTextReportsWhere) {
  struct Case {
    std::string text;
    std::int64_t line, column;
    const char* reason;
  };
  // Columns count from 1, and input that ends too soon is reported one past its last character:
  // three blanks give column 4. [1e400] is reported at the last digit of its number. An empty
  // reason matches any message.
  const Case cases[] = {
      {"", 1, 1, "unexpected end of input"},
      {"   ", 1, 4, "unexpected end of input"},
      {"tru", 1, 4, "invalid literal"},
      {"{\"a\": 1,}", 1, 9, "unexpected '}'"},
      {"[1, 2", 1, 6, "unexpected end of input"},
      {"[1] x", 1, 5, "expected end of input"},
      {"{'a': 1}", 1, 2, "invalid literal"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", 3, 7, "expected ':'"},
      {"[\"\\ud800\"]", 1, 9, "surrogate"},
      {"\"tab\there\"", 1, 5, "control character"},
      {"[01]", 1, 3, ""},
      {"NaN", 1, 1, "invalid literal"},
      {"[1e400]", 1, 6, "number overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_json(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& e) {
      std::string msg = e.what();
      EXPECT_EQ(e.code(), "json_error");
      // rfind with start 0 looks only at the beginning, so this is a prefix test. Column 1 is also
      // a prefix of column 12; the comparison with details below settles the exact numbers.
      EXPECT_EQ(msg.rfind("Invalid JSON at line " + std::to_string(c.line) + ", column " + std::to_string(c.column), 0),
                0u)
          << msg;
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
      EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;
      EXPECT_EQ(e.details()["line"].as_int(), c.line);
      EXPECT_EQ(e.details()["column"].as_int(), c.column);
    }
  }
}

TEST(JsonIoTest, NestingDepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Value deep = parse_json(nested(JSON_MAX_DEPTH));
  int levels = 0;
  for (const Value* p = &deep; p->is_list(); p = &p->at(0)) ++levels;
  EXPECT_EQ(levels, JSON_MAX_DEPTH);
  EXPECT_EQ(dump_json(deep), nested(JSON_MAX_DEPTH));

  // Far deeper input is refused instead of exhausting the stack later.
  for (int depth : {JSON_MAX_DEPTH + 1, 200000}) {
    try {
      parse_json(nested(depth));
      ADD_FAILURE() << "parsed depth " << depth;
    } catch (const JsonError& e) {
      EXPECT_NE(std::string(e.what()).find("nesting deeper than"), std::string::npos) << e.what();
    }
  }
  std::string objects;
  for (int i = 0; i <= JSON_MAX_DEPTH; ++i) objects += "{\"a\":";
  EXPECT_THROW(parse_json(objects), JsonError);
}

}  // namespace
}  // namespace tundrel
