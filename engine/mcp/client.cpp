#include "engine/mcp/client.h"

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/core/base/json_members.h"
#include "engine/mcp/transport.h"
#include "sdk/transport/headers.h"
#include "sdk/core/fork.h"

namespace tarvello::mcp {

namespace detail {

namespace {

constexpr const char* kRequestedVersion = "2025-11-25";
constexpr std::array<const char*, 4> kKnownVersions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
constexpr const char* kClientVersion = "0.13.0";

// A server's optional members: what is absent or not a text reads as empty.
std::string text_member(const json& object, const char* name) {
  const json* value = find_member(object, name, NullMember::Present);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

json json_member(const json& object, const char* name) {
  const json* value = find_member(object, name, NullMember::Present);
  return value != nullptr ? *value : json();
}

void check_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // Names are not echoed when they are not tokens: they may hold the very
    // characters that would break a message, or a secret pasted in by mistake.
    if (!ovra::transport::is_http_token(name)) throw std::invalid_argument("MCP header name is not an HTTP token");
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        throw std::invalid_argument("MCP header '" + name + "' has a control character (CR, LF, NUL...) in its value");
  }
}

void check_url(const std::string& url) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  std::string head = lower(url.substr(0, 8));
  bool scheme = head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
  bool clean = true;
  for (unsigned char c : url) clean = clean && c > 0x20 && c != 0x7F;
  // The URL itself is not echoed: it may carry a key in its query.
  if (!scheme || !clean || url.size() <= (head.rfind("https://", 0) == 0 ? 8u : 7u))
    throw std::invalid_argument("MCP server URL must be an absolute http or https URL");
}

}  // namespace

// The one connection the client and its tools share. Every failure that
// leaves it passes through the transport's redaction, since a server may
// quote the caller's token back in any text it sends. A server that forgot
// the session (HTTP 404) gets a new handshake and the request once more,
// within the request's own timeout.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<Transport> transport, std::chrono::milliseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  // In a forked child the session (its server, its session id, its request
  // ids, its threads and connections) is the parent's: the copy goes
  // without a word to the server, and nothing of it is joined or locked.
  ~Session() {
    if (owner_.inherited()) ovra::fork::abandon(std::move(transport_));
  }

  bool initialize(const std::string& client_name) {
    refuse_if_inherited();
    try {
      std::lock_guard<std::mutex> once(handshake_lock_);
      if (initialized()) return true;
      client_name_ = client_name;
      try {
        handshake(deadline_after(timeout_), "initialize");
      } catch (const TimedOut& e) {
        throw_timeout(e.method(), timeout_);
      }
      return true;
    } catch (const MCPError& e) {
      throw redacted(e);
    }
  }

  bool is_initialized() const {
    refuse_if_inherited();
    std::lock_guard<std::mutex> lock(state_mutex_);
    return initialized_;
  }

  InitializeResult initialize_result() const {
    refuse_if_inherited();
    std::lock_guard<std::mutex> lock(state_mutex_);
    return init_;
  }

  json request(const std::string& method, json params) {
    refuse_if_inherited();
    // The deadline is taken first: an implicit handshake counts against it.
    auto deadline = deadline_after(timeout_);
    try {
      return request_until(method, std::move(params), deadline);
    } catch (const MCPError& e) {
      throw redacted(e);
    }
  }

  // Starts a request whose completion runs on a transport thread. A session
  // that is not initialised (never yet, or its renewal failed) is
  // initialised first, and a session the server forgot is renewed, on a
  // thread of the transport that may wait.
  void request_async(const std::string& method, json params, Completion done) {
    refuse_if_inherited();
    auto deadline = deadline_after(timeout_);
    std::weak_ptr<Session> weak = weak_from_this();
    if (!initialized()) {
      auto task = [weak, method, params = std::move(params), deadline, done](bool closing) mutable {
        std::exception_ptr error;
        json result;
        auto self = weak.lock();
        try {
          if (closing || !self) throw MCPError("MCP session closed");
          result = self->request_until(method, std::move(params), deadline);
        } catch (...) {
          error = std::current_exception();
          if (self) error = self->redacted(error);
        }
        done(std::move(error), std::move(result));
      };
      try {
        transport_->run_async(std::move(task));
      } catch (const MCPError& e) {
        throw redacted(e);
      }
      return;
    }
    Completion finish = [weak, method, params, deadline, done = std::move(done)](std::exception_ptr error,
                                                                                 json result) mutable {
      auto self = weak.lock();
      if (error && self) {
        try {
          std::rethrow_exception(error);
        } catch (const SessionExpired& expired) {
          try {
            self->renew(expired.session_id(), deadline, method);
            result = self->transport_->request(method, std::move(params), self->left_until(deadline, method));
            error = nullptr;
          } catch (...) {
            error = std::current_exception();
          }
        } catch (...) {
        }
        if (error) error = self->redacted(self->whole_timeout(error));
      }
      done(std::move(error), std::move(result));
    };
    try {
      transport_->request_async(method, std::move(params), left_until(deadline, method), std::move(finish));
    } catch (const MCPError& e) {
      throw redacted(e);
    }
  }

  MCPError redacted(const MCPError& e) const { return MCPError(transport_->redact(e.what())); }

  std::exception_ptr redacted(std::exception_ptr error) const {
    try {
      std::rethrow_exception(error);
    } catch (const MCPError& e) {
      return std::make_exception_ptr(redacted(e));
    } catch (...) {
      return error;
    }
  }

 private:
  // A forked child's use would reach the parent's server under the parent's
  // session id and request ids: the parent's call would get the child's
  // answer. Refused at once, and the child makes a client of its own.
  void refuse_if_inherited() const {
    if (owner_.inherited()) throw MCPError(owner_.refusal());
  }

  bool initialized() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return initialized_;
  }

  // The request under `deadline`, after the handshake when the session is
  // not initialised, and once more in a new session when the server forgot
  // the one it went out with.
  json request_until(const std::string& method, json params, Clock::time_point deadline) {
    try {
      ensure_initialized(deadline, method);
      try {
        return transport_->request(method, params, left_until(deadline, method));
      } catch (const SessionExpired& expired) {
        renew(expired.session_id(), deadline, method);
      }
      return transport_->request(method, std::move(params), left_until(deadline, method));
    } catch (const TimedOut& e) {
      throw_timeout(e.method(), timeout_);
    }
  }

  // A timeout of a piece of the call (what was left of its time) reported
  // as the call's own.
  std::exception_ptr whole_timeout(std::exception_ptr error) const {
    try {
      std::rethrow_exception(error);
    } catch (const TimedOut& e) {
      try {
        throw_timeout(e.method(), timeout_);
      } catch (...) {
        return std::current_exception();
      }
    } catch (...) {
    }
    return error;
  }

  void ensure_initialized(Clock::time_point deadline, const std::string& method) {
    if (initialized()) return;
    std::lock_guard<std::mutex> once(handshake_lock_);
    if (!initialized()) handshake(deadline, method);
  }

  // What is left of the request's time; a passed deadline is its timeout.
  std::chrono::milliseconds left_until(Clock::time_point deadline, const std::string& method) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw_timeout(method, timeout_);
    return left;
  }

  // A new session in place of `expired`, unless another call made one already.
  void renew(const std::string& expired, Clock::time_point deadline, const std::string& method) {
    std::lock_guard<std::mutex> once(handshake_lock_);
    if (!transport_->forget_session(expired)) {
      if (!initialized()) handshake(deadline, method);
      return;
    }
    // Requests made meanwhile wait for the new session; a handshake that
    // fails (or never starts, out of time) lets them go on.
    struct Ended {
      Transport& transport;
      ~Ended() { transport.end_renewal(); }
    } ended{*transport_};
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      initialized_ = false;
    }
    handshake(deadline, method);
  }

  // Called with handshake_lock_ held.
  // `method` is the request the handshake is made for, named when it runs
  // out of time.
  void handshake(Clock::time_point deadline, const std::string& method) {
    json params = {{"protocolVersion", kRequestedVersion},
                   {"capabilities", json::object()},
                   {"clientInfo", {{"name", client_name_}, {"version", kClientVersion}}}};
    json result = transport_->request("initialize", std::move(params), left_until(deadline, method));
    if (!result.is_object()) throw MCPError("MCP server's initialize result is not an object");
    InitializeResult init;
    init.protocol_version = text_member(result, "protocolVersion");
    bool known = false;
    for (const char* v : kKnownVersions) known = known || init.protocol_version == v;
    if (!known) {
      // Redacted before the cut, so that no piece of a secret survives it.
      throw MCPError("MCP server chose protocol version '" + printable(transport_->redact(init.protocol_version), 40) +
                     "', which this client does not speak");
    }
    init.capabilities = json_member(result, "capabilities");
    init.server_info = json_member(result, "serverInfo");
    init.instructions = text_member(result, "instructions");
    init.raw = result;
    transport_->set_protocol_version(init.protocol_version);
    transport_->notify("notifications/initialized", json(), left_until(deadline, method));
    std::lock_guard<std::mutex> lock(state_mutex_);
    init_ = std::move(init);
    initialized_ = true;
  }

  std::unique_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_;
  // Held for a whole round trip to the server.
  std::mutex handshake_lock_;
  std::string client_name_ = "tarvello";  // the one the first handshake gave
  mutable std::mutex state_mutex_;
  bool initialized_ = false;
  InitializeResult init_;
  const ovra::fork::Owner owner_{"MCPClient", "MCPClient"};
};

namespace {

json call_params(const std::string& name, const json& arguments) {
  json params = json::object();
  params["name"] = name;
  params["arguments"] = arguments;
  return params;
}

// Completes an awaiting coroutine from a transport thread: the result is
// posted to the coroutine's own executor, whose work it keeps counted.
asio::awaitable<json> call_async(std::shared_ptr<Session> session, std::string name, json arguments) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, json)>(
      [session = std::move(session), name = std::move(name), arguments = std::move(arguments)](auto handler) mutable {
        using Handler = decltype(handler);
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<Handler>(std::move(handler));
        Completion done = [shared, home](std::exception_ptr error, json result) {
          asio::post(home, [shared, error = std::move(error), result = std::move(result)]() mutable {
            std::move (*shared)(error, std::move(result));
          });
        };
        try {
          session->request_async("tools/call", call_params(name, arguments), done);
        } catch (...) {
          done(std::current_exception(), json());
        }
      },
      asio::use_awaitable);
}

std::string text_or_throw(const Session& session, const std::string& name, const CallToolResult& result) {
  std::string text = call_result_text(result);
  if (result.is_error) throw session.redacted(MCPError("MCP tool '" + name + "' reported an error: " + text));
  return text;
}

asio::awaitable<std::string> execute_on(std::shared_ptr<Session> session, std::string name, json arguments) {
  json raw = co_await call_async(session, name, std::move(arguments));
  co_return text_or_throw(*session, name, parse_call_tool_result(raw));
}

}  // namespace
}  // namespace detail

// --- parsing -----------------------------------------------------------------------

ToolDefinition parse_tool_definition(const json& raw) {
  if (!raw.is_object()) throw MCPError("MCP server listed a tool that is not an object");
  auto name = raw.find("name");
  if (name == raw.end() || !name->is_string() || name->get<std::string>().empty())
    throw MCPError("MCP server listed a tool without a name");
  ToolDefinition d;
  d.name = name->get<std::string>();
  d.title = detail::text_member(raw, "title");
  d.description = detail::text_member(raw, "description");
  d.icons = detail::json_member(raw, "icons");
  d.input_schema = detail::json_member(raw, "inputSchema");
  d.output_schema = detail::json_member(raw, "outputSchema");
  d.annotations = detail::json_member(raw, "annotations");
  d.execution = detail::json_member(raw, "execution");
  d.meta = detail::json_member(raw, "_meta");
  d.raw = raw;
  return d;
}

CallToolResult parse_call_tool_result(const json& raw) {
  if (!raw.is_object()) throw MCPError("MCP server's tools/call result is not an object");
  CallToolResult r;
  auto content = raw.find("content");
  r.content = content != raw.end() ? *content : json::array();
  r.structured_content = detail::json_member(raw, "structuredContent");
  auto is_error = raw.find("isError");
  r.is_error = is_error != raw.end() && is_error->is_boolean() && is_error->get<bool>();
  r.meta = detail::json_member(raw, "_meta");
  r.raw = raw;
  return r;
}

std::string call_result_text(const CallToolResult& result) {
  if (result.content.is_array() && !result.content.empty()) {
    std::string text;
    bool first = true;
    for (const auto& item : result.content) {
      if (!first) text += "\n";
      first = false;
      if (item.is_object() && item.value("type", "") == "text" && item.contains("text") && item["text"].is_string())
        text += item["text"].get<std::string>();
      else
        text += item.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return text;
  }
  if (!result.structured_content.is_null())
    return result.structured_content.dump(-1, ' ', false, json::error_handler_t::replace);
  if (result.content.is_array()) return std::string();
  return result.content.dump(-1, ' ', false, json::error_handler_t::replace);
}

// --- MCPTool -------------------------------------------------------------------------

MCPTool::MCPTool(std::shared_ptr<detail::Session> session, ToolDefinition definition)
    : session_(std::move(session)), definition_(std::move(definition)) {}

ChatTool MCPTool::get_definition() {
  ChatTool tool;
  tool.name = definition_.name;
  tool.description = definition_.description;
  tool.parameters = definition_.input_schema.is_object() ? definition_.input_schema
                                                         : json{{"type", "object"}, {"properties", json::object()}};
  return tool;
}

std::string MCPTool::get_name() { return definition_.name; }

CallToolResult MCPTool::execute_result(const json& args) {
  return parse_call_tool_result(session_->request("tools/call", detail::call_params(definition_.name, args)));
}

std::string MCPTool::execute(const json& args) {
  return detail::text_or_throw(*session_, definition_.name, execute_result(args));
}

asio::awaitable<std::string> MCPTool::execute_async(const json& args) {
  // Not a coroutine itself: the arguments are copied now, while the caller's
  // reference is certainly alive.
  return detail::execute_on(session_, definition_.name, json(args));
}

// --- MCPClient -----------------------------------------------------------------------

void end_stdio_servers() noexcept { detail::end_stdio_servers(); }

MCPClient::MCPClient(const std::string& server_url) : MCPClient(server_url, MCPClientConfig{}) {}

MCPClient::MCPClient(const std::string& server_url, MCPClientConfig config) {
  detail::check_url(server_url);
  detail::check_headers(config.headers);
  if (config.request_timeout.count() <= 0) throw std::invalid_argument("MCP request_timeout must be positive");
  auto timeout = config.request_timeout;
  session_ = std::make_shared<detail::Session>(detail::make_http_transport(server_url, config), timeout);
}

MCPClient::MCPClient(std::vector<std::string> argv) : MCPClient(std::move(argv), MCPClientConfig{}) {}

MCPClient::MCPClient(std::vector<std::string> argv, MCPClientConfig config) {
  if (config.request_timeout.count() <= 0) throw std::invalid_argument("MCP request_timeout must be positive");
  session_ = std::make_shared<detail::Session>(detail::make_stdio_transport(argv), config.request_timeout);
}

MCPClient::~MCPClient() = default;

bool MCPClient::initialize(const std::string& client_name) { return session_->initialize(client_name); }

bool MCPClient::is_initialized() const { return session_->is_initialized(); }

InitializeResult MCPClient::get_initialize_result() const { return session_->initialize_result(); }

ListToolsPage MCPClient::list_tools(const std::optional<std::string>& cursor) {
  json params = json::object();
  if (cursor) params["cursor"] = *cursor;
  json result = session_->request("tools/list", std::move(params));
  if (!result.is_object()) throw MCPError("MCP server's tools/list result is not an object");
  auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) throw MCPError("MCP server's tools/list result has no tool list");
  ListToolsPage page;
  page.tools.reserve(tools->size());
  for (const auto& raw : *tools) page.tools.push_back(parse_tool_definition(raw));
  auto next = result.find("nextCursor");
  if (next != result.end() && next->is_string()) page.next_cursor = next->get<std::string>();
  page.meta = detail::json_member(result, "_meta");
  page.raw = std::move(result);
  return page;
}

std::vector<ToolDefinition> MCPClient::get_tool_definitions() {
  std::vector<ToolDefinition> all;
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  for (std::size_t pages = 0;; ++pages) {
    if (pages == kMaxPages)
      throw MCPError("MCP server's tool list goes on past " + std::to_string(kMaxPages) + " pages");
    ListToolsPage page = list_tools(cursor);
    for (auto& tool : page.tools) all.push_back(std::move(tool));
    if (!page.next_cursor || page.next_cursor->empty()) break;
    if (!seen.insert(*page.next_cursor).second) throw MCPError("MCP server repeated a tools/list cursor");
    cursor = std::move(page.next_cursor);
  }
  return all;
}

std::vector<std::unique_ptr<Tool>> MCPClient::get_tools() {
  std::vector<std::unique_ptr<Tool>> tools;
  for (auto& definition : get_tool_definitions())
    tools.push_back(std::make_unique<MCPTool>(session_, std::move(definition)));
  return tools;
}

json MCPClient::call_tool(const std::string& name, const json& arguments) {
  return session_->request("tools/call", detail::call_params(name, arguments));
}

CallToolResult MCPClient::call_tool_result(const std::string& name, const json& arguments) {
  return parse_call_tool_result(call_tool(name, arguments));
}

}  // namespace tarvello::mcp
