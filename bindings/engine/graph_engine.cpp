// GraphEngine: compilation, settings, blocking and awaitable runs, state,
// history, updates and forks.
#include "module/common.h"

#include "bindings/engine/engine_topic.h"
#include "bindings/node/event_objects.h"
#include "bindings/node/gil_lane.h"
#include "bindings/node/node_adapters.h"
#include "engine/core/graph/engine.h"
#include "engine/core/graph/errors.h"
#include "engine/core/hooks/hook_runtime.h"
#include "engine/llm/run_state.h"
#include "engine/llm/runtime_interposition.h"
#include "engine/core/tools/tool_policy.h"
#include "module/async_runtime.h"
#include "module/interruptible_call.h"

namespace tarvello::pybind {
namespace {

using graph::ChannelWrite;
using graph::CheckpointStore;
using graph::GraphEngine;
using graph::GraphEvent;
using graph::RunConfig;
using graph::RunMetadata;
using graph::RunResult;

// --- ownership ---------------------------------------------------------------

// The engine owns threads (its worker pool) whose last act takes the GIL,
// and whose tasks may be inside Python nodes: whoever drops the last share,
// the engine is torn down with the GIL released, and on the main thread the
// wait for those tasks is one that Ctrl-C ends (the pool winds up by itself).
void destroy_engine(GraphEngine* engine) noexcept {
  bool pooled = true;
  try {
    pooled = engine->worker_count() > 1;
  } catch (...) {
  }
  teardown_interruptibly(
      [engine] {
        try {
          delete engine;
        } catch (...) {
          // A destructor that throws must not reach the thread's top.
        }
      },
      pooled);
}

std::shared_ptr<GraphEngine> share_engine(std::unique_ptr<GraphEngine> engine) {
  return std::shared_ptr<GraphEngine>(engine.release(), &destroy_engine);
}

// --- runs ----------------------------------------------------------------------

// Prints what a stream callback raised; the run goes on. (Ctrl-C and
// sys.exit never come here: they stop the run.)
void report_callback_error(py::error_already_set& error) {
  error.restore();
  PyErr_Print();
}

py::object graph_event_to_python(std::shared_ptr<GraphEvent>&& event) { return event_object(std::move(event)); }

// Events that close a unit of work the engine goes straight on from (a node's
// end, a channel write): they wait in the batch for the next event that goes
// at once (a node starting, a token, an interrupt, an error), or for the end
// of the run. Everything else goes before the engine goes on, so a node that
// runs long, or waits, never holds back what came before it. An event from a
// thread that holds the GIL already (a node emitting through its stream
// callback) never waits: it costs no GIL acquisition.
bool waits_for_batch(const std::shared_ptr<GraphEvent>& event) {
  if (event->type != GraphEvent::Type::NODE_END && event->type != GraphEvent::Type::CHANNEL_WRITE) return false;
  return PyGILState_Check() == 0;
}

// The events of a blocking streamed run. The engine's threads queue them
// without the GIL and deliver them in batches, one GIL hold per batch, on the
// thread that emits the event closing the batch; the run's own thread
// delivers what is left when the engine returns, before the run's outcome.
// One batch is delivered at a time, so events reach the callback in the order
// they were emitted whichever thread emitted them. The engine builds each
// event in the shared block its Python object will hold: the queue and the
// drain pass that block along instead of moving the event's fields at every
// hand-over. An object the callback let go of carries the next event.
//
// A node's start event, when the node's call into Python follows at once on the
// emitting thread, is left for that call: the call delivers it (and whatever
// is queued before it) with the GIL it takes anyway, before the node's code
// runs, so the callback still sees every earlier event before the node runs.
//
// A Ctrl-C or sys.exit in the callback is no error of the callback: it cancels
// the run (through the run's own token) and reaches the caller in place of the
// run's outcome; the callback sees no event after it.
class BlockingStream final : public OwedWork, public std::enable_shared_from_this<BlockingStream> {
 public:
  BlockingStream(std::shared_ptr<py::function> callback, std::shared_ptr<CancelToken> token)
      : callback_(std::move(callback)), token_(std::move(token)) {}
  ~BlockingStream() {
    if (spare_ && !with_gil_unless_finalizing([this] { Py_CLEAR(spare_); })) spare_ = nullptr;  // leaked at exit
  }

  // Any engine thread, with or without the GIL.
  void take(std::shared_ptr<GraphEvent>&& event) {
    bool deliver_now = !waits_for_batch(event);
    batch_.push(std::move(event));
    if (!deliver_now) return;
    GilHold gil;
    deliver_pending();
  }

  // An event the emitting thread follows at once with a Python node's call.
  void take_before_python_call(std::shared_ptr<GraphEvent>&& event) {
    if (PyGILState_Check()) {
      take(std::move(event));  // delivered at once: the GIL costs nothing here
      return;
    }
    batch_.push(std::move(event));
    owe_before_next_call(weak_from_this());
  }

  void settle() noexcept override { deliver_pending(); }

  // GIL held: delivers every queued event, unless another thread is
  // delivering already (it delivers these too, before it stops).
  void deliver_pending() {
    batch_.claim_and_drain([this](std::shared_ptr<GraphEvent>&& event) { deliver(std::move(event)); });
  }

  // GIL held, once the run has ended.
  void drop_spare() noexcept { Py_CLEAR(spare_); }

  // GIL held, once the run has ended: the callback's Ctrl-C or sys.exit, if any.
  std::exception_ptr stop() const noexcept { return stop_; }

 private:
  void deliver(std::shared_ptr<GraphEvent>&& event) noexcept {
    // The callback asked to stop, or the run was cancelled (by the caller's
    // token, or by Ctrl-C, which the caller got already): nothing more
    // reaches it.
    if (stop_ || token_->is_cancelled()) return;
    try {
      // The object of the event before, when the callback kept no reference
      // to it, carries this one.
      py::object py_event;
      if (spare_ && reuse_event_object(spare_, event))
        py_event = py::reinterpret_steal<py::object>(std::exchange(spare_, nullptr));
      else
        py_event = event_object(std::move(event));
      Py_CLEAR(spare_);
      PyObject* result = unwind_guarded([&] { return PyObject_CallOneArg(callback_->ptr(), py_event.ptr()); });
      if (!result) throw py::error_already_set();
      not_awaitable(py::reinterpret_steal<py::object>(result), *callback_);
      if (Py_REFCNT(py_event.ptr()) == 1) spare_ = py_event.release().ptr();
    } catch (py::error_already_set& error) {
      if (!stops_the_program(error)) {
        report_callback_error(error);
      } else {
        stop_ = std::current_exception();
        if (token_) token_->cancel();
      }
    } catch (...) {
      // No Python form for the event: dropped, the run goes on.
    }
    if (PyErr_Occurred()) PyErr_Clear();
  }

  std::shared_ptr<py::function> callback_;
  std::shared_ptr<CancelToken> token_;
  StreamBatch<std::shared_ptr<GraphEvent>> batch_;
  PyObject* spare_ = nullptr;  // touched only by the drain's holder, GIL held
  std::exception_ptr stop_;    // GIL held
};

std::optional<RunMetadata> metadata_from_python(const py::object& metadata) {
  if (metadata.is_none()) return std::nullopt;
  return metadata.cast<RunMetadata>();
}

json resume_value_from_python(const py::object& value) { return value.is_none() ? json() : python_to_json(value); }

// A pause that no checkpoint recorded can never be resumed: the run's work
// and the question it asked would be lost without a word (an engine with a
// store saves every pause, so its result always names a checkpoint).
std::exception_ptr unsaved_pause(const RunResult& result) {
  if (!result.interrupted || !result.checkpoint_id.empty()) return nullptr;
  return std::make_exception_ptr(std::runtime_error(
      "node '" + result.interrupt_node +
      "' interrupted the run, but the engine has no checkpoint store, so the run could never be resumed: pass "
      "a store to GraphEngine.compile (for example InMemoryCheckpointStore()) or call set_checkpoint_store() "
      "before running"));
}

RunResult checked(RunResult result) {
  if (auto failure = unsaved_pause(result)) std::rethrow_exception(failure);
  return result;
}

// Stops a run whose caller is told it ended (Ctrl-C, a cancelled future, a
// timeout): its token is cancelled, which stops a save it has under way
// through a durable store (the statement cancelled, the transaction rolled
// back unless it committed), and the caller waits for that save's outcome,
// without the GIL (a Python store's save, which cannot be stopped, needs it
// and is waited for), so nothing of the run is saved after the caller got
// control. The wait may be on a database server that does not answer, or on
// a Python store's code: it is a wait like any other (teardown_interruptibly),
// which a further Ctrl-C on the main thread ends; the save then settles on
// its own, after the caller has gone on.
void stop_abandoned_run(const std::shared_ptr<CancelToken>& token) {
  teardown_interruptibly([token] {
    token->cancel();
    token->wait_settled();
  });
}

// A token of the run's own, which the caller's token (if any) cancels too:
// the binding may cancel the run without cancelling the caller's token.
std::shared_ptr<CancelToken> own_token(RunConfig& config) {
  auto token = std::make_shared<CancelToken>();
  if (config.cancel_token) config.cancel_token->link(token);
  config.cancel_token = token;
  return token;
}

// A blocking run on the main thread runs on it, Python nodes included (their
// own code sees Ctrl-C, as any Python code does), all the way: once it must
// await (a step's tasks on the pool, a tool, a provider, a hook) it drives its
// own context here in short slices, running the signal handlers between them
// (wait_without_gil_interruptibly). A handler that raises ends the wait: the
// run is stopped through its token, what is left of it winds up on a pool
// thread, a save it has under way ends first (stop_abandoned_run), and the
// exception reaches the caller. Before a native node that may hold its thread
// the rest of the run goes to a pool thread through call_interruptibly, whose
// Ctrl-C does the same. A call to a durable store is made here, whatever the
// store: each of its waits ends at Ctrl-C by itself (wait_interrupted), its
// statement rolled back unless it committed.
// Elsewhere the run runs here, waiting as it waits, and keeps the GIL from its
// start and between its own Python nodes until it must await (see GilLease); a
// call to a store that waits outside the process is such a wait, so no save
// waits holding the GIL, and a run with such a store gives the GIL up as it
// starts (its first reads wait there).
template <class Job>
auto run_interruptibly(GraphEngine& self, const std::shared_ptr<CancelToken>& token, Job job) {
  if (!on_python_main_thread()) {
    GilLease lease(!store_waits_outside(self.checkpoint_store().get()));
    graph::RunAwaiter awaiter = [&lease](std::function<RunResult()> rest, graph::AwaitKind) {
      lease.end();
      return rest();
    };
    graph::AwaitElsewhere scope(awaiter);
    return job();
  }
  auto abandon = [token] { stop_abandoned_run(token); };
  graph::RunAwaiter awaiter = [&self, &abandon](std::function<RunResult()> rest, graph::AwaitKind kind) {
    if (kind == graph::AwaitKind::StoreCall) return rest();
    GilHold gil;
    return call_interruptibly(std::move(rest), keep_python_self(self), abandon);
  };
  const graph::RestSlicer slicer = [](const std::function<bool(std::chrono::milliseconds)>& drive_some) {
    // The first slice goes without the GIL's round trip: a short rest ends
    // in it, and a signal that came meanwhile is delivered below.
    if (drive_some(kSignalPoll)) return;
    GilHold gil;
    if (!wait_without_gil_interruptibly(drive_some)) throw py::error_already_set();
  };
  graph::AwaitElsewhere scope(awaiter, &slicer);
  // A Ctrl-C that came while no Python code ran (between two nodes) is the
  // call's to deliver, as an interruptible wait delivers it.
  auto deliver_signals = [] {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
  try {
    auto out = without_gil(job);
    deliver_signals();
    return out;
  } catch (...) {
    // A run given up mid-wait is winding up: nothing of it is saved after
    // the caller has control (a run that ended has nothing left to stop).
    abandon();
    deliver_signals();
    throw;
  }
}

RunResult run(GraphEngine& self, const RunConfig* config, const py::object& metadata) {
  // The caller's RunConfig stays with Python; the run reads its own copy.
  RunConfig copy = required(config);
  std::optional<RunMetadata> md = metadata_from_python(metadata);
  std::shared_ptr<CancelToken> token = own_token(copy);
  return checked(run_interruptibly(self, token, [&self, copy = std::move(copy), md = std::move(md)] {
    return md ? self.run(copy, *md) : self.run(copy);
  }));
}

RunResult run_stream(GraphEngine& self, const RunConfig* config, py::function callback) {
  RunConfig copy = required(config);
  std::shared_ptr<CancelToken> token = own_token(copy);
  auto stream = std::make_shared<BlockingStream>(make_gil_safe(std::move(callback)), token);
  graph::EventFn on_event = graph::EventTaker{
      [stream](std::shared_ptr<GraphEvent>&& event) { stream->take(std::move(event)); },
      [stream](std::shared_ptr<GraphEvent>&& event) { stream->take_before_python_call(std::move(event)); }};
  // The run's failure comes back as a value: what the wait raises is Ctrl-C.
  struct Outcome {
    std::optional<RunResult> result;
    std::exception_ptr failure;
  };
  Outcome outcome = run_interruptibly(self, token, [&self, copy = std::move(copy), on_event = std::move(on_event)] {
    Outcome out;
    try {
      out.result.emplace(self.run_stream(copy, on_event));
    } catch (...) {
      out.failure = std::current_exception();
    }
    return out;
  });
  // What the run's last steps queued reaches the callback before the run's
  // outcome reaches the caller.
  stream->deliver_pending();
  stream->drop_spare();
  if (auto stop = stream->stop()) std::rethrow_exception(stop);
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return checked(std::move(*outcome.result));
}

RunResult resume(GraphEngine& self, const std::string& thread_id, const py::object& resume_value) {
  json value = resume_value_from_python(resume_value);
  auto token = std::make_shared<CancelToken>();
  return run_interruptibly(self, token, [&self, thread_id, value = std::move(value), token]() mutable {
    return self.resume(thread_id, std::move(value), graph::EventFn(), token);
  });
}

RunResult resume_from(GraphEngine& self, const RunConfig* config, const std::string& checkpoint_id,
                      const py::object& resume_value, const py::object& metadata) {
  RunConfig copy = required(config);
  json value = resume_value_from_python(resume_value);
  RunMetadata md = metadata_from_python(metadata).value_or(RunMetadata());
  std::shared_ptr<CancelToken> token = own_token(copy);
  return run_interruptibly(
      self, token,
      [&self, copy = std::move(copy), checkpoint_id, value = std::move(value), md = std::move(md)]() mutable {
        return self.resume_from(std::move(copy), checkpoint_id, std::move(value), graph::EventFn(), std::move(md),
                                graph::RunResources());
      });
}

// --- awaitable runs ------------------------------------------------------------

std::shared_ptr<CancelToken> ensure_token(RunConfig& config) {
  if (!config.cancel_token) config.cancel_token = std::make_shared<CancelToken>();
  return config.cancel_token;
}

// An awaitable run makes as few thread hops as a job handed to an executor:
// the run goes straight to an engine thread, and that thread, once the run
// has ended, schedules the outcome on the loop itself (one
// call_soon_threadsafe), with no hop through the asynchronous runtime.
py::object start_awaitable_run(py::object self, RunConfig config, std::optional<py::function> callback) {
  auto engine = self.cast<std::shared_ptr<GraphEngine>>();
  PyHolder self_held = hold_py(std::move(self));
  std::shared_ptr<CancelToken> token = ensure_token(config);
  AsyncDelivery delivery = make_async_delivery([token] { stop_abandoned_run(token); });
  py::object future = *delivery.future;
  graph::EventFn on_event;
  std::shared_ptr<LoopStream<std::shared_ptr<GraphEvent>>> stream;
  if (callback) {
    stream = std::make_shared<LoopStream<std::shared_ptr<GraphEvent>>>(
        make_gil_safe(std::move(*callback)), delivery.loop, &graph_event_to_python, &waits_for_batch, token);
    on_event = graph::EventTaker{[stream](std::shared_ptr<GraphEvent>&& event) { stream->take(std::move(event)); }};
  }
  delivery.keep_alive = {engine, token};
  delivery.python_keep_alive = {self_held};
  auto pending = std::make_shared<AsyncDelivery>(std::move(delivery));
  engine->run_detached(std::move(config), std::move(on_event),
                       [pending, stream](std::exception_ptr failure, RunResult result) {
                         // The events still waiting go to the loop ahead of the outcome.
                         if (stream) stream->flush();
                         if (!failure) failure = unsaved_pause(result);
                         async_run_completion(std::move(*pending), std::move(failure),
                                              [&result] { return py::cast(std::move(result)); });
                       });
  return future;
}

py::object run_async(py::object self, RunConfig config) {
  return start_awaitable_run(std::move(self), std::move(config), std::nullopt);
}

py::object run_stream_async(py::object self, RunConfig config, py::function callback) {
  return start_awaitable_run(std::move(self), std::move(config), std::move(callback));
}

py::object resume_async(py::object self, const std::string& thread_id, const py::object& resume_value) {
  auto engine = self.cast<std::shared_ptr<GraphEngine>>();
  PyHolder self_held = hold_py(std::move(self));
  auto shared_id = std::make_shared<std::string>(thread_id);
  auto shared_value = std::make_shared<json>(resume_value_from_python(resume_value));
  auto on_event = std::make_shared<graph::EventFn>();
  // Cancelling the future stops the answer, as it stops a run: a caller told
  // the answer was cancelled must not find it acted and saved afterwards.
  auto token = std::make_shared<CancelToken>();
  AsyncDelivery delivery = make_async_delivery([token] { stop_abandoned_run(token); });
  py::object future = *delivery.future;
  asio::awaitable<RunResult> operation = engine->resume_async(*shared_id, *shared_value, *on_event, token);
  delivery.keep_alive = {engine, self_held, shared_id, shared_value, on_event, token};
  spawn_on_async_runtime(std::move(operation), std::move(delivery));
  return future;
}

// --- state -----------------------------------------------------------------------

// A read of the engine's checkpoints: through a durable store it waits
// without the GIL and answers Ctrl-C (see store_waits_outside), records read
// and parsed before the GIL comes back; through a Python or in-memory store
// it runs here, as it is.
template <class Fn>
auto read_checkpoints(GraphEngine& self, Fn fn) {
  if (!store_waits_outside(self.checkpoint_store().get())) return fn();
  return call_interruptibly(std::move(fn), keep_python_self(self));
}

// get_state's view, each channel's "value" converted from the checkpoint's
// shared value in place (the view holds null there) rather than copied into
// the view first.
py::object state_to_python(const json& view, const graph::ChannelValues& values) {
  py::object out = json_to_python(view);
  if (!values.is_object() || values.size() == 0) return out;
  py::dict channels = out["channels"];
  py::str value_key("value");
  for (std::size_t i = 0; i < values.size(); ++i)
    channels[py::str(values.name(i))][value_key] = json_to_python(*values.value(i));
  return out;
}

std::vector<ChannelWrite> writes_from_sequence(const py::handle& items) {
  std::vector<ChannelWrite> writes;
  Py_ssize_t n = PyObject_Length(items.ptr());
  if (n < 0) throw py::error_already_set();
  writes.reserve(static_cast<std::size_t>(n));
  for (py::handle item : py::iter(items)) {
    if (!py::hasattr(item, "channel") || !py::hasattr(item, "value"))
      throw py::type_error(
          "update_state: list items must be ChannelWrite (or expose .channel / .value attributes); got " +
          item.attr("__class__").attr("__name__").cast<std::string>());
    ChannelWrite write;
    write.channel = item.attr("channel").cast<std::string>();
    write.value = python_to_json(item.attr("value"));
    if (py::hasattr(item, "mode")) {
      py::object mode = item.attr("mode");
      write.mode = required(mode).cast<ChannelWrite::Mode>();
    }
    writes.push_back(std::move(write));
  }
  return writes;
}

void update_state(GraphEngine& self, const std::string& thread_id, const py::object& channel_writes,
                  const std::string& as_node) {
  if (PyDict_Check(channel_writes.ptr())) {
    self.update_state(thread_id, python_to_json(channel_writes), as_node);
  } else if (PyList_Check(channel_writes.ptr()) || PyTuple_Check(channel_writes.ptr())) {
    self.update_state_writes(thread_id, writes_from_sequence(channel_writes), as_node);
  } else {
    throw py::type_error(
        "update_state: channel_writes must be a dict {channel_name: value} or a list of ChannelWrite; got " +
        channel_writes.attr("__class__").attr("__name__").cast<std::string>());
  }
}

// --- compile -----------------------------------------------------------------------

py::object compile(py::object definition, py::object ctx, py::object store,
                   std::shared_ptr<graph::GraphRegistry> registry) {
  graph::NodeContext context = required(ctx).cast<const graph::NodeContext&>();
  if (py::hasattr(ctx, "_pytools")) context.tools = graph::ToolSet(tools_from_python(ctx.attr("_pytools")));
  std::shared_ptr<CheckpointStore> store_handle;
  if (!store.is_none()) store_handle = store.cast<std::shared_ptr<CheckpointStore>>();
  json spec = python_to_json(definition);
  graph::EngineConfig config;
  config.node_context = context;
  config.checkpoint_store = std::move(store_handle);
  // Every run of the engine carries the llm state its nodes book into.
  config.run_extension = &llm::make_run_state;
  graph::EngineResources resources;
  resources.registry = std::move(registry);  // empty: the process-wide registries
  std::unique_ptr<GraphEngine> engine = GraphEngine::build(spec, std::move(config), std::move(resources));
  py::object result = py::cast(share_engine(std::move(engine)));
  result.attr("_pycontext") = ctx;
  result.attr("_pycheckpointstore") = store;
  return result;
}

}  // namespace

void bind_graph_engine(py::module_& m) {
  py::class_<GraphEngine, std::shared_ptr<GraphEngine>>(
      m, "GraphEngine",
      "Compiled graph runtime. Construct via GraphEngine.compile(), then call run() or run_stream(). Single "
      "instance is safe to share across threads with distinct thread_ids.",
      py::dynamic_attr())
      .def_static("compile", &compile, "definition"_a, "ctx"_a, "store"_a = py::none(), "registry"_a = py::none(),
                  "Compile a graph from a JSON-shaped Python dict.\n\nArgs:\n    definition: JSON graph definition "
                  "(nodes, edges, channels).\n    ctx: NodeContext providing the LLM provider, tools, model, system "
                  "instructions.\n    store: Optional CheckpointStore for HITL / resume / multi-turn.\n    registry: "
                  "Optional engine-scoped GraphRegistry. If omitted, uses the legacy process-global registrations. If "
                  "supplied, its built-ins and local registrations are snapshotted before compilation; later mutation "
                  "cannot affect this engine.\n\nRaises ``RuntimeError`` on bad shape.")
      .def("run", &run, "config"_a, "metadata"_a = py::none(),
           "Run the graph synchronously to completion (or interrupt).")
      .def(
          "set_store",
          [](py::object self, py::object store) {
            std::shared_ptr<graph::Store> handle;
            if (!store.is_none()) handle = store.cast<std::shared_ptr<graph::Store>>();
            self.cast<GraphEngine&>().set_store(std::move(handle));
            self.attr("_pystore") = store;
          },
          "store"_a,
          "Install the long-term memory the graph's nodes will see at ``input.ctx.store``.\n\nA checkpoint "
          "remembers one conversation; a Store remembers the user across all of them (issue #97).")
      .def(
          "get_store",
          [](const GraphEngine& self) -> py::object {
            std::shared_ptr<graph::Store> store = self.store();
            return store ? py::cast(store) : py::none();
          },
          "The Store installed with set_store(), or None.")
      .def("set_tool_gate", &set_tool_gate, "gate"_a,
           "Intercept every tool call before it runs (issue #89).\n\n``gate(call, gctx) -> ToolDecision`` is consulted "
           "for every call in a batch BEFORE any tool runs, so an Interrupt has no side effects to undo and the "
           "resumed node cannot double-apply a sibling's effects.\n\nIt lives on the engine rather than RunConfig on "
           "purpose: ``resume()`` builds its own RunConfig, so a per-run gate would vanish the moment a human "
           "answered the very prompt it raised, and the dangerous tool would run unchecked. Set it once; it holds "
           "for every run and resume.\n\nPass None to remove it.")
      .def("set_tool_execution_controller", &set_tool_execution_controller, "controller"_a,
           "Install the host-owned tool execution controller. Its policies survive run() and resume(); configure "
           "before concurrent use. Pass None to restore the conservative process-default policy.")
      .def(
          "set_hook_runtime",
          [](GraphEngine& self, std::shared_ptr<HookRuntime> runtime) { self.set_hook_runtime(std::move(runtime)); },
          "runtime"_a, py::keep_alive<1, 2>(),
          "Install the host-owned mandatory lifecycle Hook runtime. Pass None to clear it.")
      .def(
          "set_runtime_interposition",
          [](GraphEngine& self, std::shared_ptr<llm::RuntimeInterpositionController> controller) {
            llm::set_runtime_interposition(self, std::move(controller));
          },
          "controller"_a, py::keep_alive<1, 2>(),
          "Opt into epoch-assembled, receipt-journaled dispatch for built-in LLMCallNode instances. Pass None to "
          "retain direct provider behavior.")
      .def("resume", &resume, "thread_id"_a, "resume_value"_a = py::none(),
           "Continue an interrupted run, synchronously.\n\n``resume_value`` is the human's answer. The resumed node "
           "reads it from ``input.ctx.resume_value``; graphs with a ``messages`` channel also receive it as a user "
           "turn there.\n\nUntil now only ``resume_async`` was bound, so answering an approval prompt meant standing "
           "up an asyncio loop to do it (issue #94).")
      .def("resume_from", &resume_from, "config"_a, "checkpoint_id"_a, "resume_value"_a = py::none(),
           "metadata"_a = py::none(), "Resume from exactly checkpoint_id. Never substitutes a newer checkpoint.")
      .def("run_stream", &run_stream, "config"_a, "callback"_a,
           "Run the graph and invoke `callback(GraphEvent)` for every event admitted by config.stream_mode. "
           "Exceptions raised from the Python callback are printed to stderr and swallowed; they do not abort the "
           "run.")
      .def(
          "get_state",
          [](GraphEngine& self, const std::string& thread_id) -> py::object {
            auto [state, values] = read_checkpoints(self, [&self, thread_id] {
              graph::ChannelValues read;
              std::optional<json> view = self.get_state(thread_id, read);
              return std::make_pair(std::move(view), std::move(read));
            });
            return state ? state_to_python(*state, values) : py::none();
          },
          "thread_id"_a,
          "Latest serialized state for thread_id, or None if no checkpoint has been written.\n\n**v0.4 "
          "soft-deprecated**: prefer ``engine.get_state_view(thread_id)`` (PR 5 of ROADMAP_v1.md). The view "
          "exposes channels as flat attributes (``view.messages``) and supports typed Pydantic subclasses; this "
          "raw-dict accessor stays as the escape hatch for callers that need the nested ``{'channels': {name: "
          "{value, version}}}`` shape verbatim. Slated for removal in v1.0 only if the deprecation is loud enough; "
          "otherwise stays available.")
      .def(
          "get_state_history",
          [](GraphEngine& self, const std::string& thread_id, std::int32_t limit) {
            if (limit < 0) throw py::value_error("get_state_history: limit must be non-negative");
            std::vector<graph::Checkpoint> history =
                read_checkpoints(self, [&self, thread_id, limit] { return self.get_state_history(thread_id, limit); });
            py::list out;
            for (auto& checkpoint : history) out.append(py::cast(std::move(checkpoint)));
            return out;
          },
          "thread_id"_a, "limit"_a = 100,
          "Checkpoint history for thread_id, newest first. Returns an empty list when no checkpoint store or "
          "matching thread exists.")
      .def("update_state", &update_state, "thread_id"_a, "channel_writes"_a, "as_node"_a = "",
           "Apply channel writes to the latest checkpoint for thread_id and save a new checkpoint. Useful for "
           "injecting external state from a UI / REPL.\n\n``channel_writes`` accepts two shapes:\n  - ``dict``: "
           "``{channel_name: value}`` \u2014 direct keyed form.\n  - ``list[ChannelWrite]``: "
           "``[ChannelWrite('messages', [...])]``\n    \u2014 applied in order and preserving each write mode.\nOther "
           "types raise TypeError so a silent no-op (the pre-v0.3.2 trap) can't reoccur.")
      .def("fork", &GraphEngine::fork, "source_thread_id"_a, "new_thread_id"_a, "checkpoint_id"_a = "",
           "Copy a checkpoint from source thread to a new thread, enabling branching execution paths.")
      // Pool threads take the GIL when they start and stop, so resizing lets it go.
      .def(
          "set_worker_count", [](GraphEngine& self, std::size_t n) { without_gil([&] { self.set_worker_count(n); }); },
          "n"_a,
          "Resize (or install) the engine-owned worker pool used for parallel fan-out. **compile() default is "
          "set_worker_count(1)** \u2014 no engine-owned pool, fan-out branches dispatch inline on the coroutine's "
          "own executor (cheap for sequential / single-Send workloads, safe for nodes holding non-thread-safe "
          "state). Call this with N >= 2 to opt into real CPU parallelism for multi-Send fan-out or "
          "multi-outgoing edges (e.g. set_worker_count(4) for a 4-way Send). set_worker_count_auto() picks "
          "hardware_concurrency() for you. Must be called before any run(). Values < 1 clamp to 1. Resizing "
          "mid-run is a hard error.")
      .def(
          "set_worker_count_auto", [](GraphEngine& self) { without_gil([&] { self.set_worker_count_auto(); }); },
          "Opt into a hardware_concurrency()-sized worker pool for parallel fan-out (fallback 4 if the platform "
          "fails to detect). Equivalent to set_worker_count(hardware_concurrency()). **compile() default is "
          "set_worker_count(1)** \u2014 fan-out runs serially on a single thread until this (or "
          "set_worker_count(N)) is called explicitly. Must be called before any run().")
      .def(
          "set_retry_policy",
          [](GraphEngine& self, const graph::RetryPolicy* policy) { self.set_retry_policy(required(policy)); },
          "policy"_a, "Install the runtime default retry policy after compile.")
      .def(
          "set_node_retry_policy",
          [](GraphEngine& self, const std::string& node_name, const graph::RetryPolicy* policy) {
            self.set_node_retry_policy(node_name, required(policy));
          },
          "node_name"_a, "policy"_a, "Override the runtime retry policy for one node.")
      .def(
          "set_node_cache_enabled",
          [](GraphEngine& self, const std::string& node_name, bool enabled, const graph::CacheScope* scope) {
            graph::CacheKeyPolicy policy;
            policy.scope = required(scope);
            self.set_node_cache_enabled(node_name, enabled, std::move(policy));
          },
          "node_name"_a, "enabled"_a, "scope"_a = graph::CacheScope::Execution,
          "Opt a node into result caching. The executor hashes the input state and replays a cached NodeResult on "
          "hit, skipping the node's run(input) entirely. Off by default \u2014 only enable for pure nodes "
          "(deterministic, no side effects). Streaming runs (run_stream) bypass the cache for the affected node "
          "because cached hits cannot replay LLM_TOKEN events, and so does a task given the answer to a pause: its "
          "result is neither served from the cache nor stored in it. Cache entries are execution-local; pass "
          "CacheScope.Reusable only for a node proven independent of tenant, provider, Store, tools and "
          "credentials. A node that makes provider or tool calls (its own or a subgraph's) is refused "
          "CacheScope.Reusable with ValueError: its answer stands for calls each run's hooks, dispatch journal and "
          "budgets must meet.")
      .def("clear_node_cache", &GraphEngine::clear_node_cache,
           "Drop all cached NodeResults. Per-node enable state is preserved. Useful between bench iterations or "
           "after external state changes the cached results would no longer reflect.")
      .def("set_node_cache_max_entries", &GraphEngine::set_node_cache_max_entries, "max_entries"_a,
           "Set the global cache entry bound. Zero preserves unbounded behavior. Lowering the value evicts "
           "least-recently-used entries immediately.")
      .def(
          "node_cache_stats",
          [](const GraphEngine& self) {
            const graph::NodeCache& cache = self.node_cache();
            py::dict stats;
            stats["size"] = cache.size();
            stats["hits"] = cache.hit_count();
            stats["misses"] = cache.miss_count();
            stats["evictions"] = cache.eviction_count();
            stats["max_entries"] = cache.max_entries();
            return stats;
          },
          "Return cache size, hits, misses, evictions, and entry bound.")
      .def(
          "set_checkpoint_store",
          [](py::object self, py::object store) {
            std::shared_ptr<CheckpointStore> handle;
            if (!store.is_none()) handle = store.cast<std::shared_ptr<CheckpointStore>>();
            self.cast<GraphEngine&>().set_checkpoint_store(std::move(handle));
            self.attr("_pycheckpointstore") = store;
          },
          "store"_a,
          "Wire a CheckpointStore instance into the engine. Required before update_state() / fork(); without it "
          "those methods raise. Pass an InMemoryCheckpointStore() for ephemeral in-process state. Must be called "
          "before any run().")
      .def("run_async", &run_async, "config"_a,
           "Awaitable peer of run(). Use under an asyncio loop:\n\n    import asyncio\n    async def go():\n        "
           "result = await engine.run_async(cfg)\n    asyncio.run(go())\n\nMultiple concurrent run_async() calls "
           "overlap on the binding's internal asio worker; combine with asyncio.gather to fan out across "
           "thread_ids.\n\nv0.3+: cancelling the returned Future (`fut.cancel()`, asyncio task cancel, FastAPI "
           "request_disconnected) propagates through the engine super-step loop and into in-flight LLM HTTP "
           "requests via asio cancellation, so a cancelled run no longer burns LLM tokens until the upstream call "
           "finishes.")
      .def("run_stream_async", &run_stream_async, "config"_a, "callback"_a,
           "Awaitable peer of run_stream(). The callback is invoked for each GraphEvent \u2014 events are hopped "
           "onto the asyncio loop, so the callback runs on the user's Python thread, not on the engine worker.\n\n"
           "v0.3+: cancelling the returned Future propagates into in-flight LLM HTTP requests via asio "
           "cancellation, so a cancelled stream stops billable token generation.")
      .def("resume_async", &resume_async, "thread_id"_a, "resume_value"_a = py::none(),
           "Awaitable peer of resume(). Restart an interrupted run from the most recent checkpoint, optionally "
           "injecting a value (typically the human's response in HITL flows).")
      .def_property_readonly("name", [](const GraphEngine& self) { return self.get_graph_name(); });
}

}  // namespace tarvello::pybind
