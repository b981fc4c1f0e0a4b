// tarvello-program-sandbox: the process a program compile runs its script in.
// The compiler starts it (sandbox_process.cpp) with its socket as descriptor 3
// and the compiler's process id as its one argument, sends it one request at a
// time and reads the outcome. It needs no Python and reads no file: it knows
// only the script, the limits and the deadline it is sent. Whatever a limit
// stops, the compiler ends this process the moment that limit passes, so
// nothing of a script outlives its compile; a script that ends within its
// limits leaves the process ready for the next compile.
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "engine/program/javascript_sandbox.h"
#include "engine/program/sandbox_protocol.h"
#include "sdk/core/sanitizers.h"

namespace tarvello::program::sandbox {
namespace {

constexpr int kSocket = 3;

// Tells the compiler of a passed limit and of the script's end as they happen.
class SocketWatcher : public SandboxWatcher {
 public:
  void limit_passed(LimitPassed limit) noexcept override {
    send_all(kSocket, encode_frame(FrameKind::LimitPassed, std::string(1, static_cast<char>(limit))));
  }
  void script_ended() noexcept override { send_all(kSocket, encode_frame(FrameKind::ScriptEnded, {})); }
};

// Address space beyond what the process holds now: the script's heap, its
// output's room, the request and its copies, the script thread's stack and a
// margin. The heap's own count names the memory limit; this only bounds what
// the count does not see. Sanitizers reserve terabytes of shadow memory, so
// their builds go without it.
void hold_address_space(const ScriptRequest& request) {
#if !defined(OVRA_ASAN) && !defined(OVRA_TSAN)
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages <= 0) return;
  const auto& l = request.limits;
  rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + l.memory_bytes +
                3 * l.output_bytes + 4 * request.text.size() + 2 * l.stack_bytes + (256u << 20);
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? room : std::min(room, limit.rlim_max);
  ::setrlimit(RLIMIT_AS, &limit);
#else
  static_cast<void>(request);
#endif
}

ScriptOutcome run(const ScriptRequest& request) {
  SocketWatcher watcher;
  try {
    return run_authoring_script(request, &watcher);
  } catch (const std::bad_alloc&) {
    // Only the address-space bound refuses the process's own allocations.
    ScriptOutcome outcome;
    outcome.diagnostics.push_back(limit_passed_diagnostic(LimitPassed::Memory, request.source_id, request.limits));
    return outcome;
  }
}

int serve(pid_t parent) {
  // Ended with the compiler's process, whatever ends it (the compiler starts
  // every helper from one thread that lives as long as its process).
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 1;
  // Ctrl-C at a terminal reaches the whole process group: the compiler,
  // which decides, not this process.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  // One arena and a fixed threshold for mapped blocks, so a block's usable
  // size, which the heap's count adds up, depends on its size alone and not
  // on what earlier compiles of this process allocated.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  while (auto frame = read_frame(kSocket)) {
    if (frame->kind != FrameKind::Request) return 2;
    ScriptRequest request = decode_request(std::move(frame->payload));
    hold_address_space(request);
    ScriptOutcome outcome = run(request);
    if (!send_all(kSocket, encode_frame(FrameKind::Outcome, encode_outcome(outcome)))) return 0;
  }
  return 0;  // the compiler closed the socket
}

}  // namespace
}  // namespace tarvello::program::sandbox

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    return tarvello::program::sandbox::serve(static_cast<pid_t>(std::atol(argv[1])));
  } catch (const std::exception&) {
    return 3;
  }
}
