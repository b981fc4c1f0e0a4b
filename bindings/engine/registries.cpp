// Named reducers, conditions and node types from Python: the engine-scoped
// GraphRegistry, the process-wide registries and the schema export.
#include "module/common.h"

#include "bindings/engine/engine_topic.h"
#include "bindings/node/node_adapters.h"
#include "bindings/node/node_views.h"
#include "engine/core/graph/registries.h"
#include "module/python_warnings.h"
#include "module/topics.h"

namespace tarvello::pybind {
namespace {

using graph::GraphRegistry;
using graph::GraphState;

// Lets Python callables serve as graph reducers and condition functions, either in one
// GraphRegistry or in the engine's process-wide singletons. An engine-scoped entry carries its
// callable with it, while a process-wide entry carries a name and finds the callable in a dict on
// the module named here, at the time of the call. Both kinds take the GIL and then meet in
// reduce_naming or route_naming, which convert the arguments, call Python and reword failures so
// that they name the reducer or condition. The binding functions at the end expose the registries
// and the schema export, and fill the module dicts that the process-wide entries read.
const char* const kModuleName = "tarvello_engine._tarvello";

// What a condition returned, as the route key: a str (or bytes), else a
// message naming the condition. GIL held.
std::string route_key(const py::object& route, const std::string& condition) {
  // Checked ahead of the cast so that the error names the condition and the type it returned. A
  // condition 'is_long' that returns True is reported as "condition 'is_long' returned bool; ...".
  // A bytearray passes as well as str and bytes.
  if (!PyUnicode_Check(route.ptr()) && !PyBytes_Check(route.ptr()) && !PyByteArray_Check(route.ptr()))
    throw py::cast_error(
        "condition '" + condition + "' returned " +
        (route.is_none() ? std::string("None") : py::str(py::type::of(route).attr("__name__")).cast<std::string>()) +
        "; a condition must return str, the key of one of its edge's routes");
  return route.cast<std::string>();
}

// A reducer's or condition's own error, raised again with `who` in front and
// `hint` behind, chained to the original. Only Python's built-in errors are
// renamed; a class of the user's own passes as it is. Inside a catch of it.
[[noreturn]] void raise_naming(py::error_already_set& error, const std::string& who, const std::string& hint) {
  // The match is on the exact type, not on subclasses: a UnicodeDecodeError is a ValueError by
  // inheritance, yet it leaves kind null and passes on unchanged.
  PyObject* kind = nullptr;
  for (PyObject* builtin : {PyExc_KeyError, PyExc_TypeError, PyExc_IndexError, PyExc_AttributeError, PyExc_ValueError})
    if (error.type().ptr() == builtin) kind = builtin;
  // A bare throw raises again the exception being handled, so this function may only be called
  // from within a catch block.
  if (!kind) throw;
  const std::string message = who + " raised " + py::str(error.type().attr("__name__")).cast<std::string>() + ": " +
                              py::str(error.value()).cast<std::string>() + hint;
  // raise_from sets a new Python error with the old one as its cause, and the error_already_set
  // thrown next picks that up from the interpreter. The message is built first because str() runs
  // Python code, which must not happen while an error is pending.
  py::raise_from(error, kind, message.c_str());
  throw py::error_already_set();
}

// A reducer's or condition's awaitable, refused (module/gil.h) in its own
// words, chained to the refusal that names the function.
[[noreturn]] void refuse_naming(AwaitableReturned& unawaited, const std::string& who, const std::string& must) {
  const std::string message = who + " returned " + unawaited.returned() + "; " + must;
  py::raise_from(unawaited, PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

// What a reducer handed None as the channel's value is told when it fails:
// that the channel never had a value, or that a write set it to None.
const char* none_hint() {
  return graph::reducing_channel_written()
             ? "; the channel's value was None, left by an earlier write: a reducer that returns None (one that "
               "forgets to return the merged value, most often) sets the channel to None"
             : "; the channel had no value yet (None): give it a \"default\" in the definition's channels";
}

// Calls the reducer with both values turned into Python objects and converts its result back to
// JSON. The caller must hold the GIL, since arguments, result and error texts are all Python
// objects.
json reduce_naming(const py::object& fn, const std::string& name, const json& current, const json& incoming) {
  // May be null, in which case messages name the reducer alone. With a channel they begin like
  // "reducer 'sum' of channel 'total'".
  const std::string* channel = graph::reducing_channel();
  const std::string who = "reducer '" + name + "'" + (channel ? " of channel '" + *channel + "'" : std::string());
  py::object merged;
  try {
    merged = call_python(fn, json_to_python(current), json_to_python(incoming));
  } catch (AwaitableReturned& unawaited) {
    // This catch has to stand before the general one: the refusal is itself handed to raise_from
    // as a Python error, and the later handler would report it as something the reducer raised.
    refuse_naming(unawaited, who,
                  "a reducer must be a plain function (def, not async def) that returns the merged "
                  "value");
  } catch (py::error_already_set& error) {
    // The hint about None is added only when the current value was null, as with `current +
    // incoming` on a channel without a default, where the TypeError alone would not tell where the
    // None came from.
    raise_naming(error, who, current.is_null() ? none_hint() : "");
  }
  // None is a value a reducer may return; from values that were not, it is
  // almost always a missing return, which would empty the channel unseen.
  if (merged.is_none() && !(current.is_null() && incoming.is_null()))
    warn_at_function(fn, py::getattr(fn, "__module__", py::none()),
                     who +
                         " returned None, so the channel is now None; a reducer must return the merged value "
                         "(is its return statement missing?)");
  // Outside the try, so a result that cannot be converted is not reported as an error raised by
  // the reducer.
  return python_to_json(merged);
}

// Lends the state to the condition as a Python view and turns what it returns into a route key.
// The caller must hold the GIL.
std::string route_naming(const py::object& fn, const std::string& name, const GraphState& state) {
  // Declared before the view and the route so that it is destroyed after them, and so outlasts the
  // call and the reading of the key.
  CallScope scope;
  py::object view = lend_graph_state(scope, state);
  py::object route;
  try {
    route = call_python(fn, view);
  } catch (AwaitableReturned& unawaited) {
    refuse_naming(unawaited, "condition '" + name + "'",
                  "a condition must be a plain function (def, not async def) that returns the key of one of its "
                  "edge's routes");
  } catch (py::error_already_set& error) {
    // The state is no dict: state["x"] is the usual slip.
    const bool indexed = error.matches(PyExc_TypeError) &&
                         py::str(error.value()).cast<std::string>().find("subscriptable") != std::string::npos;
    // For state["x"] Python's TypeError says the object is "not subscriptable"; finding that word
    // adds the advice to use state.get. Other errors get no hint.
    raise_naming(error, "condition '" + name + "'",
                 indexed ? "; read a channel with state.get('name'), which gives None when it has no value" : "");
  }
  return route_key(route, name);
}

// --- engine-scoped entries: capture their callable --------------------------

struct ScopedReducerAdapter {
  // Copies of the adapter share this one handle, so copying it leaves the Python reference count
  // alone and needs no GIL.
  std::shared_ptr<py::function> fn;
  std::string name;
  json operator()(const json& current, const json& incoming) const {
    // Held until the returned JSON has been built, as everything reduce_naming handles before that
    // belongs to Python.
    GilHold gil;
    return reduce_naming(*fn, name, current, incoming);
  }
};

struct ScopedConditionAdapter {
  std::shared_ptr<py::function> fn;
  std::string name;
  std::string operator()(const GraphState& state) const {
    GilHold gil;
    return route_naming(*fn, name, state);
  }
};

// --- process-wide entries: own only their name, look the callable up per call

py::object python_entry(const char* dict_name, const std::string& name, const std::string& missing) {
  // Fetches the callable anew on each call, so an entry replaced in the dict takes effect at the
  // next call. The caller must hold the GIL, and `missing` is the text thrown when the name has no
  // entry.
  py::module_ module = py::module_::import(kModuleName);
  py::dict entries = module.attr(dict_name);
  py::str key(name);
  if (!entries.contains(key)) throw std::runtime_error(missing);
  py::object entry = entries[key];
  // The dict is an ordinary module attribute that Python code can write to, so the entry may be
  // anything. An entry of 5 gives "Object of type 'int' is not an instance of 'function'".
  if (!PyCallable_Check(entry.ptr()))
    throw py::type_error("Object of type '" + std::string(Py_TYPE(entry.ptr())->tp_name) +
                         "' is not an instance of 'function'");
  // Returned as an owning reference, so the callable stays alive through its own call even if it
  // replaces its dict entry meanwhile.
  return entry;
}

// Holds no Python reference, so the process-wide registry can copy or destroy it without the GIL,
// even once the interpreter is gone.
struct PythonReducerTrampoline {
  std::string name;
  json operator()(const json& current, const json& incoming) const {
    GilHold gil;
    py::object fn = python_entry(
        "_python_reducers", name,
        "tarvello: reducer '" + name +
            "' is registered with the engine ReducerRegistry but missing from the Python reducer registry \u2014 "
            "did you call register_reducer from a different interpreter?");
    return reduce_naming(fn, name, current, incoming);
  }
};

// The condition counterpart of PythonReducerTrampoline, with the same lookup by name under the
// GIL; only the dict, the message and the final call differ.
struct PythonConditionTrampoline {
  std::string name;
  std::string operator()(const GraphState& state) const {
    GilHold gil;
    py::object fn = python_entry(
        "_python_conditions", name,
        "tarvello: condition '" + name +
            "' is registered with the engine ConditionRegistry but missing from the Python condition registry "
            "\u2014 did you call register_condition from a different interpreter?");
    return route_naming(fn, name, state);
  }
};

// GraphRegistry is already known to pybind11 once declare_registries has run, and a second
// py::class_ for the same type would raise, so the methods are added through declared_class. The
// holder type must be shared_ptr in both places.
void bind_graph_registry(py::module_& m) {
  declared_class<GraphRegistry, std::shared_ptr<GraphRegistry>>(m, "GraphRegistry")
      .def(py::init([](bool global_fallback) {
             return std::make_shared<GraphRegistry>(global_fallback ? GraphRegistry::Fallback::Global
                                                                    : GraphRegistry::Fallback::Isolated);
           }),
           "global_fallback"_a = false)
      .def(
          "register_type",
          [](GraphRegistry& self, const std::string& type, py::function factory) {
            register_scoped_python_node(self, type, std::move(factory));
          },
          "type"_a, "factory"_a)
      .def(
          "register_reducer",
          [](GraphRegistry& self, const std::string& name, py::function reducer) {
            // The name is used twice: as the key in the registry and inside the adapter, where it
            // serves only for error and warning texts.
            self.register_reducer(name, ScopedReducerAdapter{make_gil_safe(std::move(reducer)), name});
          },
          "name"_a, "reducer"_a)
      .def(
          "register_condition",
          [](GraphRegistry& self, const std::string& name, py::function condition) {
            self.register_condition(name, ScopedConditionAdapter{make_gil_safe(std::move(condition)), name});
          },
          "name"_a, "condition"_a)
      .def("export_schema", [](const GraphRegistry& self) { return json_to_python(self.export_effective_schema()); });
}

void bind_process_registries(py::module_& m) {
  // The trampolines and the static register methods look these dicts up by the same spelling, so a
  // rename has to be made in all of them.
  m.attr("_python_reducers") = py::dict();
  m.attr("_python_conditions") = py::dict();
  m.def(
      "_register_python_reducer_internal",
      [](const std::string& name) {
        // Only the name is stored here; whether a callable exists under it is found out when the
        // reducer is called.
        graph::ReducerRegistry::instance().register_reducer(name, PythonReducerTrampoline{name});
      },
      "name"_a,
      "Internal: wires the engine ReducerRegistry slot for `name` to the Python callable in "
      "`_python_reducers[name]`. Called by ReducerRegistry.register_reducer.");
  m.def(
      "_register_python_condition_internal",
      [](const std::string& name) {
        graph::ConditionRegistry::instance().register_condition(name, PythonConditionTrampoline{name});
      },
      "name"_a,
      "Internal: wires the engine ConditionRegistry slot for `name` to the Python callable in "
      "`_python_conditions[name]`. Called by ConditionRegistry.register_condition.");

  // A plain handle adds no reference. The lambdas below are kept by classes that the module itself
  // holds, so capturing an owning reference would form a cycle.
  py::handle module = m;
  // instance() hands out the engine's singleton under the reference policy, so the Python wrapper
  // does not own it and never deletes it.
  py::class_<graph::ReducerRegistry>(
      m, "ReducerRegistry",
      "Singleton registry mapping reducer names to merge functions. Built-in reducers: \"overwrite\", \"append\". "
      "Use register_reducer() to add custom Python reducers; the callable is invoked as `fn(current, incoming) -> "
      "merged` where current/incoming are Python objects (dict / list / scalar) decoded from the channel JSON.")
      .def_static(
          "register_reducer",
          [module](const std::string& name, py::function reducer) {
            // The callable goes into the dict before the engine slot is wired, so the trampoline
            // finds it from its first call. Registering "sum" again overwrites the dict entry, and
            // a trampoline already holding "sum" then calls the new function.
            py::dict entries = module.attr("_python_reducers");
            entries[py::str(name)] = reducer;
            module.attr("_register_python_reducer_internal")(name);
          },
          "name"_a, "reducer"_a,
          "Register a Python callable as a reducer. The callable is invoked as `reducer(current, incoming)` \u2014 "
          "both are decoded from JSON into Python objects \u2014 and must return a JSON-serialisable result. "
          "Re-registering an existing name replaces the previous reducer.\n\nExample::\n\n    def "
          "sum_reducer(current, incoming):\n        return (current or 0) + incoming\n\n    "
          "tv.ReducerRegistry.register_reducer(\"sum\", sum_reducer)\n\n    # Now `\"reducer\": \"sum\"` works in "
          "your channels.")
      .def_static(
          "instance", []() -> graph::ReducerRegistry& { return graph::ReducerRegistry::instance(); },
          py::return_value_policy::reference, "Return the singleton ReducerRegistry instance.");

  py::class_<graph::ConditionRegistry>(
      m, "ConditionRegistry",
      "Singleton registry mapping conditional-edge condition names to predicate functions. Built-in conditions: "
      "\"has_tool_calls\", \"route_channel\". Use register_condition() to add custom Python conditions; the "
      "callable is invoked as `fn(state) -> str` and must return one of the keys in the conditional edge's "
      "`routes` map.")
      .def_static(
          "register_condition",
          [module](const std::string& name, py::function condition) {
            // Same order as for reducers: first the dict entry, then the engine slot that relies
            // on it.
            py::dict entries = module.attr("_python_conditions");
            entries[py::str(name)] = condition;
            module.attr("_register_python_condition_internal")(name);
          },
          "name"_a, "condition"_a,
          "Register a Python callable as a condition. The callable is invoked as `condition(state)` where state is "
          "a GraphState wrapper (use state.get(channel) / state.get_messages() to inspect). Must return a string "
          "key matching one of the routes in the conditional edge.\n\nExample::\n\n    def is_long(state):\n        "
          "msgs = state.get(\"messages\") or []\n        return \"long\" if len(msgs) > 10 else \"short\"\n\n    "
          "tv.ConditionRegistry.register_condition(\"is_long\", is_long)")
      .def_static(
          "instance", []() -> graph::ConditionRegistry& { return graph::ConditionRegistry::instance(); },
          py::return_value_policy::reference, "Return the singleton ConditionRegistry instance.");
}

}  // namespace

void bind_export_schema(py::module_& m) {
  m.def(
      "export_schema",
      [](const std::shared_ptr<GraphRegistry>& registry) {
        // Python's None arrives as an empty shared_ptr, which selects the process-wide
        // NodeFactory; a given registry exports its own effective schema instead.
        json schema = registry ? registry->export_effective_schema() : graph::NodeFactory::instance().export_schema();
        return json_to_python(schema);
      },
      "registry"_a = py::none(),
      "Return the topology schema for the selected registry (or the legacy global palette).");
}

void bind_registries(py::module_& m) {
  bind_graph_registry(m);
  bind_process_registries(m);
}

// Makes the type known without any methods, so that functions bound before bind_registries runs
// can show GraphRegistry by its Python name in their signatures. It has to run before
// bind_registries.
void declare_registries(py::module_& m) {
  py::class_<GraphRegistry, std::shared_ptr<GraphRegistry>>(m, "GraphRegistry");
}

}  // namespace tarvello::pybind
