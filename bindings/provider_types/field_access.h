#pragma once
// Getters the read-only record classes bind their fields with: a
// record-valued field as a view that shares ownership of its owner (an
// aliasing share), a plain field as a copy, a JSON document as Python values.
#include "module/common.h"

#include <memory>

#include "module/sdk_json.h"

namespace tarvello::pybind::provider_types {

template <class Owner, class Field>
auto view_of(Field Owner::*field) {
  return [field](const std::shared_ptr<Owner>& self) { return std::shared_ptr<Field>(self, &(self.get()->*field)); };
}

template <class Owner, class Field>
auto value_of(Field Owner::*field) {
  return [field](const Owner& self) { return self.*field; };
}

template <class Owner>
auto json_of(ovra::json::DocumentPtr Owner::*field) {
  return [field](const Owner& self) { return sdk_json_to_python(self.*field); };
}

}  // namespace tarvello::pybind::provider_types
