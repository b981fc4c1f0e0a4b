#include "module/json_conversion.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tarvello::pybind {
namespace {

[[noreturn]] void throw_cast_error(PyObject* obj, const char* cpp_type) {
  PyErr_Clear();
  std::string type_name = py::str(py::type::handle_of(obj)).cast<std::string>();
  throw py::cast_error("Unable to cast Python instance of type " + type_name + " to C++ type '" + cpp_type + "'");
}

[[noreturn]] void throw_too_deep() {
  throw py::value_error("JSON value nested deeper than " + std::to_string(kMaxJsonDepth) +
                        " levels (does a container contain itself?)");
}

std::string_view utf8_of(PyObject* str_obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str_obj, &size);
  if (!data) throw_cast_error(str_obj, "std::string");
  return {data, static_cast<size_t>(size)};
}

// str(obj) as UTF-8; a Python error from __str__ propagates unchanged.
std::string printed_form(PyObject* obj) {
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(obj));
  if (!text) throw py::error_already_set();
  return std::string(utf8_of(text.ptr()));
}

json convert(PyObject* obj, int depth);

json convert_int(PyObject* obj) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return json(static_cast<std::int64_t>(v));
  }
  if (overflow > 0) {
    // 2^63 .. 2^64-1 are kept exact as unsigned rather than rounded to a double.
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return json(static_cast<std::uint64_t>(u));
    PyErr_Clear();
  }
  double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) throw_cast_error(obj, "double");
  return json(d);
}

json convert_dict(PyObject* obj, int depth) {
  // Take the entries first (with their own references): converting a value or
  // printing a key runs Python code that may change the dict underneath us.
  std::vector<std::pair<py::object, py::object>> items;
  items.reserve(static_cast<size_t>(PyDict_Size(obj)));
  bool all_str_keys = true;
  {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      all_str_keys = all_str_keys && PyUnicode_CheckExact(key);
      items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    }
  }
  json out = json::object();
  auto& members = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
  members.reserve(items.size());
  if (all_str_keys) {
    // Exact str keys of one dict are distinct, so no lookup is needed.
    for (auto& [key, value] : items) {
      std::string name(utf8_of(key.ptr()));
      members.emplace_back(std::move(name), convert(value.ptr(), depth + 1));
    }
    return out;
  }
  // Keys printed alike (1 and "1") collapse into one member holding the later value.
  std::unordered_map<std::string, size_t> index;
  for (auto& [key, value] : items) {
    std::string name = PyUnicode_CheckExact(key.ptr()) ? std::string(utf8_of(key.ptr())) : printed_form(key.ptr());
    json member = convert(value.ptr(), depth + 1);
    auto [it, fresh] = index.try_emplace(name, members.size());
    if (fresh)
      members.emplace_back(std::move(name), std::move(member));
    else
      members[it->second].second = std::move(member);
  }
  return out;
}

json convert_sequence(PyObject* obj, int depth) {
  json out = json::array();
  auto& elements = out.get_ref<json::array_t&>();
  if (PyTuple_CheckExact(obj)) {
    Py_ssize_t n = PyTuple_GET_SIZE(obj);
    elements.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) elements.push_back(convert(PyTuple_GET_ITEM(obj, i), depth + 1));
    return out;
  }
  if (PyList_CheckExact(obj)) {
    // Index and hold each item as the list iterator does: converting an item
    // may run Python code that shrinks the list.
    elements.reserve(static_cast<size_t>(PyList_GET_SIZE(obj)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj, i));
      elements.push_back(convert(item.ptr(), depth + 1));
    }
    return out;
  }
  // Subclasses go through the iteration protocol, so an overridden __iter__ counts.
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(obj));
  if (!it) throw py::error_already_set();
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    elements.push_back(convert(item.ptr(), depth + 1));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

json convert(PyObject* obj, int depth) {
  if (depth > kMaxJsonDepth) throw_too_deep();
  if (obj == Py_None) return json(nullptr);
  if (Py_TYPE(obj) == &PyBool_Type) return json(obj == Py_True);
  if (PyLong_Check(obj)) return convert_int(obj);
  if (PyFloat_Check(obj)) return json(PyFloat_AS_DOUBLE(obj));
  if (PyUnicode_Check(obj)) return json(std::string(utf8_of(obj)));
  if (PyDict_Check(obj)) return convert_dict(obj, depth);
  if (PyList_Check(obj) || PyTuple_Check(obj)) return convert_sequence(obj, depth);
  return json(printed_form(obj));
}

PyObject* checked(PyObject* made, const char* what) {
  if (!made) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw std::runtime_error(std::string("Could not allocate ") + what + " object!");
  }
  return made;
}

// Builds Python objects for one conversion. Object member names repeat a lot
// (arrays of records), so their str objects are made once per conversion.
class PythonBuilder {
 public:
  ~PythonBuilder() {
    for (auto& entry : keys_) Py_DECREF(entry.second);
  }

  PyObject* build(const json& j, int depth) {
    if (depth > kMaxJsonDepth) throw_too_deep();
    switch (j.type()) {
      case json::value_t::null: Py_RETURN_NONE;
      case json::value_t::boolean: return checked(PyBool_FromLong(j.get_ref<const json::boolean_t&>() ? 1 : 0), "bool");
      case json::value_t::number_integer:
        return checked(PyLong_FromLongLong(j.get_ref<const json::number_integer_t&>()), "int");
      case json::value_t::number_unsigned:
        return checked(PyLong_FromUnsignedLongLong(j.get_ref<const json::number_unsigned_t&>()), "int");
      case json::value_t::number_float:
        return checked(PyFloat_FromDouble(j.get_ref<const json::number_float_t&>()), "float");
      case json::value_t::string: return decode(j.get_ref<const json::string_t&>());
      case json::value_t::array: {
        const auto& arr = j.get_ref<const json::array_t&>();
        py::object list =
            py::reinterpret_steal<py::object>(checked(PyList_New(static_cast<Py_ssize_t>(arr.size())), "list"));
        Py_ssize_t i = 0;
        for (const auto& el : arr) PyList_SET_ITEM(list.ptr(), i++, build(el, depth + 1));
        return list.release().ptr();
      }
      case json::value_t::object: {
        const auto& members = j.get_ref<const json::object_t&>();
        py::object dict = py::reinterpret_steal<py::object>(
            checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(members.size())), "dict"));
        // Small objects are the records whose names repeat; a large object's
        // names are mostly distinct and not worth remembering.
        const bool remember = members.size() <= kRememberedObjectSize;
        for (const auto& [name, member] : members) {
          py::object value = py::reinterpret_steal<py::object>(build(member, depth + 1));
          int rc = 0;
          if (remember) {
            rc = PyDict_SetItem(dict.ptr(), key(name), value.ptr());
          } else {
            py::object fresh = py::reinterpret_steal<py::object>(decode(name));
            rc = PyDict_SetItem(dict.ptr(), fresh.ptr(), value.ptr());
          }
          if (rc != 0) throw py::error_already_set();
        }
        return dict.release().ptr();
      }
      default: Py_RETURN_NONE;
    }
  }

 private:
  static constexpr size_t kRememberedObjectSize = 64;

  static PyObject* decode(const std::string& s) {
    PyObject* out = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!out) throw py::error_already_set();
    return out;
  }

  // Borrowed from the cache, which keeps one reference per distinct name.
  PyObject* key(const std::string& name) {
    auto it = keys_.find(std::string_view(name));
    if (it != keys_.end()) return it->second;
    PyObject* made = decode(name);
    keys_.emplace(std::string_view(name), made);
    return made;
  }

  std::unordered_map<std::string_view, PyObject*> keys_;
};

}  // namespace

json python_to_json(py::handle obj) { return convert(obj.ptr(), 0); }

py::object json_to_python(const json& value) {
  PythonBuilder builder;
  return py::reinterpret_steal<py::object>(builder.build(value, 0));
}

}  // namespace tarvello::pybind
