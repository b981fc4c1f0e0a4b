"""One governed run, built alike in the test's process and in a child process it kills: an llm_call under a
strict profile with durable stores, placed directly, in a subgraph node, or in tasks made by Send (of the llm_call
itself or of a subgraph node holding it), the Sends made in a given order.

Run as a program (`python journal_scene.py '<json>'`) it makes that run and waits in it: the test kills it while
its request is at the fake vendor."""
import json
import sys
import types

import tarvello_engine as te
from tarvello_engine import _tarvello as t

from runtime_scene import OWNER, Feed, provider, recording_hooks

MESSAGES = {"messages": {"reducer": "append", "default": []}}
THREAD, RUN_ID = "t-journal", "run-journal-1"
SENT = ["q1", "q2", "q3"]  # by the Sends, in their forward order
QUESTIONS = {"direct": ["q1"], "subgraph": ["q1"], "send_to_subgraph": SENT, "send_to_model": SENT}
FAST_RETRIES = {"max_retries": 2, "initial_delay_ms": 1}


class Fan(te.GraphNode):
    """Sends each question to config["target"], in the order config["order"] names."""

    def __init__(self, name, config):
        self.target = config["target"]
        self.questions = SENT[::-1] if config.get("order") == "reversed" else SENT

    def run(self, input):
        return [te.Send(self.target, {"messages": [{"role": "user", "content": q}]}) for q in self.questions]


te.NodeFactory.register_type("journal_scene_fan", lambda name, config, ctx: Fan(name, config))


def chain(nodes, first, last):
    return {"channels": MESSAGES, "nodes": nodes,
            "edges": [{"from": te.START_NODE, "to": first}, {"from": last, "to": te.END_NODE}]}


def definition(placement, retries, order):
    model = {"type": "llm_call", "config": {"stream": False}}
    if retries:
        model["retry_policy"] = FAST_RETRIES  # the inner graph's own retries, besides the engine's
    if placement == "direct":
        return chain({"model": model}, "model", "model")
    if placement == "send_to_model":
        fan = {"type": "journal_scene_fan", "config": {"target": "model", "order": order}}
        return chain({"fan": fan, "model": model}, "fan", "model")
    inner = {"type": "subgraph", "config": {"definition": chain({"model": model}, "model", "model")}}
    if placement == "subgraph":
        return chain({"inner": inner}, "inner", "inner")
    fan = {"type": "journal_scene_fan", "config": {"target": "inner", "order": order}}
    return chain({"fan": fan, "inner": inner}, "fan", "inner")


def governed_engine(base_url, placement, retries, directory, order="forward", workers=1):
    """The engine under a strict profile whose stores are files in directory; calls records the hooks' events.
    order: the order of the Sends ("forward" or "reversed"); workers: the engine's worker count."""
    vendor = types.SimpleNamespace(base_url=base_url)
    engine = te.GraphEngine.compile(definition(placement, retries, order), te.NodeContext(model="fake-model"))
    engine.set_worker_count(workers)
    if retries:
        policy = te.RetryPolicy()
        policy.max_retries, policy.initial_delay_ms = FAST_RETRIES["max_retries"], FAST_RETRIES["initial_delay_ms"]
        engine.set_retry_policy(policy)
    feed = Feed(f"{directory}/context.db")
    dispatch = t.SQLiteProviderDispatchReceiptStore(f"{directory}/dispatch.db")
    calls = []
    hooks = recording_hooks([t.HookPhase.BeforeProviderRequest], calls)
    profile = t.StrictRuntimeProfile(provider(vendor), feed.store, dispatch, hooks, "fake-chat@1", 0)
    profile.activate(OWNER, feed.epoch)
    profile.attach(engine)
    return engine, calls


def run(engine, placement):
    """The run, under the same thread and run id in every process: its calls get the same dispatch ids."""
    ask = {"messages": [{"role": "user", "content": QUESTIONS[placement][0]}]}
    return engine.run(te.RunConfig(THREAD, input=ask), te.RunMetadata(run_id=RUN_ID))


if __name__ == "__main__":
    args = json.loads(sys.argv[1])
    engine, _ = governed_engine(args["base_url"], args["placement"], args["retries"], args["directory"],
                                args.get("order", "forward"), args.get("workers", 1))
    run(engine, args["placement"])
