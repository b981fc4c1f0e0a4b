#include "sdk/transport/http_client.h"

#include "sdk/transport/headers.h"
#include "sdk/transport/redact.h"
#include "sdk/core/fork.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace ovra::transport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw TransportError(TransportErrorKind::Network, "libcurl failed to initialise");
    }
  });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

[[noreturn]] void invalid(const std::string& message) {
  throw TransportError(TransportErrorKind::InvalidRequest, message);
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(handle, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string value(out);
    curl_free(out);
    return value;
  }
};

struct UrlParts {
  std::string scheme, host, port, query, user, password;
};

bool parse_url(std::string_view url, CurlUrl& parsed) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;  // no spaces or control characters (CR, LF among them)
  }
  std::string text(url);
  return parsed.handle != nullptr && curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
}

UrlParts check_url(const std::string& url) {
  CurlUrl parsed;
  if (!parse_url(url, parsed)) invalid("request URL is not a valid absolute URL");
  UrlParts parts;
  parts.scheme = parsed.get(CURLUPART_SCHEME);
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), lower);
  if (parts.scheme != "http" && parts.scheme != "https") {
    invalid("request URL scheme must be http or https");
  }
  parts.host = parsed.get(CURLUPART_HOST);
  if (parts.host.empty()) invalid("request URL has no host");
  parts.port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.query = parsed.get(CURLUPART_QUERY);
  parts.user = parsed.get(CURLUPART_USER);
  parts.password = parsed.get(CURLUPART_PASSWORD);
  return parts;
}

bool sensitive_header(std::string_view name) {
  for (std::string_view s : {"authorization", "proxy-authorization", "x-api-key", "x-goog-api-key", "api-key", "cookie",
                             "openai-organization", "openai-project"}) {
    if (iequals(name, s)) return true;
  }
  return false;
}

struct SlistGuard {
  curl_slist* list = nullptr;
  SlistGuard() = default;
  SlistGuard(SlistGuard&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  SlistGuard(const SlistGuard&) = delete;
  SlistGuard& operator=(const SlistGuard&) = delete;
  ~SlistGuard() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list = next;
  }
};

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) noexcept {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string describe_url(std::string_view url) {
  CurlUrl parsed;
  if (!parse_url(url, parsed)) return "<invalid URL>";
  std::string out = parsed.get(CURLUPART_SCHEME) + "://" + parsed.get(CURLUPART_HOST);
  std::string port = parsed.get(CURLUPART_PORT);
  if (!port.empty()) out += ":" + port;
  out += parsed.get(CURLUPART_PATH);
  return out;
}

namespace {

// The request's headers as libcurl's list, each checked, and the values that
// must never appear in an error message.
struct ValidatedHeaders {
  SlistGuard list;
  Secrets secrets;
};

ValidatedHeaders validated_headers(const HttpRequest& request) {
  ValidatedHeaders out;
  out.secrets.add_url(request.url);
  bool has_expect = false;
  for (const auto& h : request.headers) {
    if (!is_http_token(h.name)) invalid("request header name is not an HTTP token");
    if (!is_clean_header_value(h.value)) {
      invalid("request header '" + h.name + "' has a CR, LF or NUL in its value");
    }
    if (sensitive_header(h.name) || h.value.size() >= 6) out.secrets.add_header_value(h.value);
    has_expect = has_expect || iequals(h.name, "expect");
    out.list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Sending the body at once costs less than a 100-continue round trip.
  if (!has_expect) out.list.add("Expect:");
  return out;
}

void refuse_if_late(const HttpRequest& request, Clock::time_point now) {
  if (request.deadline && now >= *request.deadline) {
    throw TransportError(TransportErrorKind::DeadlineExceeded, "deadline passed before the request was sent");
  }
  if (request.cancelled && request.cancelled())
    throw TransportError(TransportErrorKind::Cancelled, "request cancelled");
}

// With a resolver configured, the host's addresses as libcurl's resolve list:
// the resolver's answer is pinned for this transfer in libcurl's
// host:port:address form, so no address may carry its separators. Empty for a
// numeric host or without a resolver.
SlistGuard pinned_addresses(const TransportOptions& transport, const UrlParts& url) {
  SlistGuard resolve_list;
  if (!transport.resolve) return resolve_list;
  std::string host = url.host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  bool numeric = host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
  if (numeric) return resolve_list;
  std::vector<std::string> addresses = transport.resolve(host);
  if (addresses.empty()) {
    throw TransportError(TransportErrorKind::Network, "resolver gave no address for host " + host);
  }
  std::string entry = host + ":" + url.port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& a = addresses[i];
    if (a.empty() || a.find_first_of(std::string_view(", []\r\n\0", 7)) != std::string::npos) {
      throw TransportError(TransportErrorKind::Network, "resolver gave an invalid address for host " + host);
    }
    if (i > 0) entry += ",";
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  resolve_list.add(entry);
  return resolve_list;
}

// The error of a transfer libcurl ended with `result`, its message scrubbed of
// the request's secrets.
TransportError error_of(CURLcode result, const char* errbuf, const HttpRequest& request, const Secrets& secrets) {
  std::string detail = secrets.redact(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result));
  std::string message = "request to " + describe_url(request.url) + " failed: " + detail;
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      if (request.deadline && Clock::now() >= *request.deadline) {
        return TransportError(TransportErrorKind::DeadlineExceeded, message);
      }
      return TransportError(TransportErrorKind::Network, message);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return TransportError(TransportErrorKind::InvalidRequest, message);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return TransportError(TransportErrorKind::Protocol, message);
    case CURLE_FILESIZE_EXCEEDED: return TransportError(TransportErrorKind::ResponseTooLarge, message);
    case CURLE_ABORTED_BY_CALLBACK: return TransportError(TransportErrorKind::Cancelled, message);
    default: return TransportError(TransportErrorKind::Network, message);
  }
}

}  // namespace

struct HttpClient::Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// The idle connections, each process's own: a forked child shares their
// sockets with its parent, so it never reuses (nor closes, which would end
// the parent's keep-alive, or its TLS session) one of the parent's. It opens
// its own, under a lock of its own.
struct HttpClient::Pool {
  static constexpr std::size_t max_idle = 16;
  struct Idle {
    std::mutex mutex;
    std::vector<std::unique_ptr<Slot>> slots;
  };
  ovra::fork::PerProcess<Idle> idle;
};

namespace {

// An error reply's body is read for this long at most, from the end of its
// head: the status and headers already say what happened, the body only
// adds the vendor's words (a few hundred bytes, sent at once). A body that
// trickles on, or never ends, does not hold the call.
constexpr milliseconds kErrorBodyTime{5000};

// Ends the transfer of an error body that has said enough (its limit, its
// time, the call's deadline): run() returns the reply as far as it came.
struct ErrorBodyCut {};

}  // namespace

// State of one transfer, reached from libcurl's callbacks. The callbacks are
// noexcept: anything thrown inside them is kept in `error`, the transfer is
// aborted, and `run` rethrows it after libcurl has returned.
struct HttpClient::Transfer {
  const HttpRequest* request = nullptr;
  const SseLimits* limits = nullptr;  // null for a collect
  const EventHandler* on_event = nullptr;
  CURL* easy = nullptr;
  std::uint64_t max_head_bytes = 0;
  HttpResponse response;
  std::optional<SseDecoder> decoder;
  std::exception_ptr error;
  bool body_started = false;
  bool error_body = false;
  Clock::time_point error_body_until;
  std::size_t body_read = 0;    // bytes of the request body handed to libcurl
  bool replay_refused = false;  // seek_cb refused to send the body again
  std::uint64_t head_bytes = 0;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;

  void fail(TransportErrorKind kind, const std::string& message) {
    if (!error) error = std::make_exception_ptr(TransportError(kind, message));
  }

  void start_body() {
    body_started = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    if (!response.ok()) {
      error_body = true;
      error_body_until = Clock::now() + kErrorBodyTime;
      return;
    }
    const std::string* type = response.header("content-type");
    if (limits != nullptr && type != nullptr && istarts_with(trim(*type), "text/event-stream")) {
      response.event_stream = true;
      decoder.emplace(*limits);
    }
  }

  void on_body(std::string_view chunk) {
    last_activity = Clock::now();
    if (!body_started) start_body();
    response.body_bytes += chunk.size();
    if (decoder) {
      decoder->feed(chunk, *on_event);
      return;
    }
    if (error_body) {
      // What is read is bounded, not only what is kept: past the limit the
      // transfer ends, and a compressed body is not decoded further.
      std::uint64_t room =
          request->max_error_bytes > response.body.size() ? request->max_error_bytes - response.body.size() : 0;
      response.body.append(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()))));
      if (chunk.size() > room) cut_error_body();
      return;
    }
    if (response.body.size() + chunk.size() > request->max_response_bytes) {
      fail(TransportErrorKind::ResponseTooLarge,
           "response body exceeds " + std::to_string(request->max_response_bytes) + " bytes");
      return;
    }
    response.body.append(chunk);
  }

  void cut_error_body() {
    response.body_truncated = true;
    if (!error) error = std::make_exception_ptr(ErrorBodyCut{});
  }

  void on_header(std::string_view line) {
    last_activity = Clock::now();
    head_bytes += line.size();
    if (head_bytes > max_head_bytes) {
      fail(TransportErrorKind::ResponseTooLarge, "response head exceeds " + std::to_string(max_head_bytes) + " bytes");
      return;
    }
    line = trim(line);
    // The end of a final head: the status is known from here on, body or
    // not (an interim 1xx head is followed by another).
    if (line.empty() && !body_started) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) start_body();
      return;
    }
    if (istarts_with(line, "HTTP/")) {
      response.headers.clear();  // a new response head, after an interim 1xx one
      return;
    }
    auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return;
    response.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }

  static std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    if (t->error) return 0;
    try {
      t->on_body(std::string_view(data, n));
    } catch (...) {
      t->error = std::current_exception();
    }
    return t->error ? 0 : n;
  }

  static std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    if (t->error) return 0;
    try {
      t->on_header(std::string_view(data, n));
    } catch (...) {
      t->error = std::current_exception();
    }
    return t->error ? 0 : n;
  }

  // The request body, handed to libcurl piece by piece.
  static std::size_t read_cb(char* buffer, std::size_t size, std::size_t count, void* self) noexcept {
    auto* t = static_cast<Transfer*>(self);
    const std::string& body = t->request->body;
    std::size_t n = std::min(size * count, body.size() - t->body_read);
    std::memcpy(buffer, body.data() + t->body_read, n);
    t->body_read += n;
    return n;
  }

  // libcurl rewinds the body to send the request again on a fresh connection
  // when a reused one closed before any reply. A body that has gone out may
  // have reached the peer, which may have acted on it: such a request is
  // not sent twice, the transfer fails instead.
  static int seek_cb(void* self, curl_off_t offset, int origin) noexcept {
    auto* t = static_cast<Transfer*>(self);
    if (origin == SEEK_SET && offset == 0 && t->body_read == 0) return CURL_SEEKFUNC_OK;
    t->replay_refused = true;
    return CURL_SEEKFUNC_FAIL;
  }

  static int progress_cb(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) noexcept {
    auto* t = static_cast<Transfer*>(self);
    if (t->error) return 1;
    try {
      if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_activity = Clock::now();
      }
      if (t->request->cancelled && t->request->cancelled()) t->fail(TransportErrorKind::Cancelled, "request cancelled");
    } catch (...) {
      t->error = std::current_exception();
    }
    return t->error ? 1 : 0;
  }

  // --- stages of HttpClient::run ---------------------------------------------

  // Sets every option of the transfer on the (reset) easy handle. The header
  // and resolve lists and the error buffer must outlive the transfer.
  void configure(const ClientConfig& config, curl_slist* header_list, const SlistGuard& resolve_list, char* errbuf,
                 Clock::time_point started) {
    curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy taken from the environment
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // Larger reads than the 16 KiB default: fewer callbacks and decoder passes
    // on a long body; libcurl still hands over whatever has arrived at once.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // Ask for the encodings libcurl decodes (gzip and deflate among them) and
    // have it decode them: a server may compress whether asked or not. The
    // size limits count the decoded bytes.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    if (resolve_list.list != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list.list);
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, static_cast<long>(config.transport.dns_ttl.count()));
    if (!config.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config.ca_file.c_str());
    set_http_version(config.http_version);
    set_method();
    set_timeouts(started);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  }

  void set_http_version(HttpVersion version) {
    switch (version) {
      case HttpVersion::Auto: break;
      case HttpVersion::Http1_1: curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)); break;
      case HttpVersion::Http2PriorKnowledge:
        if (curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)) != CURLE_OK) {
          invalid("HTTP/2 is not available in this libcurl");
        }
        break;
      case HttpVersion::Http3Preferred:
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_3));  // falls back when absent
        break;
      case HttpVersion::Http3Only:
        if (curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_3ONLY)) != CURLE_OK) {
          invalid("HTTP/3 is not available in this libcurl");
        }
        break;
    }
  }

  void set_method() {
    if (request->method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request->method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (request->method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->method.c_str());
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
      // Read through callbacks rather than given whole: libcurl then has to
      // ask before it sends the body a second time (seek_cb).
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::read_cb);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::seek_cb);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    }
  }

  void set_timeouts(Clock::time_point started) {
    auto connect_ms = request->connect_timeout.count() > 0 ? request->connect_timeout.count() : 10000;
    if (request->deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(*request->deadline - started).count() + 1;
      connect_ms = std::min<std::int64_t>(connect_ms, left);
      // A backstop only: drive() enforces the deadline itself.
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left + 1000));
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  }

  // Runs the attached transfer until libcurl reports it done, a callback or
  // a check failed, the request is cancelled, its deadline passes or no data
  // moved for its stall timeout. Returns libcurl's result of a finished
  // transfer (CURLE_OK otherwise; the failure is then in `error`).
  CURLcode drive(CURLM* multi, Clock::time_point started) {
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) fail(TransportErrorKind::Network, std::string("transfer failed: ") + curl_multi_strerror(mc));
      if (auto result = finished(multi)) return *result;
      if (error || stopped(started)) return CURLE_OK;
      curl_multi_poll(multi, nullptr, 0, poll_wait(), nullptr);
    }
  }

  static std::optional<CURLcode> finished(CURLM* multi) {
    std::optional<CURLcode> result;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    return result;
  }

  // Cancellation, deadline and stall checks; true when one ended the transfer.
  bool stopped(Clock::time_point started) {
    auto now = Clock::now();
    if (request->cancelled && request->cancelled()) {
      fail(TransportErrorKind::Cancelled, "request cancelled");
      return true;
    }
    // An error reply already received is the answer, with its status and
    // retry hint, whatever its body still owes when time runs out.
    if (error_body && (now >= error_body_until || (request->deadline && now >= *request->deadline) ||
                       (request->stall_timeout.count() > 0 && now - last_activity >= request->stall_timeout))) {
      cut_error_body();
      return true;
    }
    if (request->deadline && now >= *request->deadline) {
      fail(TransportErrorKind::DeadlineExceeded,
           "deadline exceeded after " +
               std::to_string(std::chrono::duration_cast<milliseconds>(now - started).count()) + " ms");
      return true;
    }
    if (request->stall_timeout.count() > 0 && now - last_activity >= request->stall_timeout) {
      fail(TransportErrorKind::Stalled, "no data moved for " + std::to_string(request->stall_timeout.count()) + " ms");
      return true;
    }
    return false;
  }

  // Wake at least every 20 ms to poll the cancellation check.
  int poll_wait() const {
    auto now = Clock::now();
    auto wait = milliseconds(20);
    if (request->deadline) wait = std::min(wait, std::chrono::ceil<milliseconds>(*request->deadline - now));
    if (request->stall_timeout.count() > 0) {
      wait = std::min(wait, std::chrono::ceil<milliseconds>(last_activity + request->stall_timeout - now));
    }
    if (error_body) wait = std::min(wait, std::chrono::ceil<milliseconds>(error_body_until - now));
    return static_cast<int>(std::max<std::int64_t>(wait.count(), 1));
  }

  HttpResponse finish() {
    if (!body_started) start_body();
    if (decoder) {
      response.stream_incomplete = decoder->finish();
      response.events = decoder->events();
    }
    return std::move(response);
  }
};

HttpClient::HttpClient(ClientConfig config) : config_(std::move(config)), pool_(std::make_unique<Pool>()) {
  global_init();
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Slot> HttpClient::take_slot() {
  {
    auto& idle = pool_->idle.get();
    std::lock_guard lock(idle.mutex);
    if (!idle.slots.empty()) {
      auto slot = std::move(idle.slots.back());
      idle.slots.pop_back();
      return slot;
    }
  }
  auto slot = std::make_unique<Slot>();
  if (slot->multi == nullptr || slot->easy == nullptr) throw std::bad_alloc();
  return slot;
}

void HttpClient::give_back(std::unique_ptr<Slot> slot) {
  auto& idle = pool_->idle.get();
  std::lock_guard lock(idle.mutex);
  if (idle.slots.size() < Pool::max_idle) idle.slots.push_back(std::move(slot));
}

HttpResponse HttpClient::collect(const HttpRequest& request) { return run(request, nullptr, nullptr); }

HttpResponse HttpClient::stream(const HttpRequest& request, const SseLimits& limits, const EventHandler& on_event) {
  return run(request, &limits, &on_event);
}

HttpResponse HttpClient::run(const HttpRequest& request, const SseLimits* limits, const EventHandler* on_event) {
  // Everything that can be refused is refused before a byte is sent.
  UrlParts url = check_url(request.url);
  if (!is_http_token(request.method)) invalid("request method is not an HTTP token");
  ValidatedHeaders headers = validated_headers(request);
  auto started = Clock::now();
  refuse_if_late(request, started);
  SlistGuard resolve_list = pinned_addresses(config_.transport, url);

  auto slot = take_slot();
  // Declared before the guard below, so they outlive it: detaching an
  // unfinished transfer can still call its callbacks, which write to both.
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Detaches the easy handle (which ends an unfinished transfer) and returns
  // the slot, on every way out of this function.
  struct Attached {
    HttpClient* client;
    std::unique_ptr<Slot>& slot;
    bool attached = false;
    ~Attached() {
      if (attached) curl_multi_remove_handle(slot->multi, slot->easy);
      curl_easy_reset(slot->easy);
      client->give_back(std::move(slot));
    }
  } attached{this, slot};
  curl_easy_reset(slot->easy);

  t.request = &request;
  t.limits = limits;
  t.on_event = on_event;
  t.easy = slot->easy;
  t.max_head_bytes = config_.transport.max_head_bytes;
  t.configure(config_, headers.list.list, resolve_list, errbuf, started);

  if (curl_multi_add_handle(slot->multi, slot->easy) != CURLM_OK) {
    throw TransportError(TransportErrorKind::Network, "libcurl refused the transfer");
  }
  attached.attached = true;
  CURLcode result = t.drive(slot->multi, started);

  if (t.error) {
    try {
      std::rethrow_exception(t.error);
    } catch (const StopStream&) {
      t.response.stopped = true;
      return std::move(t.response);
    } catch (const ErrorBodyCut&) {
      return t.finish();
    }
  }
  // An error reply whose body broke off (a reset connection, a bad
  // encoding) is still the reply the server gave.
  if (result != CURLE_OK && t.error_body) {
    t.response.body_truncated = true;
    return t.finish();
  }
  // A connection that closed after the body went out may get the request
  // retried on a fresh one (refused by seek_cb), or fail to open that fresh
  // one: either way the peer may have read the request.
  bool sent_before = t.replay_refused || (result == CURLE_COULDNT_CONNECT && t.body_read > 0);
  if (result != CURLE_OK && sent_before) {
    throw TransportError(TransportErrorKind::Network,
                         "request to " + describe_url(request.url) +
                             " failed: the connection closed after the request was sent, before any reply "
                             "(the request is not sent again)");
  }
  if (result != CURLE_OK) throw error_of(result, errbuf, request, headers.secrets);
  return t.finish();
}

}  // namespace ovra::transport
