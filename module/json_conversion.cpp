#include "module/json_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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

std::string too_deep_message() {
  return "JSON value nested deeper than " + std::to_string(kMaxJsonDepth) +
         " levels (does a container contain itself?)";
}

[[noreturn]] void throw_too_deep() { throw py::value_error(too_deep_message()); }

std::string_view utf8_of(PyObject* str_obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str_obj, &size);
  if (!data) throw_cast_error(str_obj, "std::string");
  return {data, static_cast<size_t>(size)};
}

// str(obj) as UTF-8; a Python error from __str__ propagates unchanged.
std::string printed_form(PyObject* obj) {
  ArenaPause not_ours;  // whatever __str__ builds is not part of the value
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(obj));
  if (!text) throw py::error_already_set();
  return std::string(utf8_of(text.ptr()));
}

json convert(PyObject* obj, int depth);

// A JSON string holding text, copied once. Every string of the value is
// noted as it is made (the conversion counts while building its arena).
json text_of(std::string_view text) {
  json out(json::value_t::string);
  note_heap_text(out.get_ref<json::string_t&>().assign(text.data(), text.size()));
  return out;
}

json printed_text(PyObject* obj) {
  json out(printed_form(obj));
  note_heap_text(out.get_ref<const json::string_t&>());
  return out;
}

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

// A dict's entries with references of their own; a small dict's stay on the
// stack (a record's few members need no heap block).
class HeldItems {
 public:
  struct Item {
    PyObject* key;
    PyObject* value;
  };
  explicit HeldItems(size_t n) {
    if (n > kInline) {
      heap_.resize(n);
      items_ = heap_.data();
    }
  }
  ~HeldItems() {
    for (size_t i = 0; i < size_; ++i) {
      Py_DECREF(items_[i].key);
      Py_DECREF(items_[i].value);
    }
  }
  HeldItems(const HeldItems&) = delete;
  HeldItems& operator=(const HeldItems&) = delete;

  // Only as many as the constructor was told.
  void add(PyObject* key, PyObject* value) {
    Py_INCREF(key);
    Py_INCREF(value);
    items_[size_++] = Item{key, value};
  }
  const Item* begin() const { return items_; }
  const Item* end() const { return items_ + size_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kInline = 16;
  Item inline_[kInline];
  std::vector<Item> heap_;
  Item* items_ = inline_;
  size_t size_ = 0;
};

json convert_dict(PyObject* obj, int depth) {
  // Take the entries first (with their own references): converting a value or
  // printing a key runs Python code that may change the dict underneath us.
  const Py_ssize_t count = PyDict_Size(obj);
  HeldItems items(static_cast<size_t>(count));
  bool all_str_keys = true;
  {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // No Python code runs while the entries are taken, so the size holds.
    while (items.size() < static_cast<size_t>(count) && PyDict_Next(obj, &pos, &key, &value)) {
      all_str_keys = all_str_keys && PyUnicode_CheckExact(key);
      items.add(key, value);
    }
  }
  json out = json::object();
  auto& members = object_members(out);
  members.reserve(items.size());
  if (all_str_keys) {
    // Exact str keys of one dict are distinct, so no lookup is needed.
    for (const auto& [key, value] : items) {
      // The name is copied once, straight into the member.
      const std::string_view name = utf8_of(key);
      members.emplace_back(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
                           std::forward_as_tuple(convert(value, depth + 1)));
      note_heap_text(members.back().first);  // reserved: the name stays where it is
    }
    return out;
  }
  // Keys printed alike (1 and "1") collapse into one member holding the later value.
  std::unordered_map<std::string, size_t> index;
  for (const auto& [key, value] : items) {
    std::string name = PyUnicode_CheckExact(key) ? std::string(utf8_of(key)) : printed_form(key);
    json member = convert(value, depth + 1);
    auto [it, fresh] = index.try_emplace(name, members.size());
    if (fresh) {
      members.emplace_back(std::move(name), std::move(member));
      note_heap_text(members.back().first);
    } else {
      members[it->second].second = std::move(member);
      forgo_build_count();  // the value replaced may have held noted texts
    }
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
  auto next = [](PyObject* iterator) {
    ArenaPause not_ours;  // what __iter__ and __next__ build is not part of the value
    return PyIter_Next(iterator);
  };
  py::object it;
  {
    ArenaPause not_ours;
    it = py::reinterpret_steal<py::object>(PyObject_GetIter(obj));
  }
  if (!it) throw py::error_already_set();
  while (PyObject* raw = next(it.ptr())) {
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
  // The exact types first: PyFloat_Check asks about subclasses through a call.
  if (PyUnicode_CheckExact(obj)) return text_of(utf8_of(obj));
  if (PyFloat_CheckExact(obj)) return json(PyFloat_AS_DOUBLE(obj));
  if (PyDict_CheckExact(obj)) return convert_dict(obj, depth);
  if (PyList_CheckExact(obj)) return convert_sequence(obj, depth);
  if (PyLong_Check(obj)) return convert_int(obj);
  if (PyFloat_Check(obj)) return json(PyFloat_AS_DOUBLE(obj));
  if (PyUnicode_Check(obj)) return text_of(utf8_of(obj));
  if (PyDict_Check(obj)) return convert_dict(obj, depth);
  if (PyList_Check(obj) || PyTuple_Check(obj)) return convert_sequence(obj, depth);
  return printed_text(obj);
}

// Whether value is worth keeping the collector out of its conversion: counts
// the members of its containers two levels down against kBulk.
bool builds_many(const json& value) {
  constexpr std::size_t kBulk = 256;
  std::size_t n = value.is_structured() ? value.size() : 0;
  if (n >= kBulk || !value.is_structured()) return n >= kBulk;
  for (const json& member : value) {
    if (member.is_structured()) n += member.size();
    if (n >= kBulk) return true;
  }
  return false;
}

bool builds_many(const graph::ChannelValues& values) {
  if (!values.is_object()) return builds_many(values.other());
  for (std::size_t i = 0; i < values.size(); ++i)
    if (builds_many(*values.value(i))) return true;
  return false;
}

// Keeps CPython's cyclic collector from starting while one output's objects
// are made, as bulk decoders do: every list and dict made counts towards the
// next collection, so a large output set off several, each walking what the
// process holds. The tree made holds no cycle, and what it counts is
// collected at the next allocation after it, once. Holds the GIL throughout.
class CollectorPause {
 public:
  explicit CollectorPause(bool bulk) {
    if (!bulk) return;
    // Filled under the GIL without a static guard: a thread waiting on the
    // guard while holding the GIL could stall one whose import let it go.
    static PyObject* fns[3] = {};
    if (!fns[2]) {
      py::module_ module = py::module_::import("gc");
      const char* names[3] = {"isenabled", "disable", "enable"};
      for (int i = 0; i < 3; ++i) fns[i] = py::object(module.attr(names[i])).release().ptr();
    }
    gc_ = fns;
    PyObject* enabled = PyObject_CallNoArgs(gc_[0]);
    if (!enabled) {
      PyErr_Clear();
      return;
    }
    paused_ = enabled == Py_True;
    Py_DECREF(enabled);
    if (paused_) call(gc_[1]);
  }
  ~CollectorPause() {
    if (paused_) call(gc_[2]);
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  // Calls fn, keeping any error already set (a failed build's) as it was.
  static void call(PyObject* fn) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* result = PyObject_CallNoArgs(fn);
    if (result)
      Py_DECREF(result);
    else
      PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }

  PyObject* const* gc_ = nullptr;
  bool paused_ = false;
};

// Builds Python objects for one conversion. Every build function returns a new
// reference, or nullptr with the Python error set: no C++ exception unwinds
// through the recursion, and a level of nesting costs one small frame.
class PythonBuilder {
 public:
  PythonBuilder() = default;
  PythonBuilder(const PythonBuilder&) = delete;
  PythonBuilder& operator=(const PythonBuilder&) = delete;
  ~PythonBuilder() {
    for (const Slot& slot : slots_)
      if (slot.str) Py_DECREF(slot.str);
  }

  PyObject* build(const json& j, int depth) {
    if (depth > kMaxJsonDepth) return too_deep();
    switch (j.type()) {
      case json::value_t::null: Py_RETURN_NONE;
      case json::value_t::boolean:
        if (j.get_ref<const json::boolean_t&>()) Py_RETURN_TRUE;
        Py_RETURN_FALSE;
      case json::value_t::number_integer: return PyLong_FromLongLong(j.get_ref<const json::number_integer_t&>());
      case json::value_t::number_unsigned:
        return PyLong_FromUnsignedLongLong(j.get_ref<const json::number_unsigned_t&>());
      case json::value_t::number_float: return PyFloat_FromDouble(j.get_ref<const json::number_float_t&>());
      case json::value_t::string: return decode(j.get_ref<const json::string_t&>());
      case json::value_t::array: {
        // Kept inline: a deeply nested array costs one frame per level.
        const auto& elements = j.get_ref<const json::array_t&>();
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(elements.size()));
        if (!list) return nullptr;
        Py_ssize_t i = 0;
        for (const auto& element : elements) {
          PyObject* item = build(element, depth + 1);
          if (!item) {
            Py_DECREF(list);  // the slots not yet filled are NULL, which list_dealloc skips
            return nullptr;
          }
          PyList_SET_ITEM(list, i++, item);
        }
        return list;
      }
      case json::value_t::object: return build_object(j.get_ref<const json::object_t&>(), depth);
      default: Py_RETURN_NONE;
    }
  }

  PyObject* build(const graph::ChannelValues& values, int depth) {
    if (!values.is_object()) return build(values.other(), depth);
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!set_member(dict, values.name(i), build(*values.value(i), depth + 1), true)) return nullptr;
    return dict;
  }

  PyObject* build(const json& members, const char* apart, const graph::ChannelValues& values) {
    if (!members.is_object()) return build(members, 0);
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (const auto& [name, member] : members.get_ref<const json::object_t&>()) {
      PyObject* value = name == apart ? build(values, 1) : build(member, 1);
      if (!set_member(dict, name, value, true)) return nullptr;
    }
    return dict;
  }

 private:
  // Small objects are the records whose names repeat; a large object's names
  // are mostly distinct and not worth remembering.
  static constexpr size_t kRememberedObjectSize = 64;
  static constexpr size_t kShortText = 64;
  static constexpr size_t kPresizedObjectSize = 8;

  struct Slot {
    std::string_view name;
    size_t hash = 0;
    PyObject* str = nullptr;  // owned; nullptr marks a free slot
  };

  [[gnu::noinline]] PyObject* build_object(const json::object_t& members, int depth) {
    // A large object gets its table at full size at once instead of growing
    // through every doubling (each one re-inserts all the members so far).
    PyObject* dict = members.size() > kPresizedObjectSize ? _PyDict_NewPresized(static_cast<Py_ssize_t>(members.size()))
                                                          : PyDict_New();
    if (!dict) return nullptr;
    const bool remember = members.size() <= kRememberedObjectSize;
    for (const auto& [name, member] : members)
      if (!set_member(dict, name, build(member, depth + 1), remember)) return nullptr;
    return dict;
  }

  // dict[name] = value, taking value (nullptr: an error is set). On failure
  // the dict is released and false returned.
  bool set_member(PyObject* dict, const std::string& name, PyObject* value, bool remember) {
    if (!value) {
      Py_DECREF(dict);
      return false;
    }
    int rc = -1;
    bool owned = true;
    if (PyObject* k = remember ? key(name, owned) : decode(name)) {
      rc = PyDict_SetItem(dict, k, value);
      if (owned) Py_DECREF(k);
    }
    Py_DECREF(value);
    if (rc != 0) {
      Py_DECREF(dict);
      return false;
    }
    return true;
  }

  [[gnu::cold, gnu::noinline]] static PyObject* too_deep() {
    PyErr_SetString(PyExc_ValueError, too_deep_message().c_str());
    return nullptr;
  }

  // Short ASCII text (most names and values) is copied straight into a new
  // str; anything else, and the shared empty and one-character strs, go
  // through the strict UTF-8 decoder.
  static PyObject* decode(const std::string& s) {
    const size_t n = s.size();
    if (n > 1 && n <= kShortText && is_ascii(s.data(), n)) {
      PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
      if (out) std::memcpy(PyUnicode_1BYTE_DATA(out), s.data(), n);
      return out;
    }
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(n), "strict");
  }

  static bool is_ascii(const char* p, size_t n) {
    std::uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      bits |= word;
    }
    for (; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
    return (bits & 0x8080808080808080ull) == 0;
  }

  // The str for a member name, or nullptr with the error set. Names are
  // remembered in a small open-addressed table; a probe is bounded, and a
  // name that finds no room within it is simply decoded afresh, so colliding
  // names cost at most a few compares each. `owned` tells the caller whether
  // it got a new reference (true) or one borrowed from the table.
  PyObject* key(const std::string& name, bool& owned) {
    const std::string_view view(name);
    const size_t hash = name_hash(view);
    if (slots_.empty()) slots_.resize(kInitialSlots);
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    for (size_t probe = 0; probe < kMaxProbe; ++probe, at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (!slot.str) {
        PyObject* made = decode(name);
        if (!made) return nullptr;
        // The names point into the engine value, which outlives this builder.
        slot = Slot{view, hash, made};
        if (++used_ * 2 > slots_.size() && slots_.size() < kMaxSlots) grow();
        owned = false;
        return made;
      }
      if (slot.hash == hash && slot.name == view) {
        owned = false;
        return slot.str;
      }
    }
    owned = true;
    return decode(name);
  }

  // A cheap mix of the name's bytes (member names are short); the bounded
  // probe, not the hash, keeps chosen collisions harmless.
  static size_t name_hash(std::string_view name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const size_t n = name.size();
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    auto mix = [&h](std::uint64_t word) {
      h = (h ^ word) * 0xbf58476d1ce4e5b9ull;
      h ^= h >> 31;
    };
    auto load64 = [](const unsigned char* at) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      return word;
    };
    auto load32 = [](const unsigned char* at) {
      std::uint32_t word;
      std::memcpy(&word, at, sizeof word);
      return std::uint64_t{word};
    };
    if (n >= 8) {
      size_t i = 0;
      for (; i + 8 <= n; i += 8) mix(load64(p + i));
      if (i < n) mix(load64(p + n - 8));  // the tail, overlapping the last full word
    } else if (n >= 4) {
      mix(load32(p) | (load32(p + n - 4) << 32));
    } else if (n > 0) {
      mix(std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << 8) | (std::uint64_t{p[n - 1]} << 16));
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    used_ = 0;
    for (const Slot& slot : old) {
      if (!slot.str) continue;
      size_t at = slot.hash & mask;
      size_t probe = 0;
      while (slots_[at].str && probe < kMaxProbe) at = (at + 1) & mask, ++probe;
      if (probe == kMaxProbe) {
        Py_DECREF(slot.str);  // forgotten: a later use decodes it again
        continue;
      }
      slots_[at] = slot;
      ++used_;
    }
  }

  static constexpr size_t kInitialSlots = 64;  // powers of two
  static constexpr size_t kMaxSlots = size_t{1} << 16;
  static constexpr size_t kMaxProbe = 8;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Whether obj is worth an arena of its own: counts the members of its
// containers two levels down (no Python code runs) against kLargeValue.
bool looks_large(PyObject* obj) {
  constexpr Py_ssize_t kLargeValue = 256;
  auto size_of = [](PyObject* o) -> Py_ssize_t {
    if (PyDict_Check(o)) return PyDict_GET_SIZE(o);
    if (PyList_Check(o)) return PyList_GET_SIZE(o);
    if (PyTuple_Check(o)) return PyTuple_GET_SIZE(o);
    return 0;
  };
  Py_ssize_t n = size_of(obj);
  if (n >= kLargeValue) return true;
  if (PyDict_CheckExact(obj)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (n < kLargeValue && PyDict_Next(obj, &pos, &key, &value)) n += size_of(value);
  } else if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    for (Py_ssize_t i = 0; n < kLargeValue && i < PySequence_Fast_GET_SIZE(obj); ++i)
      n += size_of(PySequence_Fast_GET_ITEM(obj, i));
  }
  return n >= kLargeValue;
}

// What building a value takes from an arena: its blocks and their bytes.
struct Footprint {
  size_t blocks = 0;
  size_t bytes = 0;
};

// Adds what converting obj allocates as blocks of JSON values (containers,
// their members' storage, string headers), counted without running Python
// code: exact dicts, lists, tuples and strs are counted, anything else
// counts as no block. Stops once the bytes reach `cap`, and below
// kMeasureDepth levels.
void measure(PyObject* obj, int depth, Footprint& f, size_t cap);

// One member: a str is counted here, a container by measure.
inline void measure_member(PyObject* member, int depth, Footprint& f, size_t cap) {
  if (PyUnicode_CheckExact(member)) {
    ++f.blocks;
    f.bytes += sizeof(json::string_t);
  } else if (PyDict_CheckExact(member) || PyList_CheckExact(member) || PyTuple_CheckExact(member)) {
    measure(member, depth, f, cap);
  }
}

void measure(PyObject* obj, int depth, Footprint& f, size_t cap) {
  constexpr int kMeasureDepth = 16;
  if (f.bytes >= cap || depth > kMeasureDepth) return;
  if (PyDict_CheckExact(obj)) {
    const auto n = static_cast<size_t>(PyDict_GET_SIZE(obj));
    f.blocks += n ? 2 : 1;
    f.bytes += sizeof(json::object_t) + n * sizeof(json::object_t::value_type);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (f.bytes < cap && PyDict_Next(obj, &pos, &key, &value)) measure_member(value, depth + 1, f, cap);
  } else if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    const auto n = static_cast<size_t>(PySequence_Fast_GET_SIZE(obj));
    PyObject** items = PySequence_Fast_ITEMS(obj);
    f.blocks += n ? 2 : 1;
    f.bytes += sizeof(json::array_t) + n * sizeof(json);
    for (size_t i = 0; f.bytes < cap && i < n; ++i) measure_member(items[i], depth + 1, f, cap);
  } else {
    measure_member(obj, depth, f, cap);
  }
}

// The first span of the arena a value of a few KB is built in, or 0 for a
// value built on the heap. Such a value, built block by block on the heap,
// costs a malloc and a free per block, and kept for long (as a checkpoint
// keeps a document a step rewrites) its blocks, freed together, fragment the
// heap for whatever comes next; in an arena it is bumped out of one span sized
// to it and given back whole. A smaller value is not worth a span of its own.
size_t medium_span(PyObject* obj) {
  constexpr size_t kMediumBytes = 3 << 10;  // less would leave much of a 4 KB span unused
  constexpr size_t kMediumBlocks = 24;
  constexpr size_t kCap = 64 << 10;  // counted no further: the first span, spans doubling after it
  if (!PyDict_CheckExact(obj) && !PyList_CheckExact(obj) && !PyTuple_CheckExact(obj)) return 0;
  Footprint f;
  measure(obj, 0, f, kCap);
  if (f.bytes < kMediumBytes || f.blocks < kMediumBlocks) return 0;
  return std::min(f.bytes, kCap);
}

// obj as the value at `depth` of what is converted. A large value is built in
// an arena of its own: quick to build, and, once committed, freed all at once.
// So is a value of a few KB, in a span sized to it.
json converted(PyObject* obj, int depth) {
  const bool large = looks_large(obj);
  const size_t span = large ? 0 : medium_span(obj);
  ArenaScope arena(large || span != 0, span);
  json value = convert(obj, depth);
  arena.built(first_block(value));
  return value;
}

}  // namespace

json python_to_json(py::handle obj) { return converted(obj.ptr(), 0); }

graph::ChannelValues python_to_channel_values(py::handle obj) {
  PyObject* dict = obj.ptr();
  if (!PyDict_CheckExact(dict)) return python_to_json(obj);
  // Take the entries first (with their own references), as convert_dict does.
  const Py_ssize_t count = PyDict_Size(dict);
  HeldItems items(static_cast<size_t>(count));
  {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (items.size() < static_cast<size_t>(count) && PyDict_Next(dict, &pos, &key, &value)) {
      // Keys printed alike (1 and "1") collapse as the whole value's conversion has them.
      if (!PyUnicode_CheckExact(key)) return python_to_json(obj);
      items.add(key, value);
    }
  }
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(items.size());
  std::vector<graph::ChannelValues::Value> values;
  values.reserve(items.size());
  for (const auto& [key, value] : items) {
    names->emplace_back(utf8_of(key));
    values.push_back(make_committed(converted(value, 1)));
  }
  return graph::ChannelValues(std::move(names), std::move(values));
}

py::object json_to_python(const json& value) {
  CollectorPause pause(builds_many(value));
  PythonBuilder builder;
  PyObject* made = builder.build(value, 0);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

py::object json_to_python(const graph::ChannelValues& values) {
  CollectorPause pause(builds_many(values));
  PythonBuilder builder;
  PyObject* made = builder.build(values, 0);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

py::object json_to_python(const json& members, const char* apart, const graph::ChannelValues& values) {
  CollectorPause pause(builds_many(members) || builds_many(values));
  PythonBuilder builder;
  PyObject* made = builder.build(members, apart, values);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

}  // namespace tarvello::pybind
