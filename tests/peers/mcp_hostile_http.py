"""An MCP server over streamable HTTP that misbehaves on purpose, for the
client's bounds. Standard library only.

It answers the handshake like a real server (with a session id) and
notifications with 202; the first path segment picks what it does then:
  /slowpings/   answers tools/list with an event stream of 20 pings, then the
                page; the client's answers to the pings are held 10 s
  /pingcalls/   answers a tools/call with an event stream that pings the
                client and waits (up to 10 s) for the answer, which it takes
                slowly (held 0.2 s), then answers the call, or fails it with
                "ping unanswered"
  /slowacks/    the same, each answer held 0.3 s, and the call failed when
                its ping is not answered within 5 s (the SDK server's wait)
  /silent/      never answers tools/list (holds the request up to 30 s)
  /echo/        answers every other request with a JSON-RPC error that quotes
                the Authorization header and the URL's query back (with HTTP
                401 for tools/list, 200 otherwise); a tools/call of the tool
                "<what>:<pad>" quotes one thing after <pad> dots instead:
                what is auth (the Authorization header), basic (its Basic
                credentials decoded), query, pct (the query percent-decoded)
                or plus (the query form-decoded); "<what>:<pad>:raw" sends
                that text as a broken body (a JSON string never closed)
  /drop/        reads a tools/call and closes the connection without an
                answer; GET /_dropped tells how many it read
  /openinit/    answers initialize in an event stream that it keeps open (up
                to 30 s); refuses requests without the session id (HTTP 400)
  /slowinit/    answers initialize and every request after 1.5 s
  /nul/         answers tools/list with a valid message, a NUL and garbage
  /slowdelete/  holds the closing DELETE 3 s before it answers
  /http500/     answers tools/list with HTTP 500 and a plain-text body
  /counted/     a session of its own for every handshake ("counted-<n>"); a
                tools/call of "echo" answers its arguments as JSON text after
                `seconds` (default 0), within its session only (HTTP 404 once
                the session was ended or for a session it never gave);
                GET /_counted tells the sessions handed out and ended
Run as a program it prints "MCP_HOSTILE_PORT=<port>" and serves until told to
stop (peer_process).
"""

import base64
import json
import os
import sys
import threading
import time
from urllib.parse import unquote, unquote_plus, urlsplit

from peer_process import JsonHandler, PeerHTTPServer, PeerProcess, ServerThread, serve_until_told


class _Server(PeerHTTPServer):
    request_queue_size = 512  # /pingcalls/ and /slowacks/ take hundreds of calls at once

    def __init__(self, address):
        super().__init__(address, _Handler)
        self.dropped = 0
        self.sessions = []  # of /counted/, in the order handed out
        self.ended = []     # of /counted/, by DELETE
        self.answered = set()  # ids of the pings the client answered
        self.answer_came = threading.Condition(self.lock)


class _Handler(JsonHandler):
    def _mode(self):
        return self.path.strip("/").split("/")[0]

    def _hold(self, seconds):
        self.server.stopping.wait(seconds)

    def do_DELETE(self):
        if self._mode() == "slowdelete":
            self._hold(3)
        if self._mode() == "counted":
            with self.server.lock:
                self.server.ended.append(self.headers.get("Mcp-Session-Id"))
        self._send(200, b"", "text/plain")

    def do_GET(self):
        if self.path == "/_dropped":
            with self.server.lock:
                self._send(200, self.server.dropped)
            return
        if self.path == "/_counted":
            with self.server.lock:
                self._send(200, {"sessions": self.server.sessions, "ended": self.server.ended})
            return
        self._send(405, b"", "text/plain")

    def _echo(self, what, pad):
        query = urlsplit(self.path).query
        auth = self.headers.get("Authorization") or ""
        if what == "basic":
            value = base64.b64decode(auth.split(" ")[-1]).decode()
        else:
            value = {"auth": auth, "query": query, "pct": unquote(query), "plus": unquote_plus(query)}[what]
        return "." * int(pad) + value

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        message = json.loads(self.rfile.read(length))
        mode = self._mode()
        method, rid = message.get("method"), message.get("id")
        if mode == "slowinit" and rid is not None:
            self._hold(1.5)
        if mode == "openinit" and method != "initialize" and not self.headers.get("Mcp-Session-Id"):
            self._send(400, {"jsonrpc": "2.0", "id": None, "error": {"code": -32000,
                                                                      "message": "Bad Request: Missing session ID"}})
            return
        try:
            if method is None:  # the client's answer to one of our requests
                if mode == "slowpings":
                    self._hold(10)
                if mode in ("pingcalls", "slowacks"):
                    self._hold(0.2 if mode == "pingcalls" else 0.3)
                    with self.server.answer_came:
                        self.server.answered.add(rid)
                        self.server.answer_came.notify_all()
                self._send(202, b"", "text/plain")
            elif rid is None:
                self._send(202, b"", "text/plain")
            elif method == "initialize":
                self._initialize(rid, message, stream=mode == "openinit", counted=mode == "counted")
            elif mode == "counted":
                self._counted_call(rid, method, message.get("params") or {})
            elif mode == "drop" and method == "tools/call":
                with self.server.lock:
                    self.server.dropped += 1
                self.close_connection = True
            elif mode == "echo":
                query = urlsplit(self.path).query
                text = "refused %s for %s" % (self.headers.get("Authorization"), query)
                name = (message.get("params") or {}).get("name", "")
                if method == "tools/call" and ":" in name:
                    what, pad, *raw = name.split(":")
                    text = self._echo(what, pad)
                    if raw:
                        self._send(200, b'"' + text.encode())
                        return
                status = 401 if method == "tools/list" else 200
                self._send(status, {"jsonrpc": "2.0", "id": rid, "error": {"code": -32001, "message": text}})
            elif mode == "slowpings":
                self._slow_pings(rid)
            elif mode in ("pingcalls", "slowacks") and method == "tools/call":
                self._ping_then_answer(rid, 10 if mode == "pingcalls" else 5)
            elif mode == "silent":
                self._hold(30)
            elif mode == "http500":
                self._send(500, b"Internal Server Error: " + b"database down " * 30, "text/plain")
            elif mode == "nul":
                body = json.dumps({"jsonrpc": "2.0", "id": rid, "result": {"tools": []}}).encode()
                self._send(200, body + b"\x00garbage")
            else:
                self._send(200, {"jsonrpc": "2.0", "id": rid, "result": {"tools": []}})
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _counted_call(self, rid, method, params):
        session = self.headers.get("Mcp-Session-Id")
        with self.server.lock:
            known = session in self.server.sessions and session not in self.server.ended
        if not known:
            self._send(404, {"jsonrpc": "2.0", "id": None, "error": {"code": -32001, "message": "Session not found"}})
            return
        if method == "tools/call":
            args = params.get("arguments") or {}
            self._hold(float(args.get("seconds", 0)))
            result = {"content": [{"type": "text", "text": json.dumps(args, sort_keys=True)}]}
        else:
            result = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
        self._send(200, {"jsonrpc": "2.0", "id": rid, "result": result})

    def _initialize(self, rid, message, stream=False, counted=False):
        session = "hostile-session"
        if counted:
            with self.server.lock:
                session = "counted-%d" % len(self.server.sessions)
                self.server.sessions.append(session)
        body = json.dumps({"jsonrpc": "2.0", "id": rid, "result": {
            "protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
            "serverInfo": {"name": "hostile", "version": "0"}}}).encode()
        if stream:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Mcp-Session-Id", "hostile-session")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.wfile.write(b"data: " + body + b"\n\n")
            self.wfile.flush()
            self._hold(30)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Mcp-Session-Id", session)
        self.end_headers()
        self.wfile.write(body)

    def _slow_pings(self, rid):
        self._start_event_stream()
        for n in range(20):
            self.wfile.write(b"data: " + json.dumps({"jsonrpc": "2.0", "id": "p%d" % n, "method": "ping"}).encode()
                             + b"\n\n")
            self.wfile.flush()
            time.sleep(0.01)
        self.wfile.write(b"data: " + json.dumps({"jsonrpc": "2.0", "id": rid, "result": {
            "tools": [{"name": "after_pings", "inputSchema": {"type": "object"}}]}}).encode() + b"\n\n")
        self.wfile.flush()


    def _ping_then_answer(self, rid, patience):
        ping = "ping-%s" % rid
        self._start_event_stream()
        self.wfile.write(b"data: " + json.dumps({"jsonrpc": "2.0", "id": ping, "method": "ping"}).encode() + b"\n\n")
        self.wfile.flush()
        with self.server.answer_came:
            answered = self.server.answer_came.wait_for(
                lambda: ping in self.server.answered or self.server.stopping.is_set(), timeout=patience)
        if answered and ping in self.server.answered:
            reply = {"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": "pinged"}]}}
        else:
            reply = {"jsonrpc": "2.0", "id": rid, "error": {"code": -32001, "message": "ping unanswered"}}
        self.wfile.write(b"data: " + json.dumps(reply).encode() + b"\n\n")
        self.wfile.flush()


class HostileServer(ServerThread):
    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(_Server((host, port)))


class HostileProcess(PeerProcess):
    """The server in a child process, so that it answers while the test's
    interpreter waits inside a call."""

    peer_script = os.path.abspath(__file__)
    port_marker = "MCP_HOSTILE_PORT"


def main(argv=None):
    return serve_until_told(lambda port: HostileServer(port=port), "MCP_HOSTILE_PORT",
                            "MCP server that misbehaves over HTTP.", argv)


if __name__ == "__main__":
    sys.exit(main())
