"""A loopback fake of five LLM vendor APIs, for tests.

Speaks the published wire formats, collect (JSON) and stream (server-sent
events), of:

    openai.chat          POST .../chat/completions              (Chat Completions)
    anthropic.messages   POST .../messages                      (Messages)
    openai.responses     POST .../responses                     (Responses)
    google.generate      POST .../models/M:generateContent      (Gemini generateContent)
                         POST .../models/M:streamGenerateContent?alt=sse
    google.interactions  POST .../interactions                  (Gemini Interactions)

A request streams when its JSON body has "stream": true (google.generate: when
it calls streamGenerateContent). Replies are scripted per test and used in
order; with none scripted the fake answers with a short text. A reply is a
dict, every key optional:

    kind           "text" (default), "tool_call", "refusal" or "error"
    text           the answer text (refusal: the refusal text)
    chunks         the text's stream deltas (default: the text cut in pieces)
    repeat         send the chunks this many times over (long streams)
    tool           {"name", "id", "arguments": {...}} for "tool_call"
    usage          {"input": N, "output": N}
    stop           the family's wire stop value, overriding the default
    status         HTTP status of an "error" reply (default 400; 429 and 5xx too)
    retry_after    Retry-After header value sent with the reply
    message        error message; error_type: the vendor's error type or code
    in_stream      "error" sent as an error event inside a 200 stream
    malformed      the body (or, streaming, one event's data) is broken JSON
    raw_b64        with malformed: these bytes (Base64) are the broken body or
                   event data instead, e.g. invalid UTF-8 or an echoed secret
    stall_ms       sleep this long before the head (or, with stall_at=N,
                   after N stream events) - a stalled server
    oversized      pad the answer with this many extra bytes
    truncate_after stream: stop cleanly after N events, without the family's
                   closing events; collect: send half the body and close
    abort_after    stream: cut the connection inside the chunk framing after N events
    event_delay_ms sleep between stream events
    hold_open_ms   stream: after the last event, keep the body open this long
                   before ending it - a server or proxy that holds the
                   connection
    encoding       "gzip" or "deflate": the body (collect) or the whole event
                   stream, flushed as it goes, is compressed so, with its
                   Content-Encoding header, whether or not the client asked
    endless        an "error" reply's body never ends: after the error object,
                   spaces follow in chunks until the client hangs up (at
                   most a minute) - compressed too with "encoding"
    drip_ms        with endless: one space every drip_ms instead, a body
                   that trickles
    headers        {name: value} extra headers sent with the reply
    body           collect: this JSON value is the whole 200 body, as given
                   (with "kind": "error", the whole error body)
    body_text      collect: this text is the whole 200 body, byte for byte
                   (JSON Python cannot write, such as 1e309)
    events         stream: these [event name or null, data] pairs are the
                   whole 200 stream (data: a JSON value, or a string sent
                   as it is)
    reasoning      {"summary", "encrypted", "signature"}: what a reasoning model sends
                   before its answer and needs back verbatim on the next turn -
                   openai.responses: a reasoning item with encrypted content;
                   anthropic.messages: a thinking block with its signature;
                   google.generate: a thought part with its thoughtSignature (also
                   on a function call part)

Control endpoints, used by the test side (FakeVendor below):

    POST /_fake/script    {"replies": [...]}   append replies
    POST /_fake/reset                          drop replies and recorded requests
    GET  /_fake/requests                       the requests received, in order

Run as a program, it binds 127.0.0.1 on an ephemeral port (or --port), prints
"FAKE_VENDOR_PORT=<port>" and serves until SIGTERM, SIGINT or stdin closes
(with --stdin-watch). Standard library only; CPython 3.9 and newer.
"""

import base64
import json
import os
import sys
import time
import urllib.request
import zlib
from collections import deque
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from fake_vendor_wire import RENDER, text_pieces, error_body, in_stream_error
from peer_process import PeerHTTPServer, PeerProcess, ServerThread, serve_until_told

FAMILIES = ("openai.chat", "anthropic.messages", "openai.responses", "google.generate", "google.interactions")

DEFAULT_TEXT = "Hello from the fake vendor."

def family_of(path):
    p = urlsplit(path).path
    if p.endswith("/chat/completions"):
        return "openai.chat"
    if p.endswith("/messages"):
        return "anthropic.messages"
    if p.endswith("/responses"):
        return "openai.responses"
    if p.endswith(":generateContent") or p.endswith(":streamGenerateContent"):
        return "google.generate"
    if p.endswith("/interactions"):
        return "google.interactions"
    return None


class Reply:
    """One scripted reply with its defaults filled in."""

    def __init__(self, spec, number):
        spec = dict(spec or {})
        self.spec = spec
        self.number = number
        self.kind = spec.get("kind", "text")
        if self.kind not in ("text", "tool_call", "refusal", "error"):
            raise ValueError("unknown reply kind %r" % (self.kind,))
        default_text = "I can't help with that." if self.kind == "refusal" else DEFAULT_TEXT
        self.text = spec.get("text", default_text if self.kind != "tool_call" else "")
        chunks = spec.get("chunks")
        self.chunks = list(chunks) if chunks is not None else text_pieces(self.text)
        self.repeat = int(spec.get("repeat", 1))
        if self.repeat > 1:
            self.text = "".join(self.chunks) * self.repeat
        tool = spec.get("tool") or {}
        self.tool_name = tool.get("name", "get_weather")
        self.tool_id = tool.get("id", "call_fake_%d" % number)
        self.tool_args = tool.get("arguments", {"city": "Paris"})
        usage = spec.get("usage") or {}
        self.input_tokens = int(usage.get("input", 12))
        self.output_tokens = int(usage.get("output", 7))
        self.stop = spec.get("stop")
        self.status = int(spec.get("status", 400 if self.kind == "error" else 200))
        self.retry_after = spec.get("retry_after")
        self.message = spec.get("message", "fake vendor error")
        self.error_type = spec.get("error_type")
        self.in_stream = bool(spec.get("in_stream", False))
        self.malformed = bool(spec.get("malformed", False))
        self.raw = base64.b64decode(spec["raw_b64"]) if "raw_b64" in spec else None
        self.stall_ms = int(spec.get("stall_ms", 0))
        self.stall_at = spec.get("stall_at", "head")
        self.oversized = int(spec.get("oversized", 0))
        self.truncate_after = spec.get("truncate_after")
        self.abort_after = spec.get("abort_after")
        self.event_delay_ms = int(spec.get("event_delay_ms", 0))
        self.hold_open_ms = int(spec.get("hold_open_ms", 0))
        self.encoding = spec.get("encoding")
        if self.encoding not in (None, "gzip", "deflate"):
            raise ValueError("unknown encoding %r" % (self.encoding,))
        self.endless = bool(spec.get("endless", False))
        self.drip_ms = int(spec.get("drip_ms", 0))
        self.headers = dict(spec.get("headers") or {})
        self.body = spec.get("body")
        self.body_text = spec.get("body_text")
        self.has_body = "body" in spec
        self.events = [tuple(e) for e in spec["events"]] if "events" in spec else None
        reasoning = spec.get("reasoning")
        self.reasoning = None if reasoning is None else {
            "summary": reasoning.get("summary", "Thinking it over."),
            "encrypted": reasoning.get("encrypted", "enc_fake_%d" % number),
            "signature": reasoning.get("signature", "sig_fake_%d" % number)}

    @property
    def http_error(self):
        return self.kind == "error" and not self.in_stream

    def text_chunks(self):
        for _ in range(self.repeat):
            for c in self.chunks:
                yield c

    def padded_text(self):
        return self.text + ("x" * self.oversized if self.oversized else "")

    def arg_text(self):
        return json.dumps(self.tool_args, separators=(",", ":"))


def _compressor(encoding):
    # HTTP's "deflate" is the zlib format; "gzip" its own.
    return zlib.compressobj(wbits=31 if encoding == "gzip" else 15)


# --- the server ------------------------------------------------------------------

class _Server(PeerHTTPServer):
    def __init__(self, address):
        super().__init__(address, _Handler)
        self.replies = deque()
        self.records = []
        self.counter = 0

    def handle_error(self, request, client_address):
        # A client that hung up on a stalled or cut reply is part of the test.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)

    def next_reply(self):
        with self.lock:
            self.counter += 1
            spec = self.replies.popleft() if self.replies else {}
            return Reply(spec, self.counter)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeVendor/1"

    def log_message(self, format, *args):  # quiet: tests read the records instead
        pass

    # -- plumbing
    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send_json(self, status, obj, extra=None, raw=None, encoding=None):
        data = raw if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if encoding:
            compressor = _compressor(encoding)
            data = compressor.compress(data) + compressor.flush()
            self.send_header("Content-Encoding", encoding)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def _sleep(self, ms):
        self.server.stopping.wait(ms / 1000.0)

    def do_GET(self):
        if self.path == "/_fake/requests":
            with self.server.lock:
                records = list(self.server.records)
            self._send_json(200, records)
        else:
            self._send_json(404, {"error": {"message": "not found"}})

    def do_POST(self):
        raw = self._body()
        path = self.path
        if path == "/_fake/script":
            replies = json.loads(raw or b"{}").get("replies", [])
            for spec in replies:
                Reply(spec, 0)  # refuse a bad script at once, not at use
            with self.server.lock:
                self.server.replies.extend(replies)
            self._send_json(200, {"queued": len(self.server.replies)})
            return
        if path == "/_fake/reset":
            with self.server.lock:
                self.server.replies.clear()
                self.server.records.clear()
            self._send_json(200, {})
            return
        family = family_of(path)
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = None
        split = urlsplit(path)
        stream = family == "google.generate" and split.path.endswith(":streamGenerateContent") or \
            (family not in (None, "google.generate") and isinstance(body, dict) and body.get("stream") is True)
        record = {"method": "POST", "path": split.path, "query": {k: v[-1] for k, v in parse_qs(split.query).items()},
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": raw.decode("utf-8", "replace"),
                  "json": body, "family": family, "stream": stream}
        with self.server.lock:
            self.server.records.append(record)
        if family is None:
            self._send_json(404, {"error": {"message": "no such endpoint", "type": "invalid_request_error"}})
            return
        if not isinstance(body, dict):
            self._send_json(400, {"error": {"code": 400, "message": "request body is not a JSON object",
                                            "status": "INVALID_ARGUMENT", "type": "invalid_request_error"}})
            return
        reply = self.server.next_reply()
        model = body.get("model") or split.path.rsplit("/", 1)[-1].split(":")[0]
        if reply.stall_ms and reply.stall_at == "head":
            self._sleep(reply.stall_ms)
        extra = {"Retry-After": str(reply.retry_after)} if reply.retry_after is not None else {}
        extra["x-request-id"] = "req_fake_%d" % reply.number
        extra.update(reply.headers)
        if reply.http_error:
            obj = reply.body if reply.has_body else error_body(family, reply)
            if reply.endless:
                self._send_endless(reply, obj, extra)
            else:
                self._send_json(reply.status, obj, extra, encoding=reply.encoding)
            return
        now = int(time.time())
        collect, events = RENDER[family]
        if stream:
            scripted = reply.events is not None
            self._stream(family, reply, reply.events if scripted else events(reply, model, now, body), extra)
        else:
            self._collect(reply, reply.body if reply.has_body else collect(reply, model, now), extra)

    def _send_endless(self, reply, obj, extra):
        self.send_response(reply.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        compressor = _compressor(reply.encoding) if reply.encoding else None
        if compressor:
            self.send_header("Content-Encoding", reply.encoding)
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()
        self.close_connection = True
        piece = b" " if reply.drip_ms else b" " * 65536
        data = json.dumps(obj).encode()
        until = time.monotonic() + 60
        try:
            while time.monotonic() < until and not self.server.stopping.is_set():
                if compressor:
                    data = compressor.compress(data) + compressor.flush(zlib.Z_SYNC_FLUSH)
                if data:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()
                if reply.drip_ms:
                    self._sleep(reply.drip_ms)
                data = piece if not compressor else piece * 16
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _collect(self, reply, obj, extra):
        data = json.dumps(obj).encode() if reply.body_text is None else reply.body_text.encode()
        if reply.malformed:
            data = reply.raw if reply.raw is not None else data[: max(1, len(data) // 2)]
        if reply.truncate_after is not None:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self._send_json(200, None, extra, raw=data, encoding=reply.encoding)

    def _stream(self, family, reply, events, extra):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        compressor = _compressor(reply.encoding) if reply.encoding else None
        if compressor:
            self.send_header("Content-Encoding", reply.encoding)
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()

        def write_chunk(data, last=False):
            if compressor:
                data = compressor.compress(data) + compressor.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH)
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        eol = "\r\n" if family == "google.generate" else "\n"
        pending = []
        pending_size = [0]

        def flush():
            if pending:
                write_chunk("".join(pending).encode("utf-8", "surrogateescape"))  # raw bytes pass as they are
                del pending[:]
                pending_size[0] = 0

        def frame(name, obj):
            data = obj if isinstance(obj, str) else json.dumps(obj)
            return ("event: %s%s" % (name, eol) if name else "") + "data: " + data + eol + eol

        sent = 0
        try:
            if family == "anthropic.messages" or family == "openai.responses":
                pending.append(": fake vendor stream" + eol)  # a comment line, as proxies and vendors send
            for name, obj in events:
                if reply.abort_after is not None and sent >= int(reply.abort_after):
                    flush()
                    self.wfile.write(b"40\r\ndata: {\"cut")  # a chunk that never ends
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if reply.truncate_after is not None and sent >= int(reply.truncate_after):
                    break
                if reply.kind == "error" and sent == 1:
                    name, obj = in_stream_error(family, reply)
                    pending.append(frame(name, obj))
                    break
                if reply.malformed and sent == 1:
                    obj = reply.raw.decode("utf-8", "surrogateescape") if reply.raw is not None else '{"broken": '
                text = frame(name, obj)
                pending.append(text)
                pending_size[0] += len(text)
                sent += 1
                if reply.stall_ms and reply.stall_at != "head" and sent == int(reply.stall_at):
                    flush()
                    self._sleep(reply.stall_ms)
                if reply.event_delay_ms:
                    flush()
                    self._sleep(reply.event_delay_ms)
                elif pending_size[0] >= 16384:
                    flush()
            flush()
            if reply.hold_open_ms:
                self._sleep(reply.hold_open_ms)
            if compressor:
                write_chunk(b"", last=True)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class FakeVendor(ServerThread):
    """The server in this process, on a thread: `with FakeVendor() as fv:`."""

    poll_interval = 0.05
    thread_name = "fake-vendor"

    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(_Server((host, port)))
        self.host = host

    @property
    def base_url(self):
        return "http://%s:%d" % (self.host, self.port)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def script(self, *replies):
        with self._server.lock:
            for spec in replies:
                Reply(spec, 0)
                self._server.replies.append(spec)

    def reset(self):
        with self._server.lock:
            self._server.replies.clear()
            self._server.records.clear()

    def requests(self):
        with self._server.lock:
            return json.loads(json.dumps(self._server.records))


class FakeVendorProcess(PeerProcess):
    """The server in a child process, driven over its control endpoints.

    A separate process keeps the fake answering even while the test's own
    interpreter is blocked (for instance inside a call that holds the GIL)."""

    peer_script = os.path.abspath(__file__)
    port_marker = "FAKE_VENDOR_PORT"

    def _call(self, method, path, payload=None):
        data = json.dumps(payload).encode() if payload is not None else (b"{}" if method == "POST" else None)
        req = urllib.request.Request(self.base_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def script(self, *replies):
        self._call("POST", "/_fake/script", {"replies": list(replies)})

    def reset(self):
        self._call("POST", "/_fake/reset")

    def requests(self):
        return self._call("GET", "/_fake/requests")


def main(argv=None):
    return serve_until_told(lambda port: FakeVendor(port=port), "FAKE_VENDOR_PORT", "Loopback fake of five LLM vendor APIs.", argv)


if __name__ == "__main__":
    sys.exit(main())
