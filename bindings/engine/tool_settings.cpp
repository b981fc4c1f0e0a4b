// The tool gate (ToolGateContext, ToolDecision) and the tool execution
// policies (ToolConcurrency, ToolExecutionPolicy, ToolExecutionPolicyRegistry,
// ToolExecutionController), with the engine's setters for both.
#include "module/common.h"

#include <asio/awaitable.hpp>

#include "bindings/engine/engine_topic.h"
#include "engine/core/graph/engine.h"
#include "engine/core/tools/tool_gate.h"
#include "engine/core/tools/tool_policy.h"

namespace tarvello::pybind {
namespace {

// GIL held. The cast error a gate's answer of another type meets, in words
// that name the gate and what it must return: True, "allow" and the uncalled
// ToolDecision.allow are the usual slips.
std::string gate_label(py::handle gate) {
  // Functions and classes have a __qualname__, such as outer.<locals>.gate for a nested function.
  // A callable instance usually has none and is shown by its repr. Both need the GIL.
  return py::str(py::getattr(gate, "__qualname__", py::repr(gate))).cast<std::string>();
}

// Builds the error and returns it, leaving the throw visible at the call site. A gate named check
// that returns True yields "the tool gate check returned True", while a returned function is named
// and marked as uncalled, since its repr alone would not point to the missing parentheses.
py::cast_error not_a_decision(py::handle gate, py::handle result) {
  std::string gate_name = gate_label(gate);
  std::string type = py::str(py::type::of(result)).cast<std::string>();
  std::string got =
      PyCallable_Check(result.ptr())
          ? py::str(py::getattr(result, "__qualname__", py::repr(result))).cast<std::string>() + " itself, uncalled"
          : py::repr(result).cast<std::string>();
  // Long reprs are shortened so that the instruction at the end of the message stays readable. The
  // limit counts bytes, not characters: 77 bytes of text plus three dots make 80.
  if (got.size() > 80) {
    // UTF-8 continuation bytes have the top bits 10. If the byte at the cut is one of them, the
    // cut moves back to the character's first byte and drops the character whole. With a
    // three-byte character starting at byte 75, the cut moves from 77 to 75; splitting it would
    // leave invalid UTF-8 in the message.
    std::size_t cut = 77;
    while (cut > 0 && (static_cast<unsigned char>(got[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    got = got.substr(0, cut) + "...";
  }
  return py::cast_error("Unable to cast Python instance of type " + type + " to ToolDecision: the tool gate " +
                        gate_name + " returned " + got +
                        "; a gate must return a ToolDecision: ToolDecision.allow(), ToolDecision.deny(reason) or "
                        "ToolDecision.interrupt(reason, payload)");
}

// The engine's gate function around a Python gate. Each awaitable it makes
// owns its own share of the gate, so replacing or removing the gate while a
// call is pending cannot pull the Python object away from under it.
class ToolGateAdapter {
 public:
  // Copies of the adapter share one holder. Copying therefore changes only the shared pointer's
  // count, not the Python reference count, and does not need the GIL.
  explicit ToolGateAdapter(std::shared_ptr<py::object> gate) : gate_(std::move(gate)) {}

  asio::awaitable<ToolDecision> operator()(ToolCall call, ToolGateContext gctx) const {
    // This operator is deliberately not a coroutine. A member coroutine would keep only the this
    // pointer and would dangle once the adapter is destroyed, whereas the static function receives
    // its own share of the gate in the coroutine frame. An asio awaitable starts when it is
    // awaited, so the gate runs then and not at this call.
    return consult(gate_, std::move(call), std::move(gctx));
  }

 private:
  // Runs to the end without suspending, on the thread that awaits it.
  static asio::awaitable<ToolDecision> consult(std::shared_ptr<py::object> gate, ToolCall call, ToolGateContext gctx) {
    // Declared outside the inner block because it has to outlive the GIL: only this plain C++
    // value crosses from the Python part to the co_return.
    ToolDecision decision;
    {
      // Must stay the first declaration in the block. Locals are destroyed in reverse order, so
      // the Python objects below release their references before the GIL is given up, also when an
      // exception leaves the block.
      GilHold gil;
      py::object py_call = py::cast(std::move(call));
      py::object py_gctx = py::cast(std::move(gctx));
      py::object result;
      try {
        // An awaitable answer is reported by exception instead of being returned, so an async def
        // gate ends in the handler below and never reaches the decision check.
        result = call_python(*gate, py_call, py_gctx);
      } catch (AwaitableReturned& unawaited) {
        // The GIL is still held in this handler, which gate_label relies on. The new error carries
        // only text, so it can travel on after the GIL has been released.
        throw py::type_error("the tool gate " + gate_label(*gate) + " returned " + unawaited.returned() +
                             "; a gate must be a plain function (def, not async def) that returns a ToolDecision: "
                             "ToolDecision.allow(), ToolDecision.deny(reason) or ToolDecision.interrupt(reason, "
                             "payload)");
      }
      // None is never read as a decision.
      required(result);
      // Checked before the cast so that the error can name the gate. The reference count then
      // decides between move and copy: a gate may return the same ToolDecision object each time,
      // for example a module-level constant, and moving from it would empty the decision for the
      // next call.
      if (!py::isinstance<ToolDecision>(result)) throw not_a_decision(*gate, result);
      // Moved out when nothing else holds the object, else copied.
      decision = result.ref_count() == 1 ? py::cast<ToolDecision>(std::move(result)) : result.cast<ToolDecision>();
    }
    // Reached after the block has closed, so the awaiting code resumes without this function
    // holding the GIL.
    co_return decision;
  }

  // Does not hold None when built through set_tool_gate, which handles None before it makes an
  // adapter.
  std::shared_ptr<py::object> gate_;
};

py::object optional_json(const std::optional<json>& value) {
  // An absent value and a JSON null both become None, so a gate cannot tell a run resumed with
  // null from one that has not been resumed.
  return value && !value->is_null() ? json_to_python(*value) : py::none();
}

void bind_tool_gate_context(py::module_& m) {
  // No constructor is bound and the fields are read-only: Python code receives these objects and
  // does not make or change them. A gate gets its own object for each call, made in consult.
  py::class_<ToolGateContext>(m, "ToolGateContext", "What a tool gate is told about the run it is gating.")
      .def_property_readonly(
          "resume_value", [](const ToolGateContext& self) { return optional_json(self.resume_value); },
          "The human's answer from engine.resume(). None until someone has actually answered \u2014 which is how a "
          "gate tells \"nobody has been asked yet\" from \"the answer was no\", and therefore how it avoids "
          "interrupting forever.")
      .def_readonly("thread_id", &ToolGateContext::thread_id)
      .def_readonly("step", &ToolGateContext::step);
}

void bind_tool_decision(py::module_& m) {
  // No constructor is bound here either, so Python obtains a decision through allow, deny or
  // interrupt. The class object is kept in a variable because Kind is nested inside it, as
  // ToolDecision.Kind.
  py::class_<ToolDecision> decision(
      m, "ToolDecision",
      "A gate's verdict on one tool call: Allow (optionally with rewritten arguments), Deny (the model is told why), "
      "or Interrupt (pause and ask a human).");
  bind_enum<ToolDecision::Kind>(decision, "Kind",
                                {{"Allow", ToolDecision::Kind::Allow},
                                 {"Deny", ToolDecision::Kind::Deny},
                                 {"Interrupt", ToolDecision::Kind::Interrupt}});
  decision.def_readonly("kind", &ToolDecision::kind)
      .def_readonly("reason", &ToolDecision::reason)
      .def_static(
          "allow",
          [](const py::object& args) {
            // None means that no arguments were given, and the optional stays empty. An empty dict
            // is not the same: allow({}) passes on an empty object as the rewritten arguments.
            return ToolDecision::allow(args.is_none() ? std::nullopt : std::optional<json>(python_to_json(args)));
          },
          "args"_a = py::none(),
          "Run the tool. Pass a dict to rewrite its arguments \u2014 that is how ambient values (tenant, thread, "
          "credentials) get injected without every tool having to know about them.")
      .def_static(
          "deny", [](std::string reason) { return ToolDecision::deny(std::move(reason)); }, "reason"_a,
          "Do not run the tool. The reason goes back to the model as the tool's result, so it can react "
          "instead of asking for the same tool again next turn.")
      .def_static(
          "interrupt",
          [](std::string reason, const py::object& payload) {
            // The payload follows the same rule as the arguments of allow: None gives an empty
            // optional, and anything else, including an empty dict, is converted and passed on.
            return ToolDecision::interrupt(
                std::move(reason), payload.is_none() ? std::nullopt : std::optional<json>(python_to_json(payload)));
          },
          "reason"_a, "payload"_a = py::none(),
          "Do not run the tool, and pause the whole run for a human. The payload surfaces at "
          "RunResult.interrupt_value[\"value\"] to render a prompt from; answer with engine.resume(thread_id, ...), "
          "which the gate reads back on ToolGateContext.resume_value.");
}

}  // namespace

void bind_tool_gate(py::module_& m) {
  bind_tool_gate_context(m);
  bind_tool_decision(m);
}

void bind_tool_policies(py::module_& m) {
  bind_enum<ToolConcurrency>(m, "ToolConcurrency",
                             {{"Reentrant", ToolConcurrency::Reentrant},
                              {"KeyedExclusive", ToolConcurrency::KeyedExclusive},
                              {"Exclusive", ToolConcurrency::Exclusive},
                              {"Capacity", ToolConcurrency::Capacity},
                              {"SingleFlight", ToolConcurrency::SingleFlight},
                              {"ExternalLimited", ToolConcurrency::ExternalLimited}},
                             "Host-declared concurrency contract for one named tool.");

  // Assigning a field converts its type but runs no check across fields; validate is a separate
  // call that Python code can make once the policy is filled in.
  py::class_<ToolExecutionPolicy>(m, "ToolExecutionPolicy",
                                  "Host-owned execution policy. The default is keyed-exclusive: repeated calls to one "
                                  "tool serialize until the host explicitly widens it.")
      .def(py::init<>())
      .def_readwrite("concurrency", &ToolExecutionPolicy::concurrency)
      .def_readwrite("capacity", &ToolExecutionPolicy::capacity)
      .def_readwrite("max_pending", &ToolExecutionPolicy::max_pending)
      .def_readwrite("resource_key_template", &ToolExecutionPolicy::resource_key_template)
      .def("validate", &ToolExecutionPolicy::validate);

  using Registry = ToolExecutionPolicyRegistry;
  // Held by shared pointer so that one registry can be given to several controllers and still be
  // the object that Python holds.
  py::class_<Registry, std::shared_ptr<Registry>>(m, "ToolExecutionPolicyRegistry",
                                                  "Thread-safe host-owned policies keyed by exact tool name.")
      .def(py::init<>())
      .def(
          "upsert",
          [](Registry& self, std::string tool_name, ToolExecutionPolicy policy) {
            // The policy is taken by value, so the registry gets a copy. Editing the Python policy
            // object afterwards has no effect on it until upsert is called again.
            self.upsert(std::move(tool_name), std::move(policy));
          },
          "tool_name"_a, "policy"_a, "Replace the host policy for one exact tool name.")
      .def(
          "erase", [](Registry& self, const std::string& tool_name) { self.erase(tool_name); }, "tool_name"_a)
      .def(
          "set_default", [](Registry& self, ToolExecutionPolicy policy) { self.set_default(std::move(policy)); },
          "policy"_a)
      .def(
          "resolve", [](const Registry& self, const std::string& tool_name) { return self.resolve(tool_name); },
          "tool_name"_a);

  py::class_<ToolExecutionController, std::shared_ptr<ToolExecutionController>>(
      m, "ToolExecutionController",
      "Host-shareable boundary that enforces ToolExecutionPolicyRegistry before every graph tool invocation.")
      .def(py::init([](std::shared_ptr<Registry> policies) {
             // With policies left at None the pointer is null and is handed on as it is, so the
             // controller's constructor decides what that means.
             ToolExecutionControllerConfig config;
             config.policies = std::move(policies);
             return std::make_shared<ToolExecutionController>(std::move(config));
           }),
           "policies"_a = py::none(), "Create a controller. Pass one registry to share resource limits across engines.")
      .def_property_readonly("policies", &ToolExecutionController::policies);
}

void set_tool_gate(graph::GraphEngine& engine, py::object gate) {
  // None has to be caught before wrapping: an adapter around None would count as an installed gate
  // and try to call it. An empty ToolGate is what removes the current one.
  if (gate.is_none()) {
    engine.set_tool_gate(ToolGate());
    return;
  }
  // The Python object moves into a shared holder, from which each pending call takes its own
  // share. Replacing the gate affects later calls, while a call already made finishes with the
  // gate it started with.
  engine.set_tool_gate(ToolGate(ToolGateAdapter(hold_py(std::move(gate)))));
}

// The engine receives shared ownership, so the same controller can be installed in several
// engines. A null pointer is passed through unchanged.
void set_tool_execution_controller(graph::GraphEngine& engine, std::shared_ptr<ToolExecutionController> controller) {
  engine.set_tool_execution_controller(std::move(controller));
}

}  // namespace tarvello::pybind
