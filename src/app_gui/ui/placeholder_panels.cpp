/*
 * Builds a framed pane with a bold title above a centred, wrapped message, both looked up by text
 * key. The AI pane is the same layout with its own object name and keys.
 */
#include "app_gui/ui/placeholder_panels.h"

#include <QLabel>
#include <QVBoxLayout>


namespace tundrel {

PlaceholderPanel::PlaceholderPanel(const char* object_name, const char* title_key, const char* text_key,
                                   QWidget* parent)
    : QFrame(parent) {
  setObjectName(object_name);
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  auto* title = new QLabel(ui_t(title_key), this);
  title->setObjectName("panelTitle");
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  auto* text = new QLabel(ui_t(text_key), this);
  text->setProperty("role", "mutedInline");
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  // The stretch gives the spare height to the message and keeps the title at the top.
  layout->addWidget(text, 1);
}

AIPanel::AIPanel(QWidget* parent)
    : PlaceholderPanel("aiPanel", tr_key("ai.title"), tr_key("ai.placeholder"), parent) {}

}  // namespace tundrel
