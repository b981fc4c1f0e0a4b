#pragma once
// The one list binding for record lists (RecordList<T>). It offers the standard
// list protocol of the binding library, but element reads hand Python a share
// of the element itself (never a pointer into moving storage), so a view stays
// valid however the list changes afterwards.
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include <pybind11/pybind11.h>

#include "engine/core/base/record_list.h"

namespace tarvello::pybind {

template <class T>
class RecordListIterator {
 public:
  explicit RecordListIterator(std::shared_ptr<RecordList<T>> list) : list_(std::move(list)) {}
  std::shared_ptr<T> next() {
    // Index-based: the list may change between two steps of the iteration.
    if (index_ >= list_->size()) throw pybind11::stop_iteration();
    return list_->share(index_++);
  }

 private:
  std::shared_ptr<RecordList<T>> list_;
  size_t index_ = 0;
};

template <class T>
pybind11::class_<RecordList<T>, std::shared_ptr<RecordList<T>>> bind_record_list(pybind11::module_& m, const char* name,
                                                                                 const char* doc) {
  namespace py = pybind11;
  using List = RecordList<T>;
  using Diff = std::ptrdiff_t;

  auto wrap_index = [](Diff i, size_t n) -> size_t {
    if (i < 0) i += static_cast<Diff>(n);
    if (i < 0 || static_cast<size_t>(i) >= n) throw py::index_error();
    return static_cast<size_t>(i);
  };
  auto compute = [](const py::slice& s, size_t n, size_t& start, size_t& step, size_t& length) {
    size_t stop = 0;
    if (!s.compute(n, &start, &stop, &step, &length)) throw py::error_already_set();
  };

  // Like the library's own iterators: a module-local class reachable only
  // through __iter__, not a module attribute.
  py::class_<RecordListIterator<T>>(py::handle(), "iterator", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &RecordListIterator<T>::next);

  py::class_<List, std::shared_ptr<List>> cl(m, name, doc, py::module_local());
  cl.def(py::init<>());
  cl.def(py::init<const List&>(), "Copy constructor");
  cl.def(
      "append", [](List& v, const T& x) { v.push_back(x); }, py::arg("x"), "Add an item to the end of the list");
  cl.def(py::init([](const py::iterable& it) {
    auto v = std::make_shared<List>();
    v->reserve(py::len_hint(it));
    for (py::handle h : it) v->push_back(h.cast<T>());
    return v;
  }));
  cl.def(
      "clear", [](List& v) { v.clear(); }, "Clear the contents");
  cl.def(
      "extend",
      [](List& v, const List& src) {
        List copy(src);  // src may be v itself
        for (size_t i = 0; i < copy.size(); ++i) v.push_back(std::move(copy[i]));
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  cl.def(
      "extend",
      [](List& v, const py::iterable& it) {
        const size_t old_size = v.size();
        try {
          for (py::handle h : it) v.push_back(h.cast<T>());
        } catch (const py::cast_error&) {
          v.truncate(old_size);
          throw;
        }
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  cl.def(
      "insert",
      [](List& v, Diff i, const T& x) {
        if (i < 0) i += static_cast<Diff>(v.size());
        if (i < 0 || static_cast<size_t>(i) > v.size()) throw py::index_error();
        v.insert(static_cast<size_t>(i), x);
      },
      py::arg("i"), py::arg("x"), "Insert an item at a given position.");
  cl.def(
      "pop",
      [](List& v) {
        if (v.empty()) throw py::index_error();
        return v.take(v.size() - 1);
      },
      "Remove and return the last item");
  cl.def(
      "pop", [wrap_index](List& v, Diff i) { return v.take(wrap_index(i, v.size())); }, py::arg("i"),
      "Remove and return the item at index ``i``");
  cl.def("__setitem__", [wrap_index](List& v, Diff i, const T& x) {
    // In place, so existing views of that position show the new value.
    v[wrap_index(i, v.size())] = x;
  });
  cl.def(
      "__getitem__",
      [compute](const List& v, const py::slice& s) {
        size_t start = 0, step = 0, length = 0;
        compute(s, v.size(), start, step, length);
        auto out = std::make_shared<List>();
        out->reserve(length);
        for (size_t i = 0; i < length; ++i, start += step) out->push_back(v[start]);
        return out;
      },
      py::arg("s"), "Retrieve list elements using a slice object");
  cl.def(
      "__setitem__",
      [compute](List& v, const py::slice& s, const List& value) {
        size_t start = 0, step = 0, length = 0;
        compute(s, v.size(), start, step, length);
        if (length != value.size())
          throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
        List copy(value);  // value may be v itself
        for (size_t i = 0; i < length; ++i, start += step) v[start] = std::move(copy[i]);
      },
      "Assign list elements using a slice object");
  cl.def(
      "__delitem__", [wrap_index](List& v, Diff i) { v.erase(wrap_index(i, v.size())); },
      "Delete the list elements at index ``i``");
  cl.def(
      "__delitem__",
      [compute](List& v, const py::slice& s) {
        size_t start = 0, step = 0, length = 0;
        compute(s, v.size(), start, step, length);
        // Highest index first, so no erase shifts an index still to come; this
        // also holds for negative steps.
        std::vector<size_t> doomed;
        doomed.reserve(length);
        for (size_t i = 0; i < length; ++i, start += step) doomed.push_back(start);
        std::sort(doomed.begin(), doomed.end(), std::greater<>());
        for (size_t index : doomed) v.erase(index);
      },
      "Delete list elements using a slice object");
  cl.def("__getitem__", [wrap_index](const List& v, Diff i) { return v.share(wrap_index(i, v.size())); });
  cl.def("__iter__", [](const std::shared_ptr<List>& self) { return RecordListIterator<T>(self); });
  cl.def(
      "__bool__", [](const List& v) { return !v.empty(); }, "Check whether the list is nonempty");
  cl.def("__len__", [](const List& v) { return v.size(); });
  return cl;
}

// Wherever a list class is expected, a Python list (or subclass) converts.
template <class T>
void allow_list_conversion() {
  pybind11::implicitly_convertible<pybind11::list, RecordList<T>>();
}

}  // namespace tarvello::pybind
