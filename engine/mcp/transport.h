#pragma once
// How the client's JSON-RPC requests reach a server: over a child process's
// standard input and output, or over streamable HTTP. Internal to the client.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/json.h"
#include "engine/mcp/types.h"

namespace tarvello::mcp::detail {

using Clock = std::chrono::steady_clock;

// A request the server refused with HTTP 404 under the session it names: the
// server has forgotten the session (it restarted, or let it expire). The
// client starts a new session and sends the request again, once.
class SessionExpired : public MCPError {
 public:
  SessionExpired(std::string session_id, const std::string& message)
      : MCPError(message), session_id_(std::move(session_id)) {}
  const std::string& session_id() const noexcept { return session_id_; }

 private:
  std::string session_id_;
};

// A request that ran out of time; `method` names it. The session reports it
// with the whole timeout of the call it belongs to.
class TimedOut : public MCPError {
 public:
  TimedOut(std::string method, const std::string& message) : MCPError(message), method_(std::move(method)) {}
  const std::string& method() const noexcept { return method_; }

 private:
  std::string method_;
};

// Completes one request exactly once: with the JSON-RPC result, or with an
// MCPError (the server's JSON-RPC error, a timeout, a lost connection).
using Completion = std::function<void(std::exception_ptr, json)>;

class Transport {
 public:
  virtual ~Transport() = default;

  // Starts a request; `done` runs later on a thread of the transport (or at
  // once on the calling thread when the request cannot be sent). Never blocks
  // on the server's answer.
  virtual void request_async(const std::string& method, json params, std::chrono::milliseconds timeout,
                             Completion done) = 0;

  // Runs `task`, which may wait for the server, on a thread of the transport;
  // a transport without threads of its own runs it at once on the calling
  // thread. `closing` tells the task the transport is going away.
  virtual void run_async(std::function<void(bool closing)> task) { task(false); }

  // Sends a request and waits for its result on the calling thread.
  virtual json request(const std::string& method, json params, std::chrono::milliseconds timeout) = 0;

  // Sends a notification (no answer).
  virtual void notify(const std::string& method, json params, std::chrono::milliseconds timeout) = 0;

  // The protocol version agreed in the handshake, for transports that repeat it.
  virtual void set_protocol_version(const std::string& version) {}

  // Drops the session `expired` when it is still the current one, so that the
  // next handshake starts a new one; false when another call already did.
  // Until that handshake has answered, or end_renewal() is called, requests
  // wait for the new session instead of going out without one.
  virtual bool forget_session(const std::string& expired) { return false; }
  // The renewal that forget_session began is over, whatever its outcome.
  virtual void end_renewal() {}

  // `text` without the secrets this transport sends (header values, tokens in
  // the URL), for messages that may quote what the server sent back.
  virtual std::string redact(std::string text) const { return text; }
};

std::unique_ptr<Transport> make_stdio_transport(const std::vector<std::string>& argv);
std::unique_ptr<Transport> make_http_transport(const std::string& url, const MCPClientConfig& config);
void end_stdio_servers() noexcept;

// --- JSON-RPC pieces shared by the transports ---------------------------------

// Largest message a server may send, and deepest nesting of its JSON.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr int kMaxJsonDepth = 128;

// Parses one server message under the size and depth limits; the parser
// refuses text that is not UTF-8, and a message is its whole text: a NUL
// byte, which the parser would take for the end, is refused too. Throws
// MCPError.
json parse_message(std::string_view text);

std::string request_text(std::int64_t id, const std::string& method, const json& params);
std::string notification_text(const std::string& method, const json& params);

// Whether a message is a response (has an id and a result or an error).
bool is_response(const json& message);
// The integer id of a response, or -1 when it is not one of ours.
std::int64_t response_id(const json& message);
// The result of a response, or throws MCPError built from its error, whose
// text passes through `redact` (when given) before it is cut short.
json response_result(const json& message, const std::function<std::string(std::string)>& redact = {});

// The answer to a request the server sent us: an empty result for ping,
// "method not found" for anything else.
std::string answer_server_request(const json& message);

// The deadline `timeout` from now, clamped far in the future instead of
// overflowing.
Clock::time_point deadline_after(std::chrono::milliseconds timeout);

// Server text fit for a message: printable ASCII, other bytes as \xNN, cut
// after max_bytes.
std::string printable(std::string_view text, std::size_t max_bytes = 500);

[[noreturn]] void throw_timeout(const std::string& method, std::chrono::milliseconds timeout);

}  // namespace tarvello::mcp::detail
