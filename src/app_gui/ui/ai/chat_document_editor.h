// Writes the AI chat: messages at the document's end, a streamed reply
// re-rendered in place while it grows, detail blocks, the links after a turn,
// and cuts of everything after a position. Every range it hands out (stream
// block, detail blocks, link rows) is kept in step when text before it changes.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app_gui/ai/chat_html.h"
#include "lib/base/value.h"

class QTextCursor;
class QTextDocument;

namespace tundrel {

class ChatView;
class ChatViewAnchorController;
class CollapsibleBlocksController;
class StreamThoughtTicker;

inline constexpr int STREAM_RENDER_INTERVAL_MS = 50;
inline constexpr int COPY_DONE_STATUS_MS = 2000;
inline constexpr int COPY_FAILED_STATUS_MS = 3000;

// A document range [start, end).
struct ChatRange {
  int start = -1;
  int end = -1;
  bool valid() const { return start >= 0 && end >= start; }
};

class ChatDocumentEditor : public QObject {
  Q_OBJECT
 public:
  // Milliseconds of a monotonic clock (stream throttle and thinking time);
  // tests pass their own.
  using Clock = std::function<std::int64_t()>;
  // The local time of a message header, "hh:mm:ss".
  using TimeText = std::function<std::string()>;

  explicit ChatDocumentEditor(ChatView* view, QObject* parent = nullptr, Clock clock = {});
  ~ChatDocumentEditor() override;

  ChatView* view() const { return view_; }
  QTextDocument* document() const;
  ChatViewAnchorController* anchor() const { return anchor_; }
  CollapsibleBlocksController* blocks() const { return blocks_; }
  StreamThoughtTicker* ticker() const { return ticker_; }
  void set_time_text(TimeText time_text) { time_text_ = std::move(time_text); }
  // Colours from the panel's palette (dark below lightness 128).
  void refresh_style();

  // --- messages ------------------------------------------------------------
  // Full header and the text rendered from Markdown.
  void write_markdown_block(std::string_view role, std::string_view markdown);
  // Compact after "You", "Agent" or "Tool"; otherwise a Markdown block of "Tool".
  void write_tool_message(std::string_view text);
  // The summary as a Markdown block, then a collapsed detail block of the
  // details (a text, a notice, or any payload through the detail formatter).
  std::string write_collapsible_message(std::string_view role, std::string_view summary, const Value& details,
                                        int preview_lines = CHAT_DEFAULT_PREVIEW_LINES);
  std::string last_role() const { return last_role_; }

  // --- the streamed reply --------------------------------------------------
  void begin_stream();
  void show_waiting_placeholder();
  void add_thought_chunk(std::string_view text);
  void add_answer_chunk(std::string_view text);
  // At most once per 50 ms unless forced; a skipped render is made when the
  // interval is over.
  void render_stream(bool force = false);
  void end_stream();
  // Buffers and thinking state cleared; the last stream block is kept when asked.
  void reset_stream_state(bool keep_last_block = false);

  bool stream_active() const { return stream_.active; }
  const std::string& answer_buffer() const { return stream_.answer; }
  const std::string& thought_buffer() const { return stream_.thought; }
  bool has_thought() const { return stream_.has_thought; }
  bool thought_frozen() const { return stream_.frozen; }
  bool waiting() const { return stream_.waiting; }
  // The range of the stream block now being written (or last written).
  ChatRange stream_range() const { return {stream_.start, stream_.end}; }
  struct StreamBlock {
    int start = -1;
    int end = -1;
    std::string text;
  };
  const StreamBlock& last_stream_block() const { return last_block_; }
  // The last stream block rendered again, in place, from the text.
  bool rerender_last_stream_block(std::string_view markdown);
  // Renders made so far (full and partial), for tests and benchmarks.
  int render_count() const { return render_count_; }

  // --- turn links ----------------------------------------------------------
  void write_turn_links(const TurnLinks& links, std::string_view answer_text);
  void set_turn_answer(const std::string& turn_id, std::string_view answer_text);
  ChatRange turn_links_range(const std::string& turn_id) const;
  bool turn_copied(const std::string& turn_id) const;

  // --- links, cuts ---------------------------------------------------------
  // A chat link as the view reports it: detail toggles and turn actions.
  void handle_link(const QString& href);
  // Removes everything from `position` to the end and forgets what was there.
  void remove_from(int position);
  void clear();
  int document_end() const;

 signals:
  void retry_requested(const QString& turn_id);
  void status_message(const QString& text, int timeout_ms);

 private:
  // An answer part that will not change any more: its bytes of the answer,
  // its HTML body, and where it starts after the thinking line.
  struct AnswerPart {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string body;
    int offset = 0;
  };
  struct StreamState {
    bool active = false;
    std::string answer;
    std::string thought;
    int start = -1;
    int end = -1;
    // The thinking line [start, thought_end), answer parts that will not change
    // [thought_end, committed_end) made of `committed` bytes, the rest after.
    int thought_end = -1;
    int committed_end = -1;
    std::size_t committed = 0;
    std::vector<AnswerPart> parts;
    std::string thought_html;
    std::int64_t last_render_ms = -1;
    std::size_t last_render_length = 0;
    bool has_thought = false;
    bool thought_active = false;
    bool waiting = false;
    bool frozen = false;
  };
  struct LinkRow {
    TurnLinks links;
    ChatRange range;
    std::string answer_text;
  };

  std::int64_t now() const;
  std::string header_time() const;
  // The cursor at the document's end, leaving any list, with clean formats;
  // a new block unless the last one is empty and free.
  QTextCursor new_block_at_end();
  // Inserts HTML at the cursor with clean formats and gives the position after.
  int insert_html(QTextCursor& cursor, const std::string& html);
  // Replaces [start, end) and shifts every range recorded at or after `end`.
  int replace_range(int start, int end, const std::string& html);
  void shift_from(int position, int delta);
  void append_markdown_block(std::string_view role, std::string_view markdown);
  void reset_thought_state();
  bool show_thought_panel() const;
  std::string current_thought_html() const;
  void render_now(bool full);
  // The HTML of answer bytes [begin, end), and its body.
  std::string part_html(std::size_t begin, std::size_t end, std::string& body) const;
  void render_whole_block(const std::string& thought_html);
  void render_final_answer();
  void copy_turn(const std::string& turn_id);

  ChatView* view_;
  ChatViewAnchorController* anchor_;
  CollapsibleBlocksController* blocks_;
  StreamThoughtTicker* ticker_;
  Clock clock_;
  QElapsedTimer monotonic_;
  QTimer deferred_render_;
  TimeText time_text_;
  ChatStyle style_;
  StreamState stream_;
  StreamBlock last_block_;
  std::map<std::string, LinkRow> link_rows_;
  std::string last_role_;
  bool last_block_taken_ = false;
  bool in_stream_render_ = false;
  int render_count_ = 0;
};

}  // namespace tundrel
