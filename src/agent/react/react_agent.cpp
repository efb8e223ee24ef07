/*
 * Runs an agent loop: each step asks the model, runs the tools it calls and feeds their results
 * back, until it answers without calls, fails, is stopped or uses up its budget. ReactAgent holds
 * the settings and builds a fresh ReactRun for each run, so a run's state ends with it. ReactRun
 * grows one conversation and derives each request from it; a checkpoint forces that request to be
 * rebuilt. Tools may run on several threads, but the conversation is changed only on the loop
 * thread. The end_ methods emit the closing events and build the returned mapping.
 */
#include "agent/react/react_agent.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "agent/context/sized_conversation.h"
#include "agent/context/summary_state.h"
#include "agent/react/answer_slot.h"
#include "agent/react/conversation_rules.h"
#include "agent/react/system_prompts.h"
#include "lib/base/helpers.h"
#include "lib/dispatch/registry.h"
#include "lib/io/json_io.h"
#include "lib/platform/local_time.h"
#include "lib/store/file_store.h"
#include "lib/tool_api/audit_meta.h"

namespace tundrel {

namespace {

constexpr const char* kStoppedFinal = "Run stopped by user.";
constexpr const char* kFailedFinal = "Agent failed: LLM stream error.";
constexpr const char* kMaxStepsFinal = "Max steps reached without final answer.";
constexpr const char* kNoAnswerFinal = "I could not generate a complete answer. Please retry.";
constexpr const char* kCheckpointMessage =
    "Context checkpoint created. Agent memory will continue from condensed summary.";
// Sent as a user message at most once in a run, when a reply held neither text nor a usable call.
constexpr const char* kAskFinalAnswer = "Please provide a concise final answer to the user now.";

// Prefix of the user messages the run itself adds, for example "2031-04-09 07:05:03": 19
// characters for a four-digit year, which fits the 32 bytes.
std::string local_clock_text() {
  const platform::LocalTime t = platform::to_local_time(platform::now());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

// The output text of a result (JSON for a mapping or list). A result JSON
// cannot hold (NaN) must not end the run: it becomes a failure the model reads.
std::string output_text(Value& result) {
  if (!result.is_map() && !result.is_list()) return str_or_empty(result);
  try {
    return dump_json(result);
  } catch (const std::exception& e) {
    // Replaces the caller's result too, so the observation in tool_end and the text the model
    // reads describe the same failure.
    result = vmap({{"ok", false}, {"error_code", "invalid_tool_result"}, {"message", e.what()}});
    return dump_json(result);
  }
}

std::string trimmed(const std::string& text) { return std::string(trim_text(text)); }

bool is_write_tool(const std::string& name) {
  const auto& writes = WRITE_TOOLS();
  return std::find(writes.begin(), writes.end(), name) != writes.end();
}

// Tools whose call may wait for the user: never two of them at once.
bool may_wait_for_user(const std::string& name) { return name == "question" || name == "manage_boxes"; }

// The run's read snapshot: every call of the run shares one parsed copy of
// each document, until the dataset file changes under it (a write by anyone:
// this process, another session, another program). The fingerprint is taken
// before each call, so a load made after a change is never kept past the next check.
class RunSnapshot {
 public:
  RunSnapshot(FileStore* store, std::string id, std::filesystem::path path)
      : store_(store), id_(std::move(id)), path_(std::move(path)) {}

  FileStore* store() const noexcept { return store_; }
  const std::string& id() const noexcept { return id_; }

  void before_call() {
    if (!store_ || path_.empty()) return;
    std::optional<FileFingerprint> now;
    try {
      now = file_fingerprint(path_);
    } catch (const std::exception&) {
      now.reset();  // cannot tell: treat as changed
    }
    // Calls from the read pool arrive here at the same time; the lock makes comparing, clearing
    // and remembering one step.
    std::lock_guard lock(mutex_);
    // The snapshot is kept only when both fingerprints are known and equal. After a failed reading
    // last_ is empty, so the next check clears once more even if the file can be read again.
    if (!seen_ || !now || !last_ || *now != *last_) {
      // The first check only records a fingerprint, as this run has loaded nothing yet.
      if (seen_) store_->clear_read_snapshot(id_);
      last_ = now;
      seen_ = true;
    }
  }

  // Reached at stream_end and again from the destructor of ReactRun, which also covers a run that
  // is left by an exception.
  void discard() {
    if (store_) store_->clear_read_snapshot(id_);
  }

 private:
  // May be null; then before_call and discard do nothing and tools run without a snapshot.
  FileStore* store_;
  std::string id_;
  std::filesystem::path path_;
  std::mutex mutex_;
  bool seen_ = false;
  std::optional<FileFingerprint> last_;
};

// What one model call produced. The calls are already in their normalised form, and run looks at
// stopped before failed. When failed is set, error_code and error describe the failure, and
// details is a mapping or null.
struct Attempt {
  bool stopped = false;
  bool failed = false;
  std::string answer;
  std::string thought;
  std::vector<Value> calls;
  std::string error_code;
  std::string error;
  Value details;
};

// Cancelled covers both a cancelled slot and a stop of the run; the callers also use it when there
// is no slot at all.
enum class WaitOutcome { Answered, Cancelled, Timeout };

// One run of the loop, from run_start to stream_end.
class ReactRun {
 public:
  // A max_steps below 1 counts as 1, so at least one step is possible. The system text is built
  // here once and stays the same for the whole run, even if the runner's working directory changes
  // later.
  ReactRun(LLMClient& client, ReactToolRunner& runner, int max_steps, const std::string& custom_prompt,
           const ReactAgentOptions& options, AgentEventCallback callback, const StopSignal& stop)
      : client_(client),
        runner_(runner),
        options_(options),
        stop_(stop),
        trace_id_(new_trace_id()),
        events_(std::move(callback), trace_id_),
        initial_budget_(std::max(1, max_steps)),
        budget_(initial_budget_),
        snapshot_(runner.file_store(), trace_id_, runner.inventory_path()) {
    // Calling an empty std::function throws, so a missing pause or warning gets its default before
    // the run uses it or passes it on.
    if (!options_.pause) options_.pause = pause_unless_stopped;
    if (!options_.warning) options_.warning = warn_on_stderr;
    if (options_.max_parallel_tool_threads == 0) options_.max_parallel_tool_threads = 1;
    roots_ = agent_roots_of(runner.inventory_path());
    SystemMessageParts parts;
    parts.inventory_path = runner.inventory_path();
    parts.roots = roots_;
    parts.current_workdir = runner.current_workdir();
    parts.skill_catalog = options_.skill_catalog;
    parts.custom_prompt = custom_prompt;
    system_text_ = build_system_message(parts);
  }

  // Whatever way the run ended, its snapshot goes with it.
  ~ReactRun() { snapshot_.discard(); }

  Value run(const std::string& query, const Value& history, const Value& summary_state);

 private:
  std::string msg(const char* key, const char* text, const Value& values = Value()) const {
    return runner_.msg(key, text, values);
  }

  // The request of this step: the one kept from the last step, with the
  // messages added since then (rebuilt only after a checkpoint).
  const Value& request_messages();
  Attempt ask_model_once(const Value& messages);
  Attempt ask_model(const Value& messages);
  std::string plain_answer(const Value& messages);
  void run_tool_calls(const std::vector<Value>& calls);
  Value execute_call(const Value& call);
  Value run_with_snapshot(const std::string& name, const Value& arguments);
  Value wait_for_question(const Value& call, const Value& result);
  Value wait_for_box_confirmation(const Value& call, const Value& result);
  WaitOutcome wait_answer(AnswerSlot& slot, Value& answer);
  bool ask_to_continue();
  // Grows the step; false when the budget is spent and the user does not allow more.
  bool advance();
  void add_tool_message(const Value& call, const std::string& content);
  // tool_end and the tool message of a call that ran.
  void finish_call(const Value& call, Value result);

  Value base_result(bool ok, int steps, const std::string& final_text) const;
  Value end_stopped();
  Value end_failed(const Attempt& attempt);
  Value end_max_steps();
  Value end_complete(const std::string& final_text);
  void emit_stream_end(const char* status);

  // The client, the runner and the stop signal are held by reference and must outlive the run; the
  // options are a copy, which the constructor completes.
  LLMClient& client_;
  ReactToolRunner& runner_;
  ReactAgentOptions options_;
  const StopSignal& stop_;
  // Declared before events_ and snapshot_ because their initialisers read it, and members are
  // initialised in declaration order. The same holds for initial_budget_ and budget_.
  std::string trace_id_;
  AgentEventEmitter events_;
  // The amount that each consent of the user adds to budget_.
  int initial_budget_;
  int budget_;
  int step_ = 0;
  RunSnapshot snapshot_;
  AgentRoots roots_;
  std::string system_text_;
  std::set<std::string> tool_names_;
  Value tool_schemas_;
  SizedConversation conversation_;
  Value summary_state_;
  std::int64_t history_used_ = 0;
  // The newest non-empty answer text, including text that came along with tool calls. It serves as
  // the final text when later steps bring none.
  std::string last_answer_;
  bool final_request_made_ = false;
  std::optional<ContextCheckpointer> checkpointer_;
  Value request_;
  std::size_t request_covers_ = 0;  // messages of the conversation already in request_
  bool request_stale_ = true;
};

// Prepares tools, history and summary, then repeats steps. Each pass makes a checkpoint if one is
// due, asks the model, and either runs its calls and goes on or settles the final text. The loop
// is left only through an end_ method, so each normal return has sent stream_end.
Value ReactRun::run(const std::string& query, const Value& history, const Value& summary_state) {
  for (std::string& name : runner_.list_tools()) tool_names_.insert(std::move(name));
  tool_schemas_ = runner_.tool_schemas();
  if (!tool_schemas_.is_list()) tool_schemas_ = Value::make_list();
  const Value clean_history = normalize_history(history, options_.history_max_turns);
  history_used_ = static_cast<std::int64_t>(clean_history.size());
  summary_state_ = normalize_summary_state(summary_state, &client_);
  conversation_ = SizedConversation(clean_history);
  CheckpointOptions checkpoint_options;
  checkpoint_options.pause = options_.pause;
  checkpoint_options.warning = options_.warning;
  // Needs the tool schemas, which are known only after the lines above, and is therefore made here
  // and not in the constructor.
  checkpointer_.emplace(client_, system_text_, tool_schemas_, checkpoint_options);

  // Resolved against the earlier turns before the query joins the conversation, so "2" refers to
  // options the assistant offered before.
  const std::string resolved = resolve_numeric_choice(query, clean_history);
  conversation_.push_back(vmap({{"role", "user"}, {"content", local_clock_text() + "\n" + resolved}}));

  events_.emit("run_start", vmap({{"max_steps", budget_},
                                  {"tool_count", tool_schemas_.size()},
                                  {"fileops_roots", vmap({{"read_root", roots_.data_root.string()},
                                                          {"write_root", roots_.migrate_root.string()},
                                                          {"write_scope", "migrate/"}})}}));
  // Checked only after run_start, so a run that is stopped at once still has both its first and
  // its last event.
  if (stop_.requested()) return end_stopped();

  step_ = 1;
  for (;;) {
    if (stop_.requested()) return end_stopped();
    events_.emit("step_start", vmap({{"step", step_}}));

    Value record = checkpointer_->checkpoint(conversation_, summary_state_, stop_);
    // After a checkpoint the request kept from the last step no longer matches the conversation
    // and the summary, so it must be rebuilt.
    if (record.is_map()) request_stale_ = true;
    if (record.is_map())
      events_.emit("context_checkpoint",
                   vmap({{"step", step_},
                         {"data", vmap({{"checkpoint_id", record.get("checkpoint_id")},
                                        {"covered_message_count", record.get("covered_message_count")},
                                        {"tail_message_count", record.get("tail_message_count")},
                                        {"message", kCheckpointMessage}})}}));

    // Refers to request_ itself. It stays good for plain_answer further down because
    // request_messages is not called again within the step.
    const Value& messages = request_messages();
    Attempt attempt = ask_model(messages);
    if (attempt.stopped) return end_stopped();
    if (attempt.failed) return end_failed(attempt);

    std::string answer = attempt.answer;
    if (!answer.empty()) last_answer_ = answer;

    // Calls take precedence over text: a reply with both is not final, and its text is kept in the
    // assistant message and in last_answer_.
    if (!attempt.calls.empty()) {
      Value chat_calls = Value::make_list();
      for (const Value& call : attempt.calls) chat_calls.push_back(chat_form_tool_call(call));
      // The assistant message must enter the conversation before the tools run, since their
      // results have to follow the calls they answer.
      conversation_.push_back(vmap({{"role", "assistant"},
                                    {"content", answer},
                                    {"reasoning_content", attempt.thought},
                                    {"tool_calls", std::move(chat_calls)},
                                    {"timestamp", platform::unix_time_seconds()}}));
      run_tool_calls(attempt.calls);
      if (stop_.requested()) return end_stopped();
      // advance returns false for a refusal, a time-out and a stop alike, so the stop signal is
      // asked again to choose the right ending.
      if (!advance()) return stop_.requested() ? end_stopped() : end_max_steps();
      continue;
    }

    // With step_ < budget_ the advance below stays within the budget, so this extra request never
    // brings up the question about more steps.
    if (answer.empty() && !final_request_made_ && step_ < budget_) {
      conversation_.push_back(vmap({{"role", "user"}, {"content", local_clock_text() + "\n" + kAskFinalAnswer}}));
      final_request_made_ = true;
      if (!advance()) return stop_.requested() ? end_stopped() : end_max_steps();
      continue;
    }

    if (answer.empty()) {
      if (stop_.requested()) return end_stopped();
      // The last resort: the same messages once more, without streaming and without tools. Its
      // text is then sent as a chunk, because no answer piece has reached the receiver in this
      // step.
      answer = plain_answer(messages);
      if (!answer.empty()) {
        last_answer_ = answer;
        events_.emit("chunk", vmap({{"step", step_}, {"data", answer}, {"meta", vmap({{"channel", "answer"}})}}));
      }
    }

    std::string final_text = trimmed(!answer.empty() ? answer : last_answer_);
    if (final_text.empty()) final_text = kNoAnswerFinal;
    // Only text produced in this step is added. A final text taken from last_answer_ or from the
    // fixed sentence is not repeated in the conversation.
    if (!answer.empty())
      conversation_.push_back(
          vmap({{"role", "assistant"}, {"content", answer}, {"reasoning_content", attempt.thought}}));
    return end_complete(final_text);
  }
}

const Value& ReactRun::request_messages() {
  // A covered count above the conversation's size means the conversation became shorter, so the
  // kept request holds messages that are gone.
  if (request_stale_ || request_covers_ > conversation_.size()) {
    request_ = Value::make_list();
    request_.push_back(vmap({{"role", "system"}, {"content", system_text_}}));
    // The order is system text, then the messages that resume from the summary, then the
    // conversation itself.
    const Value resume = build_resume_messages(summary_state_);
    for (const Value& m : resume.as_list()) request_.push_back(m);
    request_covers_ = 0;
    request_stale_ = false;
  }
  // Adds only what is new: with 5 messages covered and 8 in the conversation, those at 5, 6 and 7
  // are appended.
  for (; request_covers_ < conversation_.size(); ++request_covers_)
    request_.push_back(conversation_.at(request_covers_));
  return request_;
}

// Collects one streamed reply into an Attempt while passing its text on as chunks. Error events,
// exceptions and a failed outcome all end as the same failed state, so the callers need to look in
// one place only.
Attempt ReactRun::ask_model_once(const Value& messages) {
  Attempt a;
  std::size_t call_index = 0;
  StreamOutcome outcome = StreamOutcome::Completed;
  try {
    outcome = client_.stream_chat(messages, tool_schemas_, 0.0, stop_, [&](StreamEvent&& e) {
      // Once the attempt is decided, later events must not add text or calls to it.
      if (a.stopped || a.failed) return;
      if (stop_.requested()) {
        a.stopped = true;
        return;
      }
      switch (e.type) {
        case StreamEventType::Thought:
        case StreamEventType::Answer: {
          const bool thought = e.type == StreamEventType::Thought;
          (thought ? a.thought : a.answer) += e.text;
          events_.emit("chunk", vmap({{"step", step_},
                                      {"data", std::move(e.text)},
                                      {"meta", vmap({{"channel", thought ? "thought" : "answer"}})}}));
          break;
        }
        case StreamEventType::ToolCall:
          // A call that cannot be normalised is left out but still advances call_index, so the
          // position in a generated id is the call's place in the reply.
          if (auto call = normalize_tool_call(e.tool_call, call_index)) a.calls.push_back(std::move(*call));
          ++call_index;
          break;
        case StreamEventType::Error:
          a.failed = true;
          a.error = e.error.empty() ? "LLM stream failed" : e.error;
          a.error_code = e.error_code.empty() ? "llm_stream_failed" : e.error_code;
          a.details = e.details.is_map() ? e.details : Value();
          break;
      }
    });
  } catch (const std::exception& ex) {
    // An error event seen before the exception is kept, since it may carry a more exact code and
    // details.
    if (!a.failed) {
      a.failed = true;
      a.error = ex.what();
      a.error_code = "llm_stream_failed";
    }
  }
  // A stop outranks a failure: breaking off the stream can itself look like an error, and that
  // must be neither reported nor retried.
  if (stop_.requested() || (outcome == StreamOutcome::Stopped && !a.failed)) {
    a.stopped = true;
    a.failed = false;
  }
  // The client reported failure without an error event, so a general code is filled in;
  // is_retryable_llm_error accepts this code.
  if (outcome == StreamOutcome::Failed && !a.failed && !a.stopped) {
    a.failed = true;
    a.error = "LLM stream failed";
    a.error_code = "llm_stream_failed";
  }
  // Trimmed only here. The chunks already sent keep their blanks, which a receiver needs to join
  // the pieces.
  a.answer = trimmed(a.answer);
  a.thought = trimmed(a.thought);
  return a;
}

// Makes at most two attempts. The text and calls of the first are discarded when it is repeated,
// but its chunks are already out; stream_retry tells the receiver that the text starts anew. The
// second attempt is returned whatever its outcome.
Attempt ReactRun::ask_model(const Value& messages) {
  Attempt first = ask_model_once(messages);
  if (!first.failed || !is_retryable_llm_error(first.error_code, first.details) || stop_.requested()) return first;
  events_.emit("stream_retry",
               vmap({{"step", step_}, {"data", vmap({{"error_code", first.error_code}, {"message", first.error}})}}));
  options_.pause(options_.retry_pause, stop_);
  // The stop may have come during the pause; a second request must not be started then.
  if (stop_.requested()) {
    Attempt stopped;
    stopped.stopped = true;
    return stopped;
  }
  return ask_model_once(messages);
}

// Returns an empty string on a stop or any exception, so that run falls back to an earlier answer
// or the fixed sentence instead of failing.
std::string ReactRun::plain_answer(const Value& messages) {
  try {
    ChatResult reply = client_.chat(messages, Value::make_list(), 0.0, stop_);
    if (reply.stopped) return {};
    std::string text = trimmed(string_or_empty(reply.response.get("content")));
    if (text.empty()) text = trimmed(string_or_empty(reply.response.get("final")));
    return text;
  } catch (...) {
    return {};
  }
}

// Runs the calls of one reply and adds a tool message for each, in the model's order. All
// tool_start events go out before the first call runs. Then a question among other calls is
// refused, a batch that writes or may wait runs one by one, and pure reads share a pool.
void ReactRun::run_tool_calls(const std::vector<Value>& calls) {
  for (const Value& call : calls) {
    const std::string name = str_or_empty(call.get("name"));
    const Value& args = call.get("arguments");
    std::string status;
    try {
      status = runner_.format_tool_status(name, args);
    } catch (...) {
      // A status text is only for display, so failing to format it must not keep the tool from
      // running.
      status = "Running " + name + "...";
    }
    events_.emit(
        "tool_start",
        vmap({{"step", step_},
              {"data", vmap({{"name", name}, {"input", vmap({{"tool_call_id", call.get("id")}, {"args", args}})}})},
              {"action", name},
              {"action_input", args},
              {"status_text", status},
              {"tool_call_id", call.get("id")}}));
  }

  bool has_question = false, sequential = false;
  for (const Value& call : calls) {
    const std::string name = str_or_empty(call.get("name"));
    if (name == "question") has_question = true;
    // One such call makes the whole batch sequential, so a read placed after a write runs after
    // it, as the model ordered them.
    if (is_write_tool(name) || may_wait_for_user(name)) sequential = true;
  }

  // Only the question is refused; the other calls run in order. Two questions in one reply are
  // both refused.
  if (has_question && calls.size() > 1) {
    for (const Value& call : calls) {
      if (str_or_empty(call.get("name")) == "question") {
        Value refused = vmap(
            {{"ok", false},
             {"error_code", "question_not_alone"},
             {"message", msg("runtime.questionNotAlone", "question tool must be called alone, not with other tools.")},
             {"_hint", msg("runtime.questionNotAloneHint",
                           "Call question separately, then use other tools after getting the answer.")}});
        // A refused question gets no tool_end, but it still needs its tool message: a call without
        // a result would make trim_to_consistent_boundary drop the group.
        add_tool_message(call, output_text(refused));
        continue;
      }
      finish_call(call, execute_call(call));
    }
    return;
  }

  if (sequential || calls.size() == 1) {
    for (const Value& call : calls) finish_call(call, execute_call(call));
    return;
  }

  // Read calls at the same time on a bounded pool; results in the model's order.
  std::vector<Value> results(calls.size());
  // Hands out each index once, so every worker writes its own element of results and needs no
  // lock.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= calls.size()) return;
      results[i] = execute_call(calls[i]);
    }
  };
  const std::size_t threads = std::min(calls.size(), options_.max_parallel_tool_threads);
  std::vector<std::thread> pool;
  // Starts at 1 because the loop thread works too: 5 calls with a limit of 3 give two pool threads
  // plus the loop thread.
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the loop thread does the rest
    }
  }
  work();
  // The workers use next, results and calls by reference, so all of them must end before this
  // function goes on.
  for (std::thread& t : pool) t.join();
  // Events and messages are made after the join, on the loop thread, so conversation_ needs no
  // lock and the order does not depend on which call ended first.
  for (std::size_t i = 0; i < calls.size(); ++i) finish_call(calls[i], std::move(results[i]));
}

void ReactRun::finish_call(const Value& call, Value result) {
  const std::string name = str_or_empty(call.get("name"));
  // Must come before the result is moved into the event, and may itself replace a result that
  // cannot be written as JSON.
  const std::string content = output_text(result);
  events_.emit(
      "tool_end",
      vmap(
          {{"step", step_},
           {"data", vmap({{"name", name}, {"output", vmap({{"tool_call_id", call.get("id")}, {"content", content}})}})},
           {"action", name},
           {"action_input", call.get("arguments")},
           {"tool_call_id", call.get("id")},
           {"observation", std::move(result)}}));
  add_tool_message(call, content);
}

void ReactRun::add_tool_message(const Value& call, const std::string& content) {
  conversation_.push_back(vmap({{"role", "tool"},
                                {"content", content},
                                {"tool_call_id", call.get("id")},
                                {"timestamp", platform::unix_time_seconds()}}));
}

// Runs a tool inside the run's shared read snapshot. Without a store, or for a write tool when the
// runner has no plan store, the tool runs outside it.
Value ReactRun::run_with_snapshot(const std::string& name, const Value& arguments) {
  FileStore* store = snapshot_.store();
  if (!store || (is_write_tool(name) && !runner_.has_plan_store())) return runner_.run(name, arguments, trace_id_);
  // The check comes before the scope opens, so the call does not start on documents known to be
  // out of date. The scope then lasts until the tool has returned.
  snapshot_.before_call();
  ReadSnapshotScope scope(*store, snapshot_.id());
  return runner_.run(name, arguments, trace_id_);
}

// Turns one call into its result. Exceptions of the tool become failure mappings: the model can
// read those, whereas an exception leaving a pool thread would end the whole program.
Value ReactRun::execute_call(const Value& call) {
  const std::string name = str_or_empty(call.get("name"));
  // When a stop arrives in the middle of a batch, the remaining calls are not run but still get a
  // result, so the group stays complete.
  if (stop_.requested())
    return vmap({{"ok", false}, {"error_code", "run_stopped"}, {"message", msg("runtime.runStopped", kStoppedFinal)}});
  if (!tool_names_.count(name))
    return vmap({{"ok", false},
                 {"error_code", "unknown_tool"},
                 {"message", msg("errors.unknownTool", "Unknown tool: {tool_name}", vmap({{"tool_name", name}}))},
                 {"_hint", msg("runtime.unknownToolHint", "Choose action from available tools.")}});
  Value result;
  try {
    result = run_with_snapshot(name, call.get("arguments"));
  } catch (const std::exception& e) {
    return vmap({{"ok", false}, {"error_code", "tool_execution_failed"}, {"message", e.what()}});
  } catch (...) {
    return vmap({{"ok", false}, {"error_code", "tool_execution_failed"}, {"message", "unknown error"}});
  }
  // The tool itself does not wait; it returns a request marked as waiting, and the user's reply
  // takes the place of that result.
  if (name == "question" && result.is_map() && is_true(result.get("waiting_for_user")))
    return wait_for_question(call, result);
  if (name == "manage_boxes" && result.is_map() && is_true(result.get("waiting_for_user_confirmation")))
    return wait_for_box_confirmation(call, result);
  return result;
}

// Waits in short slices so that a stop signal which does not touch the slot is still noticed. The
// steady clock keeps the time limit unaffected by changes of the system time.
WaitOutcome ReactRun::wait_answer(AnswerSlot& slot, Value& answer) {
  const auto deadline = std::chrono::steady_clock::now() + options_.user_reply_timeout;
  WaitOutcome outcome = WaitOutcome::Timeout;
  for (;;) {
    if (stop_.requested()) {
      outcome = WaitOutcome::Cancelled;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waits for the slice or the time left, whichever is shorter: a 200 ms slice with 50 ms left
    // waits 50 ms. Less than 1 ms left rounds down to 0 and is raised to 1, so the loop does not
    // spin.
    if (slot.wait_for(std::max(std::chrono::milliseconds(1), std::min(options_.answer_poll_slice, left)))) {
      if (slot.cancelled()) {
        outcome = WaitOutcome::Cancelled;
      } else {
        outcome = WaitOutcome::Answered;
        answer = slot.pending_answer();
      }
      break;
    }
  }
  slot.reset();  // an answer that comes later belongs to nothing
  return outcome;
}

// Shows the question, waits for the reply and turns it into a checked result. Options are trimmed
// and blank or non-string ones dropped, and the reply is compared with that cleaned list, the same
// one the event carries.
Value ReactRun::wait_for_question(const Value& call, const Value& result) {
  const std::string call_id = str_or_empty(call.get("id"));
  std::vector<std::string> options;
  Value option_list = Value::make_list();
  if (result.get("options").is_list())
    for (const Value& o : result.get("options").as_list()) {
      if (!o.is_string()) continue;
      std::string t = trimmed(std::string(o.as_string()));
      if (t.empty()) continue;
      option_list.push_back(t);
      options.push_back(std::move(t));
    }
  AnswerSlot* slot = runner_.answer_slot();
  // Armed before the event goes out: the callback runs synchronously and may answer at once, and
  // an unarmed slot would drop that answer.
  if (slot) slot->arm(call_id);
  events_.emit("question", vmap({{"question_id", result.get("question_id")},
                                 {"question", trimmed(str_or_empty(result.get("question")))},
                                 {"options", std::move(option_list)},
                                 {"tool_call_id", call_id}}));
  Value answer;
  const WaitOutcome outcome = slot ? wait_answer(*slot, answer) : WaitOutcome::Cancelled;
  if (outcome == WaitOutcome::Timeout)
    return vmap({{"ok", false},
                 {"error_code", "question_timeout"},
                 {"message", msg("runtime.questionTimeout", "No user answer within the time limit.")}});
  if (outcome == WaitOutcome::Cancelled)
    return vmap({{"ok", false},
                 {"error_code", "question_cancelled"},
                 {"message", msg("runtime.questionCancelled", "User cancelled the question.")}});

  std::string text, source = "option", other;
  if (answer.is_map()) {
    const std::string selected = trimmed(str_or_empty(answer.get("selected")));
    const std::string typed = trimmed(str_or_empty(answer.get("text")));
    // The last option stands for free text. With options "Yes", "No", "Other", the answer
    // {selected "Other", text "later"} gives the text "later", source "other_text" and index 2.
    if (!options.empty() && selected == options.back()) {
      text = typed;
      source = "other_text";
    } else {
      text = selected;
    }
  } else if (answer.is_string()) {
    text = trimmed(std::string(answer.as_string()));
  } else if (answer.is_list()) {
    // From a list the first string that is not blank counts; the rest is ignored.
    for (const Value& item : answer.as_list())
      if (item.is_string() && !trim_text(item.as_string()).empty()) {
        text = trimmed(std::string(item.as_string()));
        break;
      }
  } else {
    text = trimmed(str_or_empty(answer));
  }
  auto invalid = [&](const char* key, const char* fallback) {
    return vmap({{"ok", false}, {"error_code", "invalid_question_answer"}, {"message", msg(key, fallback)}});
  };
  if (text.empty()) return invalid("runtime.answerEmpty", "User answer is empty.");
  if (source == "other_text" && options.empty())
    return invalid("runtime.answerMissingFreeText", "Question is missing free-text option.");
  std::int64_t index = -1;
  std::string selected_option;
  if (source == "option") {
    // The match is exact after trimming, including upper and lower case; the index counts from 0.
    auto it = std::find(options.begin(), options.end(), text);
    if (it == options.end()) {
      Value out = invalid("runtime.answerNotInOptions", "User answer is not one of provided options.");
      out.set("details", vmap({{"answer", text}}));
      return out;
    }
    index = it - options.begin();
    selected_option = text;
  } else {
    // options cannot be empty here, because the source becomes "other_text" only after a match
    // with its last entry.
    selected_option = options.back();
    index = static_cast<std::int64_t>(options.size()) - 1;
    other = text;
  }
  return vmap({{"ok", true},
               {"answer", text},
               {"source", source},
               {"selected_option", selected_option},
               {"other_text", other},
               {"index", index},
               {"message", msg("runtime.userAnswered", "User answered: {answer}", vmap({{"answer", text}}))}});
}

// Asks for the user's consent to a box change. The answer is the result mapping of the finished
// operation, so it is passed to the model unchanged; anything but a mapping is reported as an
// invalid confirmation.
Value ReactRun::wait_for_box_confirmation(const Value& call, const Value& result) {
  const std::string call_id = str_or_empty(call.get("id"));
  AnswerSlot* slot = runner_.answer_slot();
  // As with a question, the slot is armed before the event so that an immediate answer is
  // accepted.
  if (slot) slot->arm(call_id);
  const Value& request = result.get("request");
  events_.emit("manage_boxes_confirm",
               vmap({{"tool_call_id", call_id}, {"request", request.is_map() ? request : Value::make_map()}}));
  Value answer;
  const WaitOutcome outcome = slot ? wait_answer(*slot, answer) : WaitOutcome::Cancelled;
  if (outcome == WaitOutcome::Timeout)
    return vmap({{"ok", false},
                 {"error_code", "user_timeout"},
                 {"message", msg("runtime.boxAdjustTimeout", "No user confirmation within the time limit.")}});
  if (outcome == WaitOutcome::Cancelled)
    return vmap({{"ok", false},
                 {"error_code", "user_cancelled"},
                 {"message", msg("runtime.boxAdjustCancelled", "User cancelled the box adjustment.")}});
  if (answer.is_map()) return answer;
  return vmap({{"ok", false},
               {"error_code", "invalid_confirmation_result"},
               {"message", msg("runtime.invalidConfirmationResult", "Invalid confirmation result payload.")}});
}

// Without a slot nobody can agree, so the answer is no. Otherwise the slot gets a fixed key, as no
// tool call belongs to this question, and a time-out, a cancel and a stop all count as no.
bool ReactRun::ask_to_continue() {
  AnswerSlot* slot = runner_.answer_slot();
  if (!slot) return false;
  slot->arm("max_steps_ask");
  events_.emit("max_steps_ask", vmap({{"steps", budget_}}));
  if (stop_.requested()) {
    slot->reset();
    return false;
  }
  // Stopping also cancels the slot; a stop flag set alone is seen at the next slice.
  const auto deadline = std::chrono::steady_clock::now() + options_.user_reply_timeout;
  bool set = false;
  while (!set && !stop_.requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    set = slot->wait_for(std::max(std::chrono::milliseconds(1), std::min(options_.answer_poll_slice, left)));
  }
  // The value of the answer is not looked at: any answer that is set means yes.
  const bool yes = set && !slot->cancelled() && !stop_.requested();
  slot->reset();
  return yes;
}

// With a first budget of 10, step 11 asks the user; a yes raises the budget to 20 and the next
// question comes at step 21. After a no, step_ is already 11, which is why end_max_steps reports
// budget_.
bool ReactRun::advance() {
  ++step_;
  if (step_ <= budget_) return true;
  if (!ask_to_continue()) return false;
  budget_ += initial_budget_;
  return true;
}

Value ReactRun::base_result(bool ok, int steps, const std::string& final_text) const {
  return vmap({{"ok", ok},
               {"trace_id", trace_id_},
               {"steps", steps},
               {"final", final_text},
               {"conversation_history_used", history_used_},
               {"summary_state", summary_state_}});
}

// Sends the closing event with the conversation minus its system messages. The two time values
// come from user messages with a numeric timestamp and stay null when there are none; the user
// messages this run adds carry no timestamp.
void ReactRun::emit_stream_end(const char* status) {
  Value messages = Value::make_list();
  Value last_user_ts, earliest_user_ts;
  for (const Value& m : conversation_.messages()) {
    const std::string role = string_or_empty(m.get("role"));
    if (role == "system") continue;
    messages.push_back(m);
    if (role == "user" && m.get("timestamp").is_number()) {
      const double ts = m.get("timestamp").as_float();
      if (earliest_user_ts.is_null()) earliest_user_ts = Value(ts);
      last_user_ts = Value(ts);
    }
  }
  // Must be made before messages is moved into the event below.
  Value copy = messages;
  events_.emit("stream_end", vmap({{"data", vmap({{"status", status},
                                                  {"messages", std::move(messages)},
                                                  {"internal_messages", std::move(copy)},
                                                  {"last_user_ts", last_user_ts},
                                                  {"earliest_retryable_ts", earliest_user_ts},
                                                  {"summary_state", summary_state_}})}}));
  snapshot_.discard();
}

Value ReactRun::end_stopped() {
  // Done before stream_end, so the messages handed out do not end in calls whose results are
  // missing.
  conversation_ = SizedConversation(trim_to_consistent_boundary(conversation_.to_value()));
  events_.emit("final", vmap({{"step", step_}, {"data", kStoppedFinal}}));
  emit_stream_end("stopped");
  Value out = base_result(false, step_, kStoppedFinal);
  out.set("error_code", "run_stopped");
  return out;
}

// Reports a model failure through an error event in place of final. The conversation is handed out
// as it stands, so it still holds the query that got no answer.
Value ReactRun::end_failed(const Attempt& attempt) {
  Value observation = vmap({{"ok", false}, {"error_code", attempt.error_code}, {"message", attempt.error}});
  if (attempt.details.is_map()) observation.set("details", attempt.details);
  events_.emit("error", vmap({{"step", step_},
                              {"action", "llm_response"},
                              {"action_input", Value::make_map()},
                              {"observation", std::move(observation)},
                              {"data", attempt.error}}));
  emit_stream_end("error");
  Value out = base_result(false, step_, kFailedFinal);
  out.set("error_code", attempt.error_code);
  out.set("message", attempt.error);
  // The returned mapping always has details, empty if need be, while the event's observation has
  // them only when they are present.
  out.set("details", attempt.details.is_map() ? attempt.details : Value::make_map());
  return out;
}

Value ReactRun::end_max_steps() {
  events_.emit("max_steps", vmap({{"steps", budget_}}));
  const std::string final_text = last_answer_.empty() ? std::string(kMaxStepsFinal) : trimmed(last_answer_);
  events_.emit("final", vmap({{"step", budget_}, {"data", final_text}}));
  emit_stream_end("max_steps");
  return base_result(false, budget_, final_text);
}

Value ReactRun::end_complete(const std::string& final_text) {
  events_.emit("final", vmap({{"step", step_}, {"data", final_text}}));
  events_.emit("finish", vmap({{"step", step_}, {"final", final_text}}));
  emit_stream_end("complete");
  return base_result(true, step_, final_text);
}

}  // namespace

// Tells whether a second attempt makes sense. Transport and stream failures qualify; for an HTTP
// error the status decides: 408, 429 and 503 are repeated, 400 and 401 are not, and a missing
// status is not either.
bool is_retryable_llm_error(const std::string& error_code, const Value& details) {
  if (error_code == "llm_transport_error" || error_code == "llm_stream_failed") return true;
  if (error_code != "llm_http_error") return false;
  const auto status = to_int(details.get("http_status"));
  return status && (*status == 408 || *status == 429 || *status >= 500);
}

ReactAgent::ReactAgent(LLMClient& client, ReactToolRunner& runner, int max_steps, std::string custom_prompt,
                       ReactAgentOptions options)
    : client_(client),
      runner_(runner),
      max_steps_(max_steps),
      custom_prompt_(std::move(custom_prompt)),
      options_(std::move(options)) {}

Value ReactAgent::run(const std::string& query, const Value& history, AgentEventCallback on_event,
                      const StopSignal& stop, const Value& summary_state) {
  ReactRun run(client_, runner_, max_steps_, custom_prompt_, options_, std::move(on_event), stop);
  return run.run(query, history, summary_state);
}

// Puts together the same parts as the constructor of ReactRun; a part added there must be added
// here too, or this text will differ from the one a run sends.
std::string ReactAgent::system_message() const {
  SystemMessageParts parts;
  parts.inventory_path = runner_.inventory_path();
  parts.roots = agent_roots_of(parts.inventory_path);
  parts.current_workdir = runner_.current_workdir();
  parts.skill_catalog = options_.skill_catalog;
  parts.custom_prompt = custom_prompt_;
  return build_system_message(parts);
}

}  // namespace tundrel
