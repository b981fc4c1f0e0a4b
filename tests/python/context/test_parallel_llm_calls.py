"""Several llm_call tasks in one step (Send fan-out, parallel branches): each call is sent and journaled
once, under its own dispatch id, and every answer is kept."""
import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello as t

from runtime_scene import OWNER, Feed, provider, recording_hooks

P = t.HookPhase
MESSAGES = {"messages": {"reducer": "append", "default": []}}
MODEL = {"type": "llm_call", "config": {"stream": False}}


class Fan(te.GraphNode):
    def run(self, input):
        return [te.Send("model", {"messages": [{"role": "user", "content": f"q{i}"}]}) for i in (1, 2, 3)]


te.NodeFactory.register_type("parallel_llm_fan", lambda name, config, ctx: Fan(name))

SENDS = {"channels": MESSAGES, "nodes": {"fan": {"type": "parallel_llm_fan"}, "model": MODEL},
         "edges": [{"from": te.START_NODE, "to": "fan"}, {"from": "model", "to": te.END_NODE}]}
# The same fan-out to a subgraph node holding the llm_call: three inner runs, one call each.
SENDS_TO_A_SUBGRAPH = {
    "channels": MESSAGES,
    "nodes": {"fan": {"type": "parallel_llm_fan"},
              "model": {"type": "subgraph", "config": {"definition": {
                  "channels": MESSAGES, "nodes": {"model": MODEL},
                  "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "model", "to": te.END_NODE}]}}}},
    "edges": [{"from": te.START_NODE, "to": "fan"}, {"from": "model", "to": te.END_NODE}]}
BRANCHES = {"channels": MESSAGES, "nodes": {"m1": MODEL, "m2": MODEL},
            "edges": [{"from": te.START_NODE, "to": "m1"}, {"from": te.START_NODE, "to": "m2"},
                      {"from": "m1", "to": te.END_NODE}, {"from": "m2", "to": te.END_NODE}]}


def direct(engine, vendor, tmp_path, calls):
    return None


def controller(engine, vendor, tmp_path, calls):
    feed = Feed(tmp_path / "context.db", t.RuntimeGuaranteeProfile.Recorded)
    dispatch = t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "dispatch.db"))
    c = t.RuntimeInterpositionController(provider(vendor), feed.store, dispatch, "fake-chat@1")
    c.set_hook_runtime(recording_hooks([P.AfterProviderResponse], calls))
    c.activate(OWNER, feed.epoch)
    engine.set_runtime_interposition(c)
    return dispatch


def strict_profile(engine, vendor, tmp_path, calls):
    feed = Feed(tmp_path / "context.db")
    dispatch = t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "dispatch.db"))
    profile = t.StrictRuntimeProfile(provider(vendor), feed.store, dispatch,
                                     recording_hooks([P.AfterProviderResponse], calls), "fake-chat@1", 0)
    profile.activate(OWNER, feed.epoch)
    profile.attach(engine)
    return dispatch


GOVERNANCE = [direct, controller, strict_profile]


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("govern", GOVERNANCE, ids=[g.__name__ for g in GOVERNANCE])
@pytest.mark.parametrize("definition, count", [(SENDS, 3), (SENDS_TO_A_SUBGRAPH, 3), (BRANCHES, 2)],
                         ids=["send_x3", "send_x3_to_a_subgraph", "two_branches"])
def test_each_parallel_call_is_sent_once_and_every_answer_kept(vendor, tmp_path, definition, count, govern, workers):
    answers = [f"a{i}" for i in range(1, count + 1)]
    vendor.script(*({"text": a} for a in answers))
    engine = te.GraphEngine.compile(definition, te.NodeContext(provider=provider(vendor), model="fake-model"))
    engine.set_worker_count(workers)
    calls = []
    dispatch = govern(engine, vendor, tmp_path, calls)
    result = engine.run(te.RunConfig("t-1", input={"messages": [{"role": "user", "content": "hi"}]}))

    assert len(vendor.requests()) == count and len(result.provider_outcomes) == count
    contents = [m["content"] for m in result.output["channels"]["messages"]]
    assert contents[0] == "hi" and sorted(contents[1:]) == answers
    # The whole channel is typed history, the answers' native form included.
    assert [m.parts[0].value for m in result.native_messages] == contents
    if dispatch is not None:
        ids = {c[2]["dispatch_id"] for c in calls}
        assert len(calls) == len(ids) == count
        assert all(dispatch.outcome(OWNER, i).state == t.ProviderDispatchState.Succeeded for i in ids)
