/*
 * Checks the grid's cell widget by what can be seen of it: the text helpers' results, the pixels
 * it paints, its child and sibling widgets, and the signals it emits. Most tests place cells on a
 * shown host widget, since the magnified hover copy is a sibling of its cell and needs that
 * parent. Painting tests give a cell a plain look, grab it into an image and read single pixels or
 * the bounds of bright ones. Event tests send made-up events straight to a cell, and for a drag
 * their order counts: press, wait out the hold, then move. Platform drag settings belong to the
 * whole application, so tests that change them put them back.
 */
#include "app_gui/ui/overview/cell_button.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTest>

#include "app_gui/overview/grid_selection.h"
#include "app_gui/ui/theme.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The edges are bits of one mask. A case takes a side away by clearing its bit, as the one without
// the left edge does.
constexpr unsigned ALL_EDGES = overview::EDGE_TOP | overview::EDGE_RIGHT | overview::EDGE_BOTTOM | overview::EDGE_LEFT;

// Cells made with make_cell() are children of host, which deletes them, so tests hold plain
// pointers. host is declared last and therefore destroyed first, while the cache directory and its
// environment override still exist.
class CellButtonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      static int argc = 1;
      // QApplication refers to these after the function has returned, so they must not be locals
      // on the stack.
      static char name[] = "cell_button_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  void SetUp() override {
    apply_dark_theme();
    host.resize(400, 300);
    host.show();
  }

  // The default size of 41 px is odd, which makes pixel 20 the exact middle. The offset of 40
  // leaves room on the host for the magnified copy, which grows outwards on all sides.
  CellButton* make_cell(std::int64_t box, std::int64_t position, QRect geometry = QRect(40, 40, 41, 41)) {
    auto* cell = new CellButton(box, position, &host);
    cell->setMouseTracking(true);  // as the grid sets it
    cell->setGeometry(geometry);
    cell->show();
    return cell;
  }

  // With a fixed pitch, a width can be chosen as the width of so many characters. The size is in
  // pixels, so the metrics do not change with the screen's resolution.
  static QFont mono_font(int pixel_size = 12) {
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setPixelSize(pixel_size);
    return f;
  }

  // A common format matters where two grabs are compared as whole images, because QImage equality
  // covers the format as well as the pixels.
  static QImage grab_image(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

  TempDir cache;
  ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().c_str()};
  QWidget host;
};

// A look whose pixels are easy to tell apart: black cell, white text, no border.
const CellLook& black_look() {
  // Static, so the address handed to set_look() stays valid as long as the program runs.
  static const CellLook look = [] {
    CellLook l;
    l.background = QColor(0, 0, 0);
    l.text = QColor(255, 255, 255);
    l.border = QColor(Qt::transparent);
    l.radius = 0;
    return l;
  }();
  return look;
}

// The platform's start-drag time for one scope (below 250 ms the cell's own minimum holds).
struct ScopedStartDragTime {
  // The initialiser list runs before the body, so the old value is saved before the new one is
  // set. The destructor restores it even when a failed assertion leaves the test early.
  explicit ScopedStartDragTime(int ms) : saved(QApplication::startDragTime()) { QApplication::setStartDragTime(ms); }
  ~ScopedStartDragTime() { QApplication::setStartDragTime(saved); }
  int saved;
};

// button is the one that caused the event and buttons are those held at that moment. A move during
// a drag thus has no button but the left one held, and a release names the left button with none
// held. sendEvent() delivers at once, so the effects can be checked on the next line.
void send_mouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons,
                Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QMouseEvent e(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, buttons, modifiers);
  QApplication::sendEvent(w, &e);
}

// ---- text helpers -------------------------------------------------------------

TEST_F(CellButtonTest, ElisionTable) {
  const QFontMetrics fm(mono_font());
  auto w = [&](const char* s) { return fm.horizontalAdvance(QString::fromUtf8(s)); };
  QString alphabet;
  // The letters run through the alphabet again and again, so a prefix cut at a wrong length
  // differs from the expected one.
  for (int i = 0; i < 200; ++i) alphabet += QChar(u'a' + i % 26);
  struct Case {
    QString text;
    int width;
    QString expected;
  };
  // The fixed pitch lets the results be counted. One pixel less than six characters leaves room
  // for five, two letters and three dots; a width of 40 characters takes 37 letters and three
  // dots. These are three separate full stops, not the single ellipsis character, so they can be
  // dropped one at a time.
  const Case cases[] = {
      {"abcdef", w("abcdef"), "abcdef"},                 // fits whole, to the pixel
      {"abcdef", w("abcdef") - 1, "ab..."},              // one pixel short: prefix and ellipsis
      {"abcdef", w(".."), ".."},                         // the ellipsis shrinks
      {"abcdef", w("."), "."},
      {"abcdef", w(".") - 1, ""},                        // nothing fits
      {"abcdef", 0, ""},
      {"abcdef", -5, ""},
      {"", 0, ""},
      {"ab   cdef", w("ab ..."), "ab..."},               // the prefix is right-trimmed before the ellipsis
      {alphabet, w("1234567890123456789012345678901234567890"), alphabet.left(37) + "..."},  // prefix search
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.left(20).toStdString() + " @ " + std::to_string(c.width));
    EXPECT_EQ(elide_cell_text(c.text, fm, c.width), c.expected);
  }
}

// Any font, any width: the result fits, and one more character would not.
TEST_F(CellButtonTest, ElisionIsTheLongestPrefixThatFits) {
  QFont proportional = QApplication::font();
  proportional.setPixelSize(13);
  const QFontMetrics fm(proportional);
  // The texts cover narrow and wide Latin letters, Chinese, and emoji that take two UTF-16 units
  // each, including two in a row, where a cut by units could fall inside a character.
  for (const QString& text : {QStringLiteral("Hela Kyoto passage 12 WWW iii"), QStringLiteral("细胞系 HeLa 冻存 😀 样本"),
                              QStringLiteral("ab\U0001F600\U0001F600cd")}) {
    // Goes through each pixel width from nothing up to two more than the whole text needs, so both
    // the shortened and the uncut results occur.
    for (int width = 0; width <= fm.horizontalAdvance(text) + 2; ++width) {
      SCOPED_TRACE(text.toStdString() + " @ " + std::to_string(width));
      const QString got = elide_cell_text(text, fm, width);
      EXPECT_LE(fm.horizontalAdvance(got), width);
      // The whole text fits, so there is no cut to examine.
      if (got == text) continue;
      ASSERT_TRUE(got.isEmpty() || got.endsWith(QLatin1Char('.')));
      // None of the texts contains a full stop, so taking off the trailing ones gives back exactly
      // the part that was kept.
      QString prefix = got;
      while (prefix.endsWith(QLatin1Char('.'))) prefix.chop(1);
      const QString ellipsis = got.mid(prefix.size());
      ASSERT_TRUE(text.startsWith(prefix));
      // A high surrogate at the end means that its low half was cut off, leaving an invalid
      // character.
      ASSERT_FALSE(!prefix.isEmpty() && prefix.back().isHighSurrogate()) << "a surrogate pair was split";
      // With fewer than three dots there must be no text in front of them, and one dot more must
      // already be too wide. An empty result is checked the same way, against a single dot.
      if (ellipsis.size() < 3) {
        EXPECT_TRUE(prefix.isEmpty()) << "a shortened ellipsis leaves no room for text";
        EXPECT_GT(fm.horizontalAdvance(QStringLiteral("...").left(ellipsis.size() + 1)), width);
        continue;
      }
      // The next longer prefix, right-trimmed, with the ellipsis, is too wide.
      for (qsizetype n = prefix.size() + 1; n <= text.size(); ++n) {
        QString longer = text.left(n);
        // This length ends inside a surrogate pair, so it is no possible cut; the next one takes
        // in the whole character.
        if (longer.back().isHighSurrogate()) continue;
        while (!longer.isEmpty() && longer.back().isSpace()) longer.chop(1);
        // Trimming can undo the extra length: if the added character is a space, the trimmed text
        // is the same prefix again. The search goes on until something is really added.
        if (longer.size() <= prefix.size()) continue;
        EXPECT_GT(fm.horizontalAdvance(longer + ellipsis), width) << longer.toStdString();
        // The nearest longer candidate settles it, so the others are not tried.
        break;
      }
    }
  }
}

TEST_F(CellButtonTest, WrappingTable) {
  const QFontMetrics fm(mono_font());
  // Advances are fractional: widths of whole strings, not multiples of one character.
  auto cw = [&](int n) { return fm.horizontalAdvance(QString(n, QLatin1Char('x'))); };
  const int ls = fm.lineSpacing();
  struct Case {
    const char* name;
    QString text;
    QRect rect;
    QStringList expected;
  };
  // Heights are given in line spacings: 3 * ls + ls - 1 holds three whole lines, and the
  // unfinished fourth does not count. At ten characters, "alpha beta" fills a line exactly, while
  // "gamma delta" needs eleven and, on the last line, becomes "gamma d...". At four characters,
  // what is left of the long word, "ijklmn", becomes "i...".
  const Case cases[] = {
      {"two lines at a word boundary", "alpha beta gamma", QRect(0, 0, cw(10), 2 * ls), {"alpha beta", "gamma"}},
      {"left over text elides the last line", "alpha beta gamma delta", QRect(0, 0, cw(10), 2 * ls),
       {"alpha beta", "gamma d..."}},
      {"line count from the height", "alpha beta gamma delta", QRect(0, 0, cw(10), 3 * ls + ls - 1),
       {"alpha beta", "gamma", "delta"}},
      {"one line when lower than a line", "alpha beta gamma", QRect(5, 5, cw(10), ls - 1), {"alpha b..."}},
      {"a long word wraps anywhere", "abcdefghij", QRect(0, 0, cw(4), 3 * ls), {"abcd", "efgh", "ij"}},
      {"a long word past the last line", "abcdefghijklmn", QRect(0, 0, cw(4), 3 * ls), {"abcd", "efgh", "i..."}},
      {"words first, then anywhere", "ab cdefghij", QRect(0, 0, cw(4), 3 * ls), {"ab", "cdef", "ghij"}},
      {"white space normalised", "  a\r\n\tb   c  ", QRect(0, 0, cw(10), 2 * ls), {"a b c"}},
      {"only white space", " \r\n\t ", QRect(0, 0, cw(10), 2 * ls), {}},
      {"empty rectangle: no height", "alpha", QRect(0, 0, cw(10), 0), {}},
      {"empty rectangle: no width", "alpha", QRect(0, 0, 0, 3 * ls), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_cell_lines(c.text, fm, c.rect), c.expected);
  }
}

// Text without spaces (Chinese labels) breaks between characters and keeps
// every character, each line within the width.
TEST_F(CellButtonTest, WrappingChineseKeepsEveryCharacterWithinTheWidth) {
  QFont f = QApplication::font();
  f.setPixelSize(12);
  const QFontMetrics fm(f);
  const QString text = QStringLiteral("细胞系样本冻存七号");
  // Nine characters at the width of the first three, with a height of exactly three lines: the
  // text just fits, and a break that left a line short would push characters out.
  const int width = fm.horizontalAdvance(text.left(3));
  const QStringList lines = wrap_cell_lines(text, fm, QRect(0, 0, width, 3 * fm.lineSpacing()));
  ASSERT_EQ(lines.size(), 3);
  // Joining the lines gives the text back only if nothing was dropped, repeated or replaced by
  // dots.
  EXPECT_EQ(lines.join(QString()), text);
  for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), width) << line.toStdString();
}

// ---- painting -------------------------------------------------------------------

QRect bright_bounds(const QImage& image, const QRect& area, int threshold = 90) {
  // Starts as a null rectangle, which grows to enclose each pixel found and stays empty if there
  // is none. Only the red channel is read, so white text counts, while a black background and the
  // pure blue used for the badge do not.
  QRect bounds;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (qRed(image.pixel(x, y)) > threshold) bounds |= QRect(x, y, 1, 1);
  return bounds;
}

// The label is far too long for 64 px, so it must be both wrapped and cut. The same cell is used
// twice, first without a marker and then with one, to see the text area shrink.
TEST_F(CellButtonTest, WrappedLabelStaysInsideItsRectangle) {
  CellButton* cell = make_cell(1, 1, QRect(10, 10, 64, 64));
  cell->setFont(mono_font(11));
  cell->set_look(&black_look());
  cell->setText(QStringLiteral("alpha beta gamma delta epsilon zeta eta theta iota kappa"));
  cell->set_text_mode_wrapped(true);
  for (bool with_badge : {false, true}) {
    SCOPED_TRACE(with_badge ? "with badge" : "without badge");
    // An empty marker type means no marker, whatever text and colour come with it.
    cell->set_marker(with_badge ? QStringLiteral("add") : QString(), QStringLiteral("ADD"), QColor(0, 0, 255));
    const QRect text_rect = cell->wrapped_text_rect();
    ASSERT_FALSE(text_rect.isEmpty());
    const QImage image = grab_image(cell);
    QRect outside_area = image.rect();
    if (with_badge) {
      const QRect badge = cell->badge()->geometry();
      EXPECT_LT(text_rect.bottom(), badge.top()) << "the badge raises the bottom";
      // Leave out the badge itself: its text is not the label's.
      outside_area.setBottom(badge.top() - 1);
    }
    // Bright pixels are searched for in the whole cell above the badge, not just in the text
    // rectangle, so that text straying outside it is found.
    const QRect drawn = bright_bounds(image, image.rect().intersected(outside_area));
    ASSERT_FALSE(drawn.isEmpty()) << "the label was drawn";
    EXPECT_TRUE(text_rect.contains(drawn)) << "text at " << drawn.x() << "," << drawn.y() << " " << drawn.width()
                                           << "x" << drawn.height();
    // Whole lines only: the lowest text is no deeper than the last full line.
    const QFontMetrics fm(cell->font());
    // Integer division drops a line that would fit only in part, so nothing may be drawn below the
    // last full one.
    const int lines = text_rect.height() / fm.lineSpacing();
    EXPECT_LE(drawn.bottom(), text_rect.top() + lines * fm.lineSpacing());
  }
}

TEST_F(CellButtonTest, DefaultModeCentresTheText) {
  CellButton* cell = make_cell(1, 1, QRect(10, 10, 60, 40));
  cell->setFont(mono_font(13));
  cell->set_look(&black_look());
  // Qt buttons normally read '&' as the mark of a shortcut letter and do not draw it. A label
  // taken from the data has to keep it as an ordinary character.
  cell->setText(QStringLiteral("A&5"));
  EXPECT_TRUE(cell->shortcut().isEmpty()) << "a text from the data makes no shortcut";
  EXPECT_EQ(cell->text(), QStringLiteral("A&5"));
  const QImage image = grab_image(cell);
  const QRect drawn = bright_bounds(image, image.rect());
  ASSERT_FALSE(drawn.isEmpty());
  // The middle of the 60 x 40 cell is (30, 20). The tolerances allow for glyphs that do not fill
  // their advance or their line evenly, more so in height than in width.
  EXPECT_NEAR(drawn.center().x(), 30, 2);
  EXPECT_NEAR(drawn.center().y(), 20, 3);
  const QFontMetrics fm(cell->font());
  // The drawn bounds are slightly narrower than the advance because of the space around the outer
  // glyphs; 3 px covers that but not a missing character.
  EXPECT_GE(drawn.width(), fm.horizontalAdvance(QStringLiteral("A&5")) - 3) << "the '&' is drawn, not swallowed";
}

// A label longer than the cell (a pending add's preview in an empty cell) is
// cut with an ellipsis inside the cell, not clipped at both edges.
TEST_F(CellButtonTest, DefaultModeCutsALabelLongerThanTheCell) {
  const QString label = QStringLiteral("NEW-ABCDEFGHIJ");
  CellButton* cell = make_cell(1, 1, QRect(10, 10, 40, 40));
  cell->setFont(mono_font(13));
  cell->set_look(&black_look());
  cell->setText(label);
  // The same cell showing the cut text itself: both must look alike.
  CellButton* cut = make_cell(1, 2, QRect(60, 10, 40, 40));
  cut->setFont(mono_font(13));
  cut->set_look(&black_look());
  // The text has 4 px less than the cell's width to itself. The expected label is cut for that
  // width, so the two pictures agree only if the cell leaves the same margin.
  const QString elided = elide_cell_text(label, QFontMetrics(cut->font()), 40 - 4);
  // Makes sure that the label really is cut. Otherwise both cells would show the same full text
  // and the comparison would prove nothing.
  ASSERT_TRUE(elided.endsWith(QStringLiteral("..."))) << elided.toStdString();
  cut->setText(elided);
  // Size, font and look are the same and the box position is not painted, so the pictures match
  // exactly when the drawn text does.
  EXPECT_EQ(grab_image(cell), grab_image(cut));
}

// The look under the mouse and the marker overlay, in both themes, read off
// the pixels of the left border and the middle of the cell.
TEST_F(CellButtonTest, HoverLookAndMarkerOverlayInBothThemes) {
  const QColor marker(255, 0, 0);
  for (ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
    SCOPED_TRACE(mode == ThemeMode::Dark ? "dark" : "light");
    struct Case {
      const char* name;
      const CellLook* look;
      bool hovered;
      bool overlay;
      QColor border_pixel;  // at the middle of the left edge
      QColor middle_pixel;
    };
    const CellLook& occupied = occupied_cell_look("#8EA892", false, mode);
    const CellLook& occupied_selected = occupied_cell_look("#8EA892", true, mode);
    const CellLook& empty = empty_cell_look(false, mode);
    const CellLook& empty_selected = empty_cell_look(true, mode);
    // An occupied cell answers the mouse with its border alone, an empty one with its background
    // as well. Selected cells are expected to look the same with the mouse over them. A marker's
    // colour takes the place of the border, hovered or not, and leaves the middle as the look has
    // it.
    const Case cases[] = {
        {"occupied", &occupied, false, false, occupied.background, occupied.background},
        {"occupied hovered", &occupied, true, false, occupied.hover_border, occupied.background},
        {"occupied selected hovered", &occupied_selected, true, false, occupied_selected.border,
         occupied_selected.background},
        {"empty hovered", &empty, true, false, empty.hover_border, empty.hover_background},
        {"empty selected hovered", &empty_selected, true, false, empty_selected.background,
         empty_selected.background},
        {"occupied with marker", &occupied, false, true, marker, occupied.background},
        {"occupied with marker hovered", &occupied, true, true, marker, occupied.background},
        {"empty with marker hovered", &empty, true, true, marker, empty.hover_background},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new cell for each case, so no state is carried over. It has no parent and is not shown;
      // grabbing it is enough to have it painted.
      CellButton cell(1, 1);
      cell.resize(41, 41);
      cell.set_look(c.look);
      cell.set_marker(c.overlay ? QStringLiteral("takeout") : QString(), QStringLiteral("OUT"), marker);
      cell.set_marker_overlay_visible(c.overlay);
      // Qt sets this attribute while the pointer is over a widget. Setting it by hand makes the
      // cell paint as hovered without a real pointer.
      cell.setAttribute(Qt::WA_UnderMouse, c.hovered);
      const QImage image = grab_image(&cell);
      // On a 41 px cell, row 20 is the middle, so (0, 20) lies on the left border away from the
      // corners, and (20, 20) is the centre.
      EXPECT_EQ(image.pixelColor(0, 20).rgb(), c.border_pixel.rgb()) << image.pixelColor(0, 20).name().toStdString();
      EXPECT_EQ(image.pixelColor(20, 20).rgb(), c.middle_pixel.rgb()) << image.pixelColor(20, 20).name().toStdString();
    }
    // Not hovered, an empty cell shows what lies under it.
    CellButton cell(1, 1);
    cell.resize(41, 41);
    cell.set_look(&empty);
    EXPECT_NE(grab_image(&cell).pixelColor(20, 20).rgb(), empty.hover_background.rgb());
  }
}

// The accent bar of occupied cells and the selection overlay: fills and edges
// for empty cells only, the dot for the active cell.
TEST_F(CellButtonTest, AccentBarAndSelectionOverlay) {
  // Red for the selection and green for the accent bar, both over black, keep the two apart: each
  // can be read from its own colour channel.
  const QColor red(255, 0, 0);
  struct Case {
    const char* name;
    bool occupied;
    bool selected, active;
    unsigned edges;
    int middle_red;  // roughly: alpha of the fill over black
    bool edge_drawn, dot_drawn;
  };
  // Over black, the red value equals the alpha of the fill: 25 for a selected empty cell and the
  // stronger 38 for the active one. Occupied cells get neither fill nor edges, though the same
  // edges are asked for, but the active one still has its dot.
  const Case cases[] = {
      {"empty, not selected", false, false, false, 0, 0, false, false},
      {"empty, selected", false, true, false, ALL_EDGES, 25, true, false},
      {"empty, active", false, true, true, ALL_EDGES, 38, true, true},
      {"empty, active, no left edge", false, true, true, ALL_EDGES & ~unsigned(overview::EDGE_LEFT), 38, false, true},
      {"occupied, selected", true, true, false, ALL_EDGES, 0, false, false},
      {"occupied, active", true, true, true, ALL_EDGES, 0, false, true},
  };
  // 41 px: edges inset by 3, dot of radius 41/14 centred 41 - r - 3.28 from the top.
  const QPoint middle(20, 20), left_edge(3, 20), dot(20, 34);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CellButton cell(1, 1);
    cell.resize(41, 41);
    cell.set_look(&black_look());
    // The record id is what makes the cell occupied here. The accent colour is set in all cases,
    // so a missing bar on an empty cell comes from the missing record.
    if (c.occupied) cell.set_record_id(9);
    cell.set_accent_color(QColor(0, 255, 0));
    cell.set_selection_visual(c.selected, c.active, c.edges, red);
    const QImage image = grab_image(&cell);
    EXPECT_NEAR(qRed(image.pixel(middle)), c.middle_red, 3);
    EXPECT_EQ(qRed(image.pixel(left_edge)) > 80, c.edge_drawn) << qRed(image.pixel(left_edge));
    // The dot's centre is at 41 - 2.93 - 3.28, about 34.8, so it falls in pixel row 34. The limit
    // of 120 is well above the fill's 38, so the fill alone cannot pass for a dot.
    EXPECT_EQ(qRed(image.pixel(dot)) > 120, c.dot_drawn) << qRed(image.pixel(dot));
    // The bar: 2 px wide at 41 px, from y = 1, at alpha 180; occupied cells only.
    EXPECT_EQ(qGreen(image.pixel(0, 20)) > 150, c.occupied);
    // Green at alpha 180 over black reads about 180, above the limit of 150. Columns 0 and 1 are
    // the bar's two pixels, and column 2 must already be dark.
    EXPECT_EQ(qGreen(image.pixel(1, 20)) > 150, c.occupied);
    EXPECT_LT(qGreen(image.pixel(2, 20)), 20);
    // The top row is outside the bar, which starts at y = 1.
    EXPECT_LT(qGreen(image.pixel(0, 0)), 20);
  }
}

// ---- the badge ------------------------------------------------------------------

TEST_F(CellButtonTest, BadgeSitsOnePixelFromTheBottomRightCorner) {
  CellButton* cell = make_cell(2, 7);
  EXPECT_EQ(cell->badge(), nullptr) << "no label until a marker needs one";
  // The text contains markup on purpose: as rich text the label would drop the tags and show bold
  // letters, as plain text it shows them as they are.
  cell->set_marker(QStringLiteral("move-source"), QStringLiteral("<b>M1F</b>"), QColor(0x63, 0xb3, 0xff));
  QLabel* badge = cell->badge();
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->objectName(), QStringLiteral("OverviewCellOperationBadge"));
  EXPECT_EQ(badge->parentWidget(), cell);
  EXPECT_TRUE(badge->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(badge->textFormat(), Qt::PlainText) << "badge texts are never rich text";
  EXPECT_TRUE(badge->isVisible());
  EXPECT_EQ(badge->font().pixelSize(), 7);
  EXPECT_EQ(badge->font().weight(), QFont::Bold);
  EXPECT_EQ(badge->palette().color(QPalette::WindowText), QColor(0x63, 0xb3, 0xff)) << "text in the marker colour";
  EXPECT_EQ(badge->size(), badge->sizeHint()) << "sized to its text";

  // The marker is not set again between the sizes, so the resize itself has to bring the badge
  // back to the corner.
  for (QSize size : {QSize(41, 41), QSize(80, 50), QSize(30, 64)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    cell->resize(size);
    // QRect::right() is the last column inside the rectangle. In a 41 px cell the last column is
    // 40, so a right edge of 39 leaves one free pixel.
    EXPECT_EQ(badge->geometry().right(), size.width() - 2);
    EXPECT_EQ(badge->geometry().bottom(), size.height() - 2);
  }
  cell->set_marker(QStringLiteral("add"), QStringLiteral("ADD"), QColor(0x22, 0xc5, 0x5e));
  EXPECT_EQ(badge->size(), badge->sizeHint()) << "re-sized to the new text";
  EXPECT_EQ(badge->geometry().right(), cell->width() - 2);
  // The label fetched at the start is still the one being checked: a change of marker updates it
  // in place.
  EXPECT_EQ(badge->palette().color(QPalette::WindowText), QColor(0x22, 0xc5, 0x5e));

  // An empty type takes the marker away. The label is hidden but still exists, so the pointer can
  // be used here.
  cell->set_marker(QString(), QString(), QColor());
  EXPECT_FALSE(badge->isVisible()) << "hidden without a marker";
  EXPECT_TRUE(cell->marker_type().isEmpty());
}

// ---- hover magnification ---------------------------------------------------------

TEST_F(CellButtonTest, MagnifiedRectangles) {
  struct Case {
    QRect base, expected;
  };
  // The size grows by a factor of 1.08 and is rounded: 41 gives 44.28, so 44, and 12 gives 12.96,
  // so 13. Half of the growth, in whole pixels, goes to the left and top: (44 - 41) / 2 is 1, but
  // (13 - 12) / 2 is 0, so a growth of one pixel does not move the origin.
  const Case cases[] = {
      {QRect(50, 40, 41, 41), QRect(49, 39, 44, 44)},  // 44.28 rounds down, offsets (44 - 41) / 2
      {QRect(0, 0, 30, 30), QRect(-1, -1, 32, 32)},    // 32.4
      {QRect(0, 0, 25, 12), QRect(-1, 0, 27, 13)},     // 27, 12.96 rounds up
      {QRect(5, 5, 1, 1), QRect(5, 5, 1, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(magnified_rect(c.base), c.expected);
}

// Delivers an enter event without moving the real pointer, so the tests do not depend on where it
// is. The position inside the widget is arbitrary.
void send_enter(QWidget* w) {
  QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(w->mapToGlobal(QPoint(5, 5))));
  QApplication::sendEvent(w, &e);
}

void send_leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

TEST_F(CellButtonTest, HoverProxyIsAMagnifiedCopy) {
  CellButton* cell = make_cell(3, 14, QRect(50, 40, 41, 41));
  cell->setText(QStringLiteral("HeLa"));
  cell->set_look(&occupied_cell_look("#8FA4B3", false, ThemeMode::Dark));
  cell->setToolTip(QStringLiteral("ID: 77"));
  QFont font = cell->font();
  font.setPixelSize(13);
  cell->setFont(font);
  cell->set_text_mode_wrapped(true);
  // Dynamic properties are not part of any built-in state, so the copy has to take them over by
  // name. They are checked below along with the font, look, marker and selection.
  cell->setProperty("is_empty", false);
  cell->setProperty("display_label_full", QStringLiteral("HeLa"));
  cell->setProperty("position_label", QStringLiteral("B5"));
  cell->set_record_id(77);
  cell->set_accent_color(QColor(0x8f, 0xa4, 0xb3));
  cell->set_marker(QStringLiteral("edit"), QStringLiteral("EDT"), QColor(0x06, 0xb6, 0xd4));
  cell->set_marker_overlay_visible(true);
  cell->set_selection_visual(true, true, ALL_EDGES, QColor(0x63, 0xb3, 0xff));
  // Everything is set before the first enter, when no copy exists yet, so what the copy shows
  // later was taken from the cell at the enter.
  EXPECT_EQ(cell->hover_proxy(), nullptr) << "made on first use";

  send_enter(cell);
  CellButton* proxy = cell->hover_proxy();
  ASSERT_NE(proxy, nullptr);
  // The cell's own geometry is remembered as the base from which the magnified rectangle is worked
  // out.
  EXPECT_EQ(cell->hover_base_rect(), QRect(50, 40, 41, 41));
  EXPECT_EQ(proxy->objectName(), QStringLiteral("OverviewCellHoverProxy"));
  EXPECT_EQ(proxy->parentWidget(), &host) << "a sibling of the cell";
  EXPECT_TRUE(proxy->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(proxy->focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(proxy->isVisible());
  // Qt stacks siblings in the order of the parent's child list, the last one on top, so the last
  // place means that the copy covers its neighbours.
  EXPECT_EQ(host.children().last(), proxy) << "raised above its neighbours";

  EXPECT_EQ(proxy->text(), cell->text());
  EXPECT_EQ(proxy->look(), cell->look());
  EXPECT_EQ(proxy->toolTip(), cell->toolTip());
  EXPECT_EQ(proxy->font().pixelSize(), 13);
  EXPECT_TRUE(proxy->text_mode_wrapped());
  for (const char* name : {"is_empty", "display_label_full", "position_label"})
    EXPECT_EQ(proxy->property(name), cell->property(name)) << name;
  EXPECT_EQ(proxy->record_id(), std::optional<std::int64_t>(77));
  EXPECT_EQ(proxy->accent_color(), cell->accent_color());
  EXPECT_EQ(proxy->marker_type(), QStringLiteral("edit"));
  EXPECT_EQ(proxy->marker_badge_text(), QStringLiteral("EDT"));
  EXPECT_TRUE(proxy->marker_overlay_visible());
  EXPECT_TRUE(proxy->selection_visible());
  EXPECT_TRUE(proxy->selection_active());
  EXPECT_EQ(proxy->selection_edges(), ALL_EDGES);

  // The animation is looked up among the cell's children: it belongs to the cell although it moves
  // the copy.
  auto* animation = cell->findChild<QPropertyAnimation*>();
  ASSERT_NE(animation, nullptr);
  EXPECT_EQ(animation->duration(), 120);
  EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::OutCubic);
  // The geometry is animated, so the end rectangle is waited for. The base (50, 40, 41, 41) moves
  // one pixel left and up and grows to 44 x 44; 3 s is ample for a run of 120 ms.
  QTRY_COMPARE_WITH_TIMEOUT(proxy->geometry(), QRect(49, 39, 44, 44), 3000);

  // Selection changes reach a visible proxy at once.
  cell->set_selection_visual(false, false, 0, QColor());
  // No new enter event was sent, so the change must have been passed on directly.
  EXPECT_FALSE(proxy->selection_visible());

  send_leave(cell);
  EXPECT_FALSE(proxy->isVisible()) << "leaving hides it";
  EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped);

  send_enter(cell);
  EXPECT_TRUE(proxy->isVisible());
  EXPECT_EQ(cell->hover_proxy(), proxy) << "made once, then kept";
  // The cell's selection was cleared before this second enter, and the reused copy has to show
  // that and not what it was first given.
  EXPECT_FALSE(proxy->selection_visible()) << "copied afresh on every enter";
  cell->hide();
  EXPECT_FALSE(proxy->isVisible()) << "hiding the cell resets the hover";
  EXPECT_EQ(cell->hover_base_rect(), QRect(50, 40, 41, 41));
  cell->show();
  send_enter(cell);
  // With false, the copy is hidden but the base rectangle stays. With true, below, the rectangle
  // is dropped too, as is needed when the cell's size changes and the old base no longer fits.
  cell->reset_hover_state(false);
  EXPECT_FALSE(proxy->isVisible());
  EXPECT_EQ(cell->hover_base_rect(), QRect(50, 40, 41, 41));
  cell->reset_hover_state(true);
  EXPECT_TRUE(cell->hover_base_rect().isNull()) << "a zoom forgets the base rectangle";
}

TEST_F(CellButtonTest, HoverProxyWarmUpAndEdgeCases) {
  CellButton* cell = make_cell(1, 1);
  // Makes the copy ahead of the first hover and runs the animation once, so the first real hover
  // finds both ready.
  cell->warm_hover_proxy();
  CellButton* proxy = cell->hover_proxy();
  ASSERT_NE(proxy, nullptr) << "the warm-up makes the proxy";
  EXPECT_FALSE(proxy->isVisible()) << "without showing it";
  auto* animation = cell->findChild<QPropertyAnimation*>();
  ASSERT_NE(animation, nullptr);
  // The warm-up uses the same animation object, at a duration of 1 ms and ending at a size of 1 x
  // 1. A real hover must therefore set the duration and the end rectangle again, which is checked
  // next.
  EXPECT_EQ(animation->duration(), 1);
  QTRY_COMPARE_WITH_TIMEOUT(animation->state(), QAbstractAnimation::Stopped, 3000);
  EXPECT_EQ(proxy->size(), QSize(1, 1));

  send_enter(cell);
  EXPECT_EQ(animation->duration(), 120) << "a real hover runs at full length again";
  // This cell stands at (40, 40), so the magnified copy starts at (39, 39).
  QTRY_COMPARE_WITH_TIMEOUT(proxy->geometry(), QRect(39, 39, 44, 44), 3000);

  // A proxy never makes a proxy of its own, and a cell without a parent has none.
  send_enter(proxy);
  EXPECT_EQ(proxy->hover_proxy(), nullptr);
  // The copy is placed beside its cell under the same parent. Without a parent there is no place
  // for it, and both the enter and the warm-up must leave it out.
  CellButton orphan(1, 2);
  orphan.show();
  send_enter(&orphan);
  orphan.warm_hover_proxy();
  EXPECT_EQ(orphan.hover_proxy(), nullptr);
}

// Assistive technology meets a real cell as a focusable button under the name
// the panel gives it, and does not meet the magnified copy at all.
TEST_F(CellButtonTest, AccessibilityOfCellAndProxy) {
  CellButton* cell = make_cell(1, 5);
  cell->setText(QStringLiteral("5"));
  cell->setAccessibleName(QStringLiteral("Box 1, position 5, 77 HeLa"));
  EXPECT_EQ(cell->focusPolicy(), Qt::StrongFocus);
  // Qt keeps the interface in its own cache and owns it, so it is not deleted here.
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(cell);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::Button);
  EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Box 1, position 5, 77 HeLa"));
  EXPECT_TRUE(iface->state().focusable);
  EXPECT_FALSE(iface->state().invisible);

  send_enter(cell);
  ASSERT_NE(cell->hover_proxy(), nullptr);
  ASSERT_TRUE(cell->hover_proxy()->isVisible());
  QAccessibleInterface* proxy_iface = QAccessible::queryAccessibleInterface(cell->hover_proxy());
  ASSERT_NE(proxy_iface, nullptr);
  // The copy is visible on the screen, as asserted above, and yet reports itself as invisible, so
  // a screen reader does not meet the same cell twice.
  EXPECT_TRUE(proxy_iface->state().invisible);
  EXPECT_FALSE(proxy_iface->state().focusable);
  EXPECT_TRUE(proxy_iface->text(QAccessible::Name).isEmpty());
}

// ---- clicks, keys, menus, hover signals --------------------------------------------

TEST_F(CellButtonTest, ClicksReportTheModifiersOfTheirPress) {
  CellButton* cell = make_cell(4, 9);
  QSignalSpy clicked(cell, &CellButton::cell_clicked);
  QSignalSpy double_clicked(cell, &CellButton::cell_double_clicked);
  // The combinations follow one another on the same cell, with the plain click after one with
  // Control, so modifiers left over from an earlier press would show up.
  for (Qt::KeyboardModifiers modifiers :
       {Qt::KeyboardModifiers(Qt::ShiftModifier), Qt::KeyboardModifiers(Qt::ControlModifier),
        Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ShiftModifier | Qt::ControlModifier)}) {
    QTest::mouseClick(cell, Qt::LeftButton, modifiers, QPoint(5, 5));
    ASSERT_EQ(clicked.size(), 1);
    // The signal carries the box, the position and the modifiers, in this order.
    EXPECT_EQ(clicked.at(0).at(0).toLongLong(), 4);
    EXPECT_EQ(clicked.at(0).at(1).toLongLong(), 9);
    EXPECT_EQ(clicked.at(0).at(2).value<Qt::KeyboardModifiers>(), modifiers);
    EXPECT_EQ(cell->last_press_modifiers(), modifiers);
    clicked.clear();
  }
  QTest::mouseClick(cell, Qt::RightButton, Qt::AltModifier, QPoint(5, 5));
  EXPECT_EQ(clicked.size(), 0) << "only the left button clicks";
  EXPECT_EQ(cell->last_press_modifiers(), Qt::AltModifier) << "but every press and release is remembered";

  QTest::mouseDClick(cell, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  QTest::mouseRelease(cell, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_EQ(double_clicked.size(), 1);
  QTest::mouseDClick(cell, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
  QTest::mouseRelease(cell, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_EQ(double_clicked.size(), 1) << "the left button only";
}

TEST_F(CellButtonTest, SpaceAndEnterClickAFocusedCell) {
  CellButton* cell = make_cell(1, 3);
  QSignalSpy clicked(cell, &CellButton::cell_clicked);
  // Leaves Control behind as the modifiers of the last press. The first key below comes without
  // modifiers, so a cell reporting the remembered ones would fail.
  QTest::mouseClick(cell, Qt::LeftButton, Qt::ControlModifier, QPoint(5, 5));
  clicked.clear();
  cell->setFocus();
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  // The Enter key of the number pad brings the keypad modifier with it, which is passed on like
  // the others.
  for (const Case& c : {Case{Qt::Key_Space, Qt::NoModifier}, Case{Qt::Key_Space, Qt::ShiftModifier},
                        Case{Qt::Key_Return, Qt::NoModifier}, Case{Qt::Key_Enter, Qt::KeypadModifier}}) {
    QTest::keyClick(cell, c.key, c.modifiers);
    ASSERT_EQ(clicked.size(), 1) << c.key;
    EXPECT_EQ(clicked.at(0).at(2).value<Qt::KeyboardModifiers>(), c.modifiers)
        << "the key's modifiers, not those of an earlier mouse click";
    clicked.clear();
  }
  QTest::keyClick(cell, Qt::Key_A);
  EXPECT_EQ(clicked.size(), 0);
}

TEST_F(CellButtonTest, ContextMenuAndHoverSignals) {
  CellButton* cell = make_cell(2, 6);
  // This policy makes Qt turn the menu event into a signal instead of handling it in the widget,
  // and the cell adds its box and position to that.
  EXPECT_EQ(cell->contextMenuPolicy(), Qt::CustomContextMenu);
  QSignalSpy menu(cell, &CellButton::cell_context_menu);
  QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(3, 4), cell->mapToGlobal(QPoint(3, 4)));
  QApplication::sendEvent(cell, &e);
  ASSERT_EQ(menu.size(), 1);
  EXPECT_EQ(menu.at(0).at(0).toLongLong(), 2);
  EXPECT_EQ(menu.at(0).at(1).toLongLong(), 6);
  // The position is passed on in global coordinates, in which a menu can be opened without knowing
  // the cell.
  EXPECT_EQ(menu.at(0).at(2).toPoint(), cell->mapToGlobal(QPoint(3, 4)));

  // Each kind of event reports on its own (a mouse move may also bring a hover move).
  QSignalSpy hovered(cell, &CellButton::cell_hovered);
  send_enter(cell);
  EXPECT_EQ(hovered.size(), 1);
  send_mouse(cell, QEvent::MouseMove, QPoint(6, 6), Qt::NoButton, Qt::NoButton);
  // The number after a mouse move is not fixed, so it is kept here and the next check counts from
  // it.
  const qsizetype after_move = hovered.size();
  EXPECT_GE(after_move, 2);
  QHoverEvent hover(QEvent::HoverMove, QPointF(7, 7), QPointF(cell->mapToGlobal(QPoint(7, 7))), QPointF(6, 6));
  QApplication::sendEvent(cell, &hover);
  EXPECT_EQ(hovered.size(), after_move + 1);
  for (const QList<QVariant>& args : hovered) {
    EXPECT_EQ(args.at(0).toLongLong(), 2);
    EXPECT_EQ(args.at(1).toLongLong(), 6);
  }
}

// ---- dragging a record -----------------------------------------------------------

TEST_F(CellButtonTest, DragDecision) {
  const int d = move_drag_distance();
  struct Case {
    const char* name;
    MoveDragProbe probe;
    bool starts;
  };
  // A probe holds whether the drag is armed, the milliseconds since then, the buttons held and the
  // distance moved. Both limits are inclusive: 10 ms and exactly d start a drag, 9 ms or d - 1 do
  // not. Other buttons held along with the left one do not prevent it.
  const Case cases[] = {
      {"not armed", {false, 500, Qt::LeftButton, 100}, false},
      {"armed too recently", {true, 9, Qt::LeftButton, 100}, false},
      {"armed 10 ms ago, at the distance", {true, 10, Qt::LeftButton, d}, true},
      {"one pixel short", {true, 500, Qt::LeftButton, d - 1}, false},
      {"left button up", {true, 500, Qt::RightButton, 100}, false},
      {"left among others", {true, 500, Qt::LeftButton | Qt::RightButton, 100}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(move_drag_should_start(c.probe), c.starts) << c.name;
}

TEST_F(CellButtonTest, DragHoldAndDistanceFollowThePlatform) {
  const int time = QApplication::startDragTime();
  const int distance = QApplication::startDragDistance();
  struct Case {
    int platform, expected;
  };
  // A platform time of zero or less counts as not given and becomes 500 ms. A positive one is
  // raised to at least 250, so 100 gives 250, while 1000 stays.
  for (Case c : {Case{0, 500}, Case{-1, 500}, Case{100, 250}, Case{250, 250}, Case{1000, 1000}}) {
    QApplication::setStartDragTime(c.platform);
    EXPECT_EQ(move_drag_hold_ms(), c.expected) << c.platform;
  }
  // For the distance there is just the lower limit of 20 px; zero is raised to it like any other
  // small value.
  for (Case c : {Case{0, 20}, Case{5, 20}, Case{20, 20}, Case{40, 40}}) {
    QApplication::setStartDragDistance(c.platform);
    EXPECT_EQ(move_drag_distance(), c.expected) << c.platform;
  }
  // These settings hold for the whole application, so the values saved at the top go back for the
  // tests that follow.
  QApplication::setStartDragTime(time);
  QApplication::setStartDragDistance(distance);
}

TEST_F(CellButtonTest, DragStartsOnlyAfterTheHoldAndBeyondTheDistance) {
  // 100 ms is below the cell's own minimum, so the hold lasts 250 ms, the shortest there is, which
  // keeps the test quick.
  const ScopedStartDragTime quick(100);
  CellButton* cell = make_cell(5, 12, QRect(10, 10, 41, 41));
  cell->set_record_id(77);
  QSignalSpy started(cell, &CellButton::move_drag_started);
  const QPoint p0(5, 5);
  const int far = move_drag_distance() + 5;

  // A short press and move before the hold time: no drag, however far.
  send_mouse(cell, QEvent::MouseButtonPress, p0, Qt::LeftButton, Qt::LeftButton);
  EXPECT_FALSE(cell->move_drag_armed());
  send_mouse(cell, QEvent::MouseMove, p0 + QPoint(far, 0), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(started.size(), 0);
  // Back to the press point, still inside the same press, so that the cell arms with the pointer
  // where it started and the next move is measured from there.
  send_mouse(cell, QEvent::MouseMove, p0, Qt::NoButton, Qt::LeftButton);

  // After the hold time: a move below the distance does not drag either.
  QTRY_VERIFY_WITH_TIMEOUT(cell->move_drag_armed(), 3000);
  // A drag also needs 10 ms to pass after arming. Waiting 15 ms rules that out as the reason, so
  // the next move is refused for its distance alone.
  QTest::qWait(15);
  // The two parts add up to less than the distance: at 20 px, 10 across and 9 down make 19.
  send_mouse(cell, QEvent::MouseMove, p0 + QPoint(move_drag_distance() / 2, move_drag_distance() / 2 - 1),
             Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(started.size(), 0);
  EXPECT_TRUE(cell->move_drag_armed());

  // Far enough (Manhattan distance): the drag runs, and its end clears the state.
  send_mouse(cell, QEvent::MouseMove, p0 + QPoint(far / 2, far - far / 2), Qt::NoButton, Qt::LeftButton);
  // At a distance of 20, far is 25 and the move is 12 across and 13 down. Neither part reaches 20
  // by itself, so the drag starts only if the two are added.
  ASSERT_EQ(started.size(), 1);
  EXPECT_EQ(started.at(0).at(0).toLongLong(), 5);
  EXPECT_EQ(started.at(0).at(1).toLongLong(), 12);
  EXPECT_EQ(started.at(0).at(2).toLongLong(), 77);
  EXPECT_FALSE(cell->move_drag_armed());
  // The button must not stay pressed after the drag, or the release that follows could count as a
  // click on the source cell.
  EXPECT_FALSE(cell->isDown());
  send_mouse(cell, QEvent::MouseMove, p0 + QPoint(far * 2, 0), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(started.size(), 1) << "one drag per press";
  send_mouse(cell, QEvent::MouseButtonRelease, p0, Qt::LeftButton, Qt::NoButton);
}

TEST_F(CellButtonTest, DragStateIsClearedAndNeedsARecord) {
  const ScopedStartDragTime quick(100);
  CellButton* cell = make_cell(1, 1, QRect(10, 10, 41, 41));
  cell->set_record_id(5);
  const QPoint p0(5, 5);
  // Presses and waits for the hold to end, so that each check below starts from an armed cell. A
  // timeout leaves only the lambda, not the test.
  auto press_and_arm = [&] {
    send_mouse(cell, QEvent::MouseButtonPress, p0, Qt::LeftButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(cell->move_drag_armed(), 3000);
  };
  press_and_arm();
  send_mouse(cell, QEvent::MouseButtonRelease, p0, Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(cell->move_drag_armed()) << "a release clears it";

  press_and_arm();
  // A move with no button held shows that the release went elsewhere. The cell has to give up the
  // drag then, or a later press-free move could start it.
  send_mouse(cell, QEvent::MouseMove, p0 + QPoint(1, 0), Qt::NoButton, Qt::NoButton);
  EXPECT_FALSE(cell->move_drag_armed()) << "a move without the left button clears it";

  press_and_arm();
  cell->hide();
  EXPECT_FALSE(cell->move_drag_armed()) << "a hide clears it";
  cell->show();

  // No record when the hold ends, or none at all: never armed.
  CellButton* empty = make_cell(1, 2, QRect(60, 10, 41, 41));
  send_mouse(empty, QEvent::MouseButtonPress, p0, Qt::LeftButton, Qt::LeftButton);
  send_mouse(cell, QEvent::MouseButtonPress, p0, Qt::LeftButton, Qt::LeftButton);
  // The record goes while the button is held, so the cell must look for it again when the hold
  // ends and not rely on what it had at the press.
  cell->set_record_id(std::nullopt);
  // Both cells were pressed before this wait, and it lasts 100 ms longer than the hold, so both
  // had their chance to arm.
  QTest::qWait(move_drag_hold_ms() + 100);
  EXPECT_FALSE(cell->move_drag_armed());
  EXPECT_FALSE(empty->move_drag_armed());
  QSignalSpy started(cell, &CellButton::move_drag_started);
  send_mouse(cell, QEvent::MouseMove, p0 + QPoint(100, 0), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(started.size(), 0);
}

TEST_F(CellButtonTest, MovePayload) {
  EXPECT_EQ(move_drag_payload(3, 12, 77), QByteArray("3:12:77"));
  struct Case {
    QByteArray data;
    bool ok;
    MoveDragPayload expected;
  };
  // A payload is exactly three numbers joined by colons: box, position and record id. Two or four
  // parts, letters and an empty last part are refused as a whole, not read in part. The long
  // record id does not fit in 32 bits, so it shows that the ids are read as 64-bit numbers.
  const Case cases[] = {
      {"3:12:77", true, {3, 12, 77}},
      {"10:81:123456789012", true, {10, 81, 123456789012}},
      {"3:12", false, {}},
      {"3:12:77:1", false, {}},
      {"a:b:c", false, {}},
      {"3:12:", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.toStdString());
    const auto got = parse_move_drag_payload(c.data);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->box, c.expected.box);
    EXPECT_EQ(got->position, c.expected.position);
    EXPECT_EQ(got->record_id, c.expected.record_id);
  }
}

// A drag from another program has no source in this one: refused at every
// step. Only a drag that a cell started is let in.
TEST_F(CellButtonTest, DropsAreTakenOnlyFromCellsOfThisApplication) {
  CellButton* source = make_cell(3, 12, QRect(10, 10, 41, 41));
  CellButton* target = make_cell(4, 2, QRect(60, 10, 41, 41));
  EXPECT_TRUE(target->acceptDrops());
  QSignalSpy dropped(target, &CellButton::move_dropped);
  QMimeData move;
  move.setData(QString::fromLatin1(MOVE_MIME_TYPE), move_drag_payload(3, 12, 77));

  // These events are built by hand with no QDrag running, so they have no source object, which is
  // just how a drag from another program appears. The data itself is well formed, so the refusal
  // comes from the source alone.
  QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, &move, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  EXPECT_FALSE(enter.isAccepted()) << "no source: another program's drag";
  QDragMoveEvent over(QPoint(6, 6), Qt::MoveAction, &move, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &over);
  EXPECT_FALSE(over.isAccepted());
  QDropEvent drop(QPointF(6, 6), Qt::MoveAction, &move, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  EXPECT_FALSE(drop.isAccepted());
  EXPECT_EQ(dropped.size(), 0);

  QMimeData text;
  // The same characters as a valid payload, but offered as plain text: the MIME type decides, not
  // the content.
  text.setText(QStringLiteral("3:12:77"));
  QWidget stranger;
  struct Case {
    const char* name;
    const QMimeData* mime;
    const QObject* source;
    bool accepted;
  };
  // Both conditions must hold: data of the move type, and a source that is a cell. The target
  // itself counts as a source here, so this check does not sort out a drop back onto the same
  // cell. Null data and a null source are refused without being touched.
  const Case cases[] = {
      {"a cell's move drag", &move, source, true},
      {"the same cell", &move, target, true},
      {"no source", &move, nullptr, false},
      {"another widget's drag", &move, &stranger, false},
      {"plain text from a cell", &text, source, false},
      {"no data", nullptr, source, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CellButton::accepts_move_drag(c.mime, c.source), c.accepted) << c.name;

  // Called directly, since a hand-made drop event would be refused for want of a source.
  target->receive_move_drop(move);
  ASSERT_EQ(dropped.size(), 1);
  const QList<QVariant> args = dropped.at(0);
  // The signal gives the box and position the record comes from, then those of the target, then
  // the record id: 3 and 12 and 77 come from the payload, 4 and 2 from the cell that receives the
  // drop.
  EXPECT_EQ(args.at(0).toLongLong(), 3);
  EXPECT_EQ(args.at(1).toLongLong(), 12);
  EXPECT_EQ(args.at(2).toLongLong(), 4);
  EXPECT_EQ(args.at(3).toLongLong(), 2);
  EXPECT_EQ(args.at(4).toLongLong(), 77);

  // The type is right but the content cannot be read, so no signal may follow and the count stays
  // at the one good drop.
  for (const char* bad : {"3:12", "x:y:z", "1:2:3:4"}) {
    QMimeData other;
    other.setData(QString::fromLatin1(MOVE_MIME_TYPE), QByteArray(bad));
    target->receive_move_drop(other);
  }
  EXPECT_EQ(dropped.size(), 1) << "other data is taken and ignored";
}

}  // namespace
}  // namespace tundrel
