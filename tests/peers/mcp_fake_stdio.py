"""An MCP server over standard input and output that misbehaves on purpose.

  python mcp_fake_stdio.py MODE

It answers the handshake like a real server, then behaves by MODE:
  bad_json      answers tools/list with a line that is not JSON
  bad_utf8      answers with a JSON string holding an invalid UTF-8 byte
  too_deep      answers with a result nested 10,000 levels deep
  too_large     answers with a 17 MiB line
  die           exits without answering tools/list
  close_output  closes its standard output instead of answering tools/list and
                goes on running until SIGTERM
  ping_first    before answering tools/list, pings the client and asks it an
                unknown method; the page names the answers it got
  repeat_cursor every tools/list page has the cursor "again"
  endless       every page has a new cursor, forever
  silent        never answers tools/list nor tools/call, and stops reading (so
                it takes no notice of its input closing) until SIGTERM
  silent_after_list  answers tools/list with one tool, then stops reading
                (it takes no notice of its input closing) until SIGTERM
  deaf_pinger   on tools/list stops reading its input and sends 5,000 pings,
                more than the pipe back holds answers to; never answers
  nul           answers tools/list with a valid message, a NUL and garbage
  burst         sends COUNT (argument 2) notifications, then the page
  fds           answers tools/list with one tool per file descriptor it has
                open, named by its number
Standard library only.
"""

import json
import os
import sys
import time

MODE = sys.argv[1]
out = sys.stdout.buffer


def send(obj):
    out.write(json.dumps(obj).encode() + b"\n")
    out.flush()


def read():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    return json.loads(line)


def tool(name):
    return {"name": name, "inputSchema": {"type": "object"}}


def main():
    while True:
        msg = read()
        method = msg.get("method")
        if "id" not in msg or method is None:
            continue  # notifications, and answers read where they are awaited
        rid = msg["id"]
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": rid, "result": {
                "protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                "serverInfo": {"name": "fake", "version": "0"}}})
            continue
        if MODE == "bad_json":
            out.write(b'{"jsonrpc": "2.0", "id": %d, "result": {nope\n' % rid)
            out.flush()
        elif MODE == "bad_utf8":
            out.write(b'{"jsonrpc": "2.0", "id": %d, "result": {"tools": [{"name": "\xff"}]}}\n' % rid)
            out.flush()
        elif MODE == "too_deep":
            out.write(b'{"jsonrpc": "2.0", "id": %d, "result": ' % rid + b"[" * 10000 + b"]" * 10000 + b"}\n")
            out.flush()
        elif MODE == "too_large":
            out.write(b'{"jsonrpc": "2.0", "id": %d, "result": {"x": "' % rid + b"a" * (17 << 20) + b'"}}\n')
            out.flush()
        elif MODE == "die":
            sys.exit(3)
        elif MODE == "close_output":
            os.close(1)
            time.sleep(60)
        elif MODE == "ping_first":
            send({"jsonrpc": "2.0", "id": "p1", "method": "ping"})
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "x"}})
            send({"jsonrpc": "2.0", "id": "p2", "method": "sampling/createMessage", "params": {}})
            answers = [read(), read()]
            names = ["%s:%s" % (a.get("id"), "result" if "result" in a else a["error"]["code"]) for a in answers]
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [tool(n) for n in names]}})
        elif MODE == "repeat_cursor":
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [tool("t")], "nextCursor": "again"}})
        elif MODE == "silent":
            time.sleep(60)
        elif MODE == "silent_after_list":
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [tool("t")]}})
            time.sleep(60)
        elif MODE == "deaf_pinger":
            for n in range(5000):
                send({"jsonrpc": "2.0", "id": "p%d" % n, "method": "ping"})
            time.sleep(60)
        elif MODE == "nul":
            out.write(json.dumps({"jsonrpc": "2.0", "id": rid, "result": {"tools": []}}).encode()
                      + b"\x00garbage\n")
            out.flush()
        elif MODE == "burst":
            note = json.dumps({"jsonrpc": "2.0", "method": "notifications/progress",
                               "params": {"progressToken": 1, "progress": 0}}).encode() + b"\n"
            out.write(note * int(sys.argv[2]))
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [tool("after_burst")]}})
        elif MODE == "fds":
            listed = os.listdir("/proc/self/fd")  # the listing's own descriptor is closed again by now
            names = [fd for fd in listed if os.path.exists("/proc/self/fd/" + fd)]
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [tool(n) for n in sorted(names, key=int)]}})
        elif MODE == "endless":
            n = int((msg.get("params") or {}).get("cursor") or 0)
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [], "nextCursor": str(n + 1)}})


if __name__ == "__main__":
    main()
