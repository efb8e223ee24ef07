// The plan execution off the GUI thread: a worker object on a QThread of its
// own runs the plan and reports once, finished or failed; a receiver on the
// GUI thread takes the first report only, through queued connections.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <filesystem>
#include <functional>

#include "app_gui/ui/ui_text.h"
#include "lib/base/value.h"

namespace tundrel {

class GuiToolBridge;
class PlanRunUseCase;
struct PlanExecution;

// An execution as one Value: {report, results, rollback, audit_seq_after, dataset_version}.
Value plan_execution_to_value(const PlanExecution& execution);

class PlanRunWorker : public QObject {
  Q_OBJECT
 public:
  PlanRunWorker(const PlanRunUseCase& plan_run, const GuiToolBridge& bridge, std::filesystem::path yaml_path,
                Value items);

 public slots:
  void run();

 signals:
  void finished(const tundrel::Value& execution);
  void failed(const QString& message);

 private:
  const PlanRunUseCase& plan_run_;
  const GuiToolBridge& bridge_;
  std::filesystem::path yaml_path_;
  Value items_;
};

class PlanRunReceiver : public QObject {
  Q_OBJECT
 public:
  using Finished = std::function<void(const Value&)>;
  using Failed = std::function<void(const QString&)>;
  // `clear_running` runs before either handler.
  PlanRunReceiver(std::function<void()> clear_running, Finished on_finished, Failed on_failed,
                  QObject* parent = nullptr);

  // Drops the handlers (once the thread has finished).
  void release();

 public slots:
  void take_finished(const tundrel::Value& execution);
  void take_failed(const QString& message);

 private:
  bool claim();
  bool handled_ = false;
  std::function<void()> clear_running_;
  Finished on_finished_;
  Failed on_failed_;
};

// Starts one run on a new thread; the thread, worker and receiver delete
// themselves once it has ended. The receiver lives on `context`'s thread.
QThread* start_plan_run(QObject* context, const PlanRunUseCase& plan_run, const GuiToolBridge& bridge,
                        const std::filesystem::path& yaml_path, const Value& items, std::function<void()> clear_running,
                        PlanRunReceiver::Finished on_finished, PlanRunReceiver::Failed on_failed);

}  // namespace tundrel
