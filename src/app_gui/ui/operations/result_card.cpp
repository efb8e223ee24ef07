/*
 * Builds a card of three stacked parts: a title with a hide button, a text browser for the summary
 * and a row of action buttons. The card connects none of its buttons; its owner reaches them
 * through the accessors. The state lives both in a member and in a dynamic property, which is what
 * a style sheet can select on.
 */
#include "app_gui/ui/operations/result_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "app_gui/ui/icon_names.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {

ResultCard::ResultCard(QWidget* parent) : QFrame(parent) {
  setObjectName("resultCard");
  setProperty("state", "default");
  // Must match the property above: set_state compares with this member, so a first call with
  // "default" changes nothing.
  state_ = "default";
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(9, 6, 9, 8);
  layout->setSpacing(4);

  auto* header = new QHBoxLayout();
  title_ = new QLabel(ui_t("operations.lastResult"), this);
  title_->setObjectName("operationsResultTitle");
  header->addWidget(title_);
  header->addStretch(1);
  hide_button_ = new QPushButton(ui_t("operations.hideResult"), this);
  hide_button_->setProperty("variant", "ghost");
  hide_button_->setAccessibleName(hide_button_->text());
  header->addWidget(hide_button_);
  layout->addLayout(header);

  summary_ = new QTextBrowser(this);
  summary_->setObjectName("operationsResultSummary");
  // A clicked link then leaves the summary in place and just emits anchorClicked.
  summary_->setOpenLinks(false);
  summary_->setOpenExternalLinks(false);
  summary_->setMaximumHeight(180);
  summary_->setAccessibleName(ui_t("operations.lastResult"));
  summary_->setPlainText(ui_t("operations.noOperations"));
  layout->addWidget(summary_);

  actions_ = new QWidget(this);
  actions_->setObjectName("operationsResultActions");
  auto* actions = new QHBoxLayout(actions_);
  actions->setContentsMargins(0, 2, 0, 0);
  actions->setSpacing(8);
  actions->addStretch(1);
  details_button_ = new QPushButton(ui_t("operations.viewValidationDetails"), actions_);
  undo_button_ = new QPushButton(get_icon(Icons::ROTATE_CCW, 16), ui_t("operations.undoLast"), actions_);
  print_button_ = new QPushButton(get_icon(Icons::DOWNLOAD, 16), ui_t("operations.printLastResult"), actions_);
  for (QPushButton* b : {details_button_, undo_button_, print_button_}) {
    b->setAccessibleName(b->text());
    // Hidden one by one as well as with their row, so an action appears only when both the row and
    // its button are made visible.
    b->setVisible(false);
    actions->addWidget(b);
  }
  layout->addWidget(actions_);
  actions_->setVisible(false);
}

void ResultCard::set_state(const QString& state) {
  if (state == state_) return;
  state_ = state;
  setProperty("state", state);
  // Qt does not apply property selectors again when a dynamic property changes; unpolishing and
  // polishing makes it do so.
  style()->unpolish(this);
  style()->polish(this);
  update();
}

void ResultCard::set_summary_html(const QString& html) { summary_->setHtml(html); }

}  // namespace tundrel
