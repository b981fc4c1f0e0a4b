"""A run's model_token_budget is a ceiling held however many calls run at once: each call reserves what it may
spend before it is sent, so parallel calls (Sends, branches, Sends into subgraphs) never pass it together."""
import json
import threading
import time

import pytest

import tarvello_engine as te

from runtime_scene import provider

MESSAGES = {"messages": {"reducer": "append", "default": []}}
MODEL = {"type": "llm_call", "config": {"stream": False}}
FAN = 4


class Fan(te.GraphNode):
    def run(self, input):
        return [te.Send("model", {"messages": [{"role": "user", "content": f"q{i}"}]}) for i in range(FAN)]


te.NodeFactory.register_type("token_budget_fan", lambda name, config, ctx: Fan(name))


def chain(nodes, edges):
    return {"channels": MESSAGES, "nodes": nodes, "edges": edges}


def inside_subgraphs(node, depth):
    for _ in range(depth):
        node = {"type": "subgraph", "config": {"definition": chain(
            {"model": node}, [{"from": te.START_NODE, "to": "model"}, {"from": "model", "to": te.END_NODE}])}}
    return node


def sends(depth):
    return chain({"fan": {"type": "token_budget_fan"}, "model": inside_subgraphs(MODEL, depth)},
                 [{"from": te.START_NODE, "to": "fan"}, {"from": "model", "to": te.END_NODE}])


def branches():
    names = [f"m{i}" for i in range(FAN)]
    return chain({n: MODEL for n in names}, [{"from": te.START_NODE, "to": n} for n in names] +
                 [{"from": n, "to": te.END_NODE} for n in names])


PLACEMENTS = {"sends": sends(0), "parallel_branches": branches(), "sends_into_subgraphs": sends(1),
              "sends_into_subgraphs_of_subgraphs": sends(2)}
BUDGET, ANSWER = 120, {"input": 30, "output": 120}  # each answer spends 150 tokens, more than the whole budget


@pytest.mark.parametrize("workers", [1, FAN])
@pytest.mark.parametrize("placement", list(PLACEMENTS))
def test_parallel_calls_spend_at_most_one_answer_past_the_budget(vendor, placement, workers):
    # Each answer takes a while, so that with several workers the calls are at the vendor together unless the
    # budget keeps them apart.
    vendor.script(*[{"text": "an answer", "usage": ANSWER, "stall_ms": 150}] * FAN)
    engine = te.GraphEngine.compile(PLACEMENTS[placement], te.NodeContext(provider=provider(vendor),
                                                                          model="fake-model"))
    engine.set_worker_count(workers)
    config = te.RunConfig("t-1", input={"messages": [{"role": "user", "content": "hi"}]})
    config.model_token_budget, config.usage = BUDGET, te.UsageAccumulator()
    with pytest.raises(RuntimeError, match=f"the run's model token budget of {BUDGET} tokens is spent \\(150 used\\)"):
        engine.run(config)
    # One call went out, its answer capped at what the budget left past its input; nothing is reserved after.
    (sent,) = vendor.requests()
    assert 0 < json.loads(sent["body"])["max_tokens"] < BUDGET
    spent = config.usage.authority_snapshot()
    assert spent.charged == 150 and spent.reserved == 0


@pytest.mark.parametrize("end", ["cancel", "deadline"])
def test_a_call_waiting_for_the_budget_ends_with_the_run(vendor, end):
    # The first call holds the whole budget at the vendor for long; the others wait for it, and stop waiting
    # the moment the run is cancelled or its deadline passes, neither sent.
    vendor.script({"text": "slow", "usage": ANSWER, "stall_ms": 3000})
    engine = te.GraphEngine.compile(sends(0), te.NodeContext(provider=provider(vendor), model="fake-model"))
    engine.set_worker_count(FAN)
    config = te.RunConfig("t-1", input={"messages": [{"role": "user", "content": "hi"}]})
    config.model_token_budget = BUDGET
    metadata = te.RunMetadata(timeout_ms=400) if end == "deadline" else None
    if end == "cancel":
        config.cancel_token = te.CancelToken()
        threading.Timer(0.4, config.cancel_token.cancel).start()
    started = time.monotonic()
    # The run's own deadline and the waiting call's may be seen first, in either order.
    with pytest.raises(RuntimeError, match="cancelled|deadline exceeded|deadline passed before the request was sent"):
        engine.run(config, metadata)
    assert time.monotonic() - started < 2.5 and len(vendor.requests()) == 1
