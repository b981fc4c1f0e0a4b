"""The GIL rule refuses every way a release once slipped past it.

A scratch extension has the one way (module/gil.h, its calls compiled in
module/gil.cpp alone, as in the module) and a binding that plants one release:
spelled so that no reading of the text finds it, wrapped, or kept in a file
the old check never read. The check judges the objects' references and the
helpers' uses in the preprocessed units; the clean extension passes.
"""
import pytest

from scratch import RELEASE

GIL_H = """#pragma once
extern "C" void* PyEval_SaveThread();
extern "C" void PyEval_RestoreThread(void*);
namespace tarvello::pybind {
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
 private:
  void* state_;
};
template <class Fn> auto without_gil(Fn&& fn) -> decltype(fn()) { GilRelease nogil; return fn(); }
template <class Fn> auto call_interruptibly(Fn&& fn) -> decltype(fn()) { return fn(); }
}  // namespace tarvello::pybind
"""
GIL_CPP = """#include "module/gil.h"
namespace tarvello::pybind {
GilRelease::GilRelease() : state_(PyEval_SaveThread()) {}
GilRelease::~GilRelease() { PyEval_RestoreThread(state_); }
}  // namespace tarvello::pybind
"""
# The clean binding: one plain release, listed.
LISTED = """#include "module/gil.h"
using namespace tarvello::pybind;
int counted() { return without_gil([] { return 1; }); }
"""
LIST = "plain bindings/a/listed.cpp 1 | a join\n"
RAW = 'extern "C" void* PyEval_SaveThread();\n'

PLANTS = [
    # (id, files, the fault the check names)
    ("a_pasted_name", {"bindings/b/plant.cpp": RAW + "#define CAT(a, b) a##b\nvoid plant() { CAT(PyEval_, SaveThread)(); }\n"},
     "plant() (bindings/b/plant.cpp) gives up the GIL with PyEval_SaveThread"),
    ("a_spliced_name", {"bindings/b/plant.cpp": RAW + "void plant() { PyEval_Save\\\nThread(); }\n"},
     "plant() (bindings/b/plant.cpp) gives up the GIL with PyEval_SaveThread"),
    ("a_guard_of_its_own",
     {"bindings/b/plant.cpp": RAW + 'extern "C" void PyEval_RestoreThread(void*);\n'
      "struct Release { Release() : s(PyEval_SaveThread()) {} ~Release() { PyEval_RestoreThread(s); } void* s; };\n"
      "void plant() { Release r; }\n"},
     "gives up the GIL with PyEval_SaveThread, not through module/gil.h"),
    ("a_release_in_an_inl", {"bindings/b/plant.cpp": '#include "bindings/b/plant.inl"\n',
                             "bindings/b/plant.inl": RAW + "void plant() { PyEval_SaveThread(); }\n"},
     "plant() (bindings/b/plant.cpp) gives up the GIL with PyEval_SaveThread"),
    ("a_release_under_cmake", {"bindings/b/plant.cpp": '#include "cmake/release.h"\nvoid plant() { release(); }\n',
                               "cmake/release.h": RAW + "inline void release() { PyEval_SaveThread(); }\n"},
     "gives up the GIL with PyEval_SaveThread"),
    ("a_parenthesised_helper",
     {"bindings/b/plant.cpp": '#include "module/gil.h"\nint plant() { return (tarvello::pybind::without_gil)([] { return 1; }); }\n'},
     "bindings/b/plant.cpp: releases the GIL plainly 1 time(s), gil_releases.txt counts 0"),
    ("a_pasted_helper",
     {"bindings/b/plant.cpp": '#include "module/gil.h"\n#define CAT(a, b) a##b\n'
      "int plant() { return tarvello::pybind::CAT(without_, gil)([] { return 1; }); }\n"},
     "bindings/b/plant.cpp: releases the GIL plainly 1 time(s), gil_releases.txt counts 0"),
    ("a_wrapper_in_module",
     {"module/nogil.h": '#pragma once\n#include "module/gil.h"\n'
      "template <class F> auto nogil(F f) { return tarvello::pybind::without_gil(f); }\n",
      "bindings/b/plant.cpp": '#include "module/nogil.h"\nint plant() { return nogil([] { return 1; }); }\n'},
     "module/nogil.h: releases the GIL plainly 1 time(s), gil_releases.txt counts 0"),
    ("a_release_held_open",
     {"bindings/b/plant.cpp": '#include "module/gil.h"\nvoid plant() { tarvello::pybind::GilRelease held; }\n'},
     "bindings/b/plant.cpp: holds a GilRelease, which only the node GIL lane may"),
    ("an_unlisted_wait",
     {"bindings/b/plant.cpp": '#include "module/gil.h"\n'
      "int plant() { return tarvello::pybind::call_interruptibly([] { return 1; }); }\n"},
     "bindings/b/plant.cpp: waits interruptibly, but is not listed"),
    ("a_library_calling_python", {"engine/core/base/plant.cpp": RAW + "void plant() { PyEval_SaveThread(); }\n"},
     "engine/core/base/plant.cpp: references Python (PyEval_SaveThread)"),
]


def extension(scratch, files, listing=LIST, flags=RELEASE):
    scratch.write("module/gil.h", GIL_H)
    scratch.write("module/gil.cpp", GIL_CPP)
    scratch.write("bindings/a/listed.cpp", LISTED)
    for rel, text in files.items():
        scratch.write(rel, text)
    units = ["module/gil.cpp", "bindings/a/listed.cpp"] + [
        r for r in files if r.endswith(".cpp")]
    for rel in units:
        target = "tarvello_base" if rel.startswith("engine/") else "_tarvello"
        done = scratch.compile(target, rel, flags=flags, options=())
        assert done.returncode == 0, done.stderr
    return scratch.check(gil_list=listing, complete=False)


@pytest.mark.parametrize("files, fault", [p[1:] for p in PLANTS], ids=[p[0] for p in PLANTS])
def test_the_check_refuses_the_plant(scratch, files, fault):
    status, out = extension(scratch, files)
    assert status == 1 and fault in out, out


@pytest.mark.parametrize("plant", ["a_pasted_name", "a_guard_of_its_own", "a_release_in_an_inl"])
def test_the_check_refuses_the_plant_unoptimised(scratch, plant):
    # As the sanitizer builds compile (Debug): nothing is inlined, every
    # function keeps a section and a symbol of its own.
    files, fault = next(p[1:] for p in PLANTS if p[0] == plant)
    status, out = extension(scratch, files, flags=["-std=c++20", "-O0", "-w"])
    assert status == 1 and fault in out, out


def test_the_clean_extension_passes_and_a_wrong_count_does_not(scratch):
    status, out = extension(scratch, {})
    assert status == 0, out
    status, out = scratch.check(gil_list="plain bindings/a/listed.cpp 2 | a join\n", complete=False)
    assert status == 1 and "bindings/a/listed.cpp: releases the GIL plainly 1 time(s), gil_releases.txt counts 2" in out
