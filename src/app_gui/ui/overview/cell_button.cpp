/*
 * Draws one grid cell as a button and reports clicks, hovering, drags and drops as signals
 * carrying its box and position. When the pointer enters, a copy of the cell, the proxy, is filled
 * from it and grows above its neighbours. A left press on a cell with a record starts a hold
 * timer, the timeout arms the drag, and a later move far enough from the press starts it; the cell
 * dropped on decodes the payload and emits the move. Setters store state and ask for a repaint,
 * and paintEvent derives everything visible except the badge label from that state.
 */
#include "app_gui/ui/overview/cell_button.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDrag>
#include <QDropEvent>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTextBoundaryFinder>
#include <QTimerEvent>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "app_gui/overview/grid_selection.h"
#include "app_gui/theme_tokens.h"

namespace tundrel {

namespace {

using overview::EDGE_BOTTOM;
using overview::EDGE_LEFT;
using overview::EDGE_RIGHT;
using overview::EDGE_TOP;
constexpr int MIN_HOLD_MS = 250, PLATFORM_HOLD_FALLBACK_MS = 500;
constexpr int MIN_DRAG_DISTANCE = 20, PLATFORM_DRAG_DISTANCE_FALLBACK = 10;
constexpr qint64 MIN_MS_SINCE_ARMED = 10;
constexpr int WARM_ANIMATION_MS = 1;
const QString ELLIPSIS = QStringLiteral("...");

// The magnified copy repeats a real cell; assistive technology should meet
// the cell once, so the copy reports itself invisible and unfocusable.
class HoverProxyAccessible : public QAccessibleWidget {
 public:
  explicit HoverProxyAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.invisible = true;
    s.focusable = false;
    s.focused = false;
    return s;
  }
  // Empty for every kind of text, so the copy offers neither a name nor a description.
  QString text(QAccessible::Text) const override { return {}; }
};

// Real cells fall through to Qt's own button interface.
QAccessibleInterface* hover_proxy_accessible(const QString& class_name, QObject* object) {
  // Qt asks with the class names up the inheritance chain; the exact match answers just for this
  // class, and null lets Qt look further.
  if (class_name != QLatin1String(CellButton::staticMetaObject.className())) return nullptr;
  auto* cell = qobject_cast<CellButton*>(object);
  return cell && cell->is_hover_proxy() ? new HoverProxyAccessible(cell) : nullptr;
}

// Every cell calls this from init; the flag lets the first call install the factory and the others
// pass.
void install_accessible_factory() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(&hover_proxy_accessible); });
}

// A prefix never ends inside a surrogate pair.
int safe_prefix_length(const QString& text, int length) {
  // For a letter followed by an emoji, three UTF-16 units, a length of 2 would keep half the
  // emoji, so 1 is returned. The full length needs no check.
  if (length > 0 && length < text.size() && text.at(length - 1).isHighSurrogate()) return length - 1;
  return length;
}

QString right_trimmed(const QString& text) {
  int end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  return text.left(end);
}

// Measures a stretch as it will be drawn, without outer blanks, so a blank at the cut never pushes
// a fitting word to the next line.
int trimmed_width(const QFontMetrics& metrics, const QString& text, int from, int to) {
  return metrics.horizontalAdvance(text.mid(from, to - from).trimmed());
}

// The positions where the text may be cut, of one kind, ascending.
std::vector<int> boundaries(QTextBoundaryFinder::BoundaryType type, const QString& text) {
  std::vector<int> out;
  QTextBoundaryFinder finder(type, text);
  // The finder starts at 0 and moves before it reports, so 0 is not in the list but the end of the
  // text is: "ab cd" has line cuts at 3 and 5.
  for (qsizetype p = finder.toNextBoundary(); p != -1; p = finder.toNextBoundary())
    out.push_back(static_cast<int>(p));
  return out;
}

// The end of the longest stretch from `from` that fits, among the cut points;
// -1 when not even the first one fits. Widths grow with the end, so a binary
// search: measuring is the expensive part.
int longest_fitting_end(const QFontMetrics& metrics, const QString& text, int from, const std::vector<int>& cuts,
                        int width) {
  // The first cut strictly after `from`, so the stretch is never empty.
  auto lo = std::upper_bound(cuts.begin(), cuts.end(), from);
  auto hi = cuts.end();
  if (lo == hi || trimmed_width(metrics, text, from, *lo) > width) return -1;
  // *lo fits; find the last cut that does.
  while (hi - lo > 1) {
    // *lo always fits, and hi is the end or a cut that does not. With cuts 4, 8, 13 measuring 28,
    // 56, 91 and a width of 60, lo moves to 8, hi to 13, and 8 is returned.
    auto mid = lo + (hi - lo) / 2;
    if (trimmed_width(metrics, text, from, *mid) <= width)
      lo = mid;
    else
      hi = mid;
  }
  return *lo;
}

QColor with_alpha(QColor c, int alpha) {
  c.setAlpha(alpha);
  return c;
}

// Stands in while set_look has supplied no look, so painting need not handle a null pointer
// further on.
const CellLook& fallback_look() {
  static const CellLook look = [] {
    CellLook l;
    l.background = QColor(Qt::transparent);
    l.border = QColor(Qt::transparent);
    return l;
  }();
  return look;
}

// An opaque colour becomes "#rrggbb", which has no room for alpha; black at alpha 180 becomes
// "rgba(0, 0, 0, 180)".
QString stylesheet_color(const QColor& c) {
  if (c.alpha() == 255) return c.name();
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

}  // namespace

// ---- text helpers ---------------------------------------------------------

QString elide_cell_text(const QString& text, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(text) <= width) return text;
  // In a very narrow cell the ellipsis itself loses dots; if not even one dot fits, the result is
  // empty.
  QString ellipsis = ELLIPSIS;
  while (!ellipsis.isEmpty() && metrics.horizontalAdvance(ellipsis) > width) ellipsis.chop(1);
  if (ellipsis.isEmpty()) return {};
  auto fits = [&](int length) {
    // Measures the same string that the return below builds, with trailing blanks dropped before
    // the ellipsis and no split surrogate pair, so the result cannot come out wider than tested.
    return metrics.horizontalAdvance(right_trimmed(text.left(safe_prefix_length(text, length))) + ellipsis) <= width;
  };
  int lo = 0, hi = static_cast<int>(text.size());  // fits(lo) always holds: the ellipsis alone fits
  while (lo < hi) {
    // Rounds up so the search always advances: lo 4 and hi 5 try 5, while rounding down would try
    // 4 again for ever.
    const int mid = lo + (hi - lo + 1) / 2;
    if (fits(mid))
      lo = mid;
    else
      hi = mid - 1;
  }
  return right_trimmed(text.left(safe_prefix_length(text, lo))) + ellipsis;
}

// Fills lines greedily, cutting at line-break positions first and between graphemes when a single
// word is too wide. Whatever is left once the lines run out goes into the last one, elided. An
// empty rectangle or blank text gives no lines.
QStringList wrap_cell_lines(const QString& text, const QFontMetrics& metrics, const QRect& rect) {
  if (rect.isEmpty()) return {};
  const int width = rect.width();
  const int max_lines = std::max(1, rect.height() / std::max(1, metrics.lineSpacing()));
  // Folds each run of white space, line breaks included, into one space, so breaks in the text
  // never force a new line.
  const QString s = QString(text).replace(QLatin1Char('\r'), QLatin1Char('\n')).simplified();
  QStringList lines;
  if (s.isEmpty()) return lines;
  if (max_lines == 1) {
    const QString line = elide_cell_text(s, metrics, width);
    if (!line.isEmpty()) lines << line;
    return lines;
  }
  const std::vector<int> word_cuts = boundaries(QTextBoundaryFinder::Line, s);
  const std::vector<int> any_cuts = boundaries(QTextBoundaryFinder::Grapheme, s);
  const int n = static_cast<int>(s.size());
  int pos = 0, last_start = 0;
  while (pos < n && lines.size() < max_lines) {
    while (pos < n && s.at(pos).isSpace()) ++pos;
    if (pos >= n) break;
    int end = longest_fitting_end(metrics, s, pos, word_cuts, width);
    if (end < 0) {
      // A word wider than the line: cut it anywhere, at least one character a line.
      end = longest_fitting_end(metrics, s, pos, any_cuts, width);
      // Not even one grapheme fits: it is taken all the same, since pos must move on for the loop
      // to end.
      if (end < 0) {
        auto next = std::upper_bound(any_cuts.begin(), any_cuts.end(), pos);
        end = next != any_cuts.end() ? *next : n;
      }
    }
    // Kept so the last line can be built again from its start if text remains.
    last_start = pos;
    lines << s.mid(pos, end - pos).trimmed();
    pos = end;
  }
  while (pos < n && s.at(pos).isSpace()) ++pos;
  // Rebuilds the last line from all the text after its start, so the ellipsis shows that something
  // was cut. In a very narrow cell this can come out empty, which the filter below removes.
  if (pos < n && !lines.isEmpty()) lines.last() = elide_cell_text(s.mid(last_start), metrics, width);
  lines.removeIf([](const QString& line) { return line.isEmpty(); });
  return lines;
}

// ---- drag decisions and data ----------------------------------------------

QByteArray move_drag_payload(std::int64_t box, std::int64_t position, std::int64_t record_id) {
  // Record 340 in box 2, position 15 is written as "2:15:340"; parse_move_drag_payload reads the
  // same order back.
  return QByteArray::number(static_cast<qlonglong>(box)) + ':' + QByteArray::number(static_cast<qlonglong>(position)) +
         ':' + QByteArray::number(static_cast<qlonglong>(record_id));
}

// Takes exactly three whole numbers, blanks around them allowed; "2:15" and "2:x:340" both give
// nullopt.
std::optional<MoveDragPayload> parse_move_drag_payload(const QByteArray& data) {
  const QList<QByteArray> parts = data.split(':');
  if (parts.size() != 3) return std::nullopt;
  qlonglong values[3];
  for (int i = 0; i < 3; ++i) {
    bool ok = false;
    values[i] = parts[i].trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
  }
  return MoveDragPayload{values[0], values[1], values[2]};
}

int move_drag_hold_ms() {
  // A platform time of 100 is raised to 250, 700 stays 700, and zero or less counts as 500.
  const int platform = QApplication::startDragTime();
  return std::max(MIN_HOLD_MS, platform > 0 ? platform : PLATFORM_HOLD_FALLBACK_MS);
}

int move_drag_distance() {
  // A platform distance of 10 becomes 20 and 30 stays 30; zero or less falls back to 10 and so
  // also ends at 20.
  const int platform = QApplication::startDragDistance();
  return std::max(MIN_DRAG_DISTANCE, platform > 0 ? platform : PLATFORM_DRAG_DISTANCE_FALLBACK);
}

// All four conditions must hold at once. The distance counts from the press, not from the arming,
// so a pointer that has already travelled far enough starts the drag with its first move 10 ms or
// more after arming.
bool move_drag_should_start(const MoveDragProbe& probe) {
  return probe.armed && probe.ms_since_armed >= MIN_MS_SINCE_ARMED && (probe.buttons & Qt::LeftButton) &&
         probe.distance >= move_drag_distance();
}

// Grows about the centre: a 36 x 36 cell at (10, 10) with scale 1.5 becomes 54 x 54 at (1, 1).
QRect magnified_rect(const QRect& base, double scale) {
  const int w = static_cast<int>(std::lround(base.width() * scale));
  const int h = static_cast<int>(std::lround(base.height() * scale));
  return QRect(base.x() - (w - base.width()) / 2, base.y() - (h - base.height()) / 2, w, h);
}

// ---- the cell ---------------------------------------------------------------

CellButton::CellButton(std::int64_t box, std::int64_t position, QWidget* parent)
    : QAbstractButton(parent), box_(box), position_(position) {
  init();
}

CellButton::CellButton(std::int64_t box, std::int64_t position, QWidget* parent, ProxyTag)
    : QAbstractButton(parent), box_(box), position_(position), is_proxy_(true) {
  // The initialiser list has set is_proxy_ by now; init branches on it.
  init();
}

void CellButton::init() {
  install_accessible_factory();
  if (is_proxy_) {
    setObjectName(QString::fromLatin1(HOVER_PROXY_OBJECT_NAME));
    // The copy lies over the real cell. If it took the mouse, the cell would get a leave event and
    // hide it again at once; this way the cell keeps all enter, move and press events.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    return;
  }
  setFocusPolicy(Qt::StrongFocus);
  setAcceptDrops(true);
  setContextMenuPolicy(Qt::CustomContextMenu);
  // clicked carries no modifiers, so the mouse and key handlers must store them before the base
  // class can emit it.
  connect(this, &QAbstractButton::clicked, this, [this] { emit cell_clicked(box_, position_, last_modifiers_); });
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { emit cell_context_menu(box_, position_, mapToGlobal(pos)); });
}

// The copy is a child of the cell's parent, so Qt does not destroy it along with the cell.
// Deleting null does nothing, which covers a cell that never had a copy.
CellButton::~CellButton() { delete proxy_.data(); }

void CellButton::set_record_id(std::optional<std::int64_t> id) {
  if (record_id_ == id) return;
  record_id_ = id;
  update();
}

void CellButton::setText(const QString& text) {
  QAbstractButton::setText(text);
  // The base class turns an ampersand into a shortcut, so a label such as "A&B" would make the
  // cell answer to Alt+B; the label is data, and the shortcut is cleared each time.
  setShortcut(QKeySequence());
}

// Keeps the pointer, not the look: the look must live as long as the cell uses it, and one altered
// in place needs its own update because only the addresses are compared.
void CellButton::set_look(const CellLook* look) {
  if (look_ == look) return;
  look_ = look;
  update();
}

void CellButton::set_text_mode_wrapped(bool wrapped) {
  if (wrapped_ == wrapped) return;
  wrapped_ = wrapped;
  update();
}

void CellButton::set_accent_color(const QColor& color) {
  if (accent_ == color) return;
  accent_ = color;
  update();
}

void CellButton::set_marker(const QString& type, const QString& badge_text, const QColor& color) {
  if (type.isEmpty() && marker_type_.isEmpty()) return;
  marker_type_ = type;
  marker_badge_text_ = badge_text;
  marker_color_ = color;
  update();
  if (type.isEmpty()) {
    // The label is only hidden, ready for the next marker.
    if (badge_) badge_->hide();
    return;
  }
  if (!badge_) {
    badge_ = new QLabel(this);
    badge_->setObjectName(QString::fromLatin1(OPERATION_BADGE_OBJECT_NAME));
    badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
    badge_->setTextFormat(Qt::PlainText);
    badge_->setFocusPolicy(Qt::NoFocus);
  }
  const QString background =
      QString::fromStdString(resolve_theme_token("badge-bg", std::nullopt, "rgba(0, 0, 0, 180)"));
  const QString sheet = QStringLiteral(
                            "QLabel { color: %1; background-color: %2; border-radius: 2px; padding: 0px 2px; "
                            "font-size: 7px; font-weight: 700; }")
                            .arg(stylesheet_color(color), background);
  // Setting a style sheet makes Qt style the label afresh, so an unchanged sheet is left alone.
  if (badge_->styleSheet() != sheet) badge_->setStyleSheet(sheet);
  badge_->setText(badge_text);
  // The order matters: polishing applies the sheet's font and padding, adjustSize measures with
  // them, and place_badge needs the final size and a label that is not hidden.
  badge_->ensurePolished();
  badge_->adjustSize();
  badge_->show();
  place_badge();
}

void CellButton::set_marker_overlay_visible(bool visible) {
  if (marker_overlay_ == visible) return;
  marker_overlay_ = visible;
  update();
}

void CellButton::set_selection_visual(bool visible, bool active, unsigned edges, const QColor& color) {
  if (selection_visible_ != visible || selection_active_ != active || selection_edges_ != edges ||
      selection_color_ != color) {
    selection_visible_ = visible;
    selection_active_ = active;
    selection_edges_ = edges;
    selection_color_ = color;
    update();
  }
  // A visible copy follows the selection at once, while the other setters reach it through
  // copy_to_proxy at the next show. It stands outside the check above, so it runs even if this
  // cell has not changed. A proxy has no proxy of its own, which ends the recursion.
  if (proxy_ && proxy_->isVisible()) proxy_->set_selection_visual(visible, active, edges, color);
}

void CellButton::place_badge() {
  // isHidden, unlike isVisible, is false for a badge that has been shown inside a grid not yet on
  // screen, so that badge is placed too.
  if (!badge_ || badge_->isHidden()) return;
  // Bottom right with a gap of 1: a badge 12 wide in a cell 36 wide goes to x 23.
  badge_->move(width() - badge_->width() - 1, height() - badge_->height() - 1);
}

QSize CellButton::sizeHint() const { return QSize(36, 36); }

// ---- hover magnification ----------------------------------------------------

CellButton* CellButton::ensure_hover_proxy() {
  if (proxy_) return proxy_;
  QWidget* parent = parentWidget();
  if (!parent || is_proxy_) return nullptr;
  // A child of the cell would be clipped to the cell, so the copy becomes its sibling and can
  // reach over the neighbours.
  auto* proxy = new CellButton(box_, position_, parent, ProxyTag{});
  proxy->hide();
  if (QAccessible::isActive()) {
    // An interface made while the copy was still being built would be a plain button's.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(proxy);
    // Dropping the cached interface makes the next query ask the factory again, which by now sees
    // a proxy.
    if (iface && !dynamic_cast<HoverProxyAccessible*>(iface))
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
  }
  proxy_ = proxy;
  if (!proxy_animation_) {
    proxy_animation_ = new QPropertyAnimation(this);
    proxy_animation_->setPropertyName("geometry");
    proxy_animation_->setEasingCurve(QEasingCurve::OutCubic);
  }
  // The animation belongs to the cell and can outlive a copy, so each new copy has to be made its
  // target.
  proxy_animation_->setTargetObject(proxy);
  return proxy;
}

void CellButton::copy_to_proxy(CellButton* proxy) const {
  proxy->setText(text());
  proxy->set_look(look_);
  proxy->setToolTip(toolTip());
  proxy->setFont(font());
  proxy->set_text_mode_wrapped(wrapped_);
  // Dynamic properties are not part of the cell's own members and have to be carried over by name.
  for (const char* name : {"is_empty", "display_label_full", "position_label"}) proxy->setProperty(name, property(name));
  proxy->set_record_id(record_id_);
  proxy->set_accent_color(accent_);
  proxy->set_marker(marker_type_, marker_badge_text_, marker_color_);
  proxy->set_marker_overlay_visible(marker_overlay_);
  proxy->set_selection_visual(selection_visible_, selection_active_, selection_edges_, selection_color_);
}

void CellButton::show_hover_proxy() {
  CellButton* proxy = ensure_hover_proxy();
  if (!proxy) return;
  copy_to_proxy(proxy);
  // A running animation is stopped first, so that it cannot move the copy while the new start and
  // end are set.
  proxy_animation_->stop();
  proxy_animation_->setDuration(HOVER_ANIMATION_MS);
  proxy_animation_->setStartValue(base_rect_);
  proxy_animation_->setEndValue(magnified_rect(base_rect_));
  // Placed before it is shown, so it does not flash up at the size the last hover left it with.
  proxy->setGeometry(base_rect_);
  proxy->show();
  // Siblings stack in order of creation unless raised, so cells made later would otherwise cover
  // the copy.
  proxy->raise();
  proxy_animation_->start();
}

void CellButton::reset_hover_state(bool forget_base_rect) {
  // Stopped as well as hidden, since the animation would go on resizing a hidden copy.
  if (proxy_animation_) proxy_animation_->stop();
  if (proxy_) proxy_->hide();
  if (forget_base_rect) base_rect_ = QRect();
}

// Creates the copy and runs a 1 ms animation on a single pixel without showing it, so that work is
// done before the first real hover. show_hover_proxy sets duration, start and end again, so
// nothing of this carries over.
void CellButton::warm_hover_proxy() {
  CellButton* proxy = ensure_hover_proxy();
  if (!proxy) return;
  const QRect dot(0, 0, 1, 1);
  proxy_animation_->stop();
  proxy_animation_->setDuration(WARM_ANIMATION_MS);
  proxy_animation_->setStartValue(dot);
  proxy_animation_->setEndValue(dot);
  proxy->setGeometry(dot);
  proxy_animation_->start();
}

// ---- events -------------------------------------------------------------------

bool CellButton::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
      // Hover events, enterEvent and mouseMoveEvent all emit this signal, so slots must expect
      // repeats for the same cell.
      if (!is_proxy_) emit cell_hovered(box_, position_);
      break;
    default:
      break;
  }
  return QAbstractButton::event(e);
}

void CellButton::enterEvent(QEnterEvent* e) {
  QAbstractButton::enterEvent(e);
  if (is_proxy_) return;
  if (isVisible()) {
    // Read at every entry, so a layout change since the last hover is followed. It is in the
    // parent's coordinates, which the copy shares as a sibling.
    base_rect_ = geometry();
    show_hover_proxy();
  }
  update();
  emit cell_hovered(box_, position_);
}

void CellButton::leaveEvent(QEvent* e) {
  QAbstractButton::leaveEvent(e);
  if (proxy_animation_) proxy_animation_->stop();
  if (proxy_) proxy_->hide();
  update();
}

void CellButton::hideEvent(QHideEvent* e) {
  QAbstractButton::hideEvent(e);
  // Hiding the cell does not hide its sibling, the copy, so that is done here. base_rect_ is kept.
  reset_hover_state(false);
  clear_drag_state();
}

void CellButton::moveEvent(QMoveEvent* e) {
  QAbstractButton::moveEvent(e);
  place_badge();
}

void CellButton::resizeEvent(QResizeEvent* e) {
  QAbstractButton::resizeEvent(e);
  place_badge();
}

void CellButton::mousePressEvent(QMouseEvent* e) {
  last_modifiers_ = e->modifiers();
  if (e->button() == Qt::LeftButton) {
    press_remembered_ = true;
    press_point_ = e->position().toPoint();
    drag_armed_ = false;
    hold_timer_.stop();
    // Without a record there is nothing to move, so the timer stays off and the drag can never be
    // armed.
    if (record_id_) hold_timer_.start(move_drag_hold_ms(), this);
  }
  QAbstractButton::mousePressEvent(e);
}

void CellButton::mouseReleaseEvent(QMouseEvent* e) {
  // The base class emits clicked from inside its release handler below, so the modifiers must be
  // stored by then.
  last_modifiers_ = e->modifiers();
  clear_drag_state();
  QAbstractButton::mouseReleaseEvent(e);
}

void CellButton::mouseMoveEvent(QMouseEvent* e) {
  emit cell_hovered(box_, position_);
  // A move without the left button means that any remembered press is over, even if its release
  // went elsewhere.
  if (!(e->buttons() & Qt::LeftButton)) {
    clear_drag_state();
  } else if (press_remembered_) {
    MoveDragProbe probe;
    probe.armed = drag_armed_;
    // The clock has not been started for this press until the drag is armed, so 0 stands in.
    probe.ms_since_armed = drag_armed_ ? armed_clock_.elapsed() : 0;
    probe.buttons = e->buttons();
    probe.distance = (e->position().toPoint() - press_point_).manhattanLength();
    if (move_drag_should_start(probe)) {
      start_move_drag();
      // The cell may have been deleted during the drag, so nothing of it, the base class handler
      // included, is touched afterwards.
      return;
    }
  }
  QAbstractButton::mouseMoveEvent(e);
}

void CellButton::mouseDoubleClickEvent(QMouseEvent* e) {
  last_modifiers_ = e->modifiers();
  if (e->button() == Qt::LeftButton) emit cell_double_clicked(box_, position_);
  // The base class passes a double click on as a press, so the second press starts the hold timer
  // too, and its release emits another click after the double click signal.
  QAbstractButton::mouseDoubleClickEvent(e);
}

void CellButton::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      last_modifiers_ = e->modifiers();
      // A held key clicks once: its repeats are accepted but do nothing.
      if (!e->isAutoRepeat()) click();
      e->accept();
      return;
    case Qt::Key_Space:
    case Qt::Key_Select:
      last_modifiers_ = e->modifiers();
      // These two go on to the base class, which presses the button now and clicks when the key is
      // released.
      break;
    default:
      break;
  }
  QAbstractButton::keyPressEvent(e);
}

void CellButton::keyReleaseEvent(QKeyEvent* e) {
  // The click comes with this release, so it reports the modifiers held now rather than those at
  // the press.
  if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Select) last_modifiers_ = e->modifiers();
  QAbstractButton::keyReleaseEvent(e);
}

// ---- dragging a record ----------------------------------------------------------

void CellButton::clear_drag_state() {
  press_remembered_ = false;
  drag_armed_ = false;
  hold_timer_.stop();
}

void CellButton::timerEvent(QTimerEvent* e) {
  // The base class runs timers of its own, which must still reach it.
  if (e->timerId() != hold_timer_.timerId()) {
    QAbstractButton::timerEvent(e);
    return;
  }
  // The timer would fire again and again; stopping it makes it a single shot.
  hold_timer_.stop();
  on_hold_timeout();
}

void CellButton::on_hold_timeout() {
  // The record may have been taken from the cell during the hold.
  if (!press_remembered_ || !record_id_) return;
  drag_armed_ = true;
  armed_clock_.start();
}

void CellButton::start_move_drag() {
  if (!record_id_) {
    clear_drag_state();
    return;
  }
  const QPoint hot_spot = press_point_;
  // Copied before the signal below, whose slots may change the cell; the payload must still name
  // the record that was grabbed.
  const std::int64_t record_id = *record_id_;
  clear_drag_state();
  // Otherwise the magnified copy would stay over the grid during the drag.
  reset_hover_state(false);
  // The drag swallows the mouse release, so the button would stay pressed.
  setDown(false);
  emit move_drag_started(box_, position_, record_id);
  auto* mime = new QMimeData;
  mime->setData(QString::fromLatin1(MOVE_MIME_TYPE), move_drag_payload(box_, position_, record_id));
  auto* drag = new QDrag(this);
  // The drag takes ownership of the mime data.
  drag->setMimeData(mime);
  drag->setPixmap(grab());
  drag->setHotSpot(hot_spot);
  const QPointer<CellButton> self(this);
  // Runs an event loop until the drag ends. Drop handlers and their slots run inside it, so no
  // member may be touched until self has been checked.
  drag->exec(Qt::MoveAction);
  if (!self) return;  // a drop may have rebuilt the grid
  clear_drag_state();
  setDown(false);
}

bool CellButton::accepts_move_drag(const QMimeData* mime, const QObject* source) {
  // The source is null for a drag from another application, so only cells of this process can be
  // dropped here.
  return mime && mime->hasFormat(QString::fromLatin1(MOVE_MIME_TYPE)) && qobject_cast<const CellButton*>(source);
}

void CellButton::receive_move_drop(const QMimeData& mime) {
  const std::optional<MoveDragPayload> payload = parse_move_drag_payload(mime.data(QString::fromLatin1(MOVE_MIME_TYPE)));
  if (!payload) return;
  // Source first, then target: record 340 from box 2, position 15 dropped on box 3, position 7
  // emits 2, 15, 3, 7, 340. A drop on the starting cell is reported too, with both pairs equal.
  emit move_dropped(payload->box, payload->position, box_, position_, payload->record_id);
}

void CellButton::dragEnterEvent(QDragEnterEvent* e) {
  if (!accepts_move_drag(e->mimeData(), e->source())) {
    e->ignore();
    return;
  }
  // The action is set to a move, whatever was proposed, to match the only action that
  // start_move_drag offers.
  e->setDropAction(Qt::MoveAction);
  e->accept();
}

void CellButton::dragMoveEvent(QDragMoveEvent* e) {
  if (!accepts_move_drag(e->mimeData(), e->source())) {
    e->ignore();
    return;
  }
  e->setDropAction(Qt::MoveAction);
  e->accept();
}

void CellButton::dropEvent(QDropEvent* e) {
  if (!accepts_move_drag(e->mimeData(), e->source())) {
    e->ignore();
    return;
  }
  e->setDropAction(Qt::MoveAction);
  e->accept();
  // Comes last: the event is settled before the signal goes out, since its slots may rebuild the
  // grid and this cell with it.
  receive_move_drop(*e->mimeData());
}

// ---- painting -----------------------------------------------------------------

QRect CellButton::wrapped_text_rect() const {
  const CellLook& look = look_ ? *look_ : fallback_look();
  const bool hovered = underMouse() && look.hover_border.isValid() && look.hover_border_width > 0;
  const qreal border = marker_overlay_ && marker_color_.isValid() ? 2.0
                       : hovered                                   ? look.hover_border_width
                                                                   : look.border_width;
  // Border plus a padding of 1, as the cell style sheets give.
  const int inset = static_cast<int>(std::ceil(border)) + 1;
  const QRect content = rect().adjusted(inset, inset, -inset, -inset);
  const int hpad = std::max(3, std::min(8, content.width() / 9));
  const int vpad = std::max(2, std::min(6, content.height() / 9));
  QRect r = content.adjusted(hpad, vpad, -hpad, -vpad);
  // Keeps the text clear of the badge: its height, the gap of 1 below it and 1 more above.
  if (badge_ && !badge_->isHidden()) r.setBottom(r.bottom() - (badge_->height() + 2));
  // A cell too small for any text gives an empty rectangle, and paintEvent then skips the label.
  return r.isValid() ? r : QRect();
}

void CellButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const CellLook& look = look_ ? *look_ : fallback_look();
  const bool hovered = underMouse();

  // The look: background, border (the marker overlay wins), radius.
  QColor background = look.background;
  QColor text_color = look.text.isValid() ? look.text : palette().color(QPalette::ButtonText);
  QColor border = look.border;
  qreal border_width = look.border_width;
  bool dashed = look.dashed;
  // Each hover colour replaces the normal one only if it is valid, so a look may define just some
  // of them.
  if (hovered) {
    if (look.hover_background.isValid()) background = look.hover_background;
    if (look.hover_text.isValid()) text_color = look.hover_text;
    if (look.hover_border.isValid() && look.hover_border_width > 0) {
      border = look.hover_border;
      border_width = look.hover_border_width;
      dashed = false;
    }
  }
  if (marker_overlay_ && marker_color_.isValid()) {
    border = marker_color_;
    border_width = 2;
    dashed = false;
  }
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF outer = QRectF(rect());
  if (background.isValid() && background.alpha() > 0) {
    QPainterPath path;
    path.addRoundedRect(outer, look.radius, look.radius);
    painter.fillPath(path, background);
  }
  if (border.isValid() && border.alpha() > 0 && border_width > 0) {
    QPen pen(border, border_width, dashed ? Qt::DashLine : Qt::SolidLine);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen paints half its width on either side of the line, so moving in by half keeps the
    // border inside the cell. A width of 2 and a radius of 6 give an inset of 1 and a radius of 5.
    const qreal half = border_width / 2;
    const qreal radius = std::max<qreal>(0, look.radius - half);
    painter.drawRoundedRect(outer.adjusted(half, half, -half, -half), radius, radius);
  }

  // The label.
  QFont font = this->font();
  font.setWeight(static_cast<QFont::Weight>(look.font_weight));
  painter.setFont(font);
  painter.setPen(text_color);
  if (!wrapped_) {
    const int inset = static_cast<int>(std::ceil(border_width)) + 1;
    const QRect box = rect().adjusted(inset, inset, -inset, -inset);
    // A pending add's label in an empty cell can be longer than the cell: cut it, never clip it.
    const QFontMetrics metrics(font, this);
    painter.drawText(box, Qt::AlignCenter, elide_cell_text(text(), metrics, box.width()));
  } else {
    const QRect text_rect = wrapped_text_rect();
    if (!text_rect.isEmpty()) {
      const QFontMetrics metrics(font, this);
      // Repaints for hover, selection or markers reuse the lines.
      if (!wrapped_cache_) wrapped_cache_ = std::make_unique<WrappedLines>();
      WrappedLines& cache = *wrapped_cache_;
      // These three, with the metrics that follow from the font, decide the lines. A hover or
      // marker border of another width can change the rectangle, and then the text is wrapped
      // again.
      if (cache.text != text() || cache.rect != text_rect || cache.font != font) {
        cache.text = text();
        cache.rect = text_rect;
        cache.font = font;
        cache.lines = wrap_cell_lines(text(), metrics, text_rect);
      }
      const QStringList& lines = cache.lines;
      painter.save();
      painter.setRenderHint(QPainter::TextAntialiasing, true);
      // wrap_cell_lines allows one line even in a rectangle lower than that, so the overhang is
      // clipped.
      painter.setClipRect(text_rect);
      // drawText at a point places the baseline there, so the first one lies the ascent below the
      // top.
      int baseline = text_rect.top() + metrics.ascent();
      for (const QString& line : lines) {
        painter.drawText(QPoint(text_rect.left(), baseline), line);
        baseline += metrics.lineSpacing();
      }
      painter.restore();
    }
  }

  // The accent bar of an occupied cell.
  if (record_id_ && accent_.isValid()) {
    painter.setRenderHint(QPainter::Antialiasing, false);
    // A twentieth of the width, held to 2 or 3: a cell 36 wide gets 2, one 60 wide gets 3.
    const int bar = std::max(2, std::min(3, width() / 20));
    painter.fillRect(QRect(0, 1, bar, std::max(0, height() - 2)), with_alpha(accent_, 180));
  }

  // The selection overlay.
  if (selection_visible_ && selection_color_.isValid()) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    const int shorter = std::min(width(), height());
    // Only an empty cell gets the wash and the outline; a cell with a record shows its selection
    // just by the dot, and only while active.
    if (!record_id_) {
      painter.fillRect(rect(), with_alpha(selection_color_, selection_active_ ? 38 : 25));
      // Drops any other bits, so that the comparison with `all` below is exact.
      const unsigned edges = selection_edges_ & (EDGE_TOP | EDGE_RIGHT | EDGE_BOTTOM | EDGE_LEFT);
      const unsigned all = EDGE_TOP | EDGE_RIGHT | EDGE_BOTTOM | EDGE_LEFT;
      if (edges) {
        const qreal inset = std::max(1, std::min(3, shorter / 10));
        const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
        // Corners in stroke order; consecutive edges join into one polyline so the corners mitre.
        const QPointF corners[4] = {r.topLeft(), r.topRight(), r.bottomRight(), r.bottomLeft()};
        const unsigned order[4] = {EDGE_TOP, EDGE_RIGHT, EDGE_BOTTOM, EDGE_LEFT};
        QPainterPath path;
        int start = 0;
        if (edges != all) {
          // Begin after a missing edge, so a run that wraps past the left edge stays whole.
          while (edges & order[start]) ++start;
          // With top and left set, the search stops at right and start becomes bottom. Left then
          // runs from bottom left to top left, and top goes on from there as one line. The search
          // ends because at least one edge is missing.
          start = (start + 1) % 4;
        }
        bool drawing = false;
        for (int k = 0; k < 4; ++k) {
          const int i = (start + k) % 4;
          if (!(edges & order[i])) {
            drawing = false;
            continue;
          }
          // Edge i runs from corner i to the next one clockwise. A new run begins only after a
          // gap, so two opposite edges become two separate strokes.
          if (!drawing) path.moveTo(corners[i]);
          path.lineTo(corners[(i + 1) % 4]);
          drawing = true;
        }
        // Closing the path joins the last corner to the first with a mitre instead of leaving two
        // flat ends.
        if (edges == all) path.closeSubpath();
        QPen pen(with_alpha(selection_color_, selection_active_ ? 160 : 120), 1.5);
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
      }
    }
    if (selection_active_) {
      // In a 36 x 36 cell the radius is about 2.6 and the gap below it 2.88, so the dot's centre
      // lies about 30.5 down, midway across.
      const qreal radius = std::max(1.5, std::min(3.0, shorter / 14.0));
      const qreal cy = height() - radius - std::max(2.0, 0.08 * height());
      painter.setPen(Qt::NoPen);
      painter.setBrush(with_alpha(selection_color_, 200));
      painter.drawEllipse(QPointF(width() / 2.0, cy), radius, radius);
    }
  }
}

}  // namespace tundrel
