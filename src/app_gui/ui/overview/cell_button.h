// One cell of the overview grid: a button that paints its own look (no style
// sheet of its own), draws long labels wrapped and elided, carries the
// operation badge and the selection ring, magnifies itself under the mouse
// through a hover proxy, and starts and receives the drags that stage moves.
#pragma once

#include <QAbstractButton>
#include <QByteArray>
#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QBasicTimer>
#include <cstdint>
#include <memory>
#include <optional>

#include "app_gui/ui/overview/cell_look.h"

class QFontMetrics;
class QLabel;
class QMimeData;
class QPropertyAnimation;

namespace tundrel {

inline constexpr const char* MOVE_MIME_TYPE = "application/x-vo2-move";
inline constexpr const char* HOVER_PROXY_OBJECT_NAME = "OverviewCellHoverProxy";
inline constexpr const char* OPERATION_BADGE_OBJECT_NAME = "OverviewCellOperationBadge";
inline constexpr double HOVER_SCALE = 1.08;
inline constexpr int HOVER_ANIMATION_MS = 120;

// The drag data of a record: "box:position:record_id" in ASCII.
QByteArray move_drag_payload(std::int64_t box, std::int64_t position, std::int64_t record_id);
struct MoveDragPayload {
  std::int64_t box = 0, position = 0, record_id = 0;
};
// Three integer parts, else nothing.
std::optional<MoveDragPayload> parse_move_drag_payload(const QByteArray& data);

// How long a press must be held before it may drag a record, and how far the
// mouse must then travel (Manhattan distance): at least 250 ms and 20 px, more
// when the platform asks for more.
int move_drag_hold_ms();
int move_drag_distance();
struct MoveDragProbe {
  bool armed = false;
  qint64 ms_since_armed = 0;
  Qt::MouseButtons buttons;
  int distance = 0;  // Manhattan, from the press point
};
bool move_drag_should_start(const MoveDragProbe& probe);

// The base rectangle magnified by `scale` around its centre.
QRect magnified_rect(const QRect& base, double scale = HOVER_SCALE);

class CellButton : public QAbstractButton {
  Q_OBJECT
 public:
  CellButton(std::int64_t box, std::int64_t position, QWidget* parent = nullptr);
  ~CellButton() override;

  std::int64_t box() const { return box_; }
  std::int64_t position() const { return position_; }
  // None for an empty cell; the selection overlay and the accent bar go by it.
  std::optional<std::int64_t> record_id() const { return record_id_; }
  void set_record_id(std::optional<std::int64_t> id);

  // Texts from the data are plain: an '&' is drawn as it is and never makes a
  // keyboard shortcut (these hide QAbstractButton's own).
  void setText(const QString& text);

  void set_look(const CellLook* look);  // not owned (cached looks live for the process)
  const CellLook* look() const { return look_; }
  void set_text_mode_wrapped(bool wrapped);
  bool text_mode_wrapped() const { return wrapped_; }
  void set_accent_color(const QColor& color);  // invalid = no accent bar
  QColor accent_color() const { return accent_; }

  // type "" = none (the badge hides).
  void set_marker(const QString& type, const QString& badge_text, const QColor& color);
  QString marker_type() const { return marker_type_; }
  QString marker_badge_text() const { return marker_badge_text_; }
  QColor marker_color() const { return marker_color_; }
  QLabel* badge() const { return badge_; }  // nullptr until a marker is first set
  void set_marker_overlay_visible(bool visible);  // the 2 px border in the marker colour
  bool marker_overlay_visible() const { return marker_overlay_; }

  // edges: a mask of overview::Edge bits, as GridSelection::edge_mask gives it.
  void set_selection_visual(bool visible, bool active, unsigned edges, const QColor& color);
  bool selection_visible() const { return selection_visible_; }
  bool selection_active() const { return selection_active_; }
  unsigned selection_edges() const { return selection_edges_; }
  QColor selection_color() const { return selection_color_; }

  Qt::KeyboardModifiers last_press_modifiers() const { return last_modifiers_; }

  void reset_hover_state(bool forget_base_rect);
  void warm_hover_proxy();  // the one-time 1 ms animation
  CellButton* hover_proxy() const { return proxy_; }  // nullptr until first use
  QRect hover_base_rect() const { return base_rect_; }
  bool is_hover_proxy() const { return is_proxy_; }

  bool move_drag_armed() const { return drag_armed_; }

  // A drag may come in when it carries MOVE_MIME_TYPE and was started by a cell
  // of this application; drags from other programs have no source here.
  static bool accepts_move_drag(const QMimeData* mime, const QObject* source);
  // An admitted drop: reports the move when its data has three integer parts,
  // else does nothing.
  void receive_move_drop(const QMimeData& mime);

  // The rectangle the wrapped label is laid into (empty when there is no room).
  QRect wrapped_text_rect() const;
  QSize sizeHint() const override;

 signals:
  void cell_clicked(qint64 box, qint64 position, Qt::KeyboardModifiers modifiers);
  void cell_double_clicked(qint64 box, qint64 position);  // left button only
  void cell_context_menu(qint64 box, qint64 position, const QPoint& global_pos);
  void cell_hovered(qint64 box, qint64 position);  // enter, hover-move, mouse-move
  void move_dropped(qint64 source_box, qint64 source_position, qint64 target_box, qint64 target_position,
                    qint64 record_id);
  void move_drag_started(qint64 box, qint64 position, qint64 record_id);  // just before the drag runs

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void timerEvent(QTimerEvent* e) override;

 private:
  struct ProxyTag {};
  CellButton(std::int64_t box, std::int64_t position, QWidget* parent, ProxyTag);
  void init();
  CellButton* ensure_hover_proxy();
  void show_hover_proxy();
  void copy_to_proxy(CellButton* proxy) const;
  void place_badge();
  void clear_drag_state();
  void on_hold_timeout();
  void start_move_drag();

  std::int64_t box_;
  std::int64_t position_;
  std::optional<std::int64_t> record_id_;
  const CellLook* look_ = nullptr;
  bool wrapped_ = false;
  QColor accent_;

  QString marker_type_, marker_badge_text_;
  QColor marker_color_;
  bool marker_overlay_ = false;
  QLabel* badge_ = nullptr;

  bool selection_visible_ = false, selection_active_ = false;
  unsigned selection_edges_ = 0;
  QColor selection_color_;

  Qt::KeyboardModifiers last_modifiers_;

  // Drag state: from a left press to its release, the end of the drag, a move
  // without the left button or a hide.
  bool press_remembered_ = false;
  QPoint press_point_;
  bool drag_armed_ = false;
  QElapsedTimer armed_clock_;
  QBasicTimer hold_timer_;  // single shot; no QObject per cell

  struct WrappedLines {
    QString text;
    QRect rect;
    QFont font;
    QStringList lines;
  };
  std::unique_ptr<WrappedLines> wrapped_cache_;  // made on the first wrapped paint

  // Hover state.
  bool is_proxy_ = false;
  QRect base_rect_;
  QPointer<CellButton> proxy_;
  QPropertyAnimation* proxy_animation_ = nullptr;
};

// Text helpers the paint uses.
// The text whole when it fits; else its longest prefix (right-trimmed) that
// fits with "...", the "..." itself shortened until it fits; "" when nothing does.
QString elide_cell_text(const QString& text, const QFontMetrics& metrics, int width);
// The lines of a wrapped label: white space normalised, wrapped at word
// boundaries or anywhere, as many lines as the rectangle's height holds, the
// last one elided when text is left over. None for an empty rectangle.
QStringList wrap_cell_lines(const QString& text, const QFontMetrics& metrics, const QRect& rect);

}  // namespace tundrel

// The grid's other pieces live in tundrel::overview and see these without a prefix.
namespace tundrel::overview {
using tundrel::elide_cell_text;
using tundrel::MOVE_MIME_TYPE;
using tundrel::wrap_cell_lines;
}  // namespace tundrel::overview
