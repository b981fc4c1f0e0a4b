#pragma once
// The durable program runtime: runs admitted versions by interpreting their
// bundle's plan, each core on the graph engine with the runtime's checkpoint
// store, on a pool of scheduler threads. A run that pauses for input leaves a
// transition behind, and resume continues it from there.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/graph/checkpoint_store.h"
#include "engine/program/catalog.h"
#include "engine/program/program_run_records.h"
#include "sdk/core/fork.h"

namespace ovra {
class NativeArchive;
}

namespace tarvello {
class CancelToken;
}

namespace tarvello::program {

// Transitions of runs, oldest first; the last one of a paused run is where
// resume starts.
class InMemoryProgramTransitionStore {
 public:
  struct Latest {
    json transition;
    std::size_t count = 0;  // transitions of the run, this one included
  };

  void append(const std::string& run_id, json transition);
  std::optional<json> latest(const std::string& run_id) const;
  std::optional<Latest> latest_entry(const std::string& run_id) const;
  std::vector<json> all(const std::string& run_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<json>> transitions_;
};

// Receives a run's progress events; none of the local host's runs has one.
class ProgramEventSink {
 public:
  virtual ~ProgramEventSink() = default;
  virtual void on_event(const json& event) = 0;
};

struct RuntimeConfig {
  std::shared_ptr<ProgramCatalog> catalog;
  std::shared_ptr<graph::CheckpointStore> checkpoint_store;
  std::shared_ptr<InMemoryProgramTransitionStore> transition_store;
  std::uint64_t scheduler_threads = 1;  // 1 to 256
  std::shared_ptr<ovra::NativeArchive> native_history_archive;
};

struct ParentRun {
  std::string parent_run_id;
  std::string parent_operation_id;
  std::string parent_core_node;
  std::uint32_t depth = 0;
};

struct ProgramInvocation {
  json input;
  RunBudget budget;
  std::string trace_id;
  std::optional<ParentRun> parent;
};

struct ProgramResume {
  json value;
  std::string trace_id;
  std::shared_ptr<ProgramEventSink> events;
  std::string pending_id;  // empty: whatever the run waits for
};

// Starting whatever version an owner scope has active.
struct RunInvocation {
  std::uint32_t schema_version = 1;
  std::string owner_scope;
  std::string origin;
  std::string principal;
  std::string request_id;
  std::string idempotency_key;
  RunBudget budget;
  json input;
  std::uint64_t attempt = 1;
  std::string operation_id;
  std::string trace_id;
  std::optional<ParentRun> parent;
  std::shared_ptr<ProgramEventSink> events;
};

namespace detail {
struct HandleState;
struct RunState;
}  // namespace detail

class ProgramHandle {
 public:
  const std::string& run_id() const;
  const std::string& program_version_id() const;
  std::uint64_t attempt() const;
  // Asks the run to stop; false once it has a result.
  bool cancel();
  // Blocks until the run has a result. Safe from several threads at once.
  // On a scheduler thread of the runtime that runs it, throws
  // std::logic_error instead: the run may need that very thread.
  ProgramResult wait();
  // The same for at most `timeout`: no result when the run has none by then.
  std::optional<ProgramResult> wait_for(std::chrono::milliseconds timeout);
  std::optional<ProgramResult> try_result() const;

  explicit ProgramHandle(std::shared_ptr<detail::HandleState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::HandleState> state_;
};

class ProgramRuntime {
 public:
  // std::invalid_argument for a scheduler thread count outside 1..256 or a
  // missing collaborator.
  explicit ProgramRuntime(RuntimeConfig config);
  // Shuts down (below).
  ~ProgramRuntime();
  ProgramRuntime(const ProgramRuntime&) = delete;
  ProgramRuntime& operator=(const ProgramRuntime&) = delete;

  // start(), then wait(): on one of the runtime's own threads (a node of a
  // program it runs) it throws std::logic_error before starting anything.
  ProgramResult run(std::string_view owner_scope, const ProgramVersion& version, ProgramInvocation invocation);
  ProgramHandle start(std::string_view owner_scope, const ProgramVersion& version, ProgramInvocation invocation);
  ProgramHandle resume(std::string_view owner_scope, std::string_view run_id, ProgramResume resume);
  std::pair<ProgramActivation, ProgramHandle> start_active(RunInvocation invocation,
                                                           const std::shared_ptr<ProgramEventSink>& events);

  // Completes every open handle as Cancelled, stops running programs at their
  // next step and joins the scheduler threads. Later starts are refused.
  // Idempotent; safe from any thread but the runtime's own.
  //
  // A runtime belongs to the process that made it (its threads, its locks):
  // in a forked child starts and resumes throw ovra::fork::Inherited, and
  // shutdown and the destructor leave the parent's threads as they are.
  void shutdown();

  // True on one of this runtime's own threads, where destroying it would
  // have a thread join itself.
  bool is_own_thread() const;

  // Throws std::logic_error on one of this runtime's own threads, where a
  // wait for one of its runs could wait for ever: with every scheduler thread
  // waiting (the default is one), nothing is left to run what they wait for.
  void refuse_wait_on_own_thread() const;

 private:
  ProgramHandle submit(std::shared_ptr<detail::RunState> run);
  void scheduler_loop();
  void watchdog_loop();
  void execute(detail::RunState& run);

  RuntimeConfig config_;
  std::mutex mutex_;
  // What the threads wait on, apart: a forked child never destroys it (a
  // condition variable's teardown waits for the threads waiting on it).
  struct Wake {
    std::condition_variable work_ready;
    std::condition_variable deadlines_changed;
  };
  std::unique_ptr<Wake> wake_ = std::make_unique<Wake>();
  std::deque<std::shared_ptr<detail::RunState>> queue_;
  std::vector<std::shared_ptr<detail::RunState>> running_;
  bool stopping_ = false;
  std::mutex join_mutex_;
  bool joined_ = false;
  std::uint64_t next_run_ = 0;
  std::vector<std::thread> threads_;
  std::thread watchdog_;
  const ovra::fork::Owner owner_{"program runtime", "ProgramRuntime"};
};

}  // namespace tarvello::program
