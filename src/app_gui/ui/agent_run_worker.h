// One agent turn on a thread of its own. The AI panel moves the worker to a
// QThread and starts run() there; the run's events come back as signals,
// which reach receivers on the GUI thread queued. While the run blocks on a
// question, the GUI thread answers, cancels or stops through the plain
// methods below: they are thread-safe and never go through the worker's own
// (busy) event loop.
#pragma once

#include <QObject>

#include <memory>
#include <mutex>

#include "agent/agent_run_interfaces.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/value.h"

namespace tundrel {

class AgentRunWorker : public QObject {
  Q_OBJECT
 public:
  AgentRunWorker(RunAgentQueryFn run_query, AgentQueryRequest request, QObject* parent = nullptr);
  ~AgentRunWorker() override;

  const AgentQueryRequest& request() const { return request_; }
  bool stop_requested() const { return stop_.is_set(); }

  // Any thread.
  void set_answer(const Value& answer);
  void cancel_answer();
  void request_stop();

 public slots:
  // Runs the turn on the calling thread and emits finished.
  void run();

 signals:
  void progress(const tundrel::Value& event);
  void question_asked(const tundrel::Value& event);
  void finished(const tundrel::Value& result);

 private:
  void on_event(const Value& event);
  std::shared_ptr<AgentAnswerSlot> answer_slot() const;

  RunAgentQueryFn run_query_;
  AgentQueryRequest request_;
  AgentStopFlag stop_;
  mutable std::mutex mutex_;  // guards the two handed-over references
  std::shared_ptr<AgentAnswerSlot> tool_runner_;
  std::shared_ptr<AgentStoppable> llm_client_;
};

}  // namespace tundrel
