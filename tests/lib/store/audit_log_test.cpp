/*
 * Tests the append-only event log kept as one JSON object per line in an audit directory beside a
 * dataset's YAML file. Appends go through the public function under a fixed clock, and the results
 * are read back either as raw lines or through the newest-first readers. An event's number is
 * derived from what the log already holds, so most cases prepare a log, append to it and look at
 * the last line. Damaged lines must neither stop an append nor be taken for events. The last tests
 * append from several processes and threads at once, where finding the number and writing the line
 * have to act as one step.
 */
#include "lib/store/audit_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/io/json_io.h"
#include "lib/platform/local_time.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Splits without adding an empty entry for the final line feed, while blank lines inside the text
// are kept: "a\n\nb\n" gives "a", "" and "b". An unfinished last line counts as a line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A temporary data root with one dataset and a clock fixed at 2025-03-14 09:30:15. Declaration
// order matters: yaml is built from root, and clock_override from clock.
class AuditLogTest : public ::testing::Test {
 protected:
  // The data root's inventories: the logs of datasets there are the test's.
  fs::path inventories() const { return root.path() / "inventories"; }

  // Built by hand rather than with get_audit_log_path, so that the function can be checked against
  // it.
  fs::path log() const { return yaml.parent_path() / "audit" / "events.jsonl"; }
  void write_log(const std::string& content) { write_file(log(), content); }
  std::vector<std::string> lines() const { return split_lines(read_file(log())); }
  // Needs a log with at least one line, since back() on an empty vector is undefined.
  Value last_event() const { return parse_json(lines().back()); }
  // Passes no document before or after the write, so these events carry no instance id.
  void append(const Value& meta = Value()) { append_audit_event(inventories(), yaml, Value(), Value(), {}, {}, meta); }

  TempDir root;
  fs::path yaml = root.path() / "inventories" / "cells" / "inventory.yaml";
  std::shared_ptr<platform::FixedClock> clock =
      std::make_shared<platform::FixedClock>(platform::local_time_point(2025, 3, 14, 9, 30, 15));
  platform::ScopedClockOverride clock_override{clock};
};

// Only positive whole numbers count, given as a number or as text with optional blanks around it.
// A boolean is refused rather than read as 1, while 3.0 is accepted as 3.
TEST(CoerceAuditSeqTest, Table) {
  struct Case {
    Value in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {Value(5), 5},           {Value("7"), 7},   {Value(" 8 "), 8},       {Value(3.0), 3},
      {Value(0), std::nullopt}, {Value(-1), std::nullopt}, {Value(true), std::nullopt},
      {Value(), std::nullopt},  {Value(""), std::nullopt}, {Value("abc"), std::nullopt},
      {Value("-2"), std::nullopt}, {vlist({1}), std::nullopt}, {vmap({{"a", 1}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_audit_seq(c.in), c.out) << c.in.debug_string();
}

TEST_F(AuditLogTest, LogPathRequiresAManagedDataset) {
  EXPECT_EQ(get_audit_log_path(inventories(), yaml), log());
  EXPECT_THROW(get_audit_log_path(inventories(), root.path() / "elsewhere" / "inventory.yaml"), InventoryPathError);
  EXPECT_THROW(append_audit_event(inventories(), root.path() / "x" / "inventory.yaml", Value(), Value(), {}, {}, Value()),
               InventoryPathError);
  // The refusal must come before any directory is created.
  EXPECT_FALSE(fs::exists(root.path() / "x"));
}

// Compares the whole line byte for byte, so key order, spacing, unescaped Chinese text and the
// closing line feed are all fixed. The record's note from the after document must not turn up in
// the log.
TEST_F(AuditLogTest, LineFormatIsSortedCompactAndKeepsNonAscii) {
  Value before = vmap({{"meta", vmap({{"inventory_instance_id", "id-before"}})}, {"inventory", vlist({})}});
  Value after = vmap({{"meta", vmap({{"inventory_instance_id", "id-after"}})},
                      {"inventory", vlist({vmap({{"id", 1}, {"note", "secret sample"}})})}});
  // The caller's audit_seq of 99 has to be ignored: the log is new, so the event gets 1.
  Value meta = vmap({{"action", "add_entry"},
                     {"source", "tool_api"},
                     {"details", vmap({{"op", "add"}, {"名称", "样本"}, {"count", 2}})},
                     {"session_id", "s-1"},
                     {"trace_id", "t-1"},
                     {"tool_name", "add_entry"},
                     {"tool_input", vmap({{"box", 1}})},
                     {"audit_seq", 99}});
  // The "." step has to be gone from the logged path.
  fs::path backup = yaml.parent_path() / "backups" / "." / "inventory.yaml.20250314-093015.bak";
  fs::path written = append_audit_event(inventories(), yaml, before, after, backup, {"容量预警: x", "w2"}, meta);
  EXPECT_EQ(written, log());

  const std::string expected =
      "{\"action\": \"add_entry\", \"audit_seq\": 1, \"backup_path\": \"" +
      (yaml.parent_path() / "backups" / "inventory.yaml.20250314-093015.bak").string() +
      "\", \"details\": {\"count\": 2, \"op\": \"add\", \"名称\": \"样本\"}, \"error\": null, "
      "\"inventory_instance_id\": \"id-after\", \"session_id\": \"s-1\", \"source\": \"tool_api\", "
      "\"status\": \"success\", \"timestamp\": \"2025-03-14T09:30:15\", \"tool_input\": {\"box\": 1}, "
      "\"tool_name\": \"add_entry\", \"trace_id\": \"t-1\", \"warnings\": [\"容量预警: x\", \"w2\"], "
      "\"yaml_path\": \"" +
      yaml.string() + "\"}\n";
  EXPECT_EQ(read_file(log()), expected);
}

TEST_F(AuditLogTest, DefaultsForAPlainWrite) {
  Value before = vmap({{"meta", vmap({{"inventory_instance_id", " id-before "}})}});
  Value after = vmap({{"meta", vmap({{"inventory_instance_id", "  "}})}});
  append_audit_event(inventories(), yaml, before, after, {}, {}, Value());
  Value e = last_event();
  EXPECT_EQ(e.get("action"), Value("write_yaml"));
  EXPECT_EQ(e.get("source"), Value("lib.yaml_ops.write_yaml"));
  EXPECT_EQ(e.get("status"), Value("success"));
  // With no session id given, one is made from the clock's digits, so it is predictable here,
  // unlike the random trace id.
  EXPECT_EQ(e.get("session_id"), Value("session-20250314093015"));
  EXPECT_TRUE(std::regex_match(std::string(e.get("trace_id").as_string()), std::regex("trace-[0-9a-f]{32}")));
  EXPECT_EQ(e.get("inventory_instance_id"), Value("id-before"));  // a blank after-id falls back
  for (const char* key : {"backup_path", "details", "error", "tool_input", "tool_name"})
    EXPECT_TRUE(e.get(key).is_null()) << key;
  EXPECT_EQ(e.get("warnings"), Value::make_list());
  // Fields without a value are still written, as null or an empty list, so the key count stays at
  // 15.
  EXPECT_EQ(e.as_map().size(), 15u);

  // A failed attempt keeps the caller's status and error.
  append(vmap({{"status", "failed"}, {"error", vmap({{"error_code", "validation_failed"}})}, {"action", ""}}));
  e = last_event();
  EXPECT_EQ(e.get("status"), Value("failed"));
  EXPECT_EQ(e.get("error").get("error_code"), Value("validation_failed"));
  // An empty action counts as missing and gets the default.
  EXPECT_EQ(e.get("action"), Value("write_yaml"));
  EXPECT_TRUE(e.get("inventory_instance_id").is_null());
  // Two events without a given trace id must not share one.
  EXPECT_NE(e.get("trace_id"), parse_json(lines().front()).get("trace_id"));
}

// If the newest readable event has a valid number, the next is that plus one. Otherwise the whole
// log is scanned, and the next is one more than the larger of the highest number and the event
// count. Six events numbered up to 5 with the newest unnumbered give max(5, 6) + 1 = 7. Three
// unnumbered events followed by number 2 give 3, as no scan takes place. Lines that are not JSON
// objects are passed over and not counted.
TEST_F(AuditLogTest, NextNumberFromTheTailOrAFullScan) {
  struct Case {
    const char* name;
    std::optional<std::string> log;  // none: no log file
    std::int64_t next;
  } cases[] = {
      {"no log", std::nullopt, 1},
      {"empty log", "", 1},
      {"numbered", "{\"audit_seq\": 1}\n{\"audit_seq\": 2}\n{\"audit_seq\": 3}\n", 4},
      {"newest unnumbered",
       "{\"audit_seq\": 1}\n{\"audit_seq\": 2}\n{\"audit_seq\": 3}\n{\"audit_seq\": 4}\n{\"audit_seq\": 5}\n{\"a\": 1}\n",
       7},
      {"none numbered", "{\"a\": 1}\n{\"a\": 2}\n{\"a\": 3}\n", 4},
      {"older unnumbered, newest numbered", "{}\n{}\n{}\n{\"audit_seq\": 2}\n", 3},
      {"junk at the end", "{\"audit_seq\": 1}\n{\"audit_seq\": 2}\nnot json\n[1, 2]\n\n  \n", 3},
      {"junk is not counted", "{\"a\": 1}\nnot json\n[1]\n\"text\"\n", 2},
      {"number as text", "{\"audit_seq\": \"9\"}\n", 10},
      {"invalid numbers count as missing", "{\"audit_seq\": 4}\n{\"audit_seq\": 0}\n{\"audit_seq\": true}\n", 5},
      {"large count beats small numbers", "{\"audit_seq\": 1}\n{}\n{}\n{}\n{}\n", 6},
      {"no final line feed", "{\"audit_seq\": 41}", 42},
      {"CRLF endings", "{\"audit_seq\": 7}\r\n", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the previous case's log, so that the case without one really starts with no file.
    fs::remove_all(log().parent_path(), ec);
    if (c.log) write_log(*c.log);
    EXPECT_EQ(next_audit_seq(log()), c.next);
    // The appended event must take the predicted number. Where the log lacks a final line feed, it
    // must also start on a line of its own, or parsing the last line would fail.
    append();
    EXPECT_EQ(last_event().get("audit_seq"), Value(c.next));
  }
}

TEST_F(AuditLogTest, NumbersKeepRisingAcrossAppends) {
  for (int i = 0; i < 5; ++i) append();
  write_file(log(), read_file(log()) + "{\"legacy\": true}\n");
  append();
  append();
  std::vector<std::int64_t> seqs;
  // An event without a number is shown as 0.
  for (const auto& line : lines()) seqs.push_back(coerce_audit_seq(parse_json(line).get("audit_seq")).value_or(0));
  // The unnumbered line is the sixth event, so the scan gives max(5, 6) + 1 = 7, and the append
  // after that goes on from 7 to 8.
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 0, 7, 8}));
}

TEST_F(AuditLogTest, TornLastLineDoesNotSwallowTheNextEvent) {
  // The last line is cut off in the middle of a key and has no line feed, as after an interrupted
  // write.
  write_log("{\"audit_seq\": 1}\n{\"audit_seq\": 2}\n{\"audit_seq\": 3, \"act");
  append(vmap({{"action", "after_crash"}}));
  std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), 4u);
  // The fragment is left as it was; only a line feed is added to close it.
  EXPECT_EQ(all[2], "{\"audit_seq\": 3, \"act");
  Value e = parse_json(all[3]);
  EXPECT_EQ(e.get("action"), Value("after_crash"));
  // The fragment does not parse, so its 3 does not count: the newest whole event is 2, and 3 is
  // given out.
  EXPECT_EQ(e.get("audit_seq"), Value(3));
  EXPECT_EQ(read_audit_events_reverse(inventories(), yaml, 1).front().get("action"), Value("after_crash"));
}

TEST_F(AuditLogTest, FailedAppendsLeaveTheLogAlone) {
  // Details JSON cannot hold: refused before the log is touched.
  EXPECT_THROW(append(vmap({{"details", vmap({{"x", std::nan("")}})}})), JsonError);
  EXPECT_FALSE(fs::exists(log()));

  // The audit directory cannot be created.
  write_file(log().parent_path(), "a file where the directory should be");
  // A regular file now has the directory's name, so creating the directory must fail and that file
  // must keep its content.
  EXPECT_THROW(append(), IoError);
  EXPECT_EQ(read_file(log().parent_path()), "a file where the directory should be");
}

TEST_F(AuditLogTest, ReverseLinesAcrossBlocks) {
  // Lines of many lengths, some longer than a block, so that lines start,
  // end and span block boundaries in every way.
  std::vector<std::string> written;
  std::string text;
  // Sizes just below, at and just above 65536, and twice that, mixed with short ones so that line
  // ends fall at many offsets.
  std::size_t lengths[] = {1, 10, 65535, 65536, 65537, 3, 200000, 0, 5, 131072, 7};
  int n = 0;
  for (std::size_t len : lengths) {
    ++n;
    // The number and the changing fill letter make a lost, repeated or wrongly joined piece
    // visible. A length of 0 still gives "#8:", which is not a blank line.
    std::string line = "#" + std::to_string(n) + ":" + std::string(len, static_cast<char>('a' + n % 26));
    written.push_back(line);
    text += line + "\n";
  }
  text += "\n   \n\t\r\n";  // blank lines are skipped
  text += "  padded  \r\n";
  written.push_back("padded");
  text += std::string("bad \xff byte");  // no final line feed; invalid UTF-8 replaced
  written.push_back("bad \xEF\xBF\xBD byte");
  write_log(text);

  std::vector<std::string> seen;
  for_each_line_reverse(log(), [&](std::string_view line) {
    // Stores a copy, so the text does not depend on how long the view stays valid.
    seen.emplace_back(line);
    return true;
  });
  std::vector<std::string> expected(written.rbegin(), written.rend());
  // Has to stop the test on a mismatch, because the loop below indexes both vectors.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << "line " << i;

  // The visitor can stop early.
  seen.clear();
  for_each_line_reverse(log(), [&](std::string_view line) {
    seen.emplace_back(line);
    // True after the first line and false after the second, so exactly two are seen.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen.size(), 2u);

  // A missing file gives nothing.
  int calls = 0;
  // The comma expression counts the call and returns true, so the visitor itself would not stop
  // the reading.
  for_each_line_reverse(root.path() / "missing.jsonl", [&](std::string_view) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
}

TEST_F(AuditLogTest, EventsNewestFirstForThisDatasetOnly) {
  const std::string other = (root.path() / "inventories" / "other" / "inventory.yaml").string();
  // Leads to this dataset by way of x/.., so event 5 is kept only if paths are compared after
  // normalizing.
  const std::string same_spelled_otherwise = (root.path() / "inventories" / "x" / ".." / "cells" / "inventory.yaml").string();
  write_log("{\"audit_seq\": 1, \"yaml_path\": \"" + yaml.string() + "\"}\n" +
            "{\"audit_seq\": 2, \"yaml_path\": \"" + other + "\"}\n" +  // another dataset's event
            "not json\n" +
            "{\"audit_seq\": 3}\n" +                           // no path: kept
            "{\"audit_seq\": 4, \"yaml_path\": \"  \"}\n" +  // blank path: kept
            "[4]\n" +
            "{\"audit_seq\": 5, \"yaml_path\": \"" + same_spelled_otherwise + "\"}\n" +
            "{\"audit_seq\": 6, \"yaml_path\": 17}\n");
  std::vector<std::int64_t> seqs;
  for (const Value& e : read_audit_events_reverse(inventories(), yaml)) seqs.push_back(e.get("audit_seq").as_int());
  // Only event 2 names another dataset. Event 6 stays because its path is not text, which counts
  // like a missing one.
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{6, 5, 4, 3, 1}));
  EXPECT_EQ(read_audit_events_reverse(inventories(), yaml, 2).size(), 2u);
  // A limit of 0 means no events, not no limit.
  EXPECT_TRUE(read_audit_events_reverse(inventories(), yaml, 0).empty());

  int visited = 0;
  // Returns false on the third event, which is still counted, so two of the five are never
  // visited.
  for_each_audit_event_reverse(inventories(), yaml, [&](const Value&) { return ++visited < 3; });
  EXPECT_EQ(visited, 3);

  fs::remove(log());
  EXPECT_TRUE(read_audit_events_reverse(inventories(), yaml).empty());
}

// Every line whole and parseable, numbered 1..n without a gap or a repeat.
void expect_whole_and_numbered(const std::vector<std::string>& all, std::size_t n) {
  // On failure this leaves only the helper, so the lines after it can rely on the size.
  ASSERT_EQ(all.size(), n);
  std::set<std::int64_t> seqs;
  for (const auto& line : all) {
    Value e;
    ASSERT_NO_THROW(e = parse_json(line)) << line.substr(0, 200);
    ASSERT_TRUE(e.is_map());
    seqs.insert(e.get("audit_seq").as_int());
  }
  // n distinct numbers with smallest 1 and largest n leave no room for a gap, so these three
  // checks are enough. They need n above 0, since begin() of an empty set must not be read.
  EXPECT_EQ(seqs.size(), n);
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::int64_t>(n));
}

// Three processes write 150 events apiece, so the log must end with 450 lines numbered 1 to 450.
// Two writers working out a number from the same log state would give it out twice.
TEST_F(AuditLogTest, ConcurrentProcessesAppendWholeUniquelyNumberedLines) {
  constexpr int kChildren = 3;
  constexpr int kEach = 150;
  // Long details make each line far larger than a pipe buffer or a page.
  const std::string filler(20000, 'z');
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      // An exception must not leave the child's branch, or the child would carry on as a second
      // test runner. It becomes exit code 1 for the parent to see.
      try {
        for (int i = 0; i < kEach; ++i)
          append(vmap({{"source", "child-" + std::to_string(c)}, {"details", vmap({{"filler", filler}, {"i", i}})}}));
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  // The log is read only after the children have ended, so no line can still be in progress.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  expect_whole_and_numbered(lines(), kChildren * kEach);
}

// Repeats the check inside one process, because a lock that works between processes does not by
// itself keep threads of the same process apart.
TEST_F(AuditLogTest, ConcurrentThreadsAppendUniquelyNumberedLines) {
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) append(vmap({{"source", "thread-" + std::to_string(t)}}));
    });
  // Must finish before the log is read, and before the threads vector is destroyed, as destroying
  // a joinable thread ends the program.
  for (auto& t : threads) t.join();
  expect_whole_and_numbered(lines(), kThreads * kEach);
}

}  // namespace
}  // namespace tundrel
