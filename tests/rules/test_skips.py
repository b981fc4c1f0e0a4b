"""Every test that did not run and pass counts against the one list of test ids.

Each row plants one way of not running a test in a scratch suite that loads
the project's skip policy (tests/python/skip_policy.py) as the suite does,
runs it with CI set, and shows the run failing, naming the test; a test the
list names runs out under its condition only. The C++ rows run a small
GoogleTest program under ctest and on its own.
"""
import subprocess
import sys
import textwrap

import pytest

from scratch import CXX, ROOT

POLICY = f"""
import sys
sys.path.insert(0, {str(ROOT / "tests" / "python")!r})
import skip_policy


def pytest_configure(config):
    skip_policy.register(config)
"""
RAN = "def test_runs():\n    pass\n"

PLANTS = [
    # (id, test module, conftest addition, extra arguments, the test named and how it did not run)
    ("skip_mark", "import pytest\n\n@pytest.mark.skip(reason='later')\ndef test_x():\n    pass\n", "", [],
     "test_plant.py::test_x: skipped"),
    ("skip_call", "import pytest\n\ndef test_x():\n    pytest.skip('no peer')\n", "", [],
     "test_plant.py::test_x: skipped"),
    ("xfail_call", "import pytest\n\ndef test_x():\n    pytest.xfail('broken')\n", "", [],
     "test_plant.py::test_x: xfailed"),
    ("strict_xfail_failing", "import pytest\n\n@pytest.mark.xfail(strict=True)\ndef test_x():\n    assert False\n", "",
     [], "test_plant.py::test_x: xfailed"),
    ("xfail_passing", "import pytest\n\n@pytest.mark.xfail(strict=False)\ndef test_x():\n    pass\n", "", [],
     "test_plant.py::test_x: xpassed"),
    ("an_allowed_reason_reused",
     "import pytest\n\n@pytest.mark.skip(reason='no other CPython on this machine')\ndef test_x():\n    pass\n", "",
     [], "test_plant.py::test_x: skipped"),
    ("a_reason_around_an_allowed_one",
     "import pytest\n\ndef test_x():\n    pytest.skip('oops: cannot give up root, or so')\n", "", [],
     "test_plant.py::test_x: skipped"),
    ("a_skipped_module", "import pytest\npytest.skip('gone', allow_module_level=True)\n\ndef test_x():\n    pass\n",
     "", [], "test_plant.py::test_x: not collected"),
    ("collect_ignore", "def test_x():\n    pass\n", "collect_ignore = ['test_plant.py']\n", [],
     "test_plant.py::test_x: not collected"),
    ("an_ignore_hook", "def test_x():\n    pass\n",
     "def pytest_ignore_collect(collection_path, config):\n    return collection_path.name == 'test_plant.py'\n", [],
     "test_plant.py::test_x: not collected"),
    ("a_hook_dropping_items", "import pytest\n\n@pytest.mark.parametrize('n', [1, 2])\ndef test_x(n):\n    pass\n",
     "def pytest_collection_modifyitems(items):\n    items[:] = [i for i in items if not i.name.endswith('[2]')]\n",
     [], "test_plant.py::test_x[2]: deselected or not run"),
    ("a_hook_dropping_items_under_xdist",
     "import pytest\n\n@pytest.mark.parametrize('n', [1, 2])\ndef test_x(n):\n    pass\n",
     "def pytest_collection_modifyitems(items):\n    items[:] = [i for i in items if not i.name.endswith('[2]')]\n",
     ["-n", "2"], "test_plant.py::test_x[2]: deselected or not run"),
    ("deselected", "def test_x():\n    pass\n", "", ["-k", "runs"], "test_plant.py::test_x: deselected or not run"),
    ("an_uncollectable_class", "class TestX:\n    def __init__(self):\n        pass\n\n    def test_x(self):\n        pass\n",
     "", ["-W", "ignore::pytest.PytestCollectionWarning"], "test_plant.py::TestX::test_x: not collected"),
    ("a_skipped_module_under_xdist",
     "import pytest\npytest.skip('gone', allow_module_level=True)\n\ndef test_x():\n    pass\n", "", ["-n", "2"],
     "test_plant.py::test_x: not collected"),
]


def run_suite(tmp_path, module, conftest, args, ci=True):
    (tmp_path / "conftest.py").write_text(POLICY + conftest)
    (tmp_path / "test_plant.py").write_text(module)
    (tmp_path / "test_ran.py").write_text(RAN)
    # No plugin but the policy's (and xdist's where a row asks for it): the
    # suite starts in a fraction of the time.
    env = {"PATH": "/usr/bin:/bin", "CI": "true" if ci else "", "PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}
    plugins = ["-p", "xdist"] if "-n" in args else []
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *plugins, *args, "."],
                          cwd=tmp_path, capture_output=True, text=True, env=env)
    return done.returncode, done.stdout + done.stderr


@pytest.mark.parametrize("module, conftest, args, named", [p[1:] for p in PLANTS], ids=[p[0] for p in PLANTS])
def test_a_test_that_did_not_run_fails_ci(tmp_path, module, conftest, args, named):
    status, out = run_suite(tmp_path, module, conftest, args)
    assert status == 1 and named in out, out
    assert "test_ran.py" not in out.split("did not run and pass")[-1]


def test_without_ci_the_run_reports_and_passes(tmp_path):
    status, out = run_suite(tmp_path, PLANTS[0][1], "", [], ci=False)
    assert status == 0 and "test_plant.py::test_x: skipped" in out and "would fail the run in CI" in out, out


@pytest.mark.parametrize("holds, status", [(True, 0), (False, 1)])
def test_a_listed_test_may_not_run_only_under_its_condition(tmp_path, holds, status):
    listed = f"skip_policy.MAY_NOT_RUN['test_plant.py::test_x'] = (lambda run: {holds}, 'the machine lacks it')\n"
    module = "import pytest\n\n@pytest.mark.parametrize('n', [1])\ndef test_x(n):\n    pytest.skip('lacks it')\n"
    assert run_suite(tmp_path, module, listed, [])[0] == status


def test_a_clean_suite_passes(tmp_path):
    status, out = run_suite(tmp_path, RAN.replace("runs", "x"), "", ["-n", "2"])
    assert status == 0 and "did not run" not in out, out


GTEST = """#include <gtest/gtest.h>
TEST(Plant, Skips) { GTEST_SKIP() << "the machine lacks it"; }
TEST(Plant, Runs) { SUCCEED(); }
TEST(Plant, DISABLED_Off) {}
"""


@pytest.fixture(scope="module")
def gtest_program(tmp_path_factory):
    folder = tmp_path_factory.mktemp("gtest")
    (folder / "plant.cpp").write_text(GTEST)
    subprocess.run([CXX, "-std=c++20", "plant.cpp", "-o", "plant", "-lgtest", "-lgtest_main", "-pthread"],
                   cwd=folder, check=True, capture_output=True)
    return folder / "plant"


def policy(*args):
    done = subprocess.run([sys.executable, str(ROOT / "tests" / "python" / "skip_policy.py"), *map(str, args)],
                          capture_output=True, text=True, env={"PATH": "/usr/bin:/bin", "CI": "true"})
    return done.returncode, done.stdout + done.stderr


def test_gtest_skip_under_ctest_fails_ci(tmp_path, gtest_program):
    tests = []
    for name, props in (("Plant.Skips", 'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"'), ("Plant.Runs", ""),
                        ("Plant.DISABLED_Off", "DISABLED TRUE")):
        tests.append(f'add_test({name} "{gtest_program}" "--gtest_filter={name}")')
        if props:
            tests.append(f"set_tests_properties({name} PROPERTIES {props})")
    (tmp_path / "CTestTestfile.cmake").write_text("\n".join(tests) + "\n")
    done = subprocess.run(["ctest", "--output-junit", "results.xml"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout  # ctest itself passes a skip
    status, out = policy("ctest", tmp_path, tmp_path / "results.xml")
    assert status == 1 and "plant::Plant.Skips: skipped or not run" in out, out
    assert "plant::Plant.DISABLED_Off: disabled" in out and "Plant.Runs" not in out


def test_gtest_skip_in_a_programs_own_run_fails_ci(tmp_path, gtest_program):
    subprocess.run([gtest_program, f"--gtest_output=json:{tmp_path}/"], check=True, capture_output=True)
    status, out = policy("gtest", tmp_path / "plant.json")
    assert status == 1 and "plant::Plant.Skips: skipped" in out and "plant::Plant.DISABLED_Off" in out, out
    status, out = policy("gtest", tmp_path / "plant.json", "--sanitizer", "thread")
    assert status == 1, "the list's ThreadSanitizer entries name other tests"


def test_every_entry_of_the_list_names_a_test_that_exists():
    # An entry naming nothing (a test renamed since) would let its
    # successor's id through nowhere, but hides that the list is stale.
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    import skip_policy

    cpp = "".join(p.read_text() for p in (ROOT / "tests" / "cpp").rglob("*.cpp"))
    for entry in skip_policy.MAY_NOT_RUN:
        path, _, name = entry.partition("::")
        if path.startswith("test_") and "/" not in path:
            suite, _, test = name.partition(".")
            assert f"TEST({suite}, {test})" in cpp or f"TEST_F({suite}, {test})" in cpp, entry
            continue
        assert (ROOT / path).is_file(), entry
        if name:
            assert f"def {name.split('[')[0]}(" in (ROOT / path).read_text(), entry
