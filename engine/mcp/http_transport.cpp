// MCP over streamable HTTP: every message is a POST to the server's endpoint,
// answered with a JSON body or with an event stream that is read up to the
// response of the same id; a stream that closes early, after naming its
// events, is resumed with a GET from its last event id. The session id the server hands out at the
// handshake goes with every later request, and so does the agreed protocol
// version. Requests overlap: each one has its own transfer. Redirects are
// never followed, so configured headers (bearer tokens) reach no other origin.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "engine/core/base/worker_pool.h"
#include "engine/mcp/transport.h"
#include "sdk/transport/http_client.h"
#include "sdk/core/text.h"
#include "sdk/transport/redact.h"

namespace tarvello::mcp::detail {
namespace {

namespace tp = ovra::transport;
using std::chrono::milliseconds;

constexpr milliseconds kCloseTimeout{2000};
constexpr std::size_t kMaxWorkers = 16;
// An answer waits for the server to take it (which a server may do slowly);
// so many go out side by side that hundreds of calls, each waiting in its
// stream for the answer to the server's ping, all get theirs in time.
constexpr std::size_t kMaxAnswers = 64;
constexpr std::size_t kMaxQueuedAnswers = 4096;
constexpr std::size_t kMaxResumes = 10000;
constexpr std::size_t kQuotedBodyBytes = 200;  // of a reply body that is not JSON-RPC, in a message

bool valid_session_id(const std::string& id) {
  if (id.empty() || id.size() > 1024) return false;
  for (unsigned char c : id)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// Threads for requests started without a waiting caller (a graph's tool call
// awaits them without blocking its own thread), or for the answers to the
// server's own requests. Made on demand, at most `max` of them; stopped and
// joined with the transport. Queued tasks still run at the end, told that the
// transport is closing, so each completes once.
class Workers {
 public:
  using Task = std::function<void(bool closing)>;

  explicit Workers(std::size_t max) : max_(max), state_(std::make_shared<State>()) {}

  ~Workers() {
    std::shared_ptr<State> state;
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(threads_mutex_);
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
      }
      state = state_;
      threads.swap(threads_);
    }
    state->wake.notify_all();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
    // Threads were never made, or one was let go: finish what is left here.
    State::drain(*state);
  }

  void post(Task task) {
    {
      std::lock_guard<std::mutex> guard(threads_mutex_);
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->stop) {
        state_->queue.push_back(std::move(task));
        // Every idle worker takes one queued task; a burst that outnumbers
        // them gets new workers at once. A new worker counts as idle from
        // here, before it first runs, so that the next post sees it.
        if (state_->queue.size() > state_->idle && threads_.size() < max_) {
          try {
            threads_.emplace_back([state = state_] { State::work(*state); });
            ++state_->idle;
          } catch (...) {
            if (threads_.empty()) {
              task = std::move(state_->queue.back());
              state_->queue.pop_back();
              goto refuse;
            }
          }
        }
        state_->wake.notify_one();
        return;
      }
    }
  refuse:
    task(true);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    std::size_t idle = 0;
    bool stop = false;

    // Runs on a new worker, which post() has already counted as idle.
    static void work(State& s) {
      std::unique_lock<std::mutex> lock(s.mutex);
      for (;;) {
        s.wake.wait(lock, [&] { return s.stop || !s.queue.empty(); });
        --s.idle;
        if (s.queue.empty()) return;  // stopping, nothing left
        Task task = std::move(s.queue.front());
        s.queue.pop_front();
        bool closing = s.stop;
        lock.unlock();
        run(task, closing);
        lock.lock();
        ++s.idle;
      }
    }

    static void drain(State& s) {
      for (;;) {
        Task task;
        {
          std::lock_guard<std::mutex> lock(s.mutex);
          if (s.queue.empty()) return;
          task = std::move(s.queue.front());
          s.queue.pop_front();
        }
        run(task, true);
      }
    }

    static void run(Task& task, bool closing) noexcept {
      try {
        task(closing);
      } catch (...) {
        // Tasks complete their requests themselves.
      }
    }
  };

  const std::size_t max_;
  std::mutex threads_mutex_;  // guards threads_
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;  // touched under threads_mutex_
};

// A request's answer as it arrives over one or more event streams.
struct Reading {
  std::int64_t id = 0;
  std::optional<json> answer;
  std::string last_event_id;  // of the last event seen: where a resumed stream goes on
  // Set once the request is over (answered, failed, timed out): the answers
  // to what the server asked in its stream that have not gone out yet are
  // dropped then, so they never hold up those of live requests.
  std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);
  ~Reading() { over->store(true); }
};

struct HttpSession : std::enable_shared_from_this<HttpSession> {
  tp::HttpClient client;
  std::string url;
  HeaderList headers;
  std::function<HeaderList()> dynamic_headers;
  tp::Secrets secrets;  // of the URL and the static headers
  std::atomic<std::int64_t> next_id{1};
  std::atomic<bool> closed{false};
  // Where the answers to the server's own requests go, off the reading thread;
  // set once by the transport, whose destructor finishes them.
  Workers* answers = nullptr;
  std::atomic<std::size_t> pending_answers{0};

  std::mutex mutex;
  std::string session_id;
  std::string protocol_version;
  // Between forgetting an expired session and the handshake that replaces
  // it: a request made then waits for the new session id rather than going
  // out with none, which the server would refuse.
  bool renewing = false;
  std::condition_variable renewed_cv;

  tp::Headers request_headers() {
    tp::Headers out;
    out.push_back({"Content-Type", "application/json"});
    out.push_back({"Accept", "application/json, text/event-stream"});
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!session_id.empty()) out.push_back({"Mcp-Session-Id", session_id});
      if (!protocol_version.empty()) out.push_back({"MCP-Protocol-Version", protocol_version});
    }
    for (const auto& [name, value] : headers) out.push_back({name, value});
    if (dynamic_headers) {
      for (auto& [name, value] : dynamic_headers()) out.push_back({std::move(name), std::move(value)});
    }
    return out;
  }

  tp::HttpRequest make_request(std::string body, Clock::time_point deadline, bool cancellable) {
    tp::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = request_headers();
    request.body = std::move(body);
    request.deadline = deadline;
    request.stall_timeout = milliseconds(0);  // the deadline governs
    request.max_response_bytes = kMaxMessageBytes;
    // A call its caller abandoned (Ctrl-C) ends its transfer too.
    if (cancellable) request.cancelled = [this] { return closed.load() || call_abandoned(); };
    return request;
  }

  std::string redact(std::string text) const {
    text = secrets.redact(std::move(text));
    if (dynamic_headers) {
      tp::Secrets more;
      try {
        for (const auto& [name, value] : dynamic_headers()) more.add_header_value(value);
      } catch (...) {
      }
      text = more.redact(std::move(text));
    }
    return text;
  }

  std::function<std::string(std::string)> redactor() const {
    return [this](std::string text) { return redact(std::move(text)); };
  }

  [[noreturn]] void transport_failure(const tp::TransportError& e, const std::string& method, milliseconds timeout) {
    if (e.kind() == tp::TransportErrorKind::DeadlineExceeded) throw_timeout(method, timeout);
    if (e.kind() == tp::TransportErrorKind::Cancelled && closed.load()) throw MCPError("MCP session closed");
    // The transport's messages carry no query, user information or header value.
    throw MCPError(std::string("MCP HTTP request failed: ") + e.what());
  }

  // `sent_session` is the session id the request went out with.
  [[noreturn]] void status_failure(const tp::HttpResponse& response, const std::string& sent_session) {
    std::string status = "HTTP " + std::to_string(response.status);
    if (response.status >= 300 && response.status < 400)
      throw MCPError("MCP server answered " + status + " (redirects are not followed)");
    if (response.status == 404 && !sent_session.empty())
      throw SessionExpired(sent_session, "MCP server answered " + status + ": the session has expired");
    // A JSON-RPC error in the body says more than the status; any other body
    // is quoted as it came (secrets taken out first, then cut).
    std::string detail;
    std::optional<json> message;
    try {
      message = parse_message(response.body);
    } catch (...) {
    }
    if (message && message->is_object() && message->contains("error")) {
      try {
        response_result(*message, redactor());
      } catch (const MCPError& e) {
        detail = std::string(": ") + e.what();
      } catch (...) {
      }
    } else if (!message && !response.body.empty()) {
      std::string whole = redact(response.body);
      std::string body = ovra::to_valid_utf8(whole, kQuotedBodyBytes);
      if (body.size() < whole.size()) body += "...";
      detail = ": \"" + body + "\"";
    }
    throw MCPError("MCP server answered " + status + detail);
  }

  bool has_session() {
    std::lock_guard<std::mutex> lock(mutex);
    return !session_id.empty();
  }

  bool forget_session(const std::string& expired) {
    std::lock_guard<std::mutex> lock(mutex);
    if (session_id != expired) return false;
    session_id.clear();
    protocol_version.clear();
    renewing = true;
    return true;
  }

  void end_renewal() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      renewing = false;
    }
    renewed_cv.notify_all();
  }

  // Waits while a renewal is under way, at most until the deadline (the
  // request then fails by its timeout) or until the call is given up.
  void wait_for_renewal(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    while (renewing && session_id.empty() && Clock::now() < deadline && !closed.load() && !call_abandoned())
      renewed_cv.wait_for(lock, milliseconds(20));
  }

  // A request made once no renewal holds it back. A renewal may begin between
  // the wait and the reading of the session id: a request made then would go
  // out with no session (the server answers 400), so it waits and is made again.
  tp::HttpRequest request_after_renewal(const std::string& text, Clock::time_point deadline) {
    for (;;) {
      wait_for_renewal(deadline);
      tp::HttpRequest request = make_request(text, deadline, true);
      if (tp::find_header(request.headers, "Mcp-Session-Id") || Clock::now() >= deadline || closed.load() ||
          call_abandoned())
        return request;
      std::lock_guard<std::mutex> lock(mutex);
      if (!renewing) return request;
    }
  }

  // The handshake's answer: the new session begins (with the id the server
  // gave, if any), and the requests waiting for it go on.
  void keep_session_id(const tp::HttpResponse& response) {
    const std::string* id = response.header("mcp-session-id");
    if (id && !valid_session_id(*id)) throw MCPError("MCP server sent an invalid session id");
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (id) session_id = *id;
      renewing = false;
    }
    renewed_cv.notify_all();
  }

  // A message that arrived with the answer to request `id`.
  void take(const json& message, Reading& reading) {
    if (message.is_array()) {
      for (const auto& item : message) take(item, reading);
      return;
    }
    if (!message.is_object()) return;
    if (message.contains("method")) {
      if (message.contains("id")) answer_request(message, reading.over);
      return;  // notifications are dropped
    }
    if (is_response(message) && response_id(message) == reading.id && !reading.answer) reading.answer = message;
  }

  // The server asked us something in the middle of a stream: the answer goes
  // back as a POST of its own, sent by a thread of the answers' own workers
  // so that reading goes on. Answers beyond the workers' number wait in their
  // queue (a server slow to take them still gets every one the protocol
  // requires) while the request whose stream asked is live; one that is over
  // by the answer's turn has its answer dropped. Only a server that leaves
  // kMaxQueuedAnswers of them untaken, far more than calls in flight ask for,
  // gets no more.
  void answer_request(const json& message, std::shared_ptr<std::atomic<bool>> over) {
    std::string text = answer_server_request(message);
    if (answers == nullptr) return;
    if (pending_answers.fetch_add(1) >= kMaxQueuedAnswers) {
      --pending_answers;
      return;
    }
    answers->post([self = shared_from_this(), text = std::move(text), over = std::move(over)](bool closing) {
      if (!closing && !over->load()) {
        try {
          tp::HttpRequest request = self->make_request(text, deadline_after(kCloseTimeout), true);
          self->client.collect(request);
        } catch (...) {
        }
      }
      --self->pending_answers;
    });
  }

  // Reads one response (a POST's or a resumed stream's) into `reading`.
  // False when the connection broke after the stream named an event, which
  // a resumed stream picks up.
  bool read(const tp::HttpRequest& request, Reading& reading, tp::HttpResponse& response, const std::string& method,
            milliseconds timeout) {
    tp::SseLimits limits;
    limits.max_line_bytes = kMaxMessageBytes;
    limits.max_event_bytes = kMaxMessageBytes;
    limits.max_total_bytes = 4 * kMaxMessageBytes;
    try {
      response = client.stream(request, limits, [&](const tp::SseEvent& event) {
        if (!event.id.empty()) reading.last_event_id.assign(event.id);
        if (event.data.empty()) return;
        take(parse_message(event.data), reading);
        // The response head (the handshake's session id) is kept.
        if (reading.answer) throw tp::StopStream{};
      });
    } catch (const tp::TransportError& e) {
      bool cut = e.kind() == tp::TransportErrorKind::Network || e.kind() == tp::TransportErrorKind::Protocol;
      if (cut && !reading.last_event_id.empty() && !closed.load()) return false;
      transport_failure(e, method, timeout);
    }
    return true;
  }

  // A GET that resumes the request's event stream after its last event.
  tp::HttpRequest resume_request(const Reading& reading, Clock::time_point deadline) {
    tp::HttpRequest request = make_request(std::string(), deadline, true);
    request.method = "GET";
    for (auto& h : request.headers) {
      if (h.name == "Accept") h.value = "text/event-stream";
    }
    std::erase_if(request.headers, [](const tp::Header& h) { return h.name == "Content-Type"; });
    request.headers.push_back({"Last-Event-ID", reading.last_event_id});
    return request;
  }

  json call(const std::string& method, const json& params, milliseconds timeout) {
    if (closed.load()) throw MCPError("MCP session closed");
    Reading reading;
    reading.id = next_id.fetch_add(1);
    auto deadline = deadline_after(timeout);
    tp::HttpRequest request = method == "initialize"
                                  ? make_request(request_text(reading.id, method, params), deadline, true)
                                  : request_after_renewal(request_text(reading.id, method, params), deadline);
    const std::string* sent = tp::find_header(request.headers, "Mcp-Session-Id");
    std::string sent_session = sent ? *sent : std::string();
    tp::HttpResponse response;
    bool whole = read(request, reading, response, method, timeout);
    if (whole && !reading.answer && !response.ok()) status_failure(response, sent_session);
    if (whole && method == "initialize") keep_session_id(response);
    if (whole && !reading.answer && !response.event_stream && !response.body.empty())
      take(parse_message(response.body), reading);
    // A server with an event store may close a stream before the answer and
    // expect the client to come back for the rest, as may a cut connection.
    for (std::size_t resumes = 0; !reading.answer && (!whole || response.event_stream); ++resumes) {
      if (reading.last_event_id.empty() || resumes == kMaxResumes) break;
      if (resumes > 0) pause_before_resuming(resumes, deadline);
      if (closed.load()) throw MCPError("MCP session closed");
      if (Clock::now() >= deadline) throw_timeout(method, timeout);
      whole = read(resume_request(reading, deadline), reading, response, method, timeout);
      if (whole && !reading.answer && !response.ok()) status_failure(response, sent_session);
    }
    if (!reading.answer) throw MCPError("MCP server's reply to '" + method + "' held no response");
    return response_result(*reading.answer, redactor());
  }

  // A stream that keeps closing without news is retried less and less often.
  void pause_before_resuming(std::size_t resumes, Clock::time_point deadline) {
    auto pause = std::min(milliseconds(20) * static_cast<int>(std::min<std::size_t>(resumes, 25)), milliseconds(500));
    auto until = std::min(Clock::now() + pause, deadline);
    while (Clock::now() < until && !closed.load() && !call_abandoned()) std::this_thread::sleep_for(milliseconds(10));
  }

  void send_notification(const std::string& method, const json& params, milliseconds timeout) {
    if (closed.load()) throw MCPError("MCP session closed");
    auto deadline = deadline_after(timeout);
    tp::HttpRequest request = request_after_renewal(notification_text(method, params), deadline);
    const std::string* sent = tp::find_header(request.headers, "Mcp-Session-Id");
    std::string sent_session = sent ? *sent : std::string();
    tp::HttpResponse response;
    try {
      response = client.collect(request);
    } catch (const tp::TransportError& e) {
      transport_failure(e, method, timeout);
    }
    if (!response.ok()) status_failure(response, sent_session);
  }

  // Tells the server the session is over. Best effort.
  void end_session() noexcept {
    try {
      if (!has_session()) return;
      tp::HttpRequest request = make_request(std::string(), deadline_after(kCloseTimeout), false);
      request.method = "DELETE";
      client.collect(request);
    } catch (...) {
    }
  }
};

class HttpTransport : public Transport {
 public:
  HttpTransport(const std::string& url, const MCPClientConfig& config) : session_(std::make_shared<HttpSession>()) {
    session_->url = url;
    session_->headers = config.headers;
    session_->dynamic_headers = config.dynamic_headers;
    session_->secrets.add_url(url);
    for (const auto& [name, value] : config.headers) session_->secrets.add_header_value(value);
    session_->answers = answers_.get();
  }

  ~HttpTransport() override {
    session_->closed.store(true);
    workers_.reset();  // in-flight transfers see the flag and stop
    answers_.reset();
    session_->end_session();
  }

  void request_async(const std::string& method, json params, milliseconds timeout, Completion done) override {
    auto task = [session = session_, method, params = std::move(params), timeout,
                 done = std::move(done)](bool closing) mutable {
      std::exception_ptr error;
      json result;
      try {
        if (closing) throw MCPError("MCP session closed");
        result = session->call(method, params, timeout);
      } catch (...) {
        error = std::current_exception();
      }
      done(std::move(error), std::move(result));
    };
    workers_->post(std::move(task));
  }

  void run_async(std::function<void(bool closing)> task) override { workers_->post(std::move(task)); }

  json request(const std::string& method, json params, milliseconds timeout) override {
    return session_->call(method, params, timeout);
  }

  void notify(const std::string& method, json params, milliseconds timeout) override {
    session_->send_notification(method, params, timeout);
  }

  void set_protocol_version(const std::string& version) override {
    std::lock_guard<std::mutex> lock(session_->mutex);
    session_->protocol_version = version;
  }

  bool forget_session(const std::string& expired) override { return session_->forget_session(expired); }

  void end_renewal() override { session_->end_renewal(); }

  std::string redact(std::string text) const override { return session_->redact(std::move(text)); }

 private:
  std::shared_ptr<HttpSession> session_;
  std::unique_ptr<Workers> workers_ = std::make_unique<Workers>(kMaxWorkers);
  // The answers to the server's requests have threads of their own: a
  // request's reading waits for the server, which may wait for an answer, so
  // answers queued behind the readings of every worker would never run.
  std::unique_ptr<Workers> answers_ = std::make_unique<Workers>(kMaxAnswers);
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(const std::string& url, const MCPClientConfig& config) {
  return std::make_unique<HttpTransport>(url, config);
}

}  // namespace tarvello::mcp::detail
