#pragma once
// The pipes to a stdio MCP server's process and the reader thread's work on
// them: requests waiting for their answers by id, bytes queued for the
// server's input, the server's pings answered and requests past their
// deadline expired. Internal to the stdio transport.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "engine/mcp/transport.h"

namespace tarvello::mcp::detail {

std::string errno_text(int error);
void close_fd(int& fd);

struct Waiter {
  std::string method;
  std::chrono::milliseconds timeout;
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

  ~Channel();

  // Queues one whole message and waits until it has gone out, or until the
  // deadline. A message that could not go out in time stays queued whole, so
  // the stream keeps its framing; the reader sends it when the server reads
  // again. Throws MCPError.
  void write_line(const std::string& text, Clock::time_point deadline);

  // Queues the answer to a request of the server and sends what the pipe
  // takes now: the reader never waits for a server that does not read. A
  // server that leaves kMaxQueuedBytes unread gets no further answers.
  void queue_answer(const std::string& text);

  // Sends queued bytes while the pipe takes them (the reader calls this when
  // the pipe has room again).
  void flush_queued();

  bool has_unsent();

  // Called with write_mutex held.
  void close_input();

  // Called with write_mutex held.
  void enqueue(const std::string& text);

  std::size_t unsent() const { return out.size() - out_start; }

  // Writes queued bytes until the pipe is full; never waits. Called with
  // write_mutex held. A write to a child that has gone raises SIGPIPE, which
  // would end a process that does not ignore it: it is blocked on this thread
  // for the write, and the one the write caused is swallowed.
  void flush();

  // Removes and returns the waiter of id, if it is still there.
  bool take(std::int64_t id, Waiter& taken);

  // Fails every waiting request and refuses new ones.
  void close_all(const std::string& reason);

  static void complete(Waiter& waiter, std::exception_ptr error, json result) noexcept;

  void expire(Clock::time_point now);

  int poll_wait_ms();

  void handle(const json& message);

  // Says which end the server closed and whether its process ended: a
  // server may close a pipe and go on running. An exiting process closes its
  // pipes a moment before it ends, so the end is awaited briefly. The process
  // is looked at, not reaped: reaping is the child's owner's.
  std::string closed_end(const char* which) const;

  void read_loop();
};

}  // namespace tarvello::mcp::detail
