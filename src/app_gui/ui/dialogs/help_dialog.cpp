/*
 * Builds the help window: a feedback form with contact details above an about section with the
 * update check. Submitting and checking follow the same path: disable the button, copy what the
 * request needs, pass it to run_detached, then restore the button and report in the callback,
 * ending with a signal. The copy buttons and the feedback form share one status label. Choosing an
 * update closes the dialog first and starts the update from the application's event loop. The
 * statistics checkbox exists only once set_statistics_consent has been called, and it relies on
 * the layout and button that the about section leaves behind.
 */
#include "app_gui/ui/dialogs/help_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_gui/i18n.h"
#include "app_gui/ui/detached_call.h"
#include "app_gui/ui/dialogs/message_boxes.h"
#include "app_gui/ui/icon_names.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/ui_text.h"
#include "app_gui/update/feedback.h"
#include "app_gui/update/release_check.h"

namespace tundrel {

namespace fs = std::filesystem;

namespace {

// How long a copy button shows its check mark before copy_button's timer puts the copy icon and
// tooltip back.
constexpr int COPIED_FEEDBACK_MS = 1200;

// A small editor inside a scroll area: the wheel scrolls the page unless the
// editor has the focus.
class WheelWhenFocused : public QObject {
 public:
  using QObject::QObject;
  // Returning true keeps the event from the editor, while ignore() leaves it unaccepted so that Qt
  // offers it to the parent widgets and the page scrolls. Both halves are needed: accepting it
  // would swallow the wheel, and returning false would let the editor scroll.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Wheel) {
      auto* w = qobject_cast<QWidget*>(watched);
      if (w && !w->hasFocus()) {
        event->ignore();
        return true;
      }
    }
    return false;
  }
};

// The QR picture opens a larger copy on a left click.
class ClickFilter : public QObject {
 public:
  // The parent owns the filter, so it lives as long as the picture it is installed on.
  ClickFilter(QObject* parent, std::function<void()> on_click) : QObject(parent), on_click_(std::move(on_click)) {}
  // Acts on the release and consumes it; other buttons and events pass through untouched.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      on_click_();
      return true;
    }
    return false;
  }

 private:
  std::function<void()> on_click_;
};

// Plain text keeps messages with variable parts, such as the error codes shown in the status
// label, from being read as markup.
QLabel* hint_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setProperty("role", "hint");
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Trimming removes the joining spaces left at the ends by empty parts; if all three are empty, the
// two spaces between them shrink to an empty string.
QString system_summary() {
  Value p = feedback_platform();
  return qstr(p.get("system").text() + " " + p.get("release").text() + " " + p.get("machine").text()).trimmed();
}

}  // namespace

// The close button rejects the dialog, and accept() is called only when an update is chosen, so
// the result code tells the two apart. The close row sits outside the scroll area and stays
// visible however long the content gets.
HelpDialog::HelpDialog(QWidget* parent, std::string app_version, UpdateEndpoints endpoints, fs::path program_root,
                       StartUpdate start_update, std::string platform_name)
    : QDialog(parent),
      app_version_(std::move(app_version)),
      endpoints_(std::move(endpoints)),
      program_root_(std::move(program_root)),
      start_update_(std::move(start_update)),
      platform_name_(std::move(platform_name)) {
  setObjectName("helpDialog");
  setWindowTitle(ui_t("help.title"));
  setMinimumSize(620, 560);
  auto* layout = new QVBoxLayout(this);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("helpScrollArea");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget(scroll);
  auto* content_layout = new QVBoxLayout(content);
  content_layout->setSpacing(16);
  content_layout->addWidget(build_feedback_group());
  content_layout->addWidget(build_about_group());
  content_layout->addStretch(1);
  scroll->setWidget(content);
  layout->addWidget(scroll, 1);

  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* close = new QPushButton(ui_t("common.close"), this);
  close->setObjectName("helpCloseButton");
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  row->addWidget(close);
  layout->addLayout(row);
}

// The click handler keeps tooltip_key and copied_key as bare pointers and reads them long after
// this call, so both must be string literals or live as long as the button. The value is copied,
// so later changes to the endpoints do not reach the button. status_ is looked up at click time
// and must be set by then.
QToolButton* HelpDialog::copy_button(const char* object_name, const char* tooltip_key, const QString& value,
                                     const char* copied_key) {
  auto* button = new QToolButton(this);
  button->setObjectName(object_name);
  button->setIcon(get_icon(Icons::COPY, 14));
  button->setIconSize(QSize(14, 14));
  button->setFixedSize(22, 22);
  button->setToolTip(ui_t(tooltip_key));
  button->setAccessibleName(ui_t(tooltip_key));
  connect(button, &QToolButton::clicked, this, [this, button, tooltip_key, value, copied_key] {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(value);
    button->setIcon(get_icon(Icons::CHECK, 14));
    button->setToolTip(ui_t("settings.feedbackCopiedTooltip"));
    status_->setText(ui_t(copied_key));
    QPointer<QToolButton> guard(button);
    // The button is the timer's context, so a dialog closed within the delay drops the pending
    // call. Only the icon and tooltip go back; the status text stays.
    QTimer::singleShot(COPIED_FEEDBACK_MS, button, [guard, tooltip_key] {
      if (!guard) return;
      guard->setIcon(get_icon(Icons::COPY, 14));
      guard->setToolTip(ui_t(tooltip_key));
    });
  });
  return button;
}

QWidget* HelpDialog::build_feedback_group() {
  auto* group = new QGroupBox(ui_t("settings.feedbackSupport"), this);
  group->setObjectName("helpFeedbackGroup");
  auto* layout = new QVBoxLayout(group);
  layout->setSpacing(8);
  layout->addWidget(hint_label(ui_t("settings.feedbackSupportHint"), group));

  auto* contacts = new QHBoxLayout();
  contacts->setSpacing(14);
  auto* lines = new QVBoxLayout();
  lines->setSpacing(4);
  // Puts the text and its copy button side by side, with the stretch keeping the button next to
  // the text. The text can also be selected with the mouse.
  auto contact_line = [&](const QString& text, QToolButton* button) {
    auto* line = new QHBoxLayout();
    auto* label = new QLabel(text, group);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(label);
    line->addWidget(button);
    line->addStretch(1);
    lines->addLayout(line);
  };
  // The status label is made first: the copy buttons write to it.
  status_ = hint_label(QString(), group);
  status_->setObjectName("feedbackStatusLabel");
  const QString email = qstr(endpoints_.support_email);
  const QString group_number = qstr(endpoints_.support_group);
  email_copy_ = copy_button("feedbackEmailCopyButton", "settings.feedbackCopyEmailTooltip", email,
                            "settings.feedbackEmailCopied");
  // Made even when the number is empty, so that group_copy_ is always a valid pointer. In that
  // case it joins no layout and has to be hidden, or it would appear at the dialog's top left
  // corner.
  group_copy_ = copy_button("feedbackQqCopyButton", "settings.feedbackCopyQQTooltip", group_number,
                            "settings.feedbackQQCopied");
  contact_line(ui_t("settings.feedbackEmail") + ": " + email, email_copy_);
  const QString group_line = ui_t("settings.feedbackQQGroup") + ": " + group_number;
  // A contact that is not configured is not offered.
  if (!group_number.isEmpty())
    contact_line(group_line, group_copy_);
  else
    group_copy_->hide();
  contacts->addLayout(lines, 1);

  const fs::path qr_file = program_root_ / "app_gui" / "assets" / "qq-group-qrcode.png";
  std::error_code ec;
  QPixmap qr;
  // A missing or unreadable picture only leaves the picture out. The error_code overload keeps a
  // failed file lookup from throwing.
  if (fs::is_regular_file(qr_file, ec) && qr.load(qstr(qr_file.string())) && !qr.isNull()) {
    auto* picture = new QLabel(group);
    picture->setObjectName("settingsFeedbackQr");
    // The aspect ratio is kept within the 92 pixel square: a 600x300 picture is shown as 92x46.
    picture->setPixmap(qr.scaled(92, 92, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    picture->setToolTip(ui_t("settings.feedbackQrTooltip"));
    picture->setCursor(Qt::PointingHandCursor);
    // The handler captures the full-size pixmap, so the popup scales down from the source rather
    // than enlarging the small copy. exec() blocks until the popup closes, which is why it can
    // live on the stack.
    picture->installEventFilter(new ClickFilter(picture, [this, qr, group_line] {
      QDialog popup(this);
      popup.setObjectName("feedbackQrPopup");
      popup.setWindowTitle(ui_t("settings.feedbackQrTitle"));
      auto* v = new QVBoxLayout(&popup);
      auto* big = new QLabel(&popup);
      big->setPixmap(qr.scaled(360, 360, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      big->setAlignment(Qt::AlignCenter);
      auto* text = new QLabel(group_line, &popup);
      text->setTextFormat(Qt::PlainText);
      text->setAlignment(Qt::AlignCenter);
      v->addWidget(big);
      v->addWidget(text);
      popup.exec();
    }));
    contacts->addWidget(picture, 0, Qt::AlignTop);
  }
  layout->addLayout(contacts);

  editor_ = new QPlainTextEdit(group);
  editor_->setObjectName("feedbackEditor");
  editor_->setPlaceholderText(ui_t("settings.feedbackPlaceholder"));
  editor_->setFixedHeight(76);
  // StrongFocus takes focus by Tab or click but not by the wheel. With wheel focus, merely
  // scrolling over the editor would focus it and defeat the filter below.
  editor_->setFocusPolicy(Qt::StrongFocus);
  auto* wheel = new WheelWhenFocused(editor_);
  editor_->installEventFilter(wheel);
  // The viewport is the widget under the mouse and receives the wheel events first, so the filter
  // has to sit there as well as on the editor.
  editor_->viewport()->installEventFilter(wheel);
  layout->addWidget(editor_);

  // What a submission carries, said before anything is sent.
  auto* disclosure = hint_label(
      ui_t("settings.feedbackSendsWhat", vmap({{"version", app_version_}, {"system", stdstr(system_summary())}})),
      group);
  disclosure->setObjectName("feedbackDisclosureLabel");
  layout->addWidget(disclosure);

  auto* submit_row = new QHBoxLayout();
  // status_ was created before the copy buttons but gets its place only here, taking the free
  // width beside the submit button.
  submit_row->addWidget(status_, 1);
  submit_ = new QPushButton(ui_t("settings.feedbackSubmit"), group);
  submit_->setObjectName("feedbackSubmitButton");
  connect(submit_, &QPushButton::clicked, this, &HelpDialog::submit_feedback);
  submit_row->addWidget(submit_);
  layout->addLayout(submit_row);
  return group;
}

QWidget* HelpDialog::build_about_group() {
  auto* group = new QGroupBox(ui_t("settings.about"), this);
  group->setObjectName("helpAboutGroup");
  auto* layout = new QVBoxLayout(group);

  // Each inserted text is escaped because the label renders rich text: a stray "<" or "&" would
  // garble the line, and a quote in the address would end the href early.
  const QString release = qstr(endpoints_.release_url).toHtmlEscaped();
  QString html = ui_t("app.title").toHtmlEscaped() + "&nbsp;&nbsp;v" + qstr(app_version_).toHtmlEscaped() + "<br>" +
                 ui_t("settings.aboutDesc").toHtmlEscaped() + "<br><br>" +
                 ui_t("settings.downloadPageLabel").toHtmlEscaped() + ": <a href=\"" + release + "\">Tundrel</a>";
  auto* about = new QLabel(html, group);
  about->setObjectName("settingsAboutLabel");
  about->setTextFormat(Qt::RichText);
  about->setWordWrap(true);
  about->setOpenExternalLinks(true);
  layout->addWidget(about);

  check_ = new QPushButton(ui_t("settings.checkUpdate"), group);
  check_->setObjectName("helpCheckUpdateButton");
  check_->setMinimumWidth(140);
  connect(check_, &QPushButton::clicked, this, &HelpDialog::check_for_update);
  layout->addWidget(check_, 0, Qt::AlignLeft);
  // Kept so that set_statistics_consent can later insert its checkbox below the update button.
  about_layout_ = layout;

  const fs::path donate_file = program_root_ / "app_gui" / "assets" / "donate.png";
  std::error_code ec;
  QPixmap donate;
  if (fs::is_regular_file(donate_file, ec) && donate.load(qstr(donate_file.string())) && !donate.isNull()) {
    auto* column = new QVBoxLayout();
    auto* hint = new QLabel(ui_t("settings.supportHint"), group);
    hint->setObjectName("settingsSupportLabel");
    hint->setAlignment(Qt::AlignCenter);
    auto* picture = new QLabel(group);
    picture->setObjectName("settingsSupportPicture");
    QPixmap scaled = donate.scaledToWidth(380, Qt::SmoothTransformation);
    picture->setPixmap(scaled);
    // The fixed size matches the scaled pixmap, so the layout can neither stretch nor crop the
    // picture.
    picture->setFixedSize(scaled.size());
    column->addWidget(hint, 0, Qt::AlignHCenter);
    column->addWidget(picture, 0, Qt::AlignHCenter);
    layout->addLayout(column);
  }
  return group;
}

// Blank input is refused before anything is disabled or sent. The trimming serves that test only;
// the message goes out with its spaces and line breaks as typed.
void HelpDialog::submit_feedback() {
  const QString text = editor_->toPlainText();
  if (text.trimmed().isEmpty()) {
    status_->setText(ui_t("settings.feedbackEmpty"));
    return;
  }
  // Stays disabled until the callback runs, so a second click cannot send the same message twice.
  submit_->setEnabled(false);
  submit_->setText(ui_t("settings.feedbackSending"));
  status_->clear();
  // Local copies let the request lambda run without touching the dialog or its widgets.
  const std::string message = stdstr(text);
  const std::string url = endpoints_.feedback_url;
  const std::string version = app_version_;
  const bool loopback = endpoints_.allow_loopback_http;
  // The help dialog has no language choice of its own: sent empty.
  run_detached<FeedbackResult>(
      this, [message, url, version, loopback] { return post_feedback(message, url, FEEDBACK_TIMEOUT, version, "", loopback); },
      [this](const FeedbackResult& result) {
        submit_->setEnabled(true);
        submit_->setText(ui_t("settings.feedbackSubmit"));
        // The editor is cleared only on success, so a failed attempt leaves the text ready for
        // another try.
        if (result.ok) {
          editor_->clear();
          status_->setText(ui_t("settings.feedbackSuccess"));
        } else if (!result.error_code.empty()) {
          status_->setText(ui_t("settings.feedbackFailedWithError", vmap({{"error", result.error_code}})));
        } else {
          status_->setText(ui_t("settings.feedbackFailed"));
        }
        emit feedback_finished(result.ok, qstr(result.error_code));
      });
}

// The result has three outcomes, each reported through update_check_finished: an empty version
// means "failed", a version that is not newer than app_version_ means "latest", and the rest means
// "newer".
void HelpDialog::check_for_update() {
  check_->setEnabled(false);
  check_->setText(ui_t("settings.checking"));
  const std::string url = endpoints_.manifest_url;
  const bool loopback = endpoints_.allow_loopback_http;
  const std::string platform = platform_name_;
  run_detached<ManualCheckResult>(
      this,
      [url, loopback, platform] {
        // An empty platform name becomes nullopt rather than an empty view. The view points into
        // the lambda's own copy of the string, which lives through the call.
        return manual_release_check(url, loopback,
                                    platform.empty() ? std::nullopt : std::optional<std::string_view>(platform));
      },
      [this](const ManualCheckResult& result) {
        check_->setEnabled(true);
        check_->setText(ui_t("settings.checkUpdate"));
        if (result.version.empty()) {
          show_warning_message(this, ui_t("settings.checkUpdate"),
                               ui_t("settings.checkUpdateFailed", vmap({{"error", result.error}})));
          emit update_check_finished(QStringLiteral("failed"));
          return;
        }
        if (!is_version_newer(result.version, app_version_)) {
          show_info_message(this, ui_t("settings.checkUpdate"), ui_t("settings.alreadyLatest"));
          emit update_check_finished(QStringLiteral("latest"));
          return;
        }
        MessageBoxContent content;
        content.title = ui_t("settings.checkUpdate");
        content.text = ui_t("main.newReleaseHeadline", vmap({{"version", result.version}}));
        content.informative = ui_t("main.newReleaseBackupWarning");
        content.detailed = result.release_notes.empty() ? ui_t("main.releaseNotesDefault") : qstr(result.release_notes);
        content.icon = QMessageBox::Information;
        QMessageBox* box = create_message_box(this, content);
        box->setObjectName("manualUpdateBox");
        QPushButton* update = box->addButton(
            ui_t(result.platform.auto_update ? "main.newReleaseUpdate" : "main.newReleaseDownload"),
            QMessageBox::AcceptRole);
        box->addButton(ui_t("main.newReleaseLater"), QMessageBox::RejectRole);
        box->setDefaultButton(update);
        box->exec();
        // The clicked button is read before the box is released; Later and closing the box both
        // leave the dialog open.
        const bool chosen = box->clickedButton() == update;
        box->deleteLater();
        emit update_check_finished(QStringLiteral("newer"));
        if (!chosen) return;
        accept();
        // After this dialog's own loop has ended.
        if (StartUpdate start = start_update_)
          QTimer::singleShot(0, QCoreApplication::instance(), [start, result] {
            start(result.version, result.release_notes, result.platform, "manual_update_start");
          });
      });
}

// Can be called repeatedly: the checkbox is made on the first call and reused afterwards, with its
// state and handler replaced.
void HelpDialog::set_statistics_consent(bool shared, std::function<void(bool)> on_change) {
  if (!statistics_) {
    statistics_ = new QCheckBox(ui_t("settings.shareUpdateStatistics"), this);
    statistics_->setObjectName("helpShareStatisticsCheck");
    statistics_->setAccessibleName(ui_t("settings.shareUpdateStatistics"));
    statistics_->setToolTip(ui_t("settings.shareUpdateStatisticsHint"));
    // The about label is at index 0 and check_ at 1, so the checkbox goes in at 2 and pushes the
    // support picture, if there is one, down to 3.
    if (about_layout_) about_layout_->insertWidget(about_layout_->indexOf(check_) + 1, statistics_);
  }
  statistics_->setChecked(shared);
  // Drops the handler of an earlier call, or one toggle would run several callbacks. The new one
  // is connected after setChecked(), so setting the starting state does not report to it as a
  // user's choice.
  statistics_->disconnect(this);
  connect(statistics_, &QCheckBox::toggled, this, [on_change = std::move(on_change)](bool checked) {
    if (on_change) on_change(checked);
  });
}

}  // namespace tundrel
