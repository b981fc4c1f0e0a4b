"""sse: a provider reading stream events from the loopback fake vendor.

Rows: 50,000 chat stream events, read by the schema provider (collected into a
completion, no observer) against a pure-Python reader of the same stream
(http.client, 1 KiB reads, a line splitter and json.loads per event); then one
8 MiB event, which the Python reader takes in 1 KiB pieces and ours in the
pieces libcurl hands over (the decoder's cost for 1 KiB pieces is linear too:
tests/cpp/ovra_transport checks an 8 MiB event fed in 1 KiB reads), and the 1 MiB
event for the linearity check. The vendors' official clients need a newer Python and run
in the peers environment, so they are not a baseline here. Target: ours at
least 5x faster (ratio <= 0.2), linear in event size.

Last, long answers: 80,000 text deltas of anthropic.messages and openai.chat,
each against the same family's 10,000 (ns per delta; 1.0 is linear, target <= 1.5)."""
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "peers"))
sys.path.insert(0, os.path.dirname(__file__))

from fake_vendor import FakeVendorProcess  # noqa: E402
from tarvello_engine import _tarvello as t  # noqa: E402

from _harness import compare, row  # noqa: E402

EVENTS = 50_000
REPEATS = 9
LONG = (10_000, 80_000)


REPLAY = r"""
import os, socket, sys, threading
payload = open(sys.argv[1], "rb").read()
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0)); srv.listen(16)
print(srv.getsockname()[1], flush=True)
def serve(c):
    with c:
        f = c.makefile("rb")
        length = 0
        while True:
            line = f.readline()
            if not line or line in (b"\r\n", b"\n"):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        f.read(length)
        c.sendall(payload)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
while True:
    try:
        c, _ = srv.accept()
    except OSError:
        break
    serve(c)
"""


class Replay:
    """Answers every request with one recorded HTTP response, as fast as the
    socket takes it, so the reader and not the fake's rendering is measured.
    Connections are served one at a time, as the readers make them: a thread
    started per connection held back the first byte by about 3 ms here, a
    delay in neither reader that both paid."""

    def __init__(self, raw, path):
        with open(path, "wb") as f:
            f.write(raw)
        self.proc = subprocess.Popen([sys.executable, "-c", REPLAY, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


def record(port, body, path="/v1/chat/completions"):
    """The fake vendor's whole HTTP response to one request, bytes as sent."""
    s = socket.create_connection(("127.0.0.1", port))
    data = json.dumps(body).encode()
    s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (path.encode(), len(data), data))
    chunks = []
    while True:
        c = s.recv(1 << 20)
        if not c:
            break
        chunks.append(c)
    s.close()
    raw = b"".join(chunks)
    head, _, rest = raw.partition(b"\r\n\r\n")
    head = head.replace(b"Connection: close\r\n", b"")
    return head + b"\r\nConnection: close\r\n\r\n" + rest


def python_reader(port, body, read_size=1024):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("POST", "/v1/chat/completions", body=json.dumps(body), headers={"content-type": "application/json"})
    resp = conn.getresponse()
    pending = []  # pieces of a line not yet ended
    data = []
    count = 0
    text = []
    while True:
        chunk = resp.read1(read_size) if hasattr(resp, "read1") else resp.read(read_size)
        if not chunk:
            break
        start = 0
        while True:
            i = chunk.find(b"\n", start)
            if i < 0:
                pending.append(chunk[start:])
                break
            pending.append(chunk[start:i])
            start = i + 1
            line = b"".join(pending).rstrip(b"\r")
            pending = []
            if not line:
                if data:
                    payload = b"\n".join(data)
                    data = []
                    if payload != b"[DONE]":
                        event = json.loads(payload)
                        for choice in event.get("choices", ()):
                            piece = choice.get("delta", {}).get("content")
                            if piece:
                                text.append(piece)
                    count += 1
            elif line.startswith(b"data:"):
                data.append(line[5:].lstrip(b" "))
    conn.close()
    return count, "".join(text)


def main():
    with FakeVendorProcess() as vendor, tempfile.TemporaryDirectory() as tmp:
        body = {"model": "m", "messages": [{"role": "user", "content": "go"}], "stream": True}
        replies = {"many": {"text": "", "chunks": ["tok "], "repeat": EVENTS},
                   1: {"text": "", "chunks": [""], "oversized": 1 << 20},
                   8: {"text": "", "chunks": [""], "oversized": 8 << 20}}
        replays = {}
        for key, reply in replies.items():
            vendor.script(reply)
            replays[key] = Replay(record(vendor.port, body), os.path.join(tmp, "r%s" % key))
        long_replays = {}
        for family, path in (("anthropic.messages", "/v1/messages"), ("openai.chat", "/v1/chat/completions")):
            for deltas in LONG:
                vendor.script({"text": "", "chunks": ["tok "], "repeat": deltas})
                replays[(family, deltas)] = long_replays[(family, deltas)] = Replay(
                    record(vendor.port, dict(body, max_tokens=16), path), os.path.join(tmp, "l%d%s" % (deltas, family)))
        try:
            run_rows(replays, body)
            long_rows(long_replays)
        finally:
            for r in replays.values():
                r.close()


def run_rows(replays, body):
    if True:
        options = t.ProviderRuntimeOptions("bench-key", 120000)
        options.limits.sse.max_event_bytes = 32 << 20
        options.limits.sse.max_line_bytes = 32 << 20
        options.limits.sse.max_total_bytes = 64 << 20
        options.limits.max_response_bytes = 64 << 20
        options.limits.semantic.max_content_bytes = 64 << 20
        def provider_for(replay):
            source = {"id": "bench", "family": "openai.chat", "revision": 1,
                      "base_url": "http://127.0.0.1:%d/v1" % replay.port}
            return t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), options)

        cm = t.ChatMessage()
        cm.role, cm.content = "user", "go"
        message = t.portable_message(cm)

        def ours(replay, expect_len):
            provider = provider_for(replay)

            def run():
                req = t.make_provider_request(provider, "m", [message], mode=t.ProviderMode.Stream)
                out = provider.invoke(req)
                assert out.failure is None and len(out.text) == expect_len, out.failure and out.failure.error.safe_message
            return run

        def base(replay, expect_len):
            def run():
                _, text = python_reader(replay.port, body)
                assert len(text) == expect_len
            return run

        # Each row times its two sides in pairs (compare): a busy moment of a
        # shared machine then falls on a pair, not on one side.
        o, b, r = compare(ours(replays["many"], 4 * EVENTS), base(replays["many"], 4 * EVENTS), repeats=REPEATS)
        row("sse 50k events (ns/event)", o / EVENTS, b / EVENTS, target=0.2, ratio=r)

        sizes = {}
        for mib in (1, 8):
            o, b, r = compare(ours(replays[mib], mib << 20), base(replays[mib], mib << 20), repeats=REPEATS)
            sizes[mib] = o
            row(f"sse one {mib} MiB event (ns/event)", o, b, target=0.2, ratio=r)
        print(f"linearity: 8 MiB / 1 MiB time = {sizes[8] / sizes[1]:.2f} (8.0 is linear)")


def long_rows(replays):
    cm = t.ChatMessage()
    cm.role, cm.content = "user", "go"
    message = t.portable_message(cm)
    def run_of(family, deltas):
        source = {"id": "bench", "family": family, "revision": 1,
                  "base_url": "http://127.0.0.1:%d/v1" % replays[(family, deltas)].port}
        options = t.ProviderRuntimeOptions("bench-key", 120000)
        options.limits.sse.max_total_bytes = 64 << 20  # 80k chat chunks are about 18 MiB
        options.limits.max_response_bytes = 64 << 20
        provider = t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), options)

        def run():
            req = t.make_provider_request(provider, "m", [message], mode=t.ProviderMode.Stream)
            out = provider.invoke(req)
            assert out.failure is None and len(out.text) == 4 * deltas, out.failure.error.safe_message
        return run

    short, long = LONG
    for family in ("anthropic.messages", "openai.chat"):
        # The long and the short stream timed in pairs, as compare does for ours and base.
        o, b, r = compare(run_of(family, long), run_of(family, short), repeats=REPEATS)
        row(f"sse {family} 80k deltas vs 10k (ns/delta)", o / long, b / short, target=1.5, ratio=r * short / long)


if __name__ == "__main__":
    main()
