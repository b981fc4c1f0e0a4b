"""A run's governance reaches every call its nodes make, those of subgraph nodes at any depth too."""
import json

import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello as t

from runtime_scene import OWNER, Feed, provider, recording_hooks

P = t.HookPhase
ALL = list(P.__members__.values())
MESSAGES = {"messages": {"reducer": "append", "default": []}}


class Weather(te.Tool):
    def __init__(self):
        super().__init__("get_weather", "weather of a city", {"type": "object", "properties": {"city": {"type": "string"}}})
        self.calls = []

    def execute(self, args):
        self.calls.append(args)
        return "sunny in " + args["city"]


AGENT = {
    "channels": MESSAGES,
    "nodes": {"model": {"type": "llm_call", "config": {"stream": False}}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "tools", "to": "model"}],
    "conditional_edges": [
        {"from": "model", "condition": "has_tool_calls", "routes": {"tools": "tools", "done": te.END_NODE}},
    ],
}
TOOL_THEN_TEXT = ({"kind": "tool_call", "tool": {"name": "get_weather", "arguments": {"city": "Paris"}}},
                  {"text": "Sunny."})


def placed(depth):
    """The agent run directly (0), as a subgraph node (1), or as a subgraph of a subgraph (2)."""
    definition = AGENT
    for _ in range(depth):
        definition = {"channels": MESSAGES,
                      "nodes": {"inner": {"type": "subgraph", "config": {"definition": definition}}},
                      "edges": [{"from": te.START_NODE, "to": "inner"}, {"from": "inner", "to": te.END_NODE}]}
    return definition


def ask():
    return {"messages": [{"role": "user", "content": "weather in Paris?"}]}


def compiled(vendor, depth, weather, with_provider=True):
    ctx = te.NodeContext(provider=provider(vendor) if with_provider else None, model="fake-model")
    ctx._pytools = [weather]
    return te.GraphEngine.compile(placed(depth), ctx)


def fail_closed_tool_hook(vendor, engine, weather, tmp_path):
    calls = []
    engine.set_hook_runtime(recording_hooks(ALL, calls, fail_on=P.BeforeToolExecution))
    with pytest.raises(t.HookBoundaryBlocked, match="blocked phase BeforeToolExecution"):
        engine.run(te.RunConfig("t-1", input=ask()))
    assert weather.calls == [] and len(vendor.requests()) == 1
    phases = [c[0] for c in calls]
    assert phases == ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse", "BeforeToolExecution",
                      "RunFailed"]


def fail_closed_provider_hook(vendor, engine, weather, tmp_path):
    calls = []
    engine.set_hook_runtime(recording_hooks(ALL, calls, fail_on=P.BeforeProviderRequest))
    with pytest.raises(t.HookBoundaryBlocked, match="blocked phase BeforeProviderRequest"):
        engine.run(te.RunConfig("t-1", input=ask()))
    assert not vendor.requests() and [c[0] for c in calls] == ["MessageAdmitted", "BeforeProviderRequest", "RunFailed"]


def strict_profile(vendor, engine, weather, tmp_path):
    feed = Feed(tmp_path / "context.db")
    dispatch = t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "dispatch.db"))
    calls = []
    profile = t.StrictRuntimeProfile(provider(vendor), feed.store, dispatch,
                                     recording_hooks([P.AfterProviderResponse], calls), "fake-chat@1", 0)
    profile.activate(OWNER, feed.epoch)
    profile.attach(engine)
    result = engine.run(te.RunConfig("t-1", input=ask()))
    assert result.output["channels"]["messages"][-1]["content"] == "Sunny." and weather.calls == [{"city": "Paris"}]
    assert len(calls) == 2 and len({c[2]["dispatch_id"] for c in calls}) == 2
    for _, _, after in calls:
        assert dispatch.outcome(OWNER, after["dispatch_id"]).state == t.ProviderDispatchState.Succeeded
        receipt = t.ContextAssemblyReceipt.parse(after["assembly_receipt"], feed.epoch, feed.artifacts)
        assert receipt.context_epoch_id == feed.epoch.id
    # The epoch's artifacts were assembled into every request.
    assert all("answer in one line" in r["body"] for r in vendor.requests())


def token_budget(vendor, engine, weather, tmp_path):
    config = te.RunConfig("t-1", input=ask())
    config.model_token_budget = 100  # the first answer (usage 12 + 7 over the budget's count of its input) spends it
    with pytest.raises(RuntimeError, match="model token budget of 100 tokens"):
        engine.run(config)
    (sent,) = vendor.requests()
    assert 0 < json.loads(sent["body"])["max_tokens"] < 100


def usage_and_outcomes(vendor, engine, weather, tmp_path):
    config = te.RunConfig("t-1", input=ask())
    config.usage, config.provider_outcomes = te.UsageAccumulator(), te.ProviderOutcomes()
    result = engine.run(config)
    assert result.usage.total.value == 38 and config.usage.snapshot().total.value == 38
    assert len(result.provider_outcomes) == 2 and len(config.provider_outcomes.snapshot()) == 2


GOVERNANCE = [fail_closed_tool_hook, fail_closed_provider_hook, strict_profile, token_budget, usage_and_outcomes]


@pytest.mark.parametrize("check", GOVERNANCE, ids=[g.__name__ for g in GOVERNANCE])
@pytest.mark.parametrize("depth", [0, 1, 2], ids=["direct", "in_a_subgraph", "in_a_subgraph_of_a_subgraph"])
def test_every_placement_of_an_agent_is_governed_alike(vendor, tmp_path, depth, check):
    vendor.script(*TOOL_THEN_TEXT)
    weather = Weather()
    check(vendor, compiled(vendor, depth, weather, with_provider=check is not strict_profile), weather, tmp_path)
