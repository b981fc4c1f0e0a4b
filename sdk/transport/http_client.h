#pragma once
// HTTP client of the provider runtime, on libcurl: one request out, either the
// whole body back (collect) or a server-sent-event stream handed to a callback
// event by event (stream).
//
// Safety of the wire: only http and https are spoken and redirects are never
// followed; header names and values with CR or LF are refused; proxies from
// the environment are not used; URLs, header values and query strings never
// appear in exception messages. Every call has a deadline, a stall limit,
// size limits and a cancellation check polled while it waits, and no
// exception ever crosses libcurl's C frames: a throwing callback aborts the
// transfer and its exception is rethrown once libcurl has returned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/transport/errors.h"
#include "sdk/transport/options.h"
#include "sdk/transport/sse.h"

namespace ovra::transport {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First header of that name (ASCII case-insensitive), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name) noexcept;

struct HttpRequest {
  std::string method = "POST";
  std::string url;  // http or https only
  Headers headers;
  std::string body;
  // Absolute end of the whole call, connection and body included.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Longest wait without a byte moving; zero disables the check.
  std::chrono::milliseconds stall_timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  // Largest successful body a collect accepts (over it: ResponseTooLarge).
  std::uint64_t max_response_bytes = 16 * 1024 * 1024;
  // Largest error body read (decoded bytes): the transfer ends there, with
  // the reply as far as it came. An error body is also read for a few
  // seconds at most, and no longer than the deadline: an error reply whose
  // head has arrived is returned, status and headers whole, not lost to a
  // body that never ends.
  std::uint64_t max_error_bytes = 64 * 1024;
  // Polled while the call waits (from libcurl's progress callback and the
  // transfer loop, on the calling thread); true stops the call.
  std::function<bool()> cancelled;
};

struct HttpResponse {
  long status = 0;
  Headers headers;
  // The body of a collect, of an error reply, or of a stream request that the
  // server answered with something other than an event stream.
  std::string body;
  bool body_truncated = false;     // an error body cut short (its limit, its time, the deadline, a broken body)
  bool event_stream = false;       // the body was decoded as server-sent events
  bool stream_incomplete = false;  // the event stream ended inside an event
  bool stopped = false;            // the event handler ended the stream (StopStream)
  std::uint64_t events = 0;
  std::uint64_t body_bytes = 0;  // bytes received after decoding transfer framing

  bool ok() const noexcept { return status >= 200 && status < 300; }
  const std::string* header(std::string_view name) const noexcept { return find_header(headers, name); }
};

struct ClientConfig {
  TransportOptions transport;
  HttpVersion http_version = HttpVersion::Auto;
  std::string ca_file;  // empty: the system's certificate store
};

// Thrown by a stream's event handler to end the stream there: stream() then
// returns the response as far as it came (status and headers; `stopped` set)
// instead of an error. The connection is closed, not read to its end.
struct StopStream {};

class HttpClient {
 public:
  using EventHandler = std::function<void(const SseEvent&)>;

  explicit HttpClient(ClientConfig config = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns the response with its whole body. Throws
  // TransportError for everything but an HTTP status.
  HttpResponse collect(const HttpRequest& request);

  // Sends the request; a 2xx text/event-stream reply is decoded under `limits`
  // and each event handed to `on_event` on the calling thread as it arrives.
  // Any other reply is collected into `body`. An exception of `on_event` stops
  // the transfer and is rethrown as it was.
  HttpResponse stream(const HttpRequest& request, const SseLimits& limits, const EventHandler& on_event);

  const ClientConfig& config() const noexcept { return config_; }

 private:
  struct Slot;
  struct Transfer;
  HttpResponse run(const HttpRequest& request, const SseLimits* limits, const EventHandler* on_event);
  std::unique_ptr<Slot> take_slot();
  void give_back(std::unique_ptr<Slot> slot);

  ClientConfig config_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The URL as it may appear in a message: scheme, host, port and path, without
// user information, query or fragment.
std::string describe_url(std::string_view url);

}  // namespace ovra::transport
