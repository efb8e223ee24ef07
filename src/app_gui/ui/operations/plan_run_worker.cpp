/*
 * Carries one plan execution from the caller's thread to a new thread and its outcome back.
 * start_plan_run wires three objects: the thread's start triggers the worker's run(), whose single
 * signal is queued to the receiver and also quits the thread directly. When the thread has ended,
 * its finished signal releases the receiver's handlers and schedules all three objects for
 * deletion. The use case and the bridge are held by reference, so both must outlive the run; path
 * and items are copies.
 */
#include "app_gui/ui/operations/plan_run_worker.h"

#include <exception>

#include "app_gui/operations/plan_execution.h"

namespace tundrel {

Value plan_execution_to_value(const PlanExecution& execution) {
  return vmap({{"report", execution.report},
               {"results", execution.results},
               {"rollback", execution.rollback},
               {"audit_seq_after", execution.audit_seq_after},
               {"dataset_version", execution.dataset_version}});
}

PlanRunWorker::PlanRunWorker(const PlanRunUseCase& plan_run, const GuiToolBridge& bridge,
                             std::filesystem::path yaml_path, Value items)
    : plan_run_(plan_run), bridge_(bridge), yaml_path_(std::move(yaml_path)), items_(std::move(items)) {
  // The finished signal crosses threads, and a queued connection can copy its argument only if the
  // type is registered.
  qRegisterMetaType<tundrel::Value>("tundrel::Value");
}

void PlanRunWorker::run() {
  Value execution;
  QString error;
  bool ok = false;
  // No exception may leave run(): nothing above it on this thread would catch it. Whatever is
  // thrown becomes the failed signal's text.
  try {
    execution = plan_execution_to_value(execute_plan_run(plan_run_, bridge_, yaml_path_, items_));
    ok = true;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  } catch (...) {
    error = QStringLiteral("Plan execution failed");
  }
  if (ok)
    emit finished(execution);
  else
    emit failed(error);
}

PlanRunReceiver::PlanRunReceiver(std::function<void()> clear_running, Finished on_finished, Failed on_failed,
                                 QObject* parent)
    : QObject(parent),
      clear_running_(std::move(clear_running)),
      on_finished_(std::move(on_finished)),
      on_failed_(std::move(on_failed)) {}

void PlanRunReceiver::release() {
  clear_running_ = nullptr;
  on_finished_ = nullptr;
  on_failed_ = nullptr;
}

bool PlanRunReceiver::claim() {
  if (handled_) return false;
  // Set before the callback, so a second report arriving while it runs is already refused.
  handled_ = true;
  if (clear_running_) clear_running_();
  return true;
}

void PlanRunReceiver::take_finished(const tundrel::Value& execution) {
  if (!claim()) return;
  if (on_finished_) on_finished_(execution);
}

void PlanRunReceiver::take_failed(const QString& message) {
  if (!claim()) return;
  if (on_failed_) on_failed_(message);
}

QThread* start_plan_run(QObject* context, const PlanRunUseCase& plan_run, const GuiToolBridge& bridge,
                        const std::filesystem::path& yaml_path, const Value& items, std::function<void()> clear_running,
                        PlanRunReceiver::Finished on_finished, PlanRunReceiver::Failed on_failed) {
  auto* thread = new QThread();
  thread->setObjectName(QStringLiteral("plan-execution"));
  // Created without a parent, because Qt refuses to move an object that has one to another thread.
  auto* worker = new PlanRunWorker(plan_run, bridge, yaml_path, items);
  worker->moveToThread(thread);
  auto* receiver = new PlanRunReceiver(std::move(clear_running), std::move(on_finished), std::move(on_failed), context);
  QObject::connect(thread, &QThread::started, worker, &PlanRunWorker::run);
  QObject::connect(worker, &PlanRunWorker::finished, receiver, &PlanRunReceiver::take_finished, Qt::QueuedConnection);
  QObject::connect(worker, &PlanRunWorker::failed, receiver, &PlanRunReceiver::take_failed, Qt::QueuedConnection);
  // Quit from the worker's own thread: the GUI thread may be waiting for it.
  QObject::connect(worker, &PlanRunWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
  QObject::connect(worker, &PlanRunWorker::failed, thread, &QThread::quit, Qt::DirectConnection);
  QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  // This is queued to the receiver after the worker's report, so the handlers have run before
  // release() empties them.
  QObject::connect(thread, &QThread::finished, receiver, [receiver, thread] {
    receiver->release();
    receiver->deleteLater();
    thread->deleteLater();
  });
  thread->start();
  return thread;
}

}  // namespace tundrel
