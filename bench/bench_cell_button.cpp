// The overview grid's cells under the application style sheet: creating and
// showing a whole grid of them (200 boxes of 9 x 9, the largest box count the
// dialogs offer), painting one box card in each text mode (a repaint: the
// wrapped lines are kept by each cell), and laying one label out afresh.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGridLayout>
#include <QFontMetrics>
#include <QPixmap>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app_gui/theme_colors.h"
#include "app_gui/ui/overview/cell_button.h"
#include "app_gui/ui/theme.h"

namespace {

using tundrel::CellButton;

constexpr int kSide = 9;
constexpr int kCellsPerBox = kSide * kSide;

// Every other cell occupied, colours from the cycle, as a loaded grid has them.
void dress(CellButton* cell, int i, bool wrapped) {
  const bool occupied = i % 2 == 0;
  QFont font = cell->font();
  font.setPixelSize(occupied ? 13 : 12);
  cell->setFont(font);
  if (occupied) {
    const std::string color = tundrel::COLOR_CYCLE[i % tundrel::COLOR_CYCLE.size()];
    cell->set_look(&tundrel::occupied_cell_look(color, false, tundrel::ThemeMode::Dark));
    cell->set_record_id(i);
    cell->set_accent_color(QColor(QString::fromStdString(color)));
    cell->setText(wrapped ? QStringLiteral("HeLa Kyoto passage %1").arg(i) : QString::number(i + 1));
    cell->set_text_mode_wrapped(wrapped);
  } else {
    cell->set_look(&tundrel::empty_cell_look(false, tundrel::ThemeMode::Dark));
    cell->setText(QString::number(i + 1));
  }
}

std::unique_ptr<QWidget> build_grid(int boxes, int cell_size, bool wrapped) {
  auto root = std::make_unique<QWidget>();
  auto* outer = new QGridLayout(root.get());
  for (int b = 0; b < boxes; ++b) {
    auto* card = new QWidget(root.get());
    auto* grid = new QGridLayout(card);
    grid->setSpacing(1);
    for (int i = 0; i < kCellsPerBox; ++i) {
      auto* cell = new CellButton(b + 1, i + 1, card);
      cell->setFixedSize(cell_size, cell_size);
      cell->setMouseTracking(true);
      dress(cell, i, wrapped);
      grid->addWidget(cell, i / kSide, i % kSide);
    }
    outer->addWidget(card, b / 10, b % 10);
  }
  return root;
}

void BM_CreateAndShowGrid(benchmark::State& state) {
  const int boxes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<QWidget> grid = build_grid(boxes, 41, false);
    grid->show();
    QApplication::processEvents();
    state.PauseTiming();
    grid.reset();
    QApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["cells"] = boxes * kCellsPerBox;
}

void BM_PaintCard(benchmark::State& state) {
  const bool wrapped = state.range(0) != 0;
  std::unique_ptr<QWidget> card = build_grid(1, 60, wrapped);
  card->show();
  QApplication::processEvents();
  for (auto _ : state) {
    QPixmap pixmap = card->grab();
    benchmark::DoNotOptimize(pixmap);
  }
  state.SetLabel(wrapped ? "wrapped" : "default");
}

// One label laid out from scratch, as on a zoom step or a changed label.
void BM_WrapLines(benchmark::State& state) {
  QFont font = QApplication::font();
  font.setPixelSize(13);
  const QFontMetrics metrics(font);
  const QString text = state.range(0) == 0 ? QStringLiteral("HeLa Kyoto passage 12")
                                           : QStringLiteral("HEK293T clone B7 knockout, thawed twice, second passage after "
                                                            "selection with puromycin");
  const QRect rect(0, 0, 44, 44);
  for (auto _ : state) benchmark::DoNotOptimize(tundrel::wrap_cell_lines(text, metrics, rect));
  state.SetLabel(state.range(0) == 0 ? "short" : "long");
}

BENCHMARK(BM_CreateAndShowGrid)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PaintCard)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WrapLines)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  tundrel::apply_dark_theme();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
