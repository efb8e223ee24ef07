/*
 * Writes the chat into the view's QTextDocument: messages, collapsible details, link rows and the
 * streamed reply. Link rows, blocks and the reply are remembered as character positions, so a
 * change in the middle of the document goes through replace_range, which moves the positions
 * behind it. Chunks of a reply pass through render_stream, which limits how often they are drawn,
 * to render_now, which replaces only the changed pieces. end_stream draws the final form and keeps
 * its range, so the reply can be rendered again later.
 */
#include "app_gui/ui/ai/chat_document_editor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPalette>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTime>

#include "app_gui/ai/notice_details.h"
#include "app_gui/ai/stream_thought_ticker.h"
#include "app_gui/ui/ai/chat_view.h"
#include "app_gui/ui/ai/chat_view_anchor_controller.h"
#include "app_gui/ui/ai/collapsible_blocks_controller.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {

namespace {

// A position exactly at the edge moves too: with position 15 and delta 3, 15 becomes 18 and 14
// stays. A range that ends where the replaced text ended therefore grows or shrinks with it.
void shift_position(int& p, int position, int delta) {
  if (p >= position) p += delta;
}

}  // namespace

ChatDocumentEditor::ChatDocumentEditor(ChatView* view, QObject* parent, Clock clock)
    : QObject(parent), view_(view), clock_(std::move(clock)) {
  monotonic_.start();
  anchor_ = new ChatViewAnchorController(view, this);
  blocks_ = new CollapsibleBlocksController(this);
  ticker_ = new StreamThoughtTicker(this, clock_);
  // The blocks controller edits through replace_range, so folding a block also moves the link rows
  // and replies behind it.
  blocks_->set_replace_range([this](int start, int end, const std::string& html) {
    return replace_range(start, end, html);
  });
  deferred_render_.setSingleShot(true);
  connect(&deferred_render_, &QTimer::timeout, this, [this] {
    if (stream_.active) render_now(false);
  });
  // The elapsed time in the thinking line changes without new text, so the ticker asks for renders
  // of its own. The first answer chunk clears has_thought, which ends them.
  connect(ticker_, &StreamThoughtTicker::tick, this, [this] {
    if (stream_.active && stream_.has_thought) render_now(false);
  });
  connect(view_, &ChatView::chat_link_activated, this, &ChatDocumentEditor::handle_link);
  refresh_style();
}

ChatDocumentEditor::~ChatDocumentEditor() = default;

QTextDocument* ChatDocumentEditor::document() const { return view_->document(); }

// The count includes the final paragraph separator, so an empty document gives 0, the last
// position a cursor can take.
int ChatDocumentEditor::document_end() const { return document()->characterCount() - 1; }

std::int64_t ChatDocumentEditor::now() const { return clock_ ? clock_() : monotonic_.elapsed(); }

std::string ChatDocumentEditor::header_time() const {
  if (time_text_) return time_text_();
  return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
}

void ChatDocumentEditor::refresh_style() {
  const QColor window = view_->palette().color(QPalette::Window);
  style_ = chat_style(window.lightness() < 128 ? ThemeMode::Dark : ThemeMode::Light);
  blocks_->set_style(style_);
}

// Gives a cursor in an empty, unformatted paragraph at the end. A trailing empty paragraph is
// reused unless last_block_taken_ says that a tracked range owns it; the flag is cleared here, so
// a caller that tracks the new paragraph must set it again.
QTextCursor ChatDocumentEditor::new_block_at_end() {
  QTextCursor c(document());
  c.movePosition(QTextCursor::End);
  const bool document_empty = document()->characterCount() <= 1;
  const bool free_empty_block = c.block().length() <= 1 && !last_block_taken_;
  if (!document_empty && !free_empty_block) c.insertBlock(QTextBlockFormat(), QTextCharFormat());
  // A reused paragraph can still be a list item; without this the next message would carry its
  // bullet.
  if (QTextList* list = c.currentList()) list->remove(c.block());
  c.setBlockFormat(QTextBlockFormat());
  c.setCharFormat(QTextCharFormat());
  last_block_taken_ = false;
  return c;
}

int ChatDocumentEditor::insert_html(QTextCursor& cursor, const std::string& html) {
  cursor.setCharFormat(QTextCharFormat());
  cursor.insertHtml(QString::fromStdString(html));
  return cursor.position();
}

// Moves the link rows, the blocks and the last finished reply. The positions of a running stream
// are left to replace_range, which knows whether a render is in progress.
void ChatDocumentEditor::shift_from(int position, int delta) {
  if (delta == 0) return;
  for (auto& [id, row] : link_rows_) {
    shift_position(row.range.start, position, delta);
    shift_position(row.range.end, position, delta);
  }
  blocks_->shift_from(position, delta);
  if (last_block_.start >= 0) {
    shift_position(last_block_.start, position, delta);
    shift_position(last_block_.end, position, delta);
  }
}

// Replaces [start, end) and returns the end of the new text; empty html only deletes. Positions at
// or after the old end are moved here, so a caller must not add the difference to them again.
int ChatDocumentEditor::replace_range(int start, int end, const std::string& html) {
  QTextCursor c(document());
  c.setPosition(start);
  c.setPosition(end, QTextCursor::KeepAnchor);
  c.removeSelectedText();
  int new_end = start;
  if (!html.empty()) {
    c.setPosition(start);
    // A range that does not begin a block of its own gets one, so its first
    // paragraph never merges into the text before it.
    const bool separated = c.positionInBlock() > 0;
    if (separated) c.insertBlock(QTextBlockFormat(), QTextCharFormat());
    const int first = c.position();
    new_end = insert_html(c, html);
    // A list or table cannot take over that block and leaves it empty: the
    // text before it ends there instead.
    const QTextBlock opened = document()->findBlock(first);
    if (separated && new_end > first && opened.position() == first && opened.length() <= 1) {
      QTextCursor join(document());
      join.setPosition(start);
      join.deleteChar();
      --new_end;
    }
  }
  // Replacing 10 to 15 with text that ends at 18 gives delta 3: a row starting at 20 moves to 23,
  // while one ending at 10 stays.
  const int delta = new_end - end;
  if (delta != 0) {
    shift_from(end, delta);
    // During a render render_now sets the stream's positions from the returned ends; moving them
    // here as well would count the change twice.
    if (stream_.active && !in_stream_render_) {
      shift_position(stream_.start, end, delta);
      shift_position(stream_.thought_end, end, delta);
      shift_position(stream_.committed_end, end, delta);
      shift_position(stream_.end, end, delta);
    }
  }
  return new_end;
}

// --- messages ----------------------------------------------------------------

void ChatDocumentEditor::append_markdown_block(std::string_view role, std::string_view markdown) {
  QTextCursor c = new_block_at_end();
  insert_html(c, full_role_header_html(style_, role, header_time()));
  c.insertBlock(QTextBlockFormat(), QTextCharFormat());
  insert_html(c, chat_markdown_html(style_, markdown));
  last_role_ = std::string(role);
}

void ChatDocumentEditor::write_markdown_block(std::string_view role, std::string_view markdown) {
  auto scope = anchor_->write(true);
  append_markdown_block(role, markdown);
}

void ChatDocumentEditor::write_tool_message(std::string_view text) {
  // After a message of the user, the agent or a tool, one line with a compact header is enough.
  // After any other role, or in an empty chat, the tool text gets a full header.
  if (last_role_ != CHAT_ROLE_YOU && last_role_ != CHAT_ROLE_AGENT && last_role_ != CHAT_ROLE_TOOL) {
    write_markdown_block(CHAT_ROLE_TOOL, text);
    return;
  }
  auto scope = anchor_->write(true);
  QTextCursor c = new_block_at_end();
  insert_html(c, "<p>" + compact_role_header_html(style_, CHAT_ROLE_TOOL) + tool_line_html(text) + "</p>");
  last_role_ = std::string(CHAT_ROLE_TOOL);
}

std::string ChatDocumentEditor::write_collapsible_message(std::string_view role, std::string_view summary,
                                                          const Value& details, int preview_lines) {
  write_markdown_block(role, summary);
  auto scope = anchor_->write(false);
  CollapsibleBlock block;
  block.block_id = blocks_->next_block_id();
  block.content = format_detail_payload(details);
  block.collapsed = true;
  // A negative line count is taken as 0.
  block.preview_lines = preview_lines < 0 ? 0 : preview_lines;
  QTextCursor c = new_block_at_end();
  block.start = c.position();
  block.end = insert_html(c, blocks_->html_of(block));
  last_block_taken_ = true;
  // Copied first, because the block is moved into the controller next.
  const std::string id = block.block_id;
  blocks_->add(std::move(block));
  return id;
}

// --- the streamed reply --------------------------------------------------------

void ChatDocumentEditor::begin_stream() {
  if (stream_.active) return;
  auto scope = anchor_->write(true);
  QTextCursor c = new_block_at_end();
  insert_html(c, full_role_header_html(style_, CHAT_ROLE_AGENT, header_time()));
  c.insertBlock(QTextBlockFormat(), QTextCharFormat());
  // The reply's paragraph is still empty here; without the flag new_block_at_end would hand it to
  // the next message.
  last_block_taken_ = true;
  const int start = c.position();
  stream_.active = true;
  stream_.answer.clear();
  stream_.thought.clear();
  // All four positions meet at the start: no thinking line, no fixed part and no growing rest yet.
  stream_.start = stream_.end = stream_.thought_end = stream_.committed_end = start;
  stream_.committed = 0;
  stream_.thought_html.clear();
  // -1 means not drawn yet, so the first chunk is rendered without waiting.
  stream_.last_render_ms = -1;
  stream_.last_render_length = 0;
  last_role_ = std::string(CHAT_ROLE_AGENT);
}

void ChatDocumentEditor::show_waiting_placeholder() {
  if (stream_.active) return;
  begin_stream();
  stream_.has_thought = true;
  stream_.thought_active = true;
  // waiting lets the thinking line show while there is no thought text; the first thought chunk
  // clears it.
  stream_.waiting = true;
  stream_.frozen = false;
  ticker_->reset();
  ticker_->start();
  render_now(false);
}

// A thought that comes after answer text brings the thinking line back above the answer, with a
// spacer between them.
void ChatDocumentEditor::add_thought_chunk(std::string_view text) {
  if (text.empty()) return;
  if (!stream_.active) begin_stream();
  stream_.thought.append(text);
  stream_.has_thought = true;
  stream_.thought_active = true;
  stream_.waiting = false;
  stream_.frozen = false;
  if (!ticker_->is_running()) ticker_->start();
  render_stream(false);
}

void ChatDocumentEditor::add_answer_chunk(std::string_view text) {
  if (text.empty()) return;
  if (!stream_.active) begin_stream();
  // The first answer text removes the thinking line. The next render sees its html turn empty and
  // draws the block anew.
  if (stream_.has_thought) reset_thought_state();
  stream_.answer.append(text);
  render_stream(false);
}

void ChatDocumentEditor::reset_thought_state() {
  stream_.thought.clear();
  stream_.has_thought = false;
  stream_.thought_active = false;
  stream_.waiting = false;
  stream_.frozen = false;
  ticker_->reset();
}

bool ChatDocumentEditor::show_thought_panel() const {
  return (stream_.thought_active || stream_.frozen) && (!stream_.thought.empty() || stream_.waiting);
}

std::string ChatDocumentEditor::current_thought_html() const {
  if (!show_thought_panel()) return "";
  std::string html = thought_panel_html(style_, stream_.thought, ticker_->elapsed_text().toStdString(), stream_.frozen);
  if (!stream_.answer.empty()) html += stream_spacer_html();
  return html;
}

void ChatDocumentEditor::render_stream(bool force) {
  if (!stream_.active) return;
  const std::int64_t t = now();
  // With an interval of, say, 50 ms and a chunk 20 ms after the last render, the timer is set to
  // 30 ms. Later chunks do not restart it, so a steady flow cannot put the render off; they are
  // drawn together when it fires.
  if (!force && stream_.last_render_ms >= 0 && t - stream_.last_render_ms < STREAM_RENDER_INTERVAL_MS) {
    if (!deferred_render_.isActive())
      deferred_render_.start(static_cast<int>(STREAM_RENDER_INTERVAL_MS - (t - stream_.last_render_ms)));
    return;
  }
  render_now(false);
}

// Renders answer[begin, end) and also gives its bare body, which the final render compares.
// Leading spaces are taken off and passed on separately only at the very start of the answer.
std::string ChatDocumentEditor::part_html(std::size_t begin, std::size_t end, std::string& body) const {
  const std::string_view text = std::string_view(stream_.answer).substr(begin, end - begin);
  const std::size_t leading = begin == 0 ? leading_spaces(text) : 0;
  body = chat_markdown_body(text.substr(leading));
  return answer_html_of_body(style_, body, leading);
}

// Draws the thinking line and the fixed part of the answer from nothing, merging the earlier parts
// into one with offset 0. Text beyond committed is removed and not drawn: render_now adds it
// afterwards, and render_final_answer first sets committed to the whole length.
void ChatDocumentEditor::render_whole_block(const std::string& thought_html) {
  StreamState& s = stream_;
  s.thought_end = replace_range(s.start, s.end, thought_html);
  s.end = s.committed_end = s.thought_end;
  s.parts.clear();
  if (s.committed == 0) return;
  AnswerPart part{0, s.committed, {}, 0};
  const std::string html = part_html(0, s.committed, part.body);
  s.end = s.committed_end = replace_range(s.thought_end, s.thought_end, html);
  s.parts.push_back(std::move(part));
}

// The last render must show what one render of the whole answer shows. The
// parts already in place are kept as long as they are exactly the start of
// that render; only what follows them is rendered again, so the end of a long
// answer costs about its last part, not the whole text.
void ChatDocumentEditor::render_final_answer() {
  StreamState& s = stream_;
  const std::string full_body =
      s.answer.empty() ? std::string() : chat_markdown_body(std::string_view(s.answer).substr(leading_spaces(s.answer)));
  std::size_t offset = 0;
  std::size_t kept = 0;
  // Say the full body has 300 characters and the parts have 120 and 100. If both match in place,
  // kept is 2 and offset 220, and the rest must equal the last 80 characters.
  for (; kept < s.parts.size(); ++kept) {
    const std::string& body = s.parts[kept].body;
    if (full_body.compare(offset, body.size(), body) != 0) break;
    offset += body.size();
  }
  // At the first part that differs, rendering resumes from its first character and its place in
  // the document; if none differs, from the end of the fixed text.
  const std::size_t rest_begin = kept < s.parts.size() ? s.parts[kept].begin : s.committed;
  const int doc_from = kept < s.parts.size() ? s.thought_end + s.parts[kept].offset : s.committed_end;
  AnswerPart rest{rest_begin, s.answer.size(), {}, doc_from - s.thought_end};
  const std::string rest_html = rest_begin < s.answer.size() ? part_html(rest_begin, s.answer.size(), rest.body) : "";
  if (full_body.compare(offset, std::string::npos, rest.body) != 0) {
    // The parts read differently as a whole (a list that continues, a
    // reference defined later): the whole answer again.
    s.committed = s.answer.size();
    render_whole_block(s.thought_html);
    return;
  }
  s.parts.resize(kept);
  s.end = s.committed_end = replace_range(doc_from, s.end, rest_html);
  if (!rest_html.empty()) s.parts.push_back(std::move(rest));
  s.committed = s.answer.size();
}

// Draws the current state at once, and stops the deferred timer because its text is included. full
// selects the final render, which checks the parts against the whole answer.
void ChatDocumentEditor::render_now(bool full) {
  if (!stream_.active) return;
  deferred_render_.stop();
  auto scope = anchor_->write(false);
  // One change of the document per render, so it is laid out once.
  QTextCursor edit(document());
  edit.beginEditBlock();
  in_stream_render_ = true;
  StreamState& s = stream_;
  const std::string thought_html = current_thought_html();
  // Parts of the block: the thinking line, the answer parts that will not
  // change any more, and the growing rest; only what changed is replaced, so
  // a long answer costs about its new text per render.
  if (thought_html.empty() != s.thought_html.empty()) {
    render_whole_block(thought_html);
  } else if (thought_html != s.thought_html) {
    // Only the thinking line changed, so the answer slides by delta. Part offsets count from
    // thought_end and stay right without an update.
    const int new_end = replace_range(s.start, s.thought_end, thought_html);
    const int delta = new_end - s.thought_end;
    s.thought_end = new_end;
    s.committed_end += delta;
    s.end += delta;
  }
  s.thought_html = thought_html;
  if (full) {
    render_final_answer();
  } else {
    // With 100 characters committed, a stable prefix of 160 and an answer of 200, the piece from
    // 100 to 160 takes the place of the old rest and becomes fixed. The 40 characters after it are
    // drawn as the new rest, and again at each render until they become stable.
    const std::size_t cut = markdown_stable_prefix(s.answer, s.committed);
    if (cut > s.committed) {
      AnswerPart part{s.committed, cut, {}, s.committed_end - s.thought_end};
      const std::string html = part_html(s.committed, cut, part.body);
      s.end = s.committed_end = replace_range(s.committed_end, s.end, html);
      s.parts.push_back(std::move(part));
      s.committed = cut;
    }
    std::string body;
    const std::string rest = s.committed < s.answer.size() ? part_html(s.committed, s.answer.size(), body) : "";
    s.end = replace_range(s.committed_end, s.end, rest);
  }
  in_stream_render_ = false;
  edit.endEditBlock();
  s.last_render_ms = now();
  s.last_render_length = s.answer.size();
  ++render_count_;
}

// A reply with thoughts but no answer keeps its thinking line, frozen; otherwise the line goes.
// active is cleared last, because render_now does nothing for an inactive stream.
void ChatDocumentEditor::end_stream() {
  if (!stream_.active) return;
  deferred_render_.stop();
  if (stream_.answer.empty() && (stream_.has_thought || stream_.waiting)) {
    stream_.frozen = true;
    ticker_->pause();
  } else {
    reset_thought_state();
  }
  render_now(true);
  // Taken after the final render, which still moves the end.
  last_block_ = StreamBlock{stream_.start, stream_.end, stream_.answer};
  {
    auto scope = anchor_->write(false);
    QTextCursor c(document());
    c.movePosition(QTextCursor::End);
    // Leaves a free empty paragraph, which the next message takes over instead of adding another.
    c.insertBlock(QTextBlockFormat(), QTextCharFormat());
    last_block_taken_ = false;
  }
  stream_.active = false;
}

// Forgets the stream but leaves its text in the document. The paragraph of a broken-off stream
// counts as taken, so the next message starts below it even if nothing was drawn.
void ChatDocumentEditor::reset_stream_state(bool keep_last_block) {
  deferred_render_.stop();
  const bool was_active = stream_.active;
  stream_ = StreamState();
  ticker_->reset();
  if (was_active) last_block_taken_ = true;
  if (!keep_last_block) last_block_ = StreamBlock();
}

bool ChatDocumentEditor::rerender_last_stream_block(std::string_view markdown) {
  if (last_block_.start < 0 || stream_.active) return false;
  auto scope = anchor_->write(false);
  // Copied before the call, since replace_range moves last_block_ itself. Empty markdown leaves an
  // empty range that can be filled later.
  const int start = last_block_.start;
  const int end = last_block_.end;
  const int new_end = replace_range(start, end, markdown.empty() ? std::string() : answer_html(style_, markdown));
  last_block_ = StreamBlock{start, new_end, std::string(markdown)};
  return true;
}

// --- turn links ----------------------------------------------------------------

void ChatDocumentEditor::write_turn_links(const TurnLinks& links, std::string_view answer_text) {
  auto scope = anchor_->write(false);
  QTextCursor c = new_block_at_end();
  LinkRow row{links, {}, std::string(answer_text)};
  row.range.start = c.position();
  row.range.end = insert_html(c, turn_links_html(style_, links));
  last_block_taken_ = true;
  link_rows_[links.turn_id] = std::move(row);
}

void ChatDocumentEditor::set_turn_answer(const std::string& turn_id, std::string_view answer_text) {
  auto it = link_rows_.find(turn_id);
  if (it != link_rows_.end()) it->second.answer_text = std::string(answer_text);
}

ChatRange ChatDocumentEditor::turn_links_range(const std::string& turn_id) const {
  auto it = link_rows_.find(turn_id);
  return it == link_rows_.end() ? ChatRange() : it->second.range;
}

bool ChatDocumentEditor::turn_copied(const std::string& turn_id) const {
  auto it = link_rows_.find(turn_id);
  return it != link_rows_.end() && it->second.links.copied;
}

// An unknown turn or an empty answer is reported as a failed copy, like a clipboard that does not
// take the text.
void ChatDocumentEditor::copy_turn(const std::string& turn_id) {
  auto it = link_rows_.find(turn_id);
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QString text = it == link_rows_.end() ? QString() : QString::fromStdString(it->second.answer_text);
  bool ok = false;
  if (!text.isEmpty() && clipboard) {
    clipboard->setText(text);
    // setText reports no result, so the text is read back. ok also proves that the row exists,
    // which the code below relies on.
    ok = clipboard->text() == text;
  }
  if (!ok) {
    emit status_message(ui_t("ai.actionCopyFailed"), COPY_FAILED_STATUS_MS);
    return;
  }
  LinkRow& row = it->second;
  if (!row.links.copied) {
    row.links.copied = true;
    auto scope = anchor_->write(false);
    // The new end needs no assignment: replace_range moves row.range.end, which lies at the edge.
    replace_range(row.range.start, row.range.end, turn_links_html(style_, row.links));
  }
  emit status_message(ui_t("ai.actionCopied"), COPY_DONE_STATUS_MS);
}

// --- links, cuts ---------------------------------------------------------------

void ChatDocumentEditor::handle_link(const QString& href) {
  const std::string link = href.toStdString();
  const bool keyboard = view_->activating_by_keyboard();
  if (link.rfind(CHAT_DETAILS_LINK_PREFIX, 0) == 0) {
    auto scope = anchor_->write(false);
    blocks_->toggle(link);
    // The block was drawn anew; a keyboard user stays on its link.
    if (const CollapsibleBlock* block = blocks_->find(link); block && keyboard)
      view_->focus_link(href, block->start, block->end);
    return;
  }
  if (link.rfind(CHAT_ACTION_LINK_PREFIX, 0) != 0) return;
  const std::string action = link.substr(CHAT_ACTION_LINK_PREFIX.size());
  // Split at the first colon: "copy:42" gives the verb "copy" and the turn "42", and further
  // colons stay in the turn id.
  const std::size_t colon = action.find(':');
  if (colon == std::string::npos) return;
  const std::string verb = action.substr(0, colon);
  const std::string turn_id = action.substr(colon + 1);
  if (turn_id.empty()) return;
  if (verb == "copy") {
    copy_turn(turn_id);
    // Read after the copy, which may have redrawn the row with another length.
    const ChatRange row = turn_links_range(turn_id);
    if (keyboard && row.valid()) view_->focus_link(href, row.start, row.end);
  }
  else if (verb == "retry")
    emit retry_requested(QString::fromStdString(turn_id));
}

// Cuts everything from position to the end, with position first brought into the document's range.
// What ends exactly at the cut is kept; a row or reply reaching beyond it is forgotten whole, even
// if its beginning remains.
void ChatDocumentEditor::remove_from(int position) {
  position = std::max(0, std::min(position, document_end()));
  {
    auto scope = anchor_->write(false);
    QTextCursor c(document());
    c.setPosition(position);
    c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    c.removeSelectedText();
  }
  for (auto it = link_rows_.begin(); it != link_rows_.end();)
    it = it->second.range.end > position ? link_rows_.erase(it) : std::next(it);
  blocks_->drop_from(position);
  if (last_block_.end > position) last_block_ = StreamBlock();
  if (stream_.active && stream_.end > position) reset_stream_state();
  // Must follow reset_stream_state, which marks the last paragraph as taken when it breaks off a
  // stream.
  last_block_taken_ = false;
}

// The tracked positions are dropped together with the text, since none of them would fit the
// emptied document.
void ChatDocumentEditor::clear() {
  reset_stream_state();
  link_rows_.clear();
  blocks_->clear();
  document()->clear();
  last_role_.clear();
  last_block_taken_ = false;
  anchor_->reset();
}

}  // namespace tundrel
