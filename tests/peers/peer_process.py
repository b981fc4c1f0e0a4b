"""Running a loopback peer in a child process, shared by the peers.

A peer module defines a server object with `start()`, `stop()` and `port`, and
calls `serve_until_told` from its `main`; tests drive it through a `PeerProcess`
subclass naming the module and its port marker. A separate process keeps the
peer answering even while the test's own interpreter is blocked (for instance
inside a call that holds the GIL). Standard library only; CPython 3.9 and newer.
"""

import argparse
import signal
import subprocess
import sys
import threading


def serve_until_told(make_server, port_marker, description, argv=None):
    """Starts the server, prints "<port_marker>=<port>", and serves until a
    signal arrives or (with --stdin-watch) standard input closes."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stdin-watch", action="store_true", help="stop when standard input closes")
    args = parser.parse_args(argv)
    server = make_server(args.port).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    if args.stdin_watch:
        def watch():
            sys.stdin.read()
            done.set()
        threading.Thread(target=watch, daemon=True).start()
    print("%s=%d" % (port_marker, server.port), flush=True)
    while not done.wait(0.2):
        pass
    server.stop()
    return 0


class PeerProcess:
    """A peer script in a child process; it stops when its standard input closes."""

    peer_script = None  # path of the peer module
    port_marker = None  # the line prefix it prints its port with
    peer_args = ()      # further command-line arguments of the peer script

    def __init__(self, python=None):
        self._python = python or sys.executable
        self._proc = None
        self.port = None

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        self._proc = subprocess.Popen([self._python, self.peer_script, "--stdin-watch", *self.peer_args],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline()
        if not line.startswith(self.port_marker + "="):
            self.stop()
            raise RuntimeError("%s did not start: %r" % (type(self).__name__, line))
        self.port = int(line.strip().split("=", 1)[1])
        return self

    def stop(self):
        if self._proc is None:
            return
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait(timeout=10)
        self._proc.stdout.close()
        self._proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
