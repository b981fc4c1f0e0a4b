// Timing probes for the benchmarks: a Python callable called from C++ on the
// calling thread, on a foreign thread that keeps its thread state, on one that
// does not, and on an engine pool thread, each through a GIL-safe holder.
#include "module/common.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "engine/core/base/worker_pool.h"
#include "module/json_conversion.h"

namespace tp = tarvello::pybind;

namespace {

// ns per call of n calls of fn, each taking the GIL itself (the holder path).
double calls_taking_the_gil(const std::shared_ptr<py::function>& fn, int n) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    tp::GilHold gil;
    (*fn)();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

// Runs job on a new thread and waits for it with the GIL released.
double on_thread(const std::function<double()>& job) {
  double ns = 0;
  std::exception_ptr error;
  {
    tp::GilRelease nogil;
    std::thread worker([&] {
      try {
        ns = job();
      } catch (...) {
        error = std::current_exception();
      }
    });
    worker.join();
  }
  if (error) std::rethrow_exception(error);
  return ns;
}

// A fresh copy of a JSON-like Python value, made with the least a conversion
// to fresh Python objects must make: each list (at its size, then filled),
// dict (at its size when large), str (its characters copied), int and float
// made anew; the dicts' keys are the value's own (a conversion may share its
// names between records, as json.loads does). What any conversion to Python
// pays at least, less reading the value it converts. A new reference, or null
// with the error set.
PyObject* same_objects(PyObject* value) {
  if (PyList_Check(value) || PyTuple_Check(value)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
    PyObject* list = PyList_New(n);
    for (Py_ssize_t i = 0; list && i < n; ++i) {
      PyObject* item = same_objects(PySequence_Fast_GET_ITEM(value, i));
      if (!item) Py_CLEAR(list);
      if (list) PyList_SET_ITEM(list, i, item);
    }
    return list;
  }
  if (PyDict_Check(value)) {
    const Py_ssize_t n = PyDict_GET_SIZE(value);
    PyObject* dict = n > 8 ? _PyDict_NewPresized(n) : PyDict_New();
    PyObject *key = nullptr, *member = nullptr;
    Py_ssize_t at = 0;
    while (dict && PyDict_Next(value, &at, &key, &member)) {
      PyObject* made = same_objects(member);
      if (!made || PyDict_SetItem(dict, key, made) != 0) Py_CLEAR(dict);
      Py_XDECREF(made);
    }
    return dict;
  }
  if (PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    PyObject* copy = PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(value));
    if (copy)
      std::memcpy(PyUnicode_DATA(copy), PyUnicode_DATA(value), static_cast<std::size_t>(n) * PyUnicode_KIND(value));
    return copy;
  }
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (!overflow) return PyLong_FromLongLong(n);
    PyObject* zero = PyLong_FromLong(0);
    PyObject* copy = zero ? PyNumber_Add(value, zero) : nullptr;
    Py_XDECREF(zero);
    return copy;
  }
  if (PyFloat_CheckExact(value)) return PyFloat_FromDouble(PyFloat_AS_DOUBLE(value));
  Py_INCREF(value);  // None, True, False: shared by every conversion
  return value;
}

}  // namespace

void init_bench_testing(py::module_& m) {
  // The floor of a conversion to Python objects: the same objects made anew
  // (see same_objects).
  m.def(
      "same_objects",
      [](py::handle value) {
        PyObject* made = same_objects(value.ptr());
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
      },
      "value"_a);

  // Median ns of converting value from Python and of committing what came
  // out, over n rounds; `walked` makes the commit seal by a walk, as it does
  // a value changed after its build.
  m.def(
      "conversion_and_seal",
      [](py::handle value, int n, bool walked) {
        if (n < 1) throw py::value_error("n must be at least 1");
        using clock = std::chrono::steady_clock;
        std::vector<double> converting, sealing;
        for (int i = 0; i < n; ++i) {
          const auto t0 = clock::now();
          tarvello::json converted = tp::python_to_json(value);
          const auto t1 = clock::now();
          if (walked) tarvello::forgo_built_count(converted);
          const auto t2 = clock::now();
          auto committed = tarvello::make_committed(std::move(converted));
          const auto t3 = clock::now();
          converting.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
          sealing.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count());
        }
        auto median = [](std::vector<double>& v) {
          std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
          return v[v.size() / 2];
        };
        return std::make_pair(median(converting), median(sealing));
      },
      "value"_a, "n"_a, "walked"_a);

  m.def(
      "gil_crossing",
      [](py::function fn, const std::string& mode, int n) -> double {
        std::shared_ptr<py::function> held = tp::make_gil_safe(std::move(fn));
        if (mode == "same_thread") {
          auto t0 = std::chrono::steady_clock::now();
          for (int i = 0; i < n; ++i) (*held)();
          return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
        }
        if (mode == "kept_state")
          return on_thread([&] {
            tp::keep_python_thread_state();
            double ns = calls_taking_the_gil(held, n);
            tp::drop_python_thread_state();
            tp::release_retired_thread_states();
            return ns;
          });
        if (mode == "fresh_state") return on_thread([&] { return calls_taking_the_gil(held, n); });
        if (mode == "engine_thread") {
          // A pool the engine would own. This module links its own copy of
          // the engine, so it installs the hooks the extension installs at
          // import: pool threads keep their thread state, and the pool's stop
          // releases them, taking the GIL once, so it stops without it.
          static const bool hooked = [] {
            tarvello::set_engine_thread_hooks({[] { tp::keep_python_thread_state(); },
                                               [] { tp::drop_python_thread_state(); },
                                               [] { tp::release_retired_thread_states(); }});
            return true;
          }();
          (void)hooked;
          tp::GilRelease nogil;
          tarvello::WorkerPool pool(1);
          std::promise<double> done;
          auto result = done.get_future();
          asio::post(pool.executor(), [&] {
            try {
              done.set_value(calls_taking_the_gil(held, n));
            } catch (...) {
              done.set_exception(std::current_exception());
            }
          });
          double ns = result.get();
          pool.stop();
          return ns;
        }
        throw py::value_error("mode must be same_thread, kept_state, fresh_state or engine_thread");
      },
      "fn"_a, "mode"_a, "n"_a);
}
