// The reader thread's side of a stdio MCP server's pipes: one JSON-RPC
// message per line, requests completed by id, the server's pings answered,
// requests past their deadline expired.
#include "engine/mcp/stdio_channel.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace tarvello::mcp::detail {
namespace {

using std::chrono::milliseconds;

// Moves newline-framed messages between a child process and the threads calling it, with one lock
// for outgoing bytes and another for waiting requests. Outgoing text goes through enqueue into one
// buffer that flush writes from, whether a caller, an answer or the reader's poll set it off, so
// bytes keep their queue order. read_loop cuts incoming bytes into lines for handle, which answers
// the server or takes the matching waiter from the map. Whoever removes a waiter completes it,
// after releasing the map's lock. The loop's exits all lead to close_all, so no request stays
// waiting on a finished reader.
constexpr std::size_t kMaxQueuedBytes = 1 << 20;

}  // namespace

std::string errno_text(int error) { return std::strerror(error); }

// Resetting to -1 makes a second call a no-op, so a number the system has since reused is not
// closed by mistake.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Channel::~Channel() {
  close_fd(to_child);
  close_fd(from_child);
}

void Channel::write_line(const std::string& text, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(write_mutex);
  enqueue(text);
  // Waits for a position in the byte stream, not for an empty buffer: with 100 bytes written and a
  // 20-byte message queued, the target is 121 (newline included), whatever other threads append
  // later.
  std::uint64_t end = queued;
  for (;;) {
    flush();
    if (written >= end) return;
    if (write_error != 0) break;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw MCPError("MCP server did not read its input in time");
    int fd = to_child;
    lock.unlock();
    // Polled without the lock so other threads can queue and flush meanwhile. The 50 ms cap bounds
    // how long an error set by another thread, such as EBADF from close_input, goes unnoticed.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    lock.lock();
  }
  if (write_error == EPIPE) throw MCPError(closed_end("input"));
  if (write_error == EBADF) throw MCPError("MCP server connection is closed");
  throw MCPError("writing to the MCP server failed: " + errno_text(write_error));
}

void Channel::queue_answer(const std::string& text) {
  std::lock_guard<std::mutex> lock(write_mutex);
  // Tested before the answer is added, so the buffer may pass the limit by one answer. Requests
  // and notifications sent through write_line are not held to it.
  if (write_error != 0 || unsent() > kMaxQueuedBytes) return;
  enqueue(text);
  flush();
}

void Channel::flush_queued() {
  std::lock_guard<std::mutex> lock(write_mutex);
  flush();
}

bool Channel::has_unsent() {
  std::lock_guard<std::mutex> lock(write_mutex);
  return unsent() > 0 && write_error == 0;
}

void Channel::close_input() {
  close_fd(to_child);
  // An earlier error is kept, since it says why writing really stopped.
  if (write_error == 0) write_error = EBADF;
  out.clear();
  out_start = 0;
}

void Channel::enqueue(const std::string& text) {
  if (to_child < 0 && write_error == 0) write_error = EBADF;
  if (write_error != 0) return;
  out.append(text);
  out.push_back('\n');
  queued += text.size() + 1;
}

void Channel::flush() {
  if (unsent() == 0 || write_error != 0) return;
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE already pending before the write belongs to someone else and must stay pending; only
  // one raised here is consumed below, before the old mask is restored.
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
    // A write that returns 0 sets no errno, so EIO stands in to keep the error nonzero and stop
    // the loop.
    write_error = n < 0 ? errno : EIO;
    break;
  }
  if (write_error == EPIPE && !was_pending) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // After an error the unsent bytes are dropped but `written` stays behind `queued`, which is how
  // a writer still waiting in write_line knows its message did not go out.
  if (write_error != 0 || out_start == out.size()) {
    out.clear();
    // Compacts only when over 64 KiB and more than half the buffer is sent, so each erase moves
    // fewer bytes than it drops: 100,000 sent of 150,000 moves 50,000, while 100,000 of 300,000 is
    // left alone.
    out_start = 0;
  } else if (out_start > (1u << 16) && out_start * 2 > out.size()) {
    out.erase(0, out_start);
    out_start = 0;
  }
}

// Removal under the lock decides who completes a request when an answer, a timeout, a failed write
// and a shutdown compete: the losers find nothing.
bool Channel::take(std::int64_t id, Waiter& taken) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = waiters.find(id);
  if (it == waiters.end()) return false;
  taken = std::move(it->second);
  waiters.erase(it);
  return true;
}

void Channel::close_all(const std::string& reason) {
  std::map<std::int64_t, Waiter> failed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The first reason stays for requests refused later; a second call, such as the transport's on
    // teardown, does not replace it.
    if (!closed) {
      closed = true;
      close_reason = reason;
    }
    failed.swap(waiters);
  }
  for (auto& [id, waiter] : failed) complete(waiter, std::make_exception_ptr(MCPError(reason)), json());
}

void Channel::complete(Waiter& waiter, std::exception_ptr error, json result) noexcept {
  try {
    waiter.done(std::move(error), std::move(result));
  } catch (...) {
    // A completion carries its own failures; nothing may stop the reader.
  }
}

void Channel::expire(Clock::time_point now) {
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
  // Completions run unlocked because they are callers' code and may start another request, which
  // locks the same mutex.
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

int Channel::poll_wait_ms() {
  auto wait = milliseconds(100);
  auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [id, waiter] : waiters) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero-length polls until the
    // deadline.
    auto left = std::chrono::ceil<milliseconds>(waiter.deadline - now);
    if (left < wait) wait = left;
  }
  // A passed deadline gives a negative count, which poll would take as waiting without limit. The
  // 100 ms ceiling lets the reader notice `stop` and newly added requests, as nothing else wakes
  // it for them.
  return static_cast<int>(std::max<long long>(wait.count(), 0));
}

void Channel::handle(const json& message) {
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
    // A JSON-RPC error makes this throw; catching it here fails that one request instead of ending
    // the connection through read_loop's handler.
    json result = response_result(message);
    complete(waiter, nullptr, std::move(result));
  } catch (...) {
    complete(waiter, std::current_exception(), json());
  }
}

std::string Channel::closed_end(const char* which) const {
  std::string text = std::string("MCP server closed its ") + which;
  if (pid <= 0) return text;
  // Up to 20 looks, 10 ms apart, about 200 ms in all. With WNOHANG, a zeroed si_pid means the
  // process has not ended yet.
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

void Channel::read_loop() {
  std::string buffer;
  std::string reason = "MCP server connection closed";
  char chunk[64 * 1024];
  try {
    while (!stop.load()) {
      expire(Clock::now());
      // poll skips a negative descriptor, so the write side is watched only while bytes are
      // unsent; an idle pipe, nearly always writable, would otherwise wake the loop constantly.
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
      // Bytes before `scanned` are known to hold no newline, so a long message arriving in pieces
      // is not searched again. With "ab" kept and "c\nd\ne" read, the search starts at 2, yields
      // "abc" and "d", and leaves "e" for the next read.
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
      // Only the unfinished tail is measured here, which stops a server that never sends a newline
      // from growing the buffer without end; finished lines meet their limit in parse_message.
      if (buffer.size() > kMaxMessageBytes)
        throw MCPError("MCP server sent a message larger than " + std::to_string(kMaxMessageBytes) + " bytes");
    }
    // During a shutdown the pipe may close first, so the deliberate stop takes precedence over
    // whatever reason the loop recorded.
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

}  // namespace tarvello::mcp::detail
