"""A small agent on the official A2A Python SDK, for the A2A client tests.

Runs with .venv-peers' interpreter: `python a2a_sdk_agent.py --dialect 1.0|0.3`.
The SDK answers both JSON-RPC dialects on one endpoint; the card it serves
offers only the chosen one, so a client that follows the card speaks it.

What the agent does depends on the message text:
- "direct ..."  answers with a single message instead of a task;
- "ask ..."     starts a task and asks for more input;
- "wait ..."    starts a task and keeps it working until it is cancelled;
- anything else starts a task, reports progress, adds an artifact echoing the
  text, and completes it.
The agent checks the Authorization header when --token is given."""

import argparse
import asyncio
import socket
import sys
import threading

import uvicorn
from starlette.applications import Starlette
from starlette.responses import JSONResponse

from a2a.helpers.proto_helpers import new_task_from_user_message, new_text_message, new_text_part
from a2a.server.agent_execution import AgentExecutor
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.routes import create_agent_card_routes, create_jsonrpc_routes
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types.a2a_pb2 import AgentCapabilities, AgentCard, AgentInterface, AgentSkill, Role, TaskState

from peer_process import serve_until_told

WAIT_LIMIT_S = 30  # a waiting task ends on its own after this long


def message_text(message):
    return "".join(part.text for part in message.parts if part.HasField("text"))


class EchoExecutor(AgentExecutor):
    async def execute(self, context, event_queue):
        text = message_text(context.message)
        if text.startswith("direct"):
            reply = new_text_message("direct reply: " + text, context_id=context.context_id, role=Role.ROLE_AGENT)
            await event_queue.enqueue_event(reply)
            return
        task = context.current_task or new_task_from_user_message(context.message)
        await event_queue.enqueue_event(task)
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        await updater.start_work(new_text_message("working on it", context_id=task.context_id,
                                                  task_id=task.id, role=Role.ROLE_AGENT))
        if text.startswith("ask"):
            await updater.requires_input(new_text_message("which one?", context_id=task.context_id,
                                                          task_id=task.id, role=Role.ROLE_AGENT))
            return
        if text.startswith("wait"):
            for _ in range(WAIT_LIMIT_S * 10):
                await asyncio.sleep(0.1)
            return
        await updater.add_artifact([new_text_part("echo: " + text)], artifact_id="echo", name="echo",
                                   last_chunk=True)
        await updater.complete(new_text_message("done", context_id=task.context_id, task_id=task.id,
                                                role=Role.ROLE_AGENT))

    async def cancel(self, context, event_queue):
        task = context.current_task
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        await updater.cancel()


def make_card(url, dialect):
    return AgentCard(
        name="echo agent",
        description="Echoes what it is told",
        version="1.2.3",
        supported_interfaces=[AgentInterface(url=url, protocol_binding="JSONRPC", protocol_version=dialect)],
        capabilities=AgentCapabilities(streaming=True, push_notifications=False),
        default_input_modes=["text/plain"],
        default_output_modes=["text/plain"],
        skills=[AgentSkill(id="echo", name="Echo", description="Echoes the text", tags=["echo"])],
    )


class Agent:
    def __init__(self, port, dialect, token):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", port))
        self.port = self._sock.getsockname()[1]
        url = "http://127.0.0.1:%d/" % self.port
        card = make_card(url, dialect)
        handler = DefaultRequestHandler(agent_executor=EchoExecutor(), task_store=InMemoryTaskStore(),
                                        agent_card=card)
        routes = create_agent_card_routes(card) + create_jsonrpc_routes(handler, "/", enable_v0_3_compat=True)
        app = Starlette(routes=routes)
        if token is not None:
            app.add_middleware(RequireToken, token=token)
        self._server = uvicorn.Server(uvicorn.Config(app, log_level="error", lifespan="off"))
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._server.run, kwargs={"sockets": [self._sock]}, daemon=True)
        self._thread.start()
        for _ in range(200):
            if self._server.started:
                break
            threading.Event().wait(0.05)
        return self

    def stop(self):
        self._server.should_exit = True
        self._thread.join(timeout=10)
        self._sock.close()


class RequireToken:
    """Plain ASGI middleware: refuses requests without the expected header."""

    def __init__(self, app, token):
        self.app = app
        self.expected = ("Bearer " + token).encode()

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and dict(scope["headers"]).get(b"authorization") != self.expected:
            await JSONResponse({"error": "unauthorized"}, status_code=401)(scope, receive, send)
            return
        await self.app(scope, receive, send)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--dialect", choices=["0.3", "1.0"], default="1.0")
    parser.add_argument("--token")
    args, rest = parser.parse_known_args(argv)
    return serve_until_told(lambda port: Agent(port, args.dialect, args.token), "A2A_SDK_AGENT_PORT",
                            "A2A agent on the official SDK", rest)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
