/*
 * Drives a libcurl transfer step by step, so that a caller can take the reply in pieces while
 * another thread may cut it short. open sets up the request and calls pump until the reply's head
 * is in; read_some goes on calling pump and hands out what the callbacks put into Impl::incoming,
 * and read_body and http_fetch build on that. libcurl runs the callbacks inside pump, on the
 * reading thread, so Impl has no lock: close touches only the atomic flag and the wake-up. Nothing
 * resets Impl, so an object carries one request.
 */
#include "agent/llm/http_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tundrel {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are sliced so a late-set flag is noticed even if a wake-up were lost.
constexpr std::chrono::milliseconds kPollSlice{250};

// Streams may be constructed on several threads at once; call_once makes the later ones wait until
// the library is set up.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sorts out the results that pump reports as a Connect failure named SSLError, whatever the state
// of the connected flag.
bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

}  // namespace

// libcurl keeps raw pointers to this struct and to its body, header list and error buffer, so they
// must stay in place until the easy handle is cleaned up.
struct HttpStream::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool attached = false;
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Counts only once connected is set; until then libcurl's own connect time-out is the limit.
  std::chrono::milliseconds idle_timeout{0};
  bool connected = false;     // the request is about to be, or has been, sent
  bool head_done = false;     // the final status line and its headers arrived
  long head_status = 0;
  long long content_length = -1;  // of the latest head
  bool done = false;          // the transfer finished, well or not
  CURLcode result = CURLE_OK;
  Clock::time_point last_activity;

  std::string incoming;   // filled by the write callback
  std::string delivered;  // what the last read_some handed out

  // Runs inside curl_multi_perform. Returning any other count than the one received would make
  // libcurl abort the transfer with a write error.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->incoming.append(data, size * count);
    impl->last_activity = Clock::now();
    return size * count;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t n = size * count;
    std::string_view line(data, n);
    impl->last_activity = Clock::now();
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: an interim 1xx head may come before the final one.
      size_t sp = line.find(' ');
      // For "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 on give 200.
      // A line without a space gives 0, which open does not accept as a reply.
      impl->head_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      impl->head_done = false;
      impl->content_length = -1;
    } else if (line.size() > 15 && curl_strnequal(line.data(), "content-length:", 15)) {
      // The header name with its colon is 15 characters, compared without regard to case. "
      // 42\r\n" gives 42, since strtoll skips the leading blank and stops at the line end; no
      // digits or a negative number give -1.
      std::string value(line.substr(15));
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      impl->content_length = end != value.c_str() && n >= 0 ? n : -1;
    } else if (line == "\r\n" || line == "\n") {
      // The blank line ends a head. After a 100 the flag stays false, so open keeps waiting for
      // the head that follows.
      if (impl->head_status >= 200) impl->head_done = true;
    }
    return n;
  }

  // Sending a large request counts as activity, so the idle limit only bounds silence.
  curl_off_t uploaded = 0;
  // libcurl calls this repeatedly even when nothing moves, so only a changed upload count renews
  // last_activity; otherwise the idle limit would never be reached. A non-zero return would abort
  // the transfer.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* impl = static_cast<Impl*>(self);
    if (ulnow != impl->uploaded) {
      impl->uploaded = ulnow;
      impl->last_activity = Clock::now();
    }
    return 0;
  }

  // libcurl calls this once the connection, TLS included, is up and just before the request goes
  // out. From here on pump applies the idle limit and reports failures other than TLS ones as Read
  // instead of Connect.
  static int on_prereq(void* self, char*, char*, int, int) {
    auto* impl = static_cast<Impl*>(self);
    impl->connected = true;
    impl->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
  }
};

// The global set-up must come before any handle is made. A handle that could not be made stays
// null, and open reports it.
HttpStream::HttpStream() : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
}

// The order matters: the easy handle leaves the multi handle before either is cleaned up, and the
// header list is freed only after the easy handle that refers to it.
HttpStream::~HttpStream() {
  if (impl_->attached) curl_multi_remove_handle(impl_->multi, impl_->easy);
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->headers) curl_slist_free_all(impl_->headers);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

// The flag is set before the wake-up, so a reader that wakes finds it. If the reader is not yet
// waiting, libcurl makes its next curl_multi_poll return at once, so a close between pump's check
// and its wait is not lost.
void HttpStream::close() noexcept {
  closed_.store(true);
  if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

// The first failure stays: a close after a read time-out still leaves ReadTimeout to be reported.
void HttpStream::fail(HttpFailureKind kind, std::string type, std::string text) {
  if (failure_.kind != HttpFailureKind::None) return;
  failure_.kind = kind;
  failure_.type = std::move(type);
  failure_.text = std::move(text);
}

bool HttpStream::open(const HttpRequest& request) {
  Impl& s = *impl_;
  if (!s.multi || !s.easy) {
    fail(HttpFailureKind::Connect, "ClientError", "the HTTP client could not be initialised");
    return false;
  }
  // CURLOPT_POSTFIELDS stores only the pointer, so the body is copied into Impl to outlive the
  // caller's request. The explicit size lets it contain zero bytes.
  s.body = request.body;
  s.idle_timeout = request.idle_timeout;
  for (const std::string& h : request.headers) s.headers = curl_slist_append(s.headers, h.c_str());
  // Large bodies must not wait for a 100-continue the server may never send.
  s.headers = curl_slist_append(s.headers, "Expect:");

  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);
  // Keeps libcurl from using signals for time-outs, which does not work well with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.protocols == "https" ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, request.max_redirects)));
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Loopback never goes through a proxy.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // At least 1 ms, because libcurl reads 0 as its own default time-out and not as no wait.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.connect_timeout.count())));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error_buffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &s);
  // The progress callback is called only when NOPROGRESS is switched off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &s);

  if (curl_multi_add_handle(s.multi, e) != CURLM_OK) {
    fail(HttpFailureKind::Connect, "ClientError", "the request could not be started");
    return false;
  }
  s.attached = true;
  s.last_activity = Clock::now();

  while (!s.head_done) {
    if (s.done && s.head_status >= 200) break;  // a reply without a proper head still has a status
    Pump p = pump();
    // A head that came with the failure is still a reply: its body and then
    // the failure are read through read_some.
    if (p == Pump::Failed) {
      if (s.head_done && failure_.kind == HttpFailureKind::Read) break;
      return false;
    }
    // A transfer that ended cleanly with no status, or with just an interim one such as 100, is no
    // reply. With a status of 200 or more the loop turns once more and leaves through the check at
    // its top.
    if (p == Pump::Done && !s.head_done && s.head_status < 200) {
      fail(HttpFailureKind::Read, "ProtocolError", "the connection ended before a reply arrived");
      return false;
    }
  }
  status_ = s.head_status;
  return true;
}

// One step of the transfer: it lets libcurl do what it can without blocking, then reports an end
// or new data, and waits only when neither came. Progress can therefore also mean that a wait
// passed with nothing new, so callers loop and check the state themselves.
HttpStream::Pump HttpStream::pump() {
  Impl& s = *impl_;
  if (closed_.load()) {
    fail(HttpFailureKind::Closed, "Closed", "the request was closed");
    return Pump::Failed;
  }
  if (s.done) return Pump::Done;
  int running = 0;
  const size_t before = s.incoming.size();
  const bool head_before = s.head_done;
  curl_multi_perform(s.multi, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == s.easy) {
      s.done = true;
      s.result = msg->data.result;
    }
  }
  if (s.done) {
    // A close during curl_multi_perform takes precedence over the transfer's own result, even a
    // successful one.
    if (closed_.load()) {
      fail(HttpFailureKind::Closed, "Closed", "the request was closed");
      return Pump::Failed;
    }
    if (s.result == CURLE_OK) return Pump::Done;
    // The error buffer holds the more detailed text but may be empty, in which case the general
    // text for the code is used.
    std::string text = s.error_buffer[0] ? std::string(s.error_buffer) : std::string(curl_easy_strerror(s.result));
    if (!s.connected || is_tls_failure(s.result)) {
      const char* type = "ConnectionError";
      if (s.result == CURLE_COULDNT_RESOLVE_HOST || s.result == CURLE_COULDNT_RESOLVE_PROXY) type = "NameResolutionError";
      else if (s.result == CURLE_OPERATION_TIMEDOUT) type = "ConnectTimeout";
      else if (is_tls_failure(s.result)) type = "SSLError";
      fail(HttpFailureKind::Connect, type, text);
    } else {
      const char* type = s.result == CURLE_PARTIAL_FILE ? "IncompleteRead" : "StreamError";
      fail(HttpFailureKind::Read, type, text);
    }
    return Pump::Failed;
  }
  // Returns without waiting, so new bytes reach the caller before the next poll.
  if (s.incoming.size() != before || s.head_done != head_before) return Pump::Progress;

  // Nothing new: wait for the socket, a wake-up, or the idle limit.
  const auto now = Clock::now();
  if (s.connected) {
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_activity);
    if (idle >= s.idle_timeout) {
      fail(HttpFailureKind::Read, "ReadTimeout",
           "no data from the server for " + std::to_string(s.idle_timeout.count()) + " ms");
      return Pump::Failed;
    }
  }
  auto wait = kPollSlice;
  // Shortens the slice to what is left of the idle limit: with a limit of 1000 ms and 900 ms of
  // silence it waits 100 ms, not 250. The floor of 1 ms below keeps a remainder of zero from
  // turning into a busy loop.
  if (s.connected) wait = std::min(wait, s.idle_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_activity));
  if (wait.count() < 1) wait = std::chrono::milliseconds(1);
  curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  return Pump::Progress;
}

// After a close, bytes not yet handed out are withheld. A failed pump does not return from here
// directly: the loop turns again, gives out what came with the failure and reports Failed on the
// turn after.
HttpRead HttpStream::read_some(std::string_view& bytes) {
  Impl& s = *impl_;
  for (;;) {
    if (closed_.load()) {
      fail(HttpFailureKind::Closed, "Closed", "the request was closed");
      return HttpRead::Failed;
    }
    // Bytes that arrived together with a failure are handed out before it.
    if (!s.incoming.empty()) {
      // Swapping avoids a copy and leaves incoming empty for the callbacks, while the caller's
      // view stays on delivered until the next call swaps it away.
      s.delivered.clear();
      s.delivered.swap(s.incoming);
      bytes = s.delivered;
      return HttpRead::Data;
    }
    if (failure_.kind != HttpFailureKind::None) return HttpRead::Failed;
    if (pump() == Pump::Done && s.incoming.empty()) return HttpRead::End;
  }
}

long long HttpStream::content_length() const noexcept { return impl_->content_length; }

// What out already holds counts towards max_bytes: with a limit of 10, 8 bytes present and 5
// arriving, 2 are added and the call returns true. True can therefore mean a body cut at the
// limit.
bool HttpStream::read_body(std::string& out, std::size_t max_bytes) {
  for (;;) {
    std::string_view bytes;
    HttpRead r = read_some(bytes);
    if (r == HttpRead::End) return true;
    if (r == HttpRead::Failed) return false;
    const std::size_t room = max_bytes > out.size() ? max_bytes - out.size() : 0;
    out.append(bytes.substr(0, room));
    if (out.size() >= max_bytes) return true;
  }
}

HttpResult http_fetch(const HttpRequest& request, std::size_t max_body_bytes) {
  HttpResult result;
  HttpStream stream;
  if (!stream.open(request)) {
    result.failure = stream.failure();
    return result;
  }
  // The status is stored before the body is read, so when the body fails the result still has the
  // status and the bytes read so far, with ok false.
  result.status = stream.status();
  result.ok = stream.read_body(result.body, max_body_bytes);
  if (!result.ok) result.failure = stream.failure();
  return result;
}

}  // namespace tundrel
