// Starting and ending the processes of stdio MCP servers.
#include "engine/mcp/stdio_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "engine/core/base/process_starter.h"
#include "sdk/core/fork.h"

namespace tarvello::mcp::detail {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kGracePeriod{2000};
constexpr milliseconds kTermPeriod{2000};

}  // namespace

void Child::end() noexcept {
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
bool Child::reaped(milliseconds within) {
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
namespace {

// Every child this process started and has not ended yet. A client that is
// never destroyed (one whose call is still in flight on a thread the exiting
// interpreter abandons) must not leave its server running: the process's
// exit ends them all. A forked child has a list of its own: its exit ends
// only the servers it started, never waits on the parent's (whose lock a
// parent thread ending one may have held at the fork).
class Children {
 public:
  static Children& instance() {
    // Never destroyed: threads may use it while the process exits.
    static auto* children = new ovra::fork::PerProcess<Children>;
    return children->get();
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

// What the starter thread is given to start one server, and what it says.
struct ServerSpawn {
  const std::vector<std::string>* argv = nullptr;
  int input = -1;
  int output = -1;
  pid_t pid = -1;
  int error = 0;
};

// Runs on the process's starter thread (engine/core/base/process_starter.h),
// so each server is told of this process's death (PR_SET_PDEATHSIG,
// SIGTERM): a server that never reads its input must not outlive a client
// killed by a signal, whose teardown never ran.
void spawn_server(ServerSpawn& job) {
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

}  // namespace

std::pair<pid_t, int> start_server_process(const std::vector<std::string>& argv, int input, int output) {
  ServerSpawn job;
  job.argv = &argv;
  job.input = input;
  job.output = output;
  run_on_process_starter([&job] { spawn_server(job); });
  return {job.pid, job.error};
}

void remember_server(const std::shared_ptr<Child>& child) { Children::instance().add(child); }

void end_stdio_servers() noexcept { Children::instance().end_all(); }

}  // namespace tarvello::mcp::detail
