/*
 * Builds message boxes from a content struct, applies one set of width and text rules to them and
 * runs them modally. The question and notice helpers fill a struct, pass it to create_message_box,
 * execute the box, keep the result and then schedule its deletion. create_message_box sets the
 * texts before configure_message_box runs, because that function works on the labels that exist at
 * that moment. The remaining helpers make labels for other dialogs.
 */
#include "app_gui/ui/dialogs/message_boxes.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>

#include <algorithm>

namespace tundrel {

// Empty strings, NoIcon and NoButton mean "not set" and leave Qt's own default in place; only the
// main text is set without a test. The box is returned without being shown.
QMessageBox* create_message_box(QWidget* parent, const MessageBoxContent& content) {
  auto* box = new QMessageBox(parent);
  if (!content.title.isEmpty()) box->setWindowTitle(content.title);
  box->setText(content.text);
  if (!content.informative.isEmpty()) box->setInformativeText(content.informative);
  if (!content.detailed.isEmpty()) box->setDetailedText(content.detailed);
  if (content.icon != QMessageBox::NoIcon) box->setIcon(content.icon);
  if (content.buttons != QMessageBox::NoButton) box->setStandardButtons(content.buttons);
  // Qt looks the default button up among those already in the box, so the standard buttons have to
  // be set first.
  if (content.default_button != QMessageBox::NoButton) box->setDefaultButton(content.default_button);
  // Has to come after the texts: the label for the informative text exists only once that text is
  // set, and empty labels are skipped.
  configure_message_box(box, content.min_width, content.text_width);
  return box;
}

// Call it once per box, after its texts are set. Each call adds another spacer row, and a label
// that gets its text later misses the wrapping and width limits.
void configure_message_box(QMessageBox* box, int min_width, int text_width) {
  box->setMinimumWidth(min_width);
  // Texts of boxes carry data (names, paths, messages): never read them as markup.
  box->setTextFormat(Qt::PlainText);
  // Leaves 120 pixels of the box's width for what stands beside the text, but never asks for more
  // than the maximum. The defaults give min(560 - 120, 640) = 440, so labels range from 440 to 640
  // pixels.
  const int label_min = std::min(min_width - 120, text_width);
  for (QLabel* label : box->findChildren<QLabel*>()) {
    // Passes over the icon's label, which holds a pixmap, and labels without text; the minimum
    // width below would stretch them.
    if (label->text().isEmpty() || !label->pixmap().isNull()) continue;
    // The box's own format covers only its main text, not the informative one.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    label->setOpenExternalLinks(true);
    label->setMaximumWidth(text_width);
    label->setMinimumWidth(label_min);
  }
  // A spacer row keeps the box from shrinking below the minimum width.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    // Goes into a new row below the existing ones and spans all columns, so its width applies to
    // the whole grid and not to a single column.
    grid->addItem(new QSpacerItem(min_width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                  grid->columnCount());
  }
}

// Blocks until the box is answered. Any result other than accept_button counts as a refusal, so
// accept_button should be one of the buttons passed in.
bool ask_confirmation(QWidget* parent, const QString& title, const QString& text, const QString& informative,
                      const QString& detailed, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                      QMessageBox::StandardButton accept_button, QMessageBox::StandardButton default_button) {
  MessageBoxContent content;
  content.title = title;
  content.text = text;
  content.informative = informative;
  content.detailed = detailed;
  content.icon = icon;
  content.buttons = buttons;
  content.default_button = default_button;
  QMessageBox* box = create_message_box(parent, content);
  const int result = box->exec();
  // Without this, a box with a parent would stay alive until the parent goes, and one without a
  // parent would never be freed. The result is already held in a local by then.
  box->deleteLater();
  return result == accept_button;
}

// The buttons shown are fixed to Yes and No; yes_button only says which of them makes the result
// true.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, const QString& informative,
                const QString& detailed, QMessageBox::Icon icon, QMessageBox::StandardButton yes_button,
                QMessageBox::StandardButton default_button) {
  return ask_confirmation(parent, title, text, informative, detailed, icon, QMessageBox::Yes | QMessageBox::No,
                          yes_button, default_button);
}

namespace {
int show_ok_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                    const QString& informative, const QString& detailed) {
  MessageBoxContent content;
  content.title = title;
  content.text = text;
  content.informative = informative;
  content.detailed = detailed;
  content.icon = icon;
  content.buttons = QMessageBox::Ok;
  content.default_button = QMessageBox::Ok;
  QMessageBox* box = create_message_box(parent, content);
  const int result = box->exec();
  box->deleteLater();
  return result;
}
}  // namespace

int show_warning_message(QWidget* parent, const QString& title, const QString& text, const QString& informative,
                         const QString& detailed) {
  return show_ok_message(parent, QMessageBox::Warning, title, text, informative, detailed);
}

int show_info_message(QWidget* parent, const QString& title, const QString& text, const QString& informative,
                      const QString& detailed) {
  return show_ok_message(parent, QMessageBox::Information, title, text, informative, detailed);
}

// The returned type varies: a bare label when the tooltip is empty or only whitespace, otherwise a
// row holding label and badge. Callers should treat it as a plain widget.
QWidget* info_label(const QString& text, const QString& tooltip, QWidget* parent) {
  const QString tip = tooltip.trimmed();
  if (tip.isEmpty()) return new QLabel(text, parent);
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* label = new QLabel(text, row);
  label->setTextFormat(Qt::PlainText);
  auto* badge = new QLabel(QStringLiteral("i"), row);
  badge->setObjectName("settingsInlineInfoLabel");
  badge->setFixedSize(12, 12);
  badge->setAlignment(Qt::AlignCenter);
  // The radius of 6 is half the fixed size of 12, which makes the border a circle; change both
  // together.
  badge->setStyleSheet(QStringLiteral(
      "QLabel#settingsInlineInfoLabel { border: 1px solid rgba(127,127,127,150); border-radius: 6px; "
      "font-size: 8px; font-weight: 600; color: rgba(127,127,127,220); background: transparent; }"));
  // Escape first, then insert the line breaks; the other way round the break tags would be escaped
  // too and show up as text. The enclosing block makes Qt read the tooltip as rich text, which is
  // what lets long tips wrap.
  QString html = tip.toHtmlEscaped();
  html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  badge->setToolTip(QStringLiteral("<div style=\"white-space: normal; max-width: 420px;\">%1</div>").arg(html));
  // Takes the unescaped tip, since accessible names are read as plain text.
  badge->setAccessibleName(tip);
  layout->addWidget(label);
  layout->addWidget(badge, 0, Qt::AlignTop);
  // Takes up the spare width, so the badge stays right behind the label.
  layout->addStretch(1);
  return row;
}

void configure_dialog(QDialog* dialog, int min_width) { dialog->setMinimumWidth(min_width); }

// With rich_text set, the text is interpreted as markup, so data put into it must be escaped by
// the caller. Only a maximum width is set; the label may become narrower, unlike those in the
// message boxes.
QLabel* create_wrapping_label(const QString& text, bool rich_text, int text_width, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(rich_text ? Qt::RichText : Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  label->setOpenExternalLinks(true);
  label->setMaximumWidth(text_width);
  return label;
}

}  // namespace tundrel
