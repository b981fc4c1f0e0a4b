// Python tools and native tools as engine tools, and the thread pool on which
// AsyncTool executions run.
#include "module/common.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "bindings/node/node_adapters.h"
#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/calling_run.h"
#include "engine/core/graph/errors.h"
#include "engine/core/hooks/hook_errors.h"
#include "engine/core/tools/tool_policy.h"
#include "module/gil.h"
#include "module/python_warnings.h"
#include "sdk/core/text.h"
#include "sdk/core/fork.h"

namespace tarvello::pybind {
namespace {

// --- the tool thread pool ----------------------------------------------------

std::size_t tool_thread_count() {
  const char* text = std::getenv("TARVELLO_TOOL_THREADS");
  if (!text) return 32;
  errno = 0;
  long n = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || n < 1 || n > 1024) return 32;
  return static_cast<std::size_t>(n);
}

// One AsyncTool call between the pool and the coroutine awaiting it: completed
// exactly once, by the call or, at exit, by the pool giving up on it.
class PendingCall {
 public:
  using Completion = std::function<void(std::exception_ptr, std::string)>;
  explicit PendingCall(Completion complete) : complete_(std::move(complete)) {}

  // False when it had been completed already.
  bool finish(std::exception_ptr failure, std::string result) {
    Completion complete;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return false;
      done_ = true;
      complete.swap(complete_);
    }
    complete(std::move(failure), std::move(result));
    return true;
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  Completion complete_;
};

// An Asio context run by a fixed set of threads. Built on the first AsyncTool
// execution and never destroyed. At exit it is stopped from the module's exit
// hook: calls not yet finished (queued, or still inside Python) are completed
// with a cancellation at once, so the runs awaiting them end instead of holding
// up the exit; idle threads are joined, and a thread still inside a Python call
// is let go rather than waited for (the tool may never return). Should the
// interpreter end that thread inside the tool, the thread parks at its
// guarded call into Python.
class ToolThreadPool {
 public:
  explicit ToolThreadPool(std::size_t count) : guard_(asio::make_work_guard(context_)), busy_(count) {
    threads_.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }

  asio::io_context::executor_type executor() noexcept { return context_.get_executor(); }

  void track(const std::shared_ptr<PendingCall>& call) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    std::erase_if(pending_, [](const std::weak_ptr<PendingCall>& p) { return p.expired(); });
    pending_.push_back(call);
  }

  // True in a process forked from the one that built it: its threads, and
  // the calls they ran, are the parent's.
  bool forked_away() const noexcept { return made_in_.inherited(); }

  void stop() noexcept {
    if (forked_away()) return;
    guard_.reset();
    context_.stop();
    std::vector<std::shared_ptr<PendingCall>> open;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      for (const auto& p : pending_)
        if (auto call = p.lock()) open.push_back(std::move(call));
    }
    for (const auto& call : open) {
      try {
        call->finish(std::make_exception_ptr(run_cancelled("the process is exiting while the tool runs")),
                     std::string());
      } catch (...) {
      }
    }
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      std::thread& t = threads_[i];
      if (!t.joinable() || t.get_id() == std::this_thread::get_id()) continue;
      if (busy_[i].load()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  // Marks the calling pool thread busy while a tool runs on it.
  class Busy {
   public:
    explicit Busy(ToolThreadPool& pool) : flag_(pool.flag_of_this_thread()) {
      if (flag_) flag_->store(true);
    }
    ~Busy() {
      if (flag_) flag_->store(false);
    }

   private:
    std::atomic<bool>* flag_;
  };

 private:
  std::atomic<bool>* flag_of_this_thread() noexcept {
    for (std::size_t i = 0; i < threads_.size(); ++i)
      if (threads_[i].get_id() == std::this_thread::get_id()) return &busy_[i];
    return nullptr;
  }

  void work() {
    for (;;) {
      try {
        context_.run();
        break;
      } catch (...) {
        if (handling_forced_unwind()) throw;  // the thread is being ended: let it go
        // Tasks carry their own failures; nothing reaches here on purpose.
      }
    }
    drop_python_thread_state();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::atomic<bool>> busy_;
  std::vector<std::thread> threads_;
  std::mutex pending_mutex_;
  std::vector<std::weak_ptr<PendingCall>> pending_;
  const ovra::fork::ProcessStamp made_in_;
};

ToolThreadPool& tool_pool() {
  // A failed construction leaves it unset; the next use tries again. A
  // forked child builds its own: the parent's has no threads there. Never
  // destroyed.
  static std::mutex* building = [] {
    auto* made = new std::mutex;
    ovra::fork::hold_across_fork(*made);
    return made;
  }();
  static ToolThreadPool* pool = nullptr;
  std::lock_guard<std::mutex> lock(*building);
  if (pool == nullptr || pool->forked_away()) {
    auto* created = new ToolThreadPool(tool_thread_count());
    add_shutdown_hook([created] { created->stop(); });
    pool = created;
  }
  return *pool;
}

// --- Python tools --------------------------------------------------------------

// An exception a Python tool's execute raised: still the Python error, with
// its traceback, wherever it is handled locally, but the model the answer
// goes to (a third party's service) is told only its type and message, never
// the local file paths and source lines of the traceback.
class PyToolError : public py::error_already_set, public ModelSafeToolError {
 public:
  // GIL held.
  explicit PyToolError(py::error_already_set&& raised)
      : py::error_already_set(std::move(raised)), model_text_(type_and_message()) {}

  const std::string& model_text() const noexcept override { return model_text_; }

 private:
  std::string type_and_message() const {
    std::string text = "an exception";
    try {
      text = py::str(type().attr("__name__")).cast<std::string>();
      std::string message = py::str(value()).cast<std::string>();
      if (!message.empty()) text += ": " + message;
    } catch (py::error_already_set&) {
      // An exception whose str() raises: its type (or less) is all we say.
    } catch (py::cast_error&) {
    }
    return text;
  }

  std::string model_text_;
};

// --- what a Python tool's execute() returned, as its result text -------------
//
// A tool's result goes into the run's state as text, where every checkpoint
// store and every read back into Python must handle it: so it is a str, or
// bytes that hold UTF-8 text. Anything else fails the call in this library's
// words: the model reads them as a failed tool message, and since the run
// goes on regardless, the developer gets them too, as a RuntimeWarning at the
// tool's execute.

// A result execute() should not have returned; what() is for the model too.
class ToolResultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GIL held. "None", or the name of the object's type ("dict").
std::string type_name(const py::object& obj) {
  if (obj.is_none()) return "None";
  return py::str(py::type::of(obj).attr("__name__")).cast<std::string>();
}

// GIL held. What the message calls the tool: its own name, else its class's.
std::string tool_label(const py::object& tool) {
  py::object name = call_python_method(tool, "get_name");
  if (PyUnicode_Check(name.ptr())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size)) return std::string(text, size);
    PyErr_Clear();
  }
  return py::str(py::type::of(tool).attr("__qualname__")).cast<std::string>();
}

// GIL held. Warns at the first line of the tool class's execute (the engine
// thread that noticed has no Python frame of its own to point at); a filter
// that turns the warning into an error raises it here.
void warn_at_execute(const py::object& tool, const std::string& text) {
  py::object cls = py::type::of(tool);
  warn_at_function(py::getattr(cls, "execute", py::none()), py::getattr(cls, "__module__", py::none()), text);
}

[[noreturn]] void reject_result(const py::object& tool, const std::string& what_it_returned,
                                const char* contract = "execute() must return str (or bytes)") {
  std::string text = "tool '" + tool_label(tool) + "' returned " + what_it_returned + "; " + contract;
  warn_at_execute(tool, text);
  throw ToolResultError(text);
}

// GIL held. The result text, or ToolResultError; a Python error on the way
// (a get_name that raises, a warning filtered into an error) is the call's.
std::string tool_result_text(const py::object& tool, const py::object& result) {
  PyObject* r = result.ptr();
  if (PyUnicode_Check(r)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(r, &size)) return std::string(text, size);
    PyErr_Clear();  // a lone surrogate
    reject_result(tool, "a str that cannot be encoded as UTF-8 (it holds a lone surrogate)");
  }
  if (PyBytes_Check(r) || PyByteArray_Check(r)) {
    const char* data = PyBytes_Check(r) ? PyBytes_AS_STRING(r) : PyByteArray_AS_STRING(r);
    const Py_ssize_t size = PyBytes_Check(r) ? PyBytes_GET_SIZE(r) : PyByteArray_GET_SIZE(r);
    std::string text(data, static_cast<std::size_t>(size));
    if (ovra::valid_utf8(text)) return text;
    reject_result(tool, "bytes that are not UTF-8 text", "execute() must return str (or bytes holding UTF-8 text)");
  }
  reject_result(tool, type_name(result));
}

// --- calling a Python tool --------------------------------------------------------

// GIL held. Two failures of execute() that are the developer's to mend, not
// the model's to work around: like a wrong result, each reaches the model as
// a failed call and the developer as a RuntimeWarning at execute.
// - execute could not even be called with the arguments: its signature is
//   wrong (TypeError raised before any of its code ran, so no frame of it).
// - execute raised NodeInterrupt: a tool cannot pause a run. The tools of one
//   batch run together, so a resumed batch would run its siblings' effects
//   again; a tool gate asks before any of them has run.
void warn_of_misuse(const py::object& tool, py::error_already_set& raised) {
  if (raised.matches(PyExc_TypeError) && !raised.trace()) {
    warn_at_execute(tool, "tool '" + tool_label(tool) + "': execute could not be called (" +
                              py::str(raised.value()).cast<std::string>() +
                              "); it is called as execute(self, args), args being the decoded arguments of the "
                              "model's call");
    return;
  }
  py::object interrupt_class;
  try {
    interrupt_class = py::module_::import("tarvello_engine").attr("NodeInterrupt");
  } catch (py::error_already_set&) {
    return;  // no package to say what an interrupt is
  }
  if (!raised.matches(interrupt_class)) return;
  warn_at_execute(tool, "tool '" + tool_label(tool) +
                            "' raised NodeInterrupt, but a tool cannot pause the run (the model is told the call "
                            "failed); to ask a human before a tool runs, set a tool gate "
                            "(GraphEngine.set_tool_gate) that returns ToolDecision.interrupt(reason, payload), or "
                            "raise NodeInterrupt from a graph node");
}

// GIL held. A Ctrl-C or sys.exit inside the tool is no tool error to tell
// the model about: it stops the run, which lets it through to its caller
// (as a stopped hook target), and the caller gets the very same exception.
std::string call_execute(const py::object& tool, const json& args) {
  py::object result;
  try {
    try {
      result = call_python_method(tool, "execute", json_to_python(args));
    } catch (AwaitableReturned& unawaited) {
      reject_result(tool, unawaited.returned(),
                    "execute() must be synchronous (def execute, not async def); an AsyncTool already runs it on "
                    "the tool thread pool");
    }
  } catch (py::error_already_set& raised) {
    if (stops_the_program(raised)) throw HookTargetStopped(std::current_exception());
    try {
      warn_of_misuse(tool, raised);
    } catch (py::error_already_set& warned) {  // the warning filtered into an error
      if (stops_the_program(warned)) throw HookTargetStopped(std::current_exception());
      throw PyToolError(std::move(warned));
    }
    throw PyToolError(std::move(raised));
  }
  try {
    return tool_result_text(tool, result);
  } catch (py::error_already_set& raised) {
    if (stops_the_program(raised)) throw HookTargetStopped(std::current_exception());
    throw PyToolError(std::move(raised));
  }
}

class PyToolOwner : public Tool {
 public:
  PyToolOwner(std::shared_ptr<py::object> tool, bool is_async) : tool_(std::move(tool)), is_async_(is_async) {}

  ChatTool get_definition() override {
    GilHold gil;
    py::object definition = call_python_method(*tool_, "get_definition");
    if (!py::isinstance<ChatTool>(definition))
      throw py::cast_error("tool '" + tool_label(*tool_) + "': get_definition() returned " + type_name(definition) +
                           "; it must return a ChatTool(name, description, parameters)");
    ChatTool tool = py::cast<ChatTool>(std::move(definition));
    // A schema of any other kind would reach the vendor as a string or a
    // list, not as the schema of the tool's arguments.
    if (!tool.parameters.is_object() && !tool.parameters.is_null())
      throw py::type_error("tool '" + tool_label(*tool_) + "': the parameters of its ChatTool are a " +
                           tool.parameters.type_name() + ", not a JSON schema object" +
                           (tool.parameters.is_string() ? " (JSON text? pass json.loads(text))" : "") +
                           "; give the schema as a dict");
    return tool;
  }

  std::string execute(const json& args) override {
    GilHold gil;
    return call_execute(*tool_, args);
  }

  std::string get_name() override {
    GilHold gil;
    py::object name = call_python_method(*tool_, "get_name");
    if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr()) && !PyByteArray_Check(name.ptr()))
      throw py::cast_error("tool of class " + py::str(py::type::of(*tool_).attr("__qualname__")).cast<std::string>() +
                           ": get_name() returned " + type_name(name) + "; it must return str");
    return py::cast<std::string>(std::move(name));
  }

  // Not a coroutine itself: the arguments are copied now, while the caller's
  // reference is certainly alive, not when the awaitable first runs. So are
  // the tool slots the engine started the call under: a run the tool starts
  // (a sub-agent) inherits them, wherever and whenever the tool's code runs.
  // So is the run the call is made for, so that the tool's code is known as
  // that run's own wherever it runs (graph/calling_run.h).
  asio::awaitable<std::string> execute_async(const json& args) override {
    HeldToolSlots slots = current_held_tool_slots();
    const std::uint64_t caller = graph::calling_hold();
    return is_async_ ? on_pool(tool_, json(args), std::move(slots), caller)
                     : inline_call(tool_, json(args), std::move(slots), caller);
  }

 private:
  static asio::awaitable<std::string> inline_call(std::shared_ptr<py::object> tool, json args, HeldToolSlots slots,
                                                  std::uint64_t caller) {
    HeldToolSlotsScope held(std::move(slots));
    graph::CallerScope made_for(caller);
    GilHold gil;
    co_return call_execute(*tool, args);
  }

  // A plain function: the initiation is handed to Asio's own coroutine rather
  // than being a temporary inside a co_await of ours.
  static asio::awaitable<std::string> on_pool(std::shared_ptr<py::object> tool, json args, HeldToolSlots slots,
                                              std::uint64_t caller) {
    ToolThreadPool& pool = tool_pool();
    // The pool task owns its own share of the Python tool and the arguments:
    // the engine may drop this adapter, or the run, mid-call.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::string)>(
        [&pool, tool = std::move(tool), args = std::move(args), slots = std::move(slots),
         caller](auto handler) mutable {
          using Handler = decltype(handler);
          auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          auto shared = std::make_shared<Handler>(std::move(handler));
          auto call = std::make_shared<PendingCall>([shared, home](std::exception_ptr failure, std::string result) {
            asio::post(home, [shared, failure = std::move(failure), result = std::move(result)]() mutable {
              std::move (*shared)(failure, std::move(result));
            });
          });
          pool.track(call);
          asio::post(pool.executor(), [&pool, tool = std::move(tool), args = std::move(args), slots = std::move(slots),
                                       call, caller]() mutable {
            ToolThreadPool::Busy busy(pool);
            HeldToolSlotsScope held(std::move(slots));
            graph::CallerScope made_for(caller);
            std::exception_ptr failure;
            std::string result;
            try {
              keep_python_thread_state();
              GilHold gil;
              try {
                result = call_execute(*tool, args);
              } catch (py::error_already_set&) {
                failure = std::current_exception();
              }
              // Nobody waits any more (the process is exiting): the Python
              // error goes now, while this thread holds the GIL.
              if (call->done()) failure = nullptr;
            } catch (...) {
              if (handling_forced_unwind()) throw;  // the interpreter is ending this thread
              failure = std::current_exception();
            }
            call->finish(std::move(failure), std::move(result));
          });
        },
        asio::use_awaitable);
  }

  std::shared_ptr<py::object> tool_;  // released under the GIL
  bool is_async_;
};

// --- native tools ----------------------------------------------------------------

class SharedToolRef : public Tool, public ContextualAsyncTool {
 public:
  explicit SharedToolRef(std::shared_ptr<Tool> inner) : inner_(std::move(inner)) {}

  ChatTool get_definition() override { return inner_->get_definition(); }
  std::string execute(const json& args) override { return inner_->execute(args); }
  std::string get_name() override { return inner_->get_name(); }
  asio::awaitable<std::string> execute_async(const json& args) override { return inner_->execute_async(args); }

  asio::awaitable<std::string> execute_async_with_context(const json& args, ToolExecutionContext ctx) override {
    if (auto* contextual = dynamic_cast<ContextualAsyncTool*>(inner_.get()))
      co_return co_await contextual->execute_async_with_context(args, std::move(ctx));
    std::shared_ptr<CancelToken> token = ctx.cancel_token;
    if (is_cancelled(token)) throw run_cancelled("before tool execution");
    std::optional<asio::awaitable<std::string>> running;
    {
      // The call takes the run it is made for as it starts (execute_async).
      graph::CallerScope made_for(ctx.caller_hold);
      running.emplace(inner_->execute_async(args));
    }
    std::string result = co_await std::move(*running);
    if (is_cancelled(token)) throw run_cancelled("after tool execution");
    co_return result;
  }

 private:
  std::shared_ptr<Tool> inner_;
};

bool is_async_tool(py::handle item) {
  try {
    py::object async_tool = py::module_::import("tarvello_engine").attr("AsyncTool");
    return py::isinstance(item, async_tool);
  } catch (py::error_already_set&) {
    // Without the package's AsyncTool, the tool runs inline.
    return false;
  }
}

}  // namespace

std::vector<std::unique_ptr<Tool>> tools_from_python(py::handle tools) {
  std::vector<std::unique_ptr<Tool>> out;
  if (tools.is_none()) return out;
  // The native Tool class joins with the provider runtime; until it is
  // registered no object can be a native tool.
  const py::detail::type_info* native = py::detail::get_type_info(typeid(Tool));
  for (py::handle item : py::iter(tools)) {
    int is_native = native ? PyObject_IsInstance(item.ptr(), reinterpret_cast<PyObject*>(native->type)) : 0;
    if (is_native < 0) throw py::error_already_set();
    if (is_native) {
      auto inner = item.cast<std::shared_ptr<Tool>>();
      if (!inner)
        throw py::cast_error("Unable to load a native tool from an object of type " +
                             py::str(py::type::of(item)).cast<std::string>());
      out.push_back(std::make_unique<SharedToolRef>(std::move(inner)));
    } else {
      auto held = hold_py(py::reinterpret_borrow<py::object>(item));
      out.push_back(std::make_unique<PyToolOwner>(std::move(held), is_async_tool(item)));
    }
  }
  return out;
}

}  // namespace tarvello::pybind
