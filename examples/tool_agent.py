"""A tool-using agent: llm_call -> tool_dispatch -> llm_call -> END.

The model is the loopback fake vendor of the tests (tests/peers/fake_vendor.py),
which this example starts on 127.0.0.1 and scripts: first it asks for the tool
`get_weather`, then it answers with the tool's result. A tool gate asks a human
once per tool batch (the calls of one assistant message), before any of them
runs: the run pauses with the gate's payload, and `engine.resume(thread_id,
answer)` hands the answer back to the gate for that batch only; a later batch
would be asked about again.

    .venv/bin/python examples/tool_agent.py

A copy run outside the source tree needs TARVELLO_PEERS_DIR=<checkout>/tests/peers.
"""
import json
import os
import sys
from pathlib import Path

# The loopback fake vendor lives with the tests' peers (standard library
# only); a copy of this example outside the source tree finds them through
# TARVELLO_PEERS_DIR.
PEERS = Path(os.environ.get("TARVELLO_PEERS_DIR") or Path(__file__).resolve().parent.parent / "tests" / "peers")
if not (PEERS / "fake_vendor.py").is_file():
    sys.exit(f"this example starts the loopback fake vendor, tests/peers/fake_vendor.py of the source tree, and "
             f"found none in {PEERS}: set TARVELLO_PEERS_DIR to the checkout's tests/peers folder")
sys.path.insert(0, str(PEERS))

import tarvello_engine as te  # noqa: E402
from fake_vendor import FakeVendorProcess  # noqa: E402


class Weather(te.Tool):
    def __init__(self):
        super().__init__("get_weather", "Current weather of a city.",
                         {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})

    def execute(self, args):
        return json.dumps({"city": args["city"], "sky": "sunny", "celsius": 21})


def approval_gate(call, gctx):
    """Asks once per tool batch; the human's answer comes back as gctx.resume_value
    while that batch is judged (a later batch sees None, and asks again)."""
    if gctx.resume_value is None:
        return te.ToolDecision.interrupt("approve tool call", {"tool": call.name, "arguments": json.loads(call.arguments)})
    if gctx.resume_value == "yes":
        return te.ToolDecision.allow()
    return te.ToolDecision.deny("the user declined the tool call")


GRAPH = {
    "name": "tool_agent",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {
        "model": {"type": "llm_call", "config": {"stream": True}},
        "tools": {"type": "tool_dispatch"},
    },
    "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "tools", "to": "model"}],
    "conditional_edges": [
        {"from": "model", "condition": "has_tool_calls", "routes": {"tools": "tools", "done": te.END_NODE}},
    ],
}


def main():
    with FakeVendorProcess() as vendor:
        vendor.script(
            {"kind": "tool_call", "tool": {"name": "get_weather", "arguments": {"city": "Lisbon"}}},
            {"text": "It is sunny in Lisbon, 21 degrees."},
        )
        descriptor = te.load_provider_descriptor(json.dumps(
            {"id": "fake-chat", "family": "openai.chat", "revision": 1, "base_url": vendor.base_url + "/v1"}))
        provider = te.SchemaProvider(descriptor, te.ProviderRuntimeOptions("sk-example", 20000))
        ctx = te.NodeContext(provider=provider, model="fake-model", instructions="Answer briefly.")
        ctx._pytools = [Weather()]
        engine = te.GraphEngine.compile(GRAPH, ctx, te.InMemoryCheckpointStore())
        engine.set_tool_gate(approval_gate)

        config = te.RunConfig("demo", input={"messages": [{"role": "user", "content": "Weather in Lisbon?"}]})
        paused = engine.run(config)
        print("paused:", paused.interrupted, "-", paused.interrupt_value["reason"], paused.interrupt_value["value"])

        done = engine.resume("demo", "yes")
        for message in done.output["channels"]["messages"]:
            text = message["content"] or ", ".join(c["name"] + c["arguments"] for c in message.get("tool_calls", []))
            print(f"{message['role']:>9}: {text}")
        usage = done.usage
        print("usage of the resumed run: input", usage.input_total.value, "output", usage.output_total.value)


if __name__ == "__main__":
    main()
