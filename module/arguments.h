#pragma once
// Arguments that must not be None.
//
// The binding library answers None for an argument taken by reference with a
// RuntimeError whose message is empty. Raised from inside a bound function,
// its reference-cast error would instead be taken for "try the next
// overload" and come out as a TypeError about the call's signatures. So such
// arguments are taken by pointer (None loads as null) or as a Python object,
// and checked with required(), which raises that same empty RuntimeError
// before the engine is called.
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

namespace tarvello::pybind {

template <class T>
T& required(T* value) {
  if (!value) throw std::runtime_error("");
  return *value;
}

// An argument taken as a Python object and cast later, or a value Python
// returned where the engine needs one.
inline pybind11::handle required(pybind11::handle value) {
  if (value.is_none()) throw std::runtime_error("");
  return value;
}

// A provider or store that an engine object keeps is refused by its name
// instead: TypeError "<name> must not be None". Takes a raw or a shared
// pointer and gives it back.
template <class Pointer>
Pointer required(Pointer value, const char* name) {
  if (!value) throw pybind11::type_error(std::string(name) + " must not be None");
  return value;
}

}  // namespace tarvello::pybind
