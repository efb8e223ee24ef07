/*
 * Splits a streamed reply into lines and sorts each one into empty, data or plain. Bytes enter
 * through append, leave next_line as views into the buffer, and are only then repaired and trimmed
 * by classify_sse_line.
 */
#include "agent/llm/sse_parser.h"

#include <cstring>

#include "lib/base/text_utils.h"
#include "lib/base/utf8.h"

namespace tundrel {

void LineBuffer::append(std::string_view bytes) {
  // Drop what was read once it is most of the buffer, so the buffer holds about one line.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buf_.append(bytes);
}

bool LineBuffer::next_line(std::string_view& line) {
  if (scan_ < pos_) scan_ = pos_;
  const char* base = buf_.data();
  const void* hit = scan_ < buf_.size() ? std::memchr(base + scan_, '\n', buf_.size() - scan_) : nullptr;
  if (!hit) {
    // Remembers that the tail was searched, so the next call looks only at bytes appended since.
    scan_ = buf_.size();
    return false;
  }
  const std::size_t end = static_cast<const char*>(hit) - base;
  line = std::string_view(base + pos_, end - pos_);
  pos_ = end + 1;
  scan_ = pos_;
  return true;
}

void LineBuffer::clear() noexcept {
  buf_.clear();
  pos_ = 0;
  scan_ = 0;
}

SseLine classify_sse_line(std::string_view raw, std::string& scratch) {
  if (!is_valid_utf8(raw)) {
    // The returned text may point into scratch, so scratch must outlive it.
    scratch = replace_invalid_utf8(raw);
    raw = scratch;
  }
  std::string_view line = trim_text(raw);
  if (line.empty()) return {};
  if (line.substr(0, 5) == "data:") return {SseLineKind::Data, trim_text(line.substr(5))};
  return {SseLineKind::Plain, line};
}

}  // namespace tundrel
