// The short paths of the per-call views' most used members: NodeInput.state,
// NodeInput.ctx and GraphState.get, which a node reads on nearly every call.
//
// Through the binding library each of them builds an argument tuple (and, for
// a method, a bound method object), finds the view's class by its C++ name to
// load `self`, and makes its result the general way. Here they are plain
// CPython callables that do the same work on the views directly. Whatever they
// do not expect (a keyword, an argument of another type, a view whose call has
// returned, an object of a subclass, any failure) goes to the bound member
// itself, kept for that: its answers and its errors stay exactly the library's.
#include "module/common.h"

#include <string>
#include <vector>

#include "bindings/node/node_views.h"

namespace tarvello::pybind {
namespace {

// The bound members the short paths stand in for. Never released: a view may
// be used up to the interpreter's exit.
struct ViewBoundMembers {
  PyObject* input_state = nullptr;  // NodeInput.state's getter
  PyObject* input_ctx = nullptr;    // NodeInput.ctx's getter
  PyObject* state_get = nullptr;    // GraphState.get
};

ViewBoundMembers& view_bound_members() {
  static auto* members = new ViewBoundMembers;
  return *members;
}

// function(self, *args, **kwargs) as a vectorcall gives them.
PyObject* call_bound_member(PyObject* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<PyObject*> all;
  all.reserve(static_cast<std::size_t>(1 + nargs + keywords));
  all.push_back(self);
  all.insert(all.end(), args, args + nargs + keywords);
  return PyObject_Vectorcall(function, all.data(), static_cast<std::size_t>(nargs + 1), kwnames);
}

// A view made from the NodeInput `self` holds, or null (with no error set)
// when the bound getter is to answer instead.
template <class Make>
PyObject* part_of_node_input(PyObject* self, Make&& make) {
  NodeInputView* view = held_view<NodeInputView>(self);
  if (!view || !view->input.valid()) return nullptr;
  try {
    return make(*view).release().ptr();
  } catch (py::error_already_set&) {
    // The error is held by the exception (and dropped with it): the bound
    // getter meets the same failure and raises it its own way.
  } catch (...) {
    park_if_forced_unwind();
  }
  return nullptr;
}

PyObject* fast_input_state(PyObject*, PyObject* self) {
  PyObject* out = part_of_node_input(self, [](const NodeInputView& view) {
    return cast_view(GraphStateView{view.input.sibling(view.input.get().state, "GraphState")});
  });
  return out ? out : PyObject_CallOneArg(view_bound_members().input_state, self);
}

PyObject* fast_input_ctx(PyObject*, PyObject* self) {
  PyObject* out = part_of_node_input(self, [](const NodeInputView& view) {
    return cast_view(RunContextView{view.input.sibling(view.input.get().ctx, "RunContext")});
  });
  return out ? out : PyObject_CallOneArg(view_bound_members().input_ctx, self);
}

// GraphState.get(channel) for a str channel given by position; the value is
// converted from the committed one, with no copy on the way.
PyObject* fast_state_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  GraphStateView* view = held_view<GraphStateView>(self);
  if (view && view->state.valid() && nargs == 1 && !kwnames && PyUnicode_CheckExact(args[0])) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(args[0], &size);
    if (!text) {
      PyErr_Clear();  // a lone surrogate: the bound member refuses it its own way
    } else {
      try {
        const json* value = view->state.get().peek(std::string(text, static_cast<std::size_t>(size)));
        if (!value) Py_RETURN_NONE;
        return json_to_python(*value).release().ptr();
      } catch (py::error_already_set&) {
      } catch (...) {
        park_if_forced_unwind();
      }
    }
  }
  return call_bound_member(view_bound_members().state_get, self, args, nargs, kwnames);
}

// Docstrings live as long as the module's members that show them.
const char* kept_doc_text(py::handle text) {
  static auto* texts = new std::vector<std::unique_ptr<std::string>>;
  if (text.is_none()) return nullptr;
  texts->push_back(std::make_unique<std::string>(py::str(text).cast<std::string>()));
  return texts->back()->c_str();
}

// Replaces the read-only property `name` of `cls` by one whose getter is
// `getter`, keeping the bound getter in `kept` and the property's doc.
void replace_view_getter(py::handle cls, const char* name, PyCFunction getter, PyObject*& kept) {
  py::object property = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))[name];
  // Kept behind the one message gate, as every bound function is.
  py::object bound_getter = gated(property.attr("fget"));
  kept = bound_getter.release().ptr();
  auto* def = new PyMethodDef{name, getter, METH_O, kept_doc_text(py::getattr(kept, "__doc__", py::none()))};
  py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, nullptr));
  if (!function) throw py::error_already_set();
  py::object fresh = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
      function, py::none(), py::none(), property.attr("__doc__"));
  py::setattr(cls, name, fresh);
}

// Replaces the method `name` of `cls` by a method of its own class whose
// function is `method` (fast call with keywords), keeping the bound function.
void replace_view_method(py::handle cls, const char* name, _PyCFunctionFastWithKeywords method, PyObject*& kept) {
  py::object member = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))[name];
  py::object function = member;
  if (PyInstanceMethod_Check(member.ptr()))
    function = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(member.ptr()));
  kept = gated(function).release().ptr();
  auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method)),
                              METH_FASTCALL | METH_KEYWORDS, kept_doc_text(py::getattr(kept, "__doc__", py::none()))};
  py::object descriptor =
      py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
  if (!descriptor) throw py::error_already_set();
  py::setattr(cls, name, descriptor);
}

}  // namespace

void install_view_fast_paths(py::module_& m) {
  ViewObjects<NodeInputView>::install(m.attr("NodeInput"));
  ViewObjects<GraphStateView>::install(m.attr("GraphState"));
  ViewObjects<RunContextView>::install(m.attr("RunContext"));
  ViewBoundMembers& members = view_bound_members();
  py::object input = m.attr("NodeInput");
  replace_view_getter(input, "state", &fast_input_state, members.input_state);
  replace_view_getter(input, "ctx", &fast_input_ctx, members.input_ctx);
  replace_view_method(m.attr("GraphState"), "get", &fast_state_get, members.state_get);
}

}  // namespace tarvello::pybind
