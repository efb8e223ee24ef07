// The private half of the overview panel: its five collaborators. Each works on the panel's
// state (it is their friend) and keeps none of its own beyond what is named.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QSize>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app_gui/overview/cell_key.h"
#include "app_gui/overview/overview_data.h"
#include "lib/base/value.h"

class QEvent;
class QGroupBox;
class QObject;
class QPropertyAnimation;
class QVariantAnimation;
class QWheelEvent;
class QWidget;
class QPoint;
class QKeyEvent;

namespace tundrel {

class OverviewPanel;
struct OverviewPanelLoadedData;
struct OverviewPanelBoxCard;

// Loading: the refresh pipeline, building the boxes, painting cells, and
// realising the cards' cells near the viewport and in idle moments.
class OverviewRefreshController {
 public:
  explicit OverviewRefreshController(OverviewPanel& panel) : p_(panel) {}
  void refresh();
  // Applies a load's response (GUI thread).
  void finish_load(std::shared_ptr<OverviewPanelLoadedData> loaded, std::optional<overview::StatsCacheKey> key,
                   std::uint64_t generation, const std::filesystem::path& path);
  void reset_after_failure();
  void build_boxes();
  void rebuild_markers();
  void repaint_all(bool force);
  void realize_card(std::size_t index);
  // Realises the cards within one viewport of the visible area.
  void realize_near_viewport();
  // One idle slice: realises cards for at most a few milliseconds.
  void realize_some();
  // The idle slices after a load begin once the grid has painted what is in view.
  void realize_after_first_paint();
  void start_idle_realize();
  void reflow(bool forced);
  void measure_card_slot();
  void update_card_titles();
  void update_card_title(OverviewPanelBoxCard& card);
  // A card's widgets, made on first need, placed where the reflow put it.
  void ensure_card_widget(std::size_t index);
  void place_card(OverviewPanelBoxCard& card);
  void show_card_texts(OverviewPanelBoxCard& card);
  void update_live_label(OverviewPanelBoxCard& card);
  void rebuild_box_nav();

 private:
  void apply_data(std::shared_ptr<OverviewPanelLoadedData> loaded);
  void finish_apply(const overview::OverviewData& d);
  void fail(const QString& status_text, bool keep_last_good);
  OverviewPanel& p_;
};

// Clicks, hover, menus, drops and box tags.
class OverviewInteractionController {
 public:
  explicit OverviewInteractionController(OverviewPanel& panel) : p_(panel) {}
  void cell_clicked(const overview::CellKey& key, Qt::KeyboardModifiers modifiers);
  void cell_hovered(const overview::CellKey& key, bool force);
  void cell_context_menu(const overview::CellKey& key, const QPoint& global_pos);
  void box_context_menu(std::int64_t box, const QPoint& global_pos);
  void drop(const overview::CellKey& source, const overview::CellKey& target, std::int64_t record_id);
  // Arrow keys: moves the active cell; true when the key was used.
  bool navigate(const QString& direction);
  void reset_detail();
  // Sets the active cell, repaints, previews, focuses and scrolls to it.
  void select_cell(const overview::CellKey& key);
  void emit_add_prefill(std::optional<overview::CellKey> fallback, bool background);
  void emit_takeout_prefill(const overview::CellKey& key);

 private:
  void change_box_tag(std::int64_t box, bool clear);
  OverviewPanel& p_;
};

// Zoom, fitting and box navigation; owns its animations.
class OverviewZoomController {
 public:
  explicit OverviewZoomController(OverviewPanel& panel) : p_(panel) {}
  ~OverviewZoomController();
  void set_zoom(double level, bool animated);
  void apply_zoom(bool recompute_labels);
  // Brings a realised card's cells to the current zoom.
  void apply_card_zoom(OverviewPanelBoxCard& card);
  void step(double delta);
  // Ctrl-wheel; true when consumed.
  bool wheel(QWheelEvent* event);
  void fit_one_box();
  void fit_all_boxes();
  void jump_to_box(std::int64_t box);
  std::optional<double> fit_level(const QSize& content, double ratio) const;
  void center_on(QWidget* card);
  void scroll_to(int x, int y);

 private:
  OverviewPanel& p_;
  QPointer<QVariantAnimation> zoom_animation_;
  std::vector<QPointer<QPropertyAnimation>> scroll_animations_;
  QElapsedTimer last_wheel_zoom_;
  bool wheel_zoomed_ = false;
};

// The event filter, keyboard, view mode and the search debounce.
class OverviewRuntimeController {
 public:
  explicit OverviewRuntimeController(OverviewPanel& panel) : p_(panel) {}
  bool event_filter(QObject* watched, QEvent* event);
  void set_view_mode(const QString& mode);
  void on_search_changed();
  void place_export_button();
  void recolor_view_icons();
  void toggle_advanced(bool shown);

 private:
  bool is_grid_target(QObject* watched) const;
  OverviewPanel& p_;
};

// Filtering of the grid, the filter options and clearing; the table view
// shares the search field and the filter row.
class OverviewFilterController {
 public:
  explicit OverviewFilterController(OverviewPanel& panel) : p_(panel) {}
  void apply_filters();
  void refill_options();
  void clear_filters();
  // Applies the last computed visibility to a card's realised cells.
  void show_card_cells(std::size_t index);

 private:
  OverviewPanel& p_;
};

}  // namespace tundrel
