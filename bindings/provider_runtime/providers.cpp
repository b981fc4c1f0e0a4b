// Providers: the prepared-request handle, the Provider class with its Python
// adapter, observers in both directions, and make_provider_request.
#include "module/common.h"

#include <memory>
#include <stdexcept>

#include "bindings/provider_runtime/provider_bridge.h"
#include "bindings/provider_runtime/registration.h"
#include "bindings/provider_types/stream_events.h"
#include "engine/core/base/cancel_token.h"
#include "engine/llm/provider.h"
#include "module/interruptible_call.h"

namespace tarvello::pybind {
namespace {

// The engine observer's target when it wraps a Python callable. Copies of the
// observer share the holder, whose last release takes the GIL.
struct PythonObserver {
  std::shared_ptr<py::function> callable;

  // May run on an engine thread that does not hold the GIL. The guard is declared first, so it is
  // destroyed last and the Python event is released while the GIL is still held.
  void operator()(const ovra::StreamEvent& event) const {
    GilHold gil;
    py::object value = py::cast(ProviderEvent{own_provider_event(event)}, py::return_value_policy::move);
    call_python(*callable, value);
  }
};

// Lets a Python subclass serve as an engine provider. get_name and prepare look up the Python
// override under the GIL, while family is answered from the string given at construction and never
// enters Python.
class PyProvider : public tarvello::llm::Provider {
 public:
  explicit PyProvider(std::string family) : family_(std::move(family)) {}

  std::string get_name() const override {
    GilHold gil;
    // The lookup uses a Provider pointer because Provider is the type registered with pybind11;
    // PyProvider is only its alias class. If the subclass has no get_name, the call fails with an
    // exception instead of returning an empty name.
    py::function override = py::get_override(static_cast<const tarvello::llm::Provider*>(this), "get_name");
    if (!override) py::pybind11_fail("Tried to call pure virtual function \"Provider::get_name\"");
    return override().cast<std::string>();
  }

  // The view points into family_, so it is good only while this provider lives. No method changes
  // family_ after construction.
  std::string_view family() const override { return family_; }

  // Hands the request to the Python override and takes the prepared request out of the handle it
  // returns. The Python side may keep that handle, but it reads as consumed from then on.
  tarvello::llm::PreparedProviderRequest prepare(tarvello::llm::ProviderRequest request) const override {
    GilHold gil;
    py::function override = py::get_override(static_cast<const tarvello::llm::Provider*>(this), "prepare");
    if (!override) throw std::runtime_error("Provider.prepare must be overridden");
    py::object arg = py::cast(std::move(request), py::return_value_policy::move);
    py::object result = override(arg);
    // pybind11 casts None to an empty shared_ptr, which the check below would report as a consumed
    // request. Testing for None first gives the TypeError that fits a missing return value.
    if (result.is_none()) throw py::type_error("Provider.prepare must return an authentic PreparedProviderRequest");
    auto handle = result.cast<std::shared_ptr<PreparedHandle>>();
    if (!handle || !handle->request) throw std::logic_error(kPreparedConsumed);
    tarvello::llm::PreparedProviderRequest prepared = std::move(*handle->request);
    // Moving out of an optional leaves it engaged around a moved-from value. Without the reset,
    // consumed would still read false and the handle could be used again.
    handle->request.reset();
    return prepared;
  }

 private:
  std::string family_;
};

// Ties the engine-side provider to the Python object it came from. The overrides that PyProvider
// looks up belong to the Python object, so holding the native pointer alone would not be enough to
// keep them reachable.
struct PythonProviderLease {
  std::shared_ptr<tarvello::llm::Provider> native;
  py::object python;
  // The Python provider goes first, then the engine-side provider.
  void drop_python_refs() {
    drop_python_ref(python);
    native.reset();
  }
};

// The gate for using a handle: it throws on a consumed one, so callers can dereference the
// optional without a test of their own.
PreparedHandle& engaged(PreparedHandle& handle) {
  if (!handle.request) throw std::logic_error(kPreparedConsumed);
  return handle;
}

// The reference points inside the handle and ends when the request is consumed, so getters must
// copy what they return to Python.
const tarvello::llm::PreparedProviderRequest& request_of(PreparedHandle& handle) { return *engaged(handle).request; }

py::str utf8(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!s) throw py::error_already_set();
  // PyUnicode_DecodeUTF8 returns a new reference, so it is stolen here; borrowing it would leak
  // one reference per call.
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace

tarvello::llm::ProviderObserver provider_observer(py::object observer) {
  if (observer.is_none()) return {};
  // Any callable passes, including an object with __call__, although the message speaks of a
  // function. The unchecked reinterpret_borrow below relies on this test.
  if (!PyCallable_Check(observer.ptr()))
    throw py::type_error("Object of type '" + std::string(Py_TYPE(observer.ptr())->tp_name) +
                         "' is not an instance of 'function'");
  return PythonObserver{make_gil_safe(py::reinterpret_borrow<py::function>(observer))};
}

py::object observer_to_python(const tarvello::llm::ProviderObserver& observer) {
  if (!observer) return py::none();
  // Recognising our own wrapper returns the original callable, so setting on_event and reading it
  // back gives the same object and repeated round trips do not stack wrappers.
  if (const auto* python = observer.target<PythonObserver>()) return *python->callable;
  // The lambda holds its own copy of the observer, so the Python callable stays usable after the
  // request it was read from is gone. The GIL is released around the call, so an observer that
  // blocks does not stop other Python threads.
  return gated(py::cpp_function([observer](const ProviderEvent& event) {
    ovra::StreamEvent borrowed = borrow_provider_event(event.event);
    without_gil([&] { observer(borrowed); });
  }));
}

std::shared_ptr<tarvello::llm::Provider> own_python_provider(py::object provider) {
  if (provider.is_none()) return nullptr;
  // The native pointer is taken before provider is moved into the lease below. A value that is not
  // a Provider fails in this cast.
  auto native = provider.cast<std::shared_ptr<tarvello::llm::Provider>>();
  if (!native) throw py::type_error("Provider must own a native provider");
  auto lease = own_python(PythonProviderLease{native, std::move(provider)});
  // Read before the return statement, because that statement moves the lease and would leave
  // nothing to read the pointer from.
  tarvello::llm::Provider* target = lease->native.get();
  // The aliasing constructor gives a pointer to the provider that owns the whole lease, so the
  // Python object lives as long as any copy of the result.
  return std::shared_ptr<tarvello::llm::Provider>(std::move(lease), target);
}

namespace provider_runtime {

void bind_providers(py::module_& m) {
  using Prepared = tarvello::llm::PreparedProviderRequest;
  // No constructor is bound, so Python gets its handles from Provider.prepare. consumed and valid
  // can be read at any time; the other properties go through request_of and raise once the request
  // is consumed.
  py::class_<PreparedHandle, std::shared_ptr<PreparedHandle>>(m, "PreparedProviderRequest")
      .def_property_readonly("consumed", [](const PreparedHandle& h) { return !h.request; })
      .def_property_readonly("valid", [](const PreparedHandle& h) { return h.request && h.request->valid(); })
      .def_property_readonly("error",
                             [](PreparedHandle& h) -> py::object {
                               const ovra::Error* e = request_of(h).error();
                               // Copied because the pointer leads into the request, which a later
                               // dispatch moves away while Python may still hold the error.
                               return e ? py::cast(ovra::Error(*e)) : py::none();
                             })
      .def_property_readonly("family", [](PreparedHandle& h) { return utf8(request_of(h).family()); })
      .def_property_readonly("model", [](PreparedHandle& h) { return utf8(request_of(h).model()); })
      .def_property_readonly(
          "encoded_body", [](PreparedHandle& h) { return utf8(request_of(h).encoded_body()); },
          "Sensitive admitted wire body; not a portable replay authority.")
      .def_property_readonly("mode", [](PreparedHandle& h) { return request_of(h).mode(); })
      .def_property_readonly("is_cancelled", [](PreparedHandle& h) { return request_of(h).is_cancelled(); })
      .def_property_readonly("max_output_tokens", [](PreparedHandle& h) { return request_of(h).max_output_tokens(); })
      .def_property_readonly("requires_native_custody",
                             [](PreparedHandle& h) { return request_of(h).requires_native_custody(); })
      .def_property_readonly("descriptor", [](PreparedHandle& h) -> py::object {
        const auto* d = request_of(h).admitted_descriptor();
        return d ? py::cast(ovra::descriptor::ValidatedDescriptor(*d)) : py::none();
      });

  using P = tarvello::llm::Provider;
  // init_alias makes every construction from Python build a PyProvider, even when Provider is not
  // subclassed, so the family string always has a place to live.
  py::class_<P, PyProvider, std::shared_ptr<P>>(m, "Provider")
      .def(py::init_alias<std::string>(), "family"_a)
      .def("get_name", &P::get_name)
      .def("family", [](const P& self) { return utf8(self.family()); })
      .def(
          "prepare",
          [](const P& self, const tarvello::llm::ProviderRequest& request) {
            // prepare takes its request by value. Moving from a copy leaves the caller's request
            // intact, so it can be prepared or invoked again.
            tarvello::llm::ProviderRequest copy = request;
            Prepared prepared = self.prepare(std::move(copy));
            return std::make_shared<PreparedHandle>(PreparedHandle{std::move(prepared)});
          },
          "request"_a)
      .def(
          "dispatch",
          [](P& self, PreparedHandle& handle) {
            Prepared request = std::move(*engaged(handle).request);
            // The handle is emptied before the dispatch starts, so a dispatch that fails or is
            // interrupted has still used up the request, and a second attempt raises instead of
            // sending it twice.
            handle.request.reset();
            return call_interruptibly(
                [&self, request = std::move(request)]() mutable { return self.dispatch(std::move(request)); },
                keep_python_self(self));
          },
          "prepared"_a)
      .def(
          "invoke",
          [](P& self, const tarvello::llm::ProviderRequest& request) {
            // The vendor may stall: Ctrl-C on the main thread ends the wait
            // and cancels the request, through a token of the call's own that
            // the caller's token (if any) cancels too.
            tarvello::llm::ProviderRequest copy = request;
            auto token = std::make_shared<CancelToken>();
            if (copy.cancel_token) copy.cancel_token->link(token);
            // Must follow the link above, since this overwrites the copy's pointer to the caller's
            // token. The caller's own request keeps its original token.
            copy.cancel_token = token;
            return call_interruptibly(
                [&self, copy = std::move(copy)]() mutable { return self.invoke(std::move(copy)); },
                keep_python_self(self), [token] { token->cancel(); });
          },
          "request"_a)
      .def_static("request_digest", [](PreparedHandle& h) { return utf8(P::request_digest(request_of(h))); })
      .def_static("conservative_token_upper_bound",
                  [](PreparedHandle& h) { return P::conservative_token_upper_bound(request_of(h)); });

  static const tarvello::RecordList<tarvello::ChatTool> no_tools;
  m.def(
      "make_provider_request",
      [](const std::shared_ptr<P>& provider, std::string model, std::vector<ovra::Message> messages,
         const tarvello::RecordList<tarvello::ChatTool>& tools, const tarvello::llm::ProviderControls& controls,
         tarvello::llm::ProviderMode mode) {
        // pybind11 passes None for the provider as an empty shared_ptr, so this must come before
        // the dereference below.
        if (!provider) throw py::type_error("make_provider_request needs a provider");
        return tarvello::llm::make_provider_request(*provider, std::move(model), std::move(messages), tools.to_vector(),
                                                    controls, mode);
      },
      "provider"_a, "model"_a, "messages"_a, "tools"_a = no_tools, "controls"_a = tarvello::llm::ProviderControls(),
      "mode"_a = tarvello::llm::ProviderMode::Collect);
}

}  // namespace provider_runtime
}  // namespace tarvello::pybind
