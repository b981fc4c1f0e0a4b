"""What the sanitizer builds cannot see is refused; what they can, they catch.

The sanitizer builds are Debug: code compiled only with NDEBUG or
optimisation (the release build's) never runs under them, so the build
refuses it, however the condition is spelled. A float divided by zero is
outside UBSan's `undefined` group: the builds' flags name it.
"""
import os
import re
import subprocess

import pytest

from scratch import CXX, ROOT


@pytest.mark.parametrize("text, lines", [
    ("#ifdef NDEBUG\nint only = 1;\n#endif\n", "2"),
    ("#ifndef NDEBUG\nint debug = 1;\n#else\nint release = 1;\n#endif\n", "4"),
    ("#if !defined(NDEBUG)\nint debug = 1;\n#elif 1\nint release = 1;\n#endif\n", "4"),
    ("#define CAT(a, b) a##b\n#if CAT(ND, EBUG) + 0\nint release = 1;\n#endif\n", "3"),
    ("#ifdef __OPTIMIZE__\nint fast = 1;\nint faster = 2;\n#endif\n", "2-3"),
], ids=["ifdef", "ifndef_else", "elif", "pasted", "optimize"])
def test_release_only_code_is_refused(scratch, text, lines):
    scratch.write("engine/core/base/base.cpp", text)
    done = scratch.compile("tarvello_base", "engine/core/base/base.cpp")
    assert done.returncode == 0, done.stderr
    status, out = scratch.check()
    assert status == 1 and f"engine/core/base/base.cpp:{lines}: compiled only with NDEBUG or optimisation" in out, out


def test_debug_only_checks_pass(scratch):
    scratch.write("engine/core/base/base.cpp", "#include <cassert>\n#ifndef NDEBUG\nint debug = 1;\n#endif\n"
                  "int f(int x) { assert(x > 0); return x; }\n")
    scratch.compile("tarvello_base", "engine/core/base/base.cpp")
    assert scratch.check()[0] == 0


def sanitizer_flags():
    """The flags the sanitizer builds compile with: as ctest passes them, or as CMakeLists.txt sets them."""
    given = os.environ.get("TARVELLO_RULES_SANITIZE", "").split()
    if given:
        return given
    found = re.search(r"^set\(TARVELLO_SANITIZE_FLAGS ([^)]*)\)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    return found.group(1).split() if found else []


def test_the_sanitizer_flags_catch_a_float_divided_by_zero(tmp_path):
    flags = sanitizer_flags()
    assert flags, "the build names its sanitizer flags (TARVELLO_SANITIZE_FLAGS)"
    source = tmp_path / "divide.cpp"
    source.write_text("#include <cstdio>\ndouble divide(double a, double b) { return a / b; }\n"
                      "int main() { volatile double zero = 0; std::printf(\"%f\\n\", divide(1, zero)); }\n")
    program = tmp_path / "divide"
    subprocess.run([CXX, "-O0", *flags, str(source), "-o", str(program)], check=True, capture_output=True)
    # Its own runtime, not one a sanitized suite run beside it preloads.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([str(program)], capture_output=True, text=True, env=dict(env, ASAN_OPTIONS="detect_leaks=0"))
    assert done.returncode != 0 and "division by zero" in done.stderr, done.stderr
