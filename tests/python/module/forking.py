"""Forks while the parent is busy, for the child interpreters of
test_fork_ownership.py: a child forked from the main thread, from a worker
thread, or a worker of a multiprocessing Pool, does one thing with what it
inherited (uses it, drops it, or just ends, normally or with os._exit), tells
the parent how that went, and ends. The parent reaps every child, and tells
how long it took to end once it was done.

A child forked from the main thread ends with sys.exit (the interpreter's
whole exit, its atexit handlers and the module's shutdown included); one
forked from a worker thread, where no exit of the interpreter's can come,
with os._exit; a Pool worker ends when the pool is closed. A child that does not end is killed
once END_WAIT has passed, so a hang shows as a failure."""
import multiprocessing
import os
import select
import signal
import sys
import threading
import time
import traceback

ACTIONS = ("use", "drop", "exit", "os_exit")
POOL_ACTIONS = ("use", "drop")
ACTION_WAIT = 30  # what a child may take for its action, beyond which it hangs
END_WAIT = 20     # what a child may take to end, beyond which it hangs


def _report(fd, text):
    os.write(fd, (text + "\n").encode())
    os.close(fd)


def _do(action, act):
    """The child's action's outcome: "ok", or what went wrong."""
    try:
        if action in ("use", "drop"):
            act(action)
        return "ok"
    except BaseException:  # noqa: B036 - told to the parent
        return "failed: " + traceback.format_exc().replace("\n", " | ")


def _in_child(fd, action, act, from_worker):
    outcome = _do(action, act)
    _report(fd, outcome)
    if action == "os_exit" or from_worker:
        os._exit(0)
    sys.exit(0)


def _fork(action, act, from_worker):
    """Forks one child; its pid and the end of the pipe it reports through."""
    read, write = os.pipe()
    forked = []

    def fork():
        pid = os.fork()
        if pid == 0:
            os.close(read)
            signal.alarm(ACTION_WAIT + END_WAIT)  # a last resort, should the parent go first
            _in_child(write, action, act, from_worker)
        forked.append(pid)

    if from_worker:
        thread = threading.Thread(target=fork)
        thread.start()
        thread.join()
    else:
        fork()
    os.close(write)
    return forked[0], read


def _reap(pid, read):
    """(what the child said, seconds it took to end once it had said it)."""
    ready, _, _ = select.select([read], [], [], ACTION_WAIT)
    said = os.read(read, 65536).decode().strip() if ready else "no report within %d s" % ACTION_WAIT
    os.close(read)
    done = time.monotonic()
    while time.monotonic() - done < END_WAIT:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            return said, time.monotonic() - done, os.waitstatus_to_exitcode(status)
        time.sleep(0.002)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return said, None, None


_pool_act = None


def _pool_task(action):
    return _do(action, _pool_act)


def _pool_round(act):
    """A Pool of two fork workers that use and drop what they inherited; how
    long closing the pool took."""
    global _pool_act
    _pool_act = act
    pool = multiprocessing.get_context("fork").Pool(2)
    outcomes = [pool.apply_async(_pool_task, (action,)) for action in POOL_ACTIONS for _ in range(2)]
    said = [outcome.get(ACTION_WAIT) for outcome in outcomes]
    pool.close()
    started = time.monotonic()
    closer = threading.Thread(target=pool.join, daemon=True)
    closer.start()
    closer.join(END_WAIT)
    if closer.is_alive():
        pool.terminate()
        return said, None
    return said, time.monotonic() - started


def run_table(act, rounds=5, pool_rounds=2):
    """Forks rounds children for every way of forking and every action; act(action)
    is what a child does with what it inherited ("use" or "drop"). Returns the
    problems seen: a child that did not report "ok", ended with another status,
    or did not end within `limit` seconds of reporting (taken from the
    environment, FORK_END_LIMIT)."""
    limit = float(os.environ.get("FORK_END_LIMIT", "1"))
    problems = []
    for from_worker in (False, True):
        where = "worker" if from_worker else "main"
        for action in ACTIONS:
            for round in range(rounds):
                said, took, status = _reap(*_fork(action, act, from_worker))
                case = "%s/%s/%d" % (where, action, round)
                if said != "ok":
                    problems.append("%s: %s" % (case, said))
                if took is None:
                    problems.append("%s: still running %d s after it was done" % (case, END_WAIT))
                elif took > limit:
                    problems.append("%s: took %.2f s to end" % (case, took))
                elif status != 0:
                    problems.append("%s: exit status %s" % (case, status))
    for round in range(pool_rounds):
        said, took = _pool_round(act)
        problems += ["pool/%d: %s" % (round, s) for s in said if s != "ok"]
        if took is None:
            problems.append("pool/%d: workers still running %d s after the pool closed" % (round, END_WAIT))
        elif took > limit:
            problems.append("pool/%d: took %.2f s to close" % (round, took))
    return problems


class Busy:
    """Runs work() again and again on a thread of its own until stopped; keeps
    what went wrong."""

    def __init__(self, work, threads=1):
        self.errors = []
        self.count = 0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._loop, args=(work,), daemon=True) for _ in range(threads)]
        for t in self._threads:
            t.start()

    def _loop(self, work):
        while not self._stop.is_set():
            try:
                work()
                self.count += 1
            except Exception:  # noqa: BLE001 - reported by the test
                self.errors.append(traceback.format_exc())

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(60)
        return self.errors
