#include "module/secret_gate.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "sdk/core/text.h"
#include "sdk/transport/redact.h"

namespace py = pybind11;

namespace tarvello::pybind {
namespace {

// --- the registered credentials ------------------------------------------------

// Shorter values would blank out ordinary words in every message.
constexpr std::size_t kMinSecretBytes = 4;
// The newest credentials are kept: a program that makes a client per request
// with a fresh token must not grow this list without end. An older one is
// still taken out by its own client's redaction.
constexpr std::size_t kMaxSecrets = 256;

struct Registry {
  std::mutex mutex;
  std::deque<std::string> values;
};

Registry& registry() {
  // Never destroyed: messages may be made while the process exits.
  static auto* r = new Registry;
  return *r;
}

std::vector<std::string> registered() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return {r.values.begin(), r.values.end()};
}

// --- the binding library's dispatch ----------------------------------------------

using Dispatch = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// The library's dispatcher of every function it binds, reached as a derived
// class may reach a protected member.
struct LibraryDispatch : py::cpp_function {
  static Dispatch get() { return &LibraryDispatch::dispatcher; }
};

const Dispatch library_dispatch = LibraryDispatch::get();

constexpr std::string_view kInvokedWith = "\nInvoked with: ";
constexpr std::string_view kMissingHeaderNote = "\n\nDid you forget to `#include <pybind11/stl.h>`?";

// Containers are described this deep, and this many of their items looked at.
constexpr int kDescribedDepth = 3;
constexpr Py_ssize_t kDescribedItems = 64;
constexpr std::size_t kDescribedKinds = 4;

void describe(PyObject* value, int depth, std::string& out);

// The distinct descriptions of a container's items, in first-seen order.
std::string described_union(const std::vector<PyObject*>& items, int depth) {
  std::vector<std::string> kinds;
  bool more = false;
  for (PyObject* item : items) {
    std::string kind;
    describe(item, depth, kind);
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) continue;
    if (kinds.size() == kDescribedKinds) {
      more = true;
      break;
    }
    kinds.push_back(std::move(kind));
  }
  std::string out;
  for (std::size_t i = 0; i < kinds.size(); ++i) out += (i ? " | " : "") + kinds[i];
  return more ? out + " | ..." : out;
}

// The type of `value` as a message may show it: its class's name and, for
// the containers a mismatch most often comes from, the types of what they
// hold. Never a value, and no code of the caller's runs (no repr, no
// iteration protocol beyond the built-in containers' own storage).
void describe(PyObject* value, int depth, std::string& out) {
  out += Py_TYPE(value)->tp_name;
  if (depth >= kDescribedDepth) return;
  if (PyTuple_Check(value)) {
    Py_ssize_t n = PyTuple_GET_SIZE(value);
    if (n == 0) return;
    out += '[';
    for (Py_ssize_t i = 0; i < std::min(n, kDescribedItems); ++i) {
      if (i) out += ", ";
      describe(PyTuple_GET_ITEM(value, i), depth + 1, out);
    }
    out += n > kDescribedItems ? ", ...]" : "]";
  } else if (PyList_Check(value)) {
    std::vector<PyObject*> items;
    for (Py_ssize_t i = 0; i < std::min(PyList_GET_SIZE(value), kDescribedItems); ++i)
      items.push_back(PyList_GET_ITEM(value, i));
    if (!items.empty()) out += "[" + described_union(items, depth + 1) + "]";
  } else if (PyDict_Check(value)) {
    std::vector<PyObject*> keys, values;
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t at = 0;
    while (static_cast<Py_ssize_t>(keys.size()) < kDescribedItems && PyDict_Next(value, &at, &key, &item)) {
      keys.push_back(key);
      values.push_back(item);
    }
    if (!keys.empty()) out += "[" + described_union(keys, depth + 1) + ", " + described_union(values, depth + 1) + "]";
  }
}

std::string described_arguments(PyObject* args, PyObject* kwargs, bool constructor) {
  std::string out;
  bool some = false;
  for (Py_ssize_t i = constructor ? 1 : 0; args && i < PyTuple_GET_SIZE(args); ++i) {
    out += some ? ", <" : "<";
    describe(PyTuple_GET_ITEM(args, i), 0, out);
    out += '>';
    some = true;
  }
  if (kwargs && PyDict_Check(kwargs) && PyDict_Size(kwargs) > 0) {
    out += some ? "; kwargs: " : "kwargs: ";
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t at = 0;
    bool first = true;
    while (PyDict_Next(kwargs, &at, &key, &item)) {
      const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (!name) PyErr_Clear();
      out += first ? "" : ", ";
      out += name ? name : "?";
      out += "=<";
      describe(item, 0, out);
      out += '>';
      first = false;
    }
  }
  return out;
}

// The exception's message, when it has exactly one argument that is a str.
bool single_message(PyObject* exception, std::string& message) {
  py::object args = py::reinterpret_steal<py::object>(PyObject_GetAttrString(exception, "args"));
  if (!args || !PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1 ||
      !PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0))) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(args.ptr(), 0), &size);
  if (!text) {
    PyErr_Clear();
    return false;
  }
  message.assign(text, static_cast<std::size_t>(size));
  return true;
}

void set_message(PyObject* exception, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  PyObject* args = text ? PyTuple_Pack(1, text) : nullptr;
  if (!args || PyObject_SetAttrString(exception, "args", args) != 0) PyErr_Clear();
  Py_XDECREF(args);
  Py_XDECREF(text);
}

// The library's "no signature matches" TypeError, made for this call:
// "<name>(): incompatible function arguments. The following argument types
// are supported:\n    1. <signature>\n...\nInvoked with: <reprs>". Its list
// of signatures is kept; the reprs after it give way to the types.
void show_types_not_values(PyObject* type, PyObject* exception, PyObject* args, PyObject* kwargs) {
  if (type != PyExc_TypeError) return;
  std::string message;
  if (!single_message(exception, message)) return;
  auto head_end = message.find("(): incompatible ");
  auto invoked = message.find(kInvokedWith);
  if (head_end == std::string::npos || invoked == std::string::npos || head_end > invoked) return;
  bool constructor = message.compare(head_end, 29, "(): incompatible constructor ") == 0;
  std::string rewritten = message.substr(0, invoked + kInvokedWith.size());
  rewritten += described_arguments(args, kwargs, constructor);
  // The library's hint about a missing conversion header concerns the
  // signatures; it is kept when they prompted it.
  if (message.find(kMissingHeaderNote) != std::string::npos && message.rfind("std::", invoked) != std::string::npos)
    rewritten += message.substr(message.find(kMissingHeaderNote));
  set_message(exception, rewritten);
}

// The registered secrets, copied once per exception and only when it has
// text to look at (an iterator's StopIteration has none).
class LazySecrets {
 public:
  const std::vector<std::string>& get() {
    if (!values_) values_ = registered();
    return *values_;
  }

 private:
  std::optional<std::vector<std::string>> values_;
};

// `item` with the secrets taken out when it is a str that holds one; empty
// otherwise.
py::object without_secrets_in(PyObject* item, LazySecrets& secrets) {
  if (!PyUnicode_Check(item)) return {};
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(item, &size);
  if (!text) {
    PyErr_Clear();
    return {};
  }
  if (static_cast<std::size_t>(size) < kMinSecretBytes) return {};
  std::string original(text, static_cast<std::size_t>(size));
  std::string redacted = ovra::redact_secrets(original, secrets.get());
  if (redacted == original) return {};
  PyObject* out = PyUnicode_DecodeUTF8(redacted.data(), static_cast<Py_ssize_t>(redacted.size()), "replace");
  if (!out) PyErr_Clear();
  return py::reinterpret_steal<py::object>(out);
}

void scrub(PyObject* exception, std::unordered_set<PyObject*>& seen, LazySecrets& secrets) {
  if (!exception || !PyExceptionInstance_Check(exception) || !seen.insert(exception).second) return;
  py::object args = py::reinterpret_steal<py::object>(PyObject_GetAttrString(exception, "args"));
  if (!args || !PyTuple_Check(args.ptr())) {
    PyErr_Clear();
    return;
  }
  Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
  py::object cleaned = py::reinterpret_steal<py::object>(PyTuple_New(n));
  if (!cleaned) {
    PyErr_Clear();
    return;
  }
  bool changed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(args.ptr(), i);
    py::object replaced = without_secrets_in(item, secrets);
    changed = changed || replaced;
    PyTuple_SET_ITEM(cleaned.ptr(), i,
                     (replaced ? replaced : py::reinterpret_borrow<py::object>(item)).release().ptr());
  }
  if (changed && PyObject_SetAttrString(exception, "args", cleaned.ptr()) != 0) PyErr_Clear();
  // Causes and contexts the module made (no Python frame raised them) pass
  // too; a Python exception of the caller's is left as it was raised.
  for (PyObject* linked : {PyException_GetCause(exception), PyException_GetContext(exception)}) {
    if (!linked) continue;
    PyObject* tb = PyException_GetTraceback(linked);
    if (!tb) scrub(linked, seen, secrets);
    Py_XDECREF(tb);
    Py_DECREF(linked);
  }
}

// Runs on the way out of every bound call that failed, with the error pending.
void pass_gate(PyObject* args, PyObject* kwargs) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // A traceback means a Python frame raised it: the caller's own exception,
  // which comes back as it was. The module's own have none yet.
  if (value && !tb) {
    show_types_not_values(type, value, args, kwargs);
    scrub_exception(value);
  }
  PyErr_Restore(type, value, tb);
}

PyObject* gated_dispatch(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* result = library_dispatch(self, args, kwargs);
  if (!result && PyErr_Occurred()) pass_gate(args, kwargs);
  return result;
}

// Puts the gate on `callable` when it is one of the library's functions (a
// method's or a static method's function included).
void gate_callable(PyObject* callable) {
  py::object function = py::reinterpret_borrow<py::object>(callable);
  if (PyInstanceMethod_Check(callable)) {
    function = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(callable));
  } else if (Py_TYPE(callable) == &PyStaticMethod_Type) {
    function = py::reinterpret_steal<py::object>(PyObject_GetAttrString(callable, "__func__"));
    if (!function) {
      PyErr_Clear();
      return;
    }
  }
  if (!PyCFunction_Check(function.ptr())) return;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
  if (def && def->ml_meth == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(library_dispatch)))
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gated_dispatch));
}

void gate_namespace(py::handle owner, const std::string& prefix, std::unordered_set<PyObject*>& seen);

void gate_member(py::handle value, const std::string& prefix, std::unordered_set<PyObject*>& seen) {
  PyObject* v = value.ptr();
  if (PyObject_TypeCheck(v, &PyProperty_Type)) {
    for (const char* accessor : {"fget", "fset", "fdel"}) {
      py::object f = py::reinterpret_steal<py::object>(PyObject_GetAttrString(v, accessor));
      if (!f) PyErr_Clear();
      if (f && !f.is_none()) gate_callable(f.ptr());
    }
  } else if (PyType_Check(v) || PyModule_Check(v)) {
    py::object name =
        py::reinterpret_steal<py::object>(PyObject_GetAttrString(v, PyType_Check(v) ? "__module__" : "__name__"));
    if (!name) PyErr_Clear();
    const char* text = name && PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
    if (text && std::string_view(text).substr(0, prefix.size()) == prefix) gate_namespace(value, prefix, seen);
    if (!text) PyErr_Clear();
  } else {
    gate_callable(v);
  }
}

// Every member of a module or class of ours: functions, methods, static
// methods, properties' accessors, nested classes and submodules.
void gate_namespace(py::handle owner, const std::string& prefix, std::unordered_set<PyObject*>& seen) {
  if (!seen.insert(owner.ptr()).second) return;
  py::object members = py::reinterpret_steal<py::object>(PyObject_GetAttrString(owner.ptr(), "__dict__"));
  if (!members) {
    PyErr_Clear();
    return;
  }
  py::object values = py::reinterpret_steal<py::object>(PyMapping_Values(members.ptr()));
  if (!values) throw py::error_already_set();
  for (py::handle value : values) gate_member(value, prefix, seen);
}

}  // namespace

void gate_bound_functions(py::module_& m) {
  std::string prefix = m.attr("__name__").cast<std::string>();
  std::unordered_set<PyObject*> seen;
  gate_namespace(m, prefix, seen);
  // Classes registered without a name in a module (views, iterators) are
  // found through the library's own registry of the types it made.
  std::vector<PyObject*> types;
  py::detail::with_internals([&](py::detail::internals& internals) {
    for (const auto& entry : internals.registered_types_py) types.push_back(reinterpret_cast<PyObject*>(entry.first));
  });
  for (PyObject* type : types) {
    std::string_view name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (name.substr(0, prefix.size() + 1) == prefix + ".") gate_namespace(type, prefix, seen);
  }
}

py::object gated(py::object function) {
  gate_callable(function.ptr());
  return function;
}

void scrub_exception(py::handle exception) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.values.empty()) return;
  }
  std::unordered_set<PyObject*> seen;
  LazySecrets secrets;
  scrub(exception.ptr(), seen, secrets);
}

void register_secret(std::string_view value) {
  if (value.size() < kMinSecretBytes) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (std::find(r.values.begin(), r.values.end(), value) != r.values.end()) return;
  if (r.values.size() == kMaxSecrets) r.values.pop_front();
  r.values.emplace_back(value);
}

void register_header_secret(std::string_view value) {
  ovra::transport::Secrets parts;
  parts.add_header_value(value);
  for (const auto& part : parts.values()) register_secret(part);
}

void register_named_header_secret(std::string_view name, std::string_view value) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"auth", "cookie", "key", "token", "secret", "password", "credential"})
    if (lower.find(word) != std::string::npos) return register_header_secret(value);
}

void register_url_secrets(std::string_view url) {
  ovra::transport::Secrets parts;
  parts.add_url_credentials(url);
  for (const auto& part : parts.values()) register_secret(part);
}

std::string without_secrets(std::string text) { return ovra::redact_secrets(std::move(text), registered()); }

}  // namespace tarvello::pybind
