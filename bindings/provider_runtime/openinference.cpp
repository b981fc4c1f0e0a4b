// OpenInference tracing over a Python OpenTelemetry tracer: the engine's
// tracing wrapper, with its tracer and spans routed to the caller's
// OpenTelemetry objects. OpenTelemetry is imported only when a wrapper is
// built, so the module loads without it.
#include "module/common.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/llm/openinference_provider.h"
#include "module/topics.h"

namespace tarvello::pybind {
namespace {

// The caller's tracer and the status values of opentelemetry.trace, looked up
// once per wrapper and shared by its tracer adapter and every span adapter;
// the last owner, on whatever thread, drops them under the GIL.
struct OTelObjects {
  py::object tracer;
  py::object status_class;
  py::object ok_code;
  py::object error_code;
  void drop_python_refs() {
    drop_python_ref(error_code);
    drop_python_ref(ok_code);
    drop_python_ref(status_class);
    drop_python_ref(tracer);
  }
};

// Strict: bytes that are not UTF-8 raise UnicodeDecodeError into the caller.
py::str decode(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Engine threads call these with or without the GIL; each operation takes it
// for its whole duration. Python errors leave as error_already_set.
class PythonOTelSpan : public llm::Span {
 public:
  PythonOTelSpan(std::shared_ptr<py::object> span, std::shared_ptr<OTelObjects> otel)
      : span_(std::move(span)), otel_(std::move(otel)) {}

  // Releases the Python span without ending it.
  ~PythonOTelSpan() override = default;

  void set_attribute(std::string_view key, std::string_view value) override {
    GilHold gil;
    py::str k = decode(key);
    py::str v = decode(value);
    span_->attr("set_attribute")(k, v);
  }

  void set_attribute(std::string_view key, std::int64_t value) override {
    GilHold gil;
    py::str k = decode(key);
    span_->attr("set_attribute")(k, py::int_(value));
  }

  void set_attribute(std::string_view key, double value) override {
    GilHold gil;
    py::str k = decode(key);
    span_->attr("set_attribute")(k, py::float_(value));
  }

  void set_attribute(std::string_view key, bool value) override {
    GilHold gil;
    py::str k = decode(key);
    span_->attr("set_attribute")(k, py::bool_(value));
  }

  void add_event(std::string_view name, std::string_view chunk) override {
    GilHold gil;
    py::dict attributes;
    attributes["chunk"] = decode(chunk);
    py::str n = decode(name);
    span_->attr("add_event")(n, attributes);
  }

  void set_ok() override {
    GilHold gil;
    py::object status = otel_->status_class(otel_->ok_code);
    span_->attr("set_status")(status);
  }

  void set_error(std::string_view message) override {
    GilHold gil;
    py::str text = decode(message);
    py::object status = otel_->status_class(otel_->error_code, text);
    span_->attr("set_status")(status);
  }

  void end() override {
    GilHold gil;
    span_->attr("end")();
  }

 private:
  std::shared_ptr<py::object> span_;
  std::shared_ptr<OTelObjects> otel_;
};

class PythonOTelTracer : public llm::Tracer {
 public:
  void set_objects(std::shared_ptr<OTelObjects> otel) { otel_ = std::move(otel); }

  std::unique_ptr<llm::Span> start_span(std::string_view name) override {
    GilHold gil;
    py::str n = decode(name);
    py::object span = otel_->tracer.attr("start_span")(n);
    return std::make_unique<PythonOTelSpan>(own_python(std::move(span)), otel_);
  }

 private:
  std::shared_ptr<OTelObjects> otel_;
};

// GIL held. The wrapper keeps the span source for as long as it uses the
// tracer adapter, so the source owning the adapter is what keeps it alive.
std::shared_ptr<llm::OpenInferenceProvider> make_openinference_provider(std::shared_ptr<tarvello::llm::Provider> inner,
                                                                        py::object tracer, std::string span_name) {
  if (!inner) throw py::type_error("OpenInferenceProvider needs an inner provider, not None");
  auto adapter = std::make_shared<PythonOTelTracer>();
  py::module_ trace = py::module_::import("opentelemetry.trace");
  py::object status_class = trace.attr("Status");
  py::object ok_code = trace.attr("StatusCode").attr("OK");
  py::object error_code = trace.attr("StatusCode").attr("ERROR");
  adapter->set_objects(
      own_python(OTelObjects{std::move(tracer), std::move(status_class), std::move(ok_code), std::move(error_code)}));
  llm::SpanSource span_source = [adapter]() -> llm::Span* { return nullptr; };
  llm::Tracer& tracer_ref = *adapter;
  return std::make_shared<llm::OpenInferenceProvider>(std::move(inner), tracer_ref, std::move(span_source),
                                                      std::move(span_name));
}

}  // namespace

void init_openinference(py::module_& m) {
  py::class_<llm::OpenInferenceProvider, tarvello::llm::Provider, std::shared_ptr<llm::OpenInferenceProvider>>(
      m, "OpenInferenceProvider", "Native prepared-dispatch OpenInference wrapper using a Python OpenTelemetry tracer.")
      .def(py::init(&make_openinference_provider), "inner"_a, "tracer"_a, "span_name"_a = "llm.complete",
           py::keep_alive<1, 2>());
}

}  // namespace tarvello::pybind
