"""Running a loopback peer in a child process, shared by the peers.

A peer module defines a server object with `start()`, `stop()` and `port`, and
calls `serve_until_told` from its `main`; tests drive it through a `PeerProcess`
subclass naming the module and its port marker. A separate process keeps the
peer answering even while the test's own interpreter is blocked (for instance
inside a call that holds the GIL). Standard library only; CPython 3.9 and newer.
"""

import argparse
import json
import signal
import socket
import subprocess
import sys
import threading
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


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


class PeerHTTPServer(ThreadingHTTPServer):
    """A peer's HTTP server: a thread per connection, a lock for the peer's own
    records, and a `stopping` event that long answers watch."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler):
        super().__init__(address, handler)
        # A reply's head and body are written apart: without this the body
        # waits out the client's delayed acknowledgement (some 40 ms).
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.lock = threading.Lock()
        self.stopping = threading.Event()


class JsonHandler(BaseHTTPRequestHandler):
    """A quiet HTTP/1.1 handler that answers JSON (or given bytes)."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status_code, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status_code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _start_event_stream(self):
        """Answers 200 with an event stream that ends when the connection closes."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True


class ServerThread:
    """Runs an HTTP server of this process on a daemon thread. The server has a
    `stopping` event that its handlers watch, so that long answers end when
    the peer stops."""

    poll_interval = 0.5  # how often serve_forever looks for a shutdown request
    thread_name = None

    def __init__(self, server):
        self._server = server
        self._thread = None
        self.port = server.server_address[1]

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": self.poll_interval},
                                        name=self.thread_name, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        if self._thread is not None:
            self._thread.join(timeout=10)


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

    def get_json(self, path):
        """The decoded JSON answer of a GET of one of the peer's own endpoints."""
        with urllib.request.urlopen(self.base_url + path, timeout=10) as resp:
            return json.loads(resp.read())

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
