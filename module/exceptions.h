#pragma once
// Turning engine exceptions into Python exceptions.
#include <exception>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace tarvello::pybind {

// Printable ASCII only: every byte outside 0x20..0x7E becomes \xNN.
std::string escape_nonprintable(const char* text);
std::string escape_nonprintable(std::string_view text);

// The Python exception instance the translator chain gives for a stored
// exception (None for an empty one); not raised. A stored Python error comes
// back as the identical object with its traceback.
pybind11::object exception_to_python(std::exception_ptr p);

// The instance carried by a pending Python error, its traceback attached.
pybind11::object python_exception_value(pybind11::error_already_set& e);

// Ctrl-C (KeyboardInterrupt), sys.exit (SystemExit) and whatever else a
// signal handler may raise outside Exception: no failure of the callback that
// raised them but a request to stop, which a run lets through to its caller
// instead of reporting and going on.
inline bool stops_the_program(const pybind11::error_already_set& error) { return !error.matches(PyExc_Exception); }

// A new exception class `name` with base `base`, added to the module, whose
// __module__ is the module's; returns one strong reference that is never
// released, for the translator that raises it.
PyObject* register_python_exception(pybind11::module_& m, const char* name, PyObject* base);

// type(message), not raised.
pybind11::object make_python_exception(pybind11::handle type, const char* message);

}  // namespace tarvello::pybind
