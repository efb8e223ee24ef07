// Lines of a streamed reply: split at line feeds wherever the reads are cut,
// then decoded and told apart.
#include "agent/llm/sse_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tundrel {
namespace {

// Drains all complete lines after each append, as a reader of a network stream would, and copies
// each one so that no view is kept across the next append.
std::vector<std::string> split_in_pieces(const std::string& bytes, std::size_t piece) {
  LineBuffer buf;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    buf.append(std::string_view(bytes).substr(at, piece));
    std::string_view line;
    while (buf.next_line(line)) lines.emplace_back(line);
  }
  // A reply may end without a line feed; its last line is then still pending and would be lost
  // without this.
  if (buf.pending_bytes() > 0) lines.emplace_back(buf.rest());
  return lines;
}

TEST(LineBuffer, SameLinesWhereverTheReadsAreCut) {
  // "冻存" is six bytes: most piece sizes cut one of its characters in two.
  const std::string reply = "data: {\"t\": \"冻存\"}\r\n\n: comment\ndata: [DONE]\nlast without feed";
  const std::vector<std::string> expected = {"data: {\"t\": \"冻存\"}\r", "", ": comment", "data: [DONE]",
                                             "last without feed"};
  // Size 1 cuts at every byte, and 1000 is longer than the reply, so everything arrives in one
  // read.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 20u, 1000u}) EXPECT_EQ(split_in_pieces(reply, piece), expected) << piece;
}

TEST(LineBuffer, PendingBytesCountTheUnfinishedLine) {
  LineBuffer buf;
  buf.append("abc\nde");
  std::string_view line;
  ASSERT_TRUE(buf.next_line(line));
  EXPECT_EQ(line, "abc");
  // A failed call must leave the partial "de" in place, so that "f" can complete it to "def".
  EXPECT_FALSE(buf.next_line(line));
  EXPECT_EQ(buf.pending_bytes(), 2u);
  buf.append("f\n");
  ASSERT_TRUE(buf.next_line(line));
  EXPECT_EQ(line, "def");
  EXPECT_EQ(buf.pending_bytes(), 0u);
}

TEST(SseLine, KindsAndTexts) {
  struct Case {
    const char* name;
    // The ideographic space row is written as two literals because a hex escape takes in every hex
    // digit after it, and the "da" of "data" would be swallowed.
    std::string raw;
    SseLineKind kind;
    // Blanks are trimmed from the whole line before its kind is decided, and again after "data:"
    // is removed. Plain lines keep everything else, including a comment's leading colon.
    std::string text;
  } cases[] = {
      {"blank", "  \r", SseLineKind::Empty, ""},
      {"data trimmed", "data:  {\"a\": 1} \r", SseLineKind::Data, "{\"a\": 1}"},
      {"data without a blank", "data:[DONE]", SseLineKind::Data, "[DONE]"},
      {"empty data", "data:", SseLineKind::Data, ""},
      {"comment", ": keep-alive", SseLineKind::Plain, ": keep-alive"},
      {"other field", "event: message", SseLineKind::Plain, "event: message"},
      {"plain JSON", "  {\"choices\": []}", SseLineKind::Plain, "{\"choices\": []}"},
      {"bad byte replaced", "data: \"a\xff\"", SseLineKind::Data, "\"a\xEF\xBF\xBD\""},
      {"ideographic space trimmed", "\xE3\x80\x80" "data: x", SseLineKind::Data, "x"},
  };
  for (const Case& c : cases) {
    // A replaced byte grows from one to three, so such text cannot be a view of the raw line. The
    // scratch string has to outlive the result that is compared below.
    std::string scratch;
    SseLine l = classify_sse_line(c.raw, scratch);
    EXPECT_EQ(l.kind, c.kind) << c.name;
    EXPECT_EQ(std::string(l.text), c.text) << c.name;
  }
}

}  // namespace
}  // namespace tundrel
