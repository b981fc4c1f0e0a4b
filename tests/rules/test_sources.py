"""One list of the tree's sources for every rule; the size rule counts lines as they show.

The size check once read its own list of extensions (a 2000-line .inl or
.tpp passed), counted a file of old Mac line ends as one line, and the
layer, GIL and format checks each globbed their own kinds.
"""
import subprocess
import sys

import pytest

from scratch import RULES

LONG = "x\n" * 701


def run(script, *args):
    done = subprocess.run([sys.executable, str(RULES / script), *map(str, args)], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


@pytest.mark.parametrize("name, text, lines", [
    ("engine/core/base/big.inl", "x\n" * 2000, 2000),
    ("engine/core/base/big.tpp", LONG, 701),
    ("engine/core/base/big.ipp", LONG, 701),
    ("engine/core/base/big.cc", LONG, 701),
    ("tests/python/old_mac.py", "x\r" * 701, 701),
    ("tests/python/mixed.py", "x\r\n" * 400 + "x\r" * 301, 701),
    ("tests/python/no_last_end.py", "x\n" * 700 + "x", 701),
    ("scripts/tool", "#!/bin/sh\n" + LONG, 702),
    ("cmake/rules.mk", LONG, 701),
], ids=["inl", "tpp", "ipp", "cc", "cr_only", "mixed_ends", "no_last_end", "shell_script", "make"])
def test_the_size_rule_refuses_a_long_file_of_any_kind(tmp_path, name, text, lines):
    (tmp_path / "engine").mkdir()
    (tmp_path / "engine" / "at_limit.cpp").write_text("x\n" * 699 + "x")  # 700 lines, the last without an end
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.encode())
    status, out = run("sizes.py", tmp_path)
    assert status == 1 and f"{name}: {lines} lines" in out, out
    assert "at_limit" not in out


def test_the_size_rule_passes_a_tree_at_the_limit_and_refuses_a_link(tmp_path):
    (tmp_path / "engine").mkdir()
    (tmp_path / "engine" / "at_limit.h").write_text("x\n" * 700)
    (tmp_path / "README.md").write_text(LONG)  # no rule reads documents
    assert run("sizes.py", tmp_path) == (0, "1 source files, none over 700 lines\n")
    (tmp_path / "engine" / "elsewhere").symlink_to(tmp_path / "engine")
    status, out = run("sizes.py", tmp_path)
    assert status == 1 and "engine/elsewhere: a symbolic link in the tree" in out, out


def test_every_rule_reads_the_same_list(tmp_path):
    for name in ("a.cpp", "b.h", "c.inl", "d.tpp", "e.ipp", "f.hpp", "g.py", "CMakeLists.txt", "h.cmake", "notes.md"):
        (tmp_path / name).write_text("x\n")
    status, out = run("sources.py", tmp_path, "--kind", "cxx")
    assert (status, out.split()) == (0, ["a.cpp", "b.h", "c.inl", "d.tpp", "e.ipp", "f.hpp"])
    # The format targets of the Makefile take their files from it.
    with open(RULES.parents[1] / "Makefile") as f:
        makefile = f.read()
    assert makefile.count("cmake/rules/sources.py . --kind cxx -0") == 2
