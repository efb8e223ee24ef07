/*
 * Keeps the main model request within its input limit by folding the oldest messages into a
 * summary written by the same client. checkpoint() measures the request, chooses which newest
 * messages stay, fits the older ones into one summary request and replaces the summary state, pass
 * after pass until the request fits, nothing can be folded, a summary fails or the passes run out.
 * Messages leave the conversation only together with a summary that covers them; after a failure
 * they are put back. Cuts avoid parting tool results from the assistant message before them.
 */
#include "agent/context/context_checkpoint.h"

#include <iostream>
#include <thread>
#include <utility>

#include "agent/context/summary_state.h"
#include "lib/base/errors.h"
#include "lib/base/helpers.h"
#include "lib/io/json_io.h"
#include "lib/platform/local_time.h"

namespace tundrel {

namespace {

using namespace std::chrono_literals;

constexpr const char* kExistingSummaryLead = "Existing checkpoint summary to preserve and refine:\n";
constexpr const char* kFoldLead = "Conversation content to checkpoint:\n";

bool is_tool_message(const Value& m) { return m.get("role").is_string() && m.get("role").as_string() == "tool"; }

// Bytes of a JSON list whose items take item_bytes together.
std::size_t list_bytes(std::size_t count, std::size_t item_bytes) {
  // Two brackets and a comma between neighbours: three items of 30 bytes together take 2 + 30 + 2
  // = 34.
  return 2 + item_bytes + (count > 0 ? count - 1 : 0);
}

// Used for the real request and, with a bare lead as content, for measuring its fixed part, so
// both have the same shape.
Value summary_messages(const Value& summary_state, std::string fold_content) {
  Value messages = Value::make_list();
  messages.push_back(vmap({{"role", "system"}, {"content", SUMMARY_SYSTEM_PROMPT()}}));
  if (summary_state.is_map())
    messages.push_back(vmap(
        {{"role", "user"}, {"content", kExistingSummaryLead + string_or_empty(summary_state.get("summary_text"))}}));
  messages.push_back(vmap({{"role", "user"}, {"content", std::move(fold_content)}}));
  return messages;
}

// Bytes of the summary request without the fold's JSON.
std::size_t summary_fixed_bytes(const Value& summary_state) {
  return dump_json(summary_messages(summary_state, kFoldLead)).size();
}

// The cut moved so that the kept part never begins with a tool result: past
// the results (they go with their assistant message) when something is left
// to keep, else back to the assistant message that owns them.
std::size_t cut_at_group_boundary(const SizedConversation& conv, std::size_t cut) {
  // cut is the index of the first kept message. With an assistant message at 1, its results at 2
  // and 3 and a user message at 4, a cut of 3 moves to 4. If the conversation ended at 3, it would
  // move back to 1.
  std::size_t forward = cut;
  while (forward < conv.size() && is_tool_message(conv.at(forward))) ++forward;
  if (forward < conv.size()) return forward;
  std::size_t back = cut;
  while (back > 0 && back < conv.size() && is_tool_message(conv.at(back))) --back;
  return back;
}

// The same for a cut inside the fold (limit: the fold's end): back first, so
// the summary request stays within its limit; forward only when nothing would be left.
std::size_t fold_cap_at_group_boundary(const SizedConversation& conv, std::size_t n, std::size_t limit) {
  // With an assistant message at 0 and its results at 1 and 2, n = 2 walks back to 0. An empty
  // fold would make no progress, so the forward walk then takes the whole group, giving 3.
  std::size_t back = n;
  while (back > 0 && back < conv.size() && is_tool_message(conv.at(back))) --back;
  if (back > 0) return back;
  std::size_t forward = n;
  while (forward < limit && is_tool_message(conv.at(forward))) ++forward;
  return forward;
}

}  // namespace

void pause_unless_stopped(std::chrono::milliseconds pause, const StopSignal& stop) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stop.requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // Sleeping in slices of at most 20 ms lets a stop request end a long pause early.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, 20ms));
  }
}

void warn_on_stderr(const std::string& line) { std::cerr << line << std::endl; }

ContextCheckpointer::ContextCheckpointer(LLMClient& client, std::string system_text, const Value& tool_schemas,
                                         CheckpointOptions options)
    : client_(client),
      system_text_(std::move(system_text)),
      budget_(context_budget_for(client)),
      options_(std::move(options)) {
  // Filling in both callbacks here lets the later code call them without checking.
  if (!options_.pause) options_.pause = pause_unless_stopped;
  if (!options_.warning) options_.warning = warn_on_stderr;
  // Reads the member, since the parameter has already been moved from.
  const Value system_message = vmap({{"role", "system"}, {"content", system_text_}});
  system_bytes_ = compact_json_bytes(system_message);
  system_list_tokens_ = tokens_for_bytes(list_bytes(1, system_bytes_));
  tool_tokens_ = estimate_token_count(tool_schemas);
}

// Caches the sizes of the messages that stand for the summary, so measuring again with an
// unchanged state needs no serializing. The reference points into the cache, and a call with
// another state overwrites what it shows.
const ContextCheckpointer::ResumeSizes& ContextCheckpointer::resume_sizes(const Value& summary_state) {
  std::string key;
  if (summary_state.is_map())
    key = str_or_empty(summary_state.get("checkpoint_id")) + '\n' + string_or_empty(summary_state.get("summary_text"));
  // A null state has an empty key, so the key alone can't tell a fresh cache from a filled one. A
  // measured list is never 0 bytes, as even "[]" takes 2.
  if (key != resume_.key || (resume_.list_bytes == 0)) {
    const Value resume = build_resume_messages(summary_state);
    resume_.key = std::move(key);
    resume_.count = resume.size();
    resume_.list_bytes = compact_json_bytes(resume);
    // Takes the brackets and commas off again, so that the items can be counted into a longer
    // list.
    resume_.item_bytes = resume_.list_bytes - 2 - (resume_.count > 0 ? resume_.count - 1 : 0);
  }
  return resume_;
}

std::int64_t ContextCheckpointer::main_request_tokens(const SizedConversation& conversation,
                                                      const Value& summary_state) {
  const ResumeSizes& r = resume_sizes(summary_state);
  // System message, resume messages and conversation are measured as one list, so rounding up
  // happens once for all of them; the tool schemas are added as a separate estimate.
  const std::size_t count = 1 + r.count + conversation.size();
  const std::size_t items = system_bytes_ + r.item_bytes + conversation.total_json_bytes();
  return tokens_for_bytes(list_bytes(count, items)) + tool_tokens_;
}

bool ContextCheckpointer::needs_checkpoint(const SizedConversation& conversation, const Value& summary_state) {
  return main_request_tokens(conversation, summary_state) > budget_.main_input_limit();
}

Value ContextCheckpointer::summary_request(const SizedConversation& fold, std::size_t n,
                                           const Value& summary_state) const {
  Value list = Value::make_list();
  for (std::size_t i = 0; i < n && i < fold.size(); ++i) list.push_back(fold.at(i));
  return summary_messages(summary_state, kFoldLead + dump_json(list));
}

std::int64_t ContextCheckpointer::summary_request_tokens(const SizedConversation& fold, std::size_t n,
                                                         const Value& summary_state) const {
  // The fold travels as JSON text inside a JSON string, so its quotes and backslashes are escaped
  // once more; the escaped size accounts for that.
  return tokens_for_bytes(summary_fixed_bytes(summary_state) + fold.escaped_list_bytes(n));
}

// Tries up to SUMMARY_ATTEMPTS times, pausing 1 s before the second try, 2 s before the third and
// so on. A blank reply is not retried but replaced by the fallback text. When the tries run out,
// the last error's text goes into the exception.
std::string ContextCheckpointer::ask_for_summary(const Value& request, const StopSignal& stop) {
  static const char* kAborted = "Summary call aborted: stop requested.";
  std::string last_error;
  for (int attempt = 0; attempt < SUMMARY_ATTEMPTS; ++attempt) {
    if (attempt > 0) options_.pause(std::chrono::seconds(attempt), stop);
    // Checked after the pause, so a stop that cut the pause short prevents another call.
    if (stop.requested()) throw TundrelError("summary_aborted", kAborted);
    try {
      ChatResult reply = client_.chat(request, Value::make_list(), 0.0, stop);
      // Half a summary is no summary.
      if (reply.stopped || stop.requested()) throw TundrelError("summary_aborted", kAborted);
      const std::string text(trim_text(string_or_empty(reply.response.get("content"))));
      return text.empty() ? FALLBACK_SUMMARY_TEXT() : text;
    } catch (const TundrelError& e) {
      // A stop must not count as a failed try, or the loop would go on to retry it.
      if (e.code() == "summary_aborted") throw;
      last_error = e.what();
    } catch (const std::exception& e) {
      last_error = e.what();
    }
  }
  throw TundrelError("summary_failed", "Summary model call failed after retries: " + last_error);
}

// Changes both conversation and summary_state in place and returns the record of the last
// successful pass, or null if none folded anything. Each pass that succeeds removes at least one
// message.
Value ContextCheckpointer::checkpoint(SizedConversation& conversation, Value& summary_state, const StopSignal& stop) {
  summary_state = normalize_summary_state(summary_state, &client_);
  Value last_record;
  for (int pass = 0; pass < MAX_CHECKPOINT_PASSES; ++pass) {
    if (!needs_checkpoint(conversation, summary_state)) return last_record;

    // The newest messages that fit beside everything else stay verbatim.
    const ResumeSizes& r = resume_sizes(summary_state);
    // Room taken by everything but the kept messages. The current summary's text is charged on top
    // of the resume messages, together with a fixed allowance, because the new summary may be
    // longer than the one it replaces. An empty resume list is charged nothing.
    const std::int64_t overhead =
        system_list_tokens_ + tokens_for_bytes(r.list_bytes > 2 ? r.list_bytes : 0) + tool_tokens_ +
        estimate_token_count(summary_state.is_map() ? summary_state.get("summary_text") : Value()) +
        SUMMARY_GROWTH_ALLOWANCE;
    const std::int64_t budget = std::max<std::int64_t>(0, budget_.main_input_limit() - overhead);
    std::size_t cut = conversation.size();
    std::int64_t kept = 0;
    while (cut > 0) {
      const std::int64_t t = conversation.tokens(cut - 1);
      // The newest message is kept even if it alone exceeds the budget. With a budget of 100 and
      // sizes 60, 30 and 20 from the newest back, the first two stay (90) and the third ends the
      // walk.
      if (cut < conversation.size() && kept + t > budget) break;
      kept += t;
      --cut;
    }
    // All messages fitted by their separate estimates, yet the whole request measured too large;
    // fold everything but the newest so that the pass still gains room.
    if (cut == 0 && conversation.size() > 1) cut = conversation.size() - 1;
    cut = cut_at_group_boundary(conversation, cut);
    if (cut == 0) return last_record;  // nothing to fold, summary or not

    // As much of the fold as one summary request can take.
    const std::size_t fixed = summary_fixed_bytes(summary_state);
    const std::int64_t limit = budget_.summary_input_limit();
    // Finds the largest count from 1 to cut that fits. One message is the minimum and is taken
    // even if it exceeds the limit.
    std::size_t lo = 1, hi = cut;
    while (lo < hi) {
      // Rounds up so that lo = mid always advances: with lo 1 and hi 2, rounding down would give 1
      // forever.
      const std::size_t mid = lo + (hi - lo + 1) / 2;
      if (tokens_for_bytes(fixed + conversation.escaped_list_bytes(mid)) <= limit)
        lo = mid;
      else
        hi = mid - 1;
    }
    const std::size_t n = fold_cap_at_group_boundary(conversation, lo, cut);

    SizedConversation fold = conversation.take_front(n);
    std::string text;
    try {
      text = ask_for_summary(summary_request(fold, fold.size(), summary_state), stop);
    } catch (const std::exception& e) {
      // take_front has removed these messages, so they go back in front before returning. A stop
      // ends up here too; summaries from earlier passes stay in force.
      conversation.prepend(std::move(fold));
      options_.warning(std::string("warning: context checkpoint skipped after summary failures: ") + e.what());
      return last_record;
    }

    Value covered_until;
    // Walks from the newest folded message back to the first numeric timestamp; without one the
    // value stays null.
    for (std::size_t i = fold.size(); i-- > 0;) {
      const Value& ts = fold.at(i).get("timestamp");
      if (ts.is_number()) {
        covered_until = Value(ts.as_float());
        break;
      }
    }
    const LlmIdentity id = llm_identity(&client_);
    const std::int64_t before =
        summary_state.is_map() ? to_int(summary_state.get("covered_message_count")).value_or(0) : 0;
    const std::string checkpoint_id = new_checkpoint_id();
    // Counts over all checkpoints: 40 covered before and 12 folded now give 52.
    const std::int64_t covered = before + static_cast<std::int64_t>(fold.size());
    summary_state = vmap({{"version", 1},
                          {"provider", id.provider},
                          {"model", id.model},
                          {"checkpoint_id", checkpoint_id},
                          {"created_at", platform::local_timestamp_text()},
                          {"summary_text", text},
                          {"covered_message_count", covered},
                          {"covered_until_ts", covered_until}});
    last_record = vmap({{"checkpoint_id", checkpoint_id},
                        {"covered_message_count", covered},
                        {"tail_message_count", static_cast<std::int64_t>(conversation.size())},
                        {"summary_text", text}});
  }
  return last_record;
}

CheckpointOutcome checkpoint_context(const std::string& system_text, const Value& conversation,
                                     const Value& tool_schemas, const Value& summary_state, LLMClient& client,
                                     const StopSignal& stop, CheckpointOptions options) {
  ContextCheckpointer checkpointer(client, system_text, tool_schemas, std::move(options));
  SizedConversation conv(conversation);
  CheckpointOutcome out;
  out.summary_state = summary_state;
  // Updates the copy in out, leaving the caller's state as it was; the conversation is read back
  // afterwards because folding shortens it.
  out.record = checkpointer.checkpoint(conv, out.summary_state, stop);
  out.conversation = conv.to_value();
  return out;
}

}  // namespace tundrel
