"""Which skips a run may have: with CI set, any other one fails the session.

A skip that nobody counts hides what it skips: a module that skips whole when
an import fails, or a test that skips when a binding is missing, passes the
day the binding vanishes. Only the skips below are the machine's to decide,
each named by the reason its test gives; every other skip is reported at the
end of the run and, with CI set, fails it. The root conftest.py registers
these hooks; under pytest-xdist the controller sees every worker's reports.
"""
import os
import re

import pytest

# (reason pattern, why the machine may lack it)
ALLOWED_SKIPS = [
    (r"no other CPython on this machine",
     "the version-mismatch tests need a second CPython, which only some machines have"),
    (r"cannot give up root",
     "a container without setuid rights cannot run the read-only check as another user"),
    (r"the sanitizers' shadow memory does not fit under a 2 GB limit",
     "only the sanitized run, whose shadow memory a 2 GB limit cannot hold"),
    (r"the sanitizer runtime aborts under an address-space cap",
     "only the sanitized run, whose runtime aborts under an address-space cap"),
]

_ALLOWED = [re.compile(pattern) for pattern, _ in ALLOWED_SKIPS]


def _enforced():
    return os.environ.get("CI", "").lower() in ("1", "true", "yes")


def _reason(report):
    # A skip's longrepr is (path, line, "Skipped: <reason>").
    longrepr = report.longrepr
    text = longrepr[2] if isinstance(longrepr, tuple) and len(longrepr) == 3 else str(longrepr)
    return text[len("Skipped: "):] if text.startswith("Skipped: ") else text


def _controller(config):
    # Under pytest-xdist the workers' reports are replayed on the controller.
    return not hasattr(config, "workerinput")


class SkipPolicy:
    def __init__(self, config):
        self.config = config
        self.unlisted = []

    def _record(self, report):
        if not report.skipped or hasattr(report, "wasxfail"):
            return
        reason = _reason(report)
        if not any(pattern.search(reason) for pattern in _ALLOWED):
            self.unlisted.append((report.nodeid, reason))

    def pytest_runtest_logreport(self, report):
        self._record(report)

    def pytest_collectreport(self, report):
        self._record(report)

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session):
        if self.unlisted and _enforced() and session.exitstatus in (pytest.ExitCode.OK,
                                                                     pytest.ExitCode.NO_TESTS_COLLECTED):
            session.exitstatus = pytest.ExitCode.TESTS_FAILED

    def pytest_terminal_summary(self, terminalreporter):
        if not self.unlisted:
            return
        verdict = "fail the run (CI is set)" if _enforced() else "would fail the run in CI"
        terminalreporter.section(f"skips not on the allowed list ({verdict})", red=_enforced())
        for nodeid, reason in self.unlisted:
            terminalreporter.write_line(f"{nodeid}: {reason}")
        terminalreporter.write_line("Allowed: tests/python/skip_policy.py ALLOWED_SKIPS")


def register(config):
    if _controller(config):
        config.pluginmanager.register(SkipPolicy(config), "tarvello-skip-policy")
