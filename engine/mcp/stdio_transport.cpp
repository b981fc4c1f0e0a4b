// MCP over a child process's standard input and output: one JSON-RPC message
// per line. The child is started with fork and execvp straight from the
// argument vector (no shell ever sees it), and is sent SIGTERM should this
// process die without ending it; a reader thread completes the waiting
// requests by id, answers the server's pings and expires requests past their
// deadline. When the transport goes, the child gets its standard input closed,
// a grace period, SIGTERM, SIGKILL, and is always reaped.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "engine/core/base/worker_pool.h"
#include "engine/mcp/transport.h"

namespace tarvello::mcp::detail {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kGracePeriod{2000};
constexpr milliseconds kTermPeriod{2000};
constexpr std::size_t kMaxQueuedBytes = 1 << 20;
constexpr milliseconds kAbandonCheck{20};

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
  pid_t pid = -1;       // the child's process, set before the reader starts

  // Bytes on their way to the child, in order; a message is queued whole.
  // Guarded by write_mutex, which no thread holds while it waits.
  std::mutex write_mutex;
  std::string out;
  std::size_t out_start = 0;  // out[0, out_start) has been written
  std::uint64_t queued = 0;   // bytes ever queued
  std::uint64_t written = 0;  // bytes ever written
  int write_error = 0;        // errno of the write that failed; nothing is written after it

  std::mutex mutex;
  std::map<std::int64_t, Waiter> waiters;
  bool closed = false;
  std::string close_reason;
  std::atomic<bool> stop{false};

  ~Channel() {
    close_fd(to_child);
    close_fd(from_child);
  }

  // Queues one whole message and waits until it has gone out, or until the
  // deadline. A message that could not go out in time stays queued whole, so
  // the stream keeps its framing; the reader sends it when the server reads
  // again. Throws MCPError.
  void write_line(const std::string& text, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(write_mutex);
    enqueue(text);
    std::uint64_t end = queued;
    for (;;) {
      flush();
      if (written >= end) return;
      if (write_error != 0) break;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw MCPError("MCP server did not read its input in time");
      int fd = to_child;
      lock.unlock();
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
      lock.lock();
    }
    if (write_error == EPIPE) throw MCPError(closed_end("input"));
    if (write_error == EBADF) throw MCPError("MCP server connection is closed");
    throw MCPError("writing to the MCP server failed: " + errno_text(write_error));
  }

  // Queues the answer to a request of the server and sends what the pipe
  // takes now: the reader never waits for a server that does not read. A
  // server that leaves kMaxQueuedBytes unread gets no further answers.
  void queue_answer(const std::string& text) {
    std::lock_guard<std::mutex> lock(write_mutex);
    if (write_error != 0 || unsent() > kMaxQueuedBytes) return;
    enqueue(text);
    flush();
  }

  // Sends queued bytes while the pipe takes them (the reader calls this when
  // the pipe has room again).
  void flush_queued() {
    std::lock_guard<std::mutex> lock(write_mutex);
    flush();
  }

  bool has_unsent() {
    std::lock_guard<std::mutex> lock(write_mutex);
    return unsent() > 0 && write_error == 0;
  }

  // Called with write_mutex held.
  void close_input() {
    close_fd(to_child);
    if (write_error == 0) write_error = EBADF;
    out.clear();
    out_start = 0;
  }

  // Called with write_mutex held.
  void enqueue(const std::string& text) {
    if (to_child < 0 && write_error == 0) write_error = EBADF;
    if (write_error != 0) return;
    out.append(text);
    out.push_back('\n');
    queued += text.size() + 1;
  }

  std::size_t unsent() const { return out.size() - out_start; }

  // Writes queued bytes until the pipe is full; never waits. Called with
  // write_mutex held. A write to a child that has gone raises SIGPIPE, which
  // would end a process that does not ignore it: it is blocked on this thread
  // for the write, and the one the write caused is swallowed.
  void flush() {
    if (unsent() == 0 || write_error != 0) return;
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    while (unsent() > 0) {
      ssize_t n = ::write(to_child, out.data() + out_start, unsent());
      if (n > 0) {
        out_start += static_cast<std::size_t>(n);
        written += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      write_error = n < 0 ? errno : EIO;
      break;
    }
    if (write_error == EPIPE && !was_pending) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (write_error != 0 || out_start == out.size()) {
      out.clear();
      out_start = 0;
    } else if (out_start > (1u << 16) && out_start * 2 > out.size()) {
      out.erase(0, out_start);
      out_start = 0;
    }
  }

  // Removes and returns the waiter of id, if it is still there.
  bool take(std::int64_t id, Waiter& taken) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = waiters.find(id);
    if (it == waiters.end()) return false;
    taken = std::move(it->second);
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
      if (message.contains("id")) queue_answer(answer_server_request(message));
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

  // Says which end the server closed and whether its process ended: a
  // server may close a pipe and go on running. An exiting process closes its
  // pipes a moment before it ends, so the end is awaited briefly. The process
  // is looked at, not reaped: reaping is the child's owner's.
  std::string closed_end(const char* which) const {
    std::string text = std::string("MCP server closed its ") + which;
    if (pid <= 0) return text;
    for (int i = 0; i < 20; ++i) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return text;
      if (info.si_pid == pid)
        return text + (info.si_code == CLD_EXITED ? " and exited with status " + std::to_string(info.si_status)
                                                  : " and was ended by signal " + std::to_string(info.si_status));
      std::this_thread::sleep_for(milliseconds(10));
    }
    return text + "; its process is still running";
  }

  void read_loop() {
    std::string buffer;
    std::string reason = "MCP server connection closed";
    char chunk[64 * 1024];
    try {
      while (!stop.load()) {
        expire(Clock::now());
        pollfd p[2] = {{from_child, POLLIN, 0}, {-1, POLLOUT, 0}};
        if (has_unsent()) {
          std::lock_guard<std::mutex> lock(write_mutex);
          p[1].fd = to_child;
        }
        int ready = ::poll(p, 2, poll_wait_ms());
        if (ready < 0 && errno != EINTR) {
          reason = "waiting for the MCP server failed: " + errno_text(errno);
          break;
        }
        if (ready > 0 && p[1].revents != 0) flush_queued();
        if (ready <= 0 || p[0].revents == 0) continue;
        ssize_t n = ::read(from_child, chunk, sizeof chunk);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          reason = "reading from the MCP server failed: " + errno_text(errno);
          break;
        }
        if (n == 0) {
          reason = closed_end("output");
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

// A server process and how it ends: its input closed (a well-behaved server
// exits), a grace period, SIGTERM, SIGKILL; it is always reaped. Ending is
// done once, under the child's own mutex, whoever asks first: the transport
// going, or the process exiting.
class Child {
 public:
  Child(pid_t pid, std::shared_ptr<Channel> channel) : pid_(pid), channel_(std::move(channel)) {}

  void end() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0) return;
    {
      std::lock_guard<std::mutex> input(channel_->write_mutex);
      channel_->close_input();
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

 private:
  // True once the child has been reaped (or is not ours to reap any more).
  bool reaped(milliseconds within) {
    auto until = Clock::now() + within;
    auto pause = milliseconds(1);
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
      if (r < 0 && errno != EINTR) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, milliseconds(20));
    }
  }

  std::mutex mutex_;
  pid_t pid_;
  std::shared_ptr<Channel> channel_;
};

// Every child this process started and has not ended yet. A client that is
// never destroyed (one whose call is still in flight on a thread the exiting
// interpreter abandons) must not leave its server running: the process's
// exit ends them all.
class Children {
 public:
  static Children& instance() {
    static Children* children = [] {
      auto* made = new Children;  // never destroyed: threads may use it while the process exits
      // Taken around a fork, like the starter's lock.
      pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] { instance().mutex_.unlock(); });
      return made;
    }();
    return *children;
  }

  void add(const std::shared_ptr<Child>& child) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(children_, [](const auto& weak) { return weak.expired(); });
    children_.push_back(child);
  }

  // Ends them side by side: each may take the whole grace period.
  void end_all() noexcept {
    std::vector<std::shared_ptr<Child>> alive;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& weak : children_)
        if (auto child = weak.lock()) alive.push_back(std::move(child));
      children_.clear();
    }
    std::vector<std::thread> enders;
    for (auto& child : alive) {
      try {
        enders.emplace_back([child] { child->end(); });
      } catch (...) {
        child->end();
      }
    }
    for (auto& t : enders) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Child>> children_;
};

// Starts the server processes. Each is told of this process's death
// (PR_SET_PDEATHSIG, SIGTERM): a server that never reads its input must not
// outlive a client killed by a signal, whose teardown never ran. Linux sends
// that signal when the thread that made the process ends, not the process, so
// every server is made by this one thread, which lives as long as the process
// (a process forked from this one gets a thread of its own on first use).
class Starter {
 public:
  static Starter& instance() {
    static Starter* starter = nullptr;  // never destroyed, like its thread
    std::lock_guard<std::mutex> lock(making());
    if (starter == nullptr || starter->pid_ != ::getpid()) starter = new Starter;
    return *starter;
  }

  // {pid, 0}, or {-1, errno} when the program could not be started.
  std::pair<pid_t, int> start(const std::vector<std::string>& argv, int input, int output) {
    auto job = std::make_shared<Job>();
    job->argv = &argv;
    job->input = input;
    job->output = output;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(job);
    }
    wake_.notify_one();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return job->finished; });
    return {job->pid, job->error};
  }

 private:
  struct Job {
    const std::vector<std::string>* argv = nullptr;
    int input = -1;
    int output = -1;
    pid_t pid = -1;
    int error = 0;
    bool finished = false;
  };

  Starter() {
    std::thread([this] { work(); }).detach();
  }

  void work() {
    // No signal is handled here, nor between fork and exec in a child.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run(*job);
      lock.lock();
      job->finished = true;
      done_.notify_all();
    }
  }

  static void run(Job& job) {
    std::vector<char*> args;
    for (const auto& arg : *job.argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The child reports a failed exec through this pipe, which closes at a
    // successful one.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) {
      job.error = errno;
      return;
    }
    const pid_t parent = ::getpid();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : (1 << 20);
    // _Fork runs no fork handlers: between it and exec the child calls only
    // async-signal-safe functions.
    pid_t pid = ::_Fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the parent died already
      ::dup2(job.input, STDIN_FILENO);
      ::dup2(job.output, STDOUT_FILENO);
      // The server gets standard input, output and error, nothing else: not
      // this process's connections to other servers, whichever of them lack
      // close-on-exec (libcurl's sockets do). The report pipe goes at exec.
      if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // A kernel older than 5.11: one descriptor at a time.
        for (int fd = STDERR_FILENO + 1; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      // Default signal handling and nothing blocked, whatever this process
      // ignores (a Python parent ignores SIGPIPE).
      struct sigaction plain {};
      plain.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &plain, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execvp(args[0], args.data());
      int error = errno;
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      static_cast<void>(ignored);
      ::_exit(127);
    }
    int error = pid < 0 ? errno : 0;
    ::close(report[1]);
    if (pid > 0) {
      ssize_t got;
      while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
      }
      if (got != static_cast<ssize_t>(sizeof error)) {
        error = 0;
      } else {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
      }
    }
    ::close(report[0]);
    job.pid = pid;
    job.error = error;
  }

  // Taken around a fork, like the engine pools' registry lock: a child forked
  // while another thread made the starter would wait for it for ever.
  static std::mutex& making() {
    static std::mutex* lock = [] {
      auto* made = new std::mutex;  // never destroyed, like the starter
      pthread_atfork([] { making().lock(); }, [] { making().unlock(); }, [] { making().unlock(); });
      return made;
    }();
    return *lock;
  }

  const pid_t pid_ = ::getpid();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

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
      Children::instance().add(child_);
      reader_ = std::thread([channel = channel_] { channel->read_loop(); });
    } catch (...) {
      child_->end();
      throw;
    }
  }

  ~StdioTransport() override {
    if (owner_ != ::getpid()) {
      // A forked child's copy of a parent's client: the server and the
      // reader are the parent's. Neither is touched; the reader's handle is
      // let go unjoined.
      new std::thread(std::move(reader_));
      return;
    }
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
    auto [pid, error] = Starter::instance().start(argv, in_pipe[0], out_pipe[1]);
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
  const pid_t owner_ = ::getpid();
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(const std::vector<std::string>& argv) {
  return std::make_unique<StdioTransport>(argv);
}

void end_stdio_servers() noexcept { Children::instance().end_all(); }

}  // namespace tarvello::mcp::detail
