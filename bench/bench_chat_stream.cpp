// Streaming a long answer into the AI chat in 20-character chunks, each one
// late enough to be rendered (the slowest case: a model that sends a chunk
// every 60 ms), the event loop run after each as the window would. The total
// must grow with the length of the answer, not with its square; the longest
// single chunk is how long the window's thread was blocked at most. With
// TUNDREL_BENCH_NO_PAINT set the event loop is not run, which leaves the
// editor's own share (painting is most of the rest).
#include <benchmark/benchmark.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <string>

#include "app_gui/i18n.h"
#include "app_gui/ui/ai/chat_document_editor.h"
#include "app_gui/ui/ai/chat_view.h"
#include "app_gui/ui/theme.h"

namespace {

// Markdown as models write it: paragraphs, lists, a table now and then, code.
std::string answer_of(std::size_t length) {
  std::string out;
  for (int i = 1; out.size() < length; ++i) {
    out += "Paragraph " + std::to_string(i) + ": the HeLa tubes of box " + std::to_string(i % 5 + 1) +
           " were checked and **" + std::to_string(i * 3) + "** positions are free.\n\n";
    if (i % 4 == 0) out += "- takeout of record " + std::to_string(i) + "\n- move of record " + std::to_string(i + 1) + "\n\n";
    if (i % 9 == 0) out += "| box | free |\n|---|---|\n| " + std::to_string(i) + " | 12 |\n\n";
    if (i % 13 == 0) out += "```\nlist_audit_timeline action=backup\n```\n\n";
  }
  out.resize(length);
  return out;
}

void BM_StreamAnswer(benchmark::State& state) {
  const std::string answer = answer_of(static_cast<std::size_t>(state.range(0)));
  double slowest_ms = 0;
  double end_ms = 0;
  int renders = 0;
  for (auto _ : state) {
    std::int64_t ms = 0;
    tundrel::ChatView view;
    view.resize(420, 700);
    view.show();
    tundrel::ChatDocumentEditor editor(&view, nullptr, [&ms] { return ms; });
    editor.write_markdown_block("You", "summarise box usage");
    for (std::size_t i = 0; i < answer.size(); i += 20) {
      ms += 60;
      const auto t0 = std::chrono::steady_clock::now();
      editor.add_answer_chunk(std::string_view(answer).substr(i, 20));
      if (!qEnvironmentVariableIsSet("TUNDREL_BENCH_NO_PAINT")) QApplication::processEvents();
      const double spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      slowest_ms = std::max(slowest_ms, spent);
    }
    const auto t0 = std::chrono::steady_clock::now();
    editor.end_stream();
    QApplication::processEvents();
    end_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    renders = editor.render_count();
  }
  state.counters["renders"] = renders;
  state.counters["slowest_chunk_ms"] = slowest_ms;
  state.counters["end_ms"] = end_ms;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StreamAnswer)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3)->Complexity();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  tundrel::set_language("en");
  tundrel::apply_dark_theme();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
