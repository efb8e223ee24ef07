/*
 * Checks how an agent turn on a thread of its own trades events, answers, stops and its result
 * with the GUI thread. Each test gives WorkerRun a function that plays the agent: it calls the
 * hooks and may block on a BlockingAnswerSlot, while the test's thread pumps events and collects
 * the worker's signals in `got`. Answers and stops travel the other way, by direct calls on the
 * worker. finish() has to follow start(); it joins the thread, so variables the run function wrote
 * can be read afterwards without a lock.
 */
#include "app_gui/ui/agent_run_worker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <atomic>
#include <vector>

#include "lib/plan/plan_store.h"
#include "ui/modal_answer.h"

namespace tundrel {
namespace {

// The tool runner's answer slot as the agent waits on it: the run blocks
// until the GUI thread answers or cancels.
class BlockingAnswerSlot : public AgentAnswerSlot {
 public:
  // `ready_` is set under the lock, so an answer that arrives before the run reaches wait() isn't
  // lost: the predicate there finds it already true.
  void set_answer(const Value& answer) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
    ready_ = true;
    cv_.notify_all();
  }
  // `cancelled_` is not reset, so once a slot was cancelled its later waits give nullopt too.
  void cancel_answer() override {
    std::lock_guard lock(mutex_);
    ++cancels_;
    ready_ = true;
    cancelled_ = true;
    cv_.notify_all();
  }
  // The answer, or nullopt when cancelled. Waits at most 20 seconds.
  std::optional<Value> wait() {
    std::unique_lock lock(mutex_);
    // The predicate keeps a spurious wakeup from passing as an answer.
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return ready_; });
    // Uses up the signal, so the next wait() blocks for a new answer instead of returning with the
    // previous one.
    ready_ = false;
    if (cancelled_ || answers_.empty()) return std::nullopt;
    return answers_.back();
  }
  int cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  // Hands out a copy made under the lock, which the caller can compare at leisure.
  std::vector<Value> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool cancelled_ = false;
  int cancels_ = 0;
  std::vector<Value> answers_;
};

class CountingClient : public AgentStoppable {
 public:
  explicit CountingClient(bool throws = false) : throws_(throws) {}
  void request_stop() override {
    // Counted before the throw, so a stop that fails still shows up as one.
    ++stops;
    if (throws_) throw std::runtime_error("the reply is already closed");
  }
  std::atomic<int> stops{0};

 private:
  bool throws_;
};

// What reached the GUI thread, and on which thread.
struct Received {
  std::vector<Value> progress, questions;
  // Empty until the finished signal has been delivered, which is what finish() waits for.
  std::optional<Value> result;
  // Starts true and is only ever cleared, so one delivery on a wrong thread is remembered to the
  // end.
  bool all_on_gui_thread = true;
};

// The worker on a QThread of its own, as the AI panel runs it, with its
// signals received by an object of the GUI thread.
class WorkerRun {
 public:
  WorkerRun(RunAgentQueryFn fn, AgentQueryRequest request = {}) {
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread.
    worker = new AgentRunWorker(std::move(fn), std::move(request));
    worker->moveToThread(&thread);
    // The worker now lives in the new thread, so run() executes there once the thread has started.
    QObject::connect(&thread, &QThread::started, worker, &AgentRunWorker::run);
    // With `receiver` as context, signals emitted on the worker's thread are queued to the GUI
    // thread. The lambdas therefore run one at a time inside processEvents(), and `got` needs no
    // mutex.
    QObject::connect(worker, &AgentRunWorker::progress, &receiver, [this](const Value& e) {
      note_thread();
      got.progress.push_back(e);
    });
    QObject::connect(worker, &AgentRunWorker::question_asked, &receiver, [this](const Value& e) {
      note_thread();
      got.questions.push_back(e);
    });
    QObject::connect(worker, &AgentRunWorker::finished, &receiver, [this](const Value& r) {
      note_thread();
      got.result = r;
      // The thread's event loop would go on after run() returns; this ends it, so that
      // thread.wait() can come back.
      thread.quit();
    });
    // Ties the worker's life to its thread: it is deleted there as the thread finishes, and
    // nothing else deletes it.
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
  }
  // Matters when an ASSERT leaves a test early, since destroying a QThread that still runs aborts
  // the program. A run still blocked in a slot delays this until its own wait ends. After finish()
  // both calls have nothing left to do.
  ~WorkerRun() {
    thread.quit();
    thread.wait();
  }
  void start() { thread.start(); }
  // Runs the GUI thread's event loop until `done` holds (at most 20 s).
  bool pump_until(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 20000) {
      // Returns as soon as no event is pending, so the short sleep keeps the loop from spinning at
      // full load.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(1);
    }
    // Asked once more, so a condition met by the last pass counts even if the time has just run
    // out.
    return done();
  }
  bool finish() {
    const bool ok = pump_until([this] { return got.result.has_value(); });
    thread.wait();
    // Delivers whatever was queued up to the end of the thread, so tests that expect no further
    // event would notice a late one.
    QCoreApplication::processEvents();
    return ok;
  }

  QThread thread;
  // Built on the test's thread and never moved, so its thread is the GUI thread that note_thread()
  // compares with.
  QObject receiver;
  AgentRunWorker* worker;
  Received got;

 private:
  void note_thread() {
    if (QThread::currentThread() != receiver.thread()) got.all_on_gui_thread = false;
  }
};

class AgentRunWorkerTest : public ::testing::Test {
 protected:
  // Queued signals are delivered through the application's event processing, so an application has
  // to exist before the first test.
  static void SetUpTestSuite() { test::ensure_application("agent_run_worker_test"); }
};

TEST_F(AgentRunWorkerTest, TheRunGetsTheRequestAndItsResultFinishes) {
  PlanStore store;
  AgentQueryRequest request;
  request.yaml_path = "/data/inventories/cells/inventory.yaml";
  request.query = "How many K562 vials are left?";
  request.model = "deepseek-chat";
  request.max_steps = 12;
  request.history = vlist({vmap({{"role", "user"}, {"content", "hi"}})});
  request.summary_state = vmap({{"checkpoint_id", "c1"}});
  request.thinking_enabled = false;
  request.custom_prompt = "Answer briefly.";
  request.plan_store = &store;
  request.provider = "zhipu";

  // Optional, so that a run function that was never called differs from one that got an empty
  // request.
  std::optional<AgentQueryRequest> seen;
  bool had_stop_flag = false;
  std::thread::id run_thread;
  WorkerRun run([&](const AgentQueryRequest& r, const AgentRunHooks& hooks) {
    seen = r;
    // True only if the stop flag exists and is still unset and all three callbacks can be called.
    had_stop_flag = hooks.stop && !hooks.stop->is_set() && hooks.on_event && hooks.on_tool_runner &&
                    hooks.on_llm_client;
    run_thread = std::this_thread::get_id();
    return vmap({{"ok", true}, {"result", vmap({{"final", "Three."}})}, {"mode", "zhipu"}});
  }, request);
  run.start();
  ASSERT_TRUE(run.finish());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->yaml_path, request.yaml_path);
  EXPECT_EQ(seen->query, request.query);
  EXPECT_EQ(seen->model, request.model);
  EXPECT_EQ(seen->max_steps, Value(12));
  EXPECT_EQ(seen->history, request.history);
  EXPECT_EQ(seen->summary_state, request.summary_state);
  EXPECT_FALSE(seen->thinking_enabled);
  EXPECT_EQ(seen->custom_prompt, "Answer briefly.");
  EXPECT_EQ(seen->plan_store, &store);
  EXPECT_EQ(seen->provider, std::optional<std::string>("zhipu"));
  EXPECT_TRUE(had_stop_flag);
  EXPECT_NE(run_thread, std::this_thread::get_id()) << "the turn runs off the GUI thread";
  EXPECT_EQ(*run.got.result, vmap({{"ok", true}, {"result", vmap({{"final", "Three."}})}, {"mode", "zhipu"}}));
  EXPECT_TRUE(run.got.all_on_gui_thread);
}

// Whatever the run function does, the panel gets a mapping with ok false. A list, a null or a text
// becomes "Unexpected response" without an error code; an exception becomes agent_runtime_failed
// with its own text; an empty function gets the same code with a fixed message.
TEST_F(AgentRunWorkerTest, ResultsThatAreNoMappingAndFailuresBecomeMappings) {
  struct Case {
    const char* name;
    RunAgentQueryFn fn;
    Value expected;
  } cases[] = {
      {"a list", [](auto&, auto&) { return vlist({1}); }, vmap({{"ok", false}, {"message", "Unexpected response"}})},
      {"nothing", [](auto&, auto&) { return Value(); }, vmap({{"ok", false}, {"message", "Unexpected response"}})},
      {"a text", [](auto&, auto&) { return Value("done"); },
       vmap({{"ok", false}, {"message", "Unexpected response"}})},
      {"an exception",
       [](auto&, auto&) -> Value { throw std::runtime_error("provider table is broken"); },
       vmap({{"ok", false}, {"error_code", "agent_runtime_failed"}, {"message", "provider table is broken"},
             {"result", Value()}})},
      {"no run at all", nullptr,
       vmap({{"ok", false}, {"error_code", "agent_runtime_failed"}, {"message", "agent session is unavailable"},
             {"result", Value()}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRun run(c.fn);
    run.start();
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.got.result->debug_string(), c.expected.debug_string());
  }
}

// Questions go where the panel answers them, everything else reports
// progress; what is no mapping is dropped.
TEST_F(AgentRunWorkerTest, EventsAreRoutedByTheirType) {
  // Entries 1, 4 and 6 are questions, and 2 and 5 are dropped: a list is no mapping, even with a
  // question inside. Entries 7 and 8, with no type or a number for one, still count as progress.
  const std::vector<Value> events = {
      vmap({{"type", "step"}, {"step", 1}}),
      vmap({{"type", "question"}, {"question", "Which box?"}}),
      Value("not an event"),
      vmap({{"type", "tool_end"}, {"name", "search"}}),
      vmap({{"type", "max_steps_ask"}, {"max_steps", 12}}),
      vlist({vmap({{"type", "question"}})}),
      vmap({{"type", "manage_boxes_confirm"}, {"request", vmap({{"operation", "add"}})}}),
      vmap({{"no_type", true}}),
      vmap({{"type", 7}}),
      vmap({{"type", "final"}, {"text", "done"}}),
  };
  WorkerRun run([&](const AgentQueryRequest&, const AgentRunHooks& hooks) {
    for (const Value& e : events) hooks.on_event(e);
    return vmap({{"ok", true}});
  });
  run.start();
  ASSERT_TRUE(run.finish());
  // Comparing whole vectors checks the order of delivery as well as the routing.
  EXPECT_EQ(run.got.questions, (std::vector<Value>{events[1], events[4], events[6]}));
  EXPECT_EQ(run.got.progress, (std::vector<Value>{events[0], events[3], events[7], events[8], events[9]}));
  EXPECT_TRUE(run.got.all_on_gui_thread);
}

// The run asks, the GUI thread answers through the worker while the run blocks.
TEST_F(AgentRunWorkerTest, AnswersAndCancelsReachTheRunnersSlot) {
  auto slot = std::make_shared<BlockingAnswerSlot>();
  std::vector<std::optional<Value>> replies;
  WorkerRun run([&](const AgentQueryRequest&, const AgentRunHooks& hooks) {
    // The slot is handed over before the question is sent, since the GUI thread may answer as soon
    // as it sees the question.
    hooks.on_tool_runner(slot);
    hooks.on_event(vmap({{"type", "question"}, {"question", "Box?"}}));
    replies.push_back(slot->wait());
    hooks.on_event(vmap({{"type", "max_steps_ask"}}));
    replies.push_back(slot->wait());
    return vmap({{"ok", true}});
  });
  // Before the run hands its runner over there is nothing to answer.
  run.worker->set_answer(Value("too early"));
  run.worker->cancel_answer();
  run.start();
  // Once the question has arrived, the slot is known to be registered, so the answer can't come
  // too early.
  ASSERT_TRUE(run.pump_until([&] { return run.got.questions.size() == 1; }));
  run.worker->set_answer(Value("Box 3"));
  ASSERT_TRUE(run.pump_until([&] { return run.got.questions.size() == 2; }));
  run.worker->cancel_answer();
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(replies, (std::vector<std::optional<Value>>{Value("Box 3"), std::nullopt}));
  // Exactly one answer and, below, one cancel: the two early calls were neither delivered nor kept
  // for later.
  EXPECT_EQ(slot->answers(), std::vector<Value>{Value("Box 3")});
  EXPECT_EQ(slot->cancels(), 1);
  EXPECT_FALSE(run.worker->stop_requested());
}

TEST_F(AgentRunWorkerTest, AStopEndsTheWaitStopsTheReplyAndDropsLaterEvents) {
  // The second pass has a client that throws from request_stop(); the slot must be cancelled all
  // the same, or the run would stay blocked.
  for (bool client_throws : {false, true}) {
    SCOPED_TRACE(client_throws ? "the client fails to stop" : "the client stops");
    auto slot = std::make_shared<BlockingAnswerSlot>();
    auto client = std::make_shared<CountingClient>(client_throws);
    // Starts with a value, so the nullopt expected below can only come from wait().
    std::optional<Value> reply = Value("unset");
    bool saw_stop = false;
    WorkerRun run([&](const AgentQueryRequest&, const AgentRunHooks& hooks) {
      hooks.on_llm_client(client);
      hooks.on_tool_runner(slot);
      hooks.on_event(vmap({{"type", "manage_boxes_confirm"}, {"request", Value::make_map()}}));
      reply = slot->wait();
      saw_stop = hooks.stop->is_set();
      // A stopped run still says its last words; they must not reach the panel.
      hooks.on_event(vmap({{"type", "final"}, {"text", "stopped"}}));
      hooks.on_event(vmap({{"type", "question"}, {"question", "again?"}}));
      hooks.on_event(vmap({{"type", "stream_end"}}));
      return vmap({{"ok", false}, {"error_code", "user_cancelled"}});
    });
    run.start();
    ASSERT_TRUE(run.pump_until([&] { return run.got.questions.size() == 1; }));
    // Called while the run is blocked in wait(), so it has to take effect from this thread without
    // the run's help.
    run.worker->request_stop();
    EXPECT_TRUE(run.worker->stop_requested());
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(client->stops.load(), 1);
    EXPECT_EQ(slot->cancels(), 1);
    EXPECT_EQ(reply, std::nullopt) << "the wait ended cancelled";
    EXPECT_TRUE(saw_stop);
    // Still the one question from before the stop: "again?" was dropped, as were the final and
    // stream_end events.
    EXPECT_EQ(run.got.questions.size(), 1u);
    EXPECT_TRUE(run.got.progress.empty());
    EXPECT_EQ(run.got.result->get("error_code"), Value("user_cancelled")) << "the result still arrives";
  }
}

// A stop before the run has handed anything over only sets the flag, which
// the run sees as soon as it looks.
TEST_F(AgentRunWorkerTest, AStopBeforeTheRunStartsIsSeenByIt) {
  bool stopped_at_start = false;
  int events_sent = 0;
  WorkerRun run([&](const AgentQueryRequest&, const AgentRunHooks& hooks) {
    stopped_at_start = hooks.stop->is_set();
    hooks.on_event(vmap({{"type", "step"}}));
    // Reached only if on_event() returned normally, so a count of 1 with no progress means the
    // event was dropped quietly and the run went on.
    ++events_sent;
    return vmap({{"ok", false}});
  });
  run.worker->request_stop();
  run.start();
  ASSERT_TRUE(run.finish());
  EXPECT_TRUE(stopped_at_start);
  EXPECT_EQ(events_sent, 1);
  EXPECT_TRUE(run.got.progress.empty());
}

}  // namespace
}  // namespace tundrel
