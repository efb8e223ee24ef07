// Typed reads over a request: the value when it is what the read wants, else
// the path of the bad value and the message, in the words the tools use.
#include "lib/base/value_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace tundrel {
namespace {

// The tests reach the entries by index, so their order matters: 0 has no from, 1 has its id as
// text and a complete from, 2 is null, and 3 has a fractional id and a boolean box. The other keys
// hold near-empty values: blanks, 0, an empty mapping and an empty text.
Value request() {
  Value from = vmap({{"box", "A"}, {"position", 5}});
  return vmap({{"entries", vlist({vmap({{"record_id", 7}}), vmap({{"record_id", "8"}, {"from", from}}), Value(),
                                   vmap({{"record_id", 1.5}, {"from", vmap({{"box", true}})}})})},
               {"date_str", "  "},
               {"count", 0},
               {"fields", Value::make_map()},
               {"backup_path", 20250314},
               {"note", ""}});
}

TEST(ValueDecoderTest, PathsNameTheValueReached) {
  const Value r = request();
  const ValueField root(r);
  // A path is built from the steps taken, whether or not they lead anywhere: entries has four
  // items, yet [9] still gives "entries[9].from". A null item exists, a missing one does not. A
  // name passed with the value becomes the first part of the path, as in "request.fields".
  struct Case {
    ValueField field;
    const char* path;
    bool exists;
  } cases[] = {
      {root, "", true},
      {root["entries"], "entries", true},
      {root["entries"][3]["from"]["box"], "entries[3].from.box", true},
      {root["entries"][1]["from"]["position"], "entries[1].from.position", true},
      {root["entries"][2], "entries[2]", true},  // null, but there
      {root["entries"][9]["from"], "entries[9].from", false},
      {root["entries"][0]["from"]["box"], "entries[0].from.box", false},
      {root["count"]["x"], "count.x", false},  // keys of what is no mapping
      {root["date_str"][0], "date_str[0]", false},
      {ValueField(r, "request")["fields"], "request.fields", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.field.path(), c.path);
    EXPECT_EQ(c.field.exists(), c.exists);
    if (!c.exists) {
      // A missing value reads as null, so a chain of steps can go on past a gap without a check at
      // each one.
      EXPECT_TRUE(c.field.value().is_null());
    }
  }
  // An empty parent adds no dot, so top-level keys do not start with one.
  EXPECT_EQ(value_path_key("", "a"), "a");
  EXPECT_EQ(value_path_key("a", "b"), "a.b");
  EXPECT_EQ(value_path_index("a.b", 3), "a.b[3]");
}

// Goes through each kind of read with a value it takes or one it must refuse, often one that a
// neighbouring read accepts: the text "8" fails integer but passes whole_number, and the number
// 20250314 passes scalar_text while the number 0 fails non_blank_text.
TEST(ValueDecoderTest, ReadsGiveTheValueOrTheirMessage) {
  const Value r = request();
  const ValueField root(r);
  const ValueField entries = root["entries"];
  using Read = std::function<std::optional<std::string>()>;  // nullopt: the read worked
  // The reads return different types, so this generic lambda reduces each to its message, which
  // lets them share one table.
  auto message_of = [](const auto& decoded) -> std::optional<std::string> {
    if (decoded) return std::nullopt;
    return decoded.message();
  };
  struct Case {
    const char* name;
    // Holding the read as a function delays it until the loop, where SCOPED_TRACE names the
    // failing row. The lambdas capture by reference, so the values they use must be declared
    // before the table.
    Read read;
    // A message is the path, a space and the words. The root has no path, so its message is the
    // bare "must be a list". Words given to at_least or satisfying replace the standard ones but
    // keep the path in front; text given to or_message replaces the whole line.
    std::optional<std::string> message;
  } cases[] = {
      {"integer", [&] { return message_of(entries[0]["record_id"].integer()); }, std::nullopt},
      {"integer from text", [&] { return message_of(entries[1]["record_id"].integer()); },
       "entries[1].record_id must be an integer"},
      {"integer of nothing", [&] { return message_of(entries[9]["record_id"].integer()); },
       "entries[9].record_id must be an integer"},
      {"integer at least", [&] { return message_of(root["count"].integer().at_least(0)); }, std::nullopt},
      {"integer below", [&] { return message_of(root["count"].integer().at_least(1)); }, "count must be >= 1"},
      {"integer below, own words",
       [&] { return message_of(root["count"].integer().at_least(1, "must be a positive integer")); },
       "count must be a positive integer"},
      {"positive integer of 0", [&] { return message_of(root["count"].positive_integer()); },
       "count must be a positive integer"},
      {"positive integer of true", [&] { return message_of(entries[3]["from"]["box"].positive_integer()); },
       "entries[3].from.box must be a positive integer"},
      {"whole number from text", [&] { return message_of(entries[1]["record_id"].whole_number()); }, std::nullopt},
      {"whole number of 1.5", [&] { return message_of(entries[3]["record_id"].whole_number()); },
       "entries[3].record_id must be an integer"},
      {"whole number of true", [&] { return message_of(entries[3]["from"]["box"].whole_number()); },
       "entries[3].from.box must be an integer"},
      {"blank text", [&] { return message_of(root["date_str"].non_blank_text()); }, "date_str is required"},
      {"text of a number", [&] { return message_of(root["count"].non_blank_text()); }, "count is required"},
      {"scalar text of a number", [&] { return message_of(root["backup_path"].scalar_text()); }, std::nullopt},
      {"scalar text of blanks", [&] { return message_of(root["date_str"].scalar_text()); },
       "date_str must be a non-empty string"},
      {"scalar text of a mapping", [&] { return message_of(root["fields"].scalar_text()); },
       "fields must be a non-empty string"},
      {"object", [&] { return message_of(entries[1]["from"].object()); }, std::nullopt},
      {"object of null", [&] { return message_of(entries[2].object()); }, "entries[2] must be an object"},
      {"empty object", [&] { return message_of(root["fields"].non_empty_object()); },
       "fields must be a non-empty object"},
      {"list", [&] { return message_of(entries.non_empty_list()); }, std::nullopt},
      {"list of a mapping", [&] { return message_of(root["fields"].list()); }, "fields must be a list"},
      {"empty list", [&] { return message_of(root["nothing"].non_empty_list()); },
       "nothing must be a non-empty list"},
      {"non-empty of 0", [&] { return message_of(root["count"].non_empty()); }, "count must not be empty"},
      {"non-empty of blanks", [&] { return message_of(root["date_str"].non_empty()); }, std::nullopt},
      {"satisfying", [&] { return message_of(root["count"].satisfying([](const Value& v) { return v.is_int(); })); },
       std::nullopt},
      {"not satisfying",
       [&] { return message_of(root["note"].satisfying([](const Value& v) { return v.is_int(); }, "is no count")); },
       "note is no count"},
      // A message that names no path, as "No entries provided" does.
      {"own text", [&] { return message_of(root["note"].non_empty().or_message("No entries provided")); },
       "No entries provided"},
      {"root", [&] { return message_of(root.list()); }, "must be a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two results are easy to get wrong. non_empty refuses the number 0 but accepts a text of
    // blanks, and at_least includes its limit, so 0 passes at_least(0) and fails at_least(1).
    EXPECT_EQ(c.read(), c.message);
  }
}

// The path travels beside the message, not just inside it, so a caller can still find the bad
// value when the text no longer names it.
TEST(ValueDecoderTest, AFailedReadKeepsItsPathUnderAnyText) {
  const Value r = request();
  const ValueField box = ValueField(r)["entries"][3]["from"]["box"];
  auto read = box.integer().or_message("Box must be within 1-5");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (DecodeError{"entries[3].from.box", "Box must be within 1-5"}));
  // Unlike or_message, error puts the path in front of the words it is given.
  EXPECT_EQ(box.error("is invalid: True"),
            (DecodeError{"entries[3].from.box", "entries[3].from.box is invalid: True"}));

  // On a successful read or_message changes nothing; the value and its path stay available.
  auto fine = ValueField(r)["count"].integer().or_message("unused");
  ASSERT_TRUE(fine);
  // The value read is 0, so success has to be tested on the result itself, as above, and not on
  // the number.
  EXPECT_EQ(*fine, 0);
  EXPECT_EQ(fine.path(), "count");
}

TEST(ValueDecoderTest, PresentMeansNotNullAndNotTheEmptyText) {
  const Value r = request();
  const ValueField root(r);
  // 0 is present here although non_empty refuses it; the two answer different questions.
  EXPECT_TRUE(root["count"].present());
  EXPECT_TRUE(root["date_str"].present());  // blanks are text
  EXPECT_FALSE(root["note"].present());
  // This null item passes exists, as the path test shows, but is not present. A missing key is
  // neither, so present alone cannot tell the two apart.
  EXPECT_FALSE(root["entries"][2].present());
  EXPECT_FALSE(root["missing"].present());
}

}  // namespace
}  // namespace tundrel
