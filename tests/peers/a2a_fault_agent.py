"""Loopback A2A agent for the client's fault cases. Standard library only.

It speaks the 0.3 JSON-RPC dialect (and answers 1.0 method names with
"method not found", so a client that probes it settles on 0.3). The first
path segment of the base URL picks how it presents itself:
  /v03/        a 0.3 agent card whose interface is this same path
  /nocard/     no agent card (404): clients must probe
  /elsewhere/  a card whose interface lies on another origin (localhost
               instead of 127.0.0.1, same port, path /remote/)
  /remote/     the interface /elsewhere/ points to

What it answers depends on the request:
  tasks/get with id "error:<code>"   a JSON-RPC error with that code ("error:big": 2**40)
  tasks/get, tasks/cancel otherwise  a task with that id ("canceled" after a cancel)
  message text "direct"              a message rather than a task
  message text "echo"                a completed task whose metadata is the request's params
  message text "huge"                a reply body of 9 MiB
  message text "deep"                a reply nested 200 levels deep
  message text "slow"                the reply after 3 s
  message text "http500"             HTTP 500 with a plain-text body
  message text "garbage" (stream)    an event whose data is not JSON
  message text "idle" (stream)       one event, then only comments for up to 5 s
  message text "flood" (stream)      64 KiB events without end (up to 40 MiB)
  message text "error-event" (stream) a task event, then a JSON-RPC error event
  message text "state:<s>" (stream)  one task event in state <s>, then the stream closes
  message text "nofinal" (stream)    a task and a working update, then the stream closes
  any other text (stream)            task, working update, artifact update, final update

GET /_requests lists every request as [path, method, authorization header or
null, A2A-Version header or null] (for the tests). Run as a program it prints
"A2A_FAULT_AGENT_PORT=<port>" and serves until told to stop (peer_process).
"""

import json
import os
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from peer_process import PeerProcess, serve_until_told

V03_METHODS = {"message/send", "message/stream", "tasks/get", "tasks/cancel"}


def status(state, text=None, task_id="t1"):
    out = {"state": state, "timestamp": "2026-01-01T00:00:00Z"}
    if text is not None:
        out["message"] = {"kind": "message", "messageId": "s-" + state, "role": "agent", "taskId": task_id,
                          "contextId": "c1", "parts": [{"kind": "text", "text": text}]}
    return out


def task(task_id, state, **extra):
    out = {"kind": "task", "id": task_id, "contextId": "c1", "status": status(state, task_id=task_id)}
    out.update(extra)
    return out


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address):
        super().__init__(address, _Handler)
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self, method):
        with self.server.lock:
            self.server.requests.append([self.path, method, self.headers.get("Authorization"),
                                         self.headers.get("A2A-Version")])

    def _send(self, status_code, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status_code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _prefix(self):
        return "/" + self.path.strip("/").split("/")[0] + "/"

    def do_GET(self):
        if self.path == "/_requests":
            with self.server.lock:
                self._send(200, list(self.server.requests))
            return
        self._record("GET")
        port = self.server.server_address[1]
        prefix = self._prefix()
        if not self.path.endswith("/.well-known/agent-card.json") or prefix not in ("/v03/", "/elsewhere/"):
            self._send(404, {"error": "not found"})
            return
        url = "http://127.0.0.1:%d/v03/" % port
        if prefix == "/elsewhere/":
            url = "http://localhost:%d/remote/" % port
        self._send(200, {"name": "fault agent", "description": "misbehaves on request", "url": url,
                         "version": "0.0.1", "protocolVersion": "0.3.0", "preferredTransport": "JSONRPC",
                         "capabilities": {"streaming": True}, "defaultInputModes": ["text/plain"],
                         "defaultOutputModes": ["text/plain"],
                         "skills": [{"id": "a", "name": "A"}, {"id": "b", "name": "B"},
                                    {"id": "c", "name": "C"}]})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length))
        except ValueError:
            self._send(400, {"error": "bad json"})
            return
        method = request.get("method")
        self._record(method)
        rid = request.get("id")
        params = request.get("params") or {}
        if method not in V03_METHODS:
            self._send(200, {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})
            return
        try:
            if method in ("tasks/get", "tasks/cancel"):
                self._task_call(rid, method, params)
            elif method == "message/send":
                self._send_call(rid, params)
            else:
                self._stream_call(rid, params)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _result(self, rid, result):
        self._send(200, {"jsonrpc": "2.0", "id": rid, "result": result})

    def _task_call(self, rid, method, params):
        task_id = params.get("id", "")
        if task_id.startswith("error:"):
            code = task_id[6:]
            code = 2 ** 40 if code == "big" else int(code)
            self._send(200, {"jsonrpc": "2.0", "id": rid, "error": {"code": code, "message": "scripted failure"}})
            return
        state = "canceled" if method == "tasks/cancel" else "working"
        self._result(rid, task(task_id, state, metadata={"historyLength": params.get("historyLength")}))

    def _send_call(self, rid, params):
        message = params.get("message", {})
        text = "".join(p.get("text", "") for p in message.get("parts", []))
        if text == "direct":
            self._result(rid, {"kind": "message", "messageId": "r1", "role": "agent", "contextId": "c9",
                               "parts": [{"kind": "text", "text": "hello back"}]})
        elif text == "echo":
            self._result(rid, task("t-echo", "completed", metadata=params))
        elif text == "huge":
            self._result(rid, task("t-huge", "completed", metadata={"blob": "x" * (9 * 1024 * 1024)}))
        elif text == "deep":
            deep = "[" * 200 + "]" * 200
            body = '{"jsonrpc": "2.0", "id": %s, "result": {"kind": "task", "id": "t", "metadata": %s}}' % (
                json.dumps(rid), deep)
            self._send(200, body.encode())
        elif text == "slow":
            self.server.stopping.wait(3)
            self._result(rid, task("t-slow", "completed"))
        elif text == "http500":
            self._send(500, b"internal trouble", "text/plain")
        else:
            self._result(rid, task("t-plain", "completed"))

    def _stream_call(self, rid, params):
        message = params.get("message", {})
        text = "".join(p.get("text", "") for p in message.get("parts", []))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

        def event(result):
            self.wfile.write(b"data: " + json.dumps({"jsonrpc": "2.0", "id": rid, "result": result}).encode()
                             + b"\n\n")
            self.wfile.flush()

        if text == "garbage":
            self.wfile.write(b"data: {this is not json\n\n")
        elif text == "idle":
            event(task("t-idle", "working"))
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not self.server.stopping.wait(0.2):
                self.wfile.write(b": still here\n\n")
                self.wfile.flush()
        elif text == "error-event":
            event(task("t-err", "working"))
            self.wfile.write(b"data: " + json.dumps({"jsonrpc": "2.0", "id": rid, "error": {
                "code": -32603, "message": "stream broke"}}).encode() + b"\n\n")
        elif text.startswith("state:"):
            event(task("t-state", text[6:]))
        elif text == "flood":
            chunk = {"kind": "artifact-update", "taskId": "t-flood", "contextId": "c1", "append": True,
                     "artifact": {"artifactId": "a", "parts": [{"kind": "text", "text": "y" * 65536}]}}
            for _ in range(640):
                if self.server.stopping.is_set():
                    break
                event(chunk)
        else:
            event(task("t-stream", "submitted"))
            event({"kind": "status-update", "taskId": "t-stream", "contextId": "c1", "final": False,
                   "status": status("working", "on it", "t-stream")})
            if text == "nofinal":
                return
            event({"kind": "artifact-update", "taskId": "t-stream", "contextId": "c1", "lastChunk": True,
                   "artifact": {"artifactId": "a1", "name": "answer",
                                "parts": [{"kind": "text", "text": "part one"}]}})
            event({"kind": "status-update", "taskId": "t-stream", "contextId": "c1", "final": True,
                   "status": status("completed", "done", "t-stream")})


class FaultAgent:
    def __init__(self, host="127.0.0.1", port=0):
        self._server = _Server((host, port))
        self.port = self._server.server_address[1]
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)


class FaultAgentProcess(PeerProcess):
    """The agent in a child process, so it answers while the test's
    interpreter waits inside a call."""

    peer_script = os.path.abspath(__file__)
    port_marker = "A2A_FAULT_AGENT_PORT"

    def requests(self):
        with urllib.request.urlopen(self.base_url + "/_requests", timeout=10) as resp:
            return json.loads(resp.read())


def main(argv=None):
    return serve_until_told(lambda port: FaultAgent(port=port), "A2A_FAULT_AGENT_PORT",
                            "Loopback A2A agent for fault cases.", argv)


if __name__ == "__main__":
    sys.exit(main())
