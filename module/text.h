#pragma once
// UTF-8 text from the engine as a Python str.
#include <Python.h>

#include <string_view>

namespace tarvello::pybind {

// A new str holding `text`, decoded strictly as UTF-8: the same str, and the
// same error, as PyUnicode_DecodeUTF8(..., "strict"). Returns nullptr with the
// Python error set on failure. Needs the GIL.
PyObject* utf8_to_str(std::string_view text);

}  // namespace tarvello::pybind
