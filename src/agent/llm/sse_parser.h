// The lines of a streamed reply. Bytes are split at line feeds before they are
// decoded, so a character cut between two reads is never damaged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tundrel {

class LineBuffer {
 public:
  void append(std::string_view bytes);
  // The next complete line, without its line feed. The view is valid until the
  // next call of append or next_line.
  bool next_line(std::string_view& line);
  // Bytes of a line whose line feed has not arrived yet.
  std::size_t pending_bytes() const noexcept { return buf_.size() - pos_; }
  // Everything left (the last line of a reply that does not end in a line feed).
  std::string_view rest() const noexcept { return std::string_view(buf_).substr(pos_); }
  void clear() noexcept;

 private:
  std::string buf_;
  std::size_t pos_ = 0;   // start of the first unread line
  std::size_t scan_ = 0;  // bytes before this hold no line feed after pos_
};

enum class SseLineKind { Empty, Data, Plain };

struct SseLine {
  SseLineKind kind = SseLineKind::Empty;
  // Data: the payload after "data:", trimmed; Plain: the whole trimmed line.
  std::string_view text;
};

// Decodes one raw line as UTF-8 (bad bytes replaced; scratch holds the repair
// when one is needed), trims it and tells what it is.
SseLine classify_sse_line(std::string_view raw, std::string& scratch);

}  // namespace tundrel
