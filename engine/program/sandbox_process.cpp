#include "engine/program/sandbox_process.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/base/process_starter.h"
#include "sdk/core/fork.h"

extern char** environ;

namespace tarvello::program {
namespace sandbox {

// A helper process and the socket to it. Ending it is done once, whoever asks
// first (the compile that used it, the pool, the exit): SIGKILL, then reaped.
// A copy inherited by a forked child of this process is not the child's to
// end: there it only closes its socket.
class Helper {
 public:
  Helper(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  ~Helper() { end(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  int fd() const noexcept { return fd_; }

  // By its user: the process and the socket go.
  void end() noexcept {
    kill_and_reap();
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // By anyone else (the exit): the process goes, the socket stays open for
  // the compile that may be waiting on it, which then reads its end.
  void kill_and_reap() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || made_in_.inherited()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;  // reaped (or, ECHILD, reaped by someone else)
  }

  // In a forked child: the process is the parent's; drop the socket only.
  void forget() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pid_ = -1;
  }

  // Idle and well: nothing to read (no stray bytes, no end of stream).
  bool ready() const noexcept {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) == 0;
  }

 private:
  std::mutex mutex_;
  pid_t pid_;
  int fd_;
  const ovra::fork::ProcessStamp made_in_;
};

namespace {

constexpr const char* kHelperName = "tarvello-program-sandbox";
// Ready helpers kept beyond the busy ones.
constexpr std::size_t kMaxReady = 4;

std::string helper_beside_this_binary() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&use_sandbox_helper), &info) == 0 || info.dli_fname == nullptr)
    return kHelperName;
  std::string self = info.dli_fname;
  auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + kHelperName;
}

// Starts a helper: its socket as descriptor 3, /dev/null as input and output,
// this process's error output (where a sanitizer reports), nothing else of
// this process; default signal handling, nothing blocked. posix_spawn shares
// this process's memory until the exec, so a start costs the same however
// large this process is.
std::shared_ptr<Helper> spawn_helper(const std::string& path) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(std::string("cannot make the program sandbox's socket: ") + std::strerror(errno));
  if (pair[1] == 3) {  // dup2 onto itself would leave close-on-exec set
    int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 4);
    ::close(pair[1]);
    pair[1] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string parent = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(path.c_str()), parent.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    throw std::runtime_error("cannot start the program sandbox " + path + ": " + std::strerror(rc));
  }
  ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  return std::make_shared<Helper>(pid, pair[0]);
}

// Every helper this process started and has not ended, and those ready for a
// compile. One per process: a forked child drops the parent's (their
// sockets closed, the processes left to the parent) and starts its own.
class Pool {
 public:
  static Pool& instance() {
    static Pool* pool = [] {
      auto* made = new Pool;  // never destroyed: helpers may be ended while the process exits
      ovra::fork::on_fork([made] { made->mutex_.lock(); }, [made] { made->mutex_.unlock(); },
                          [made] { made->after_fork_in_child(); });
      return made;
    }();
    return *pool;
  }

  void set_path(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = std::move(path);
  }

  std::shared_ptr<Helper> acquire() {
    for (;;) {
      std::shared_ptr<Helper> helper;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) throw std::runtime_error("the program sandbox is closed: the process is exiting");
        if (ready_.empty()) break;
        helper = std::move(ready_.back());
        ready_.pop_back();
      }
      if (helper->ready()) {
        top_up();
        return helper;
      }
      helper->end();
    }
    auto helper = start_now();
    top_up();
    return helper;
  }

  // A helper whose script ended within its limits, ready again.
  void give_back(std::shared_ptr<Helper> helper) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_ && ready_.size() < kMaxReady) ready_.push_back(std::move(helper));
  }

  // One helper ready for the next compile, started in the background while
  // this one runs (never after it: a compile leaves nothing running).
  void top_up() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || topping_up_ || !ready_.empty()) return;
      topping_up_ = true;
    }
    // Outside the pool's lock: the starter's own lock is held across a fork.
    post_to_process_starter([this] {
      std::shared_ptr<Helper> helper;
      try {
        helper = start();
      } catch (...) {
      }
      std::lock_guard<std::mutex> done(mutex_);
      topping_up_ = false;
      if (helper && !closed_ && ready_.size() < kMaxReady) ready_.push_back(std::move(helper));
    });
  }

  void end_all() noexcept {
    std::vector<std::shared_ptr<Helper>> alive;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      ready_.clear();
      for (auto& weak : live_)
        if (auto helper = weak.lock()) alive.push_back(std::move(helper));
      live_.clear();
    }
    for (auto& helper : alive) helper->kill_and_reap();
  }

 private:
  // Started on the starter thread; this thread waits for it.
  std::shared_ptr<Helper> start_now() {
    auto started = std::make_shared<std::promise<std::shared_ptr<Helper>>>();
    auto result = started->get_future();
    post_to_process_starter([this, started] {
      try {
        started->set_value(start());
      } catch (...) {
        started->set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  std::shared_ptr<Helper> start() {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      path = path_.empty() ? helper_beside_this_binary() : path_;
    }
    auto helper = spawn_helper(path);
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      helper->end();
      throw std::runtime_error("the program sandbox is closed: the process is exiting");
    }
    std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
    live_.push_back(helper);
    return helper;
  }

  // The only thread of the child is the one that forked: the starter and every
  // compile under way are the parent's.
  void after_fork_in_child() noexcept {
    for (auto& weak : live_)
      if (auto helper = weak.lock()) helper->forget();
    live_.clear();
    // Left alone: a parent thread may have held a helper's lock at the fork.
    new std::vector<std::shared_ptr<Helper>>(std::move(ready_));
    ready_.clear();
    topping_up_ = false;
    mutex_.unlock();
  }

  std::mutex mutex_;
  std::string path_;
  std::vector<std::shared_ptr<Helper>> ready_;
  std::vector<std::weak_ptr<Helper>> live_;
  bool topping_up_ = false;
  bool closed_ = false;
};

// Frames still on their way when the kill is due are read first; past this
// margin the compile ends the helper itself.
constexpr std::int64_t kKillMarginNs = 10'000'000;

}  // namespace
}  // namespace sandbox

using sandbox::FrameKind;
using sandbox::Pool;

SandboxCall::SandboxCall(std::string source_id, std::shared_ptr<const std::string> text, const SandboxLimits& limits,
                         std::int64_t deadline_ns)
    : source_id_(source_id), limits_(limits), text_(std::move(text)) {
  const ScriptRequest head{std::move(source_id), std::string(), limits, deadline_ns};
  start_ = sandbox::encode_request_start(head, text_size());
  kill_at_ns_ = deadline_ns + sandbox::kKillMarginNs;
  helper_ = Pool::instance().acquire();
  if (send_some()) return;
  // A ready helper that died meanwhile (killed from outside) is replaced
  // once, before anything of the request went to it.
  if (sent_ == 0) {
    end_helper();
    helper_ = Pool::instance().acquire();
    if (send_some()) return;
  }
  end_helper();
  throw std::runtime_error("the program sandbox process does not take the script");
}

SandboxCall::~SandboxCall() { abandon(); }

bool SandboxCall::send_some() {
  while (sending()) {
    const bool in_start = sent_ < start_.size();
    const char* from = in_start ? start_.data() + sent_ : text_->data() + (sent_ - start_.size());
    const std::size_t left = in_start ? start_.size() - sent_ : text_size() - (sent_ - start_.size());
    ssize_t n = ::send(helper_->fd(), from, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    sent_ += static_cast<std::uint64_t>(n);
  }
  // Sent whole: this call's share of the text goes now, not when the compile ends.
  text_.reset();
  return true;
}

bool SandboxCall::wait_for(std::chrono::milliseconds timeout) {
  const std::int64_t until = monotonic_now_ns() + std::chrono::nanoseconds(timeout).count();
  while (!outcome_ && !failure_) {
    while (auto frame = reader_.next()) {
      on_frame(std::move(*frame));
      if (outcome_ || failure_) return true;
    }
    std::int64_t now = monotonic_now_ns();
    if (!script_ended_ && now >= kill_at_ns_) {
      limit_passed(LimitPassed::WallTime);
      return true;
    }
    if (now >= until) return false;
    std::int64_t wake = script_ended_ ? until : std::min(until, kill_at_ns_);
    timespec ts{static_cast<time_t>((wake - now) / 1'000'000'000), static_cast<long>((wake - now) % 1'000'000'000)};
    const bool sending_now = sending();
    pollfd p{helper_->fd(), static_cast<short>(POLLIN | (sending_now ? POLLOUT : 0)), 0};
    if (::ppoll(&p, 1, &ts, nullptr) <= 0) continue;
    const bool refused = sending_now && (p.revents & POLLOUT) && !send_some();
    if (!refused && !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // A helper that stopped taking the request has ended: what it said
    // before it went is read first.
    if (reader_.read_available(helper_->fd()) == sandbox::FrameReader::Read::Closed || refused) {
      while (auto frame = reader_.next()) on_frame(std::move(*frame));
      if (outcome_ || failure_) return true;
      end_helper();
      failure_ = std::make_exception_ptr(std::runtime_error("the program sandbox process ended unexpectedly"));
    }
  }
  return true;
}

void SandboxCall::on_frame(sandbox::Frame frame) {
  switch (frame.kind) {
    case FrameKind::LimitPassed:
      if (frame.payload.size() == 1) return limit_passed(static_cast<LimitPassed>(frame.payload[0]));
      break;
    case FrameKind::ScriptEnded: script_ended_ = true; return;
    case FrameKind::Outcome:
      try {
        outcome_ = sandbox::decode_outcome(frame.payload);
        Pool::instance().give_back(std::move(helper_));
      } catch (...) {
        end_helper();
        failure_ = std::current_exception();
      }
      return;
    case FrameKind::Request: break;
  }
  end_helper();
  failure_ = std::make_exception_ptr(std::runtime_error("the program sandbox process sent an unknown message"));
}

// The helper is ended the moment a limit passes: nothing of the script runs
// on, whatever it was doing.
void SandboxCall::limit_passed(LimitPassed limit) {
  end_helper();
  outcome_ = ScriptOutcome{};
  outcome_->diagnostics.push_back(limit_passed_diagnostic(limit, source_id_, limits_));
}

void SandboxCall::end_helper() noexcept {
  if (!helper_) return;
  helper_->end();
  helper_.reset();
}

ScriptOutcome SandboxCall::take() {
  if (failure_) std::rethrow_exception(failure_);
  if (!outcome_) throw std::logic_error("the program sandbox call has not ended");
  return std::move(*outcome_);
}

void SandboxCall::abandon() noexcept { end_helper(); }

void use_sandbox_helper(std::string path) { sandbox::Pool::instance().set_path(std::move(path)); }

void end_sandbox_helpers() noexcept { sandbox::Pool::instance().end_all(); }

}  // namespace tarvello::program
