// MCP over a child process's standard input and output: one JSON-RPC message
// per line. The child is started with posix_spawnp straight from the argument
// vector (no shell ever sees it); a reader thread completes the waiting
// requests by id, answers the server's pings and expires requests past their
// deadline. When the transport goes, the child gets its standard input closed,
// a grace period, SIGTERM, SIGKILL, and is always reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "engine/mcp/transport.h"

extern char** environ;

namespace tarvello::mcp::detail {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kGracePeriod{2000};
constexpr milliseconds kTermPeriod{2000};
constexpr milliseconds kReplyTimeout{5000};

std::string errno_text(int error) { return std::strerror(error); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Waiter {
  std::string method;
  milliseconds timeout;
  Clock::time_point deadline;
  Completion done;
};

// What the reader thread shares with the transport. The reader holds it by
// shared ownership, so it stays valid even if the reader must be let go.
struct Channel {
  int to_child = -1;    // the child's standard input (our write end, non-blocking)
  int from_child = -1;  // the child's standard output (our read end)
  std::mutex write_mutex;

  std::mutex mutex;
  std::map<std::int64_t, Waiter> waiters;
  bool closed = false;
  std::string close_reason;
  std::atomic<bool> stop{false};

  ~Channel() {
    close_fd(to_child);
    close_fd(from_child);
  }

  // Writes one whole message before the deadline. Throws MCPError.
  void write_line(const std::string& text, Clock::time_point deadline) {
    std::string line = text;
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(write_mutex);
    if (to_child < 0) throw MCPError("MCP server connection is closed");
    // A write to a child that has gone raises SIGPIPE, which would end a
    // process that does not ignore it: block it on this thread for the write
    // and swallow the one the write caused.
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    int failure = 0;
    bool timed_out = false;
    std::size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::write(to_child, line.data() + sent, line.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          timed_out = true;
          break;
        }
        pollfd p{to_child, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        continue;
      }
      failure = n < 0 ? errno : EIO;
      break;
    }
    if (failure == EPIPE && !was_pending) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (timed_out) throw MCPError("MCP server did not read its input in time");
    if (failure == EPIPE) throw MCPError("MCP server closed its input (it has exited)");
    if (failure != 0) throw MCPError("writing to the MCP server failed: " + errno_text(failure));
  }

  // Removes and returns the waiter of id, if it is still there.
  bool take(std::int64_t id, Waiter& out) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = waiters.find(id);
    if (it == waiters.end()) return false;
    out = std::move(it->second);
    waiters.erase(it);
    return true;
  }

  // Fails every waiting request and refuses new ones.
  void close_all(const std::string& reason) {
    std::map<std::int64_t, Waiter> failed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!closed) {
        closed = true;
        close_reason = reason;
      }
      failed.swap(waiters);
    }
    for (auto& [id, waiter] : failed) complete(waiter, std::make_exception_ptr(MCPError(reason)), json());
  }

  static void complete(Waiter& waiter, std::exception_ptr error, json result) noexcept {
    try {
      waiter.done(std::move(error), std::move(result));
    } catch (...) {
      // A completion carries its own failures; nothing may stop the reader.
    }
  }

  void expire(Clock::time_point now) {
    std::vector<Waiter> expired;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = waiters.begin(); it != waiters.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second));
          it = waiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& waiter : expired) {
      std::exception_ptr error;
      try {
        throw_timeout(waiter.method, waiter.timeout);
      } catch (...) {
        error = std::current_exception();
      }
      complete(waiter, error, json());
    }
  }

  int poll_wait_ms() {
    auto wait = milliseconds(100);
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [id, waiter] : waiters) {
      auto left = std::chrono::ceil<milliseconds>(waiter.deadline - now);
      if (left < wait) wait = left;
    }
    return static_cast<int>(std::max<long long>(wait.count(), 0));
  }

  void handle(const json& message) {
    if (message.is_array()) {
      for (const auto& item : message) handle(item);
      return;
    }
    if (!message.is_object()) return;
    if (message.contains("method")) {
      // A request of the server gets an answer; a notification is dropped.
      if (message.contains("id")) {
        try {
          write_line(answer_server_request(message), Clock::now() + kReplyTimeout);
        } catch (...) {
          // The next read shows whether the server is gone.
        }
      }
      return;
    }
    if (!is_response(message)) return;
    Waiter waiter;
    if (!take(response_id(message), waiter)) return;  // late (expired) or unknown
    try {
      json result = response_result(message);
      complete(waiter, nullptr, std::move(result));
    } catch (...) {
      complete(waiter, std::current_exception(), json());
    }
  }

  void read_loop() {
    std::string buffer;
    std::string reason = "MCP server connection closed";
    char chunk[64 * 1024];
    try {
      while (!stop.load()) {
        expire(Clock::now());
        pollfd p{from_child, POLLIN, 0};
        int ready = ::poll(&p, 1, poll_wait_ms());
        if (ready < 0 && errno != EINTR) {
          reason = "waiting for the MCP server failed: " + errno_text(errno);
          break;
        }
        if (ready <= 0) continue;
        ssize_t n = ::read(from_child, chunk, sizeof chunk);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          reason = "reading from the MCP server failed: " + errno_text(errno);
          break;
        }
        if (n == 0) {
          reason = "MCP server closed its output (it has exited)";
          break;
        }
        std::size_t scanned = buffer.size();
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto end = buffer.find('\n', scanned); end != std::string::npos; end = buffer.find('\n', start)) {
          std::string_view line(buffer.data() + start, end - start);
          start = end + 1;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
          handle(parse_message(line));
        }
        buffer.erase(0, start);
        if (buffer.size() > kMaxMessageBytes)
          throw MCPError("MCP server sent a message larger than " + std::to_string(kMaxMessageBytes) + " bytes");
      }
      if (stop.load()) reason = "MCP session closed";
    } catch (const std::exception& e) {
      // A message that breaks the rules ends the connection: the stream
      // cannot be trusted past it.
      reason = e.what();
    } catch (...) {
      reason = "MCP server connection failed";
    }
    close_all(reason);
  }
};

class StdioTransport : public Transport {
 public:
  explicit StdioTransport(const std::vector<std::string>& argv) : channel_(std::make_shared<Channel>()) {
    if (argv.empty()) throw MCPError("MCP server command is empty: give the program and its arguments");
    for (const auto& arg : argv)
      if (arg.find('\0') != std::string::npos) throw MCPError("MCP server arguments may not hold NUL characters");
    spawn(argv);
    try {
      reader_ = std::thread([channel = channel_] { channel->read_loop(); });
    } catch (...) {
      end_child();
      throw;
    }
  }

  ~StdioTransport() override {
    end_child();
    channel_->stop.store(true);
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();
      else
        reader_.join();
    }
    channel_->close_all("MCP session closed");
  }

  void request_async(const std::string& method, json params, milliseconds timeout, Completion done) override {
    std::int64_t id = next_id_.fetch_add(1);
    std::string text = request_text(id, method, params);
    auto deadline = deadline_after(timeout);
    std::string refused;
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      if (channel_->closed)
        refused = channel_->close_reason;
      else
        channel_->waiters.emplace(id, Waiter{method, timeout, deadline, std::move(done)});
    }
    if (!refused.empty()) {
      done(std::make_exception_ptr(MCPError(refused)), json());
      return;
    }
    try {
      channel_->write_line(text, deadline);
    } catch (...) {
      Waiter waiter;
      if (channel_->take(id, waiter)) Channel::complete(waiter, std::current_exception(), json());
    }
  }

  json request(const std::string& method, json params, milliseconds timeout) override {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    request_async(method, std::move(params), timeout, [promise](std::exception_ptr error, json result) {
      if (error)
        promise->set_exception(error);
      else
        promise->set_value(std::move(result));
    });
    // The reader expires the request at its deadline, or fails it when the
    // connection ends, so this wait always ends.
    return future.get();
  }

  void notify(const std::string& method, json params, milliseconds timeout) override {
    channel_->write_line(notification_text(method, params), deadline_after(timeout));
  }

 private:
  void spawn(const std::vector<std::string>& argv) {
    int in_pipe[2] = {-1, -1};   // the child's standard input
    int out_pipe[2] = {-1, -1};  // the child's standard output
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw MCPError("could not make a pipe: " + errno_text(errno));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      int error = errno;
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      throw MCPError("could not make a pipe: " + errno_text(error));
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // dup2 clears close-on-exec on the copies; every other descriptor of
    // these pipes closes at exec.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    // The child starts with default signal handling and nothing blocked,
    // whatever this process ignores (a Python parent ignores SIGPIPE).
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int error = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (error != 0) {
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      throw MCPError("could not start MCP server '" + printable(argv[0], 200) + "': " + errno_text(error));
    }
    pid_ = pid;
    channel_->to_child = in_pipe[1];
    channel_->from_child = out_pipe[0];
    int flags = ::fcntl(in_pipe[1], F_GETFL);
    if (flags >= 0) ::fcntl(in_pipe[1], F_SETFL, flags | O_NONBLOCK);
  }

  // True once the child has been reaped (or is not ours to reap any more).
  bool reaped(milliseconds within) {
    auto until = Clock::now() + within;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
      if (r < 0 && errno != EINTR) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  void end_child() noexcept {
    if (pid_ <= 0) return;
    {
      // Closing its input asks a well-behaved server to exit.
      std::lock_guard<std::mutex> lock(channel_->write_mutex);
      close_fd(channel_->to_child);
    }
    if (!reaped(kGracePeriod)) {
      ::kill(pid_, SIGTERM);
      if (!reaped(kTermPeriod)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    pid_ = -1;
  }

  std::shared_ptr<Channel> channel_;
  std::thread reader_;
  pid_t pid_ = -1;
  std::atomic<std::int64_t> next_id_{1};
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(const std::vector<std::string>& argv) {
  return std::make_unique<StdioTransport>(argv);
}

}  // namespace tarvello::mcp::detail
