import os
import subprocess
import sys
import threading

import pytest

import _tarvello_testing as _t  # the test-only extension: its absence fails


class Finalized:
    def __init__(self, log):
        self.log = log

    def __call__(self):
        pass

    def __del__(self):
        self.log.append(threading.get_ident())


def test_hold_py_takes_over_the_reference():
    same_count, emptied = _t.hold_py_keeps_count(object())
    assert same_count and emptied


def test_release_on_a_thread_python_never_saw():
    log = []
    _t.release_on_foreign_thread(lambda: Finalized(log))
    assert len(log) == 1 and log[0] != threading.get_ident()


def test_foreign_thread_stays_usable_after_a_release():
    log = []
    _t.release_twice_on_one_thread(lambda: Finalized(log))
    assert len(log) == 2 and log[0] == log[1] != threading.get_ident()


EXIT_SCRIPT = """
import sys, time
sys.path.insert(0, {testing!r})
import tarvello_engine, _tarvello_testing as t
class Noisy:
    def __del__(self):
        print("released", flush=True)
for delay in {delays!r}:
    t.release_later_on_detached_thread(Noisy, delay)
time.sleep({pause!r})
print("exiting", flush=True)
"""


@pytest.mark.parametrize(
    "delays, pause, released",
    [
        ([0], 0.3, 1),  # released on its thread while Python still runs
        ([300, 600], 0.0, 0),  # still held when the interpreter exits: leaked, not touched
        ([0, 1, 2, 3, 5, 8, 13], 0.0, None),  # racing the exit
    ],
)
def test_interpreter_exit_with_holders_on_other_threads(delays, pause, released):
    script = EXIT_SCRIPT.format(testing=os.environ.get("TARVELLO_TESTING_DIR", ""), delays=delays, pause=pause)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert "exiting" in out.stdout
    if released is not None:
        assert out.stdout.count("released") == released
