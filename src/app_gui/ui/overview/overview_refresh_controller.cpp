// Loading the dataset into the panel, building the cards and painting cells.
#include "app_gui/ui/overview/overview_panel_detail.h"
#include "app_gui/ui/overview/overview_table_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "app_gui/error_localizer.h"
#include "app_gui/theme_colors.h"
#include "app_gui/theme_tokens.h"
#include "app_gui/ui/overview/cell_button.h"
#include "app_gui/ui/overview/cell_look.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "app_gui/ui/plain_text.h"
#include "lib/document/box_layout.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/paths/app_storage.h"
#include "lib/paths/diagnostics.h"
#include "lib/plan/plan_store.h"
#include "lib/store/file_store.h"

namespace tundrel {

using overview::CellKey;
namespace fs = std::filesystem;

namespace {

// The one read of a refresh: every read of the file inside it shares one
// parsed document, and the snapshot is cleared whatever happens.
Value load_stats(const GuiToolBridge& bridge, const fs::path& path, bool include_inactive,
                 const std::string& trace_id) {
  // Runs on the GUI thread or on the loader thread, as refresh() decides. A failure comes back as
  // a response whose "ok" is false, so callers test one field and need no try block of their own.
  FileStore& store = bridge.store();
  DiagnosticsSpan span("ui.overview_refresh", vmap({{"trace_id", trace_id}, {"source", "refresh"}}));
  Value response;
  {
    // The inner braces end this scope before clear_read_snapshot() runs, and the catch sits inside
    // them, so a throwing call still reaches the clearing step.
    ReadSnapshotScope scope(store, trace_id);
    try {
      response = bridge.call("generate_stats", path, Value(), vmap({{"include_inactive", include_inactive}}));
    } catch (const std::exception& e) {
      // Gives an exception the same form as a refusal by the tool: finish_load() reads "message"
      // when the localizer has no text for the payload.
      response = vmap({{"ok", false}, {"error_code", "load_failed"}, {"message", e.what()}});
    }
  }
  store.clear_read_snapshot(trace_id);
  if (!truthy(response.get("ok"))) span.set_status("failed");
  return response;
}

QString now_hms() { return QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")); }

// Joins the box label and its tag as "label | tag", or gives the label alone when the box has no
// tag. With whole_tag false the tag is cut for the narrow card title.
QString box_title(std::int64_t box, const Value& layout, bool whole_tag) {
  QString title = ui_t("overview.boxLabel", vmap({{"box", box_to_display(box, layout)}}));
  QString tag = qstr(box_tag_text(box, layout));
  if (tag.isEmpty()) return title;
  if (!whole_tag) {
    // Counts code points, not UTF-16 units, so the cut can't split a surrogate pair. A tag of 18
    // code points stays whole; one of 19 becomes its first 18 and "...".
    const QList<uint> points = tag.toUcs4();
    if (points.size() > 18) tag = QString::fromUcs4(points.constData(), 18) + QStringLiteral("...");
  }
  return title + QStringLiteral(" | ") + tag;
}

// Qt matches style sheet rules on a property when a widget is polished, so a changed "state" shows
// only after this round trip.
void repolish(QWidget* w) {
  w->style()->unpolish(w);
  w->style()->polish(w);
}

}  // namespace

// --- The pipeline ------------------------------------------------------------------

void OverviewRefreshController::refresh() {
  // Takes one of four routes: a missing file fails at once, a cached load is applied directly, a
  // small file is read in place, and a big one is read on another thread. The last three meet in
  // finish_load().
  OverviewPanel& p = p_;
  ++p.refresh_count_;
  p.last_repaint_count_ = 0;
  p.set_status_text(ui_t("overview.statusLoading"));
  const fs::path path = p.yaml_path_getter_ ? p.yaml_path_getter_() : fs::path();
  std::error_code ec;
  // The error_code overload doesn't throw, so a path that can't be examined is handled like a
  // missing file.
  if (path.empty() || !fs::is_regular_file(path, ec)) {
    const QString text = ui_t("main.fileNotFound", vmap({{"path", path.string()}}));
    // An empty path names no dataset, so only a non-empty one may keep the last good grid. The
    // hint set below replaces whatever fail() wrote there, while the status line keeps the text
    // from fail().
    fail(text, !path.empty());
    p.hint_label_->setText(text);
    p.hint_label_->setProperty("state", "warning");
    p.hint_label_->setVisible(true);
    repolish(p.hint_label_);
    // Raising the generation here also outdates a background read still running: its completion
    // handler finds a different number and drops its result.
    p.applied_generation_ = ++p.load_generation_;
    emit p.refreshed();
    return;
  }
  // Inactive records are asked for only in table view. The flag is part of the cache key, so a
  // load made with them doesn't answer a request made without.
  const bool include_inactive = p.view_mode_ == QLatin1String("table") && p.table_include_inactive_;
  std::optional<overview::StatsCacheKey> key = overview::stats_cache_key(path, include_inactive);
  // Taken before the cache is searched, so even a cached answer outdates a slower read started
  // earlier.
  const std::uint64_t generation = ++p.load_generation_;
  if (key) {
    if (const auto* cached = p.loaded_cache_.find(*key)) {
      finish_load(*cached, key, generation, path);
      return;
    }
  }
  const std::string trace_id = new_trace_id("gui-refresh");
  // Without a key the size counts as 0, which leads to the direct read below as long as the
  // threshold is positive.
  const std::int64_t size = key ? key->size : 0;
  // The reader copies the path, flag and trace id and holds a plain pointer to the bridge, so the
  // bridge must outlive a background read. No panel field is touched inside it.
  const GuiToolBridge* bridge = &p.bridge_;
  // The read and the model built from it, on whichever thread runs it.
  auto read = [bridge, path, include_inactive, trace_id] {
    auto loaded = std::make_shared<OverviewPanel::LoadedData>();
    loaded->response = load_stats(*bridge, path, include_inactive, trace_id);
    // A failed response leaves the view at its default; finish_load() returns before anything
    // looks at it.
    if (truthy(loaded->response.get("ok"))) {
      loaded->view = overview::read_overview_data(loaded->response);
      loaded->color_values = overview::color_filter_values(loaded->view);
    }
    return loaded;
  };
  // The data is applied before refresh() returns here. A file exactly as large as the threshold
  // already goes to the other thread.
  if (size < p.background_threshold_) {
    finish_load(read(), key, generation, path);
    return;
  }
  // A big file: parse it off the GUI thread; the newest request wins.
  auto result = std::make_shared<std::shared_ptr<OverviewPanel::LoadedData>>();
  // The shared slot carries the load from the worker to the completion handler: the first lambda
  // fills it, the second reads it and is the one that touches the panel.
  p.run_off_gui_thread(
      "overviewLoader", [read, result] { *result = read(); },
      [this, result, key, generation, path] {
        // If this read began as generation 5 and another refresh has since taken 6, the numbers
        // differ and the older result is dropped without a refreshed signal.
        if (generation != p_.load_generation_) return;  // a newer refresh is on its way
        finish_load(*result, key, generation, path);
      });
}

void OverviewRefreshController::finish_load(std::shared_ptr<OverviewPanel::LoadedData> loaded,
                                            std::optional<overview::StatsCacheKey> key, std::uint64_t generation,
                                            const fs::path& path) {
  // Common end of the cached, direct and background routes. It emits refreshed on failure as well
  // as on success, so a listener must not take the signal as proof of new data.
  OverviewPanel& p = p_;
  p.applied_generation_ = generation;
  const Value& response = loaded->response;
  if (!truthy(response.get("ok"))) {
    std::string error = localize_error_payload(response);
    // Fallback order for the text: the localized payload, then the raw message if it is a string,
    // then a fixed phrase.
    if (error.empty()) error = response.get("message").is_string() ? std::string(response.get("message").as_string())
                                                                  : std::string("unknown error");
    fail(ui_t("overview.loadFailed", vmap({{"error", error}})), true);
    emit p.refreshed();
    return;
  }
  // A load without a key can't be matched to a later request, so it isn't stored and the older
  // entries go too. This comes before the move into apply_data(), which empties the pointer.
  if (key)
    p.loaded_cache_.store(*key, loaded);
  else
    p.loaded_cache_.clear();
  // fail() compares the current path with this one to decide whether the grid on screen belongs to
  // the dataset that failed.
  p.last_good_path_ = path;
  apply_data(std::move(loaded));
  emit p.refreshed();
}

void OverviewRefreshController::fail(const QString& status_text, bool keep_last_good) {
  OverviewPanel& p = p_;
  // With the cache empty, the next refresh has to read the file again instead of answering from an
  // earlier load.
  p.loaded_cache_.clear();
  // The same dataset that failed to read (half written by another program,
  // unreadable for a moment) keeps its last good grid on screen, with why.
  const fs::path path = p.yaml_path_getter_ ? p.yaml_path_getter_() : fs::path();
  // Four conditions guard the old grid: the caller allows it, data is loaded, a good path is
  // known, and it is still the chosen path. After a switch to another file the old grid would show
  // the wrong dataset, so it is reset instead.
  const bool same_dataset = keep_last_good && p.data_ && !p.last_good_path_.empty() &&
                            paths_equal(path, p.last_good_path_);
  if (same_dataset) {
    // Only texts change on this route: data, selection and cards stay, and the status line and the
    // hint both carry the reason.
    const QString text = ui_t("overview.keptLastGood", vmap({{"error", stdstr(status_text)}}));
    p.set_status_text(text);
    p.hint_label_->setText(text);
    p.hint_label_->setProperty("state", "warning");
    p.hint_label_->setVisible(true);
    repolish(p.hint_label_);
    return;
  }
  reset_after_failure();
  p.set_status_text(status_text);
}

void OverviewRefreshController::reset_after_failure() {
  // Empties the panel but keeps the card entries and their widgets. The shape fields stay too, so
  // a following load of the same shape reuses the cards instead of going through build_boxes().
  OverviewPanel& p = p_;
  const overview::KeySet changed = p.selection_.reset();
  (void)changed;
  p.data_.reset();
  p.last_good_path_.clear();
  p.include_inactive_loaded_ = false;
  p.loaded_cache_.clear();
  for (auto& card : p.cards_) {
    if (card.card) card.card->setVisible(false);
    card.placed = -1;
    // Forgetting the painted signatures makes the next repaint draw every realized cell, even one
    // whose new content equals the old.
    std::fill(card.painted.begin(), card.painted.end(), std::nullopt);
    std::fill(card.states.begin(), card.states.end(), std::nullopt);
  }
  for (QLabel* v : p.stat_values_) v->setText(QStringLiteral("0"));
  // The fourth figure is the occupancy rate, so its zero takes the one-decimal percent form that
  // apply_data() writes.
  if (p.stat_values_.size() == 4) p.stat_values_[3]->setText(QStringLiteral("0.0%"));
  p.interaction_->reset_detail();
}

void OverviewRefreshController::apply_data(std::shared_ptr<OverviewPanel::LoadedData> loaded) {
  OverviewPanel& p = p_;
  // The same load again (the file has not changed): every cell already shows
  // it, and selection and markers repaint on their own changes.
  const bool same = loaded == p.data_;
  // The comparison above must come first, since this move leaves the parameter empty. From here on
  // data_ keeps the view alive that d refers to.
  p.data_ = std::move(loaded);
  const overview::OverviewData& d = p.data_->view;
  p.include_inactive_loaded_ = p.view_mode_ == QLatin1String("table") && p.table_include_inactive_;
  // The table and the listeners of data_loaded are served before the shortcut for a repeated load,
  // so they are told each time.
  p.table_view_->set_loaded(p.data_);
  emit p.data_loaded(p.data_);
  if (same) {
    finish_apply(d);
    return;
  }

  build_color_palette(d.color_options);

  // Rows, columns and box numbers make up the shape. While they match, the widgets are kept and
  // only the cached cell states are dropped; the painted signatures stay, so cells that look the
  // same can be skipped.
  if (d.rows != p.shape_rows_ || d.cols != p.shape_cols_ || d.box_numbers != p.shape_boxes_) {
    build_boxes();
  } else {
    for (auto& card : p.cards_) std::fill(card.states.begin(), card.states.end(), std::nullopt);
  }
  p.selection_.set_shape(d.rows, d.cols, d.box_numbers);
  // The pruned keys are held until the new data is painted, then repainted so that no cell keeps a
  // selection frame it has lost.
  overview::KeySet pruned = p.selection_.prune();

  // Summary.
  p.stat_values_[0]->setText(QString::number(d.total_records));
  p.stat_values_[1]->setText(QString::number(d.total_occupied));
  p.stat_values_[2]->setText(QString::number(d.total_empty));
  p.stat_values_[3]->setText(QString::number(d.occupancy_rate, 'f', 1) + QStringLiteral("%"));

  // The hint gets a text in both cases but is shown only when there are no records. Setting
  // "state" back to default also ends a warning left by an earlier failure.
  const bool no_records = !d.records || d.records->empty();
  p.hint_label_->setText(ui_t(no_records ? "overview.emptyHint" : "overview.hoverHint"));
  p.hint_label_->setProperty("state", no_records ? "warning" : "default");
  p.hint_label_->setVisible(no_records);
  repolish(p.hint_label_);

  for (auto& card : p.cards_) update_live_label(card);
  update_card_titles();
  // Not forced: repaint_cell() compares signatures and leaves matching cells alone, which keeps a
  // reload with few changes cheap.
  repaint_all(false);
  p.repaint_keys(pruned);
  p.filter_->refill_options();
  p.filter_->apply_filters();
  rebuild_box_nav();
  finish_apply(d);
}

void OverviewRefreshController::finish_apply(const overview::OverviewData& d) {
  OverviewPanel& p = p_;
  // Compares addresses, not contents: the totals go out only if d is the very view that data_
  // holds.
  if (p.data_ && &d == &p.data_->view) {
    p.stat_values_[0]->setText(QString::number(d.total_records));
    emit p.stats_changed(vmap({{"total", d.total_records},
                               {"occupied", d.total_occupied},
                               {"empty", d.total_empty},
                               {"rate", d.occupancy_rate}}));
  }
  p.set_status_text(
      ui_t("overview.loadedStatus", vmap({{"count", d.total_records}, {"time", stdstr(now_hms())}})));
  // Builds the cards on screen at once, then leaves the others to the idle slices.
  realize_near_viewport();
  realize_after_first_paint();
  if (!p.hover_warmed_ && !p.cards_.empty()) {
    // Set before the timer fires, so the warm-up is tried once even if no visible cell is found.
    // The handler warms a single cell and returns.
    p.hover_warmed_ = true;
    QTimer::singleShot(50, &p, [this] {
      for (auto& card : p_.cards_) {
        if (!card.realized || !card.card || !card.card->isVisible()) continue;
        for (CellButton* c : card.cells)
          if (c->isVisible()) {
            c->warm_hover_proxy();
            return;
          }
      }
    });
  }
}

// --- Cards -------------------------------------------------------------------------

void OverviewRefreshController::update_live_label(OverviewPanelBoxCard& card) {
  // Needs loaded data; data_ isn't checked here. The texts are kept in the card entry, so they can
  // be prepared before its widget exists.
  const overview::OverviewData& d = p_.data_->view;
  auto it = d.box_stats.find(card.box);
  const std::int64_t total = static_cast<std::int64_t>(d.rows) * d.cols;
  // A box without statistics counts as empty: with 9 rows and 9 columns it reads 0 occupied, 81 in
  // total and 81 empty.
  const overview::BoxStats s = it != d.box_stats.end() ? it->second : overview::BoxStats{0, total, total};
  card.live_text = ui_t("overview.occupiedCount", vmap({{"occupied", s.occupied}, {"total", s.total}, {"empty", s.empty}}));
  card.description = ui_t("overview.boxCardAccessible",
                          vmap({{"box", box_to_display(card.box, d.layout)}, {"occupied", s.occupied}, {"total", s.total}}));
  show_card_texts(card);
}

void OverviewRefreshController::show_card_texts(OverviewPanelBoxCard& card) {
  // Does nothing for a card without a widget; ensure_card_widget() calls this again once the label
  // is there.
  if (!card.card) return;
  card.live_label->setText(card.live_text);
  card.card->setAccessibleDescription(card.description);
}

void OverviewRefreshController::ensure_card_widget(std::size_t index) {
  // Makes the frame, label and empty grid area of a card but no cells, which realize_card() adds.
  // Calling it again is harmless, as an existing widget ends it at once.
  OverviewPanel& p = p_;
  OverviewPanel::BoxCard& card = p.cards_[index];
  if (card.card) return;
  const std::int64_t box = card.box;
  const int cell = p.cell_size_;
  card.card = new QGroupBox(p.grid_container_);
  card.card->hide();  // shown once its cells exist
  card.card->setObjectName("overviewBoxCard");
  card.card->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  card.card->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* layout = new QVBoxLayout(card.card);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(4);
  card.live_label = new QLabel(card.card);
  card.live_label->setObjectName("overviewBoxLiveLabel");
  card.live_label->setTextFormat(Qt::PlainText);
  layout->addWidget(card.live_label);
  card.grid_host = new QWidget(card.card);
  card.grid_host->setObjectName("overviewBoxGrid");
  // Room for the cells and a one-pixel gap between neighbours: 10 columns of 30 pixels take 300 +
  // 9 = 309. realize_card() steps by cell + 1 to match.
  card.grid_host->setFixedSize(p.shape_cols_ * cell + std::max(0, p.shape_cols_ - 1),
                               p.shape_rows_ * cell + std::max(0, p.shape_rows_ - 1));
  layout->addWidget(card.grid_host);
  // Captures the box number and the widget, not the card entry, because build_boxes() replaces the
  // entries.
  QObject::connect(card.card, &QGroupBox::customContextMenuRequested, &p,
                   [&p, box, w = card.card](const QPoint& pos) { p.on_box_context_menu(box, w->mapToGlobal(pos)); });
  // The slot is invalid while measure_card_slot() makes the first card, which leaves that card
  // free to report its natural size.
  if (p.card_slot_.isValid()) card.card->setFixedSize(p.card_slot_);
  place_card(card);
  show_card_texts(card);
  update_card_title(card);
}

void OverviewRefreshController::place_card(OverviewPanelBoxCard& card) {
  OverviewPanel& p = p_;
  if (!card.card) return;
  // Turns the running number in placed into a position, row by row: with 3 columns, number 4 lands
  // in column 1 of row 1, both counted from 0. A value of -1 means the card has no slot and stays
  // hidden.
  const int hs = OverviewPanel::CARD_H_SPACING, vs = OverviewPanel::CARD_V_SPACING;
  const int columns = std::max(1, p.reflow_columns_);
  if (card.placed >= 0)
    card.card->move((card.placed % columns) * (p.card_slot_.width() + hs),
                    (card.placed / columns) * (p.card_slot_.height() + vs));
  const bool visible = card.placed >= 0 && card.realized;
  // isHidden() tells the widget's own state whether or not its parent is on screen, so this
  // compares correctly while the panel is hidden and calls setVisible() only on a change.
  if (card.card->isHidden() == visible) card.card->setVisible(visible);
}

void OverviewRefreshController::build_boxes() {
  OverviewPanel& p = p_;
  const overview::OverviewData& d = p.data_->view;
  // Idle slices stop while the card list is replaced; they are started again when the load
  // finishes.
  p.realize_timer_->stop();
  for (auto& card : p.cards_) {
    if (!card.card) continue;
    card.card->hide();
    // Old widgets are hidden now and deleted later by realize_some() in short slices, since
    // destroying many cells in one go would hold up the GUI thread.
    p.retired_cards_.emplace_back(card.card);
  }
  p.cards_.clear();
  p.card_index_.clear();
  // Selection, hover key and detail refer to cells of the old shape, so they are dropped along
  // with the cards.
  p.selection_.reset();
  p.hover_key_.reset();
  p.interaction_->reset_detail();
  p.reflow_columns_ = 0;

  p.base_cell_size_ = overview::base_cell_size(d.rows, d.cols);
  const int cell = overview::zoomed_cell_size(p.base_cell_size_, p.zoom_level_);
  p.cell_size_ = cell;
  const std::size_t count = static_cast<std::size_t>(d.rows) * static_cast<std::size_t>(d.cols);
  p.cards_.reserve(d.box_numbers.size());
  // Only the entries: a card's widgets are made when it is first shown.
  for (std::int64_t box : d.box_numbers) {
    OverviewPanel::BoxCard card;
    card.box = box;
    const std::int64_t total = static_cast<std::int64_t>(count);
    card.live_text = ui_t("overview.occupiedCount", vmap({{"occupied", 0}, {"total", total}, {"empty", total}}));
    // The vectors get full length now with null cells; repaint_cell() takes a null cell as not
    // built yet. Every cell counts as visible until a filter says otherwise.
    card.cells.assign(count, nullptr);
    card.visible.assign(count, 1);
    // Read before push_back(), the size is the index the card is about to get.
    p.card_index_[box] = p.cards_.size();
    p.cards_.push_back(std::move(card));
  }
  p.shape_rows_ = d.rows;
  p.shape_cols_ = d.cols;
  p.shape_boxes_ = d.box_numbers;
  // An invalid slot keeps the new first card from being fixed to the old size. It has to be
  // measured before reflow(), which derives the columns from its width.
  p.card_slot_ = QSize();
  measure_card_slot();
  reflow(true);
}

void OverviewRefreshController::realize_card(std::size_t index) {
  OverviewPanel& p = p_;
  OverviewPanel::BoxCard& card = p.cards_[index];
  // A card is built once; later size changes go through apply_card_zoom().
  if (card.realized || !p.data_) return;
  ensure_card_widget(index);
  const overview::OverviewData& d = p.data_->view;
  const int cell = p.cell_size_;
  // Holds back painting while the cells are created and filled; it is switched on again after the
  // filter has set which of them show.
  card.grid_host->setUpdatesEnabled(false);
  for (int i = 0; i < p.shape_rows_ * p.shape_cols_; ++i) {
    // Positions count from 1, row by row. With 10 columns, i = 12 is position 13, in column 2 of
    // row 1 counted from 0.
    const std::int64_t position = i + 1;
    auto* c = new CellButton(card.box, position, card.grid_host);
    c->setGeometry((i % p.shape_cols_) * (cell + 1), (i / p.shape_cols_) * (cell + 1), cell, cell);
    c->setFixedSize(cell, cell);
    c->setMouseTracking(true);
    c->setProperty("overview_box", QVariant::fromValue<qint64>(card.box));
    c->setProperty("overview_position", QVariant::fromValue<qint64>(position));
    c->setProperty("position_display_text", qstr(pos_to_display(position, d.layout)));
    p.wire_cell(c);
    card.cells[static_cast<std::size_t>(i)] = c;
  }
  card.realized = true;
  // Must have its full length before the loop below, because repaint_cell() indexes it. Empty
  // entries mean never painted.
  card.painted.assign(card.cells.size(), std::nullopt);
  // Records the size the cells were built for. Once cell_size_ moves away from it, the card counts
  // as stale and is resized when its turn comes.
  card.applied_cell = cell;
  card.labels_current = true;
  for (std::int64_t position = 1; position <= static_cast<std::int64_t>(card.cells.size()); ++position)
    p.repaint_cell(card, position, true);
  p.filter_->show_card_cells(index);
  card.grid_host->setUpdatesEnabled(true);
  // Comes last because place_card() shows only realized cards.
  place_card(card);
}

void OverviewRefreshController::realize_near_viewport() {
  OverviewPanel& p = p_;
  // Only the visible grid view needs cards at once; in other cases the work is left to the idle
  // slices.
  if (!p.data_ || p.cards_.empty() || !p.isVisible() || p.view_mode_ != QLatin1String("grid")) return;
  // Where each placed card will be, from the reflow's columns and the cards'
  // common size: the layout may not have placed them yet.
  QWidget* viewport = p.scroll_->viewport();
  // The scroll bar values give the top left corner of the visible part in the coordinates that
  // place_card() uses.
  const QRect seen(p.scroll_->horizontalScrollBar()->value(), p.scroll_->verticalScrollBar()->value(),
                   viewport->width(), viewport->height());
  // What is on screen now; the rest comes in idle slices, nearest first.
  const QRect near = seen;
  const QSize card_size = p.card_slot_;
  const int columns = std::max(1, p.reflow_columns_);
  const int hs = OverviewPanel::CARD_H_SPACING, vs = OverviewPanel::CARD_V_SPACING;
  for (std::size_t i = 0; i < p.cards_.size(); ++i) {
    auto& card = p.cards_[i];
    if (card.placed < 0) continue;
    // A built card is stale when its cells have another size than the current one, or when labels
    // are wanted for the current size and its labels are older.
    const bool stale = card.realized && (card.applied_cell != p.cell_size_ || (p.labels_at_size_ && !card.labels_current));
    if (card.realized && !stale) continue;
    const QRect slot((card.placed % columns) * (card_size.width() + hs), (card.placed / columns) * (card_size.height() + vs),
                     card_size.width(), card_size.height());
    if (!slot.intersects(near)) continue;
    // A stale card keeps its cells and is only adjusted; an unbuilt one gets them here.
    if (card.realized)
      p.zoom_->apply_card_zoom(card);
    else
      realize_card(i);
  }
}

void OverviewRefreshController::realize_some() {
  OverviewPanel& p = p_;
  // One slice of background work for the realize timer. The clock is read after each piece, so a
  // call finishes at least one and may run past 12 ms by the length of the last.
  QElapsedTimer slice;
  slice.start();
  while (!p.retired_cards_.empty()) {
    // Retired widgets go first. Each deletion is followed by pop_back(), so the next slice carries
    // on with what is left.
    delete p.retired_cards_.back().data();
    p.retired_cards_.pop_back();
    if (slice.elapsed() >= 12) return;
  }
  if (!p.data_) {
    p.realize_timer_->stop();
    return;
  }
  // From the cards at the top of the viewport on, then round to the first.
  std::size_t start = 0;
  if (p.card_slot_.height() > 0) {
    // With a scroll value of 650 and a row pitch of 310, the top row is 650 / 310 = 2; at 3
    // columns the search starts from slot 6. Filtered cards have slot -1 and don't match, and if
    // no card matches, the start stays at 0.
    const int row = p.scroll_->verticalScrollBar()->value() / (p.card_slot_.height() + OverviewPanel::CARD_V_SPACING);
    const int slot = row * std::max(1, p.reflow_columns_);
    for (std::size_t i = 0; i < p.cards_.size(); ++i)
      if (p.cards_[i].placed >= slot) {
        start = i;
        break;
      }
  }
  // Goes round the whole list once, including cards a filter has left without a slot: they are
  // built too, and place_card() keeps them hidden.
  for (std::size_t n = 0; n < p.cards_.size(); ++n) {
    const std::size_t i = (start + n) % p.cards_.size();
    auto& card = p.cards_[i];
    if (!card.realized)
      realize_card(i);
    else if (card.applied_cell != p.cell_size_ || (p.labels_at_size_ && !card.labels_current))
      p.zoom_->apply_card_zoom(card);
    else
      continue;
    if (slice.elapsed() >= 12) return;  // yield to the event loop; the timer comes back
  }
  // Reached only when the round ended within its time; a slice cut short returns earlier and
  // leaves the timer running.
  p.realize_timer_->stop();
}

void OverviewRefreshController::realize_after_first_paint() {
  OverviewPanel& p = p_;
  // Nothing to build and nothing to delete, so no timer is needed.
  if (p.all_cards_current() && p.retired_cards_.empty()) return;
  // A slice run before the window has painted would only delay the grid on screen.
  if (p.isVisible() && p.view_mode_ == QLatin1String("grid")) {
    // The idle work now waits, with the fallback timer running beside the flag;
    // start_idle_realize() clears both.
    p.realize_after_paint_ = true;
    p.realize_fallback_timer_->start();
    return;
  }
  start_idle_realize();
}

void OverviewRefreshController::start_idle_realize() {
  OverviewPanel& p = p_;
  p.realize_after_paint_ = false;
  p.realize_fallback_timer_->stop();
  // The work may have been finished in the meantime, so the timer starts only if a card is out of
  // date or a retired one is left.
  if (!p.all_cards_current() || !p.retired_cards_.empty()) p.realize_timer_->start();
}

void OverviewRefreshController::measure_card_slot() {
  OverviewPanel& p = p_;
  if (p.cards_.empty()) {
    p.card_slot_ = QSize();
    return;
  }
  // Every card has the same grid; the first one, styled, gives the size of all.
  ensure_card_widget(0);
  QGroupBox* first = p.cards_.front().card;
  // Lifts the fixed size an earlier measurement set and makes the layout compute afresh from the
  // present grid size. Polishing first matters because style sheet fonts and padding enter the
  // size hint.
  first->setMinimumSize(0, 0);
  first->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  first->ensurePolished();
  if (first->layout()) first->layout()->invalidate();
  p.card_slot_ = first->sizeHint().expandedTo(first->minimumSizeHint());
  // Cards without a widget are skipped; they take the slot size when ensure_card_widget() makes
  // them.
  for (auto& card : p.cards_)
    if (card.card) card.card->setFixedSize(p.card_slot_);
}

void OverviewRefreshController::reflow(bool forced) {
  // Gives the shown cards consecutive slots and sizes the container to fit. Without force it
  // returns when the column count is unchanged, so a change in which cards are shown has to be
  // forced.
  OverviewPanel& p = p_;
  const int hs = OverviewPanel::CARD_H_SPACING, vs = OverviewPanel::CARD_V_SPACING;
  int columns = 1;
  const int available = p.scroll_->viewport()->width();
  const int card_width = p.card_slot_.width();
  // The last card in a row needs no gap, hence the added hs. With cards 300 wide and a gap of 10,
  // three need 920: (920 + 10) / 310 = 3, while 919 gives 2. The result is at least 1, however
  // narrow the view.
  if (!p.cards_.empty() && available > 0 && card_width > 0) columns = std::max(1, (available + hs) / (card_width + hs));
  if (!forced && columns == p.reflow_columns_) return;
  p.reflow_columns_ = columns;
  int i = 0;
  for (auto& card : p.cards_) {
    // The counter moves on only for shown cards, so those left by a filter close ranks without
    // holes.
    const bool shown = p.data_ && (!p.filter_active_ || card.visible_count > 0);
    card.placed = shown ? i++ : -1;
    place_card(card);
  }
  // Division rounded up: 7 cards in 3 columns give (7 + 2) / 3 = 3 rows.
  const int rows = (i + columns - 1) / columns;
  const int used_columns = std::min(i, columns);
  // The cards are moved by hand, so no layout reports their extent; this minimum size gives the
  // scroll area its range. One gap is taken off because none follows the last card.
  p.grid_container_->setMinimumSize(used_columns > 0 ? used_columns * (card_width + hs) - hs : 0,
                                    rows > 0 ? rows * (p.card_slot_.height() + vs) - vs : 0);
  // Other cards may have come into view, so those now on screen are built without waiting for an
  // idle slice.
  realize_near_viewport();
}

void OverviewRefreshController::update_card_titles() {
  for (auto& card : p_.cards_) update_card_title(card);
}

void OverviewRefreshController::update_card_title(OverviewPanelBoxCard& card) {
  if (!card.card || !p_.data_) return;
  const Value& layout = p_.data_->view.layout;
  // A title is plain text, but "&" would make a shortcut of the next letter.
  card.card->setTitle(box_title(card.box, layout, false).replace(QLatin1Char('&'), QStringLiteral("&&")));
  // The title may carry a shortened tag, so the tooltip and the accessible name give it in full.
  card.card->setToolTip(plain_tooltip(box_title(card.box, layout, true)));
  card.card->setAccessibleName(box_title(card.box, layout, true));
}

void OverviewRefreshController::rebuild_box_nav() {
  OverviewPanel& p = p_;
  // The row depends on the box numbers and on the layout that turns them into labels. If both are
  // unchanged, the existing widgets stay.
  if (p.data_ && p.nav_built_for_ && p.nav_built_for_->first == p.data_->view.box_numbers &&
      p.nav_built_for_->second == p.data_->view.layout)
    return;
  p.nav_built_for_.reset();
  if (p.data_) p.nav_built_for_.emplace(p.data_->view.box_numbers, p.data_->view.layout);
  // takeAt() hands over the layout item, which must be deleted here. Its widget is separate and
  // goes through deleteLater(), so it lives until control returns to the event loop.
  while (QLayoutItem* item = p.box_nav_layout_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  if (!p.data_) return;
  const Value& layout = p.data_->view.layout;
  const std::vector<std::int64_t>& boxes = p.data_->view.box_numbers;
  // A button per box while they fit in the row; beyond that one list to jump
  // from, since hundreds of buttons would be wider than any screen.
  if (boxes.size() > OverviewPanel::NAV_BUTTON_LIMIT) {
    auto* combo = new QComboBox(p.box_nav_);
    combo->setObjectName("overviewBoxNavCombo");
    combo->setAccessibleName(ui_t("overview.boxNavigation"));
    combo->setToolTip(ui_t("overview.boxNavigation"));
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    QStringList labels;
    labels.reserve(static_cast<qsizetype>(boxes.size()) + 1);
    labels << ui_t("overview.boxNavigation");
    for (std::int64_t box : boxes) labels << ui_t("overview.boxLabel", vmap({{"box", box_to_display(box, layout)}}));
    combo->addItems(labels);
    // Entry 0 is the heading, so entry 1 stands for boxes[0]. The list is captured by value
    // because the reference above belongs to data that a later load replaces.
    QObject::connect(combo, qOverload<int>(&QComboBox::activated), &p, [&p, combo, boxes](int index) {
      if (index >= 1 && index <= static_cast<int>(boxes.size())) p.zoom_->jump_to_box(boxes[static_cast<std::size_t>(index - 1)]);
      // Back to the heading, so the same box can be chosen again. The activated signal comes from
      // user action only, so this call doesn't trigger the handler.
      combo->setCurrentIndex(0);
    });
    p.box_nav_layout_->addWidget(combo);
    p.box_nav_->setVisible(p.view_mode_ == QLatin1String("grid"));
    return;
  }
  for (std::int64_t box : boxes) {
    auto* b = new QToolButton(p.box_nav_);
    b->setObjectName("overviewBoxNavButton");
    b->setFixedSize(24, 24);
    b->setText(QString::number(box));
    const QString tip = ui_t("overview.jumpToBox", vmap({{"box", box_to_display(box, layout)}}));
    b->setToolTip(plain_tooltip(tip));
    b->setAccessibleName(tip);
    QObject::connect(b, &QToolButton::clicked, &p, [&p, box] { p.zoom_->jump_to_box(box); });
    p.box_nav_layout_->addWidget(b);
  }
  p.box_nav_->setVisible(p.view_mode_ == QLatin1String("grid"));
}

// --- Markers and painting ------------------------------------------------------------

void OverviewRefreshController::rebuild_markers() {
  // Derives the markers anew from the plan and repaints only the cells whose marker differs from
  // the previous set.
  OverviewPanel& p = p_;
  // Drafts the plan now holds go, and the table shows the plan's adds.
  if (p.view_mode_ == QLatin1String("table") && p.data_) p.table_view_->on_plan_changed();
  p.last_repaint_count_ = 0;
  // Without a plan store the list is empty, so markers from before count as changed and disappear.
  const Value items = p.plan_store_ ? p.plan_store_->list_items() : Value::make_list();
  const std::string display_key = p.data_ ? p.data_->view.display_key : std::string();
  overview::MarkerMap next = overview::build_operation_markers(items, display_key);
  // Must run before the new map is moved into markers_, since it compares the two.
  const std::vector<CellKey> changed = overview::changed_marker_keys(p.markers_, next);
  DiagnosticsSpan span("ui.overview_refresh",
                       vmap({{"source", "plan_markers"},
                             {"changed_cells", static_cast<std::int64_t>(changed.size())},
                             {"markers", static_cast<std::int64_t>(next.size())}}));
  p.markers_ = std::move(next);
  // With no dataset the markers are still stored, and cells painted after a later load pick them
  // up.
  if (!p.data_) return;
  overview::KeySet keys(changed.begin(), changed.end());
  for (const CellKey& key : keys) {
    if (OverviewPanel::BoxCard* card = p.card_of(key.box)) {
      // A plan item may name a position the grid doesn't have, so the range is checked before the
      // shift from position to index. Dropping the state makes the next paint work it out with the
      // new marker.
      if (key.position >= 1 && key.position <= static_cast<std::int64_t>(card->states.size()))
        card->states[static_cast<std::size_t>(key.position - 1)].reset();
    }
  }
  p.repaint_keys(keys);
  // A pending-add preview is searchable: filters see the new texts.
  if (p.filter_active_ && !keys.empty()) p.filter_->apply_filters();
}

void OverviewRefreshController::repaint_all(bool force) {
  // Counts only cells that were really painted. Cards not yet realized are passed over, as
  // realize_card() paints all of their cells when it builds them.
  OverviewPanel& p = p_;
  for (auto& card : p.cards_) {
    if (!card.realized) continue;
    for (std::int64_t pos = 1; pos <= static_cast<std::int64_t>(card.cells.size()); ++pos)
      if (p.repaint_cell(card, pos, force)) ++p.last_repaint_count_;
  }
}

bool OverviewPanel::repaint_cell(BoxCard& card, std::int64_t position, bool force) {
  // Paints one cell and returns whether it did. The position counts from 1 and must lie within the
  // card; a cell not built yet, or no data, gives false.
  const std::size_t i = static_cast<std::size_t>(position - 1);
  CellButton* c = card.cells[i];
  if (!c || !data_) return false;
  const overview::OverviewData& d = data_->view;
  const CellKey key{card.box, position};
  const bool selected = selection_.is_selected(key);
  const auto active = selection_.active();
  const bool is_active = active && *active == key;
  const unsigned edges = selected ? selection_.edge_mask(key) : 0u;
  auto m = markers_.find(key);
  const overview::OperationMarker* marker = m == markers_.end() ? nullptr : &m->second;
  // The signature is made from data, key, selection, edges and marker. Cell size, font size and
  // theme are not passed to it, so a change in those needs force or a cleared entry in painted.
  if (!force && card.painted[i] &&
      overview::render_signature_matches(*card.painted[i], d, key, selected, is_active, edges, marker))
    return false;

  const overview::CellState& s = cell_state(card, position);
  // The label is chosen for the shorter side, so the same cell can get another text after a zoom.
  const int side = std::min(c->width(), c->height());
  const overview::CellLabel label = overview::choose_cell_label(s, side);
  const QString text = qstr(label.text);
  if (c->text() != text) c->setText(text);
  c->set_text_mode_wrapped(label.wrapped);
  c->setProperty("cell_text_mode", label.wrapped ? "wrapped" : "default");
  QFont font = c->font();
  const int px = s.occupied_font ? font_occupied_ : font_empty_;
  // Text and font are set only when they differ, which spares the button needless size and layout
  // updates.
  if (font.pixelSize() != px) {
    font.setPixelSize(px);
    c->setFont(font);
  }
  c->setProperty("display_label_full", qstr(s.display_label_full));
  c->setProperty("position_label", qstr(s.position_label));
  c->setProperty("is_empty", s.is_empty);
  c->setProperty("cell_color", qstr(s.color));
  c->setProperty("search_text", qstr(s.search_text));
  c->setProperty("display_key_value", qstr(s.display_key_value));
  c->setProperty("color_key_value", qstr(s.color_key_value));
  c->setProperty("selection_active", is_active);
  c->setProperty("selection_edges", qstr(overview::edges_text(edges)));
  // Without a marker the badge is empty, and writing it anyway clears what an earlier paint left
  // on the button.
  const QString badge = marker ? qstr(overview::marker_badge_text(*marker)) : QString();
  c->setProperty("operation_marker", marker ? qstr(marker->type) : QString());
  c->setProperty("operation_badge_text", badge);
  const QString tooltip = qstr(s.tooltip);
  c->setToolTip(plain_tooltip(tooltip));
  c->setAccessibleName(qstr(overview::cell_accessible_name(d, s)));
  // Without a description assistive technology reads the tooltip, markup and all;
  // the badge is drawn only, so a staged change is told in words too.
  c->setAccessibleDescription(
      marker ? tooltip + QStringLiteral("\n") + ui_t("overview.cellAccessibleMarker", vmap({{"badge", stdstr(badge)}}))
             : tooltip);
  const ThemeMode mode = current_theme_mode();
  // The button is given the address of a look that the helpers return by reference, so that object
  // has to live on after this call.
  c->set_look(s.is_empty ? &empty_cell_look(selected, mode) : &occupied_cell_look(s.color, selected, mode));
  c->set_accent_color(s.is_empty ? QColor() : QColor(qstr(s.color)));
  c->set_record_id(s.record_id);
  if (marker) {
    c->set_marker(qstr(marker->type), badge, QColor(qstr(overview::marker_color(marker->type))));
  } else {
    c->set_marker(QString(), QString(), QColor());
  }
  // A selected cell shows its selection frame instead of the marker overlay. The marker stays set
  // on the button, and deselecting changes the signature, so the next repaint brings the overlay
  // back.
  c->set_marker_overlay_visible(marker != nullptr && !selected);
  c->set_selection_visual(selected, is_active, edges,
                          QColor(qstr(resolve_theme_token("cell-selected-border", std::nullopt, "#63b3ff"))));
  c->update();
  // Stored last and from the same values the check at the top compares, so an unforced call with
  // nothing changed returns early.
  card.painted[i] = overview::render_signature(d, key, selected, is_active, edges, marker);
  return true;
}

}  // namespace tundrel
