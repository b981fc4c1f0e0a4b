/*
 * Constructing a Server binds a port and starts one accepting thread, which passes each socket to
 * a thread of its own. That thread parses a single request, appends it to a list guarded by a
 * mutex, and runs the handler with a Reply that writes to the socket. The stopping flag is shared
 * by the accept loop and every Reply, so destruction can end both before joining the threads.
 * Handlers for different connections may run at the same time, so state they capture needs its own
 * synchronisation.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the transport tests: a thread per
// connection, each connection closed after its reply. The handler writes
// raw bytes, so a test can send malformed, slow or cut-off replies.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class Reply {
 public:
  Reply(asio::ip::tcp::socket& socket, const std::atomic<bool>& stopping) : socket_(socket), stopping_(stopping) {}

  // Errors are recorded instead of thrown, so a client that hangs up doesn't end the handler's
  // thread with an exception. The flag stays set once a write has failed.
  void write(const std::string& bytes) {
    asio::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    if (ec) broken_ = true;
  }
  // A write failed: the client has gone.
  bool broken() const { return broken_; }
  // Sleeps, waking early when the server stops.
  void sleep(std::chrono::milliseconds ms) {
    auto until = std::chrono::steady_clock::now() + ms;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void head(int status, const std::vector<std::pair<std::string, std::string>>& headers, bool chunked = false) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    write(out + "\r\n");
  }
  // The size line is in hex: 16 bytes of data are sent after "10". Empty data produces "0" and a
  // blank line, which ends a chunked body, so a handler finishes with chunk("").
  void chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    write(size + data + "\r\n");
  }
  void respond(int status, const std::string& body,
               std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}}) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    head(status, headers);
    write(body);
  }

 private:
  asio::ip::tcp::socket& socket_;
  const std::atomic<bool>& stopping_;
  bool broken_ = false;
};

class Server {
 public:
  using Handler = std::function<void(const Request&, Reply&)>;

  // Port 0 lets the system pick a free port, which is read back for url(). The thread starts in
  // the body, once every member it uses has been initialised.
  explicit Server(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    // The flag must be set before the wake-up connection, or the loop could take that connection
    // for a client and block in accept again.
    stopping_ = true;
    asio::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);  // unblocks accept
    // Joining the accepting thread first means connections_ can no longer grow while the loop
    // below walks it.
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  unsigned short port() const { return port_; }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      asio::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      connections_.emplace_back([this, socket] { answer(*socket); });
    }
  }

  void answer(asio::ip::tcp::socket& socket) {
    Request request;
    if (!read_request(socket, request)) return;
    {
      // Recorded before the handler runs, so a test that has received a reply will find its
      // request in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    Reply reply(socket, stopping_);
    handler_(request, reply);
    asio::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  static bool read_request(asio::ip::tcp::socket& socket, Request& out) {
    asio::error_code ec;
    asio::streambuf buf;
    // read_until may take in bytes beyond the blank line; head_size marks where the head ends, and
    // the surplus is the start of the body.
    std::size_t head_size = asio::read_until(socket, buf, "\r\n\r\n", ec);
    if (ec) return false;
    std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::string head = data.substr(0, head_size);
    std::string rest = data.substr(head_size);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    out.method = first.substr(0, first.find(' '));
    // The target lies between the first and last spaces: in "GET /a?b=1 HTTP/1.1" these are at 3
    // and 10, giving 6 characters from position 4.
    out.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A repeated header keeps only its last value.
      out.headers[name] = value;
    }
    std::size_t length = out.headers.count("content-length") ? std::stoul(out.headers["content-length"]) : 0;
    if (rest.size() < length) {
      // Only the bytes not already buffered are read. If the client closes before sending them,
      // the request is neither recorded nor answered.
      std::string more(length - rest.size(), '\0');
      asio::read(socket, asio::buffer(more), ec);
      if (ec) return false;
      rest += more;
    }
    out.body = rest.substr(0, length);
    return true;
  }

  Handler handler_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;  // touched only by the accepting thread until it is joined
  std::thread thread_;
};

}  // namespace loopback
