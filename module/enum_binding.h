#pragma once
// The one way the module binds an enumeration: bind_enum, from a list of
// members (name, value and an optional docstring, in the order Python lists
// them) or, for an enumeration that keeps a name table beside it
// (OVRA_ENUM_NAMES), from that table, so its Python members are named as its
// records and wire formats name them.
//
// Unless an option says otherwise (pybind11::arithmetic for a bit field) the
// result is a plain enumeration: members only on the class (never exported
// into the enclosing scope), equal only to its own members, no ordering,
// built from its number. A number outside the members makes a value the
// engine refuses wherever it would enter a record.
#include <cstddef>
#include <initializer_list>
#include <string>

#include <pybind11/pybind11.h>

#include "sdk/core/enums.h"

namespace tarvello::pybind {

template <class E>
struct EnumMember {
  const char* name;
  E value;
  const char* doc = nullptr;
};

// Options are the binding library's class options: the class docstring
// (a null one is none) and pybind11::arithmetic.
template <class E, class... Options>
pybind11::enum_<E> bind_enum(pybind11::handle scope, const char* name, std::initializer_list<EnumMember<E>> members,
                             const Options&... options) {
  pybind11::enum_<E> cls(scope, name, options...);
  for (const EnumMember<E>& member : members) cls.value(member.name, member.value, member.doc);
  return cls;
}

// The name of the class defaults to the enumeration's own, from its table.
template <class E, class... Options>
pybind11::enum_<E> bind_enum(pybind11::handle scope, const char* name = ovra::EnumNames<E>::type,
                             const Options&... options) {
  pybind11::enum_<E> cls(scope, name, options...);
  for (std::size_t i = 0; i < ovra::EnumNames<E>::size; ++i)
    cls.value(std::string(ovra::EnumNames<E>::names[i]).c_str(), static_cast<E>(i));
  return cls;
}

}  // namespace tarvello::pybind
