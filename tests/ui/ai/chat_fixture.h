// A chat view and its editor on a clock the test moves, with fixed header
// times, and helpers that read the document as a reader sees it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app_gui/i18n.h"
#include "app_gui/ui/ai/chat_document_editor.h"
#include "app_gui/ui/ai/chat_view.h"

namespace tundrel::test {

inline void ensure_application(const char* name) {
  if (QApplication::instance()) return;
  static int argc = 1;
  static std::string program = name;
  static char* argv[] = {program.data(), nullptr};
  new QApplication(argc, argv);
}

// The text of a document range, paragraphs joined by "\n".
inline std::string range_text(QTextDocument* doc, int start, int end) {
  QTextCursor c(doc);
  c.setPosition(start);
  c.setPosition(end, QTextCursor::KeepAnchor);
  QString text = c.selectedText();
  text.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n'));
  return text.toStdString();
}

// The non-empty paragraphs of a range, so layouts that differ only in empty
// paragraphs around tables compare equal.
inline std::vector<std::string> range_paragraphs(QTextDocument* doc, int start, int end) {
  std::vector<std::string> out;
  for (QTextBlock b = doc->findBlock(start); b.isValid() && b.position() <= end; b = b.next()) {
    const int from = std::max(start, b.position());
    const int to = std::min(end, b.position() + b.length() - 1);
    if (to <= from) continue;
    std::string text = range_text(doc, from, to);
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

class ChatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensure_application("chat_test"); }
  void SetUp() override {
    ASSERT_TRUE(set_language("en"));
    view = std::make_unique<ChatView>();
    view->resize(420, 360);
    editor = std::make_unique<ChatDocumentEditor>(view.get(), nullptr, [this] { return ms; });
    editor->set_time_text([] { return std::string("09:30:00"); });
  }
  void TearDown() override {
    editor.reset();
    view.reset();
  }
  QTextDocument* doc() const { return view->document(); }
  std::string text() const { return doc()->toPlainText().toStdString(); }
  std::string stream_text() const {
    const ChatRange r = editor->stream_range();
    return range_text(doc(), r.start, r.end);
  }
  bool has(std::string_view part) const { return text().find(part) != std::string::npos; }

  std::int64_t ms = 10'000;
  std::unique_ptr<ChatView> view;
  std::unique_ptr<ChatDocumentEditor> editor;
};

}  // namespace tundrel::test
