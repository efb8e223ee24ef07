/*
 * Keeps the list of collapsible blocks and their positions in a document it never touches itself.
 * toggle looks a block up and hands the flipped state to set_collapsed, which stores it, has the
 * replace_ callback write the new HTML and records the end it answers. shift_from and drop_from
 * keep the other ranges in step when the document changes.
 */
#include "app_gui/ui/ai/collapsible_blocks_controller.h"

#include <algorithm>

namespace tundrel {

CollapsibleBlocksController::CollapsibleBlocksController(QObject* parent) : QObject(parent), style_(chat_style()) {}

std::string CollapsibleBlocksController::next_block_id() const {
  return std::string(CHAT_DETAILS_LINK_PREFIX) + std::to_string(blocks_.size());
}

std::string CollapsibleBlocksController::html_of(const CollapsibleBlock& block) const {
  return collapsible_block_html(style_, block.block_id, block.content, block.collapsed, block.preview_lines);
}

void CollapsibleBlocksController::add(CollapsibleBlock block) {
  blocks_.push_back(std::move(block));
}

const CollapsibleBlock* CollapsibleBlocksController::find(const std::string& block_id) const {
  for (const CollapsibleBlock& b : blocks_)
    if (b.block_id == block_id) return &b;
  return nullptr;
}

bool CollapsibleBlocksController::set_collapsed(const std::string& block_id, bool collapsed) {
  auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](const CollapsibleBlock& b) { return b.block_id == block_id; });
  if (it == blocks_.end()) return false;
  // Asking for the state the block already has succeeds, but renders nothing and emits no signal.
  if (it->collapsed == collapsed) return true;
  it->collapsed = collapsed;
  if (replace_) {
    // The owner shifts the ranges after this one, these blocks among them;
    // this block's own end is set from the answer.
    const std::size_t index = static_cast<std::size_t>(it - blocks_.begin());
    // The callback may change blocks_ through shift_from, so the old range is copied first and the
    // new end is stored by index.
    const int start = it->start;
    const int end = it->end;
    const int new_end = replace_(start, end, html_of(*it));
    blocks_[index].end = new_end;
  }
  emit block_toggled(QString::fromStdString(block_id), collapsed);
  return true;
}

bool CollapsibleBlocksController::toggle(const std::string& block_id) {
  const CollapsibleBlock* block = find(block_id);
  if (!block) return false;
  return set_collapsed(block_id, !block->collapsed);
}

void CollapsibleBlocksController::shift_from(int position, int delta) {
  if (delta == 0) return;
  for (CollapsibleBlock& b : blocks_) {
    // With position 20 and delta 5, a block at 20 to 30 moves to 25 to 35, while one at 10 to 20
    // stays.
    if (b.start >= position) {
      b.start += delta;
      b.end += delta;
    }
  }
}

void CollapsibleBlocksController::drop_from(int position) {
  blocks_.erase(std::remove_if(blocks_.begin(), blocks_.end(), [&](const CollapsibleBlock& b) { return b.start >= position; }),
                blocks_.end());
}

void CollapsibleBlocksController::clear() {
  blocks_.clear();
}

}  // namespace tundrel
