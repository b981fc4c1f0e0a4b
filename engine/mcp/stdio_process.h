#pragma once
// The processes of stdio MCP servers: how one is started (from one thread
// that lives as long as the process, so that a server learns of this
// process's death), how it ends, and the list of those this process must end
// at exit. Internal to the stdio transport.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/mcp/stdio_channel.h"

namespace tarvello::mcp::detail {

// A server process and how it ends: its input closed (a well-behaved server
// exits), a grace period, SIGTERM, SIGKILL; it is always reaped. Ending is
// done once, under the child's own mutex, whoever asks first: the transport
// going, or the process exiting.
class Child {
 public:
  Child(pid_t pid, std::shared_ptr<Channel> channel) : pid_(pid), channel_(std::move(channel)) {}

  void end() noexcept;

 private:
  // True once the child has been reaped (or is not ours to reap any more).
  bool reaped(std::chrono::milliseconds within);

  std::mutex mutex_;
  pid_t pid_;
  std::shared_ptr<Channel> channel_;
};

// Starts argv with `input` and `output` as its standard input and output:
// {pid, 0}, or {-1, errno} when the program could not be started.
std::pair<pid_t, int> start_server_process(const std::vector<std::string>& argv, int input, int output);

// Adds a started server to those the process's exit ends (end_stdio_servers).
void remember_server(const std::shared_ptr<Child>& child);

}  // namespace tarvello::mcp::detail
