"""An MCP server over streamable HTTP that misbehaves on purpose, for the
client's bounds. Standard library only.

It answers the handshake like a real server (with a session id) and
notifications with 202; the first path segment picks what it does then:
  /slowpings/   answers tools/list with an event stream of 20 pings, then the
                page; the client's answers to the pings are held 10 s
  /silent/      never answers tools/list (holds the request up to 30 s)
  /echo/        answers every other request with a JSON-RPC error that quotes
                the Authorization header and the URL's query back (with HTTP
                401 for tools/list, 200 otherwise)
  /nul/         answers tools/list with a valid message, a NUL and garbage
  /slowdelete/  holds the closing DELETE 3 s before it answers
Run as a program it prints "MCP_HOSTILE_PORT=<port>" and serves until told to
stop (peer_process).
"""

import json
import os
import sys
import time
from urllib.parse import urlsplit

from peer_process import JsonHandler, PeerHTTPServer, PeerProcess, ServerThread, serve_until_told


class _Server(PeerHTTPServer):
    def __init__(self, address):
        super().__init__(address, _Handler)


class _Handler(JsonHandler):
    def _mode(self):
        return self.path.strip("/").split("/")[0]

    def _hold(self, seconds):
        self.server.stopping.wait(seconds)

    def do_DELETE(self):
        if self._mode() == "slowdelete":
            self._hold(3)
        self._send(200, b"", "text/plain")

    def do_GET(self):
        self._send(405, b"", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        message = json.loads(self.rfile.read(length))
        mode = self._mode()
        method, rid = message.get("method"), message.get("id")
        try:
            if method is None:  # the client's answer to one of our requests
                if mode == "slowpings":
                    self._hold(10)
                self._send(202, b"", "text/plain")
            elif rid is None:
                self._send(202, b"", "text/plain")
            elif method == "initialize":
                self._initialize(rid, message)
            elif mode == "echo":
                query = urlsplit(self.path).query
                text = "refused %s for %s" % (self.headers.get("Authorization"), query)
                status = 401 if method == "tools/list" else 200
                self._send(status, {"jsonrpc": "2.0", "id": rid, "error": {"code": -32001, "message": text}})
            elif mode == "slowpings":
                self._slow_pings(rid)
            elif mode == "silent":
                self._hold(30)
            elif mode == "nul":
                body = json.dumps({"jsonrpc": "2.0", "id": rid, "result": {"tools": []}}).encode()
                self._send(200, body + b"\x00garbage")
            else:
                self._send(200, {"jsonrpc": "2.0", "id": rid, "result": {"tools": []}})
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _initialize(self, rid, message):
        body = json.dumps({"jsonrpc": "2.0", "id": rid, "result": {
            "protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
            "serverInfo": {"name": "hostile", "version": "0"}}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Mcp-Session-Id", "hostile-session")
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
