// Grid filtering: which cells and cards show, the filter options, clearing.
#include "app_gui/ui/overview/overview_panel_detail.h"
#include "app_gui/ui/overview/overview_table_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>

#include "app_gui/ui/icons.h"
#include "app_gui/ui/overview/cell_button.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "lib/document/box_layout.h"

namespace tundrel {

using overview::CellKey;

// Grid filtering runs in a fixed order: build the filter, mark each card's visible cells, reflow
// the cards, then prune the selection. Pruning comes after the reflow because slot_is_visible
// reads both the visible flags and the card's placement. In table view none of this runs, and only
// a query is handed to the table.
void OverviewFilterController::apply_filters() {
  OverviewPanel& p = p_;
  if (p.view_mode_ == QLatin1String("table")) {
    // The table queries its own rows with the same keyword, box and colour.
    OverviewTableView::Query q;
    q.keyword = stdstr(p.search_edit_->text());
    if (QVariant v = p.box_combo_->currentData(); v.isValid()) q.box = v.toLongLong();
    if (QVariant v = p.color_combo_->currentData(); v.isValid()) q.color_value = stdstr(v.toString());
    q.include_inactive = p.table_include_inactive_;
    if (p.data_) p.table_view_->apply(q);
    return;
  }
  if (!p.data_) return;
  // Both optionals stay unset when the combo's current entry carries an invalid QVariant, which is
  // how the "all" entries are added.
  std::optional<std::int64_t> box;
  if (QVariant v = p.box_combo_->currentData(); v.isValid()) box = v.toLongLong();
  std::optional<std::string> color;
  if (QVariant v = p.color_combo_->currentData(); v.isValid()) color = stdstr(v.toString());
  p.grid_include_empty_ = p.secondary_check_->isChecked();
  p.grid_filter_ = overview::make_grid_filter(stdstr(p.search_edit_->text()), box, color, p.grid_include_empty_);
  const overview::GridFilter& f = p.grid_filter_;
  const bool was_active = p.filter_active_;
  // Hiding empty slots counts as a filter by itself, even with no keyword, box or colour.
  p.filter_active_ = !f.keyword.empty() || f.box || f.color_value || !f.include_empty;


  int shown_slots = 0, shown_boxes = 0;
  const int per_box = p.shape_rows_ * p.shape_cols_;
  for (std::size_t i = 0; i < p.cards_.size(); ++i) {
    OverviewPanel::BoxCard& card = p.cards_[i];
    int shown = 0, shown_occupied = 0;
    if (!p.filter_active_) {
      // Everything shows: no cell states needed, and the card keeps the load's own count.
      std::fill(card.visible.begin(), card.visible.end(), 1);
      shown = per_box;
    } else {
      for (std::int64_t pos = 1; pos <= per_box; ++pos) {
        // cell_state builds a state on first use and keeps it in the card, so the first filtered
        // pass costs more than later ones.
        const overview::CellState& s = p.cell_state(card, pos);
        const bool visible = overview::cell_visible(f, s);
        // Positions count from 1 and the flags from 0, so position 1 writes index 0.
        card.visible[static_cast<std::size_t>(pos - 1)] = visible ? 1 : 0;
        if (visible) {
          ++shown;
          if (!s.is_empty) ++shown_occupied;
        }
      }
    }
    card.visible_count = shown;
    card.visible_occupied = shown_occupied;
    // Unfiltered, the load's own count (occupied of total) says more than "shown".
    if (p.filter_active_) {
      // With 12 cells shown of which 5 are occupied, the label gets 5 occupied and 7 empty.
      card.live_text =
          ui_t("overview.filteredCount", vmap({{"occupied", shown_occupied}, {"empty", shown - shown_occupied}}));
      p.refresh_controller_->show_card_texts(card);
    } else if (was_active) {
      // Only the change from filtered to unfiltered has to put the normal label back.
      p.refresh_controller_->update_live_label(card);
    }
    show_card_cells(i);
    shown_slots += shown;
    if (shown > 0) ++shown_boxes;
  }
  // Cards without a visible cell leave the grid; the others close up.
  p.refresh_controller_->reflow(true);

  overview::KeySet changed = p.selection_.prune();
  // The active cell is dropped if the new filter hides it. Its key joins the pruned ones so that a
  // single repaint covers both.
  if (auto active = p.selection_.active(); active && !p.slot_is_visible(*active)) {
    changed.merge(p.selection_.set_active(std::nullopt));
    p.interaction_->reset_detail();
  }
  p.repaint_keys(changed);
  p.set_status_text(ui_t(
      "overview.filterStatus",
      vmap({{"slots", shown_slots}, {"boxes", shown_boxes},
            {"time", stdstr(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")))}})));
  p.refresh_controller_->realize_near_viewport();
}

void OverviewFilterController::show_card_cells(std::size_t index) {
  OverviewPanel& p = p_;
  OverviewPanel::BoxCard& card = p.cards_[index];
  if (!card.realized) return;
  for (std::size_t i = 0; i < card.cells.size(); ++i) {
    const bool visible = card.visible[i] != 0;
    CellButton* c = card.cells[i];
    // isVisibleTo ignores hidden ancestors. With isVisible, every cell would read as hidden while
    // the table page is in front, and cells that must be hidden would be skipped.
    if (c->isVisibleTo(card.grid_host) != visible) {
      if (!visible) c->reset_hover_state(false);
      c->setVisible(visible);
    }
  }
}

// Rebuilds both combos only when the box numbers or colour values differ from those of the last
// build, and keeps the user's choice where it still exists.
void OverviewFilterController::refill_options() {
  OverviewPanel& p = p_;
  if (!p.data_) return;
  const overview::OverviewData& d = p.data_->view;
  const std::vector<std::string>& values = p.data_->color_values;
  if (p.options_built_for_ && p.options_built_for_->first == d.box_numbers && p.options_built_for_->second == values)
    return;
  {
    const QVariant previous = p.box_combo_->currentData();
    // Clearing and refilling would otherwise emit currentIndexChanged, and each emission runs
    // apply_filters.
    QSignalBlocker block(p.box_combo_);
    p.box_combo_->clear();
    p.box_combo_->addItem(ui_t("overview.allBoxes"), QVariant());
    int select = 0;
    for (std::int64_t box : d.box_numbers) {
      p.box_combo_->addItem(ui_t("overview.boxLabel", vmap({{"box", box_to_display(box, d.layout)}})),
                            QVariant::fromValue<qint64>(box));
      // Entry 0 is "all", so with boxes 1, 2 and 3 a previous choice of 3 selects index 3. A box
      // that is gone leaves the index at 0.
      if (previous.isValid() && previous.toLongLong() == box) select = p.box_combo_->count() - 1;
    }
    p.box_combo_->setCurrentIndex(select);
  }
  {
    const QVariant previous = p.color_combo_->currentData();
    QSignalBlocker block(p.color_combo_);
    p.color_combo_->clear();
    p.color_combo_->addItem(ui_t("overview.allCells"), QVariant());
    int select = 0;
    for (const std::string& value : values) {
      p.color_combo_->addItem(qstr(value), qstr(value));
      if (previous.isValid() && previous.toString() == qstr(value)) select = p.color_combo_->count() - 1;
    }
    p.color_combo_->setCurrentIndex(select);
  }
  p.options_built_for_.emplace(d.box_numbers, values);
}

void OverviewFilterController::clear_filters() {
  OverviewPanel& p = p_;
  {
    // The signals are blocked so that the filters are applied once, at the end. The checkbox
    // handler is silenced too, which is why its matching field is set by hand below.
    QSignalBlocker a(p.search_edit_), b(p.box_combo_), c(p.color_combo_), d(p.secondary_check_);
    p.search_edit_->clear();
    p.box_combo_->setCurrentIndex(0);
    p.color_combo_->setCurrentIndex(0);
    const bool table = p.view_mode_ == QLatin1String("table");
    // The checkbox is shared: the table's unfiltered state is unchecked (no inactive rows), the
    // grid's is checked (empty slots shown).
    p.secondary_check_->setChecked(!table);
    if (table)
      p.table_include_inactive_ = false;
    else
      p.grid_include_empty_ = true;
  }
  // A pending search timeout would only apply the same filters a second time.
  p.filter_timer_->stop();
  p.more_filters_button_->setChecked(false);
  p.table_view_->clear_column_filters();
  apply_filters();
}

}  // namespace tundrel
