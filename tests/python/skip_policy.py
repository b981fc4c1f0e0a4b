"""Which tests a run may leave unrun: with CI set, any other fails the run.

A test that does not run hides what it tests: a module that skips whole when
an import fails, a test that skips when a binding is missing, an xfail that
has failed for a year, a hook that drops tests from the collection pass the
day the binding vanishes. So every test that did not run and pass counts,
however it did not: skipped (a mark, pytest.skip, a skipped module), xfailed
or xpassed (strict or not), deselected (-k, --deselect, a hook that drops or
filters items), not collected at all (collect_ignore, --ignore, an ignore or
collection hook, a test class pytest cannot collect: every test function the
run's files define counts, read from their source), or a C++ test that
GTEST_SKIP()s or is disabled. Each is looked up by its test id in the one
list below, MAY_NOT_RUN, and is allowed only while the list's condition for
it holds on this run. Every other is reported at the end of the run and, with
CI set, fails it. No reason text is read.

A test id is a pytest node id (path::name, path::Class::name, with its
parameters in brackets), or a C++ test's `<program>::<Suite>.<Test>`. An
entry covers the test of its id, and every test below it: a function's id
covers each of its parameters, a module's id each of its tests.

The root conftest.py registers the pytest plugin on the controller and on
every pytest-xdist worker (the workers report what they collected). Run as a
program, this module checks the C++ tests' results (see main()).
"""
import ast
import fnmatch
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import machine  # noqa: E402


class Run:
    """What a run is, for the conditions: the sanitizer it runs under (None, "address" or "thread")."""

    def __init__(self, sanitizer=None):
        self.sanitizer = sanitizer


def _address_sanitized(run):
    return run.sanitizer == "address"


def _thread_sanitized(run):
    return run.sanitizer == "thread"


def _no_other_cpython(run):
    return not machine.other_interpreters()


def _root_kept(run):
    return machine.root_kept()


# test id -> (the condition under which it may not run, why)
MAY_NOT_RUN = {
    "tests/python/module/test_startup.py::test_other_interpreter_gets_the_version_mismatch_error":
        (_no_other_cpython, "needs a second CPython, which only some machines have"),
    "tests/python/module/test_startup.py::test_package_under_another_interpreter_names_the_build":
        (_no_other_cpython, "needs a second CPython, which only some machines have"),
    "tests/python/engine/test_mistake_messages.py::test_mistakes_name_the_fault_and_the_fix"
    '[sqlite_read_only-RuntimeError-the directory ".*ro" is not writable]':
        (_root_kept, "a container without setuid rights cannot run the read-only check as another user"),
    "tests/python/engine/test_large_values.py::test_under_a_memory_limit_a_large_value_leaves_the_process_its_memory":
        (_address_sanitized, "the sanitizers' shadow memory does not fit under a 2 GB limit"),
    "tests/python/engine/test_thread_limits.py::test_refused_threads_raise_instead_of_aborting":
        (_address_sanitized, "the sanitizer runtime aborts under an address-space cap"),
    # make sanitize leaves out the modules that test the fake LLM vendor
    # alone, which never reach the extension.
    "tests/python/provider_runtime/test_fake_vendor_clients.py":
        (_address_sanitized, "tests the fake vendor alone: nothing of the extension to sanitize"),
    "tests/python/provider_runtime/test_fake_vendor_faults.py":
        (_address_sanitized, "tests the fake vendor alone: nothing of the extension to sanitize"),
    "test_tarvello_base::BlockingPool.AForkedChildStartsWithLanesOfItsOwn":
        (_thread_sanitized, "ThreadSanitizer ends a child of a multi-threaded fork that starts a thread"),
    "test_tarvello_graph::GraphEngine.AChildForkedWhileTheSettingsAreHeldRunsTheEngine":
        (_thread_sanitized, "ThreadSanitizer ends a child of a multi-threaded fork with a report of the parent's threads"),
}


def covering(test_id, entries=MAY_NOT_RUN):
    """The entry that covers test_id (the id itself or one above it), or None."""
    for entry in entries:
        if test_id == entry or test_id.startswith((entry + "::", entry + "[")):
            return entry
    return None


def unlisted(not_run, run, entries=MAY_NOT_RUN):
    """The (id, how) of not_run whose id no entry covers under its condition on this run."""
    held = {}
    out = []
    for test_id, how in not_run:
        entry = covering(test_id, entries)
        if entry is not None and entry not in held:
            held[entry] = bool(entries[entry][0](run))
        if entry is None or not held[entry]:
            out.append((test_id, how))
    return out


def enforced():
    return os.environ.get("CI", "").lower() in ("1", "true", "yes")


def report(lines, write, title):
    verdict = "fail the run (CI is set)" if enforced() else "would fail the run in CI"
    write(f"==== {title} ({verdict})")
    for test_id, how in lines[:200]:
        write(f"{test_id}: {how}")
    if len(lines) > 200:
        write(f"... and {len(lines) - 200} more")
    write("A test may not run only when tests/python/skip_policy.py MAY_NOT_RUN lists it")


# --- pytest: what the run's files define ------------------------------------


def _matches(name, patterns):
    return any(fnmatch.fnmatch(name, p) if any(c in p for c in "*?[") else name.startswith(p) for p in patterns)


def defined_tests(path, config):
    """The node-id tails (name, Class::name) of the test functions a file defines, read from its source."""
    functions = config.getini("python_functions")
    classes = config.getini("python_classes")
    try:
        tree = ast.parse(Path(path).read_bytes(), str(path))
    except (OSError, SyntaxError, ValueError):
        return []  # pytest reports it as a collection error

    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and _matches(node.name, functions):
                yield prefix + node.name
            elif isinstance(node, ast.ClassDef) and _matches(node.name, classes):
                yield from walk(node.body, prefix + node.name + "::")

    return list(walk(tree.body, ""))


def test_files(config):
    """(file, only) of the run's arguments: each test file under them, and the node an argument names."""
    patterns = config.getini("python_files")
    skip = config.getini("norecursedirs")
    base = Path(config.invocation_params.dir)
    for arg in config.args:
        path, sep, rest = str(arg).partition("::")
        p = (base / path).resolve()
        if p.is_file():
            yield p, (rest if sep else None)
        elif p.is_dir():
            for top, dirs, names in os.walk(p):
                dirs[:] = sorted(d for d in dirs if not any(fnmatch.fnmatch(d, s) for s in skip)
                                 and d != "__pycache__")
                for name in sorted(names):
                    if name.endswith(".py") and any(fnmatch.fnmatch(name, pat) for pat in patterns):
                        yield Path(top) / name, None


class SkipPolicy:
    def __init__(self, config):
        self.config = config
        self.collected = set()  # every item collected, before any hook could drop one
        self.outcome = {}  # item id -> passed, skipped, xfailed, xpassed, failed
        self.worker = hasattr(config, "workerinput")

    def pytest_itemcollected(self, item):
        self.collected.add(item.nodeid)

    @pytest.hookimpl(optionalhook=True)  # pytest-xdist's, on the controller
    def pytest_testnodedown(self, node, error):
        self.collected.update(getattr(node, "workeroutput", {}).get("tarvello_collected", ()))

    def pytest_runtest_logreport(self, report):
        was = self.outcome.get(report.nodeid)
        if report.failed:
            self.outcome[report.nodeid] = "failed"
        elif was == "failed":
            return
        elif report.skipped:
            self.outcome[report.nodeid] = "xfailed" if hasattr(report, "wasxfail") else "skipped"
        elif report.when == "call":
            self.outcome[report.nodeid] = "xpassed" if hasattr(report, "wasxfail") else "passed"

    def not_run(self):
        rootdir = Path(self.config.rootpath)
        out = []
        for path, only in test_files(self.config):
            try:
                prefix = path.relative_to(rootdir).as_posix()
            except ValueError:
                continue
            for tail in defined_tests(path, self.config):
                test_id = f"{prefix}::{tail}"
                if only is not None and not (tail == only or tail.startswith(only + "::")
                                             or only.startswith(tail + "[")):
                    continue
                if not any(c == test_id or c.startswith(test_id + "[") for c in self.collected):
                    out.append((test_id, "not collected"))
        for test_id in sorted(self.collected):
            how = self.outcome.get(test_id)
            if how in ("passed", "failed"):
                continue
            out.append((test_id, how or "deselected or not run"))
        return out

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session):
        if self.worker:
            self.config.workeroutput["tarvello_collected"] = sorted(self.collected)
            return
        if self.config.option.collectonly:
            self.unlisted = []
            return
        run = Run("address" if machine.sanitized() else None)
        self.unlisted = unlisted(self.not_run(), run)
        if self.unlisted and enforced() and session.exitstatus in (0, 5):
            session.exitstatus = 1

    def pytest_terminal_summary(self, terminalreporter):
        lines = getattr(self, "unlisted", [])
        if lines:
            report(lines, terminalreporter.write_line, "tests that did not run and pass, not on the list")


def register(config):
    # Once a run: two suites run together (the rules' fixtures beside the
    # Python suite) each register it from their conftest.
    if not config.pluginmanager.has_plugin("tarvello-skip-policy"):
        config.pluginmanager.register(SkipPolicy(config), "tarvello-skip-policy")


# --- the C++ tests -----------------------------------------------------------


def ctest_not_run(build_dir, junit):
    """(id, how) of the ctest tests of build_dir that did not run and pass, from ctest's --output-junit file."""
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build_dir, capture_output=True, text=True,
                           check=True).stdout
    program = {}
    for test in json.loads(shown).get("tests", []):
        command = test.get("command") or [""]
        program[test["name"]] = os.path.basename(command[0])
    out = []
    ran = set()
    for case in ET.parse(junit).getroot().iter("testcase"):
        name, status = case.get("name"), case.get("status", "run")
        ran.add(name)
        if status not in ("run", "fail"):
            # ctest's "notrun" is a skip (a GTEST_SKIP matches the skip pattern).
            out.append((f"{program.get(name, '')}::{name}", "skipped or not run" if status == "notrun" else status))
    for name in sorted(set(program) - ran):
        out.append((f"{program[name]}::{name}", "not run"))
    return out


def gtest_not_run(paths):
    """(id, how) of the tests a gtest program's --gtest_output=json files record as not run and passed."""
    out = []
    for path in paths:
        name = Path(path).stem
        with open(path) as f:
            doc = json.load(f)
        for suite in doc.get("testsuites", []):
            for test in suite.get("testsuite", []):
                result = test.get("result", "COMPLETED")
                if test.get("status") != "RUN" or result != "COMPLETED":
                    out.append((f"{name}::{suite['name']}.{test['name']}", result.lower()))
    return out


def main(argv):
    """skip_policy.py ctest BUILD_DIR JUNIT [--sanitizer S] | gtest JSON... [--sanitizer S]

    Reports the C++ tests that did not run and pass and are not on the list
    (under its conditions for this run's sanitizer); with CI set, exits 1
    when there is one."""
    args = list(argv)
    sanitizer = None
    if "--sanitizer" in args:
        at = args.index("--sanitizer")
        sanitizer = args[at + 1]
        del args[at:at + 2]
    if len(args) == 3 and args[0] == "ctest":
        not_run = ctest_not_run(args[1], args[2])
    elif len(args) >= 1 and args[0] == "gtest":
        not_run = gtest_not_run(args[1:])
    else:
        sys.exit(main.__doc__)
    lines = unlisted(not_run, Run(sanitizer))
    if lines:
        report(lines, print, "C++ tests that did not run and pass, not on the list")
    return 1 if lines and enforced() else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
