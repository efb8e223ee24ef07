/*
 * Checks how icons are found by name, tinted by replacing the currentColor strokes of their SVG,
 * and drawn at a given size and pixel ratio. An icon takes the colour passed to get_icon() or else
 * the default kept by set_icon_color(), which is shared state, so the drawing test resets it at
 * the end. ink_of() measures the drawn result by counting nearly opaque pixels and those among
 * them with the wrong colour.
 */
#include "app_gui/ui/icons.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include "app_gui/ui/icon_names.h"

namespace tundrel {
namespace {

class IconsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      // QApplication keeps using argc and argv for as long as it lives, so they must outlast this
      // function.
      static int argc = 1;
      static char name[] = "icons_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
};

// Pixels of the image that are (nearly) opaque, and whether all of them are `colour`.
struct Ink {
  int opaque = 0;
  int off_colour = 0;
  // Taken over every pixel, including those too faint to count as opaque, so a faint icon can be
  // told from an empty picture.
  int max_alpha = 0;
};
Ink ink_of(const QImage& image, const QColor& colour) {
  Ink ink;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      ink.max_alpha = std::max(ink.max_alpha, c.alpha());
      // Antialiased edge pixels are partly transparent and their colour suffers from rounding, so
      // they are left out of the colour check.
      if (c.alpha() < 250) continue;
      ++ink.opaque;
      if (std::abs(c.red() - colour.red()) > 2 || std::abs(c.green() - colour.green()) > 2 ||
          std::abs(c.blue() - colour.blue()) > 2)
        ++ink.off_colour;
    }
  return ink;
}

TEST_F(IconsTest, EveryNamedIconIsInTheResources) {
  for (const char* name : {Icons::PLUS, Icons::HELP_CIRCLE, Icons::COPY, Icons::SETTINGS, Icons::FILE_TEXT,
                           Icons::REFRESH_CW, Icons::GRID_3X3, Icons::TABLE, Icons::CHEVRON_DOWN, Icons::CHEVRON_UP,
                           Icons::X, Icons::ZOOM_IN, Icons::ZOOM_OUT, Icons::DOWNLOAD, Icons::PLAY, Icons::SQUARE,
                           Icons::TRASH, Icons::FILE_PLUS, Icons::FOLDER_OPEN, Icons::ROTATE_CCW, Icons::MAXIMIZE_2,
                           Icons::MAXIMIZE, Icons::MINIMIZE, Icons::SCAN, Icons::FILTER, Icons::LOCK, Icons::UNLOCK,
                           Icons::CHECK}) {
    auto svg = icon_svg(name);
    ASSERT_TRUE(svg.has_value()) << name;
    // Tinting replaces this attribute, so an icon without it would ignore the requested colour.
    EXPECT_TRUE(svg->contains("stroke=\"currentColor\"")) << name;
    EXPECT_FALSE(get_icon(name).isNull()) << name;
  }
  EXPECT_STREQ(Icons::HELP_CIRCLE, "circle-help");
  EXPECT_STREQ(Icons::GRID_3X3, "grid-3x3");
}

TEST_F(IconsTest, AMissingIconIsEmptyNotAnError) {
  EXPECT_FALSE(icon_svg("no-such-icon").has_value());
  EXPECT_TRUE(get_icon("no-such-icon").isNull());
  EXPECT_TRUE(get_icon("").isNull());
  // Path parts in a name must not lead out of the icon directory to other resources.
  EXPECT_FALSE(icon_svg("../../translations/en").has_value());
}

TEST_F(IconsTest, TintingReplacesOnlyTheStrokeColour) {
  const QByteArray svg = "<svg stroke=\"currentColor\" fill=\"none\"><path stroke=\"currentColor\"/></svg>";
  // The colour is written in its normal form, so #FF0000 becomes #ff0000, and the fill stays as it
  // was.
  EXPECT_EQ(tint_svg(svg, "#FF0000"), "<svg stroke=\"#ff0000\" fill=\"none\"><path stroke=\"#ff0000\"/></svg>");
  EXPECT_EQ(tint_svg(svg, "\" onload=\"x"), svg) << "an invalid colour changes nothing";
  // Eight digits are read as alpha first: 0x80 is 128, and 128 / 255 rounds to 0.502.
  EXPECT_TRUE(tint_svg(svg, "#80ff0000").contains("stroke-opacity=\"0.502\""));
}

TEST_F(IconsTest, IconsAreDrawnInTheirColourAtEveryScale) {
  set_icon_color("#ff0000");
  EXPECT_EQ(icon_color(), "#ff0000");
  // Large enough for whole opaque pixels along the 2-unit stroke.
  const QIcon red = get_icon(Icons::SQUARE, 48);
  const QImage one = red.pixmap(QSize(48, 48), 1.0).toImage();
  EXPECT_EQ(one.size(), QSize(48, 48));
  Ink ink1 = ink_of(one, Qt::red);
  EXPECT_GT(ink1.opaque, 10);
  EXPECT_EQ(ink1.off_colour, 0);

  // At 2x the picture is drawn with twice the pixels, not scaled up.
  const QPixmap two = red.pixmap(QSize(48, 48), 2.0);
  EXPECT_EQ(two.size(), QSize(96, 96));
  EXPECT_DOUBLE_EQ(two.devicePixelRatio(), 2.0);
  Ink ink2 = ink_of(two.toImage(), Qt::red);
  // Doubling both sides gives about four times the area; asking for more than three times leaves
  // room for edge pixels.
  EXPECT_GT(ink2.opaque, ink1.opaque * 3);
  EXPECT_EQ(ink2.off_colour, 0);

  const QIcon blue = get_icon(Icons::SQUARE, 48, "#0000ff");
  Ink blue_ink = ink_of(blue.pixmap(QSize(48, 48), 1.0).toImage(), Qt::blue);
  EXPECT_GT(blue_ink.opaque, 10);
  EXPECT_EQ(blue_ink.off_colour, 0);
  // Colour has to be part of what identifies a cached icon, or the blue request would get the red
  // one. The same name, size and colour return the same icon.
  EXPECT_NE(blue.cacheKey(), red.cacheKey());
  EXPECT_EQ(get_icon(Icons::SQUARE, 48).cacheKey(), red.cacheKey());

  // Drawn by a painter on a 2x surface, the icon gets that surface's pixels.
  QImage surface(QSize(96, 96), QImage::Format_ARGB32_Premultiplied);
  surface.setDevicePixelRatio(2.0);
  // A new QImage has undefined pixels, which would otherwise be counted as ink.
  surface.fill(Qt::transparent);
  {
    // With a ratio of 2 the 96 pixel surface measures 48 units, so this rectangle fills it. The
    // block ends the painter before the surface is read.
    QPainter p(&surface);
    red.paint(&p, QRect(0, 0, 48, 48));
  }
  EXPECT_GT(ink_of(surface, Qt::red).opaque, ink1.opaque * 3);

  // Disabled icons are fainter.
  Ink disabled = ink_of(red.pixmap(QSize(48, 48), 1.0, QIcon::Disabled).toImage(), Qt::red);
  // No pixel reaches the opaque limit of 250, yet the next check proves that something was drawn.
  EXPECT_EQ(disabled.opaque, 0);
  EXPECT_GT(disabled.max_alpha, 60);

  // An empty colour brings back the white default, so red does not carry over into other tests.
  set_icon_color("");
  EXPECT_EQ(icon_color(), "#ffffff");
}

}  // namespace
}  // namespace tundrel
