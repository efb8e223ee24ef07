/*
 * Sends a chat request over HTTP and turns the reply into stream events for the caller's sink.
 * stream_chat() builds the body, registers the open stream so another thread can close it, and
 * feeds the received bytes to a ReplyReader. The reader cuts them into lines and hands each parsed
 * chunk to the provider's events_from_chunk(), whose events come back through emit() on their way
 * to the sink. chat() gathers those events into one result. The stop flag, the active stream and
 * the latency marks belong to the client, so one client serves one request at a time.
 */
#include "agent/llm/openai_compatible_client.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "agent/llm/http_stream.h"
#include "agent/llm/sse_parser.h"
#include "lib/base/text_utils.h"
#include "lib/base/utf8.h"
#include "lib/io/json_io.h"

namespace tundrel {

namespace {

using Clock = std::chrono::steady_clock;

// Enough of an error reply to show its first 600 characters.
constexpr std::size_t kErrorBodyReadBytes = 64 * 1024;
constexpr std::size_t kErrorBodyChars = 600;

// A variable holding only blanks counts as unset, and so does a null name.
std::string env_text(const char* name) {
  const char* v = name ? std::getenv(name) : nullptr;
  return v ? std::string(trim_text(v)) : std::string();
}

bool is_loopback_host(std::string host) {
  host = ascii_lower(host);
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 as a dotted quad.
  int parts[4];
  char tail = 0;
  if (std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
  for (int p : parts)
    if (p < 0 || p > 255) return false;
  return parts[0] == 127;
}

// Up to max_chars code points of text, "..." appended when cut.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < max_chars) {
    char32_t cp;
    // A byte that starts no valid sequence counts as one character and moves i by one, so the loop
    // cannot stall.
    int n = utf8_sequence_length(text, i, cp);
    i += n > 0 ? static_cast<std::size_t>(n) : 1;
    ++chars;
  }
  // With max_chars 4, "abcd" ends with i at its size and comes back whole, while "abcde" becomes
  // "abcd...".
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "...";
}

}  // namespace

std::string checked_base_url(const std::string& provider_name, std::string url) {
  url = std::string(trim_text(url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The lowered copy serves the scheme tests only; the address is returned in its own case, since
  // a path may depend on it.
  const std::string lowered = ascii_lower(url);
  if (lowered.rfind("https://", 0) == 0 && url.size() > 8) return url;
  if (lowered.rfind("http://", 0) == 0) {
    std::string_view rest = std::string_view(url).substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string host;
    // An IPv6 address has colons of its own, so it is cut at its bracket. Without a ']' npos + 1
    // wraps to 0, and the empty host is refused.
    if (!rest.empty() && rest.front() == '[') host = std::string(rest.substr(0, rest.find(']') + 1));
    else host = std::string(rest.substr(0, rest.find(':')));
    if (is_loopback_host(host)) return url;
    throw LlmConfigError(provider_name + " base address must use https; plain http is allowed only to this computer: " +
                             url,
                         "llm_insecure_base_url");
  }
  throw LlmConfigError(provider_name + " base address must start with https://: " + url, "llm_invalid_base_url");
}

// Steps through one reply: its lines, their events, and what is left at its end.
class ReplyReader final : public EventEmitter {
 public:
  // Done means "[DONE]" was read or finish() completed; after a Done from feed() the caller still
  // has to call finish(). Failed means the error event has already gone to the sink.
  enum class Step { More, Done, Stopped, Failed };

  ReplyReader(OpenAICompatibleClient& client, const StreamEventSink& sink, const StopSignal& stop,
              Clock::time_point sent)
      : client_(client), sink_(sink), stop_(stop), sent_(sent) {}

  // Returns at the first step other than More and leaves the later lines of the piece unread, so
  // nothing after "[DONE]" is interpreted.
  Step feed(std::string_view bytes) {
    lines_.append(bytes);
    std::string_view raw;
    while (lines_.next_line(raw)) {
      Step s = line(raw);
      if (s != Step::More) return s;
    }
    // Tested after the complete lines are taken out, so the limit bears on the unfinished line and
    // not on the size of a piece.
    if (lines_.pending_bytes() > client_.max_line_bytes_)
      return fail_stream("LineTooLong",
                         "a reply line grew past " + std::to_string(client_.max_line_bytes_) + " bytes without ending");
    return Step::More;
  }

  // The reply's last line without a line feed, a plain JSON reply, and calls still being assembled.
  Step end_of_reply() {
    if (lines_.pending_bytes() > 0) {
      std::string last(lines_.rest());
      lines_.clear();
      Step s = line(last);
      // Done goes on to finish() just like More, because "[DONE]" may be this very line.
      if (s == Step::Stopped || s == Step::Failed) return s;
    }
    return finish();
  }

  // A reply without a single data line is taken as one JSON document and run through the same hook
  // as a streamed chunk. Text that does not parse is dropped without an event.
  Step finish() {
    if (!seen_data_ && !plain_.empty()) {
      std::optional<Value> whole;
      try {
        whole = parse_json(plain_);
      } catch (const JsonError&) {
      }
      plain_.clear();
      if (whole && !client_.events_from_chunk(*whole, calls_, *this)) return Step::Stopped;
    }
    // Calls that no finish_reason has released go out here, so a reply that ends without one still
    // delivers them.
    if (!calls_.empty() && !emit_finished_calls(calls_, *this)) return Step::Stopped;
    return Step::Done;
  }

  bool emit(StreamEvent&& event) override {
    // Checked right before each delivery, errors included, so a seen stop keeps the event from the
    // sink. The false travels back through the provider's hook and becomes Step::Stopped.
    if (client_.stopping(stop_)) {
      stopped_ = true;
      return false;
    }
    // Marked before the sink runs, so the sink's own time does not count towards this event's
    // latency.
    switch (event.type) {
      case StreamEventType::Thought: mark(marks_.thought, "thought"); break;
      case StreamEventType::Answer: mark(marks_.answer, "answer"); break;
      case StreamEventType::ToolCall: mark(marks_.tool_call, "tool_call"); break;
      case StreamEventType::Error: break;
    }
    sink_(std::move(event));
    return true;
  }

  // One error event (unless a stop came first); the reply ends either way.
  Step fail(const char* code, std::string message, Value extra) {
    Value details = client_.base_details();
    if (extra.is_map())
      for (auto& entry : extra.as_map()) details.set(entry.key(), std::move(entry.value));
    // A server's reply or an exception text may repeat the key, so message and details are both
    // redacted before they leave the client.
    StreamEvent e = StreamEvent::failure(code, client_.redacted(std::move(message)), client_.redacted(std::move(details)));
    return emit(std::move(e)) ? Step::Failed : Step::Stopped;
  }

  Step fail_stream(const std::string& type, const std::string& text) {
    return fail("llm_stream_failed", client_.provider_name() + " stream failed: " + text,
                vmap({{"exception_type", type}, {"exception", text}}));
  }

  void mark_first_byte() { mark(marks_.first_byte, "first_byte"); }
  const LatencyMarks& marks() const noexcept { return marks_; }

 private:
  Step line(std::string_view raw) {
    mark_first_byte();
    // Needed besides the test in emit(), since lines that yield no event never get there.
    if (client_.stopping(stop_)) return Step::Stopped;
    SseLine l = classify_sse_line(raw, scratch_);
    switch (l.kind) {
      case SseLineKind::Empty: return Step::More;
      case SseLineKind::Plain:
        if (seen_data_) return Step::More;  // comments and other fields of an event stream
        // The 1 stands for the joining line feed: with a limit of 10 and 5 bytes held, 5 more make
        // 11 and fail.
        if (plain_.size() + l.text.size() + 1 > client_.max_plain_bytes_)
          return fail_stream("ReplyTooLarge", "the reply holds more than " +
                                                  std::to_string(client_.max_plain_bytes_) +
                                                  " bytes outside server-sent events");
        if (!plain_.empty()) plain_ += '\n';
        plain_.append(l.text);
        return Step::More;
      case SseLineKind::Data: break;
    }
    // The first data line settles that this is an event stream. The swap gives back the memory of
    // the plain text, which clear() would usually keep.
    if (!seen_data_) {
      seen_data_ = true;
      std::string().swap(plain_);
    }
    if (l.text == "[DONE]") return Step::Done;
    Value chunk;
    try {
      chunk = parse_json(l.text);
    } catch (const JsonError&) {
      // A data line that is not valid JSON is skipped and the reply goes on.
      return Step::More;
    }
    if (chunk.is_map()) {
      const Value& error = chunk.get("error");
      // An error can also arrive inside a reply with a 2xx status; it ends the reply.
      if (truthy(error)) {
        calls_.clear();
        return fail("llm_api_error", client_.provider_name() + " API error: " + api_error_message(error),
                    vmap({{"api_error", error}}));
      }
    }
    return client_.events_from_chunk(chunk, calls_, *this) ? Step::More : Step::Stopped;
  }

  // Prefers the error's own "message"; a map without a usable one is shown whole as JSON.
  static std::string api_error_message(const Value& error) {
    if (error.is_map()) {
      const Value& message = error.get("message");
      if (truthy(message)) return message.is_scalar() ? message.text() : dump_json(message);
      return dump_json(error);
    }
    return error.is_scalar() ? error.text() : dump_json(error);
  }

  void mark(double& slot, const char* kind) {
    // Slots start at -1, so only the first call for a slot records a time and logs it.
    if (slot >= 0) return;
    slot = std::chrono::duration<double>(Clock::now() - sent_).count();
    if (client_.latency_log_) {
      char line[64];
      std::snprintf(line, sizeof line, "%.2f", slot);
      client_.latency_log_(LLM_LATENCY_LOGGER, client_.provider_name() + " " + client_.model() + ": " + kind +
                                                   " after " + line + "s");
    }
  }

  OpenAICompatibleClient& client_;
  // The sink and the stop signal are held by reference and must outlive the reader, which lives
  // within one stream_chat() or read_reply() call.
  const StreamEventSink& sink_;
  const StopSignal& stop_;
  Clock::time_point sent_;
  LineBuffer lines_;
  std::string scratch_;
  std::string plain_;
  bool seen_data_ = false;
  bool stopped_ = false;
  ToolCallAssembler calls_;
  LatencyMarks marks_;
};

OpenAICompatibleClient::OpenAICompatibleClient(ProviderTraits traits, const LlmClientOptions& options)
    : traits_(std::move(traits)), provider_name_(traits_.provider_name) {
  const ProviderDefaults* row = find_provider_defaults(traits_.provider_id);
  // A provider without a catalog row gets empty defaults; if no base address is given elsewhere
  // either, checked_base_url() throws.
  const std::string default_model = row ? row->model : "";
  const std::string default_base = row ? row->base_url : "";

  std::string model(trim_text(options.model));
  if (model.empty()) model = env_text(traits_.model_env_var);
  if (model.empty()) model = default_model;
  model_ = model;

  std::string base(trim_text(options.base_url));
  if (base.empty()) base = env_text(traits_.base_url_env_var);
  if (base.empty()) base = default_base;
  base_url_ = checked_base_url(provider_name_, base);

  std::string key(trim_text(options.api_key));
  for (const char* var : traits_.api_key_env_vars) {
    if (!key.empty()) break;
    key = env_text(var);
  }
  if (key.empty()) throw LlmConfigError(traits_.api_key_error, "llm_api_key_missing");
  // Read as unsigned so that bytes from 0x80 up are not negative and mistaken for control
  // characters. A line break inside the key would break up the Authorization header.
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f)
      throw LlmConfigError(provider_name_ + " API key holds a control character", "llm_api_key_invalid");
  api_key_ = std::move(key);

  timeout_seconds_ = options.timeout_seconds > 0 ? options.timeout_seconds : DEFAULT_REQUEST_TIMEOUT_SECONDS;
  thinking_ = options.thinking.value_or(traits_.default_thinking_enabled);
  // Stands in for either limit left at zero or below: 180 seconds become 180000 ms.
  const std::chrono::milliseconds whole = std::chrono::seconds(timeout_seconds_);
  connect_timeout_ = options.connect_timeout.count() > 0 ? options.connect_timeout : whole;
  idle_timeout_ = options.idle_timeout.count() > 0 ? options.idle_timeout : whole;
  max_line_bytes_ = options.max_line_bytes;
  max_plain_bytes_ = options.max_plain_bytes;
  latency_log_ = options.latency_log;
}

OpenAICompatibleClient::~OpenAICompatibleClient() = default;

bool OpenAICompatibleClient::stopping(const StopSignal& stop) const noexcept {
  return stop_local_.load() || stop.requested();
}

void OpenAICompatibleClient::request_stop() {
  // The flag goes first: a stream not registered yet cannot be closed here, but stream_chat()
  // tests the flag right after registering it.
  stop_local_.store(true);
  wake_active_reply();
}

void OpenAICompatibleClient::wake_active_reply() {
  // Closing only flags the reply and wakes its reader, so it is safe under the lock.
  std::lock_guard<std::mutex> lock(stop_lock_);
  if (active_) active_->close();
}

std::vector<std::string> OpenAICompatibleClient::request_headers() const {
  return {"Authorization: Bearer " + api_key_, "Content-Type: application/json", std::string("Accept: ") + traits_.accept,
          std::string("User-Agent: ") + LLM_USER_AGENT};
}

std::string OpenAICompatibleClient::redacted(std::string text) const {
  if (api_key_.empty()) return text;
  // The search resumes behind the three stars just written, so even a key made of stars cannot
  // keep the loop going.
  for (std::size_t at = text.find(api_key_); at != std::string::npos; at = text.find(api_key_, at + 3))
    text.replace(at, api_key_.size(), "***");
  return text;
}

Value OpenAICompatibleClient::redacted(Value v) const {
  if (v.is_string()) {
    // The constructor refuses an empty key, so find() cannot match every text here.
    if (v.as_string().find(api_key_) != std::string_view::npos) return Value(redacted(std::string(v.as_string())));
    return v;
  }
  if (v.is_list())
    for (Value& item : v.as_list()) item = redacted(std::move(item));
  if (v.is_map()) {
    // Map keys are searched as well as values, because a server's error object is copied whole
    // into the details.
    for (auto& entry : v.as_map()) {
      if (entry.key().find(api_key_) != std::string_view::npos) entry.set_key(redacted(std::string(entry.key())));
      entry.value = redacted(std::move(entry.value));
    }
  }
  return v;
}

Value OpenAICompatibleClient::base_details() const {
  return vmap({{"provider", provider_name_}, {"endpoint", endpoint()}});
}

void OpenAICompatibleClient::add_tools(Value& payload, const Value& tools) {
  if (tools.is_list() && tools.size() > 0) {
    payload.set("tools", tools);
    payload.set("tool_choice", "auto");
  }
}

LatencyMarks OpenAICompatibleClient::last_latency() const {
  std::lock_guard<std::mutex> lock(marks_lock_);
  return marks_;
}

void OpenAICompatibleClient::set_marks(const LatencyMarks& marks) {
  std::lock_guard<std::mutex> lock(marks_lock_);
  marks_ = marks;
}

StreamOutcome OpenAICompatibleClient::stream_chat(const Value& messages, const Value& tools, double temperature,
                                                  const StopSignal& stop, const StreamEventSink& sink) {
  // Drops a request_stop() left from before this call. The caller's own signal is not reset and is
  // tested just below.
  stop_local_.store(false);
  set_marks({});
  if (stopping(stop)) return StreamOutcome::Stopped;

  HttpRequest request;
  request.url = endpoint();
  request.headers = request_headers();
  request.connect_timeout = connect_timeout_;
  request.idle_timeout = idle_timeout_;
  // The clock starts before the body is built and the connection opened, so the marks include
  // both.
  const Clock::time_point sent = Clock::now();
  ReplyReader reader(*this, sink, stop, sent);
  // Its argument is evaluated first, so the marks are stored after the reader's last event. Failed
  // outranks a stop; a completed reply with a stop pending counts as Stopped.
  auto outcome_of = [&](ReplyReader::Step s) {
    set_marks(reader.marks());
    if (s == ReplyReader::Step::Failed) return StreamOutcome::Failed;
    if (s == ReplyReader::Step::Stopped || stopping(stop)) return StreamOutcome::Stopped;
    return StreamOutcome::Completed;
  };
  try {
    // An exception from the payload hook or the JSON writer becomes an error event instead of
    // reaching the caller.
    request.body = dump_json(build_request_payload(messages, tools, temperature));
  } catch (const std::exception& e) {
    return outcome_of(reader.fail_stream("RequestError", std::string("the request could not be written: ") + e.what()));
  }

  HttpStream stream;
  // Publishes the stream for wake_active_reply() and withdraws it under the same lock. The stream
  // is declared outside this scope, so active_ is null again before the stream is destroyed.
  struct ActiveReply {
    OpenAICompatibleClient& client;
    ActiveReply(OpenAICompatibleClient& c, HttpStream* s) : client(c) {
      std::lock_guard<std::mutex> lock(client.stop_lock_);
      client.active_ = s;
    }
    ~ActiveReply() {
      std::lock_guard<std::mutex> lock(client.stop_lock_);
      client.active_ = nullptr;
    }
  };
  std::optional<ReplyReader::Step> ended;
  {
    ActiveReply active(*this, &stream);
    // The run's own stop flag wakes a blocked read too, not only request_stop().
    std::stop_callback on_stop(stop.token(), [this] { wake_active_reply(); });
    // Covers a request_stop() that came before the stream was registered. The run's token needs no
    // such test: a stop_callback built after the stop runs at once.
    if (stop_local_.load()) stream.close();

    if (!stream.open(request)) {
      // Closing the stream can make open() fail, so a stop is ruled out before anything is
      // reported as an error.
      if (stopping(stop) || stream.closed()) return outcome_of(ReplyReader::Step::Stopped);
      const HttpFailure& f = stream.failure();
      if (f.kind == HttpFailureKind::Connect)
        return outcome_of(reader.fail("llm_transport_error", provider_name_ + " request failed: " + f.text,
                                      vmap({{"reason", f.text}, {"exception_type", f.type}, {"exception", f.text}})));
      return outcome_of(reader.fail_stream(f.type, f.text));
    }

    const long status = stream.status();
    if (status < 200 || status > 299) {
      std::string raw;
      bool read_ok = stream.read_body(raw, kErrorBodyReadBytes);
      // A body that breaks off for another reason does not hide the HTTP status; whatever raw
      // holds is still shown.
      if (!read_ok && (stopping(stop) || stream.closed())) return outcome_of(ReplyReader::Step::Stopped);
      const std::string body = cut_chars(trim_text(replace_invalid_utf8(raw)), kErrorBodyChars);
      // Gives "HTTP 503" for an empty body and "HTTP 401: denied" for the body "denied".
      const std::string detail = "HTTP " + std::to_string(status) + (body.empty() ? "" : ": " + body);
      return outcome_of(reader.fail("llm_http_error", provider_name_ + " request failed (" + detail + ")",
                                    vmap({{"http_status", static_cast<std::int64_t>(status)},
                                          {"response_body", body},
                                          {"exception_type", "HTTPError"},
                                          {"exception", detail}})));
    }

    for (;;) {
      std::string_view bytes;
      HttpRead r = stream.read_some(bytes);
      if (r == HttpRead::Data) {
        ReplyReader::Step s = reader.feed(bytes);
        if (s != ReplyReader::Step::More) {
          ended = s;
          break;
        }
        continue;
      }
      if (r == HttpRead::End) break;
      // A failure while a stop is under way is the stop, not a broken stream.
      if (stopping(stop) || stream.closed()) return outcome_of(ReplyReader::Step::Stopped);
      return outcome_of(reader.fail_stream(stream.failure().type, stream.failure().text));
    }
  }
  // When ended is unset, the connection closed without "[DONE]" and a last line may still be
  // buffered, which end_of_reply() reads. After "[DONE]" finish() ignores the buffer.
  if (ended && *ended != ReplyReader::Step::Done) return outcome_of(*ended);
  return outcome_of(ended ? reader.finish() : reader.end_of_reply());
}

StreamOutcome OpenAICompatibleClient::read_reply(const std::vector<std::string_view>& pieces,
                                                 const StreamEventSink& sink, const StopSignal& stop) {
  stop_local_.store(false);
  ReplyReader reader(*this, sink, stop, Clock::now());
  auto outcome_of = [&](ReplyReader::Step s) {
    set_marks(reader.marks());
    if (s == ReplyReader::Step::Failed) return StreamOutcome::Failed;
    if (s == ReplyReader::Step::Stopped) return StreamOutcome::Stopped;
    return StreamOutcome::Completed;
  };
  for (std::string_view piece : pieces) {
    ReplyReader::Step s = reader.feed(piece);
    if (s == ReplyReader::Step::Done) return outcome_of(reader.finish());
    if (s != ReplyReader::Step::More) return outcome_of(s);
  }
  return outcome_of(reader.end_of_reply());
}

ChatResult OpenAICompatibleClient::chat(const Value& messages, const Value& tools, double temperature,
                                        const StopSignal& stop) {
  ChatGatherer gatherer(provider_name_ + " stream failed");
  std::optional<StreamEvent> error;
  StreamOutcome outcome = stream_chat(messages, tools, temperature, stop, [&](StreamEvent&& e) {
    // Held back because the gatherer throws on an error event, and an exception here would leave
    // stream_chat() before it stored the marks.
    if (e.type == StreamEventType::Error) error = std::move(e);
    else gatherer.add(std::move(e));
  });
  if (error) {
    gatherer.add(std::move(*error));  // throws LlmError with the event's text
  }
  // A stop is not an error: the text gathered so far is returned with the flag set.
  return ChatResult{gatherer.response(), outcome == StreamOutcome::Stopped};
}

}  // namespace tundrel
