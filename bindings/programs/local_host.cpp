// The local program host: one owner scope's compiler, catalog, stores and
// durable runtime in this process.
#include "module/common.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bindings/programs/program_topic.h"
#include "module/interruptible_call.h"
#include "engine/core/graph/checkpoint.h"
#include "engine/core/graph/checkpoint_store.h"
#include "engine/core/graph/in_memory_checkpoint_store.h"
#include "engine/program/runtime.h"
#include "sdk/archive/native_archive.h"
#include "sdk/core/fork.h"

namespace tarvello::pybind {

using namespace tarvello::program;

namespace {
// True for a runtime that exit gave up (see shut_down_live_runtimes).
bool given_up_at_exit(const ProgramRuntime* runtime);
}  // namespace

class LocalProgramHost {
 public:
  LocalProgramHost() = default;
  LocalProgramHost(const LocalProgramHost&) = delete;
  LocalProgramHost& operator=(const LocalProgramHost&) = delete;

  // Programs still running are cancelled and every open handle completes
  // (as Cancelled) before the scheduler threads are joined. The threads may
  // be inside Python nodes, which need the GIL to finish: on the main thread
  // the join is a wait that Ctrl-C ends (the rest goes on by itself, as a
  // cancelled run's remainder does).
  ~LocalProgramHost() {
    if (owner.inherited()) {
      // A forked child's copy: the schedulers, their runs and everything
      // they wait on are the parent's, left as they are.
      ovra::fork::abandon(std::move(runtime));
      ovra::fork::abandon(std::move(compiler));
      ovra::fork::abandon(std::move(catalog));
      ovra::fork::abandon(std::move(program_store));
      ovra::fork::abandon(std::move(checkpoint_store));
      ovra::fork::abandon(std::move(transition_store));
      return;
    }
    if (!runtime) return;
    if (runtime->is_own_thread()) {
      // The last reference went away inside a program this host runs: the
      // runtime is torn down on a thread of its own once that program ends.
      std::thread([doomed = std::move(runtime)]() mutable { doomed->shutdown(); }).detach();
      return;
    }
    if (python_exiting() && !python_finalizing()) {
      // Dropped by an atexit handler: the shutdown, which comes after every
      // handler, stops the runtime with a bounded wait (its programs may be
      // in Python nodes that do not return); until then it stays alive.
      new std::shared_ptr<ProgramRuntime>(std::move(runtime));
      return;
    }
    if (python_finalizing()) {
      // The exit hook has stopped the runtime already, or given it up (its
      // threads are busy and are never joined): nothing to wait for, and a
      // thread that let the GIL go now would never get it back.
      if (!given_up_at_exit(runtime.get())) runtime->shutdown();
      runtime.reset();
      return;
    }
    teardown_interruptibly([doomed = std::move(runtime)]() mutable {
      doomed->shutdown();
      doomed.reset();
    });
  }

  // Every use checks first: in a forked child the host is the parent's.
  LocalProgramHost& own() {
    owner.check();
    return *this;
  }
  const LocalProgramHost& own() const {
    owner.check();
    return *this;
  }

  std::shared_ptr<const RegistrySnapshot> registry;
  std::string owner_scope;
  std::string compiler_build_id;
  std::optional<AdmissionProfile> admission_profile;
  std::optional<PolicySnapshot> policy_snapshot;
  std::shared_ptr<ProgramCompiler> compiler;
  std::shared_ptr<InMemoryProgramStore> program_store;
  std::shared_ptr<ProgramCatalog> catalog;
  std::shared_ptr<graph::InMemoryCheckpointStore> checkpoint_store;
  std::shared_ptr<InMemoryProgramTransitionStore> transition_store;
  std::shared_ptr<ProgramRuntime> runtime;  // shared only with the exit hook, while it runs
  const ovra::fork::Owner owner{"LocalProgramHost", "LocalProgramHost"};

  // A compile is held to the host's ceiling as a run is.
  ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const {
    return compile_without_gil(*compiler, source, policy_snapshot->clamp(budget));
  }

  ProgramVersion admit(const ProgramBundle& bundle) const {
    return catalog->admit(bundle, ProgramAdmission{owner_scope, *admission_profile, *policy_snapshot, {}});
  }
};

namespace {

// Runtimes of live hosts. At interpreter exit their programs are stopped and
// their threads joined while Python can still run the nodes they are in; a
// runtime whose threads are still busy after kExitGrace is given up, like an
// engine pool: its threads are never joined and it is never freed (they may
// still use it).
// A forked child has a list of its own: its exit stops only its own hosts.
struct LiveRuntimes {
  std::mutex mutex;
  std::vector<std::weak_ptr<ProgramRuntime>> runtimes;
  std::vector<std::shared_ptr<ProgramRuntime>> given_up;
};

LiveRuntimes& live_runtimes() {
  static auto* live = new ovra::fork::PerProcess<LiveRuntimes>;  // consulted until the process ends
  return live->get();
}

void remember(const std::shared_ptr<ProgramRuntime>& runtime) {
  auto& live = live_runtimes();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.runtimes, [](const auto& weak) { return weak.expired(); });
  live.runtimes.push_back(runtime);
}

// One runtime's shutdown, on a thread of its own so that exit can stop
// waiting for it.
class ExitShutdown {
 public:
  explicit ExitShutdown(std::shared_ptr<ProgramRuntime> runtime)
      : runtime_(std::move(runtime)), state_(std::make_shared<State>()) {
    thread_ = std::thread([runtime = runtime_, state = state_] {
      runtime->shutdown();
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->ended.notify_all();
    });
  }
  ExitShutdown(ExitShutdown&&) = default;
  ~ExitShutdown() {
    if (thread_.joinable()) thread_.detach();  // never waited for (a later step failed)
  }

  // Joins the shutdown if it ends by the deadline; else gives the runtime up.
  void finish_by(std::chrono::steady_clock::time_point deadline) {
    bool done;
    {
      std::unique_lock lock(state_->mutex);
      done = state_->ended.wait_until(lock, deadline, [&] { return state_->done; });
    }
    if (done) {
      thread_.join();
      return;
    }
    thread_.detach();
    auto& live = live_runtimes();
    std::lock_guard lock(live.mutex);
    live.given_up.push_back(std::move(runtime_));
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  std::shared_ptr<ProgramRuntime> runtime_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

void shut_down_live_runtimes() {
  std::vector<std::shared_ptr<ProgramRuntime>> running;
  {
    auto& live = live_runtimes();
    std::lock_guard lock(live.mutex);
    for (auto& weak : live.runtimes)
      if (auto runtime = weak.lock()) running.push_back(std::move(runtime));
    live.runtimes.clear();
  }
  // All of them stop at once, within one grace period.
  std::vector<ExitShutdown> shutdowns;
  shutdowns.reserve(running.size());
  for (auto& runtime : running) shutdowns.emplace_back(std::move(runtime));
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  for (auto& shutdown : shutdowns) shutdown.finish_by(deadline);
}

bool given_up_at_exit(const ProgramRuntime* runtime) {
  auto& live = live_runtimes();
  std::lock_guard lock(live.mutex);
  return std::any_of(live.given_up.begin(), live.given_up.end(),
                     [&](const auto& given_up) { return given_up.get() == runtime; });
}

AdmissionProfile make_admission_profile(const RegistrySnapshot& registry) {
  AdmissionProfileBuilder b;
  b.id("python-local-program-profile")
      .semantic_version("1.0.0")
      .registry(registry)
      .mode(AdmissionMode{0})
      .max_program_schema_version(4)
      .minimum_execution_guarantee(ExecutionGuarantee{2})
      .allow_source_kind(SourceKind{2})
      .allow_effect_mode(EffectMode{0});
  for (const auto& identity : registry.identities()) b.allow_executable(identity);
  return b.build();
}

std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

PolicySnapshot make_policy_snapshot(const LocalProgramHost& host, const RunBudget& ceiling) {
  PolicySnapshotBuilder b;
  b.id("python-local-program-policy")
      .semantic_version("1.0.0")
      .owner_scope(host.owner_scope)
      .admission_profile(*host.admission_profile);
  if (ceiling.max_dynamic_compiles > 4294967295ull)
    throw std::invalid_argument("max_dynamic_compiles exceeds uint32 range");
  b.budget_ceiling(BudgetLimits{ceiling.wall_time_ms, ceiling.model_tokens, ceiling.monetary_microunits,
                                ceiling.max_concurrency, ceiling.max_program_operations, ceiling.max_core_steps,
                                static_cast<std::uint32_t>(ceiling.max_dynamic_compiles), ceiling.max_child_depth,
                                ceiling.max_total_children})
      .minimum_execution_guarantee(ExecutionGuarantee{2});
  std::vector<std::string> capabilities, effects;
  for (const auto& identity : host.registry->identities()) {
    auto manifest = host.registry->find(identity.kind, identity.name);
    if (!manifest) continue;
    capabilities.insert(capabilities.end(), manifest->required_capabilities.begin(),
                        manifest->required_capabilities.end());
    effects.insert(effects.end(), manifest->declared_effects.begin(), manifest->declared_effects.end());
  }
  for (auto& c : sorted_unique(std::move(capabilities))) b.allow_capability(c);
  for (auto& e : sorted_unique(std::move(effects))) b.allow_effect(e);
  return b.build();
}

std::unique_ptr<LocalProgramHost> make_local_program_host(const RegistrySnapshot* registry, std::string owner_scope,
                                                          const RunBudget* budget_ceiling,
                                                          std::string compiler_build_id,
                                                          std::uint64_t scheduler_threads,
                                                          std::shared_ptr<ovra::NativeArchive> archive) {
  const RegistrySnapshot& snapshot = required(registry);
  const RunBudget& ceiling = required(budget_ceiling);
  auto host = std::make_unique<LocalProgramHost>();
  host->registry = std::make_shared<const RegistrySnapshot>(snapshot);
  host->owner_scope = std::move(owner_scope);
  host->compiler_build_id = std::move(compiler_build_id);
  host->admission_profile = make_admission_profile(*host->registry);
  host->policy_snapshot = make_policy_snapshot(*host, ceiling);
  host->compiler = std::make_shared<ProgramCompiler>(*host->registry, program_compiler_config(host->compiler_build_id));
  host->program_store = std::make_shared<InMemoryProgramStore>();
  host->catalog = std::make_shared<ProgramCatalog>(CatalogConfig{
      host->program_store, host->registry, std::make_shared<EngineGenerationCache>(), host->compiler_build_id});
  host->checkpoint_store = std::make_shared<graph::InMemoryCheckpointStore>();
  host->transition_store = std::make_shared<InMemoryProgramTransitionStore>();
  host->runtime = std::make_shared<ProgramRuntime>(RuntimeConfig{
      host->catalog, host->checkpoint_store, host->transition_store, scheduler_threads, std::move(archive)});
  remember(host->runtime);
  return host;
}

ProgramInvocation invocation_of(const py::object& input, const RunBudget& budget, std::string trace_id) {
  return ProgramInvocation{python_to_json(input), budget, std::move(trace_id), std::nullopt};
}

}  // namespace

void bind_local_program_host(py::module_& m) {
  add_shutdown_hook(&shut_down_live_runtimes);
  py::class_<LocalProgramHost>(
      m, "LocalProgramHost",
      "Owner-scoped in-memory Program compiler, Catalog, and durable runtime. It uses the same C++ ProgramRuntime "
      "as native callers.")
      .def(py::init(&make_local_program_host), "registry"_a, "owner_scope"_a, "budget_ceiling"_a,
           "compiler_build_id"_a = "tarvello-python-program/v1", "scheduler_threads"_a = 1,
           "native_history_archive"_a = py::none())
      .def_property_readonly("owner_scope", [](const LocalProgramHost& h) { return h.own().owner_scope; })
      .def("compile", [](const LocalProgramHost& h, const ProgramSource* source,
                         const RunBudget* budget) { return h.own().compile(required(source), required(budget)); })
      .def("admit",
           [](const LocalProgramHost& h, const ProgramBundle* bundle) { return h.own().admit(required(bundle)); })
      .def("compile_admit",
           [](const LocalProgramHost& h, const ProgramSource* source, const RunBudget* budget) {
             return h.own().admit(h.compile(required(source), required(budget)));
           })
      .def(
          "activate",
          [](LocalProgramHost& h, const ProgramVersion* version, std::uint64_t expected_generation) {
            return h.own().catalog->activate(h.owner_scope, required(version).id(), expected_generation);
          },
          "version"_a, "expected_generation"_a)
      .def(
          "rollback",
          [](LocalProgramHost& h, const ProgramVersion* version, std::uint64_t expected_generation) {
            return h.own().catalog->rollback(h.owner_scope, required(version).id(), expected_generation);
          },
          "version"_a, "expected_generation"_a)
      .def("activation", [](const LocalProgramHost& h) { return h.own().catalog->activation(h.owner_scope); })
      .def(
          "start_active",
          [](LocalProgramHost& h, const py::object& input, const RunBudget* budget, std::string trace_id) {
            h.own();
            json value = python_to_json(input);
            RunInvocation invocation{1,
                                     h.owner_scope,
                                     "python-local",
                                     "",
                                     graph::Checkpoint::generate_id(),
                                     "",
                                     required(budget),
                                     std::move(value),
                                     1,
                                     "",
                                     std::move(trace_id),
                                     std::nullopt,
                                     nullptr};
            invocation.operation_id = invocation.request_id;
            return without_gil([&] { return h.runtime->start_active(std::move(invocation), nullptr); });
          },
          "input"_a, "budget"_a, "trace_id"_a = "python-program-active")
      .def(
          "run",
          [](LocalProgramHost& h, const ProgramVersion* version, const py::object& input, const RunBudget* budget,
             std::string trace_id) {
            h.own();
            const ProgramVersion& v = required(version);
            auto invocation = invocation_of(input, required(budget), std::move(trace_id));
            // The runtime's run() is start() and wait(); the wait is the
            // binding's, so that Ctrl-C ends it.
            h.runtime->refuse_wait_on_own_thread();
            ProgramHandle handle =
                without_gil([&] { return h.runtime->start(h.owner_scope, v, std::move(invocation)); });
            return wait_for_program(handle);
          },
          "version"_a, "input"_a, "budget"_a, "trace_id"_a = "python-program")
      .def(
          "start",
          [](LocalProgramHost& h, const ProgramVersion* version, const py::object& input, const RunBudget* budget,
             std::string trace_id) {
            h.own();
            const ProgramVersion& v = required(version);
            auto invocation = invocation_of(input, required(budget), std::move(trace_id));
            return without_gil([&] { return h.runtime->start(h.owner_scope, v, std::move(invocation)); });
          },
          "version"_a, "input"_a, "budget"_a, "trace_id"_a = "python-program")
      .def(
          "resume",
          [](LocalProgramHost& h, const std::string& run_id, const py::object& value, std::string pending_id,
             std::string trace_id) {
            h.own();
            ProgramResume resume{python_to_json(value), std::move(trace_id), nullptr, std::move(pending_id)};
            return without_gil([&] { return h.runtime->resume(h.owner_scope, run_id, std::move(resume)); });
          },
          "run_id"_a, "value"_a, "pending_id"_a = "", "trace_id"_a = "python-program-resume");
}

}  // namespace tarvello::pybind
