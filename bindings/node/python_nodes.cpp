// Python objects as graph nodes: the node adapter, the interrupt crossing, the
// engine-scoped and the process-wide node factories.
#include "module/common.h"

#include <optional>

#include "bindings/node/gil_lane.h"
#include "bindings/node/node_adapters.h"
#include "bindings/node/node_views.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/node_context.h"
#include "engine/core/graph/registries.h"
#include "engine/core/hooks/hook_errors.h"
#include "module/topics.h"

namespace tarvello::pybind {
namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::NodeResult;
using graph::Send;

std::string type_text(py::handle obj) { return py::str(py::type::of(obj)).cast<std::string>(); }

// The Python class of a bound T, found once: finding it by the C++ type's
// name costs more than converting a small node's whole result.
template <class T>
const py::detail::type_info* bound_type() {
  static const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
  return info;
}

template <class T>
bool exactly_a(PyObject* obj) {
  const py::detail::type_info* info = bound_type<T>();
  return info && Py_TYPE(obj) == info->type;
}

// An object that cannot claim another class through __class__: one of the
// built-in classes a node returns, or of the engine's result classes
// themselves (not a subclass made in Python). Its own class is the whole
// answer.
bool own_class_decides(PyObject* obj) {
  return obj == Py_None || PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj) ||
         PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) || PyLong_CheckExact(obj) || PyBool_Check(obj) ||
         PyFloat_CheckExact(obj) || PyGen_CheckExact(obj) || exactly_a<ChannelWrite>(obj) || exactly_a<Send>(obj) ||
         exactly_a<Command>(obj) || exactly_a<NodeResult>(obj);
}

// py::isinstance<T>, without the look-up, and without the metaclass's
// __instancecheck__ (a call through Python) for what is or plainly is not a T:
// a node's returned list would otherwise take it once per kind of item.
template <class T>
bool is_a(py::handle obj) {
  const py::detail::type_info* info = bound_type<T>();
  if (!info) return false;
  auto* type = reinterpret_cast<PyObject*>(info->type);
  if (PyType_IsSubtype(Py_TYPE(obj.ptr()), info->type)) return true;
  if (own_class_decides(obj.ptr())) return false;
  const int r = PyObject_IsInstance(obj.ptr(), type);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// obj.cast<T>() of an object is_a<T> accepted, without the look-up.
template <class T>
T copy_of(py::handle obj) {
  py::detail::type_caster_generic caster(bound_type<T>());
  if (!caster.load(obj, false) || !caster.value) return obj.cast<T>();  // its own error
  return *static_cast<const T*>(caster.value);
}

// The bound T that obj holds, when nothing but the node's result can reach
// it: obj is exactly of T's class, `reachable_once` says the only reference
// to obj is the one the result holds, and no other engine object shares
// obj's holder. Then its values can be taken instead of copied (obj is never
// seen again); otherwise null.
template <class T>
T* takeable(py::handle obj, bool reachable_once) {
  const py::detail::type_info* info = bound_type<T>();
  if (!reachable_once || !info || Py_TYPE(obj.ptr()) != info->type || Py_REFCNT(obj.ptr()) != 1) return nullptr;
  auto vh = reinterpret_cast<py::detail::instance*>(obj.ptr())->get_value_and_holder(info, false);
  if (!vh || !vh.holder_constructed() || vh.template holder<std::shared_ptr<T>>().use_count() != 1) return nullptr;
  return vh.template holder<std::shared_ptr<T>>().get();
}

// A write or a Send the node made in its return statement is taken, not
// copied: its value crossed into the engine once, when it was made.
template <class T>
T take_or_copy(py::handle obj, bool reachable_once) {
  if (T* given = takeable<T>(obj, reachable_once)) return std::move(*given);
  return copy_of<T>(obj);
}

// The writes of a result nothing else reaches: each one taken unless another
// list or a Python view shares it.
RecordList<ChannelWrite> take_writes(RecordList<ChannelWrite>& from) {
  RecordList<ChannelWrite> out;
  out.reserve(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from.share(i).use_count() == 1)
      out.push_back(std::move(from[i]));
    else
      out.push_back(from[i]);
  }
  return out;
}

NodeResult take_or_copy_result(py::handle obj, bool reachable_once) {
  NodeResult* given = takeable<NodeResult>(obj, reachable_once);
  if (!given) return copy_of<NodeResult>(obj);
  NodeResult out;
  out.writes = take_writes(given->writes);
  out.command = given->command;
  out.sends = given->sends;
  return out;
}

// "node 'n': ", leading every message about what a node's run returned.
std::string node_label(const std::string& node) { return "node '" + node + "': "; }

// One item of a returned list: a write (copied), a Send or a Command.
void add_item(NodeResult& out, py::handle item, const std::string& node) {
  if (is_a<ChannelWrite>(item)) {
    out.writes.push_back(copy_of<ChannelWrite>(item));
  } else if (is_a<Send>(item)) {
    out.sends.push_back(copy_of<Send>(item));
  } else if (is_a<Command>(item)) {
    if (out.command)
      throw py::type_error(node_label(node) +
                           "run(input) returned multiple Command instances; only one is allowed per node.");
    out.command = copy_of<Command>(item);
  } else {
    throw py::type_error(node_label(node) +
                         "run(input) result list must contain ChannelWrite / Send / Command instances; got " +
                         type_text(item));
  }
}

// Whatever run(input) returned, as the engine's result. Python errors raised
// here are pending errors (error_already_set); the shape errors are
// py::type_error, which the interrupt test never sees. `node` names the node
// in those.
NodeResult node_result_from_python(py::handle r, const std::string& node) {
  NodeResult out;
  if (r.is_none()) return out;
  // Only the caller's reference: what r holds is reachable through r alone.
  const bool alone = Py_REFCNT(r.ptr()) == 1;
  if (is_a<NodeResult>(r)) return take_or_copy_result(r, alone);
  if (is_a<Command>(r)) {
    out.command = copy_of<Command>(r);
    return out;
  }
  if (is_a<Send>(r)) {
    out.sends.push_back(take_or_copy<Send>(r, alone));
    return out;
  }
  if (is_a<ChannelWrite>(r)) {
    out.writes.push_back(take_or_copy<ChannelWrite>(r, alone));
    return out;
  }
  // Mistakes worth their own words: an update dict (whose keys would be
  // taken for the items of a list). An async def run is refused by the rule
  // of every call into Python (module/gil.h), in words of its own below.
  if (PyDict_Check(r.ptr()) && PyDict_Size(r.ptr()) > 0)
    throw py::type_error(node_label(node) +
                         "run(input) returned a dict, which is not a state update; return a list of ChannelWrite "
                         "(for example [ChannelWrite(\"key\", value)]), a NodeResult, a Command, a Send, or None");
  // A string is iterable, but its characters are no writes (an empty one,
  // like an empty dict, is taken as no writes).
  if ((PyUnicode_Check(r.ptr()) || PyBytes_Check(r.ptr())) && PyObject_Length(r.ptr()) > 0)
    throw py::type_error(node_label(node) + "run(input) returned a " + std::string(Py_TYPE(r.ptr())->tp_name) +
                         ", which is not a state update; return a list of ChannelWrite (for example "
                         "[ChannelWrite(\"key\", value)]), a NodeResult, a Command, a Send, or None");
  if (!PySequence_Check(r.ptr())) {
    PyObject* trial = PyObject_GetIter(r.ptr());
    if (!trial) {
      PyErr_Clear();
      throw py::type_error(
          node_label(node) +
          "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; got " +
          type_text(r));
    }
    Py_DECREF(trial);
  }
  // The items of a list or tuple nobody else holds are read in place (an
  // iterator would hold a reference of its own to each).
  const bool items_alone = alone && (PyList_CheckExact(r.ptr()) || PyTuple_CheckExact(r.ptr()));
  if (items_alone) {
    // The size is read again at every item: an isinstance check may run Python code.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(r.ptr()); ++i) {
      py::handle item = PySequence_Fast_GET_ITEM(r.ptr(), i);
      if (is_a<ChannelWrite>(item))
        out.writes.push_back(take_or_copy<ChannelWrite>(item, true));
      else if (exactly_a<Send>(item.ptr()))
        out.sends.push_back(take_or_copy<Send>(item, true));
      else
        add_item(out, item, node);
    }
    return out;
  }
  for (py::handle item : r) add_item(out, item, node);
  return out;
}

// The package's NodeInterrupt as the engine's; any other Python error is
// rethrown unchanged. Called with the GIL, inside the catch of error.
graph::NodeInterrupt interrupt_or_rethrow(py::error_already_set& error) {
  py::object interrupt_class;
  try {
    interrupt_class = py::module_::import("tarvello_engine").attr("NodeInterrupt");
  } catch (py::error_already_set&) {
    // No package to say what an interrupt is: nothing is translated.
  }
  if (!interrupt_class || !error.matches(interrupt_class)) throw;
  py::object exc = error.value();
  std::string reason;
  if (py::hasattr(exc, "reason")) reason = py::str(exc.attr("reason")).cast<std::string>();
  json value;
  if (py::hasattr(exc, "value")) {
    py::object v = exc.attr("value");
    if (!v.is_none()) value = python_to_json(v);
  }
  return graph::NodeInterrupt(reason, std::move(value), std::string());
}

// The method name a node is called by, made once with the GIL (held by every
// caller) and kept for the process's life.
py::handle run_name() {
  static PyObject* const name = [] {
    PyObject* made = PyUnicode_InternFromString("run");
    if (!made) throw py::error_already_set();
    return made;
  }();
  return name;
}

class PyGraphNodeOwner : public graph::GraphNode {
 public:
  PyGraphNodeOwner(py::object node, std::string name) : node_(std::move(node)), name_(std::move(name)) {}

  ~PyGraphNodeOwner() override {
    if (!with_gil_unless_finalizing([this] { drop_python_ref(node_); })) {
      node_.release();  // the interpreter is gone: leaked on purpose
    }
  }

  asio::awaitable<NodeResult> run(graph::NodeInput input) override { co_return run_now(input); }

  // The whole Python call, which never suspends.
  bool runs_now() const noexcept override { return true; }
  NodeResult run_now(graph::NodeInput input) override {
    std::optional<graph::NodeInterrupt> interrupt;
    std::exception_ptr stopped;
    NodeResult result;
    bool cancelled = false;
    call_with_gil([&] {
      // The events owed before this call (the node's start) have just been
      // delivered: a stop raised there (a stream callback's Ctrl-C) cancelled
      // the run, and the node never starts.
      if (input.ctx && is_cancelled(input.ctx->cancel_token)) {
        cancelled = true;
        return;
      }
      CallScope scope;
      py::object view = lend_node_input(scope, input);
      try {
        py::object r = call_python_method(node_, run_name(), view);
        result = node_result_from_python(r, name_);
      } catch (AwaitableReturned& unawaited) {
        throw py::type_error(node_label(name_) + "run(input) returned " + unawaited.returned() +
                             "; run must be synchronous (def run, not async def run)");
      } catch (py::error_already_set& error) {
        if (stops_the_program(error))
          stopped = std::current_exception();
        else
          interrupt.emplace(interrupt_or_rethrow(error));
      }
    });
    // Thrown without the GIL, so the engine never handles it under the lock.
    if (cancelled) throw run_cancelled("before node '" + name_ + "' started");
    if (interrupt) throw std::move(*interrupt);
    if (stopped) {
      // Ctrl-C (which a node on the main thread sees in its own code) or an
      // exit is no failure of the node: the run is cancelled, so nothing more
      // of it starts, and the caller gets the exception itself.
      if (input.ctx && input.ctx->cancel_token) input.ctx->cancel_token->cancel();
      throw HookTargetStopped(std::move(stopped));
    }
    return result;
  }

  std::string get_name() override {
    GilHold gil;
    py::object name = call_python_method(node_, "get_name");
    if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr()) && !PyByteArray_Check(name.ptr()))
      throw py::cast_error(node_label(name_) + "get_name() returned " + type_text(name) + "; it must return str");
    return name.cast<std::string>();
  }

  bool runs_under_global_lock() const noexcept override { return true; }

 private:
  py::object node_;
  std::string name_;  // the node's name in the graph
};

// GIL held. factory(name, config, ctx) for a node of `type`. A factory that
// cannot be called that way at all (most often the node class itself,
// registered in place of a factory) is told so in terms of register_type;
// errors raised inside the factory's own code pass unchanged.
py::object call_node_factory(py::handle factory, const std::string& type, const std::string& name, const json& config,
                             const graph::NodeContext& ctx) {
  try {
    return call_python(factory, name, json_to_python(config), py::cast(ctx));
  } catch (py::error_already_set& error) {
    // Refused before any of its code ran: no frame of it in the traceback.
    if (!error.matches(PyExc_TypeError) || error.trace()) throw;
    const bool is_class = PyType_Check(factory.ptr());
    const std::string what = py::str(py::getattr(factory, "__name__", py::repr(factory))).cast<std::string>();
    const std::string original = py::str(error.value()).cast<std::string>();
    std::string message = "node type '" + type + "': ";
    if (is_class)
      message += "register_type got the class " + what +
                 " itself, but the factory is called as factory(name, "
                 "config, ctx) and must return the node; register a function such as lambda name, config, ctx: " +
                 what + "(name)";
    else
      message += "the factory is called as factory(name, config, ctx) and must return the node, but " + what +
                 " does not take those three arguments";
    message += " (" + original + ")";
    py::raise_from(error, PyExc_TypeError, message.c_str());
    throw py::error_already_set();
  }
}

// The process-wide entry of a Python node type: owns only the name and finds
// the factory in _python_factories at every call.
struct PythonNodeFactoryTrampoline {
  std::string type;

  std::unique_ptr<graph::GraphNode> operator()(const std::string& name, const json& config,
                                               const graph::NodeContext& ctx) const {
    GilHold gil;
    py::module_ module = py::module_::import("tarvello_engine._tarvello");
    py::dict factories = module.attr("_python_factories");
    py::str key(type);
    if (!factories.contains(key))
      throw std::runtime_error("tarvello: node type '" + type +
                               "' is registered with the engine NodeFactory but missing from the Python factory "
                               "registry \u2014 did you call register_type from a different interpreter?");
    py::object entry = factories[key];
    if (!PyCallable_Check(entry.ptr()))
      throw py::type_error("Object of type '" + std::string(Py_TYPE(entry.ptr())->tp_name) +
                           "' is not an instance of 'function'");
    py::object node = call_node_factory(entry, type, name, config, ctx);
    return make_python_node(std::move(node), name);
  }
};

}  // namespace

std::unique_ptr<graph::GraphNode> make_python_node(py::object node, std::string name) {
  return std::make_unique<PyGraphNodeOwner>(std::move(node), std::move(name));
}

void register_scoped_python_node(graph::GraphRegistry& registry, const std::string& type, py::function factory) {
  std::shared_ptr<py::function> held = make_gil_safe(std::move(factory));
  registry.register_type(type,
                         [held, type](const std::string& name, const json& config,
                                      const graph::NodeContext& ctx) -> std::unique_ptr<graph::GraphNode> {
                           GilHold gil;
                           py::object node = call_node_factory(*held, type, name, config, ctx);
                           return make_python_node(std::move(node), name);
                         });
}

void bind_node_factory(py::module_& m) {
  m.attr("_python_factories") = py::dict();
  m.def(
      "_register_python_factory_internal",
      [](const std::string& type) {
        graph::NodeFactory::instance().register_type(type, PythonNodeFactoryTrampoline{type});
      },
      "type"_a,
      "Internal: wires the engine NodeFactory entry for `type` to the Python callable in "
      "`_python_factories[type]`. Called by NodeFactory.register_type after the dict slot is populated.");

  py::handle module = m;
  py::class_<graph::NodeFactory>(
      m, "NodeFactory",
      "Registry of node-type factories used by GraphEngine.compile() to instantiate nodes by their JSON \"type\". "
      "Built-in types: \"llm_call\", \"tool_dispatch\", \"intent_classifier\", \"subgraph\". Register custom "
      "Python node types via NodeFactory.register_type().")
      .def_static(
          "register_type",
          [module](const std::string& type, py::function factory) {
            // Replacing a built-in here would replace it in every graph of
            // the process; a GraphRegistry scopes such a change to its graphs.
            if (graph::is_builtin_node_type(type))
              throw py::value_error("node type '" + type +
                                    "' is built in; register your node type under a name of its own (a "
                                    "GraphRegistry may replace a built-in type for the graphs compiled with it)");
            py::dict factories = module.attr("_python_factories");
            factories[py::str(type)] = factory;
            module.attr("_register_python_factory_internal")(type);
          },
          "type"_a, "factory"_a,
          "Register a Python callable as the factory for a node type. The callable is invoked as "
          "`factory(name, config_dict, ctx)` during GraphEngine.compile() and must return a "
          "tarvello_engine.GraphNode subclass instance.")
      .def_static(
          "instance", []() -> graph::NodeFactory& { return graph::NodeFactory::instance(); },
          py::return_value_policy::reference,
          "Return the singleton NodeFactory instance. Provided for API parity with the engine side; equivalent to "
          "using the static `register_type` directly.");
}

}  // namespace tarvello::pybind
