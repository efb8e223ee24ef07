/*
 * Holds the YAML reader and writer to each other and to fixed tables of text. Strings go through
 * parse_yaml into a Value and Values through dump_yaml back into text; round-trip checks do both
 * and ask for an identical tree and identical bytes. Both directions have two implementations, a
 * direct one for the common block style and the library, and two helpers run the same data through
 * both and demand the same result or the same error. Random data comes from generators with fixed
 * seeds, so a failure repeats.
 */
#include "lib/io/yaml_io.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inventory_generator.h"
#include "lib/platform/atomic_file.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::TempDir;

// Puts the text after "v: " so that it is read as a mapping value, and returns the result as a
// Value of its own, since the parsed map ends with the statement.
Value value_of(const std::string& yaml_value) { return parse_yaml("v: " + yaml_value + "\n")["v"]; }

// Runs f, which must throw YamlError at line/column with reason containing needle.
template <typename F>
void expect_yaml_error(F&& f, int line, int column, const std::string& needle, const std::string& label) {
  try {
    f();
    ADD_FAILURE() << label << ": no error";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.code(), "yaml_error") << label;
    EXPECT_EQ(e.line(), line) << label << ": " << e.what();
    EXPECT_EQ(e.column(), column) << label << ": " << e.what();
    EXPECT_NE(e.reason().find(needle), std::string::npos) << label << ": " << e.what();
    EXPECT_EQ(std::string(e.what()),
              "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + e.reason());
  }
}

void expect_parse_error(const std::string& text, int line, int column, const std::string& needle) {
  expect_yaml_error([&] { (void)parse_yaml(text); }, line, column, needle, text);
}

// ---------------------------------------------------------------------------
// Reading: what plain scalars mean

struct Resolution {
  const char* text;
  // A string literal makes a text Value, so a row such as {"08", "08"} says that the scalar is not
  // resolved to anything else.
  Value expected;
};

TEST(YamlResolveTest, PlainScalarTable) {
  const double inf = std::numeric_limits<double>::infinity();
  // Near misses stay text instead of raising an error. 017 is octal and gives 1 * 8 + 7 = 15,
  // while 08 has no octal reading. An integer past int64 becomes text, not a float, and so does a
  // float too large for a double. An exponent needs a decimal point and a sign: 1.5e+3 is 1500,
  // 1.5e3 and 1e5 are text. 1:30, which YAML 1.1 counts in base 60, stays text too.
  const std::vector<Resolution> table = {
      // null
      {"~", Value()}, {"null", Value()}, {"Null", Value()}, {"NULL", Value()}, {"", Value()},
      {"nULL", "nULL"}, {"none", "none"},
      // bool (YAML 1.1 words, but not y/n)
      {"yes", true}, {"Yes", true}, {"YES", true}, {"no", false}, {"No", false}, {"NO", false},
      {"true", true}, {"True", true}, {"TRUE", true}, {"false", false}, {"False", false}, {"FALSE", false},
      {"on", true}, {"On", true}, {"ON", true}, {"off", false}, {"Off", false}, {"OFF", false},
      {"y", "y"}, {"n", "n"}, {"Y", "Y"}, {"N", "N"}, {"yES", "yES"}, {"tRUE", "tRUE"},
      // int
      {"0", 0}, {"17", 17}, {"-17", -17}, {"+17", 17}, {"1_000", 1000}, {"1_", 1}, {"-0", 0},
      {"017", 15}, {"-017", -15}, {"0_", 0}, {"08", "08"}, {"09", "09"},
      {"0x1F", 31}, {"0x1f", 31}, {"-0x1F", -31}, {"0x_1F", 31}, {"0x", "0x"}, {"0x_", "0x_"}, {"0X1F", "0X1F"},
      {"0b101", 5}, {"-0b101", -5}, {"0b", "0b"}, {"0b_", "0b_"}, {"0b12", "0b12"}, {"0o17", "0o17"},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", "9223372036854775808"}, {"0x8000000000000000", "0x8000000000000000"},
      {"_1", "_1"}, {"1:30", "1:30"}, {"190:20:30", "190:20:30"}, {"1e5", "1e5"}, {"12abc", "12abc"},
      // float
      {"1.5", 1.5}, {"1.", 1.0}, {".5", 0.5}, {"-.5", -0.5}, {"+1.5", 1.5}, {"1_000.5", 1000.5},
      {"1.5e+3", 1500.0}, {"1.5E+3", 1500.0}, {"1.0e-05", 1e-05}, {"1.5e3", "1.5e3"}, {"1.5e+", "1.5e+"},
      {".inf", inf}, {".Inf", inf}, {"+.INF", inf}, {"-.inf", -inf}, {".iNf", ".iNf"},
      {"-.nan", "-.nan"}, {".", "."}, {"-.", "-."}, {"._", "._"}, {"1.2.3", "1.2.3"},
      {"1:30.5", "1:30.5"}, {"1.0e+999", "1.0e+999"},
      // date: only a valid YYYY-MM-DD; everything else stays text
      {"2024-01-02", Date{2024, 1, 2}}, {"2024-02-29", Date{2024, 2, 29}}, {"0001-01-01", Date{1, 1, 1}},
      {"2023-02-29", "2023-02-29"}, {"2024-02-30", "2024-02-30"}, {"2024-13-01", "2024-13-01"},
      {"2024-1-2", "2024-1-2"}, {"2024-01-02 10:00:00", "2024-01-02 10:00:00"},
      {"2024-01-02T10:00:00Z", "2024-01-02T10:00:00Z"},
      // text
      {"HeLa", "HeLa"}, {"10 mM", "10 mM"}, {"3T3", "3T3"}, {"no way", "no way"}, {"<<", "<<"}, {"=", "="},
      {"复苏良好", "复苏良好"},
  };
  for (const auto& row : table) {
    // Each row is tried twice, straight through the resolver and as a value in a document, so that
    // the two cannot drift apart.
    Value got = resolve_plain_scalar(row.text);
    EXPECT_TRUE(got.identical(row.expected))
        << "'" << row.text << "' gave " << got.debug_string() << ", want " << row.expected.debug_string();
    Value parsed = value_of(row.text);
    EXPECT_TRUE(parsed.identical(row.expected))
        << "v: " << row.text << " gave " << parsed.debug_string() << ", want " << row.expected.debug_string();
    // The demand goes one way: what resolves to a non-string must count as ambiguous. Text may
    // count as ambiguous as well; 1e5 resolves to text and is still quoted on writing.
    if (!got.is_string()) {
      EXPECT_TRUE(yaml_plain_text_is_ambiguous(row.text)) << row.text;
    }
  }
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".nan").as_float()));
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN").as_float()));
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NAN").as_float()));
}

TEST(YamlResolveTest, QuotedAndBlockScalarsAreAlwaysText) {
  // The block scalars differ in their last line break: | keeps it, so e is "123\n", and >- strips
  // it, so f is "1.5" without one.
  Value v = parse_yaml(
      "a: '123'\n"
      "b: \"yes\"\n"
      "c: ''\n"
      "d: '2024-01-02'\n"
      "e: |\n  123\n"
      "f: >-\n  1.5\n"
      "g: \"null\"\n");
  EXPECT_TRUE(v.identical(vmap({{"a", "123"},
                                {"b", "yes"},
                                {"c", ""},
                                {"d", "2024-01-02"},
                                {"e", "123\n"},
                                {"f", "1.5"},
                                {"g", "null"}})));
}

TEST(YamlReadTest, ExplicitTags) {
  // A tag can accept more than plain resolution does. !!float takes 1e5 and a number without a
  // point, and reads 017 in decimal as 17.0, whereas !!int reads -017 in octal as -15. !!str
  // without a value gives an empty text, not null, and !!timestamp takes a month and a day of one
  // digit.
  const std::vector<Resolution> ok = {
      {"!!str 123", "123"},
      {"!!str", ""},
      {"!!str yes", "yes"},
      {"!!int '42'", 42},
      {"!!int 0x1F", 31},
      {"!!int -017", -15},
      {"!!float 1", 1.0},
      {"!!float '1.5'", 1.5},
      {"!!float 1e5", 100000.0},
      {"!!float 017", 17.0},
      {"!!float -.inf", -std::numeric_limits<double>::infinity()},
      {"!!bool yes", true},
      {"!!bool \"False\"", false},
      {"!!null ''", Value()},
      {"!!null ~", Value()},
      {"!!timestamp 2024-1-2", Date{2024, 1, 2}},
      {"!!timestamp '2024-01-02'", Date{2024, 1, 2}},
      {"! 123", "123"},  // non-specific: the text, not resolved
      {"!!map {a: 1}", vmap({{"a", 1}})},
      {"!!seq [1]", vlist({1})},
      {"! [1]", vlist({1})},
  };
  for (const auto& row : ok) {
    Value got = value_of(row.text);
    EXPECT_TRUE(got.identical(row.expected)) << row.text << " gave " << got.debug_string();
  }

  struct Bad {
    const char* text;
    const char* needle;
  };
  // A tag that does not fit its value is an error, not a fallback to text; for !!timestamp even a
  // valid time of day is refused. !!binary, !!set and !!omap, which YAML 1.1 defines, are turned
  // away like private tags.
  const std::vector<Bad> bad = {
      {"!!int abc", "cannot read 'abc' as !!int"},
      {"!!int 99999999999999999999", "as !!int"},
      {"!!int 1:30", "as !!int"},
      {"!!float abc", "as !!float"},
      {"!!float 0x1F", "as !!float"},
      {"!!bool 1", "as !!bool"},
      {"!!null x", "as !!null"},
      {"!!timestamp 2024-02-30", "as !!timestamp"},
      {"!!timestamp '2024-01-02 10:00:00'", "as !!timestamp"},
      {"!!map [1]", "tag !!map on a sequence"},
      {"!!str {a: 1}", "tag !!str on a mapping"},
      {"!!seq x", "tag !!seq on a scalar"},
      {"!!python/object:os.system x", "unsupported tag '!!python/object:os.system'"},
      {"!!python/object/apply:os.system [ls]", "unsupported tag '!!python/object/apply:os.system'"},
      {"!custom x", "unsupported tag '!custom'"},
      {"!!binary aGk=", "unsupported tag '!!binary'"},
      {"!!set {a: null}", "unsupported tag '!!set'"},
      {"!!omap [{a: 1}]", "unsupported tag '!!omap'"},
      {"!<tag:example.com,2000:x> y", "unsupported tag 'tag:example.com,2000:x'"},
  };
  for (const auto& row : bad) expect_parse_error(std::string("a: 1\nv: ") + row.text + "\n", 2, 4, row.needle);
  // Keys are checked too.
  expect_parse_error("a: 1\n!custom k: v\n", 2, 1, "unsupported tag '!custom'");
  // Keys are kept as text, and still a tag on one has to fit: k is no integer.
  expect_parse_error("!!int k: v\n", 1, 1, "as !!int");
}

// ---------------------------------------------------------------------------
// Reading: structure

TEST(YamlReadTest, DocumentsAndRoots) {
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n").is_null());
  EXPECT_TRUE(parse_yaml("---\n").is_null());
  EXPECT_TRUE(parse_yaml("---\na: 1\n...\n").identical(vmap({{"a", 1}})));
  EXPECT_TRUE(parse_yaml("- 1\n- x\n").identical(vlist({1, "x"})));
  EXPECT_TRUE(parse_yaml("42\n").identical(Value(42)));
  // The mark is a literal of its own, because a would otherwise be read as a further digit of
  // \xBF.
  EXPECT_TRUE(parse_yaml("\xEF\xBB\xBF" "a: 1\n").identical(vmap({{"a", 1}})));   // byte order mark
  EXPECT_TRUE(parse_yaml("a: 1\r\nb: x y\r\n").identical(vmap({{"a", 1}, {"b", "x y"}})));  // CRLF
  EXPECT_TRUE(parse_yaml("a:\n- 1\n- [2, {b: c}]\nd: {}\ne: []\nf:\n")
                  .identical(vmap({{"a", vlist({1, vlist({2, vmap({{"b", "c"}})})})},
                                   {"d", Value::make_map()},
                                   {"e", Value::make_list()},
                                   {"f", Value()}})));
  // The position is that of the --- that opens the second document.
  expect_parse_error("a: 1\n---\nb: 2\n", 2, 1, "expected a single document");
  expect_parse_error("a\n...\n--- b\n", 3, 1, "expected a single document");
}

TEST(YamlReadTest, KeysAreTextInFileOrder) {
  // A key is the text as spelled, after quotes are taken off. 0x1F does not become 31, 1.50 keeps
  // its zero, and null and ~ are two different keys.
  Value v = parse_yaml("zeta: 0\n1: a\n0x1F: b\nnull: c\n~: d\ntrue: e\n2024-01-02: f\n'q': g\n\"\": h\n1.50: i\n");
  std::vector<std::string> keys = v.as_map().keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "1", "0x1F", "null", "~", "true", "2024-01-02", "q", "", "1.50"}));
  EXPECT_EQ(v["1"], Value("a"));
}

TEST(YamlReadTest, RefusedKeys) {
  // Points at the second box of the second item. The box of the first item is in another mapping
  // and does not count.
  expect_parse_error("inventory:\n- id: 1\n  box: 1\n  position: 5\n- id: 2\n  box: 2\n  box: 3\n", 7, 3,
                     "duplicate key 'box'");
  expect_parse_error("a: 1\n'a': 2\n", 2, 1, "duplicate key 'a'");
  expect_parse_error("1: x\n'1': y\n", 2, 1, "duplicate key '1'");
  expect_parse_error("v: {a: 1, b: 2, a: 3}\n", 1, 17, "duplicate key 'a'");
  {
    // A large map finds its duplicates too.
    std::string big;
    for (int i = 0; i < 100; ++i) big += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    expect_parse_error(big + "k42: again\n", 101, 1, "duplicate key 'k42'");
    EXPECT_EQ(parse_yaml(big).size(), 100u);
  }
  EXPECT_NO_THROW(parse_yaml("a: {x: 1}\nb: {x: 2}\n"));  // same key in different maps
  try {
    parse_yaml("a: 1\na: 2\n");
    ADD_FAILURE() << "a duplicate key was accepted";
  } catch (const YamlError& e) {
    // The key and the line are also there as data, so a caller need not take the message apart.
    EXPECT_EQ(e.details()["key"], Value("a"));
    EXPECT_EQ(e.details()["line"], Value(2));
  }
  expect_parse_error("? [1, 2]\n: x\n", 1, 3, "a sequence cannot be a mapping key");
  expect_parse_error("? {a: 1}\n: x\n", 1, 3, "a mapping cannot be a mapping key");
  expect_parse_error("[1, 2]: x\n", 1, 1, "a sequence cannot be a mapping key");
  // Resolving the alias would give the list, so it is refused like a literal one; the position is
  // that of the alias, not of the anchor.
  expect_parse_error("a: &l [1]\n*l : x\n", 2, 1, "alias 'l' to a collection cannot be a mapping key");
}

TEST(YamlReadTest, AnchorsAndAliasesAreDeepCopies) {
  // An anchor on a scalar hands on the resolved value, so *n is 15, as 017 is. An anchor can also
  // sit on a key, and *k then gives the key's text.
  Value v = parse_yaml(
      "a: &x [1, {b: 2}]\n"
      "c: *x\n"
      "d: &n 017\n"
      "e: *n\n"
      "&k name: 1\n"
      "f: *k\n");
  EXPECT_TRUE(v["c"].identical(vlist({1, vmap({{"b", 2}})})));
  EXPECT_TRUE(v["e"].identical(Value(15)));
  EXPECT_TRUE(v["name"].identical(Value(1)));
  EXPECT_TRUE(v["f"].identical(Value("name")));
  // The alias key repeats "name".
  expect_parse_error("&k name: 1\n*k : 2\n", 2, 1, "duplicate key 'name'");
  expect_parse_error("a: *nope\n", 1, 4, "found undefined alias 'nope'");
  // The list is still open when *r is reached at column 11, so there is nothing finished to copy.
  expect_parse_error("a: &r [1, *r]\n", 1, 11, "recursive alias 'r'");
}

TEST(YamlReadTest, MergeKeys) {
  // Keys brought in by << give way to the mapping's own: m1 has b = 3 and m6 has z = 2, and
  // neither counts as a duplicate. In m1 the replaced b stays in its merged place after a.
  Value v = parse_yaml(
      "base: &base {a: 1, b: 2}\n"
      "other: &other {b: 20, c: 30}\n"
      "m1:\n  <<: *base\n  b: 3\n"
      "m2:\n  <<: [*base, *other]\n"
      "m3:\n  x: 0\n  <<: *base\n"
      "m4:\n  <<: *base\n  <<: *other\n"
      "m5:\n  '<<': literal\n"
      "m6:\n  <<: {z: 1}\n  z: 2\n");
  EXPECT_TRUE(v["m1"].identical(vmap({{"a", 1}, {"b", 3}})));
  // In a list the earlier mapping wins, so b is 2. The order b, c, a is what comes from laying
  // down the last mapping first and then the one before it: b = 20 and c = 30, then a = 1 is added
  // and b is overwritten in place.
  EXPECT_TRUE(v["m2"].identical(vmap({{"b", 2}, {"c", 30}, {"a", 1}})));
  // Merged keys go to the front even when << is written after x.
  EXPECT_TRUE(v["m3"].identical(vmap({{"a", 1}, {"b", 2}, {"x", 0}})));
  // With two << lines the later one wins, the opposite of the list form: b is 20.
  EXPECT_TRUE(v["m4"].identical(vmap({{"a", 1}, {"b", 20}, {"c", 30}})));
  EXPECT_TRUE(v["m5"].identical(vmap({{"<<", "literal"}})));
  EXPECT_TRUE(v["m6"].identical(vmap({{"z", 2}})));
  expect_parse_error("a:\n  <<: 1\n", 2, 7, "expected a mapping or list of mappings for merging");
  // The error points at the list as a whole, not at the element 2 inside it.
  expect_parse_error("a:\n  <<: [{x: 1}, 2]\n", 2, 7, "expected a mapping or list of mappings for merging");
  // Merging lifts the ban on repeats for merged keys only; the mapping's own y may still occur
  // once.
  expect_parse_error("a:\n  <<: {x: 1}\n  y: 1\n  y: 2\n", 4, 3, "duplicate key 'y'");
}

TEST(YamlReadTest, AliasExpansionIsBounded) {
  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", " : "") + prev;
    bomb += "]\n";
  }
  try {
    parse_yaml(bomb);
    ADD_FAILURE() << "alias bomb accepted";
  } catch (const YamlError& e) {
    EXPECT_NE(e.reason().find("aliases expand to more than 1000000 nodes"), std::string::npos) << e.what();
  }
  // Ordinary reuse is fine.
  std::string records = "defaults: &d {medium: DMEM, passage: 1, note: null}\nitems:\n";
  for (int i = 0; i < 2000; ++i) records += "- <<: *d\n  id: " + std::to_string(i) + "\n";
  Value v = parse_yaml(records);
  EXPECT_EQ(v["items"].size(), 2000u);
  EXPECT_TRUE(v["items"].at(1999).identical(vmap({{"medium", "DMEM"}, {"passage", 1}, {"note", Value()}, {"id", 1999}})));
}

TEST(YamlReadTest, NestingDepthIsBounded) {
  auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
  Value v = parse_yaml(nested(YAML_MAX_DEPTH));
  int depth = 0;
  for (const Value* p = &v; p->is_list(); p = p->size() ? &p->as_list()[0] : nullptr) {
    ++depth;
    // Leaves before the step of the loop runs, so as_list()[0] is not taken from the empty
    // innermost list and p does not become null.
    if (!p->size()) break;
  }
  EXPECT_EQ(depth, YAML_MAX_DEPTH);
  // The column is that of the first bracket too many. The text says 256, so a change of
  // YAML_MAX_DEPTH has to be made here as well.
  expect_parse_error(nested(YAML_MAX_DEPTH + 1), 1, YAML_MAX_DEPTH + 1, "nesting deeper than 256 levels");
}

TEST(YamlReadTest, SyntaxErrorsCarryTheParsersTextAndPosition) {
  expect_parse_error("a: b: c\n", 1, 5, "mapping values are not allowed in this context");
  expect_parse_error("a: [1, 2\nb: 3\n", 2, 2, "did not find expected ',' or ']'");
  expect_parse_error("a:\n\tb: 1\n", 2, 1, "found character that cannot start any token");
  expect_parse_error("a: 'open\n", 2, 1, "found unexpected end of stream");
  expect_parse_error("a: 1\nb: \xff\n", 2, 4, "invalid leading UTF-8 octet");
  expect_parse_error("a: 1\nb: x\x01y\n", 2, 5, "control characters are not allowed");
}

TEST(YamlReadTest, LoadFile) {
  TempDir dir;
  test::write_file(dir / "ok.yaml", "meta:\n  version: '1.0'\ninventory: []\n");
  EXPECT_TRUE(load_yaml_file(dir / "ok.yaml")
                  .identical(vmap({{"meta", vmap({{"version", "1.0"}})}, {"inventory", Value::make_list()}})));
  test::write_file(dir / "empty.yaml", "");
  EXPECT_TRUE(load_yaml_file(dir / "empty.yaml").is_null());

  test::write_file(dir / "dup.yaml", "a: 1\nb: 2\na: 3\n");
  expect_yaml_error([&] { (void)load_yaml_file(dir / "dup.yaml"); }, 3, 1, "duplicate key 'a'", "dup.yaml");
  test::write_file(dir / "bad_utf8.yaml", "a: 1\nb: 2\nc: \xc3\x28\n");
  expect_yaml_error([&] { (void)load_yaml_file(dir / "bad_utf8.yaml"); }, 3, 5, "UTF-8", "bad_utf8.yaml");

  // A file that cannot be opened or read is an IoError; YamlError is kept for text that is there
  // but wrong.
  EXPECT_THROW(load_yaml_file(dir / "missing.yaml"), IoError);
  try {
    load_yaml_file(dir.path());  // a directory cannot be read
    ADD_FAILURE() << "directory read";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), "io_error");
    EXPECT_NE(std::string(e.what()).find(dir.path().string()), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Writing

TEST(YamlWriteTest, BlockStyleInInsertionOrder) {
  Value doc = vmap({
      {"meta", vmap({{"version", "1.0"},
                     {"box_layout", vmap({{"rows", 9}, {"box_numbers", vlist({1, 2})}})},
                     {"box_tags", Value::make_map()},
                     {"custom_fields", Value::make_list()}})},
      {"inventory", vlist({vmap({{"zeta", 1},
                                 {"alpha", Value()},
                                 {"cell_line", "HeLa"},
                                 {"stored_at", Date{2024, 1, 2}},
                                 {"frozen_at", "2024-01-02"},
                                 {"ok", true},
                                 {"no", false},
                                 {"concentration", 1.5},
                                 {"note", "复苏良好"},
                                 {"storage_events", vlist({vmap({{"date", "2024-02-03"}, {"positions", vlist({5})}})})}})})},
  });
  // List items stand in the same column as the key above them. Quotes mark text that would change
  // kind when read: the text 1.0, the text 2024-01-02 under frozen_at next to the real Date under
  // stored_at, and the key no, which the writer quotes although the reader keeps keys as text.
  EXPECT_EQ(dump_yaml(doc),
            "meta:\n"
            "  version: '1.0'\n"
            "  box_layout:\n"
            "    rows: 9\n"
            "    box_numbers:\n"
            "    - 1\n"
            "    - 2\n"
            "  box_tags: {}\n"
            "  custom_fields: []\n"
            "inventory:\n"
            "- zeta: 1\n"
            "  alpha: null\n"
            "  cell_line: HeLa\n"
            "  stored_at: 2024-01-02\n"
            "  frozen_at: '2024-01-02'\n"
            "  ok: true\n"
            "  'no': false\n"
            "  concentration: 1.5\n"
            "  note: 复苏良好\n"
            "  storage_events:\n"
            "  - date: '2024-02-03'\n"
            "    positions:\n"
            "    - 5\n");
  EXPECT_EQ(dump_yaml(Value(7)), "7\n");
  EXPECT_EQ(dump_yaml(Value::make_list()), "[]\n");
  EXPECT_EQ(dump_yaml(Value::make_map()), "{}\n");
}

TEST(YamlWriteTest, RewritesAFileInTheCommonLoadersLayoutByteForByte) {
  std::string text = test::read_file(test::fixture("yaml/inventory_pyyaml_style.yaml"));
  Value doc = parse_yaml(text);
  // The two records differ in kind under the same key. If reading made both alike, the writer
  // could no longer tell where the quotes belong and the bytes would differ.
  EXPECT_TRUE(doc["inventory"].at(0)["stored_at"].is_date());
  EXPECT_TRUE(doc["inventory"].at(1)["stored_at"].is_string());
  EXPECT_EQ(dump_yaml(doc), text);
}

TEST(YamlWriteTest, ScalarForms) {
  struct Row {
    Value value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A float in exponent form gets a decimal point, 1.0e-05 and not 1e-05, because the reader takes
  // the latter as text. A Date pads its year to four digits. Inside single quotes a quote is
  // doubled, so 'q' becomes '''q''', while the quote in it's needs nothing because the text stays
  // plain.
  const std::vector<Row> table = {
      {Value(), "null"}, {true, "true"}, {false, "false"}, {0, "0"}, {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.5, "1.5"}, {100.0, "100.0"}, {-0.0, "-0.0"}, {1e-05, "1.0e-05"}, {1e16, "1.0e+16"},
      {1.5e-07, "1.5e-07"}, {5e-324, "5.0e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, ".inf"}, {-inf, "-.inf"}, {std::nan(""), ".nan"},
      {Date{2024, 1, 2}, "2024-01-02"}, {Date{99, 12, 31}, "0099-12-31"},
      // Texts that would read back as something else are single-quoted.
      {"1.0", "'1.0'"}, {"yes", "'yes'"}, {"y", "'y'"}, {"N", "'N'"}, {"123", "'123'"}, {"0x1F", "'0x1F'"},
      {"2024-01-02", "'2024-01-02'"}, {"2024-1-2", "'2024-1-2'"}, {"2024-01-02 10:00:00", "'2024-01-02 10:00:00'"},
      {"12:30", "'12:30'"}, {"", "''"}, {"null", "'null'"}, {"~", "'~'"}, {"<<", "'<<'"}, {"=", "'='"},
      {" lead", "' lead'"}, {"trail ", "'trail '"}, {"1e5", "'1e5'"}, {"-.5", "'-.5'"}, {".inf", "'.inf'"},
      {"0o17", "'0o17'"}, {"08", "'08'"}, {"1_000", "'1_000'"}, {"nULL", "'nULL'"}, {"9223372036854775808", "'9223372036854775808'"},
      {"- x", "'- x'"}, {"a: b", "'a: b'"}, {"x #y", "'x #y'"}, {"#c", "'#c'"}, {"*alias", "'*alias'"},
      {"it's", "it's"}, {"'q'", "'''q'''"},
      // Characters that single quotes cannot hold go double-quoted.
      {"a\tb", "\"a\\tb\""}, {"a\rb", "\"a\\rb\""}, {std::string("a\0b", 3), "\"a\\0b\""},
      // Plain stays plain.
      {"HeLa", "HeLa"}, {"3T3", "3T3"}, {"10 mM", "10 mM"}, {"1st passage", "1st passage"}, {"中文样本", "中文样本"},
      {"a-b", "a-b"}, {".", "."}, {"McCoy's 5A", "McCoy's 5A"},
  };
  for (const auto& row : table) {
    std::string want = std::string("v: ") + row.text + "\n";
    EXPECT_EQ(dump_yaml(vmap({{"v", row.value}})), want) << row.value.debug_string();
  }
  // Keys are quoted by the same rule.
  EXPECT_EQ(dump_yaml(vmap({{"1", "x"}, {"yes", "y"}, {"", 0}, {"plain", 1}})), "'1': x\n'yes': 'y'\n'': 0\nplain: 1\n");
  // Multi-line text is a literal block.
  EXPECT_EQ(dump_yaml(vmap({{"note", "line 1\nline 2\n"}, {"b", "x\ny"}})), "note: |\n  line 1\n  line 2\nb: |-\n  x\n  y\n");
}

// Shared by the round-trip test and the comparison of the two writers, where the strings serve as
// keys as well as values.
std::vector<std::string> tricky_strings() {
  // Lengths are given where a NUL is inside: "nul\0inside" is 3 + 1 + 6 = 10 bytes and would end
  // after three as a C string.
  std::vector<std::string> out = {
      "", " ", "  ", "\t", "\n", "\n\n", "\r\n", "a\r\nb", "a\nb", "a\n", "a\n\n\n", "\na", "  lead\nline",
      "trailing \nspace", "line\n  indented\n", "tab\tinside", "ends with tab\t", std::string("nul\0inside", 10),
      std::string(1, '\0'), "\x01", "\x7f", "\u0085", "\u00a0", "\u2028", "\u2029", "a\u2028b", "\ufeffbom", "\ufffd",
      "😀", "emoji 😀 in text", "复苏良好，细胞状态正常", "Ünïcödé", "# not a comment", "a: b", "a:b", "key:", "- item",
      "-", "--", "---", "--- x", "...", "... x", "? q", "?", ":", ": x", "!tag", "&anchor", "*alias", "%percent", "@at",
      "`tick", "'single'", "\"double\"", "both ' and \"", "back\\slash", "{a}", "[a]", ",", "|", ">", "|-", "x,y",
      "x]", "x}", "a #b", "a# b", "a ", " a", "x  y", "x   y   z", "1.0", "yes", "y", "123", "0x1F", "2024-01-02",
      "2024-1-2", "2024-01-02 10:00:00", "2024-01-02T10:00:00Z", "12:30", "null", "~", "<<", "=", "1e5", ".5",
      "-.5", "+1", ".inf", "-.nan", ".NaN", "0o17", "0b101", "017", "08", "1_000", "190:20:30", "._", ".", "True",
      "OFF", "on", "n", "N", "nULL", "9223372036854775808", "-9223372036854775809", "1.0e+999",
  };
  std::string words;
  // The 40 words and 39 blanks make 269 characters, enough for more than one fold at a width of
  // 120.
  for (int i = 0; i < 40; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);
  out.push_back(words);                              // > 120 chars, folds at spaces
  out.push_back(words + "  double  spaces  " + words);
  out.push_back(std::string(300, 'x'));              // long, no spaces
  out.push_back(std::string(150, 'y') + "\n" + words + "\n");
  out.push_back("'" + words + "'");
  out.push_back("1:" + words);
  std::string long_cjk;
  // 160 characters but 480 bytes, which tells a width counted in characters from one counted in
  // bytes.
  for (int i = 0; i < 80; ++i) long_cjk += "样本";
  out.push_back(long_cjk);
  return out;
}

// Asks for two things: the text reads back as the identical value, and writing that value again
// gives the same bytes, so a document does not change by being loaded and saved.
void expect_round_trip(const Value& v, const YamlWriteOptions& opts = {}) {
  std::string text = dump_yaml(v, opts);
  Value back;
  try {
    back = parse_yaml(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << v.debug_string() << " wrote text that does not parse: " << e.what() << "\n" << text;
    return;
  }
  EXPECT_TRUE(back.identical(v)) << v.debug_string() << " came back as " << back.debug_string() << "\n" << text;
  EXPECT_EQ(dump_yaml(back, opts), text) << v.debug_string();
}

TEST(YamlWriteTest, TrickyStringsRoundTripAsValuesAndKeys) {
  for (const std::string& s : tricky_strings()) {
    expect_round_trip(Value(s));
    expect_round_trip(vmap({{"v", s}}));
    expect_round_trip(vmap({{s, s}}));
    expect_round_trip(vlist({s, vmap({{s, vlist({s})}})}));
    // A width of 40 and an indent of 4 move the folds and the start of nested lines.
    expect_round_trip(vmap({{"v", s}}), YamlWriteOptions{40, 4});
  }
}

TEST(YamlWriteTest, OtherScalarsAndEmptiesRoundTrip) {
  const double inf = std::numeric_limits<double>::infinity();
  // 5e-324 is the smallest positive double and 2.2250738585072014e-308 the smallest normal one,
  // and the dates run from year 1 to 9999. NaN is among the values, so identical must hold between
  // two NaNs, which == on doubles does not.
  for (Value v : {Value(), Value(true), Value(false), Value(0), Value(std::numeric_limits<std::int64_t>::max()),
                  Value(std::numeric_limits<std::int64_t>::min()), Value(0.1), Value(-0.0), Value(1e-05),
                  Value(1e300), Value(5e-324), Value(2.2250738585072014e-308), Value(123456789.125), Value(inf),
                  Value(-inf), Value(std::nan("")), Value(Date{2024, 2, 29}), Value(Date{1, 1, 1}),
                  Value(Date{9999, 12, 31})}) {
    expect_round_trip(v);
    expect_round_trip(vmap({{"k", v}}));
    expect_round_trip(vlist({v}));
  }
  expect_round_trip(vmap({{"a", Value::make_list()},
                          {"b", Value::make_map()},
                          {"c", vlist({Value::make_list(), Value::make_map(), vlist({Value::make_list()})})},
                          {"d", vmap({{"e", vmap({{"f", Value::make_map()}})}})}}));
  expect_round_trip(vlist({vlist({vlist({1})}), vmap({{"x", vlist({vmap({{"y", Value()}})})}})}));
}

TEST(YamlWriteTest, RandomTextsRoundTrip) {
  // Short texts from pieces that matter to YAML: anything a resolver could read
  // as a non-string must come out quoted.
  const std::vector<std::string> pieces = {"0", "1", "7", "9", "_", ".", ":", "-", "+", "e", "E", "x", "b", "o",
                                           "y", "n", "N", "Y", "t", "r", "u", "l", "a", "s", "f", "O", " ", "#",
                                           "'", "\"", "\n", "\t", "~", "<", "=", "!", "&", "*", "[", "{", ",", "?",
                                           "|", ">", "%", "@", "`", "中", "😀", "\r", "\\", "inf", "nan", "2024-",
                                           "01", "-0", "T", "Z", "null", "true"};
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    int n = std::uniform_int_distribution<int>(0, 8)(rng);
    for (int k = 0; k < n; ++k) s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    if (!resolve_plain_scalar(s).is_string()) {
      EXPECT_TRUE(yaml_plain_text_is_ambiguous(s)) << s;
    }
    Value v = vmap({{s, s}, {"list", vlist({s})}});
    std::string text = dump_yaml(v);
    Value back;
    try {
      back = parse_yaml(text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "'" << s << "' wrote unreadable text: " << e.what() << "\n" << text;
      continue;
    }
    ASSERT_TRUE(back.identical(v)) << "'" << s << "'\n" << text << "\nback: " << back.debug_string();
  }
}

TEST(YamlWriteTest, GeneratedInventoryRoundTrips) {
  Value doc = bench::generate_inventory(3000, 7);
  std::string text = dump_yaml(doc);
  Value back = parse_yaml(text);
  EXPECT_TRUE(back.identical(doc));
  EXPECT_EQ(dump_yaml(back), text);
  // The generator's promises: record key order, takeouts, distinct active slots.
  const Value& first = doc["inventory"].at(0);
  std::vector<std::string> keys = first.as_map().keys();
  std::vector<std::string> want = {"id",     "box",           "position", "cell_line", "short_name", "passage",
                                   "medium", "concentration", "note",     "stored_at"};
  // Compares the first ten keys only, since the three-iterator form stops with want. It needs a
  // record of at least ten keys; storage_events may follow.
  EXPECT_TRUE(std::equal(want.begin(), want.end(), keys.begin()));
  int taken = 0;
  std::set<std::pair<std::int64_t, std::int64_t>> slots;
  for (const Value& rec : doc["inventory"].as_list()) {
    EXPECT_TRUE(rec["stored_at"].is_date());
    // A record without a position has been taken out and must say so in its first event; it holds
    // no slot.
    if (rec["position"].is_null()) {
      ++taken;
      EXPECT_EQ(rec["storage_events"].at(0)["action"], Value("takeout"));
    } else {
      // emplace reports false when the pair of box and position is already in the set, which means
      // two records in one slot.
      EXPECT_TRUE(slots.emplace(rec["box"].as_int(), rec["position"].as_int()).second);
    }
  }
  EXPECT_GT(taken, 300);
  EXPECT_LT(taken, 600);
  EXPECT_LE(static_cast<std::int64_t>(slots.size()), doc["meta"]["box_layout"]["box_count"].as_int() * 81);
}

TEST(YamlWriteTest, RefusesWhatWouldNotReadBack) {
  struct Row {
    Value value;
    const char* path;
    const char* needle;
  };
  // append takes a key without refusing a repeat, so a Map can hold what the reader would turn
  // away, and the writer has to find it.
  Map dup;
  dup.append("a", 1);
  dup.append("a", 2);
  Map big_dup;
  for (int i = 0; i < 40; ++i) big_dup.append("k" + std::to_string(i), i);
  big_dup.append("k7", 0);
  Value deep;
  // The <= wraps once more than the limit; the innermost list holds a null.
  for (int i = 0; i <= YAML_MAX_DEPTH; ++i) deep = vlist({deep});
  const std::vector<Row> table = {
      {vmap({{"inventory", vlist({vmap({{"note", "bad \xff byte"}})})}}), "inventory.0.note", "not valid UTF-8"},
      {vmap({{"k\xc3", 1}}), "k\xc3", "not valid UTF-8"},
      {vmap({{"s", "\xed\xa0\x80"}}), "s", "not valid UTF-8"},     // a surrogate
      {vmap({{"o", "\xc0\xaf"}}), "o", "not valid UTF-8"},         // overlong
      {vmap({{"h", "\xf4\x90\x80\x80"}}), "h", "not valid UTF-8"}, // past U+10FFFF
      {vmap({{"d", Date{2024, 2, 30}}}), "d", "invalid date"},
      {vmap({{"m", Value(std::move(dup))}}), "m", "duplicate key 'a'"},
      {vmap({{"m", Value(std::move(big_dup))}}), "m", "duplicate key 'k7'"},
      {deep, "", "nesting deeper than 256 levels"},
  };
  for (const auto& row : table) {
    try {
      (void)dump_yaml(row.value);
      ADD_FAILURE() << row.needle << ": written";
    } catch (const YamlWriteError& e) {
      EXPECT_EQ(e.code(), "yaml_write_error");
      EXPECT_NE(std::string(e.what()).find(row.needle), std::string::npos) << e.what();
      // The path joins keys and list positions with dots, as in inventory.0.note. The start alone
      // is compared, so the empty path of the deep row matches whatever is reported.
      EXPECT_EQ(e.details()["path"].as_string().substr(0, std::string_view(row.path).size()), row.path) << e.what();
    }
  }
  // Exactly the deepest nesting that is read is written.
  Value ok;
  for (int i = 0; i < YAML_MAX_DEPTH; ++i) ok = vlist({ok});
  expect_round_trip(ok);
}

// Documents are written by a direct writer that must give the very bytes of
// the library's emitter (which it falls back to for what it does not cover).
void expect_same_bytes_as_library(const Value& v, YamlWriteOptions opts = {}) {
  // The caller's width and indent are kept and just the writer is switched, so a difference in the
  // bytes comes from the writer.
  YamlWriteOptions library = opts;
  library.library_emitter = true;
  std::string want;
  try {
    want = dump_yaml(v, library);
  } catch (const YamlWriteError& e) {
    // If the library refuses a value, the direct writer must refuse it with the same message; a
    // text from it would be a failure.
    try {
      (void)dump_yaml(v, opts);
      ADD_FAILURE() << "the library refuses, the direct writer does not: " << v.debug_string();
    } catch (const YamlWriteError& d) {
      EXPECT_STREQ(d.what(), e.what());
    }
    return;
  }
  const std::string got = dump_yaml(v, opts);
  if (got != want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // Shows up to 200 bytes before the first difference and, with 260 in all, some 60 after it.
    // The test on at keeps the unsigned subtraction from wrapping below zero.
    const std::size_t from = at < 200 ? 0 : at - 200;
    FAIL() << "first difference at byte " << at << "\ndirect:  ..." << got.substr(from, 260) << "\nlibrary: ..."
           << want.substr(from, 260) << "\nwidth " << opts.width << " indent " << opts.indent;
  }
}

TEST(YamlWriteTest, DirectWriterMatchesTheLibraryByteForByte) {
  const std::vector<std::string> texts = tricky_strings();
  for (const std::string& s : texts) {
    for (YamlWriteOptions opts : {YamlWriteOptions{}, YamlWriteOptions{40, 4}, YamlWriteOptions{20, 3}}) {
      expect_same_bytes_as_library(vmap({{"v", s}}), opts);
      expect_same_bytes_as_library(vmap({{s, s}}), opts);
      expect_same_bytes_as_library(vmap({{"a", vlist({s, vmap({{s, vlist({s, vlist({s})})}, {"k", s}})})}}), opts);
      expect_same_bytes_as_library(vmap({{"deep", vmap({{"er", vmap({{"est", vlist({vmap({{"x", s}})})}})}})}}), opts);
    }
  }
  // Random trees of random texts: blanks where folding can happen at any
  // column, quotes, indicators, CJK, empties, nesting of every kind.
  const std::vector<std::string> pieces = {"word", " ", " ", "  ", "x", "9", "-", "- ", ":", ": ", "#", " #", "'",
                                           "\"", "中文", "样本 ", "?", "...", "---", ",", "[", "{", "!", "~", "1",
                                           "2024-01-02", ".", "e", "null", "Yes", "😀", "\t", "\n", "é", "%", "@"};
  std::mt19937 rng(99);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // A std::function, because the lambda calls itself by name through the captured reference.
  std::function<Value(int)> tree = [&](int depth) -> Value {
    // Deeper than 3 only scalars are left, which ends the recursion. Otherwise about half of the
    // nodes are scalars, a third maps and a sixth lists.
    const std::size_t kind = depth > 3 ? pick(3) : pick(6);
    if (kind < 3) {
      switch (pick(8)) {
        case 0: return Value();
        case 1: return Value(static_cast<std::int64_t>(pick(1000)) - 500);
        case 2: return Value(static_cast<double>(pick(1000)) / 7.0);
        case 3: return Value(Date{2024, 2, 29});
        case 4: return Value(pick(2) == 0);
        default: {
          std::string t;
          const std::size_t n = pick(40);
          for (std::size_t k = 0; k < n; ++k) t += pieces[pick(pieces.size())];
          return Value(t);
        }
      }
    }
    const std::size_t n = pick(5);
    if (kind < 5) {
      Value m = Value::make_map();
      // The number k at the end keeps the keys of one map apart, since n is at most 4 and k a
      // single digit.
      for (std::size_t k = 0; k < n; ++k) m.set(pieces[pick(pieces.size())] + std::to_string(k), tree(depth + 1));
      return m;
    }
    Value l = Value::make_list();
    for (std::size_t k = 0; k < n; ++k) l.push_back(tree(depth + 1));
    return l;
  };
  for (int i = 0; i < 3000; ++i) {
    Value doc = Value::make_map();
    for (int k = 0; k < 3; ++k) doc.set("k" + std::to_string(k), tree(0));
    expect_same_bytes_as_library(doc, i % 3 == 0 ? YamlWriteOptions{30, 2} : YamlWriteOptions{});
  }
  Value inventory = bench::generate_inventory(2000, 11);
  expect_same_bytes_as_library(inventory);
  // What the direct writer leaves to the library still comes out the same.
  expect_same_bytes_as_library(Value("a root text"));
  expect_same_bytes_as_library(vlist({1, 2}));
  expect_same_bytes_as_library(Value::make_map());
  expect_same_bytes_as_library(vmap({{std::string(200, 'k'), 1}}));
}

// Texts in the block-style subset are read by a line reader of their own; it
// must give exactly what the library gives, and leave everything else (with
// every error) to the library.
void expect_same_reading_as_library(const std::string& text) {
  Value want;
  // The library's verdict comes first. If it refuses the text, parse_yaml must fail with the same
  // message, position included; otherwise both must give the identical value.
  try {
    want = parse_yaml_with_library(text);
  } catch (const YamlError& e) {
    try {
      (void)parse_yaml(text);
      ADD_FAILURE() << "the library refuses, the block reader does not:\n" << text;
    } catch (const YamlError& d) {
      EXPECT_STREQ(d.what(), e.what()) << text;
    }
    return;
  }
  Value got = parse_yaml(text);
  ASSERT_TRUE(got.identical(want)) << text << "\nblock reader: " << got.debug_string()
                                   << "\nlibrary:      " << want.debug_string();
}

TEST(YamlReadTest, BlockReaderReadsWhatTheLibraryReads) {
  // The list mixes texts that parse with texts that do not, and some differ in one detail: "a: x
  // #y" has a comment, "a: x# y" does not. It does not say which reader handles a text, so the
  // block reader may take on more forms as long as the results agree.
  const std::vector<std::string> texts = {
      "a: 1\n", "a: 1", "a: b\nc: d\n", "a:\n  b: 1\n  c:\n    d: x\n", "a:\n- 1\n- two\nb: 3\n",
      "a:\n  - 1\n  - 2\n", "a:\n- b: 1\n  c: 2\n- d: 3\n", "a:\n- - 1\n  - 2\n", "a: []\nb: {}\n",
      "a: [1, 2]\n", "a: {b: 1}\n", "a: 'x'\n", "a: 'it''s'\n", "'k': v\n", "'k''q': v\n", "'a b': 'c: d'\n",
      "a: 'one\n  two'\n", "a: 'one\n\n  two'\n", "a: one\n  two\n  three\n", "a: one\n\n  two\n",
      "a: one\n  two: x\n", "a: one\n  - x\n", "a: one\n  # c\n", "a: 1 # c\n", "# c\na: 1\n", "a: 1\n# c\n",
      "a: 1 \n", "a:  1\n", "a : 1\n", "a:\tb\n", "a: 1\r\n", "---\na: 1\n", "a: 1\n...\n", "a: 1\n---\nb: 2\n",
      "a: &x 1\nb: *x\n", "a: !!str 1\n", "a: |\n  x\n", "a: >\n  x\n", "a: \"q\"\n", "<<: {a: 1}\n",
      "a: 1\na: 2\n", "a:\n", "a:\nb: 1\n", "a: b: c\n", "a: b:\n", "a:b\n", "- 1\n- 2\n", "1\n", "", "\n",
      "  a: 1\n", "a: 1\n  b: 2\n", "a:\n  b: 1\n c: 2\n", "a:\n    b: 1\n  c: 2\n", "a:\n- 1\n  - 2\n",
      "a: -1\nb: -.inf\nc: .5\nd: 0x1F\ne: 2024-01-02\nf: ~\ng: null\nh: yes\ni: '1'\n", "a: - 1\n",
      "a: -\n", "a: '\n", "a: 'x' y\n", "a: ---\n", "---: 1\n", "a: x #y\n", "a: x# y\n", "a: ?x\n", "a: ?\n",
      "? a\n: 1\n", "a: %x\n", "a: @x\n", "a: `x\n", "a: \xef\xbb\xbfx\n", "\xef\xbb\xbfa: 1\n", "a: \xc2\x85\n",
      "a: \xe2\x80\xa8\n", "a: \xf0\x9f\x98\x80\n", "a: \xff\n", "a: \x01\n", "note: 复苏良好，细胞状态正常\n",
      "a:\n- b:\n  - 1\n", "a:\n- b:\n    c: 1\n", "a:\n-  b: 1\n", "a:\n-\n  b: 1\n", "a:\n- 'q': 1\n  r: 2\n",
      "a:\n  b:\n  - 1\n  c: 2\n", "a: x\n b: y\n", "a: 'x\n'\n", "a: 'x\ny'\n", "k: v\n" + std::string(2000, 'k') + ": 1\n",
  };
  for (const std::string& t : texts) expect_same_reading_as_library(t);
  // Whatever this program writes reads back the same both ways, folded or not.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"word", " ", "x", "9", "-", ":", "#", "'", "中文", "样本 ", "?", "...",
                                           ",", "[", "{", "!", "~", "1", "2024-01-02", ".", "null", "Yes", "é", "- "};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::function<Value(int)> tree = [&](int depth) -> Value {
    const std::size_t kind = depth > 3 ? pick(3) : pick(6);
    if (kind < 3) {
      if (pick(4) == 0) return Value(static_cast<std::int64_t>(pick(100)) - 50);
      std::string t;
      const std::size_t n = pick(30);
      for (std::size_t k = 0; k < n; ++k) t += pieces[pick(pieces.size())];
      return Value(t);
    }
    const std::size_t n = pick(4);
    if (kind < 5) {
      Value m = Value::make_map();
      for (std::size_t k = 0; k < n; ++k) m.set(pieces[pick(pieces.size())] + std::to_string(k), tree(depth + 1));
      return m;
    }
    Value l = Value::make_list();
    for (std::size_t k = 0; k < n; ++k) l.push_back(tree(depth + 1));
    return l;
  };
  for (int i = 0; i < 3000; ++i) {
    Value doc = Value::make_map();
    for (int k = 0; k < 3; ++k) doc.set("k" + std::to_string(k), tree(0));
    // Each tree is read in three layouts, which gives 9000 texts. At widths 24 and 30 longer texts
    // run over several lines, which the reader has to join again.
    for (YamlWriteOptions opts : {YamlWriteOptions{}, YamlWriteOptions{24, 2}, YamlWriteOptions{30, 4}})
      expect_same_reading_as_library(dump_yaml(doc, opts));
  }
  expect_same_reading_as_library(dump_yaml(bench::generate_inventory(2000, 5)));
}

TEST(YamlReadTest, BlockReaderHandsItsListItemsToTheHook) {
  TempDir dir;
  // The hook is to see ids 1 and 2 and nothing else. The item 5 is no mapping, id 9 lies in a list
  // inside an item, and id 3 belongs to another key.
  const std::string text = "meta:\n  a: 1\ninventory:\n- id: 1\n- 5\n- id: 2\n  sub:\n  - id: 9\nother:\n- id: 3\n";
  test::write_file(dir / "doc.yaml", text);
  for (const std::string& body : {text, text + "extra: &a 1\n"}) {  // the block reader, then the library
    test::write_file(dir / "doc.yaml", body);
    std::FILE* f = std::fopen((dir / "doc.yaml").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<std::int64_t> seen;
    // The item comes by reference, and what the hook changes stays in the finished document, as
    // the check for seen below shows.
    YamlParseHooks hooks{"inventory", [&](Value& item) {
                           seen.push_back(item.get("id").as_int());
                           item.set("seen", true);
                         }};
    const YamlInputFn read = [&](unsigned char* buf, std::size_t n) -> long {
      return static_cast<long>(std::fread(buf, 1, n, f));
    };
    // A text the block reader declines is read again: the hook starts over too.
    const std::function<bool()> rewind = [&] {
      // Without this the ids from a first pass that was given up could stand in the list before
      // those of the second. fseek also clears the end-of-file mark, so fread delivers again.
      seen.clear();
      return std::fseek(f, 0, SEEK_SET) == 0;
    };
    Value doc = parse_yaml_input(read, dir / "doc.yaml", &hooks, &rewind);
    std::fclose(f);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2})) << body;
    EXPECT_EQ(doc["inventory"].at(0), vmap({{"id", 1}, {"seen", true}}));
    EXPECT_EQ(doc["inventory"].at(1), Value(5));
    EXPECT_FALSE(doc["inventory"].at(2)["sub"].at(0).contains("seen"));
    EXPECT_FALSE(doc["other"].at(0).contains("seen"));
  }
}

TEST(YamlWriteTest, StreamsToAFile) {
  TempDir dir;
  Value doc = bench::generate_inventory(200, 3);
  std::FILE* f = std::fopen((dir / "out.yaml").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  dump_yaml_to(doc, f);
  std::fclose(f);
  EXPECT_EQ(test::read_file(dir / "out.yaml"), dump_yaml(doc));
  EXPECT_TRUE(load_yaml_file(dir / "out.yaml").identical(doc));

  // A document the direct writer gives up on late (the last text needs a
  // block scalar) is cut off and written again by the library, in a new file
  // and after what a file already held.
  Value late = bench::generate_inventory(2000, 4);  // well past one buffer of output
  late["inventory"].as_list().back().set("note", "two\nlines");
  YamlWriteOptions library;
  library.library_emitter = true;
  for (const char* mode : {"wb", "ab", "r+b"}) {
    test::write_file(dir / "late.yaml", "# kept\n");
    std::FILE* g = std::fopen((dir / "late.yaml").c_str(), mode);
    ASSERT_NE(g, nullptr);
    // r+b opens at the start of the file, so without the seek the document would overwrite the
    // kept line. With ab, writes go to the end by themselves, and wb empties the file first.
    if (std::string(mode) == "r+b") std::fseek(g, 0, SEEK_END);
    dump_yaml_to(late, g);
    std::fclose(g);
    const std::string kept = std::string(mode) == "wb" ? "" : "# kept\n";
    // A writer that cut the file back to zero, instead of to the place where it began, would lose
    // the kept line.
    EXPECT_EQ(test::read_file(dir / "late.yaml"), kept + dump_yaml(late, library)) << mode;
  }

  // Opening this device works, and writing to it fails as if the disk were full. The document must
  // not count as written just because it fit in a buffer.
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "no /dev/full";
  EXPECT_THROW(dump_yaml_to(doc, full), IoError);
  std::fclose(full);
}

// A quoted text folds once its line, doubled quotes counted, passes the width.
TEST(YamlWriteTest, DoubledQuotesCountTowardsTheWidth) {
  for (int words = 1; words < 40; ++words) {
    std::string t = "'";
    // The leading quote forces the quoted form, in which it's takes five characters instead of
    // four. A writer that measured the text before doubling would fold too late.
    for (int k = 0; k < words; ++k) t += k % 3 ? "it's " : "a'b ";
    t += "end";
    for (YamlWriteOptions opts : {YamlWriteOptions{}, YamlWriteOptions{20, 2}, YamlWriteOptions{30, 3}}) {
      expect_same_bytes_as_library(vmap({{"v", t}}), opts);
      expect_same_bytes_as_library(vmap({{"key", vlist({t.substr(0, 14), t.substr(1, 12)})}}), opts);
      expect_same_bytes_as_library(vmap({{"deeper", vmap({{"key", vmap({{"k", t.substr(0, 16)}})}})}}), opts);
    }
  }
}

// Output leaves the direct writer in large pieces: every kind of scalar must
// come out the same when it crosses from one piece into the next, and when it
// is longer than a whole piece.
TEST(YamlWriteTest, DirectWriterMatchesTheLibraryAcrossItsOutputPieces) {
  const std::vector<std::string> pieces = {"word", " ", "it's", "#3", "X:", "中文", "-", "é", "1", "'"};
  YamlWriteOptions library;
  library.library_emitter = true;
  TempDir dir;
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    List items;
    std::size_t bytes = 0;
    while (bytes < 700 * 1024) {  // past a few pieces of output
      Map item;
      std::string t;
      const std::size_t n = 1 + pick(seed == 3 ? 400 : 30);  // seed 3: texts that fold
      for (std::size_t k = 0; k < n; ++k) t += pieces[pick(pieces.size())];
      // Counts the text and takes 40 bytes for the other fields, a rough figure that only has to
      // end the loop.
      bytes += t.size() + 40;
      item.append("text", t);
      item.append("n", static_cast<std::int64_t>(pick(1000000)));
      item.append("f", static_cast<double>(pick(100000)) / 1000.0);
      item.append("d", Date{2024, 2, 29});
      item.append(pieces[pick(pieces.size())] + "k", vlist({Value(), pick(2) == 0}));
      items.push_back(Value(std::move(item)));
    }
    // The padding of 37, 74 or 111 bytes shifts what follows, so the borders between pieces fall
    // on other places in the items. The list is moved, as it is not needed again.
    expect_same_bytes_as_library(vmap({{"pad", std::string(seed * 37, 'p')}, {"items", Value(std::move(items))}}));
  }
  // Single texts longer than a piece: unquoted, quoted with quotes to double,
  // folding at blanks, and a long key after them.
  std::string words;
  while (words.size() < 900 * 1024) words += "one it's two ";
  // The second text is 300 Ki quotes between two more, and doubling brings it to about 600 KiB of
  // output.
  for (const Value& doc : {vmap({{"a", std::string(600 * 1024, 'x')}, {"b", 1}}),
                           vmap({{"a", "'" + std::string(300 * 1024, '\'') + "'"}, {"b", 1}}),
                           vmap({{"a", words}, {"b", vlist({words.substr(1)})}}),
                           vmap({{"a", std::string(70 * 1024, 'y')}, {std::string(100, 'k'), words.substr(0, 500)}})}) {
    expect_same_bytes_as_library(doc);
    const std::string want = dump_yaml(doc, library);
    std::FILE* f = std::fopen((dir / "long.yaml").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    dump_yaml_to(doc, f);
    std::fclose(f);
    EXPECT_EQ(test::read_file(dir / "long.yaml"), want);
  }
}

// Integers are written as their decimal digits at every digit count.
TEST(YamlWriteTest, IntegersAtEveryDigitCount) {
  std::vector<std::int64_t> values = {0, -1, std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min()};
  // p runs over the 13 powers of ten from 1 to 10^12, and its neighbours change the digit count:
  // 99, 100, 101. The smallest int64 stands in the list above by itself, since it is not the
  // negation of any int64.
  for (std::int64_t p = 1; p <= 1'000'000'000'000; p *= 10)
    for (std::int64_t d : {-1, 0, 1}) values.push_back(p + d), values.push_back(-(p + d));
  for (std::int64_t v : values)
    EXPECT_EQ(dump_yaml(vmap({{"v", v}, {"l", vlist({v})}})),
              "v: " + std::to_string(v) + "\nl:\n- " + std::to_string(v) + "\n");
}

// Floats are written in the shortest text that reads back as the same double,
// laid out positionally between 1e-4 and 1e16 and with an exponent elsewhere.
TEST(YamlWriteTest, FloatTextsAreTheShortestRoundTripForm) {
  struct Row {
    double value;
    const char* text;
  };
  // The double just below 0.0001 shows the lower edge, as it switches to an exponent where 0.0001
  // does not; 1e15 and 1e16 show the upper one. Whole numbers keep .0 so that they read back as
  // floats.
  const std::vector<Row> table = {
      {0.1, "0.1"}, {1.23, "1.23"}, {-2.5, "-2.5"}, {5.0, "5.0"}, {100.0, "100.0"}, {0.0001, "0.0001"},
      {std::nextafter(0.0001, 0.0), "9.999999999999999e-05"}, {0.00012, "0.00012"}, {1e14, "100000000000000.0"},
      {1e15, "1000000000000000.0"}, {123456789012345.6, "123456789012345.6"}, {999999999999999.9, "999999999999999.9"},
      {0.30000000000000004, "0.30000000000000004"}, {1e16, "1.0e+16"}, {1e-05, "1.0e-05"}, {-0.0, "-0.0"},
      {123456789.125, "123456789.125"}, {2.0 / 3.0, "0.6666666666666666"}, {4.35, "4.35"}, {0.000999, "0.000999"},
  };
  for (const auto& row : table) EXPECT_EQ(dump_yaml(vmap({{"v", row.value}})), std::string("v: ") + row.text + "\n");

  // Random doubles of every shape against the library's emitter, which writes
  // format_double's text, and back.
  std::mt19937_64 rng(2024);
  auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  for (int round = 0; round < 40; ++round) {
    List values;
    for (int i = 0; i < 500; ++i) {
      double d = 0;
      switch (below(5)) {
        case 0: {  // any bit pattern but NaN and infinities
          const std::uint64_t bits = rng();
          // memcpy copies the bits without breaking the aliasing rules. One pattern in 2048 has
          // all exponent bits set and is no finite number; 1.5 takes its place.
          std::memcpy(&d, &bits, sizeof d);
          if (!std::isfinite(d)) d = 1.5;
          break;
        }
        case 1:  // a short decimal, as read from a text
          d = std::stod(std::to_string(below(1000000)) + "e-" + std::to_string(below(12)));
          break;
        case 2: {  // 14 to 17 significant digits around the edges of positional layout
          const double scale[] = {1e-5, 1e-4, 1e-3, 1.0, 1e13, 1e14, 1e15, 1e16};
          // 4503599627370496 is 2^52, so the first factor runs over the doubles from 1 up to 2,
          // and the scales include 1e-4 and 1e16, where the layout changes.
          d = (1.0 + static_cast<double>(below(1ull << 52)) / 4503599627370496.0) * scale[below(8)];
          break;
        }
        case 3:  // neighbours of short decimals
          d = std::nextafter(static_cast<double>(below(100000)) / 100.0, below(2) ? 1e300 : -1e300);
          break;
        default:  // whole numbers, some past 2^53
          // The shift by 0 to 59 bits spreads the numbers over many lengths; without it nearly all
          // would have 17 digits or more.
          d = static_cast<double>(below(1ull << 60) >> below(60));
          break;
      }
      values.push_back(below(2) ? d : -d);
    }
    Value doc = vmap({{"values", Value(values)}});
    expect_same_bytes_as_library(doc);
    EXPECT_TRUE(parse_yaml(dump_yaml(doc)).identical(doc));
  }
}

// The file store writes a document into a temporary file and renames it over
// the old one. A write that fails half-way (here: the file size limit, in a
// child process) must fail the whole write and leave the old file alone.
TEST(YamlWriteTest, AWriteThatFailsHalfWayLeavesTheOldFile) {
  TempDir dir;
  const std::filesystem::path target = dir / "inventory.yaml";
  Value late = bench::generate_inventory(2000, 5);  // given up on by the direct writer at its end
  late["inventory"].as_list().back().set("note", "two\nlines");
  // The first document is written by the direct writer to the end, the second goes through the
  // fallback, so both ways have to pass the failure on.
  const std::vector<Value> docs = {bench::generate_inventory(3000, 6), late};
  for (const Value& doc : docs) {
    test::write_file(target, "old: true\n");
    // The limit is set in a child because a lowered hard limit would stay on the test process for
    // the tests after it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write past 64 KiB fails with EFBIG instead of killing the child.
      // The documents must be larger than this for the write to fail at all.
      struct rlimit limit {
        64 * 1024, 64 * 1024
      };
      // The child leaves through _exit on every path, so no destructor and no report of the test
      // framework runs a second time. Status 3 means that the limit could not be set.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      try {
        platform::atomic_write_file(target, [&](std::FILE* f) { dump_yaml_to(doc, f); });
      } catch (const IoError&) {
        ::_exit(0);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(1);  // written in spite of the limit
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure reported, 2: another error";
    EXPECT_EQ(test::read_file(target), "old: true\n");
    // The failed write must also clear away its temporary file, so the old one is the only name
    // left.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"inventory.yaml"});
  }
}

}  // namespace
}  // namespace tundrel
