// Test-only extension: throws chosen C++ exceptions through the translator
// chain, exposes the JSON crossing and the holders to the tests. Built for the
// tests, never installed.
#include "module/common.h"

#include <chrono>
#include <deque>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tp = tarvello::pybind;

void init_graph_values_testing(py::module_& m);
void init_engine_testing(py::module_& m);

namespace {

class NamedCategory : public std::error_category {
 public:
  explicit NamedCategory(std::string name) : name_(std::move(name)) {}
  const char* name() const noexcept override { return name_.c_str(); }
  std::string message(int) const override { return "test category"; }

 private:
  std::string name_;
};

const std::error_category& category_named(const std::string& name) {
  static std::deque<NamedCategory> categories;  // categories must outlive their errors
  for (auto& c : categories)
    if (name == c.name()) return c;
  return categories.emplace_back(name);
}

struct LateError : std::system_error {
  using std::system_error::system_error;
};

struct NotAStdException {};

std::exception_ptr make_stored(const std::string& kind, const std::string& message) {
  try {
    if (kind == "empty") return nullptr;
    if (kind == "invalid_argument") throw std::invalid_argument(message);
    if (kind == "out_of_range") throw std::out_of_range(message);
    if (kind == "overflow_error") throw std::overflow_error(message);
    if (kind == "length_error") throw std::length_error(message);
    if (kind == "runtime_error") throw std::runtime_error(message);
    if (kind == "logic_error") throw std::logic_error(message);
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "system_error") throw std::system_error(std::error_code(111, std::system_category()), message);
    if (kind == "late_error") throw LateError(std::error_code(5, std::generic_category()), message);
    if (kind == "unknown") throw NotAStdException{};
  } catch (...) {
    return std::current_exception();
  }
  throw std::invalid_argument("unknown exception kind: " + kind);
}

}  // namespace

void init_provider_testing(py::module_& m);
void init_provider_runtime_testing(py::module_& m);
// async_testing.cpp
void init_async_testing(py::module_& m);
// artifacts.cpp
void init_artifact_testing(py::module_& m);
// native_archives.cpp
void init_archive_testing(py::module_& m);
// bench_testing.cpp
void init_bench_testing(py::module_& m);
void init_context_testing(py::module_& m);
void init_hook_testing(py::module_& m);
void init_dispatch_store_testing(py::module_& m);

PYBIND11_MODULE(_tarvello_testing, m) {
  init_provider_testing(m);
  init_provider_runtime_testing(m);
  m.def("throw_system_error", [](const std::string& category, int code, const std::string& message) {
    throw std::system_error(std::error_code(code, category_named(category)), message);
  });
  m.def("throw_stored", [](const std::string& kind, const std::string& message) {
    std::exception_ptr p = make_stored(kind, message);
    if (p) std::rethrow_exception(p);
  });
  m.def("stored_to_python", [](const std::string& kind, const std::string& message) {
    return tp::exception_to_python(make_stored(kind, message));
  });
  // Calls fn; a Python error it raises is stored the way an engine stores a
  // callback's failure, then turned back into a Python object.
  m.def("capture_python_error", [](py::function fn) -> py::object {
    std::exception_ptr stored;
    try {
      fn();
    } catch (py::error_already_set&) {
      stored = std::current_exception();
    }
    return tp::exception_to_python(stored);
  });
  // A process-wide translator registered after the module's own: it is tried first.
  m.def("register_late_translator", [] {
    py::register_exception_translator([](std::exception_ptr p) {
      try {
        if (p) std::rethrow_exception(p);
      } catch (const LateError& e) {
        PyErr_SetString(PyExc_KeyError, e.what());
      }
    });
  });
  m.def("make_exception", [](py::object type, py::object message) {
    if (message.is_none()) return tp::make_python_exception(type, nullptr);
    std::string text = message.cast<std::string>();
    return tp::make_python_exception(type, text.c_str());
  });

  // JSON crossing.
  m.def("json_roundtrip", [](py::handle obj) { return tp::json_to_python(tp::python_to_json(obj)); });
  m.def("json_kind", [](py::handle obj) {
    return std::string(tp::python_to_json(obj).type_name()) +
           (tp::python_to_json(obj).is_number_unsigned() ? ":unsigned" : "");
  });
  m.def("json_dump", [](py::handle obj) { return tp::python_to_json(obj).dump(); });
  m.def("json_parse", [](const std::string& text) { return tp::json_to_python(tarvello::json::parse(text)); });
  m.def("json_bad_utf8_string", [] { return tp::json_to_python(tarvello::json(std::string("\xff\xfe"))); });
  // Invalid UTF-8 deep inside a document, as a member value or as a member name.
  m.def("json_bad_utf8_nested", [](bool as_name) {
    tarvello::json bad = tarvello::json::object();
    if (as_name)
      bad[std::string("\xff")] = 1;
    else
      bad["text"] = std::string("ab\xff");
    tarvello::json doc = {{"before", {1, "x", {{"k", "v"}}}}, {"records", {{{"k", "w"}}, bad, {{"k", "z"}}}}};
    return tp::json_to_python(doc);
  });

  // Holders.
  m.def("hold_py_keeps_count", [](py::object obj) {
    PyObject* raw = obj.ptr();
    Py_ssize_t before = Py_REFCNT(raw);
    auto holder = tp::hold_py(std::move(obj));
    bool emptied = !obj;
    Py_ssize_t after = Py_REFCNT(raw);
    return py::make_tuple(before == after, emptied);
  });
  // Each takes a factory so that the holder owns the only reference.
  // Drops the last share on a thread Python has never seen; waits for it with
  // the GIL released.
  m.def("release_on_foreign_thread", [](py::function make) {
    auto holder = tp::make_gil_safe(make());
    std::thread worker([h = std::move(holder)]() mutable { h.reset(); });
    tp::GilRelease nogil;
    worker.join();
  });
  // Same, twice on one foreign thread: the thread stays usable after a release.
  m.def("release_twice_on_one_thread", [](py::function make) {
    auto ha = tp::own_python(py::object(make()));
    auto hb = tp::own_python(py::object(make()));
    std::thread worker([ha = std::move(ha), hb = std::move(hb)]() mutable {
      ha.reset();
      hb.reset();
    });
    tp::GilRelease nogil;
    worker.join();
  });
  // The last share stays with a detached thread that drops it after a delay,
  // possibly after the interpreter is gone.
  m.def("release_later_on_detached_thread", [](py::function make, int delay_ms) {
    auto holder = tp::hold_py(make());
    std::thread([h = std::move(holder), delay_ms]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      h.reset();
    }).detach();
  });

  // Graph values.
  init_graph_values_testing(m);
  // Coroutines on the asynchronous runtime.
  init_async_testing(m);
  // A native artifact provider over the loopback job server.
  init_artifact_testing(m);
  // Native archives made straight through the SDK.
  init_archive_testing(m);
  // Node failures for the engine's translator.
  init_engine_testing(m);
  // Timing probes for the benchmarks.
  init_bench_testing(m);
  init_context_testing(m);
  init_hook_testing(m);
  init_dispatch_store_testing(m);
}
