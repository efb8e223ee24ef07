// The detail blocks of the chat: each one a range of the document that shows
// a preview and an expand link, or the whole text and a collapse link.
// Toggling re-renders the block in place; the owner of the document shifts
// every range recorded after it.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "app_gui/ai/chat_html.h"

namespace tundrel {

struct CollapsibleBlock {
  std::string block_id;
  int start = 0;
  int end = 0;
  std::string content;
  bool collapsed = true;
  int preview_lines = CHAT_DEFAULT_PREVIEW_LINES;
};

class CollapsibleBlocksController : public QObject {
  Q_OBJECT
 public:
  // Replaces the document range [start, end) by the HTML and gives the new end;
  // the owner shifts the ranges recorded after the old end (these blocks too).
  using ReplaceRange = std::function<int(int start, int end, const std::string& html)>;

  explicit CollapsibleBlocksController(QObject* parent = nullptr);
  void set_replace_range(ReplaceRange replace) { replace_ = std::move(replace); }
  void set_style(ChatStyle style) { style_ = std::move(style); }

  // "toggle_details_" + the number of blocks so far.
  std::string next_block_id() const;
  std::string html_of(const CollapsibleBlock& block) const;
  void add(CollapsibleBlock block);

  // Flips the block; false for an unknown id. Re-rendered in place.
  bool toggle(const std::string& block_id);
  bool set_collapsed(const std::string& block_id, bool collapsed);

  // Ranges that start at or after `position` move by `delta`.
  void shift_from(int position, int delta);
  // Forgets the blocks that start at or after `position` (the chat was cut there).
  void drop_from(int position);
  void clear();

  const std::vector<CollapsibleBlock>& blocks() const { return blocks_; }
  const CollapsibleBlock* find(const std::string& block_id) const;

 signals:
  void block_toggled(const QString& block_id, bool collapsed);

 private:
  std::vector<CollapsibleBlock> blocks_;
  ReplaceRange replace_;
  ChatStyle style_;
};

}  // namespace tundrel
