/*
 * Checks a label that draws an SVG as a faint, single-coloured picture near its parent's top right
 * corner. A test sets path, tint and opacity, hands update_geometry_for a parent rectangle, and
 * reads the geometry or the rendered pixmap back. The rectangle is passed in, so the parent widget
 * is never resized or shown. Sources are either a built-in icon or files written to a temporary
 * directory.
 */
#include "app_gui/ui/svg_watermark_label.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>

#include "app_gui/theme_tokens.h"
#include "app_gui/ui/icons.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::TempDir;
using test::write_file;

class SvgWatermarkLabelTest : public ::testing::Test {
 protected:
  // GoogleTest runs this before it constructs the first fixture object, and the QWidget member
  // there needs an application to exist.
  static void SetUpTestSuite() {
    // Qt allows one application object per process, so an existing one is kept. The statics
    // matter: QApplication holds on to argc by reference and to argv, so both must live as long as
    // it does.
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "svg_watermark_label_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  // A filled rectangle twice as wide as it is high.
  QString wide_svg() {
    const auto path = dir / "wide.svg";
    // The view box is 2:1 while width and height are equal. Sizing by the latter would give a
    // 120x120 label where 120x60 is expected.
    write_file(path, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 100\" width=\"20\" height=\"20\">"
                     "<rect x=\"0\" y=\"0\" width=\"200\" height=\"100\" fill=\"#000000\"/></svg>");
    return QString::fromStdString(path.string());
  }

  TempDir dir;
  // Labels are locals of the test bodies and so are destroyed before this parent, which therefore
  // never deletes them itself.
  QWidget parent;
};

TEST_F(SvgWatermarkLabelTest, StartsHiddenLettingTheMouseThrough) {
  SvgWatermarkLabel label(&parent);
  EXPECT_TRUE(label.isHidden());
  EXPECT_TRUE(label.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(label.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_DOUBLE_EQ(label.opacity(), 0.07);
  EXPECT_EQ(label.tint_color(), QColor(QString::fromStdString(resolve_theme_token("watermark-tint", std::nullopt, "#94a3b8"))));

  // Out-of-range arguments are clamped, not refused: opacity 3.0 to 1, ratio -1 to 0, the width
  // bounds 0 and -5 to 1, and both margins to 0.
  SvgWatermarkLabel clamped(&parent, 3.0, -1.0, 0, -5, -2, -3);
  EXPECT_DOUBLE_EQ(clamped.opacity(), 1.0);
  EXPECT_DOUBLE_EQ(clamped.width_ratio(), 0.0);
  EXPECT_EQ(clamped.min_width(), 1);
  EXPECT_EQ(clamped.max_width(), 1);
  EXPECT_EQ(clamped.top_margin(), 0);
  EXPECT_EQ(clamped.right_margin(), 0);
}

TEST_F(SvgWatermarkLabelTest, OnlyAReadableSvgIsShown) {
  SvgWatermarkLabel label(&parent);
  EXPECT_FALSE(label.set_svg_path(""));
  const auto bad = dir / "bad.svg";
  write_file(bad, "not svg at all");
  EXPECT_FALSE(label.set_svg_path(QString::fromStdString(bad.string())));
  EXPECT_FALSE(label.set_svg_path(QString::fromStdString((dir / "missing.svg").string())));

  EXPECT_TRUE(label.set_svg_path(icon_resource_path("settings")));
  EXPECT_TRUE(label.isHidden()) << "showing it is the owner's business";
  EXPECT_TRUE(label.set_svg_path(icon_resource_path("settings"))) << "the same path again";
  // Shown first, because a label that was still hidden would pass the isHidden check below
  // whatever the failed load did.
  label.show();
  EXPECT_FALSE(label.set_svg_path(QString::fromStdString(bad.string())));
  EXPECT_TRUE(label.isHidden()) << "a bad picture clears and hides it";
  EXPECT_TRUE(label.svg_path().isEmpty());
}

TEST_F(SvgWatermarkLabelTest, SizeFollowsTheParentsWidthWithinBounds) {
  SvgWatermarkLabel label(&parent);
  ASSERT_TRUE(label.set_svg_path(icon_resource_path("settings")));  // square
  struct Case {
    QRect parent;
    QRect expected;
  };
  // Width is 24 % of the parent's, held between 96 and 180; x is the parent's right edge less the
  // margin 12 and the width. For 120 wide, 28.8 becomes 96; for 1000, 240 becomes 180. For 100
  // wide, x would be 100 - 12 - 96 = -8 and is raised to 0. A height of 100 leaves 100 - 2 x 12 =
  // 76, and that limit wins even over the minimum of 96.
  const Case cases[] = {
      {QRect(0, 0, 120, 600), QRect(120 - 12 - 96, 12, 96, 96)},          // the minimum
      {QRect(0, 0, 100, 600), QRect(0, 12, 96, 96)},                      // never left of the parent
      {QRect(0, 0, 1000, 600), QRect(1000 - 12 - 180, 12, 180, 180)},     // the maximum
      {QRect(0, 0, 500, 600), QRect(500 - 12 - 120, 12, 120, 120)},       // 24 %
      {QRect(0, 0, 1000, 100), QRect(1000 - 12 - 76, 12, 76, 76)},        // scaled down to fit the height
      {QRect(50, 40, 500, 600), QRect(50 + 500 - 12 - 120, 52, 120, 120)},  // offset parent
  };
  for (const Case& c : cases) {
    label.update_geometry_for(c.parent);
    EXPECT_EQ(label.geometry(), c.expected) << c.parent.width() << "x" << c.parent.height();
  }
  const QRect before = label.geometry();
  label.update_geometry_for(QRect());
  EXPECT_EQ(label.geometry(), before) << "an empty parent changes nothing";

  // At 500 wide the width is again 120, and the 200x100 view box makes the height 120 x 100 / 200
  // = 60.
  ASSERT_TRUE(label.set_svg_path(wide_svg()));
  label.update_geometry_for(QRect(0, 0, 500, 600));
  EXPECT_EQ(label.size(), QSize(120, 60)) << "height from the view box";
}

TEST_F(SvgWatermarkLabelTest, OnlyTheShapeIsTintedAtTheOpacity) {
  SvgWatermarkLabel label(&parent, 0.5);
  ASSERT_TRUE(label.set_svg_path(wide_svg()));
  label.set_tint_color(QColor("#ff0000"));
  label.set_tint_color(QColor());  // ignored
  EXPECT_EQ(label.tint_color(), QColor("#ff0000"));
  label.update_geometry_for(QRect(0, 0, 500, 600));
  const QImage image = label.pixmap().toImage();
  ASSERT_FALSE(image.isNull());
  // The rectangle fills its view box, so the centre pixel lies inside the shape. Its black fill
  // comes out red: the tint replaces the source colour.
  const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
  // Half of 255 is 127.5; the tolerance of 2 leaves room for rounding during rendering.
  EXPECT_NEAR(middle.alpha(), 128, 2);
  EXPECT_EQ(QColor(middle.red(), middle.green(), middle.blue()), QColor(255, 0, 0));

  label.set_opacity(0.5 + 1e-9);  // too small a change
  EXPECT_EQ(label.pixmap().toImage().pixelColor(image.width() / 2, image.height() / 2).alpha(), middle.alpha());
  // The pixmap is drawn anew by the setter itself, with no further call to update_geometry_for.
  label.set_opacity(1.0);
  EXPECT_EQ(label.pixmap().toImage().pixelColor(image.width() / 2, image.height() / 2).alpha(), 255);
  label.set_opacity(-2);
  EXPECT_DOUBLE_EQ(label.opacity(), 0.0);
  EXPECT_EQ(label.pixmap().toImage().pixelColor(image.width() / 2, image.height() / 2).alpha(), 0);
}

}  // namespace
}  // namespace tundrel
