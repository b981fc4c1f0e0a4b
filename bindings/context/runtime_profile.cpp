// The turn assembler, the controlled provider, the runtime interposition
// controller and the strict runtime profile.
//
// Ownership: every engine object here that uses a Python provider or store
// keeps it through a share that also holds the Python object (providers and
// dispatch stores cross leased), and the Python objects are tied to the
// binding's object too, so a controller or profile installed on a graph
// engine keeps its collaborators alive through the engine alone.
//
// The GIL: dispatch and invoke release it around their one engine call, after
// the request was copied and a prepared request taken out of its handle; the
// call waits on the vendor (and the stores), so it waits interruptibly.
#include "module/common.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/context/context_topic.h"
#include "bindings/provider_runtime/provider_bridge.h"
#include "engine/core/context/context_errors.h"
#include "engine/core/graph/engine.h"
#include "engine/llm/controlled_provider.h"
#include "engine/llm/runtime_interposition.h"
#include "engine/llm/strict_profile.h"
#include "engine/llm/turn_assembler.h"
#include "module/holders.h"
#include "module/interruptible_call.h"

namespace tarvello::pybind::context {
namespace {

// A Python provider crosses leased: the engine's share keeps its object.
std::shared_ptr<llm::Provider> leased_provider(std::shared_ptr<llm::Provider> provider) {
  // This has to come before the cast, because pybind11 turns a null shared_ptr into None, which
  // would then travel on as if it were a provider object.
  required(provider, "provider");
  // The cast finds the Python object that already wraps this pointer, so for a Python subclass it
  // is the subclass instance itself that gets leased. It touches Python objects, so it needs the
  // GIL; the callers are constructors, which hold it.
  return own_python_provider(py::cast(provider));
}

// Empties the handle, so one handle serves one dispatch: the next take, or a digest or estimate
// through held, throws logic_error, which Python sees as RuntimeError. It runs before the wait
// starts, with the GIL still held.
tarvello::llm::PreparedProviderRequest take_prepared(PreparedHandle& handle) {
  if (!handle.request) throw std::logic_error(kPreparedConsumed);
  tarvello::llm::PreparedProviderRequest request = std::move(*handle.request);
  // Moving from the optional's value leaves the optional engaged. Without the reset, the test
  // above would pass a second time and a moved-from request would be dispatched.
  handle.request.reset();
  return request;
}

// A token of the call's own for a request that may wait on a vendor: Ctrl-C
// cancels it, and the caller's token (if any) cancels it too.
std::shared_ptr<CancelToken> call_token(llm::ProviderRequest& request) {
  // A token is made even when the caller gave none, so the interrupt callback has something to
  // cancel. The request is changed in place, which is why the callers pass their own copy and not
  // the object Python holds.
  auto token = std::make_shared<CancelToken>();
  // The link must be made before the next line overwrites the field, which is where the caller's
  // token is read from.
  if (request.cancel_token) request.cancel_token->link(token);
  request.cancel_token = token;
  return token;
}

// The borrowing counterpart of take_prepared: the request stays in the handle, so it can be
// measured or digested and still be dispatched afterwards. The reference points into the handle
// and is good only until the request is taken out.
const tarvello::llm::PreparedProviderRequest& held(const PreparedHandle* handle) {
  if (!required(handle).request) throw std::logic_error(kPreparedConsumed);
  return *handle->request;
}

}  // namespace

// This one is not among the binders bind_runtime_profile calls, so it has to be called separately.
void bind_turn_assembler(py::module_& m) {
  using A = llm::RuntimeTurnAssembler;
  // With no holder named, pybind11 uses unique_ptr, hence make_unique in both factories. The
  // overloads are tried in order: for (store, 4096, req), 4096 does not convert to a list of
  // strings, so the first is skipped and the second matches.
  py::class_<A>(m, "RuntimeTurnAssembler")
      .def(py::init([](ContextStore* store, std::vector<std::string> skills, std::uint64_t max_input_tokens) {
             // The store is passed as a plain reference, so no ownership goes with it. The
             // keep_alive<1, 2> below is what keeps the store's Python object alive as long as the
             // assembler's.
             return std::make_unique<A>(*required(store, "store"), std::move(skills), max_input_tokens);
           }),
           "store"_a, "static_required_skill_artifact_ids"_a = std::vector<std::string>{}, "max_input_tokens"_a = 0,
           py::keep_alive<1, 2>())
      .def(py::init([](ContextStore* store, std::uint64_t max_input_tokens, const RuntimeContextRequirements& req) {
             // Python's None can arrive here as a null store, so the pointer is checked before it
             // is dereferenced; None for the requirements is already refused by pybind11, since
             // they are taken by reference.
             return std::make_unique<A>(*required(store, "store"), max_input_tokens, req);
           }),
           "store"_a, "max_input_tokens"_a, "requirements"_a, py::keep_alive<1, 2>())
      .def(
          "assemble",
          [](const A& self, llm::Provider* provider, std::string owner_id, const ContextEpoch* epoch,
             const llm::ProviderRequest* request) {
            llm::Provider& p = required(provider);
            const ContextEpoch& e = required(epoch);
            // A copy, because the request is moved into assemble below and the caller's Python
            // object must stay usable.
            llm::ProviderRequest copy = required(request);
            // Unlike dispatch and invoke, this runs on the calling thread with the GIL held, so
            // the provider and the epoch can be passed as bare references.
            auto [prepared, receipt] = self.assemble(p, std::move(owner_id), e, std::move(copy));
            // The prepared request goes into a shared handle so that a later dispatch_prepared can
            // empty it while Python still holds the object. Python gets the pair (handle,
            // receipt).
            auto handle = std::make_shared<PreparedHandle>();
            handle->request.emplace(std::move(prepared));
            return py::make_tuple(py::cast(std::move(handle)), py::cast(std::move(receipt)));
          },
          "provider"_a, "owner_id"_a, "epoch"_a, "request"_a)
      .def_static("estimate_input_tokens",
                  [](const PreparedHandle* prepared) { return A::estimate_input_tokens(held(prepared)); })
      .def_static("normalized_request_digest",
                  [](const PreparedHandle* prepared) { return A::normalized_request_digest(held(prepared)); });
}

namespace {

void bind_controlled_provider(py::module_& m) {
  // The keep_alive numbers count the new object as 1, so 2 is the provider and 3 the receipt
  // store. They act only while the Python wrapper lives; the lease on the provider covers the
  // engine's own share.
  py::class_<llm::ControlledProvider>(m, "ControlledProvider")
      .def(py::init([](std::shared_ptr<llm::Provider> provider, std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                       std::string identity) {
             return std::make_unique<llm::ControlledProvider>(
                 leased_provider(std::move(provider)), required(std::move(receipts), "receipts"), std::move(identity));
           }),
           "provider"_a, "receipts"_a, "provider_binding_identity"_a, py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
      .def(
          "dispatch",
          [](const llm::ControlledProvider& self, std::string dispatch_id, const ContextAssemblyReceipt* assembly,
             const llm::ProviderRequest* request) {
            // The call may outlive the caller's wait (Ctrl-C): it works on
            // copies, and its request is cancelled with it.
            ContextAssemblyReceipt a = required(assembly);
            llm::ProviderRequest copy = required(request);
            // The token must be set before the copy is moved into the closure below. The closure's
            // request and the cancel callback then share one token, so cancelling through the
            // callback reaches the request in flight.
            auto token = call_token(copy);
            // The closure holds the provider by bare reference, so keep_python_self goes along to
            // keep its Python object alive should the call outlast the caller's wait. It is
            // mutable because it moves its captures out, and so it can run only once.
            return call_interruptibly(
                [&self, id = std::move(dispatch_id), a = std::move(a), copy = std::move(copy)]() mutable {
                  return self.dispatch(std::move(id), a, std::move(copy));
                },
                keep_python_self(self), [token] { token->cancel(); });
          },
          "dispatch_id"_a, "assembly"_a, "request"_a)
      .def(
          "dispatch_prepared",
          [](const llm::ControlledProvider& self, std::string dispatch_id, const ContextAssemblyReceipt* assembly,
             PreparedHandle* prepared) {
            // Copied before the handle is touched, so that an error raised here leaves the
            // prepared request in place for another try.
            ContextAssemblyReceipt a = required(assembly);
            // From here on the handle is empty whatever the dispatch does: after a failure the
            // caller must assemble again, not retry with the same handle.
            tarvello::llm::PreparedProviderRequest request = take_prepared(required(prepared));
            return call_interruptibly(
                [&self, id = std::move(dispatch_id), a = std::move(a), request = std::move(request)]() mutable {
                  // The budget claim is a default one, as this binding has no argument for it. The
                  // receipt is passed from the closure, which outlives the call.
                  return self.dispatch_prepared(std::move(id), a, std::move(request), llm::ProviderBudgetClaim{});
                },
                keep_python_self(self));
          },
          "dispatch_id"_a, "assembly"_a, "prepared"_a);
}

using Controller = llm::RuntimeInterpositionController;

// Shared by the controller's own invoke and the strict profile's. It takes the shared_ptr, not a
// reference, because the closure keeps a share of its own: the controller then outlives the call
// even if Python drops it during the wait.
tarvello::ProviderOutcome invoke_controller(const std::shared_ptr<Controller>& controller,
                                            const llm::ProviderRequest* request) {
  llm::ProviderRequest copy = required(request);
  // As in dispatch, the token goes into the copy before the copy is moved into the closure, so the
  // callback and the request hold the same one.
  auto token = call_token(copy);
  return call_interruptibly(
      [controller, copy = std::move(copy)]() mutable {
        // Python supplies no call identity, so a default one is passed.
        return controller->invoke(std::move(copy), llm::ProviderCallIdentity{});
      },
      controller, [token] { token->cancel(); });
}

void bind_interposition(py::module_& m) {
  // The shared_ptr holder is required: invoke takes self as a shared_ptr, which pybind11 cannot
  // produce from its default unique_ptr holder. The same holder lets the strict profile hand out
  // its controller through the interposition property.
  py::class_<Controller, std::shared_ptr<Controller>>(m, "RuntimeInterpositionController")
      .def(py::init([](std::shared_ptr<llm::Provider> provider, std::shared_ptr<ContextStore> context_store,
                       std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string identity,
                       std::uint64_t max_input_tokens, std::vector<std::string> skills) {
             // The three keep_alive entries cover the provider and both stores, but they end with
             // the controller's Python object. An engine that holds only the C++ controller relies
             // on the shares passed here.
             return std::make_shared<Controller>(leased_provider(std::move(provider)),
                                                 required(std::move(context_store), "context_store"),
                                                 required(std::move(dispatch_store), "dispatch_store"),
                                                 std::move(identity), max_input_tokens, std::move(skills));
           }),
           "provider"_a, "context_store"_a, "dispatch_store"_a, "provider_binding_identity"_a, "max_input_tokens"_a = 0,
           "static_required_skill_artifact_ids"_a = std::vector<std::string>{}, py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>(), py::keep_alive<1, 4>())
      .def("activate", [](Controller& self, std::string owner,
                          const ContextEpoch* epoch) { self.activate(std::move(owner), required(epoch)); })
      .def("clear", &Controller::clear)
      .def_property_readonly("active", &Controller::active)
      .def(
          "set_hook_runtime",
          [](Controller& self, std::shared_ptr<HookRuntime> runtime) { self.set_hook_runtime(std::move(runtime)); },
          "runtime"_a, py::keep_alive<1, 2>())
      .def(
          "invoke",
          [](const std::shared_ptr<Controller>& self, const llm::ProviderRequest* request) {
            return invoke_controller(self, request);
          },
          "request"_a);
}

void bind_strict_profile(py::module_& m) {
  using S = llm::StrictRuntimeProfile;
  // The constructor accepts only the durable store types, so pybind11 refuses any other store with
  // a TypeError. Note the reversed keep_alive<2, 1> on attach: there the engine, argument 2, keeps
  // the profile alive, so a script may drop the profile after attaching it.
  py::class_<S, std::shared_ptr<S>>(m, "StrictRuntimeProfile")
      .def(py::init([](std::shared_ptr<llm::Provider> provider, std::shared_ptr<DurableContextStore> context_store,
                       std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store,
                       std::shared_ptr<HookRuntime> hook_runtime, std::string identity, std::uint64_t max_input_tokens,
                       std::vector<std::string> context_ids, std::vector<std::string> skill_ids) {
             // The fields are filled in argument order, so when several collaborators are missing,
             // the first one in that order is the one reported.
             llm::StrictRuntimeProfileConfig config;
             config.provider = leased_provider(std::move(provider));
             config.context_store = required(std::move(context_store), "context_store");
             config.dispatch_store = required(std::move(dispatch_store), "dispatch_store");
             config.hook_runtime = required(std::move(hook_runtime), "hook_runtime");
             config.provider_binding_identity = std::move(identity);
             config.max_input_tokens = max_input_tokens;
             // Both id lists have the same type, so swapping these two lines, or the two
             // parameters, would still compile.
             config.required_context_artifact_ids = std::move(context_ids);
             config.required_skill_artifact_ids = std::move(skill_ids);
             return std::make_shared<S>(std::move(config));
           }),
           "provider"_a, "context_store"_a, "dispatch_store"_a, "hook_runtime"_a, "provider_binding_identity"_a,
           "max_input_tokens"_a, "required_context_artifact_ids"_a = std::vector<std::string>{},
           "required_skill_artifact_ids"_a = std::vector<std::string>{}, py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
           py::keep_alive<1, 4>(), py::keep_alive<1, 5>())
      .def("activate", [](S& self, std::string owner,
                          const ContextEpoch* epoch) { self.activate(std::move(owner), required(epoch)); })
      .def("clear", &S::clear)
      .def_property_readonly("active", &S::active)
      .def(
          "attach", [](const S& self, graph::GraphEngine* engine) { self.attach(required(engine)); }, "engine"_a,
          py::keep_alive<2, 1>())
      .def(
          "invoke",
          [](const S& self, const llm::ProviderRequest* request) {
            // This takes the same path as calling invoke on the interposition property, so the
            // copying, the cancellation and the controller's lifetime follow invoke_controller.
            return invoke_controller(self.interposition(), request);
          },
          "request"_a, "Invoke through this profile's strict context, Hook, and receipt boundary.")
      .def_property_readonly("interposition", &S::interposition)
      .def_property_readonly("hooks", &S::hooks)
      .def_property_readonly("context_store", &S::context_store)
      .def_property_readonly("dispatch_store", &S::dispatch_store);
}

}  // namespace

// The controller is registered before the profile because pybind11 writes signatures when a method
// is defined: in the other order, the profile's interposition property would show a C++ type name
// in its docstring.
void bind_runtime_profile(py::module_& m) {
  bind_controlled_provider(m);
  bind_interposition(m);
  bind_strict_profile(m);
}

}  // namespace tarvello::pybind::context
