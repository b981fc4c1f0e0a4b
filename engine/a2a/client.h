#pragma once
// Client of a remote A2A agent over JSON-RPC and server-sent events.
//
// Discovery reads the agent card at the base URL's well-known path and keeps
// it. The first call that needs the agent picks the wire dialect from the
// card (1.0 before 0.3 when it offers both over JSON-RPC); without a usable
// card it probes the base URL, 1.0 first, and keeps the dialect that answered.
//
// Safety: every exchange has a deadline; a non-positive timeout falls back to
// the default one rather than meaning "no limit". Replies are bounded in size
// and nesting; a stream ends when no event has come for the timeout or when it
// passes its byte cap. The authorization header is refused with CR, LF or NUL
// in it, appears in no message, and goes only to the base URL's origin: an
// interface that the card places on another origin is called without it.
//
// Thread-safe: settings and discovery state sit behind one mutex that no
// network call holds.
//
// Belongs to the process that made it (its connections and its lock): in a
// forked child every call throws ovra::fork::Inherited, and dropping it there
// closes nothing.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/a2a/errors.h"
#include "engine/a2a/types.h"
#include "sdk/core/fork.h"

namespace ovra::transport {
class HttpClient;
}

namespace tarvello::a2a {

class A2AClient {
 public:
  // Called once per stream event, in order, on the calling thread. Returning
  // true stops reading the stream; an exception stops it and leaves the call.
  using Observer = std::function<bool(const StreamEvent&)>;

  static constexpr std::chrono::seconds kDefaultTimeout{30};

  explicit A2AClient(std::string base_url);
  ~A2AClient();
  A2AClient(const A2AClient&) = delete;
  A2AClient& operator=(const A2AClient&) = delete;

  void set_timeout(std::chrono::seconds timeout);
  std::optional<WireDialect> wire_dialect() const;
  // Empty: no header. Throws std::invalid_argument for CR, LF or NUL.
  void set_authorization_header(std::string value);

  AgentCard fetch_agent_card(bool force = false);

  Task send_message_sync(const std::string& text, const std::string& task_id, const std::string& context_id);
  Task send_message_sync(const MessageSendParams& params);
  Task send_message_stream(const std::string& text, Observer on_event, const std::string& task_id,
                           const std::string& context_id);
  Task send_message_stream(const MessageSendParams& params, Observer on_event);
  Task get_task(const std::string& task_id, int history_length);
  Task cancel_task(const std::string& task_id);

  const std::string& base_url() const noexcept { return base_url_; }

 private:
  struct Endpoint;
  struct Settings;
  class Exchange;

  Settings settings() const;
  std::optional<AgentCard> discover(const Settings& s);
  Endpoint endpoint_from_card(const AgentCard& card, const Settings& s) const;
  std::optional<Endpoint> selected_or_card(bool& probing);
  void select(const Endpoint& endpoint);
  template <class Call>
  auto with_endpoint(Call&& call) -> decltype(call(std::declval<const Endpoint&>()));

  const std::string base_url_;
  const std::string origin_;
  std::unique_ptr<ovra::transport::HttpClient> http_;
  std::atomic<std::uint64_t> next_id_{1};

  mutable std::mutex mutex_;
  std::chrono::seconds timeout_ = kDefaultTimeout;
  std::string authorization_;
  std::optional<AgentCard> card_;
  std::unique_ptr<Endpoint> selected_;
  const ovra::fork::Owner owner_{"A2AClient", "A2AClient"};
};

}  // namespace tarvello::a2a
