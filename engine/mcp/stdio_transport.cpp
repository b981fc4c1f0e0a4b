// MCP over a child process's standard input and output: one JSON-RPC message
// per line. The child is started with fork and execvp straight from the
// argument vector (no shell ever sees it), and is sent SIGTERM should this
// process die without ending it; a reader thread completes the waiting
// requests by id, answers the server's pings and expires requests past their
// deadline. When the transport goes, the child gets its standard input closed,
// a grace period, SIGTERM, SIGKILL, and is always reaped.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "engine/core/base/worker_pool.h"
#include "engine/mcp/stdio_channel.h"
#include "engine/mcp/stdio_process.h"
#include "engine/mcp/transport.h"

namespace tarvello::mcp::detail {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kAbandonCheck{20};

class StdioTransport : public Transport {
 public:
  explicit StdioTransport(const std::vector<std::string>& argv) : channel_(std::make_shared<Channel>()) {
    if (argv.empty()) throw MCPError("MCP server command is empty: give the program and its arguments");
    for (const auto& arg : argv)
      if (arg.find('\0') != std::string::npos) throw MCPError("MCP server arguments may not hold NUL characters");
    pid_t pid = spawn(argv);
    channel_->pid = pid;
    try {
      child_ = std::make_shared<Child>(pid, channel_);
    } catch (...) {
      Child(pid, channel_).end();
      throw;
    }
    try {
      remember_server(child_);
      reader_ = std::thread([channel = channel_] { channel->read_loop(); });
    } catch (...) {
      child_->end();
      throw;
    }
  }

  // Never run in a forked child: the session abandons a parent's transport
  // there (its server and reader are the parent's).
  ~StdioTransport() override {
    child_->end();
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
    // connection ends, so this wait always ends; a caller that abandoned the
    // call (Ctrl-C) stops waiting at once, and the reader drops the answer.
    while (future.wait_for(kAbandonCheck) != std::future_status::ready) {
      if (call_abandoned()) throw MCPError("MCP call abandoned by its caller");
    }
    return future.get();
  }

  void notify(const std::string& method, json params, milliseconds timeout) override {
    channel_->write_line(notification_text(method, params), deadline_after(timeout));
  }

 private:
  pid_t spawn(const std::vector<std::string>& argv) {
    int in_pipe[2] = {-1, -1};   // the child's standard input
    int out_pipe[2] = {-1, -1};  // the child's standard output
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw MCPError("could not make a pipe: " + errno_text(errno));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      int error = errno;
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      throw MCPError("could not make a pipe: " + errno_text(error));
    }
    auto [pid, error] = start_server_process(argv, in_pipe[0], out_pipe[1]);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (error != 0) {
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      throw MCPError("could not start MCP server '" + printable(argv[0], 200) + "': " + errno_text(error));
    }
    channel_->to_child = in_pipe[1];
    channel_->from_child = out_pipe[0];
    int flags = ::fcntl(in_pipe[1], F_GETFL);
    if (flags >= 0) ::fcntl(in_pipe[1], F_SETFL, flags | O_NONBLOCK);
    return pid;
  }

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Child> child_;
  std::thread reader_;
  std::atomic<std::int64_t> next_id_{1};
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(const std::vector<std::string>& argv) {
  return std::make_unique<StdioTransport>(argv);
}

}  // namespace tarvello::mcp::detail
