"""Loopback A2A agent for the client's fault cases. Standard library only.

It speaks the 0.3 JSON-RPC dialect (and answers 1.0 method names with
"method not found", so a client that probes it settles on 0.3), or under
/v10/ the 1.0 dialect alone. The first path segment of the base URL picks how
it presents itself:
  /v03/        a 0.3 agent card whose interface is this same path
  /v10/        a 1.0 agent card whose interface is this same path; the same
               answers as /v03/ in 1.0 shapes (wrapped results, TASK_STATE_
               and ROLE_ spellings, no kind tags, no final flag)
  /nocard/     no agent card (404): clients must probe
  /elsewhere/  a card whose interface lies on another origin (localhost
               instead of 127.0.0.1, same port, path /remote/)
  /remote/     the interface /elsewhere/ points to

What it answers depends on the request:
  tasks/get with id "error:<code>"   a JSON-RPC error with that code ("error:big": 2**40)
  tasks/get with id "echo-auth"      a JSON-RPC error quoting the Authorization header and the
                                     URL's query
  tasks/get with id "wrong-id"       a reply to another request id
  tasks/get with id "no-jsonrpc"     a reply without its "jsonrpc" member
  tasks/get with id "nul"            a valid reply followed by a NUL and garbage
  tasks/get, tasks/cancel otherwise  a task with that id ("canceled" after a cancel)
  message text "direct"              a message rather than a task
  message text "echo"                a completed task whose metadata is the request's params
  message text "huge"                a reply body of 9 MiB
  message text "deep"                a reply nested 200 levels deep
  message text "slow"                the reply after 3 s
  message text "http500"             HTTP 500 with a plain-text body
  message text "status:<code>:<body>" (send or stream) HTTP <code> with a body that is json (an error
                                     object, no JSON-RPC), rpc (a JSON-RPC error), text or empty
  message text "drop"                reads the request and closes the connection without a reply
  message text "echo:<what>:<pad>"   (send or stream) a JSON-RPC error (an error event in a stream)
                                     quoting, after <pad> dots, one thing: auth (the Authorization
                                     header), basic (its Basic credentials decoded), query, pct (the
                                     query percent-decoded) or plus (the query form-decoded)
  message text "garbage" (stream)    an event whose data is not JSON
  message text "idle" (stream)       one event, then only comments for up to 5 s
  message text "flood" (stream)      64 KiB events without end (up to 40 MiB)
  message text "error-event" (stream) a task event, then a JSON-RPC error event
  message text "state:<s>" (stream)  one task event in state <s>, then the stream closes
  message text "nofinal" (stream)    a task and a working update, then the stream closes
  message text "crosstalk" (stream)  between the task's own events, an artifact and a final failed
                                     update of another task ("t-other")
  any other text (stream)            task, working update, artifact update, final update

GET /_requests lists every request as [path, method, authorization header or
null, A2A-Version header or null] (for the tests). Run as a program it prints
"A2A_FAULT_AGENT_PORT=<port>" and serves until told to stop (peer_process).
"""

import base64
import json
import os
import sys
import time
from urllib.parse import unquote, unquote_plus

from peer_process import JsonHandler, PeerHTTPServer, PeerProcess, ServerThread, serve_until_told

V03_METHODS = {"message/send", "message/stream", "tasks/get", "tasks/cancel"}
V10_METHODS = {"SendMessage": "message/send", "SendStreamingMessage": "message/stream", "GetTask": "tasks/get",
               "CancelTask": "tasks/cancel"}
V10_WRAP = {"task": "task", "message": "message", "status-update": "statusUpdate",
            "artifact-update": "artifactUpdate"}


def to_v10(value):
    """A 0.3 value in 1.0 spelling: no kind tags or final flags, prefixed states and roles."""
    if isinstance(value, list):
        return [to_v10(v) for v in value]
    if not isinstance(value, dict):
        return value
    out = {}
    for key, v in value.items():
        if key in ("kind", "final"):
            continue
        if key == "state" and isinstance(v, str) and not v.startswith("TASK_STATE_"):
            v = "TASK_STATE_" + v.upper().replace("-", "_")
        elif key == "role" and v in ("agent", "user"):
            v = "ROLE_" + v.upper()
        elif key != "metadata":
            v = to_v10(v)
        out[key] = v
    return out


def result_v10(result):
    kind = result.get("kind") if isinstance(result, dict) else None
    return {V10_WRAP[kind]: to_v10(result)} if kind in V10_WRAP else to_v10(result)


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


class _Server(PeerHTTPServer):
    def __init__(self, address):
        super().__init__(address, _Handler)
        self.requests = []


class _Handler(JsonHandler):
    def _record(self, method):
        with self.server.lock:
            self.server.requests.append([self.path, method, self.headers.get("Authorization"),
                                         self.headers.get("A2A-Version")])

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
        if not self.path.endswith("/.well-known/agent-card.json") or prefix not in ("/v03/", "/v10/", "/elsewhere/"):
            self._send(404, {"error": "not found"})
            return
        if prefix == "/v10/":
            self._send(200, {"name": "fault agent", "description": "misbehaves on request", "version": "0.0.1",
                             "supportedInterfaces": [{"url": "http://127.0.0.1:%d/v10/" % port,
                                                      "protocolBinding": "JSONRPC", "protocolVersion": "1.0"}],
                             "capabilities": {"streaming": True}, "defaultInputModes": ["text/plain"],
                             "defaultOutputModes": ["text/plain"], "skills": [{"id": "a", "name": "A"}]})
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
        self.v10 = self._prefix() == "/v10/"
        if self.v10:
            method = V10_METHODS.get(method)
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

    def _echo_error(self, rid, text):
        what, pad = text.split(":")[1:]
        query = self.path.partition("?")[2]
        auth = self.headers.get("Authorization") or ""
        if what == "basic":
            value = base64.b64decode(auth.split(" ")[-1]).decode()
        else:
            value = {"auth": auth, "query": query, "pct": unquote(query), "plus": unquote_plus(query)}[what]
        return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32001, "message": "." * int(pad) + value}}

    def _status_reply(self, rid, text):
        code, body = text.split(":")[1:]
        if body == "json":
            self._send(int(code), {"error": {"code": int(code), "message": "token refused"}})
        elif body == "rpc":
            self._send(int(code), {"jsonrpc": "2.0", "id": rid, "error": {"code": -32001, "message": "token refused"}})
        else:
            self._send(int(code), b"token refused" if body == "text" else b"", "text/plain")

    def _result(self, rid, result):
        self._send(200, {"jsonrpc": "2.0", "id": rid, "result": result_v10(result) if self.v10 else result})

    def _task_call(self, rid, method, params):
        task_id = params.get("id", "")
        if task_id == "echo-auth":
            text = "refused %s for %s" % (self.headers.get("Authorization"), self.path.partition("?")[2])
            self._send(200, {"jsonrpc": "2.0", "id": rid, "error": {"code": -32001, "message": text}})
            return
        reply = {"jsonrpc": "2.0", "id": rid, "result": result_v10(task(task_id, "working")) if self.v10
                 else task(task_id, "working")}
        if task_id == "wrong-id":
            reply["id"] = rid + 1000
        if task_id == "no-jsonrpc":
            del reply["jsonrpc"]
        if task_id in ("wrong-id", "no-jsonrpc"):
            self._send(200, reply)
            return
        if task_id == "nul":
            self._send(200, json.dumps(reply).encode() + b"\x00garbage")
            return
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
        elif text.startswith("status:"):
            self._status_reply(rid, text)
        elif text == "drop":
            self.close_connection = True
        elif text.startswith("echo:"):
            self._send(200, self._echo_error(rid, text))
        else:
            self._result(rid, task("t-plain", "completed"))

    def _stream_call(self, rid, params):
        message = params.get("message", {})
        text = "".join(p.get("text", "") for p in message.get("parts", []))
        if text.startswith("status:"):
            self._status_reply(rid, text)
            return
        self._start_event_stream()

        def event(result):
            if self.v10:
                result = result_v10(result)
            self.wfile.write(b"data: " + json.dumps({"jsonrpc": "2.0", "id": rid, "result": result}).encode()
                             + b"\n\n")
            self.wfile.flush()

        if text == "garbage":
            self.wfile.write(b"data: {this is not json\n\n")
        elif text.startswith("echo:"):
            self.wfile.write(b"data: " + json.dumps(self._echo_error(rid, text)).encode() + b"\n\n")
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
            if text == "crosstalk":
                event({"kind": "artifact-update", "taskId": "t-other", "contextId": "c1",
                       "artifact": {"artifactId": "a9", "parts": [{"kind": "text", "text": "theirs"}]}})
                event({"kind": "status-update", "taskId": "t-other", "contextId": "c1", "final": True,
                       "status": status("failed", "broke", "t-other")})
            event({"kind": "artifact-update", "taskId": "t-stream", "contextId": "c1", "lastChunk": True,
                   "artifact": {"artifactId": "a1", "name": "answer",
                                "parts": [{"kind": "text", "text": "part one"}]}})
            event({"kind": "status-update", "taskId": "t-stream", "contextId": "c1", "final": True,
                   "status": status("completed", "done", "t-stream")})


class FaultAgent(ServerThread):
    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(_Server((host, port)))


class FaultAgentProcess(PeerProcess):
    """The agent in a child process, so it answers while the test's
    interpreter waits inside a call."""

    peer_script = os.path.abspath(__file__)
    port_marker = "A2A_FAULT_AGENT_PORT"

    def requests(self):
        return self.get_json("/_requests")


def main(argv=None):
    return serve_until_told(lambda port: FaultAgent(port=port), "A2A_FAULT_AGENT_PORT",
                            "Loopback A2A agent for fault cases.", argv)


if __name__ == "__main__":
    sys.exit(main())
