/*
 * Looks up where the user's function was defined and which module's registry applies, then issues
 * the warning through the C API, which needs no Python frame.
 */
#include "module/python_warnings.h"

#include <Python.h>

namespace py = pybind11;

namespace tarvello::pybind {

void warn_at_function(py::handle function, py::handle module_name, const std::string& text) {
  py::object file = py::str("<unknown>");
  int line = 0;
  py::object code = py::getattr(function, "__code__", py::none());
  if (PyCode_Check(code.ptr())) {
    auto* raw = reinterpret_cast<PyCodeObject*>(code.ptr());
    file = py::reinterpret_borrow<py::object>(raw->co_filename);
    line = raw->co_firstlineno;
  }
  py::object registry;
  py::object module = py::module_::import("sys").attr("modules").attr("get")(module_name);
  py::object globals = py::getattr(module, "__dict__", py::none());
  if (PyDict_Check(globals.ptr())) {
    // Yields the dict already stored there, or else this new one, as a borrowed reference, so
    // later calls see what was shown.
    PyObject* found = PyDict_SetDefault(globals.ptr(), py::str("__warningregistry__").ptr(), py::dict().ptr());
    if (!found) throw py::error_already_set();
    if (PyDict_Check(found)) registry = py::reinterpret_borrow<py::object>(found);
  }
  py::str message(text);
  if (PyErr_WarnExplicitObject(PyExc_RuntimeWarning, message.ptr(), file.ptr(), line, nullptr,
                               registry ? registry.ptr() : nullptr) < 0)
    throw py::error_already_set();
}

}  // namespace tarvello::pybind
