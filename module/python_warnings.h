#pragma once
// RuntimeWarnings about a mistake in the user's code that the engine noticed
// on one of its own threads, which has no Python frame to point at.
#include <string>

#include <pybind11/pybind11.h>

namespace tarvello::pybind {

// GIL held. Warns RuntimeWarning `text` at the first line of `function` (a
// function, method or lambda of the user's; "<unknown>" for another callable),
// with the warning registry of the module named `module_name`, as
// warnings.warn keeps one, so that the "default" action shows each distinct
// warning once rather than at every call. A filter that turns the warning
// into an error raises it here, as pybind11::error_already_set.
void warn_at_function(pybind11::handle function, pybind11::handle module_name, const std::string& text);

}  // namespace tarvello::pybind
