#include "engine/a2a/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "engine/a2a/wire.h"
#include "engine/core/base/worker_pool.h"
#include "sdk/transport/http_client.h"
#include "sdk/core/text.h"
#include "sdk/transport/redact.h"

namespace tarvello::a2a {
namespace {

namespace transport = ovra::transport;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kMethodNotFound = -32601;
constexpr std::int32_t kVersionNotSupported = -32009;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// scheme://host:port with the default port filled in, or empty for a URL
// that does not parse; two URLs share an origin only when both parse.
std::string origin_of(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return {};
  std::string origin;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart which, unsigned flags) {
      char* out = nullptr;
      std::string value;
      if (curl_url_get(handle, which, &out, flags) == CURLUE_OK && out != nullptr) value = out;
      curl_free(out);
      return value;
    };
    std::string scheme = part(CURLUPART_SCHEME, 0);
    std::string host = part(CURLUPART_HOST, 0);
    std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme.empty() && !host.empty()) {
      origin = scheme + "://" + host + ":" + port;
      std::transform(origin.begin(), origin.end(), origin.begin(), lower);
    }
  }
  curl_url_cleanup(handle);
  return origin;
}

void check_base_url(const std::string& url) {
  bool scheme = url.size() > 7 && (iequals(url.substr(0, 7), "http://") || iequals(url.substr(0, 8), "https://"));
  bool clean = std::none_of(url.begin(), url.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
  if (!scheme || !clean) throw std::invalid_argument("A2A base URL must be an absolute http or https URL");
}

std::string fresh_message_id() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::uint64_t hi = random(), lo = random();
  hi = (hi & ~0xF000ull) | 0x4000ull;        // version 4
  lo = (lo & ~(3ull << 62)) | (2ull << 62);  // RFC 4122 variant
  std::string out;
  for (int i = 15; i >= 0; --i) out.push_back(hex[(hi >> (i * 4)) & 0xF]);
  for (int i = 15; i >= 0; --i) out.push_back(hex[(lo >> (i * 4)) & 0xF]);
  for (std::size_t at : {8u, 13u, 18u, 23u}) out.insert(at, 1, '-');
  return out;
}

MessageSendParams text_params(const std::string& text, const std::string& task_id, const std::string& context_id) {
  MessageSendParams params;
  params.message.parts.push_back(Part::text_part(text));
  if (!task_id.empty()) params.message.task_id = task_id;
  if (!context_id.empty()) params.message.context_id = context_id;
  params.configuration.emplace().blocking = true;
  return params;
}

// How much of an error reply's body a message quotes.
constexpr std::size_t kQuotedBodyBytes = 200;

// The result of a reply that has arrived whole. An HTTP error status is named
// whatever the body: a JSON-RPC error in it says more (and keeps its code);
// any other body is quoted as it came, secrets taken out first, then cut. A
// caller with a wrong token learns of a 401, not of a protocol problem.
json reply_result(const transport::HttpResponse& response, const char* method, std::uint64_t id,
                  const transport::Secrets& secrets) {
  if (!response.ok()) {
    std::string status = std::string("A2A agent answered ") + method + " with HTTP " + std::to_string(response.status);
    std::optional<json> reply;
    try {
      reply = wire::parse(response.body, "A2A reply");
    } catch (const std::exception&) {
    }
    if (reply && reply->is_object() && reply->contains("error")) {
      try {
        wire::rpc_result(*reply, id, &secrets);
      } catch (const A2ARpcError& e) {
        throw A2ARpcError(e.code(), status + ": " + e.what());
      } catch (const std::exception&) {
        // No JSON-RPC error after all: quoted below like any other body.
      }
    }
    if (!response.body.empty()) {
      std::string whole = secrets.redact(response.body);
      std::string quoted = ovra::to_valid_utf8(whole, kQuotedBodyBytes);
      status += ": \"" + quoted + (quoted.size() < whole.size() ? "...\"" : "\"");
    }
    throw std::runtime_error(status);
  }
  return wire::rpc_result(wire::parse(response.body, "A2A reply"), id, &secrets);
}

// The task a stream describes, built from its events as they come. The
// first event names the task; events of another task (an agent may report on
// several in one stream) still reach the caller's observer but never change
// this one.
class StreamAssembly {
 public:
  // True when the event is about the stream's own task.
  bool apply(const StreamEvent& event) {
    switch (event.type) {
      case StreamEvent::Type::Task:
        if (!event.task) {
          started();
        } else {
          if (!mine(event.task->id)) return false;
          task_ = *event.task;
        }
        return true;
      case StreamEvent::Type::StatusUpdate:
        if (!event.status_update) return true;
        if (!mine(event.status_update->task_id)) return false;
        started(event.status_update->task_id, event.status_update->context_id);
        task_->status = event.status_update->status;
        return true;
      case StreamEvent::Type::ArtifactUpdate:
        if (!event.artifact_update) return true;
        if (!mine(event.artifact_update->task_id)) return false;
        started(event.artifact_update->task_id, event.artifact_update->context_id);
        add_artifact(*event.artifact_update);
        return true;
    }
    return true;
  }
  bool any() const { return task_.has_value(); }
  Task result() { return task_ ? std::move(*task_) : Task{}; }

 private:
  void started(const std::string& id = {}, const std::string& context_id = {}) {
    if (task_) return;
    task_.emplace();
    task_->id = id;
    task_->context_id = context_id;
  }
  void add_artifact(const TaskArtifactUpdateEvent& update) {
    for (auto& artifact : task_->artifacts) {
      if (artifact.artifact_id != update.artifact.artifact_id) continue;
      if (update.append) {
        artifact.parts.insert(artifact.parts.end(), update.artifact.parts.begin(), update.artifact.parts.end());
      } else {
        artifact = update.artifact;
      }
      return;
    }
    task_->artifacts.push_back(update.artifact);
  }

  // An event naming no task, or coming first, belongs to the stream's task.
  bool mine(const std::string& id) const { return !task_ || id.empty() || task_->id.empty() || id == task_->id; }

  std::optional<Task> task_;
};

// Thrown from inside the event handler to end the transfer early.
struct StopReading {};

}  // namespace

struct A2AClient::Endpoint {
  WireDialect dialect = WireDialect::V1_0;
  std::string url;
  std::string tenant;
  bool authorized = false;  // the URL shares the base URL's origin
};

struct A2AClient::Settings {
  std::chrono::seconds timeout;
  std::string authorization;
  transport::Secrets secrets;  // the authorization value and the base URL's tokens
};

// One JSON-RPC exchange with an endpoint under the settings of the moment.
class A2AClient::Exchange {
 public:
  Exchange(A2AClient& client, const Endpoint& endpoint)
      : client_(client), endpoint_(endpoint), settings_(client.settings()), secrets_(settings_.secrets) {
    secrets_.add_url(endpoint_.url);
  }

  json call(wire::Method method, const json& params) {
    auto request = make_request(method, params, "application/json");
    request.deadline = Clock::now() + settings_.timeout;
    request.max_response_bytes = wire::kMaxReplyBytes;
    return reply_result(client_.http_->collect(request), wire::method_name(endpoint_.dialect, method), id_, secrets_);
  }

  Task stream(const json& params, const Observer& on_event) {
    auto method = wire::Method::SendStreamingMessage;
    auto request = make_request(method, params, "text/event-stream");
    // No deadline: a stream lasts as long as the agent works, but never
    // longer than the timeout without an event, nor past its byte cap.
    auto last_event = Clock::now();
    bool idle = false;
    request.cancelled = [&] {
      idle = Clock::now() - last_event >= settings_.timeout;
      return idle || call_abandoned();
    };
    request.max_response_bytes = wire::kMaxReplyBytes;
    transport::SseLimits limits{wire::kMaxEventBytes, wire::kMaxEventBytes, wire::kMaxStreamBytes};
    StreamAssembly assembly;
    auto deliver = [&](StreamEvent event) {
      bool own = assembly.apply(event);
      bool stop = on_event(event);
      if (stop || (own && event.is_final())) throw StopReading{};
    };
    transport::HttpResponse response;
    try {
      response = client_.http_->stream(request, limits, [&](const transport::SseEvent& sse) {
        last_event = Clock::now();
        deliver(
            wire::decode_stream_result(wire::rpc_result(wire::parse(sse.data, "A2A stream event"), id_, &secrets_)));
      });
      if (!response.event_stream) {
        // An agent may answer a stream request with one plain reply.
        deliver(wire::decode_stream_result(
            reply_result(response, wire::method_name(endpoint_.dialect, method), id_, secrets_)));
      }
    } catch (const StopReading&) {
      return assembly.result();
    } catch (const transport::TransportError& error) {
      if (idle && error.kind() == transport::TransportErrorKind::Cancelled) {
        throw transport::TransportError(
            transport::TransportErrorKind::Stalled,
            "A2A stream sent no event for " + std::to_string(settings_.timeout.count()) + " s");
      }
      throw;
    }
    if (!response.ok()) reply_result(response, wire::method_name(endpoint_.dialect, method), id_, secrets_);
    if (!assembly.any()) throw std::runtime_error("A2A stream ended before any event");
    return assembly.result();
  }

 private:
  transport::HttpRequest make_request(wire::Method method, const json& params, const char* accept) {
    transport::HttpRequest request;
    request.method = "POST";
    request.url = endpoint_.url;
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", accept},
                       {"A2A-Version", wire::version_header(endpoint_.dialect)}};
    if (endpoint_.authorized && !settings_.authorization.empty()) {
      request.headers.push_back({"Authorization", settings_.authorization});
    }
    id_ = client_.next_id_++;
    request.body = wire::request_envelope(id_, method, endpoint_.dialect, params).dump();
    request.stall_timeout = settings_.timeout;
    request.connect_timeout = std::min<std::chrono::milliseconds>(std::chrono::seconds(10), settings_.timeout);
    // A call its caller abandoned (Ctrl-C) ends its transfer.
    request.cancelled = [] { return call_abandoned(); };
    return request;
  }

  A2AClient& client_;
  const Endpoint& endpoint_;
  Settings settings_;
  transport::Secrets secrets_;  // the settings' and the endpoint URL's
  std::uint64_t id_ = 0;        // of the request made last
};

A2AClient::A2AClient(std::string base_url) : base_url_(std::move(base_url)), origin_(origin_of(base_url_)) {
  check_base_url(base_url_);
  http_ = std::make_unique<transport::HttpClient>();
}

// In a forked child the connections are the parent's: they are left as they
// are, never closed (nor their TLS sessions ended) from here.
A2AClient::~A2AClient() {
  if (owner_.inherited()) ovra::fork::abandon(std::move(http_));
}

A2AClient::Settings A2AClient::settings() const {
  Settings s;
  {
    std::lock_guard lock(mutex_);
    s.timeout = timeout_.count() > 0 ? timeout_ : kDefaultTimeout;
    s.authorization = authorization_;
  }
  s.secrets.add_header_value(s.authorization);
  s.secrets.add_url(base_url_);
  return s;
}

void A2AClient::set_timeout(std::chrono::seconds timeout) {
  owner_.check();
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
}

std::optional<WireDialect> A2AClient::wire_dialect() const {
  owner_.check();
  std::lock_guard lock(mutex_);
  if (!selected_) return std::nullopt;
  return selected_->dialect;
}

void A2AClient::set_authorization_header(std::string value) {
  owner_.check();
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument("the authorization header must not contain CR, LF or NUL");
  }
  std::lock_guard lock(mutex_);
  authorization_ = std::move(value);
}

// The card at the well-known path, or at the older one; none when the agent
// serves neither.
std::optional<AgentCard> A2AClient::discover(const Settings& s) {
  std::string root = base_url_;
  while (!root.empty() && root.back() == '/') root.pop_back();
  for (const char* path : {"/.well-known/agent-card.json", "/.well-known/agent.json"}) {
    transport::HttpRequest request;
    request.method = "GET";
    request.url = root + path;
    request.headers = {{"Accept", "application/json"}};
    if (!s.authorization.empty()) request.headers.push_back({"Authorization", s.authorization});
    request.deadline = Clock::now() + s.timeout;
    request.stall_timeout = s.timeout;
    request.connect_timeout = std::min<std::chrono::milliseconds>(std::chrono::seconds(10), s.timeout);
    request.max_response_bytes = wire::kMaxReplyBytes;
    auto response = http_->collect(request);
    if (response.status == 404 || response.status == 410) continue;
    if (!response.ok()) {
      throw std::runtime_error("A2A agent card request answered HTTP " + std::to_string(response.status));
    }
    return wire::decode_agent_card(wire::parse(response.body, "A2A agent card"));
  }
  return std::nullopt;
}

AgentCard A2AClient::fetch_agent_card(bool force) {
  owner_.check();
  if (!force) {
    std::lock_guard lock(mutex_);
    if (card_) return *card_;
  }
  auto card = discover(settings());
  if (!card) {
    throw std::runtime_error("A2A agent at " + transport::describe_url(base_url_) + " serves no agent card");
  }
  std::lock_guard lock(mutex_);
  card_ = *card;
  if (force) selected_.reset();
  return std::move(*card);
}

// JSON-RPC over HTTP, 1.0 before 0.3; an interface on another origin is
// called without the authorization header.
A2AClient::Endpoint A2AClient::endpoint_from_card(const AgentCard& card, const Settings&) const {
  const AgentInterface* best = nullptr;
  WireDialect dialect = WireDialect::V0_3;
  for (const auto& i : card.supported_interfaces) {
    if (!iequals(i.protocol_binding, "JSONRPC")) continue;
    bool v1 = !i.protocol_version.empty() && i.protocol_version[0] == '1';
    bool v03 = i.protocol_version.empty() || i.protocol_version.rfind("0.3", 0) == 0;
    if (v1 && (best == nullptr || dialect != WireDialect::V1_0)) {
      best = &i;
      dialect = WireDialect::V1_0;
    } else if (v03 && best == nullptr) {
      best = &i;
    }
  }
  Endpoint endpoint;
  if (best == nullptr) return endpoint;  // url left empty: no usable interface
  endpoint.dialect = dialect;
  endpoint.url = best->url.empty() ? base_url_ : best->url;
  endpoint.tenant = best->tenant;
  endpoint.authorized = !origin_.empty() && origin_of(endpoint.url) == origin_;
  return endpoint;
}

void A2AClient::select(const Endpoint& endpoint) {
  std::lock_guard lock(mutex_);
  selected_ = std::make_unique<Endpoint>(endpoint);
}

// Runs `call` on the selected endpoint; selects one first from the card, or
// by probing the base URL when the agent has no usable card.
template <class Call>
auto A2AClient::with_endpoint(Call&& call) -> decltype(call(std::declval<const Endpoint&>())) {
  std::optional<Endpoint> chosen;
  std::optional<AgentCard> card;
  {
    std::lock_guard lock(mutex_);
    if (selected_)
      chosen = *selected_;
    else
      card = card_;
  }
  if (chosen) return call(*chosen);
  Settings s = settings();
  if (!card) {
    card = discover(s);
    if (card) {
      std::lock_guard lock(mutex_);
      card_ = *card;
    }
  }
  if (card) {
    Endpoint endpoint = endpoint_from_card(*card, s);
    if (!endpoint.url.empty()) {
      select(endpoint);
      return call(endpoint);
    }
  }
  Endpoint probe{WireDialect::V1_0, base_url_, "", true};
  for (WireDialect dialect : {WireDialect::V1_0, WireDialect::V0_3}) {
    probe.dialect = dialect;
    try {
      auto result = call(probe);
      select(probe);
      return result;
    } catch (const A2ARpcError& error) {
      // Only an unknown method or version says the agent speaks the other
      // dialect; any other error is an answer in this one.
      bool other_dialect = error.code() == kMethodNotFound || error.code() == kVersionNotSupported;
      if (dialect == WireDialect::V1_0 && other_dialect) continue;
      select(probe);
      throw;
    }
  }
  throw std::logic_error("unreachable");
}

Task A2AClient::send_message_sync(const std::string& text, const std::string& task_id, const std::string& context_id) {
  return send_message_sync(text_params(text, task_id, context_id));
}

Task A2AClient::send_message_sync(const MessageSendParams& params) {
  owner_.check();
  MessageSendParams sent = params;
  if (sent.message.message_id.empty()) sent.message.message_id = fresh_message_id();
  return with_endpoint([&](const Endpoint& endpoint) {
    json body = wire::encode_send_params(sent, endpoint.dialect, endpoint.tenant);
    return wire::decode_send_result(Exchange(*this, endpoint).call(wire::Method::SendMessage, body));
  });
}

Task A2AClient::send_message_stream(const std::string& text, Observer on_event, const std::string& task_id,
                                    const std::string& context_id) {
  return send_message_stream(text_params(text, task_id, context_id), std::move(on_event));
}

Task A2AClient::send_message_stream(const MessageSendParams& params, Observer on_event) {
  owner_.check();
  MessageSendParams sent = params;
  if (sent.message.message_id.empty()) sent.message.message_id = fresh_message_id();
  if (sent.configuration) sent.configuration->blocking.reset();  // a stream answers as it goes
  return with_endpoint([&](const Endpoint& endpoint) {
    json body = wire::encode_send_params(sent, endpoint.dialect, endpoint.tenant);
    return Exchange(*this, endpoint).stream(body, on_event);
  });
}

Task A2AClient::get_task(const std::string& task_id, int history_length) {
  owner_.check();
  if (history_length < 0) throw std::invalid_argument("history_length must not be negative");
  return with_endpoint([&](const Endpoint& endpoint) {
    json body = wire::encode_task_query(task_id, history_length, endpoint.dialect, endpoint.tenant);
    return wire::decode_task(Exchange(*this, endpoint).call(wire::Method::GetTask, body));
  });
}

Task A2AClient::cancel_task(const std::string& task_id) {
  owner_.check();
  return with_endpoint([&](const Endpoint& endpoint) {
    json body = wire::encode_task_id(task_id, endpoint.dialect == WireDialect::V1_0 ? endpoint.tenant : "");
    return wire::decode_task(Exchange(*this, endpoint).call(wire::Method::CancelTask, body));
  });
}

}  // namespace tarvello::a2a
