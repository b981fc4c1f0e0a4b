"""The include rule refuses every way an include once slipped past it.

Each row plants one fault in engine/core/base (which may include itself and
sdk/core only) of a scratch tree, compiles the tree's unit with the release
flags the build uses, and shows the check naming the fault; the clean tree
passes. What is judged is what the compiler opened, so a condition only the
real compile decides (NDEBUG, optimisation, a standard header's macro) hides
nothing.
"""
import os

import pytest

UP = '#include "engine/core/graph/engine.h"\n'
AGAINST = "engine/core/base/plant.h: includes engine/core/graph/engine.h, against the library order"

PLANTS = [
    # (id, files of the plant, the fault the check names)
    ("under_ndebug", {"engine/core/base/plant.h": "#pragma once\n#ifdef NDEBUG\n" + UP + "#endif\n"}, AGAINST),
    ("under_optimize", {"engine/core/base/plant.h": "#pragma once\n#ifdef __OPTIMIZE__\n" + UP + "#endif\n"},
     AGAINST),
    ("under_has_include",
     {"engine/core/base/plant.h": "#pragma once\n#if __has_include(<vector>)\n" + UP + "#endif\n"}, AGAINST),
    ("under_a_standard_macro",
     {"engine/core/base/plant.h": "#pragma once\n#include <vector>\n#ifdef _GLIBCXX_VECTOR\n" + UP + "#endif\n"},
     AGAINST),
    ("in_an_inl", {"engine/core/base/plant.h": '#pragma once\n#include "engine/core/base/plant.inl"\n',
                   "engine/core/base/plant.inl": UP},
     "engine/core/base/plant.inl: includes engine/core/graph/engine.h, against the library order"),
    ("in_a_tpp", {"engine/core/base/plant.h": '#pragma once\n#include "engine/core/base/plant.tpp"\n',
                  "engine/core/base/plant.tpp": UP},
     "engine/core/base/plant.tpp: includes engine/core/graph/engine.h, against the library order"),
    ("a_header_under_cmake", {"engine/core/base/plant.h": '#pragma once\n#include "cmake/up.h"\n',
                              "cmake/up.h": "#pragma once\n" + UP},
     "engine/core/base/plant.h: includes cmake/up.h, which lies outside every library's folder"),
    ("a_kind_no_list_has", {"engine/core/base/plant.h": '#pragma once\n#include "engine/core/base/table.def"\n',
                            "engine/core/base/table.def": "int table;\n"},
     "engine/core/base/table.def: compiled, but is of no C or C++ kind"),
    ("the_digraph_spelling", {"engine/core/base/plant.h": "#pragma once\n%:include \"engine/core/graph/engine.h\"\n"},
     AGAINST),
    ("a_macro_spelling", {"engine/core/base/plant.h": "#pragma once\n#define H(x) #x\n#include H(engine/core/graph/engine.h)\n"},
     AGAINST),
    ("a_relative_spelling", {"engine/core/base/plant.h": '#pragma once\n#include "../graph/engine.h"\n'}, AGAINST),
    ("the_extension", {"engine/core/base/plant.h": '#pragma once\n#include "module/common.h"\n',
                       "module/common.h": "#pragma once\n"},
     "engine/core/base/plant.h: includes module/common.h, part of the Python extension"),
    ("another_librarys_detail", {"engine/core/base/plant.h": "#pragma once\n",
                                 "engine/llm/plant.cpp": '#include "engine/core/graph/detail/runner.h"\n'},
     "engine/llm/plant.cpp: includes engine/core/graph/detail/runner.h, private to engine/core/graph"),
    ("another_librarys_internal_header", {"engine/core/base/plant.h": "#pragma once\n",
                                          "engine/llm/plant.cpp": '#include "engine/core/graph/store_internal.h"\n',
                                          "engine/core/graph/store_internal.h": "#pragma once\n"},
     "engine/llm/plant.cpp: includes engine/core/graph/store_internal.h, private to engine/core/graph"),
    ("a_header_no_unit_opens", {"engine/core/base/plant.h": "#pragma once\n",
                                "engine/core/base/dead.h": "#pragma once\n" + UP},
     "engine/core/base/dead.h: includes engine/core/graph/engine.h, against the library order"),
    ("a_file_outside_the_tree", {"engine/core/base/plant.h": '#pragma once\n#include "../../../../outside.h"\n'},
     "engine/core/base/plant.h: includes {base}/outside.h, outside the tree and every third-party include folder"),
]


def plant_tree(scratch, files, links=()):
    scratch.write("engine/core/graph/engine.h", "#pragma once\nint graph_engine();\n")
    scratch.write("engine/core/graph/detail/runner.h", "#pragma once\nint runner();\n")
    scratch.write("engine/core/base/base.cpp",
                  '#include "engine/core/base/plant.h"\n#include <vector>\nint base() { return 1; }\n'
                  "#ifndef NDEBUG\nint debug_only_check = 1;\n#endif\n")
    (scratch.root.parent / "outside.h").write_text("#pragma once\n")
    for rel, text in files.items():
        scratch.write(rel, text)
    for rel, to in links:
        os.symlink(to, scratch.root / rel)
    units = [("tarvello_base", "engine/core/base/base.cpp")]
    units += [("tarvello_llm", rel) for rel in files if rel.startswith("engine/llm/") and rel.endswith(".cpp")]
    for target, rel in units:
        done = scratch.compile(target, rel)
        assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("files, fault", [p[1:] for p in PLANTS], ids=[p[0] for p in PLANTS])
def test_the_check_refuses_the_plant(scratch, files, fault):
    plant_tree(scratch, files)
    status, out = scratch.check()
    assert status == 1 and fault.format(base=scratch.root.parent) in out, out


def test_a_folder_reached_through_a_symbolic_link_is_refused(scratch):
    plant_tree(scratch, {"engine/core/base/plant.h": '#pragma once\n#include "engine/core/base/link/engine.h"\n'},
               links=[("engine/core/base/link", "../graph")])
    status, out = scratch.check()
    assert status == 1, out
    assert "engine/core/base/link: a symbolic link in the tree" in out
    assert "engine/core/base/link/engine.h: reached through a symbolic link in the tree" in out


def test_a_unit_of_a_source_outside_the_tree_is_refused(scratch):
    plant_tree(scratch, {"engine/core/base/plant.h": "#pragma once\n"})
    outside = scratch.root.parent / "elsewhere.cpp"
    outside.write_text("int elsewhere() { return 2; }\n")
    scratch.write("engine/core/base/via.cpp", "")
    done = scratch.compile("tarvello_base", "../elsewhere.cpp")
    assert done.returncode == 0, done.stderr
    status, out = scratch.check()
    assert status == 1 and f"{outside}: a unit compiled from outside the tree" in out, out


def test_a_librarys_tests_reach_its_private_headers_only(scratch):
    scratch.groups.append({"target": "test_tarvello_llm", "own": ["tests/cpp/tarvello_llm"],
                           "allowed": ["engine/llm", "engine/core/graph", "engine/core/base", "sdk/core"],
                           "inside": ["engine/llm"]})
    plant_tree(scratch, {"engine/core/base/plant.h": "#pragma once\n",
                         "engine/llm/detail/state.h": "#pragma once\n",
                         "tests/cpp/tarvello_llm/plant_test.cpp":
                             '#include "engine/llm/detail/state.h"\n#include "engine/core/graph/detail/runner.h"\n'})
    scratch.compile("test_tarvello_llm", "tests/cpp/tarvello_llm/plant_test.cpp")
    status, out = scratch.check()
    assert status == 1, out
    assert "includes engine/core/graph/detail/runner.h, private to engine/core/graph" in out
    assert "engine/llm/detail/state.h, private" not in out


def test_a_clean_tree_passes(scratch):
    # Its own headers, a library below and a standard header; a debug-only
    # check under #ifndef NDEBUG; the extension including a library.
    plant_tree(scratch, {"engine/core/base/plant.h": "#pragma once\n#include <string>\n",
                         "engine/llm/llm.cpp": '#include "engine/core/graph/engine.h"\n#include "detail/own.h"\n',
                         "engine/llm/detail/own.h": "#pragma once\n"})
    status, out = scratch.check()
    assert status == 0, out
    assert "House rules hold" in out
