#include "module/exceptions.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "module/secret_gate.h"

namespace py = pybind11;

namespace tarvello::pybind {

std::string escape_nonprintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out.append(buf, 4);
    }
  }
  return out;
}

std::string escape_nonprintable(const char* text) {
  return text ? escape_nonprintable(std::string_view(text)) : std::string();
}

py::object python_exception_value(py::error_already_set& e) {
  py::object value = e.value();
  if (!value) return py::none();
  py::object tb = e.trace();
  if (tb && PyException_SetTraceback(value.ptr(), tb.ptr()) != 0) throw py::error_already_set();
  return value;
}

py::object exception_to_python(std::exception_ptr p) {
  if (!p) return py::none();
  try {
    std::rethrow_exception(p);
  } catch (py::error_already_set& e) {
    return python_exception_value(e);
  } catch (const py::reference_cast_error& e) {
    // The call machinery below would take this one for "try the next
    // overload" and raise a TypeError about the thrower's own arguments. The
    // library's translation makes it a RuntimeError with its (empty) message.
    e.set_error();
    py::error_already_set raised;
    py::object value = python_exception_value(raised);
    scrub_exception(value);
    return value;
  } catch (...) {
  }
  // Let the binding library's own call machinery run the translator chain, so
  // the object is exactly what a direct call would have raised.
  py::cpp_function thrower([p]() { std::rethrow_exception(p); });
  try {
    thrower();
  } catch (py::error_already_set& e) {
    // Made here, not raised by Python code: it passes the module's gate.
    py::object value = python_exception_value(e);
    scrub_exception(value);
    return value;
  }
  throw std::logic_error("Provider cause did not throw");
}

py::object make_python_exception(py::handle type, const char* message) {
  py::object text = py::none();
  if (message) {
    text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "strict"));
    if (!text) throw py::error_already_set();
  }
  py::tuple args = py::reinterpret_steal<py::tuple>(PyTuple_New(1));
  if (!args) throw std::runtime_error("Could not allocate tuple object!");
  PyTuple_SET_ITEM(args.ptr(), 0, text.release().ptr());
  PyObject* instance = PyObject_Call(type.ptr(), args.ptr(), nullptr);
  if (!instance) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(instance);
}

PyObject* register_python_exception(pybind11::module_& m, const char* name, PyObject* base) {
  namespace py = pybind11;
  std::string qualified = m.attr("__name__").cast<std::string>() + "." + name;
  PyObject* type = PyErr_NewException(qualified.c_str(), base, nullptr);
  if (!type) throw py::error_already_set();
  if (py::hasattr(m, name))
    py::pybind11_fail(std::string("Error during initialization: multiple incompatible definitions with name \"") +
                      name + "\"");
  m.add_object(name, py::handle(type));
  return type;
}

}  // namespace tarvello::pybind
