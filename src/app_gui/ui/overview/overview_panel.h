// The left pane: every box of the dataset as a card of cells, coloured by the
// colour key, marked with the staged plan, filtered, zoomed and selected. It
// reads only through the window's tool bridge and stages nothing itself: it
// asks the operations panel (signals) to fill a form or stage plan items. The
// one write it makes is a box tag, at once, through the bridge.
//
// All cell state lives in the model (app_gui/overview); a card's cells are
// widgets only once the card has come near the viewport or an idle moment
// has built them, so a dataset of hundreds of boxes opens at the cost of
// what is on screen.
#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_gui/overview/cell_key.h"
#include "app_gui/overview/grid_selection.h"
#include "app_gui/overview/operation_markers.h"
#include "app_gui/overview/overview_cells.h"
#include "app_gui/overview/overview_data.h"
#include "app_gui/overview/overview_filter.h"
#include "app_gui/overview/overview_loaded_data.h"
#include "app_gui/ui/background_work.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/value.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QThread;
class QTimer;
class QToolButton;
class QPushButton;

namespace tundrel {

class OverviewTableView;

class CellButton;
class GuiToolBridge;
class GuiWriteGuard;
class PlanStore;
class OverviewRefreshController;
class OverviewInteractionController;
class OverviewZoomController;
class OverviewRuntimeController;
class OverviewFilterController;

// One box card; its cells exist once it is realised.
struct OverviewPanelBoxCard {
  std::int64_t box = 0;
  QGroupBox* card = nullptr;                                  // made when first shown
  QString live_text, description;                             // shown on the card once it exists
  QLabel* live_label = nullptr;
  QWidget* grid_host = nullptr;
  bool realized = false;
  std::vector<CellButton*> cells;                             // index = position - 1
  std::vector<std::optional<overview::RenderSignature>> painted;  // what each cell shows (built cards)
  std::vector<std::optional<overview::CellState>> states;    // computed on demand, per load; empty until needed
  std::vector<char> visible;                                  // grid filter result per cell
  int visible_count = 0, visible_occupied = 0;
  int placed = -1;                                            // index in the reflowed grid, -1 when not shown
  int applied_cell = 0;          // the cell size its cells have
  bool labels_current = true;    // labels chosen for that size
};

}  // namespace tundrel
Q_DECLARE_METATYPE(std::shared_ptr<const tundrel::OverviewPanelLoadedData>)
namespace tundrel {

class OverviewPanel : public QWidget {
  Q_OBJECT
 public:
  using PathGetter = std::function<std::filesystem::path()>;

  // `bridge` and `guard` outlive the panel; `guard` may be null (no lock).
  OverviewPanel(const GuiToolBridge& bridge, PathGetter yaml_path_getter, const GuiWriteGuard* guard = nullptr,
                QWidget* parent = nullptr);
  ~OverviewPanel() override;

  // Reloads from the file and redraws. Small files load at once; a large one
  // loads on a worker thread and is applied when it arrives (refreshed()).
  void refresh();
  // Files at least this big are loaded off the GUI thread.
  void set_background_load_threshold(std::int64_t bytes) { background_threshold_ = bytes; }
  bool refresh_pending() const { return load_generation_ != applied_generation_; }

  void bind_plan_store(PlanStore* store);
  // Queued from any thread on every plan change.
  Q_INVOKABLE void refresh_plan_store_view();
  void set_plan_refresh_coalescing(bool enabled) { coalesce_plan_refresh_ = enabled; }

  std::optional<overview::CellKey> selected_slot() const { return selection_.active(); }
  void set_summary_cards_visible(bool visible);
  bool summary_cards_visible() const { return summary_cards_visible_; }
  QLineEdit* keyword_filter() const { return search_edit_; }
  int refresh_count() const { return refresh_count_; }

  // "grid" or "table".
  void set_view_mode(const QString& mode);
  QString view_mode() const { return view_mode_; }
  OverviewTableView* table_view() const { return table_view_; }
  double zoom_level() const { return zoom_level_; }
  void set_zoom(double level, bool animated = false);

  // Entry points of the cells and cards.
  void on_cell_clicked(qint64 box, qint64 position, Qt::KeyboardModifiers modifiers);
  void on_cell_double_clicked(qint64 box, qint64 position);
  void on_cell_hovered(qint64 box, qint64 position, bool force = false);
  void on_cell_context_menu(qint64 box, qint64 position, const QPoint& global_pos);
  void on_box_context_menu(qint64 box, const QPoint& global_pos);
  void on_cell_drop(qint64 source_box, qint64 source_position, qint64 target_box, qint64 target_position,
                    qint64 record_id);

  // The cell of a key, building its card first; null when there is none.
  CellButton* cell(const overview::CellKey& key);
  // Builds every card's cells now (tests, accessibility checks, benchmarks).
  void realize_all_cards();
  bool all_cards_realized() const;
  // Realised and at the current zoom.
  bool all_cards_current() const;
  // The card of a box, made if it was not yet (hidden until its cells exist).
  QGroupBox* box_card(std::int64_t box);
  const overview::OverviewData* data() const { return data_ ? &data_->view : nullptr; }
  const overview::MarkerMap& operation_markers() const { return markers_; }
  const overview::GridSelection& selection() const { return selection_; }
  QLabel* status_label() const { return status_label_; }
  QLabel* hint_label() const { return hint_label_; }
  std::vector<QLabel*> summary_value_labels() const { return stat_values_; }
  // For tests of the menus: the menus run through this instead of exec() when set.
  using MenuRunner = std::function<QAction*(class QMenu& menu, const QPoint& pos)>;
  void set_menu_runner(MenuRunner runner) { menu_runner_ = std::move(runner); }
  using TextPrompt = std::function<std::optional<QString>(const QString& title, const QString& label,
                                                          const QString& initial)>;
  void set_text_prompt(TextPrompt prompt) { text_prompt_ = std::move(prompt); }
  // Counts of the repaint work of the last refresh or marker rebuild.
  int last_repaint_count() const { return last_repaint_count_; }

 signals:
  void status_message(const QString& message, int timeout_ms);
  void operation_event(const tundrel::Value& notice);
  void request_prefill_background(const tundrel::Value& prefill);
  void request_add_prefill(const tundrel::Value& prefill);
  void request_add_prefill_background(const tundrel::Value& prefill);
  void request_export_inventory_csv();
  // Records by id (and the rest of the load), shared rather than copied.
  void data_loaded(std::shared_ptr<const tundrel::OverviewPanelLoadedData> data);
  void plan_items_requested(const tundrel::Value& items);
  void plan_item_removal_requested(const tundrel::Value& items);
  void stats_changed(const tundrel::Value& stats);
  void hover_stats_changed(const QString& text);
  // After every refresh, successful or not, once its result is on screen.
  void refreshed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  friend class OverviewRefreshController;
  friend class OverviewInteractionController;
  friend class OverviewZoomController;
  friend class OverviewRuntimeController;
  friend class OverviewFilterController;

  using LoadedData = OverviewPanelLoadedData;
  using BoxCard = OverviewPanelBoxCard;


  void build_ui();
  void wire_cell(CellButton* cell);
  BoxCard* card_of(std::int64_t box);
  const BoxCard* card_of(std::int64_t box) const;
  const overview::CellState& cell_state(BoxCard& card, std::int64_t position);
  bool slot_is_empty(const overview::CellKey& key) const;
  bool slot_is_visible(const overview::CellKey& key) const;
  void repaint_keys(const overview::KeySet& keys);
  // Repaints a realised cell when its signature changed (or when forced); true when it did.
  bool repaint_cell(BoxCard& card, std::int64_t position, bool force);
  void status(const QString& text, int timeout_ms);
  // The panel's own status line; a narrow pane cuts it, so the whole text is its tooltip too.
  void set_status_text(const QString& text);
  QAction* run_menu(QMenu& menu, const QPoint& pos);
  // Runs `work` on a thread of its own and `done` back on the GUI thread once it
  // has ended; the panel waits for such threads before it goes.
  void run_off_gui_thread(const char* name, std::function<void()> work, std::function<void()> done);

  const GuiToolBridge& bridge_;
  PathGetter yaml_path_getter_;
  const GuiWriteGuard* guard_;
  PlanStore* plan_store_ = nullptr;

  std::unique_ptr<OverviewRefreshController> refresh_controller_;
  std::unique_ptr<OverviewInteractionController> interaction_;
  std::unique_ptr<OverviewZoomController> zoom_;
  std::unique_ptr<OverviewRuntimeController> runtime_;
  std::unique_ptr<OverviewFilterController> filter_;

  // Model.
  std::shared_ptr<LoadedData> data_;
  // The last good load under its key (path, modification time, size, include inactive).
  overview::StatsResponseCache<std::shared_ptr<LoadedData>> loaded_cache_;
  overview::MarkerMap markers_;
  overview::GridSelection selection_;
  std::optional<overview::CellKey> hover_key_;
  std::vector<BoxCard> cards_;  // in box order
  // Hidden cards of the last shape, deleted in the idle slices: all at once
  // (hundreds of cards of cells) would hold the GUI thread.
  std::vector<QPointer<QGroupBox>> retired_cards_;
  std::map<std::int64_t, std::size_t> card_index_;
  int shape_rows_ = 0, shape_cols_ = 0;
  std::vector<std::int64_t> shape_boxes_;
  bool include_inactive_loaded_ = false;
  bool grid_include_empty_ = true;
  bool table_include_inactive_ = false;
  QString view_mode_ = QStringLiteral("grid");
  double zoom_level_ = 1.0;
  int base_cell_size_ = 36;
  int cell_size_ = 36;           // at the current zoom
  bool labels_at_size_ = true;   // false between the steps of an animated zoom
  int font_occupied_ = 9, font_empty_ = 8;
  bool zoom_changed_once_ = false;
  overview::GridFilter grid_filter_;
  bool filter_active_ = false;

  // Loads.
  std::int64_t background_threshold_ = 2 * 1024 * 1024;
  std::uint64_t load_generation_ = 0, applied_generation_ = 0;
  std::filesystem::path last_good_path_;       // the dataset the shown data came from
  BackgroundWork background_{this};  // background loads and writes still running
  int refresh_count_ = 0;
  bool hover_warmed_ = false;
  bool coalesce_plan_refresh_ = false;
  bool plan_refresh_pending_ = false;
  int last_repaint_count_ = 0;
  bool summary_cards_visible_ = true;
  MenuRunner menu_runner_;
  TextPrompt text_prompt_;

  // Widgets.
  QWidget* summary_row_ = nullptr;
  std::vector<QLabel*> stat_values_;
  QLineEdit* search_edit_ = nullptr;
  QToolButton* more_filters_button_ = nullptr;
  QWidget* advanced_row_ = nullptr;
  QComboBox* box_combo_ = nullptr;
  QComboBox* color_combo_ = nullptr;
  QCheckBox* secondary_check_ = nullptr;
  QToolButton* clear_filter_button_ = nullptr;
  QLabel* hint_label_ = nullptr;
  QToolButton* refresh_button_ = nullptr;
  QToolButton* grid_view_button_ = nullptr;
  QToolButton* table_view_button_ = nullptr;
  QWidget* box_nav_ = nullptr;
  QHBoxLayout* box_nav_layout_ = nullptr;
  QLabel* status_label_ = nullptr;
  QWidget* zoom_controls_ = nullptr;
  QLabel* zoom_label_ = nullptr;
  QToolButton* zoom_out_button_ = nullptr;
  QToolButton* zoom_in_button_ = nullptr;
  QToolButton* fit_one_button_ = nullptr;
  QToolButton* fit_all_button_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* grid_container_ = nullptr;
  // Cards are placed by the panel, not a layout: a hidden card costs nothing
  // to place, and showing one does not make every other card move again.
  static constexpr int CARD_H_SPACING = 4;
  static constexpr int CARD_V_SPACING = 6;
  static constexpr std::size_t NAV_BUTTON_LIMIT = 12;  // more boxes: a list instead of buttons
  QSize card_slot_;
  QWidget* table_page_ = nullptr;
  OverviewTableView* table_view_ = nullptr;  // the table page
  QToolButton* export_button_ = nullptr;
  QTimer* filter_timer_ = nullptr;
  QTimer* realize_timer_ = nullptr;
  // After a load the far cards wait for the grid's first paint (or this, when none comes).
  QTimer* realize_fallback_timer_ = nullptr;
  bool realize_after_paint_ = false;
  QTimer* plan_refresh_timer_ = nullptr;
  int reflow_columns_ = 0;
  std::optional<std::pair<std::vector<std::int64_t>, Value>> nav_built_for_;  // boxes and layout of the nav
  std::optional<std::pair<std::vector<std::int64_t>, std::vector<std::string>>> options_built_for_;
};

}  // namespace tundrel
