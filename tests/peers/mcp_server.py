"""A small MCP server on the official MCP Python SDK, for the client's tests.

Run with .venv-peers' interpreter:
  python mcp_server.py --stdio                  serve over standard input and output
  python mcp_server.py [--json-response]        serve streamable HTTP on 127.0.0.1
                       [--port N] [--stdin-watch]
                       [--event-store] [--idle-timeout SECONDS]
                       [--refuse-initialize N] [--ping-calls]

Over HTTP it prints "MCP_PORT=<port>" once listening, then serves until a
signal arrives or (with --stdin-watch) standard input closes; the endpoint is
/mcp. --json-response makes it answer with JSON bodies instead of event
streams. --event-store keeps every event in memory so that a client may
resume a stream (GET with Last-Event-ID); --idle-timeout ends a session that
has been idle that long (the SDK's default is 30 minutes); --refuse-initialize
answers the first N initialize requests with HTTP 503, as a server that is
still starting up. --ping-calls makes every tools/call first ping the client
in the call's own stream and wait (at most 5 s) for its answer.

Tools (listed three to a page, so the catalogue takes three pages):
  echo      returns its arguments as JSON text
  add       a + b, as text and as structured content
  fail      a tool-level failure: isError true, nothing raised
  rpc_error raises a JSON-RPC error (code -32001)
  slow      sleeps `seconds` (default 5), then answers "slow done"
  meet      waits until `count` meet calls are in progress at once (or
            `seconds` pass) and answers "met" or "alone"
  meet_too  the same, under another name
  whoami    over HTTP: the Authorization header it received ("" if none)
  resume    with --event-store: closes the request's event stream, then
            answers "resumed" after `seconds` (default 0.3); the client must
            resume the stream to read the answer
"""

import argparse
import asyncio
import json
import signal
import socket
import sys
import threading

import anyio
import mcp_types as types
from mcp.server import Server
from mcp.server.streamable_http import EventMessage, EventStore
from mcp.shared.exceptions import MCPError
from mcp.shared.message import ServerMessageMetadata

PAGE = 3

TOOLS = [
    types.Tool(name="echo", description="Echoes its arguments", input_schema={"type": "object"}),
    types.Tool(name="add", title="Adder", description="Adds two numbers",
               input_schema={"type": "object", "properties": {"a": {"type": "number"}, "b": {"type": "number"}},
                             "required": ["a", "b"]},
               output_schema={"type": "object", "properties": {"sum": {"type": "number"}}},
               annotations=types.ToolAnnotations(read_only_hint=True), _meta={"origin": "peer"}),
    types.Tool(name="fail", description="Always fails as a tool", input_schema={"type": "object"}),
    types.Tool(name="rpc_error", description="Always fails as a request", input_schema={"type": "object"}),
    types.Tool(name="slow", description="Sleeps, then answers", input_schema={"type": "object"}),
    types.Tool(name="meet", description="Waits for company", input_schema={"type": "object"}),
    types.Tool(name="meet_too", description="Waits for company too", input_schema={"type": "object"}),
    types.Tool(name="whoami", description="The Authorization header received", input_schema={"type": "object"}),
    types.Tool(name="resume", description="Answers on a resumed stream", input_schema={"type": "object"}),
]


class MemoryEventStore(EventStore):
    """Every event of every stream, in order, for replays after an event id."""

    def __init__(self):
        self.events = []  # (event id, stream id, message or None)

    async def store_event(self, stream_id, message):
        event_id = str(len(self.events) + 1)
        self.events.append((event_id, stream_id, message))
        return event_id

    async def replay_events_after(self, last_event_id, send_callback):
        ids = [e[0] for e in self.events]
        if last_event_id not in ids:
            return None
        at = ids.index(last_event_id)
        stream_id = self.events[at][1]
        for event_id, sid, message in self.events[at + 1:]:
            if sid == stream_id and message is not None:
                await send_callback(EventMessage(message, event_id))
        return stream_id


def text(value):
    return [types.TextContent(type="text", text=value)]


class Meeting:
    """Calls that wait for company: a call has met the others when, while it
    waited, `count` calls were in progress at once."""

    def __init__(self):
        self.in_flight = 0
        self.meetings = 0  # times `count` calls were in progress together
        self.changed = None

    async def meet(self, count, seconds):
        if self.changed is None:
            self.changed = anyio.Event()
        seen = self.meetings
        self.in_flight += 1
        if self.in_flight >= count:
            self.meetings += 1
        self.changed.set()
        self.changed = anyio.Event()
        try:
            with anyio.move_on_after(seconds):
                while self.meetings == seen:
                    await self.changed.wait()
            return "met" if self.meetings != seen else "alone"
        finally:
            self.in_flight -= 1


meeting = Meeting()


async def list_tools(ctx, params):
    cursor = params.cursor if params is not None else None
    start = int(cursor) if cursor else 0
    end = start + PAGE
    return types.ListToolsResult(tools=TOOLS[start:end], next_cursor=str(end) if end < len(TOOLS) else None)


PING_CALLS = False


async def call_tool(ctx, params):
    if PING_CALLS:
        await ctx.session.send_request(types.PingRequest(), types.EmptyResult, request_read_timeout_seconds=5,
                                       metadata=ServerMessageMetadata(related_request_id=ctx.request_id))
    args = params.arguments or {}
    name = params.name
    if name == "echo":
        return types.CallToolResult(content=text(json.dumps(args, sort_keys=True)))
    if name == "add":
        total = args["a"] + args["b"]
        return types.CallToolResult(content=text(str(total)), structured_content={"sum": total})
    if name == "fail":
        return types.CallToolResult(content=text("the tool failed"), is_error=True)
    if name == "rpc_error":
        raise MCPError(code=-32001, message="refused by the peer")
    if name == "slow":
        await anyio.sleep(float(args.get("seconds", 5)))
        return types.CallToolResult(content=text("slow done"))
    if name in ("meet", "meet_too"):
        result = await meeting.meet(int(args.get("count", 2)), float(args.get("seconds", 10)))
        return types.CallToolResult(content=text(result))
    if name == "whoami":
        request = getattr(ctx, "request", None)
        header = request.headers.get("authorization", "") if request is not None else ""
        return types.CallToolResult(content=text(header))
    if name == "resume":
        close = getattr(ctx, "close_sse_stream", None)
        if close is not None:
            await close()
        await anyio.sleep(float(args.get("seconds", 0.3)))
        return types.CallToolResult(content=text("resumed"))
    raise MCPError(code=-32602, message="unknown tool " + name)


def make_server():
    return Server("tarvello-test-peer", version="1.0", instructions="Test tools for the MCP client.",
                  on_list_tools=list_tools, on_call_tool=call_tool)


async def serve_stdio():
    from mcp.server.stdio import stdio_server
    server = make_server()
    async with stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


class RefuseInitialize:
    """ASGI middleware: the first `count` initialize requests get HTTP 503."""

    def __init__(self, app, count):
        self.app = app
        self.count = count

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or scope["method"] != "POST" or self.count <= 0:
            await self.app(scope, receive, send)
            return
        messages, body = [], b""
        while True:
            message = await receive()
            messages.append(message)
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        try:
            method = json.loads(body).get("method")
        except (ValueError, AttributeError):
            method = None
        if method == "initialize":
            self.count -= 1
            await send({"type": "http.response.start", "status": 503,
                        "headers": [(b"content-type", b"text/plain"), (b"content-length", b"8")]})
            await send({"type": "http.response.body", "body": b"starting"})
            return

        async def replay():
            return messages.pop(0) if messages else await receive()

        await self.app(scope, replay, send)


def serve_http(args):
    import uvicorn
    app = make_server().streamable_http_app(
        json_response=args.json_response, event_store=MemoryEventStore() if args.event_store else None,
        session_idle_timeout=args.idle_timeout)
    if args.refuse_initialize:
        app = RefuseInitialize(app, args.refuse_initialize)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", args.port))
    sock.listen(64)
    # Calls a test gave up on (a slow tool past its timeout) do not hold up the end.
    config = uvicorn.Config(app, log_level="warning", lifespan="on", timeout_graceful_shutdown=1)
    server = uvicorn.Server(config)
    server.install_signal_handlers = lambda: None

    def stop(*_):
        server.should_exit = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.stdin_watch:
        def watch():
            sys.stdin.read()
            stop()
        threading.Thread(target=watch, daemon=True).start()
    print("MCP_PORT=%d" % sock.getsockname()[1], flush=True)
    asyncio.run(server.serve(sockets=[sock]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stdio", action="store_true")
    parser.add_argument("--json-response", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stdin-watch", action="store_true")
    parser.add_argument("--event-store", action="store_true")
    parser.add_argument("--idle-timeout", type=float, default=30 * 60)
    parser.add_argument("--refuse-initialize", type=int, default=0)
    parser.add_argument("--ping-calls", action="store_true")
    args = parser.parse_args()
    global PING_CALLS
    PING_CALLS = args.ping_calls
    if args.stdio:
        anyio.run(serve_stdio)
    else:
        serve_http(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
